/*
 * Serves blocks from the C++ heap and records each one in a map keyed by its address, so a release
 * can be compared with the request it came from. One mutex guards the map, the counters and the
 * failure switches. Misuse is counted and reported rather than thrown, while a failed allocation
 * throws std::bad_alloc. Once deinit has emptied the map, the destructor finds nothing left to
 * free.
 */
#include "allocator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "log.hpp"

namespace vell {

namespace {
// Reports go straight to standard error without allocating: the allocator cannot log
// through the logger, which allocates from it.
template <class... Args>
void report(fmt::format_string<Args...> format, Args&&... args) noexcept {
  char text[256];
  try {
    // result.size is the length the full text would have had, so a 300-character report must be
    // cut to the 256 that were stored.
    auto result = fmt::format_to_n(text, sizeof text, format, std::forward<Args>(args)...);
    log::write_stderr(std::string_view{text, std::min(result.size, sizeof text)});
  } catch (...) {
  }
}
}  // namespace

GeneralPurposeAllocator::~GeneralPurposeAllocator() {
  std::lock_guard lock(mutex_);
  for (auto& [p, block] : blocks_) ::operator delete (p, std::align_val_t{block.storage_alignment});
  blocks_.clear();
}

void* GeneralPurposeAllocator::do_allocate(std::size_t bytes, std::size_t alignment) {
  std::lock_guard lock(mutex_);
  ++allocation_count_;
  if (fail_all_) throw std::bad_alloc();
  // With a countdown of 2, two requests pass (2 to 1 to 0) and the third throws and resets it to
  // -1, so one setting causes one failure. Requests refused by fail_all_ don't advance it.
  if (fail_countdown_ >= 0) {
    if (fail_countdown_ == 0) {
      fail_countdown_ = -1;
      throw std::bad_alloc();
    }
    --fail_countdown_;
  }
  const std::size_t storage_alignment = std::max(alignment, alignof(std::max_align_t));
  // A zero-byte request still gets a distinct block, so its release can be checked.
  void* p = ::operator new (bytes == 0 ? 1 : bytes, std::align_val_t{storage_alignment});
  // Recording the block can itself run out of memory; the block is then freed, since no caller
  // would ever receive its address.
  try {
    blocks_.emplace(p, Block{bytes, alignment, storage_alignment});
  } catch (...) {
    ::operator delete (p, std::align_val_t{storage_alignment});
    throw std::bad_alloc();
  }
  live_bytes_ += bytes;
  return p;
}

void GeneralPurposeAllocator::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(p);
  // An unknown address is left alone: handing it to operator delete could corrupt the heap.
  if (it == blocks_.end()) {
    ++misuse_count_;
    report("allocator: release of {}, which is not allocated (double release?)\n", p);
    return;
  }
  if (it->second.size != bytes || it->second.alignment != alignment) {
    ++misuse_count_;
    report("allocator: release of {} with size {} and alignment {}, allocated with size {} and alignment {}\n", p,
           bytes, alignment, it->second.size, it->second.alignment);
    // The block is still freed with its real layout so the heap stays sound.
  }
  // Subtracts the recorded size, not the caller's, so the total matches what do_allocate added.
  live_bytes_ -= it->second.size;
  ::operator delete (p, std::align_val_t{it->second.storage_alignment});
  // Erased last because the delete above still reads the record.
  blocks_.erase(it);
}

// Only the instance that allocated a block has its record, so no other one may release it.
bool GeneralPurposeAllocator::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  return this == &other;
}

bool GeneralPurposeAllocator::deinit() noexcept {
  std::lock_guard lock(mutex_);
  bool leaked = !blocks_.empty();
  for (auto& [p, block] : blocks_) {
    report("allocator: leaked block at {} ({} bytes)\n", p, block.size);
    ::operator delete (p, std::align_val_t{block.storage_alignment});
  }
  blocks_.clear();
  live_bytes_ = 0;
  return leaked;
}

std::size_t GeneralPurposeAllocator::live_blocks() const noexcept {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

std::size_t GeneralPurposeAllocator::live_bytes() const noexcept {
  std::lock_guard lock(mutex_);
  return live_bytes_;
}

std::uint64_t GeneralPurposeAllocator::allocation_count() const noexcept {
  std::lock_guard lock(mutex_);
  return allocation_count_;
}

std::size_t GeneralPurposeAllocator::misuse_count() const noexcept {
  std::lock_guard lock(mutex_);
  return misuse_count_;
}

void GeneralPurposeAllocator::fail_allocation_after(std::int64_t n) noexcept {
  std::lock_guard lock(mutex_);
  fail_countdown_ = n;
}

bool GeneralPurposeAllocator::failure_pending() const noexcept {
  std::lock_guard lock(mutex_);
  return fail_countdown_ >= 0;
}

void GeneralPurposeAllocator::fail_all_allocations(bool fail) noexcept {
  std::lock_guard lock(mutex_);
  fail_all_ = fail;
}

}  // namespace vell
