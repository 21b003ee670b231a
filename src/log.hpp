#pragma once
// The program's only logger: one line per call on standard error,
//   "<timestamp> [<coloured tag>] <source file>:<function> - <message>\n"
// Texts are allocated from log::allocator() at their exact length; a call whose texts cannot
// be allocated writes nothing. Logging never fails its caller.
//
// Use the macros (LOG_ERR, LOG_WARN, LOG_INFO, LOG_TRACE): they record the caller's file
// (relative to src/, from the build's -fmacro-prefix-map) and bare function name (__func__;
// inside a lambda that is "operator()", so log from named functions).
// Every write to standard error in the program goes through write_stderr under stderr_lock().

#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "allocated_string.hpp"

namespace vell::log {

struct SourceLocation {
  const char* file;
  const char* function;
  int line;
};

enum class Level { Err, Warn, Info, Trace };

// Stores the program allocator; nothing may log before this.
void set_allocator(std::pmr::memory_resource* allocator) noexcept;
std::pmr::memory_resource* allocator() noexcept;

// The process-wide recursive lock around every write to standard error.
std::recursive_mutex& stderr_lock() noexcept;
// Writes all of `text` to fd 2 under the lock: retries partial writes and EINTR, stops on
// an error or a write of 0. Failures are ignored.
void write_stderr(std::string_view text) noexcept;

// The tag with its colour codes, e.g. "\x1b[31mERROR\x1b[0m".
std::string_view level_tag(Level level) noexcept;

// Texts from files and from typing reach standard error in messages, so no byte of theirs may
// act on a terminal: C0 controls, DEL and the C1 controls (U+0080-U+009F in UTF-8, and the
// bytes 0x80-0x9F outside a valid sequence) are written as "\xNN"; the rest passes as it is.
// escaped_size gives the size of the result, which write_escaped writes to `out`.
std::size_t escaped_size(std::string_view text) noexcept;
void write_escaped(std::string_view text, char* out) noexcept;

// Formats the line around an already-formatted message, escaped, and writes it.
void write_line(Level level, SourceLocation location, std::string_view message) noexcept;

template <class... Args>
void emit(Level level, SourceLocation location, fmt::format_string<Args...> format, Args&&... args) noexcept {
  std::pmr::memory_resource* resource = allocator();
  if (resource == nullptr) return;
  try {
    // The message is formatted (counted, allocated, written) before the clock is read.
    // The format was checked at the call site; here it is used as a runtime string.
    std::size_t size = fmt::formatted_size(fmt::runtime(fmt::string_view(format)), args...);
    AllocatedString message(*resource, size);
    fmt::format_to(message.data(), fmt::runtime(fmt::string_view(format)), args...);
    write_line(level, location, message.view());
  } catch (...) {
    // An allocation failure drops the line.
  }
}

template <class... Args>
void err(SourceLocation location, fmt::format_string<Args...> format, Args&&... args) noexcept {
  emit(Level::Err, location, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(SourceLocation location, fmt::format_string<Args...> format, Args&&... args) noexcept {
  emit(Level::Warn, location, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(SourceLocation location, fmt::format_string<Args...> format, Args&&... args) noexcept {
  emit(Level::Info, location, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(SourceLocation location, fmt::format_string<Args...> format, Args&&... args) noexcept {
  emit(Level::Trace, location, format, std::forward<Args>(args)...);
}

// Writes a record as "module.Type{ .a = 1, .b = 2 }" for {fmt} formatters:
//   return log::format_record(ctx.out(), "time.YearMonthDay", "year", v.year, "month", v.month);
template <class Out, class... Fields>
Out format_record(Out out, std::string_view type_name, const Fields&... fields) {
  out = fmt::format_to(out, "{}{{", type_name);
  bool first = true;
  auto field = [&](std::string_view name, const auto& value) {
    out = fmt::format_to(out, "{} .{} = {}", first ? "" : ",", name, value);
    first = false;
  };
  auto pairs = [&](auto&& self, std::string_view name, const auto& value, const auto&... rest) -> void {
    field(name, value);
    if constexpr (sizeof...(rest) > 0) self(self, rest...);
  };
  if constexpr (sizeof...(fields) > 0) pairs(pairs, fields...);
  return fmt::format_to(out, " }}");
}

}  // namespace vell::log

#define VELL_HERE (::vell::log::SourceLocation{__FILE__, __func__, __LINE__})
#define LOG_ERR(...) ::vell::log::err(VELL_HERE, __VA_ARGS__)
#define LOG_WARN(...) ::vell::log::warn(VELL_HERE, __VA_ARGS__)
#define LOG_INFO(...) ::vell::log::info(VELL_HERE, __VA_ARGS__)
#define LOG_TRACE(...) ::vell::log::trace(VELL_HERE, __VA_ARGS__)
