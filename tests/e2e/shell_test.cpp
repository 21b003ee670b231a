// The real program under Xvfb with a window manager: start-up, the main loop's lines, what each
// kind of input changes, resizing, and a clean shut-down on SIGTERM with the leak check passed.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/validated_vell.hpp"

using namespace std::chrono_literals;

namespace {

using namespace vell_e2e;

const std::string k_timestamp = R"(\d{4,}-\d{1,2}-\d{1,2} \d\d:\d\d:\d\d\.\d{6} UTC\+10)";

std::string log_line(const std::string& tag, const std::string& colour, const std::string& where,
                     const std::string& message) {
  return "^" + k_timestamp + R"( \[\x1b\[)" + colour + "m" + tag + R"(\x1b\[0m\] )" + where + " - " + message + "$";
}
const std::string k_info = "INFO";
const std::string k_green = "32";

std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::regex& pattern) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (std::regex_match(lines[i], pattern)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// Screenshots until the shirt satisfies `done`, for at most `timeout`.
template <typename Done>
Region watch_shirt(e2e::XServer& x, const std::string& window, Done done, e2e::Duration timeout) {
  Region shirt;
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    shirt = blue_region(x.screenshot(window));
    if (done(shirt)) break;
  }
  return shirt;
}

TEST(Shell, EachInputChangesWhatItShouldAndTheProgramShutsDownCleanlyOnSigterm) {
  // Tall enough for the figure to stand below the user interface.
  auto x = e2e::XServer::start({.width = 1200, .height = 1000});
  const ResourceTree tree;
  ValidatedVell vell = ValidatedVell::start(*x, tree.options());

  ASSERT_TRUE(vell.wait_for("Starting main loop\n", 30s)) << vell.stderr_text();
  const std::string window = x->find_window("^my window!$", 10s);
  // One line per second: the second one proves the loop runs on.
  ASSERT_TRUE(vell.wait_for_count("fps: ", 2, 10s)) << vell.stderr_text();
  x->activate_window(window);
  std::this_thread::sleep_for(300ms);
  const Region start = blue_region(x->screenshot(window));
  ASSERT_GT(start.pixels, 500) << start;

  // The mouse turns the view: to the right, the figure moves left.
  x->mouse_move_relative(60, 0);
  const Region turned = watch_shirt(
      *x, window, [&](const Region& r) { return r.x < start.x - 20; }, 3s);
  EXPECT_LT(turned.x, start.x - 20) << start << " then " << turned;

  // A held w (with Shift, three times as fast) walks toward the figure: it grows.
  x->key_down("shift w");
  const Region closer = watch_shirt(
      *x, window, [&](const Region& r) { return r.pixels > turned.pixels * 3 / 2; }, 4s);
  x->key_up("w shift");
  EXPECT_GT(closer.pixels, turned.pixels * 3 / 2) << turned << " then " << closer;

  // a and d belong to the code editor, never to the camera: d deletes the first line of the
  // program (so the dump of its tokens starts with the second line's), and the view stays.
  std::this_thread::sleep_for(200ms);
  const Region before_d = blue_region(x->screenshot(window));
  std::size_t from = vell.log_size();
  x->key("d");
  ASSERT_TRUE(vell.wait_for("token 0 tag: compiler.tokeniser.Token.Tag.OperatorMov, string: 'mov'\n", 5s, from))
      << vell.stderr_text();
  std::this_thread::sleep_for(300ms);
  const Region after_d = blue_region(x->screenshot(window));
  EXPECT_NEAR(after_d.x, before_d.x, 1.0) << before_d << " then " << after_d;
  EXPECT_LE(std::abs(after_d.pixels - before_d.pixels), before_d.pixels / 50) << before_d << " then " << after_d;

  // Backquote shows each widget's name in place of its content ("text line 1" is shorter than
  // "Hello this is text line 1"), and back.
  const std::vector<int> h = line_heights(vell.stderr_text());
  const Text line_1 = text_in(x->screenshot(window), 0, h[0]);
  x->key("grave");
  Text named;
  for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline;)
    if ((named = text_in(x->screenshot(window), 0, h[0])).right < line_1.right - 50) break;
  EXPECT_LT(named.right, line_1.right - 50);
  x->key("grave");

  // F10 writes the glyph atlas into the working directory.
  const std::filesystem::path atlas = tree.working_directory() / "GlyphAtlas_bitmap.png";
  x->key("F10");
  for (const auto deadline = Clock::now() + 3s; !std::filesystem::exists(atlas) && Clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(atlas));

  from = vell.log_size();
  x->resize_window(window, 640, 480);
  ASSERT_TRUE(vell.wait_for("Resizing window: 640, 480\n", 10s, from)) << vell.stderr_text();
  const e2e::Image shot = x->screenshot(window);
  EXPECT_EQ(shot.width, 640);
  EXPECT_EQ(shot.height, 480);
  ASSERT_TRUE(vell.running()) << vell.stderr_text();

  vell.terminate();
  const auto status = vell.wait_exit(20s);
  const std::string text = vell.stderr_text();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << text;
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << status->describe() << "\n" << text;
  EXPECT_EQ(vell.validation_text(), "");

  const std::vector<std::string> lines = lines_of(text);
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_EQ(lines.front(), "Hello there!");
  EXPECT_EQ(lines.back(), "Exiting");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("allocator:"), std::string::npos) << text;  // the leak check passed
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;

  const auto camera = index_of(lines, std::regex(log_line(k_info, k_green, "main\\.cpp:core", "Created camera")));
  const auto start_loop =
      index_of(lines, std::regex(log_line(k_info, k_green, "main\\.cpp:core", "Starting main loop")));
  const auto fps = index_of(lines, std::regex(log_line("TRACE", "36", "cli_fps_counter\\.cpp:update", "fps: \\d+")));
  const auto resized =
      index_of(lines, std::regex(log_line(k_info, k_green, "main\\.cpp:core", "Resizing window: 640, 480")));
  const auto exiting = index_of(lines, std::regex(log_line(k_info, k_green, "main\\.cpp:core", "Exiting main loop!")));
  EXPECT_GT(camera, 0) << text;
  EXPECT_GT(start_loop, camera) << text;
  EXPECT_GT(fps, start_loop) << text;
  EXPECT_GT(resized, start_loop) << text;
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
