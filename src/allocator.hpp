#pragma once
// The program's one general-purpose allocator: a std::pmr::memory_resource that tracks every
// live block under its own lock, reports misuse of a release on standard error, and at
// teardown lists what is still allocated.
//
// Use: create in core (first), hand to log::set_allocator and qrend::set_allocator, pass as
// std::pmr::memory_resource& to every create operation, call deinit() last.
// Tests can make the Nth allocation from now fail (std::bad_alloc), or every allocation.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <unordered_map>

namespace vell {

class GeneralPurposeAllocator final : public std::pmr::memory_resource {
 public:
  GeneralPurposeAllocator() = default;
  GeneralPurposeAllocator(const GeneralPurposeAllocator&) = delete;
  GeneralPurposeAllocator& operator=(const GeneralPurposeAllocator&) = delete;
  ~GeneralPurposeAllocator() override;

  // Reports every block still allocated (one line each, with its address) and answers
  // whether anything leaked. The blocks are freed afterwards either way.
  bool deinit() noexcept;

  std::size_t live_blocks() const noexcept;
  std::size_t live_bytes() const noexcept;
  std::size_t misuse_count() const noexcept;
  // Every allocation asked for so far, failed ones included.
  std::uint64_t allocation_count() const noexcept;

  // The allocation `n` allocations from now fails (n = 0: the very next one); -1 disables.
  void fail_allocation_after(std::int64_t n) noexcept;
  // An allocation is still due to fail.
  bool failure_pending() const noexcept;
  // While set, every allocation fails.
  void fail_all_allocations(bool fail) noexcept;

 private:
  struct Block {
    std::size_t size;               // as requested
    std::size_t alignment;          // as requested: a release must name the same
    std::size_t storage_alignment;  // what the block was allocated with (at least max_align_t's)
  };

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  mutable std::mutex mutex_;
  std::unordered_map<void*, Block> blocks_;  // bookkeeping lives on the C++ default heap
  std::size_t live_bytes_ = 0;
  std::size_t misuse_count_ = 0;
  std::int64_t fail_countdown_ = -1;
  std::uint64_t allocation_count_ = 0;
  bool fail_all_ = false;
};

}  // namespace vell
