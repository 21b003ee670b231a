/*
 * Turns a formatted message into one escaped, tagged line on standard error. write_line takes a
 * timestamp, escapes the message if needed, measures the whole line, allocates exactly that and
 * hands it to write_stderr in one call. Measuring and writing escapes share walk_escaped, so the
 * two passes cannot disagree on size. Until set_allocator stores a resource, write_line drops its
 * message.
 */
#include "log.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "common/utf8.hpp"
#include "time.hpp"

namespace vell::log {

namespace {
std::atomic<std::pmr::memory_resource*> g_allocator{nullptr};

// Indexed by the numeric value of Level, so the order must match that enum.
constexpr std::string_view k_tags[] = {
    "\x1b[31mERROR\x1b[0m",
    "\x1b[33mWARN\x1b[0m",
    "\x1b[32mINFO\x1b[0m",
    "\x1b[36mTRACE\x1b[0m",
};
}  // namespace

void set_allocator(std::pmr::memory_resource* allocator) noexcept { g_allocator.store(allocator); }

std::pmr::memory_resource* allocator() noexcept { return g_allocator.load(); }

std::recursive_mutex& stderr_lock() noexcept {
  // Recursive, so a thread already holding it can still call write_stderr.
  static std::recursive_mutex lock;
  return lock;
}

void write_stderr(std::string_view text) noexcept {
  std::lock_guard guard(stderr_lock());
  const char* p = text.data();
  std::size_t remaining = text.size();
  while (remaining > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, remaining);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    remaining -= static_cast<std::size_t>(n);
  }
}

std::string_view level_tag(Level level) noexcept { return k_tags[static_cast<int>(level)]; }

namespace {

// How the bytes at `at` are written: `length` of them, escaped or as they are.
struct Run {
  std::size_t length;
  bool escape;
};

Run next_run(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, lead < 0x20 || lead == 0x7F};
  // 0 marks a byte that cannot lead a sequence: continuation bytes, 0xC0 and 0xC1 (overlong forms
  // only), and 0xF5 up (beyond U+10FFFF).
  const std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  // The length test comes first because substr clips at the end of the text; it also keeps the
  // read of at + 1 in bounds.
  if (length != 0 && length <= text.size() - at && utf8::validate(text.substr(at, length))) {
    const bool c1 = lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;  // U+0080-U+009F
    return {length, c1};
  }
  // Outside a valid sequence, 0x80-0x9F are the 8-bit C1 controls (0x9B starts a sequence as
  // ESC [ does); other bytes are printable there.
  return {1, lead < 0xA0};
}

template <class Sink>
void walk_escaped(std::string_view text, Sink&& sink) noexcept {
  constexpr char k_hex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < text.size();) {
    const Run run = next_run(text, at);
    if (!run.escape) {
      sink(text.substr(at, run.length));
    } else {
      for (std::size_t i = 0; i < run.length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        // Byte 0x1B becomes the four characters \x1b; U+0085, stored as C2 85, becomes \xc2\x85.
        const char escaped[4] = {'\\', 'x', k_hex[byte >> 4], k_hex[byte & 0xF]};
        sink(std::string_view(escaped, 4));
      }
    }
    at += run.length;
  }
}

}  // namespace

std::size_t escaped_size(std::string_view text) noexcept {
  std::size_t size = 0;
  walk_escaped(text, [&](std::string_view piece) { size += piece.size(); });
  return size;
}

void write_escaped(std::string_view text, char* out) noexcept {
  walk_escaped(text, [&](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  });
}

void write_line(Level level, SourceLocation location, std::string_view message) noexcept {
  std::pmr::memory_resource* resource = allocator();
  if (resource == nullptr) return;
  auto timestamp = time::alloc_timestamp(10);
  if (!timestamp) return;
  try {
    // Declared outside the if because message may view its storage until the line is formatted.
    AllocatedString escaped;
    // Escaping turns one byte into four, so equal sizes mean nothing needs escaping and the copy
    // is skipped.
    if (const std::size_t size = escaped_size(message); size != message.size()) {
      escaped = AllocatedString(*resource, size);
      write_escaped(message, escaped.data());
      message = escaped.view();
    }
    std::string_view tag = level_tag(level);
    // Format and arguments must match the format_to call below, which writes without a bound.
    std::size_t size =
        fmt::formatted_size("{} [{}] {}:{} - {}\n", timestamp->view(), tag, location.file, location.function, message);
    AllocatedString line(*resource, size);
    fmt::format_to(line.data(), "{} [{}] {}:{} - {}\n", timestamp->view(), tag, location.file, location.function,
                   message);
    write_stderr(line.view());
  } catch (...) {
  }
}

}  // namespace vell::log
