// The fault-injection hooks of the program's test build, set from its environment:
//   VELL_FAIL_ALLOCATION=N  the program allocator's N-th allocation (from 0) fails, counted from
//                           start-up or, with VELL_FAIL_FRAME=K, from the start of frame K;
//   VELL_QUIT_AFTER_FRAMES=M  the loop ends after M frames, as on a quit event;
// When the frame after the one the failure was armed for starts (frame 0 for start-up), a line
// on standard error tells whether it happened, and the failure is taken back:
//   "injected allocation failure: start-up, allocations: <count>, failed: <yes|no>"
//   "injected allocation failure: frame <K>, failed: <yes|no>"
// The program itself reads none of these: only this build has the hooks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "allocator.hpp"
#include "log.hpp"

namespace vell::fault_injection {

namespace {

std::int64_t number(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? -1 : std::strtoll(text, nullptr, 10);
}

// The settings, read once: the hooks run every frame. -1: not set.
struct Settings {
  std::int64_t fail_allocation = number("VELL_FAIL_ALLOCATION");
  std::int64_t fail_frame = number("VELL_FAIL_FRAME");
  std::int64_t quit_after = number("VELL_QUIT_AFTER_FRAMES");
};

const Settings& settings() {
  static const Settings read;
  return read;
}

void report(GeneralPurposeAllocator& allocator, const std::string& when) {
  log::write_stderr(
      fmt::format("injected allocation failure: {}, failed: {}\n", when, allocator.failure_pending() ? "no" : "yes"));
  allocator.fail_allocation_after(-1);
}

}  // namespace

void at_start(GeneralPurposeAllocator& allocator) noexcept {
  if (settings().fail_frame < 0) allocator.fail_allocation_after(settings().fail_allocation);
}

void at_frame(GeneralPurposeAllocator& allocator, std::uint64_t frame, bool& quit) noexcept {
  const Settings& s = settings();
  try {
    if (s.fail_allocation >= 0 && s.fail_frame < 0 && frame == 0)
      report(allocator, fmt::format("start-up, allocations: {}", allocator.allocation_count()));
    if (s.fail_allocation >= 0 && s.fail_frame >= 0 && frame == static_cast<std::uint64_t>(s.fail_frame) + 1)
      report(allocator, fmt::format("frame {}", s.fail_frame));
  } catch (...) {
    // Formatting uses the C++ heap, never the program allocator.
  }
  if (s.fail_frame >= 0 && frame == static_cast<std::uint64_t>(s.fail_frame))
    allocator.fail_allocation_after(s.fail_allocation);
  if (s.quit_after >= 0 && frame + 1 >= static_cast<std::uint64_t>(s.quit_after)) quit = true;
}

}  // namespace vell::fault_injection
