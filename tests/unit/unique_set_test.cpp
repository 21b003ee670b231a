/*
 * Checks that a set gives each distinct value a dense index in insertion order, and that an insert
 * refused by the allocator leaves the set usable.
 */
#include "unique_set.hpp"

#include <gtest/gtest.h>

#include "allocator.hpp"

using namespace vell;

TEST(UniqueSet, RepeatedValuesKeepTheirFirstIndex) {
  GeneralPurposeAllocator gpa;
  {
    // The inner block ends the set's lifetime before gpa.deinit() is checked.
    unique_set::UniqueSet<std::uint32_t> set(gpa);
    EXPECT_EQ(set.insert(7), 0u);
    EXPECT_EQ(set.insert(3), 1u);
    EXPECT_EQ(set.insert(7), 0u);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set.items()[0], 7u);
    EXPECT_EQ(set.items()[1], 3u);
    EXPECT_EQ(set.index_of(3), 1u);
    EXPECT_EQ(set.index_of(5), std::nullopt);
    set.destroy();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(gpa.live_blocks(), 0u);
  }
  EXPECT_FALSE(gpa.deinit());
}

TEST(UniqueSet, AnInsertThatCannotGrowReportsOutOfMemory) {
  GeneralPurposeAllocator gpa;
  {
    unique_set::UniqueSet<int> set(gpa);
    gpa.fail_all_allocations(true);
    EXPECT_EQ(set.insert(1), fail(Error::OutOfMemory));
    EXPECT_EQ(set.size(), 0u);
    // The refused insert took no index, so the retry gets 0.
    gpa.fail_all_allocations(false);
    EXPECT_EQ(set.insert(1), 0u);
  }
  EXPECT_FALSE(gpa.deinit());
}
