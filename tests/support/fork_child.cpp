#include "support/fork_child.hpp"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// A field of /proc/self/status in kiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Sets the peak resident size back to the current one, so VmHWM then measures from here;
// false if the kernel refused.
bool reset_peak_resident() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5" << std::flush;
  return clear_refs.good();
}

}  // namespace

::testing::AssertionResult PeakGrowth::below(long bound_kib) const {
  if (kib_ < 0) return ::testing::AssertionFailure() << "the child's peak resident memory was not measured";
  if (kib_ >= bound_kib)
    return ::testing::AssertionFailure() << "the child's peak resident memory grew by " << kib_ << " kiB, not below "
                                         << bound_kib << " kiB";
  return ::testing::AssertionSuccess() << "grew by " << kib_ << " kiB";
}

ChildOutcome run_in_child(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  ChildOutcome outcome;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return outcome;
  // The child writes its measure here; the page is shared with it.
  void* shared = ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::fclose(file);
    return outcome;
  }
  auto* peak_growth_kib = static_cast<long*>(shared);
  *peak_growth_kib = -1;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::fileno(file), STDERR_FILENO);
    const bool reset = reset_peak_resident();
    const long before = status_kib("VmRSS");
    body();
    const long peak = status_kib("VmHWM");
    // Both figures are the kernel's page counts, which may lag by a few pages: never below 0.
    if (reset && before >= 0 && peak >= 0) *peak_growth_kib = std::max(0L, peak - before);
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
  outcome.peak_growth = PeakGrowth(*peak_growth_kib);
  ::munmap(shared, sizeof(long));
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) outcome.stderr_text.append(buffer, n);
  std::fclose(file);
  return outcome;
}
