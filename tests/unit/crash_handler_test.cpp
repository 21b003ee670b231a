/*
 * Runs crashing functions in child processes and checks from the parent how each child ended and
 * what it wrote. Every body installs its handlers itself, inside the child, so the test process
 * keeps its own signal handling. A fault must produce a report on standard error and then SIGABRT,
 * while a write to a closed pipe must return to its caller and let the child choose its exit code.
 */
#include "crash_handler.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/fork_child.hpp"

using namespace vell;

namespace {

// Volatile forces these values to be read at run time, so the compiler cannot work out the bad
// store, the division by zero or the endless recursion in advance.
volatile std::uintptr_t g_bad_address = 0x10;
volatile int g_zero = 0;
volatile int g_dividend = 100;
volatile bool g_stop = false;

void null_deref() {
  crash_handler::install_crash_handlers();
  *reinterpret_cast<volatile int*>(g_bad_address) = 1;
}

int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (g_stop) return 0;
  // Adding frame[0] leaves work to do after the call, so it is no tail call that could turn into a
  // loop, and each level keeps its 4096 bytes.
  return recurse(depth + 1) + frame[0];
}
void stack_overflow() {
  crash_handler::install_crash_handlers();
  (void)recurse(0);
}

// The hardware fault is the point here, not the sanitizer's report.
[[gnu::no_sanitize("undefined")]] void divide_by_zero() {
  crash_handler::install_crash_handlers();
  volatile int quotient = g_dividend / g_zero;
  (void)quotient;
}

void illegal_instruction() {
  crash_handler::install_crash_handlers();
  __builtin_trap();
}

void bus_error() {
  crash_handler::install_crash_handlers();
  std::raise(SIGBUS);
}

TEST(CrashHandler, FaultsWriteTheirKindAddressAndStackTraceThenAbort) {
  struct Case {
    const char* name;
    void (*body)();
    const char* first_line;  // a regular expression
  };
  const Case cases[] = {
      {"null pointer", null_deref, "Segmentation fault at address 0x0000000000000010"},
      // Only a handler on its own stack can report this one.
      {"stack overflow", stack_overflow, "Segmentation fault at address 0x[0-9a-f]{16}"},
      {"division by zero", divide_by_zero, "Arithmetic exception at address 0x[0-9a-f]{16}"},
      {"trap", illegal_instruction, "Illegal instruction at address 0x[0-9a-f]{16}"},
      {"bus", bus_error, "Bus error at address 0x[0-9a-f]{16}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildOutcome outcome = run_in_child(c.body);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_TRUE(outcome.signalled && outcome.signal == SIGABRT)
        << "exited " << outcome.exited << " signal " << outcome.signal << "\n"
        << outcome.stderr_text;
    const std::string& text = outcome.stderr_text;
    // The report, then one line per frame (module, maybe symbol, and the address).
    EXPECT_TRUE(std::regex_search(
        text, std::regex(std::string("^") + c.first_line + "\nStack trace:\n(.*\\[0x[0-9a-f]+\\]\n)+$")))
        << text;
  }
}

void write_to_closed_pipe() {
  crash_handler::install_sigpipe_handler();
  int fds[2];
  if (::pipe(fds) != 0) ::_exit(2);
  ::close(fds[0]);
  // With no reader left, this write raises SIGPIPE, which by default ends the process. Exit code 0
  // means it returned EPIPE, 2 that no pipe could be made, and 3 any other result.
  const ssize_t n = ::write(fds[1], "x", 1);
  ::_exit(n == -1 && errno == EPIPE ? 0 : 3);
}

TEST(CrashHandler, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  const ChildOutcome outcome = run_in_child(write_to_closed_pipe);
  EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
