#include "log.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "time.hpp"

namespace vell::log {

namespace {
std::atomic<std::pmr::memory_resource*> g_allocator{nullptr};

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

void write_line(Level level, SourceLocation location, std::string_view message) noexcept {
  std::pmr::memory_resource* resource = allocator();
  if (resource == nullptr) return;
  auto timestamp = time::alloc_timestamp(10);
  if (!timestamp) return;
  try {
    std::string_view tag = level_tag(level);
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
