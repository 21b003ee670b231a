// The forked-child runner's memory measure: real when the body returns, and a bound checked
// against it fails when there is none, so a memory test cannot pass without measuring.
#include "support/fork_child.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(RunInChild, ThePeakGrowthIsMeasuredAndABoundFailsWithoutAMeasure) {
  const ChildOutcome idle = run_in_child([] {});
  ASSERT_TRUE(idle.exited);
  EXPECT_TRUE(idle.peak_growth.below(16 * 1024));

  // 64 MiB touched and released again: the peak holds it (less the few pages the kernel's
  // counts lag by, or that the child held at first and gave back).
  const ChildOutcome grew = run_in_child([] {
    constexpr std::size_t size = std::size_t{64} << 20;
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return;
    std::memset(block, 1, size);
    ::munmap(block, size);
  });
  ASSERT_TRUE(grew.exited) << grew.stderr_text;
  ASSERT_TRUE(grew.peak_growth.kib().has_value());
  EXPECT_GE(*grew.peak_growth.kib(), 60 * 1024);
  EXPECT_FALSE(grew.peak_growth.below(32 * 1024));

  // A body that never returns leaves no measure, and no bound is met without one.
  const ChildOutcome left = run_in_child([] { ::_exit(0); });
  ASSERT_TRUE(left.exited);
  EXPECT_FALSE(left.peak_growth.kib().has_value());
  EXPECT_FALSE(left.peak_growth.below(LONG_MAX));
  EXPECT_FALSE(PeakGrowth().below(LONG_MAX));
}

}  // namespace
