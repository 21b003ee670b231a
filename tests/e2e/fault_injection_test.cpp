// The whole program with its allocator failing one allocation at a time: at every start-up
// allocation, then at every allocation of each of the first frames. Whatever fails, the
// program ends as it should: either it goes on (a log line or a glyph is dropped) and exits 0
// on its quit, or start-up or the frame fails with a named error, "Exiting" and status 1;
// never a crash, a hang, a leak or a validation message. The test build of the program
// (vell_fault_injection) takes the failure from its environment.
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/validated_vell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vell_e2e;

constexpr int k_frames = 3;    // the run quits after them
constexpr int k_parallel = 8;  // programs at a time on the one X server

struct Outcome {
  bool injected = false;  // the failure happened
  std::string error;      // empty: the run went on to its quit
};

// One run's checks; the outcome's error names how it ended.
Outcome check(ValidatedVell& vell, const std::string& what) {
  SCOPED_TRACE(what);
  Outcome outcome;
  const auto status = vell.wait_exit(60s);
  const std::string text = vell.stderr_text();
  if (!status) {
    ADD_FAILURE() << "still running\n" << text;
    return outcome;
  }
  const std::vector<std::string> lines = lines_of(text);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return outcome;
  EXPECT_EQ(lines.back(), "Exiting") << text;
  EXPECT_EQ(text.find("allocator:"), std::string::npos) << text;
  EXPECT_EQ(vell.validation_text(), "");
  outcome.injected = text.find(", failed: no\n") == std::string::npos;
  std::smatch m;
  static const std::regex failed("^core failed with error: error\\.(\\w+)$");
  if (lines.size() >= 2 && std::regex_match(lines[lines.size() - 2], m, failed)) {
    outcome.error = m[1];
    EXPECT_EQ(*status, e2e::ExitStatus::exit_code(1)) << text;
  } else {
    EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << text;
    EXPECT_NE(text.find("Exiting main loop!"), std::string::npos) << text;
  }
  return outcome;
}

// Fails allocation n = 0, 1, ... (of start-up, or of `frame`) until one is past the last that
// happens there; answers how each run ended, by error name ("" for runs that went on).
std::map<std::string, int> sweep(e2e::XServer& x, std::optional<int> frame) {
  std::map<std::string, int> endings;
  for (int first = 0;; first += k_parallel) {
    std::vector<ValidatedVell> runs;
    for (int n = first; n < first + k_parallel; ++n) {
      ValidatedVell::Options options;
      options.binary = VELL_BIN_DIR "/vell_fault_injection";
      // A frame's failure is reported when the next frame starts: the run lasts that long.
      options.environment = {{"VELL_FAIL_ALLOCATION", std::to_string(n)},
                             {"VELL_QUIT_AFTER_FRAMES", std::to_string(frame ? *frame + 2 : 1)}};
      if (frame) options.environment.emplace_back("VELL_FAIL_FRAME", std::to_string(*frame));
      runs.push_back(ValidatedVell::start(x, options));
    }
    bool past_the_last = false;
    for (int i = 0; i < k_parallel; ++i) {
      const Outcome outcome = check(runs[static_cast<std::size_t>(i)], "allocation " + std::to_string(first + i));
      if (!outcome.injected) {
        past_the_last = true;
        continue;
      }
      ++endings[outcome.error];
    }
    if (past_the_last || ::testing::Test::HasFailure()) return endings;
  }
}

std::string describe(const std::map<std::string, int>& endings) {
  std::string text;
  for (const auto& [error, count] : endings)
    text += (error.empty() ? "went on" : error) + ": " + std::to_string(count) + "\n";
  return text;
}

TEST(FaultInjection, EveryFailedStartUpAllocationEndsCleanly) {
  auto x = e2e::XServer::start({.width = 320, .height = 240, .window_manager = false});
  const std::map<std::string, int> endings = sweep(*x, std::nullopt);
  // Most start-up allocations are essential: their failure ends start-up as out of memory.
  EXPECT_GT(endings.count("OutOfMemory") ? endings.at("OutOfMemory") : 0, 100) << describe(endings);
  std::cout << "start-up allocations failed, by ending:\n" << describe(endings);
}

TEST(FaultInjection, EveryFailedAllocationOfTheFirstFramesEndsCleanly) {
  auto x = e2e::XServer::start({.width = 320, .height = 240, .window_manager = false});
  for (int frame = 0; frame < k_frames; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    // The first frame renders its glyphs and grows its buffers; later ones allocate little or
    // nothing (a second's fps line), and may have nothing to fail.
    const std::map<std::string, int> endings = sweep(*x, frame);
    if (frame == 0) {
      EXPECT_FALSE(endings.empty());
    }
    std::cout << "frame " << frame << " allocations failed, by ending:\n" << describe(endings);
  }
}

}  // namespace
