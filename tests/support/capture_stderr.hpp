#pragma once
// Captures everything written to file descriptor 2 while alive (log lines, dumps, reports).
//   CaptureStderr capture;  ...code that logs...;  std::string text = capture.finish();

#include <cstdio>
#include <string>

class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Restores fd 2 and returns what was written since construction. Idempotent.
  std::string finish();

 private:
  int saved_fd_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};
