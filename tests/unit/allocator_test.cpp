/*
 * Checks the bookkeeping of GeneralPurposeAllocator: its counts of live blocks and bytes, its
 * reports on standard error, and the failures a test can switch on. Each case works on a fresh
 * allocator, so counts start at zero. Where output matters, a CaptureStderr is opened before the
 * calls that may write, and finish() returns the text. deinit() comes last: it returns true when
 * blocks were still live and false otherwise, and a misused release alone does not count as a
 * leak.
 */
#include "allocator.hpp"

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors.hpp"
#include "support/capture_stderr.hpp"

using namespace vell;

namespace {

TEST(Allocator, TracksLiveBlocksAndHonoursAlignment) {
  GeneralPurposeAllocator gpa;
  void* a = gpa.allocate(24, 8);
  void* b = gpa.allocate(100, 64);
  // A request for no bytes still gets a block of its own, which counts as live and is released
  // with size 0.
  void* z = gpa.allocate(0, 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
  EXPECT_NE(z, a);
  EXPECT_EQ(gpa.live_blocks(), 3u);
  // 24 + 100 + 0: the sizes asked for, without padding for alignment.
  EXPECT_EQ(gpa.live_bytes(), 124u);
  gpa.deallocate(a, 24, 8);
  gpa.deallocate(b, 100, 64);
  gpa.deallocate(z, 0, 1);
  EXPECT_EQ(gpa.live_blocks(), 0u);
  EXPECT_EQ(gpa.misuse_count(), 0u);
  CaptureStderr capture;
  EXPECT_FALSE(gpa.deinit());
  EXPECT_EQ(capture.finish(), "");
}

TEST(Allocator, TeardownReportsEveryLeakedBlock) {
  GeneralPurposeAllocator gpa;
  void* kept = gpa.allocate(24, 8);
  void* freed = gpa.allocate(8, 8);
  void* also_kept = gpa.allocate(4096, 16);
  gpa.deallocate(freed, 8, 8);
  CaptureStderr capture;
  EXPECT_TRUE(gpa.deinit());
  const std::string text = capture.finish();
  EXPECT_NE(text.find(fmt::format("allocator: leaked block at {} (24 bytes)\n", kept)), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("allocator: leaked block at {} (4096 bytes)\n", also_kept)), std::string::npos)
      << text;
  // One line per leaked block, so exactly two newlines also show that the released 8-byte block is
  // not reported.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Leaked blocks leave the count too once deinit() has reported them.
  EXPECT_EQ(gpa.live_blocks(), 0u);
}

TEST(Allocator, MisusedReleasesAreReported) {
  // Alignments are compared and reported as the caller asked for them, also below the
  // alignment the block is stored with.
  struct Case {
    const char* name;
    std::size_t alignment;
    std::size_t release_size, release_alignment;
    // Makes a correct release first, so that the one under test finds nothing allocated at the
    // address.
    bool twice;
    // A regular expression, because the address differs between runs.
    const char* report;
  };
  const Case cases[] = {
      {"double release", 8, 32, 8, true,
       R"(allocator: release of 0x[0-9a-f]+, which is not allocated \(double release\?\)\n)"},
      {"size mismatch", 8, 31, 8, false,
       R"(allocator: release of 0x[0-9a-f]+ with size 31 and alignment 8, allocated with size 32 and alignment 8\n)"},
      {"alignment mismatch", 8, 32, 64, false,
       R"(allocator: release of 0x[0-9a-f]+ with size 32 and alignment 64, allocated with size 32 and alignment 8\n)"},
      {"alignment mismatch below the storage alignment", 4, 32, 8, false,
       R"(allocator: release of 0x[0-9a-f]+ with size 32 and alignment 8, allocated with size 32 and alignment 4\n)"},
      {"alignment mismatch above it", 32, 32, 16, false,
       R"(allocator: release of 0x[0-9a-f]+ with size 32 and alignment 16, allocated with size 32 and alignment 32\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneralPurposeAllocator gpa;
    void* p = gpa.allocate(32, c.alignment);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0u);
    CaptureStderr capture;
    if (c.twice) gpa.deallocate(p, 32, c.alignment);
    gpa.deallocate(p, c.release_size, c.release_alignment);
    const std::string text = capture.finish();
    // regex_match must cover the whole text, so a second report would fail the case as well.
    EXPECT_TRUE(std::regex_match(text, std::regex(c.report))) << text;
    EXPECT_EQ(gpa.misuse_count(), 1u);
    EXPECT_EQ(gpa.live_blocks(), 0u);  // a mismatched release still frees the block
    EXPECT_FALSE(gpa.deinit());
  }
}

TEST(Allocator, AMatchingReleaseBelowTheStorageAlignmentIsNoMisuse) {
  GeneralPurposeAllocator gpa;
  CaptureStderr capture;
  gpa.deallocate(gpa.allocate(3, 1), 3, 1);
  gpa.deallocate(gpa.allocate(12, 4), 12, 4);
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(gpa.misuse_count(), 0u);
  EXPECT_FALSE(gpa.deinit());
}

TEST(Allocator, InjectedFailures) {
  GeneralPurposeAllocator gpa;
  // Two more allocations succeed and the third throws; that uses the setting up.
  gpa.fail_allocation_after(2);
  std::vector<void*> blocks;
  blocks.push_back(gpa.allocate(8, 8));
  blocks.push_back(gpa.allocate(8, 8));
  EXPECT_THROW((void)gpa.allocate(8, 8), std::bad_alloc);
  blocks.push_back(gpa.allocate(8, 8));  // only the one allocation fails
  gpa.fail_all_allocations(true);
  EXPECT_THROW((void)gpa.allocate(1, 1), std::bad_alloc);
  EXPECT_THROW((void)gpa.allocate(1, 1), std::bad_alloc);
  gpa.fail_all_allocations(false);
  // Two before the failure and one after it; the three that threw add nothing.
  EXPECT_EQ(gpa.live_blocks(), 3u);
  for (void* p : blocks) gpa.deallocate(p, 8, 8);

  // A container on the allocator turns the failure into an exception catch_oom can name.
  std::pmr::vector<int> v(&gpa);
  gpa.fail_all_allocations(true);
  auto pushed = catch_oom([&] { v.push_back(1); });
  gpa.fail_all_allocations(false);
  // Must stop here on success, because error() may only be read when there is no value.
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error(), Error::OutOfMemory);
  EXPECT_TRUE(v.empty());
  // v still exists here, so this also shows that the failed push_back left it holding no block.
  EXPECT_FALSE(gpa.deinit());
}

}  // namespace
