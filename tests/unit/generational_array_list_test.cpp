// GenerationalArrayList: growth, ids, positions, out-of-memory.

#include "generational_array_list.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "allocator.hpp"

namespace {

using namespace vell;

// The list lives in an inner scope so that it has returned its blocks before deinit() is asked
// about leaks. The same holds for the tests below.
TEST(GenerationalArrayList, GrowsThroughTheCapacitySequenceKeepingPositionsAndIds) {
  GeneralPurposeAllocator allocator;
  {
    GenerationalArrayList<int> list(allocator);
    EXPECT_EQ(list.capacity, 0u);
    std::vector<std::uint64_t> capacities{list.capacity};
    for (int i = 0; i < 18; ++i) {
      ASSERT_TRUE(list.push(i * 10).has_value());
      if (list.capacity != capacities.back()) capacities.push_back(list.capacity);
    }
    // A capacity is noted only when it changes. The 17th push fills the list, and the 18th makes
    // it grow to 28.
    EXPECT_EQ(capacities, (std::vector<std::uint64_t>{0, 2, 5, 10, 17, 28}));
    ASSERT_EQ(list.size(), 18u);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i], static_cast<int>(i) * 10);
      // Ids start at 1, so position i holds id i + 1, and after 18 pushes the next id is 19.
      EXPECT_EQ(list.ids[i], i + 1);
    }
    EXPECT_EQ(list.next_id, 19u);
    EXPECT_EQ(allocator.live_blocks(), 2u);  // items and ids
  }
  EXPECT_FALSE(allocator.deinit());
}

TEST(GenerationalArrayList, OutOfMemoryLeavesTheListAndTheItemUnchanged) {
  GeneralPurposeAllocator allocator;
  {
    GenerationalArrayList<std::unique_ptr<int>> list(allocator);
    ASSERT_TRUE(list.push(std::make_unique<int>(1)).has_value());
    ASSERT_TRUE(list.push(std::make_unique<int>(2)).has_value());
    // The third push grows: fail the first array, then the second one.
    for (std::int64_t failing : {0, 1}) {
      // Growing needs two new arrays. With 0 the first is refused; with 1 the first succeeds and
      // must be given back when the second fails, or live_blocks() would be 3.
      auto item = std::make_unique<int>(3);
      allocator.fail_allocation_after(failing);
      auto pushed = list.push(std::move(item));
      allocator.fail_allocation_after(-1);
      ASSERT_FALSE(pushed.has_value());
      EXPECT_EQ(pushed.error(), Error::OutOfMemory);
      ASSERT_NE(item, nullptr) << "the item must stay with the caller";
      EXPECT_EQ(list.size(), 2u);
      EXPECT_EQ(list.capacity, 2u);
      EXPECT_EQ(*list[0], 1);
      EXPECT_EQ(*list[1], 2);
      // A failed push must not use up an id, so the next successful one still gets 3.
      EXPECT_EQ(list.next_id, 3u);
      EXPECT_EQ(allocator.live_blocks(), 2u);
    }
    ASSERT_TRUE(list.push(std::make_unique<int>(3)).has_value());
    EXPECT_EQ(list.capacity, 5u);
    EXPECT_EQ(*list[2], 3);
  }
  EXPECT_FALSE(allocator.deinit());
}

TEST(GenerationalArrayList, EmptyListOwnsNothing) {
  GeneralPurposeAllocator allocator;
  { GenerationalArrayList<int> list(allocator); }
  EXPECT_EQ(allocator.live_blocks(), 0u);
  EXPECT_FALSE(allocator.deinit());
}

}  // namespace
