#pragma once
// Runs a function in a forked child with its standard error captured, for behaviour that ends
// the process (crash reports, aborts, exit paths). The child is killed at the timeout.
//
//   ChildOutcome outcome = run_in_child([] { ...; });
//   outcome.signalled && outcome.signal == SIGABRT;  outcome.stderr_text

#include <chrono>
#include <string>

struct ChildOutcome {
  bool exited = false;  // with `exit_code`; otherwise killed by `signal`
  int exit_code = 0;
  bool signalled = false;
  int signal = 0;
  bool timed_out = false;
  std::string stderr_text;
};

// `body` returning normally makes the child exit with status 0.
ChildOutcome run_in_child(void (*body)(), std::chrono::milliseconds timeout = std::chrono::seconds(20));
