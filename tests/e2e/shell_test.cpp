// The real program under Xvfb with a window manager: start-up, the main loop's lines, input,
// resizing, and a clean shut-down on SIGTERM with the leak check passed.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.hpp"

using namespace std::chrono_literals;

namespace {

const std::string k_timestamp = R"(\d{4,}-\d{1,2}-\d{1,2} \d\d:\d\d:\d\d\.\d{6} UTC\+10)";

std::string log_line(const std::string& tag, const std::string& colour, const std::string& where,
                     const std::string& message) {
  return "^" + k_timestamp + R"( \[\x1b\[)" + colour + "m" + tag + R"(\x1b\[0m\] )" + where + " - " + message + "$";
}
const std::string k_info = "INFO";
const std::string k_green = "32";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated last line
  return lines;
}

std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::regex& pattern) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (std::regex_match(lines[i], pattern)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

TEST(Shell, RunsTakesInputAndShutsDownCleanlyOnSigterm) {
  auto x = e2e::XServer::start();
  e2e::Program vell = e2e::Program::start(*x);

  ASSERT_TRUE(vell.wait_for("Starting main loop\n", 30s)) << vell.stderr_text();
  const std::string window = x->find_window("^my window!$", 10s);
  // One line per second: the second one proves the loop runs on.
  ASSERT_TRUE(vell.wait_for_count("fps: ", 2, 10s)) << vell.stderr_text();

  x->activate_window(window);
  x->key_down("shift");
  x->key_down("w");
  x->mouse_move_relative(40, 25);
  x->key("s q e a d x");
  x->key_up("w");
  x->key_up("shift");
  x->mouse_move_relative(-300, -900);
  x->key("grave F10");
  x->resize_window(window, 640, 480);
  ASSERT_TRUE(vell.wait_for("Resizing window: 640, 480\n", 10s)) << vell.stderr_text();
  const e2e::Image shot = x->screenshot(window);
  EXPECT_EQ(shot.width, 640);
  EXPECT_EQ(shot.height, 480);
  ASSERT_TRUE(vell.running()) << vell.stderr_text();

  vell.terminate();
  const auto status = vell.wait_exit(20s);
  const std::string text = vell.stderr_text();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << text;
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << status->describe() << "\n" << text;

  const std::vector<std::string> lines = lines_of(text);
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_EQ(lines.front(), "Hello there!");
  EXPECT_EQ(lines.back(), "Exiting");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("allocator:"), std::string::npos) << text;  // the leak check passed

  const auto camera = index_of(lines, std::regex(log_line(k_info, k_green, "main\\.cpp:core", "Created camera")));
  const auto start = index_of(lines, std::regex(log_line(k_info, k_green, "main\\.cpp:core", "Starting main loop")));
  const auto fps = index_of(lines, std::regex(log_line("TRACE", "36", "cli_fps_counter\\.cpp:update", "fps: \\d+")));
  const auto resized =
      index_of(lines, std::regex(log_line(k_info, k_green, "main\\.cpp:core", "Resizing window: 640, 480")));
  const auto exiting = index_of(lines, std::regex(log_line(k_info, k_green, "main\\.cpp:core", "Exiting main loop!")));
  EXPECT_GT(camera, 0) << text;
  EXPECT_GT(start, camera) << text;
  EXPECT_GT(fps, start) << text;
  EXPECT_GT(resized, start) << text;
  // After the loop only the renderer's farewell and "Exiting" follow it.
  const auto done =
      index_of(lines, std::regex(log_line("TRACE", "36", "qrend\\.cpp:destroy", "Done destroying qrend")));
  EXPECT_GT(exiting, fps) << text;
  EXPECT_EQ(done, exiting + 1) << text;
  EXPECT_EQ(done, static_cast<std::ptrdiff_t>(lines.size()) - 2) << text;
}

TEST(Shell, WithoutAVideoDeviceCoreFailsAndTheExitStatusSaysSo) {
  // SDL's X11 driver without a display: SDL_Init fails, core returns initError.
  e2e::Program vell = e2e::Program::start_with({{{"SDL_VIDEODRIVER", "x11"}}, {"DISPLAY", "WAYLAND_DISPLAY"}});
  const auto status = vell.wait_exit(20s);
  const std::string text = vell.stderr_text();
  ASSERT_TRUE(status.has_value()) << text;
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(1)) << status->describe() << "\n" << text;
  EXPECT_EQ(text.rfind("Hello there!\n", 0), 0u) << text;
  const std::string tail = "core failed with error: error.initError\nExiting\n";
  ASSERT_GE(text.size(), tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(text.find("allocator:"), std::string::npos) << text;
}

}  // namespace
