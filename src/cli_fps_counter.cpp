/*
 * Counts update calls within a wall-clock second and logs the total once a call sees another
 * second.
 */
#include "cli_fps_counter.hpp"

#include <ctime>

#include "log.hpp"

namespace vell::cli_fps_counter {

std::int64_t wall_clock_milli_timestamp() noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

CliFpsCounter CliFpsCounter::create(MilliClock clock) noexcept {
  return {second_from_milli_timestamp(clock()), 0, clock};
}

void CliFpsCounter::update() noexcept {
  const std::uint64_t second = second_from_milli_timestamp(clock());
  // Compared for inequality, so a clock set back also ends the count. The frame that notices the
  // change is counted in the new second.
  if (second != current_second) {
    LOG_TRACE("fps: {}", current_frame_count);
    current_frame_count = 0;
    current_second = second;
  }
  current_frame_count += 1;
}

std::uint64_t CliFpsCounter::second_from_milli_timestamp(std::int64_t milli_timestamp) noexcept {
  // Before 1970 the division would wrap to a huge second; treat it like the epoch.
  if (milli_timestamp < 0) return 0;
  return static_cast<std::uint64_t>(milli_timestamp / 1000);
}

}  // namespace vell::cli_fps_counter
