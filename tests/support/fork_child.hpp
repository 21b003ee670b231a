#pragma once
// Runs a function in a forked child with its standard error captured, for behaviour that ends
// the process (crash reports, aborts, exit paths) or whose memory use is measured. The child is
// killed at the timeout.
//
//   ChildOutcome outcome = run_in_child([] { ...; });
//   outcome.signalled && outcome.signal == SIGABRT;  outcome.stderr_text
//   EXPECT_TRUE(outcome.peak_growth.below(64 * 1024));  // the most resident memory `body` added

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

// The most resident memory a child's `body` added, in kiB, when it could be measured. It is
// compared only through `below`, which fails without a measure: a bound is never met by a
// figure nobody read.
class PeakGrowth {
 public:
  PeakGrowth() = default;
  explicit PeakGrowth(long kib) : kib_(kib) {}
  ::testing::AssertionResult below(long bound_kib) const;
  std::optional<long> kib() const { return kib_ >= 0 ? std::optional(kib_) : std::nullopt; }

 private:
  long kib_ = -1;
};

struct ChildOutcome {
  bool exited = false;  // with `exit_code`; otherwise killed by `signal`
  int exit_code = 0;
  bool signalled = false;
  int signal = 0;
  bool timed_out = false;
  std::string stderr_text;
  // The child's peak resident memory while `body` ran, less what it held when `body` began;
  // unmeasured when `body` did not return or the kernel would not tell.
  PeakGrowth peak_growth;
};

// `body` returning normally makes the child exit with status 0.
ChildOutcome run_in_child(const std::function<void()>& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
