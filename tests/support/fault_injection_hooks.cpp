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

std::int64_t number(const char* name, std::int64_t otherwise) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? otherwise : std::strtoll(text, nullptr, 10);
}

void report(GeneralPurposeAllocator& allocator, const std::string& when) {
  log::write_stderr(
      fmt::format("injected allocation failure: {}, failed: {}\n", when, allocator.failure_pending() ? "no" : "yes"));
  allocator.fail_allocation_after(-1);
}

}  // namespace

void at_start(GeneralPurposeAllocator& allocator) noexcept {
  if (number("VELL_FAIL_FRAME", -1) < 0) allocator.fail_allocation_after(number("VELL_FAIL_ALLOCATION", -1));
}

void at_frame(GeneralPurposeAllocator& allocator, std::uint64_t frame, bool& quit) noexcept {
  const std::int64_t fail_allocation = number("VELL_FAIL_ALLOCATION", -1);
  const std::int64_t fail_frame = number("VELL_FAIL_FRAME", -1);
  try {
    if (fail_allocation >= 0 && fail_frame < 0 && frame == 0)
      report(allocator, fmt::format("start-up, allocations: {}", allocator.allocation_count()));
    if (fail_allocation >= 0 && fail_frame >= 0 && frame == static_cast<std::uint64_t>(fail_frame) + 1)
      report(allocator, fmt::format("frame {}", fail_frame));
  } catch (...) {
    // Formatting uses the C++ heap, never the program allocator.
  }
  if (fail_frame >= 0 && frame == static_cast<std::uint64_t>(fail_frame))
    allocator.fail_allocation_after(fail_allocation);
  const std::int64_t quit_after = number("VELL_QUIT_AFTER_FRAMES", -1);
  if (quit_after >= 0 && frame + 1 >= static_cast<std::uint64_t>(quit_after)) quit = true;
}

}  // namespace vell::fault_injection
