/*
 * Swaps descriptor 2 for a temporary file and back under the log's stderr lock, then returns the
 * file's text.
 */
#include "support/capture_stderr.hpp"

#include <unistd.h>

#include "log.hpp"

CaptureStderr::CaptureStderr() {
  std::lock_guard guard(vell::log::stderr_lock());
  // Text buffered before the capture must still reach the old stderr.
  std::fflush(stderr);
  file_ = std::tmpfile();
  saved_fd_ = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file_), STDERR_FILENO);
}

CaptureStderr::~CaptureStderr() { finish(); }

std::string CaptureStderr::finish() {
  if (file_ == nullptr) return text_;
  std::lock_guard guard(vell::log::stderr_lock());
  std::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  // Writes through fd 2 moved the offset it shares with file_.
  std::rewind(file_);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
  std::fclose(file_);
  file_ = nullptr;
  return text_;
}
