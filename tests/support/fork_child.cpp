#include "support/fork_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

ChildOutcome run_in_child(void (*body)(), std::chrono::milliseconds timeout) {
  ChildOutcome outcome;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return outcome;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::fileno(file), STDERR_FILENO);
    body();
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.exited = WIFEXITED(status);
  outcome.exit_code = outcome.exited ? WEXITSTATUS(status) : 0;
  outcome.signalled = WIFSIGNALED(status);
  outcome.signal = outcome.signalled ? WTERMSIG(status) : 0;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) outcome.stderr_text.append(buffer, n);
  std::fclose(file);
  return outcome;
}
