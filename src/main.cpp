// The process entry: prepares the process, runs core and reports its outcome.
#include <sys/resource.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core.hpp"
#include "crash_handler.hpp"
#include "errors.hpp"
#include "log.hpp"

namespace {

constexpr rlim_t k_stack_size = 16 * 1024 * 1024;

// The executable declares a 16 MiB main stack; make the soft limit agree where allowed.
void raise_stack_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return;
  const rlim_t target = std::min(k_stack_size, limit.rlim_max);
  if (target > limit.rlim_cur) {
    limit.rlim_cur = target;
    (void)::setrlimit(RLIMIT_STACK, &limit);
  }
}

}  // namespace

int main() {
  raise_stack_limit();
  vell::crash_handler::install_crash_handlers();
  vell::crash_handler::install_sigpipe_handler();

  const vell::Result<> outcome = vell::core::core();
  if (!outcome) {
    // Formatted on the stack: the program allocator is gone by now.
    char line[128];
    const auto written = fmt::format_to_n(line, sizeof line, "core failed with error: {}\n", outcome.error());
    vell::log::write_stderr(std::string_view(line, std::min(written.size, sizeof line)));
  }
  vell::log::write_stderr("Exiting\n");
  // A failure must not read as success to the scripts that run the program.
  return outcome ? 0 : 1;
}
