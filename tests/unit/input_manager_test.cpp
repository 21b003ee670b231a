/*
 * Checks a set of held keys that is filled by presses, emptied by releases and queried by key or
 * count. Repeated presses and stray releases must leave the count unchanged. The set takes its
 * memory from the allocator given at creation, so both tests destroy it in an inner scope before
 * asking the allocator about leaks.
 */
#include "input_manager.hpp"

#include <SDL2/SDL_keycode.h>
#include <gtest/gtest.h>

#include "allocator.hpp"

using namespace vell;

namespace {

TEST(InputManager, KeyIsHeldFromPressUntilRelease) {
  GeneralPurposeAllocator gpa;
  {
    auto keys = input_manager::InputManager::create(gpa);
    EXPECT_EQ(gpa.live_blocks(), 0u);  // an empty set allocates nothing
    EXPECT_FALSE(keys.is_held(SDLK_w));
    ASSERT_TRUE(keys.key_pushed(SDLK_w).has_value());
    ASSERT_TRUE(keys.key_pushed(SDLK_w).has_value());  // an auto-repeat adds nothing new
    ASSERT_TRUE(keys.key_pushed(SDLK_LSHIFT).has_value());
    EXPECT_TRUE(keys.is_held(SDLK_w));
    EXPECT_TRUE(keys.is_held(SDLK_LSHIFT));
    EXPECT_EQ(keys.held_count(), 2u);
    EXPECT_GT(gpa.live_blocks(), 0u);  // from the program allocator

    keys.key_released(SDLK_q);  // never pressed: nothing changes
    EXPECT_EQ(keys.held_count(), 2u);
    keys.key_released(SDLK_w);
    EXPECT_FALSE(keys.is_held(SDLK_w));
    EXPECT_TRUE(keys.is_held(SDLK_LSHIFT));
  }
  EXPECT_EQ(gpa.live_blocks(), 0u);
  EXPECT_FALSE(gpa.deinit());
}

TEST(InputManager, PushThatCannotGrowTheSetIsOutOfMemory) {
  GeneralPurposeAllocator gpa;
  {
    auto keys = input_manager::InputManager::create(gpa);
    gpa.fail_all_allocations(true);
    auto result = keys.key_pushed(SDLK_e);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::OutOfMemory);
    // A failed push must leave the set as it was and still usable: the same key goes in once
    // allocations succeed again.
    EXPECT_FALSE(keys.is_held(SDLK_e));
    gpa.fail_all_allocations(false);
    ASSERT_TRUE(keys.key_pushed(SDLK_e).has_value());
    EXPECT_TRUE(keys.is_held(SDLK_e));
  }
  EXPECT_FALSE(gpa.deinit());
}

}  // namespace
