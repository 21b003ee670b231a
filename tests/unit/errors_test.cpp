#include "errors.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log.hpp"
#include "support/fork_child.hpp"

using namespace vell;
using namespace std::chrono_literals;

namespace {

Result<int> out_of_memory() { return fail(Error::OutOfMemory); }

// Another thread holds the standard-error lock while a MUST fails: the failure report has to
// wait for it, so it can never tear a line that is being written.
void must_fail_while_stderr_is_locked() {
  std::atomic<bool> locked = false;
  std::thread holder([&] {
    std::lock_guard guard(log::stderr_lock());
    locked = true;
    std::this_thread::sleep_for(300ms);
    log::write_stderr("holder done\n");
  });
  while (!locked) std::this_thread::yield();
  (void)MUST(out_of_memory());
  holder.join();
}

TEST(Must, AFailureReportsUnderTheStderrLockAndAborts) {
  const ChildOutcome outcome = run_in_child(must_fail_while_stderr_is_locked);
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_TRUE(outcome.signalled && outcome.signal == SIGABRT) << outcome.stderr_text;
  EXPECT_EQ(outcome.stderr_text.rfind("holder done\nMUST(out_of_memory()) failed at tests/unit/errors_test.cpp:", 0),
            0u)
      << outcome.stderr_text;
  EXPECT_NE(outcome.stderr_text.find(" with error.OutOfMemory\n"), std::string::npos) << outcome.stderr_text;
}

}  // namespace
