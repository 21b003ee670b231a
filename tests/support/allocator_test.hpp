#pragma once
// A fixture with two tracking allocators: `gpa` for the code under test and `log_gpa` for the
// log, so failure injection only hits the code under test. TearDown fails the test on a leak.

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"

namespace vell::test {

class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_allocator(&log_gpa); }
  void TearDown() override {
    EXPECT_FALSE(gpa.deinit()) << "blocks leaked";
    log::set_allocator(nullptr);
    EXPECT_FALSE(log_gpa.deinit());
  }

  GeneralPurposeAllocator gpa;
  GeneralPurposeAllocator log_gpa;
};

}  // namespace vell::test
