#pragma once
// An open-addressing hash index over keys kept elsewhere, in a growable array of the owner's:
// it maps a key to its position there. Emptying it keeps its room, so a container that is
// refilled every frame allocates only when it needs more room than before.
//
//   std::pmr::vector<Key> keys;  KeyIndex<Key, Hash> index(allocator);
//   if (auto at = index.find(keys, key)) ...keys[*at]...;
//   TRY(index.reserve_for(keys, keys.size() + 1)); keys.push_back(key); index.add(keys, keys.size() - 1);
//   keys.clear(); index.clear();

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "errors.hpp"

namespace vell::common {

template <class Key, class Hash>
class KeyIndex {
 public:
  explicit KeyIndex(std::pmr::memory_resource& allocator) noexcept : slots_(&allocator) {}

  // The position of `key` in `keys`, if it is there.
  std::optional<std::size_t> find(std::span<const Key> keys, const Key& key) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t slot = slots_[find_slot(slots_, keys, key)];
    if (slot == 0) return std::nullopt;
    return slot - 1;
  }

  // Room for `count` keys, rebuilt from `keys` when it grows. OutOfMemory: unchanged.
  Result<> reserve_for(std::span<const Key> keys, std::size_t count) noexcept {
    if (count >= std::numeric_limits<std::uint32_t>::max()) return fail(Error::OutOfMemory);  // slot values
    if (count * 2 <= slots_.size()) return {};
    std::pmr::vector<std::uint32_t> grown(slots_.get_allocator());
    std::size_t size = std::max<std::size_t>(k_initial_slots, slots_.size());
    while (count * 2 > size) size *= 2;
    TRY(catch_oom([&] { grown.resize(size, 0); }));
    for (std::size_t i = 0; i < keys.size(); ++i)
      grown[find_slot(grown, keys, keys[i])] = static_cast<std::uint32_t>(i + 1);
    slots_.swap(grown);
    return {};
  }

  // Indexes keys[position], which is not indexed yet; room must have been reserved.
  void add(std::span<const Key> keys, std::size_t position) noexcept {
    slots_[find_slot(slots_, keys.first(position), keys[position])] = static_cast<std::uint32_t>(position + 1);
  }

  void clear() noexcept { std::fill(slots_.begin(), slots_.end(), 0u); }
  void destroy() noexcept { slots_ = std::pmr::vector<std::uint32_t>(slots_.get_allocator()); }

 private:
  static constexpr std::size_t k_initial_slots = 64;

  // The slot holding `key`, or the empty one where it would go. Hashes are mixed so that keys
  // differing only in their high bits do not share a probe chain.
  static std::size_t find_slot(std::span<const std::uint32_t> slots, std::span<const Key> keys,
                               const Key& key) noexcept {
    std::uint64_t h = Hash{}(key);
    h ^= h >> 32;
    h *= 0x9E3779B97F4A7C15ull;
    const std::size_t mask = slots.size() - 1;
    std::size_t slot = static_cast<std::size_t>(h ^ (h >> 29)) & mask;
    while (slots[slot] != 0 && !(keys[slots[slot] - 1] == key)) slot = (slot + 1) & mask;
    return slot;
  }

  // 0 is an empty slot, otherwise 1 + the key's position. 0 or a power of two slots, at least
  // twice as many as keys.
  std::pmr::vector<std::uint32_t> slots_;
};

}  // namespace vell::common
