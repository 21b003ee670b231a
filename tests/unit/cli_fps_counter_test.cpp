/*
 * Drives the frame counter with a clock set by hand and reads its results back from the log text
 * it writes to stderr. A test sets the global time, calls update once per frame and compares the
 * captured counts with the expected ones. The time has to be set before create, which takes its
 * starting second from the clock. The last test uses the real clock instead.
 */
#include "cli_fps_counter.hpp"

#include <regex>
#include <string>
#include <vector>

#include <ctime>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "support/capture_stderr.hpp"

using namespace vell;
using cli_fps_counter::CliFpsCounter;

namespace {

std::int64_t g_now_ms = 0;
std::int64_t fake_clock() noexcept { return g_now_ms; }

// The "fps: N" counts, in order, from captured log text.
std::vector<std::string> fps_counts(const std::string& text) {
  static const std::regex line(
      R"(\d+-\d+-\d+ \d\d:\d\d:\d\d\.\d{6} UTC\+10 \[\x1b\[36mTRACE\x1b\[0m\] cli_fps_counter\.cpp:update - fps: (\d+)\n)");
  std::vector<std::string> counts;
  std::string rest = text;
  std::smatch m;
  while (std::regex_search(rest, m, line)) {
    // Each match must start where the previous one ended, so stray text between lines fails the
    // test.
    EXPECT_EQ(m.position(0), 0) << "unexpected text: " << rest;
    counts.push_back(m[1]);
    // Has to follow the copy of m[1], because changing rest invalidates the match.
    rest = m.suffix();
  }
  EXPECT_EQ(rest, "");
  return counts;
}

class FpsCounter : public testing::Test {
 protected:
  GeneralPurposeAllocator gpa;
  void SetUp() override { log::set_allocator(&gpa); }
  void TearDown() override {
    // Detached first, so the log no longer refers to the allocator when it is shut down.
    log::set_allocator(nullptr);
    EXPECT_FALSE(gpa.deinit());
  }
};

TEST_F(FpsCounter, OneLinePerChangeOfSecondCountingFramesSinceThePrevious) {
  g_now_ms = 1'700'000'000'400;  // start in the middle of a second
  CliFpsCounter counter = CliFpsCounter::create(fake_clock);
  EXPECT_EQ(counter.current_second, 1'700'000'000u);
  EXPECT_EQ(counter.current_frame_count, 0u);

  CaptureStderr capture;
  for (int i = 0; i < 3; ++i) counter.update();  // partial first second
  g_now_ms = 1'700'000'001'000;
  counter.update();  // first frame of the next second writes the 3
  for (int i = 0; i < 59; ++i) counter.update();
  g_now_ms = 1'700'000'005'999;  // a stall of several seconds: one line for all frames since
  counter.update();
  g_now_ms = 1'700'000'002'000;  // clock set back: a line at the next differing second
  counter.update();
  counter.update();
  // The frame that changes the second counts toward the next line: 1 + 59 gives 60, and the
  // stalled frame alone gives 1.
  EXPECT_EQ(fps_counts(capture.finish()), (std::vector<std::string>{"3", "60", "1"}));
  EXPECT_EQ(counter.current_second, 1'700'000'002u);
  EXPECT_EQ(counter.current_frame_count, 2u);
}

TEST(FpsCounterSecond, MillisecondsRoundTowardZero) {
  struct Case {
    std::int64_t ms;
    std::uint64_t second;
  };
  // Times before zero give second 0 instead of wrapping to a huge unsigned value.
  for (Case c :
       {Case{0, 0}, Case{999, 0}, Case{1000, 1}, Case{1'734'480'000'123, 1'734'480'000}, Case{-1, 0}, Case{-5000, 0}}) {
    EXPECT_EQ(CliFpsCounter::second_from_milli_timestamp(c.ms), c.second) << c.ms;
  }
}

TEST(FpsCounterSecond, TheProgramsCounterStartsInTheCurrentSecondOfTheWallClock) {
  const std::time_t before = std::time(nullptr);
  const CliFpsCounter counter = CliFpsCounter::create();
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(counter.current_second, static_cast<std::uint64_t>(before));
  EXPECT_LE(counter.current_second, static_cast<std::uint64_t>(after));
  EXPECT_EQ(counter.current_frame_count, 0u);
}

}  // namespace
