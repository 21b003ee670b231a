#pragma once
// An ordered set: distinct values in the order of their first insertion, each keeping the
// index it got. Linear scans: meant for a handful of elements (queue families, a mesh's
// textures).
//
//   unique_set::UniqueSet<std::uint32_t> set(allocator);
//   std::size_t slot = TRY(set.insert(7));   // 0; inserting 7 again gives 0 again
//   (the destructor releases the array)

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "errors.hpp"

namespace vell::unique_set {

template <class T>
class UniqueSet {
 public:
  explicit UniqueSet(std::pmr::memory_resource& allocator) : array_list_(&allocator) {}

  // The index of the element equal to `value`, if any.
  std::optional<std::size_t> index_of(const T& value) const noexcept {
    for (std::size_t i = 0; i < array_list_.size(); ++i)
      if (array_list_[i] == value) return i;
    return std::nullopt;
  }

  // The value's index; appended (index = previous length) if it was not there yet.
  Result<std::size_t> insert(const T& value) noexcept {
    if (std::optional<std::size_t> index = index_of(value)) return *index;
    std::size_t index = array_list_.size();
    TRY(catch_oom([&] { array_list_.push_back(value); }));
    return index;
  }

  std::span<const T> items() const noexcept { return array_list_; }
  std::size_t size() const noexcept { return array_list_.size(); }

  // Releases the array early; the set is empty afterwards.
  void destroy() noexcept { std::pmr::vector<T>(array_list_.get_allocator()).swap(array_list_); }

 private:
  std::pmr::vector<T> array_list_;
};

}  // namespace vell::unique_set
