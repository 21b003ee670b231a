#pragma once
// Captured log lines without their timestamps, and the lines a test expects, so a test can
// compare whole lines: "[<coloured tag>] <file>:<function> - <message>".
//   EXPECT_EQ(log_lines(capture.finish()), (std::vector<std::string>{error_line("x.cpp:create", "...")}));

#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

inline std::vector<std::string> log_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    const std::size_t tag = line.find(" [");  // the timestamp ends here
    lines.push_back(tag == std::string::npos ? line : line.substr(tag + 1));
    begin = end + 1;
  }
  return lines;
}

inline std::string error_line(std::string_view where, std::string_view message) {
  return std::string("[\x1b[31mERROR\x1b[0m] ").append(where).append(" - ").append(message);
}

inline std::string trace_line(std::string_view where, std::string_view message) {
  return std::string("[\x1b[36mTRACE\x1b[0m] ").append(where).append(" - ").append(message);
}

// Text quoted in a message as the logger writes it (control bytes escaped).
inline std::string logged(std::string_view text) {
  std::string out(vell::log::escaped_size(text), '\0');
  vell::log::write_escaped(text, out.data());
  return out;
}
