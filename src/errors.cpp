/*
 * Turns Error values into their printed names and ends the program when a MUST fails. The name
 * table expands from the same list as the enum, so an error's value is its index.
 */
#include "errors.hpp"

#include <array>
#include <cstdio>

#include "log.hpp"

namespace vell {

namespace {
constexpr std::array k_error_names = {
#define VELL_ERROR_NAME(name) std::string_view{#name},
    VELL_ERRORS(VELL_ERROR_NAME)
#undef VELL_ERROR_NAME
};
}  // namespace

std::string_view error_name(Error error) noexcept {
  auto index = static_cast<std::size_t>(error);
  return index < k_error_names.size() ? k_error_names[index] : std::string_view{"UnknownError"};
}

void must_failed(const char* expression, Error error, const char* file, int line) noexcept {
  // No allocation here: this may run after the allocator has failed.
  char text[512];
  std::string_view name = error_name(error);
  int n = std::snprintf(text, sizeof text, "MUST(%s) failed at %s:%d with error.%.*s\n", expression, file, line,
                        static_cast<int>(name.size()), name.data());
  if (n > 0) {
    // snprintf returns the length the whole message needs: with n = 600 the buffer holds, and this
    // writes, only the 511 bytes before the terminator.
    auto len = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
    log::write_stderr(std::string_view(text, len));  // under the lock every writer takes
  }
  std::abort();
}

}  // namespace vell
