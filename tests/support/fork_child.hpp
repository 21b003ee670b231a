#pragma once
// Runs a function in a forked child with its standard error captured, for behaviour that ends
// the process (crash reports, aborts, exit paths) or whose memory use is measured. The child is
// killed at the timeout.
//
//   ChildOutcome outcome = run_in_child([] { ...; });
//   outcome.signalled && outcome.signal == SIGABRT;  outcome.stderr_text
//   outcome.peak_growth_kib < 64 * 1024;  // the most resident memory `body` added

#include <chrono>
#include <functional>
#include <string>

struct ChildOutcome {
  bool exited = false;  // with `exit_code`; otherwise killed by `signal`
  int exit_code = 0;
  bool signalled = false;
  int signal = 0;
  bool timed_out = false;
  std::string stderr_text;
  // The child's peak resident memory while `body` ran, less what it held when `body` began;
  // -1 when `body` did not return.
  long peak_growth_kib = -1;
};

// `body` returning normally makes the child exit with status 0.
ChildOutcome run_in_child(const std::function<void()>& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
