#pragma once
// A private temporary directory for a test's files (tests run in parallel), removed with all it
// holds when it goes. If none can be made, files go to /tmp itself, which is never removed.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fixtures {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vell_test_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace fixtures
