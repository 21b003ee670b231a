#pragma once
// GenerationalArrayList<T>: a growable list whose elements never move position and never
// leave it (no removal), each tagged with an id taken from a counter that starts at 1.
// Holds the image manager's images, so an element's position is its GpuImageId for good.
//
// Call order: GenerationalArrayList<T>(allocator) → push (any number; OutOfMemory leaves the
// list unchanged) → destroy() (or the destructor): runs the elements' destructors and gives
// both arrays back. Owners that must release elements in their own order (the image manager
// releases every image with the device first) do that before destroy. Move-only.
//
// Growth: when full, capacity becomes n + n / 2 + 1 for n = length + 1: 0, 2, 5, 10, 17, 28, …

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "errors.hpp"

namespace vell::generational_array_list {

template <class T>
class GenerationalArrayList {
  static_assert(std::is_nothrow_move_constructible_v<T>, "elements are moved when the list grows");

 public:
  std::span<T> items;                              // the elements; length = element count
  std::span<std::uint64_t> ids;                    // one id per element, never 0
  std::uint64_t capacity = 0;                      // room in both arrays
  std::pmr::memory_resource* allocator = nullptr;  // of both arrays
  std::uint64_t next_id = 1;

  GenerationalArrayList() = default;
  explicit GenerationalArrayList(std::pmr::memory_resource& allocator_) noexcept : allocator(&allocator_) {}
  GenerationalArrayList(const GenerationalArrayList&) = delete;
  GenerationalArrayList& operator=(const GenerationalArrayList&) = delete;
  GenerationalArrayList(GenerationalArrayList&& other) noexcept { take(other); }
  GenerationalArrayList& operator=(GenerationalArrayList&& other) noexcept {
    if (this != &other) {
      destroy();
      take(other);
    }
    return *this;
  }
  ~GenerationalArrayList() { destroy(); }

  static constexpr std::uint64_t grown_capacity(std::uint64_t new_length) noexcept {
    return new_length + new_length / 2 + 1;
  }

  std::size_t size() const noexcept { return items.size(); }
  bool empty() const noexcept { return items.empty(); }
  T& operator[](std::size_t i) noexcept { return items[i]; }
  const T& operator[](std::size_t i) const noexcept { return items[i]; }
  T* begin() noexcept { return items.data(); }
  T* end() noexcept { return items.data() + items.size(); }
  const T* begin() const noexcept { return items.data(); }
  const T* end() const noexcept { return items.data() + items.size(); }

  // Appends `item`. OutOfMemory: nothing changed, `item` was not moved from.
  Result<> push(T&& item) noexcept {
    const std::size_t length = items.size();
    const std::size_t new_length = length + 1;
    if (length >= capacity) {
      if (allocator == nullptr) return fail(Error::OutOfMemory);
      const auto new_capacity = static_cast<std::size_t>(grown_capacity(new_length));
      T* new_items = nullptr;
      std::uint64_t* new_ids = nullptr;
      try {
        new_items = static_cast<T*>(allocator->allocate(new_capacity * sizeof(T), alignof(T)));
        new_ids = static_cast<std::uint64_t*>(
            allocator->allocate(new_capacity * sizeof(std::uint64_t), alignof(std::uint64_t)));
      } catch (const std::bad_alloc&) {
        if (new_items != nullptr) allocator->deallocate(new_items, new_capacity * sizeof(T), alignof(T));
        return fail(Error::OutOfMemory);
      }
      for (std::size_t i = 0; i < length; ++i) {
        ::new (static_cast<void*>(new_items + i)) T(std::move(items[i]));
        items[i].~T();
        new_ids[i] = ids[i];
      }
      release_arrays();
      items = std::span<T>(new_items, length);
      ids = std::span<std::uint64_t>(new_ids, length);
      capacity = new_capacity;
    }
    T* data = items.data();
    std::uint64_t* id_data = ids.data();
    ::new (static_cast<void*>(data + length)) T(std::move(item));
    id_data[length] = next_id;
    next_id += 1;
    items = std::span<T>(data, new_length);
    ids = std::span<std::uint64_t>(id_data, new_length);
    return {};
  }

  // Runs the elements' destructors and releases both arrays (nothing when capacity is 0).
  void destroy() noexcept {
    for (T& item : items) item.~T();
    release_arrays();
    items = {};
    ids = {};
    capacity = 0;
  }

 private:
  void release_arrays() noexcept {
    if (capacity == 0 || allocator == nullptr) return;
    const auto count = static_cast<std::size_t>(capacity);
    allocator->deallocate(items.data(), count * sizeof(T), alignof(T));
    allocator->deallocate(ids.data(), count * sizeof(std::uint64_t), alignof(std::uint64_t));
  }

  void take(GenerationalArrayList& other) noexcept {
    items = std::exchange(other.items, {});
    ids = std::exchange(other.ids, {});
    capacity = std::exchange(other.capacity, 0);
    allocator = other.allocator;
    next_id = std::exchange(other.next_id, 1);
  }
};

}  // namespace vell::generational_array_list

namespace vell {
using generational_array_list::GenerationalArrayList;
}  // namespace vell
