#pragma once
// Counts frames per wall-clock second and logs TRACE "fps: N" when the second changes.
//
//   CliFpsCounter counter = CliFpsCounter::create();
//   each frame: counter.update();
//
// The first line counts the frames since creation (a partial second); after a stall one line
// reports every frame since the previous one; a clock set back gives a line at the next
// differing second.

#include <cstdint>

namespace vell::cli_fps_counter {

// Milliseconds since 1970; tests inject their own clock.
using MilliClock = std::int64_t (*)() noexcept;

std::int64_t wall_clock_milli_timestamp() noexcept;

struct CliFpsCounter {
  std::uint64_t current_second;       // seconds since 1970 whose frames are being counted
  std::uint64_t current_frame_count;  // frames counted in that second so far
  MilliClock clock;

  static CliFpsCounter create(MilliClock clock = wall_clock_milli_timestamp) noexcept;
  void update() noexcept;

  // Rounded toward zero; a reading before 1970 counts as second 0.
  static std::uint64_t second_from_milli_timestamp(std::int64_t milli_timestamp) noexcept;
};

}  // namespace vell::cli_fps_counter
