#pragma once
// FlyweightStore<T>: shared base records that many users refer to by a small id. Items are only
// ever appended, so an item's position is its id for the store's whole life.
//
//   auto store = FlyweightStore<TileBase>::create(allocator);   // allocates nothing
//   FlyweightStore<TileBase>::Id id = TRY(store.push(std::move(base)));
//   read store.base_items[id.index], after checking it against base_items.size()
//   (the destructor releases the items and their storage)
//
// There is no lookup and no removal. Move-only (the items usually are).

#include <cstdint>
#include <memory_resource>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace vell::flyweight_store {

template <class T>
class FlyweightStore {
  // A failed growth must leave the pushed item untouched, which vector guarantees only then.
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  struct Id {
    std::uint64_t index;  // position in base_items
    friend bool operator==(Id, Id) = default;
  };

  static FlyweightStore create(std::pmr::memory_resource& allocator) noexcept { return FlyweightStore(allocator); }

  // Appends the item; its id's index is the number of items held before. OutOfMemory: the
  // store is unchanged and `base_item` was not moved from.
  Result<Id> push(T&& base_item) {
    const Id id{base_items.size()};
    TRY(catch_oom([&] { base_items.push_back(std::move(base_item)); }));
    return id;
  }

  // Releases the items and the storage now (the destructor does the same).
  void destroy() noexcept { std::pmr::vector<T>(base_items.get_allocator()).swap(base_items); }

  std::pmr::vector<T> base_items;  // item i has id i

 private:
  explicit FlyweightStore(std::pmr::memory_resource& allocator) noexcept : base_items(&allocator) {}
};

}  // namespace vell::flyweight_store

namespace vell {
using flyweight_store::FlyweightStore;
}  // namespace vell
