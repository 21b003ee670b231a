// The renderer in the real program under Xvfb with a window manager and the validation layer
// on: frames presented at the window's size, through many resizes, stopped by a minimise and
// resumed by the restore, a clean shut-down on SIGTERM, and a start-up that fails for want of
// the floor texture releasing everything. Any validation message fails a test.
#include <algorithm>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/validated_vell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vell_e2e;

// A small screen keeps the software renderer's frames cheap, so the frame rate while drawing
// stays well above the rate of a minimised window's 10 ms sleeps even on a loaded machine.
void start(Running& r, int screen_width, int screen_height) {
  start_running(r, {.width = screen_width, .height = screen_height}, Until::window_found);
}

long sum(const std::vector<long>& counts) { return std::accumulate(counts.begin(), counts.end(), 0L); }

// The figure stands on the view axis, so a frame that covers the whole window puts it at the
// window's horizontal centre, below the user interface.
void expect_figure_in_view(const e2e::Image& shot) {
  const Region shirt = blue_region(shot);
  EXPECT_GT(shirt.pixels, 100) << shirt;
  EXPECT_NEAR(shirt.x, shot.width / 2.0, shot.width * 0.04) << shirt;
  EXPECT_GT(shirt.y, shot.height * 0.5) << shirt;
  EXPECT_LT(shirt.y, shot.height * 0.75) << shirt;
  // The clear colour away from the figure, out to the window's left edge (the chunk lies to the
  // right of the camera, from x = 0 on).
  EXPECT_EQ(black_share(shot, 0, shot.width / 4, ui_bottom(shot)), 1.0);
}

TEST(Renderer, PresentsFramesAtTheWindowSizeAndShutsDownCleanlyOnSigterm) {
  Running r;
  // Tall enough for the figure to stand below the user interface.
  ASSERT_NO_FATAL_FAILURE(start(r, 640, 960));
  // Frames are counted from the first whole seconds on (the screenshot below proves they are
  // presented at the window's size); the bound leaves room for a loaded machine.
  const std::vector<long> fps = r.vell->whole_second_fps(0, 4, [](const auto& c) { return sum(c) >= 150; });
  EXPECT_GE(sum(fps), 150) << r.vell->stderr_text();

  const auto [width, height] = window_size(*r.x, r.window);
  const std::string target = "Target resolution: " + std::to_string(width) + ", " + std::to_string(height) + "\n";
  EXPECT_NE(r.vell->stderr_text().find(target), std::string::npos) << r.vell->stderr_text();
  const e2e::Image shot = r.x->screenshot(r.window);
  expect_frame_fills_window(shot, width, height, line_heights(r.vell->stderr_text()));
  expect_figure_in_view(shot);

  expect_clean_shutdown_on_sigterm(*r.vell);
}

TEST(Renderer, ManyResizesInARowNeverEndTheProgram) {
  Running r;
  // Out of its maximised state the window takes its own 800 x 600 again: the screen must hold
  // it whole, or screenshots are cut at the screen's edge.
  ASSERT_NO_FATAL_FAILURE(start(r, 1024, 768));
  ASSERT_TRUE(r.vell->wait_for_count("fps: ", 1, 10s)) << r.vell->stderr_text();

  // Sizes change every time (an unchanged size sends no event); some are sent back to back,
  // the others wait for the program to take them.
  struct Size {
    int width, height;
    bool wait;
  };
  std::vector<Size> sizes;
  for (int i = 0; i < 30; ++i) {
    const int width = 120 + (i * 173) % 480;
    const int height = 90 + (i * 97) % 360;
    sizes.push_back({width, height, i % 3 == 2});
  }
  sizes[10] = {32, 24, true};  // tiny, yet with an area
  sizes.push_back({420, 300, true});
  for (const Size& size : sizes) {
    const std::size_t from = r.vell->log_size();
    r.x->resize_window(r.window, size.width, size.height);
    if (size.wait) {
      const std::string line =
          "Resizing window: " + std::to_string(size.width) + ", " + std::to_string(size.height) + "\n";
      ASSERT_TRUE(r.vell->wait_for(line, 10s, from)) << r.vell->stderr_text();
    }
  }
  ASSERT_TRUE(r.vell->wait_for("Target resolution: 420, 300\n", 10s)) << r.vell->stderr_text();

  // Still rendering: the cursor's move shows.
  EXPECT_TRUE(key_shows_on_screen(*r.x, r.window, "j")) << r.vell->stderr_text();
  expect_frame_fills_window(r.x->screenshot(r.window), 420, 300, line_heights(r.vell->stderr_text()));

  expect_clean_shutdown_on_sigterm(*r.vell);
}

TEST(Renderer, MinimiseStopsRenderingAndRestoreResumesIt) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(start(r, 320, 240));
  ASSERT_TRUE(r.vell->wait_for_count("fps: ", 1, 10s)) << r.vell->stderr_text();
  const auto [width, height] = window_size(*r.x, r.window);

  std::size_t from = r.vell->log_size();
  r.x->minimise_window(r.window);
  ASSERT_TRUE(r.vell->wait_for("Window minimised\n", 10s, from)) << r.vell->stderr_text();
  // Each pass now sleeps 10 ms and draws nothing: at most about 100 passes a second.
  from = r.vell->log_size();
  const std::vector<long> minimised = r.vell->next_fps_counts(from, 2, 10s);
  ASSERT_EQ(minimised.size(), 2u) << r.vell->stderr_text();
  EXPECT_LE(minimised[1], 101) << r.vell->stderr_text();
  EXPECT_GE(minimised[1], 20) << "the loop must go on while minimised\n" << r.vell->stderr_text();

  from = r.vell->log_size();
  r.x->activate_window(r.window);  // the window manager maps it again: a restore
  ASSERT_TRUE(r.vell->wait_for("Resizing window: ", 10s, from)) << r.vell->stderr_text();
  from = r.vell->log_size();
  // Rendering again: the cursor's move shows.
  EXPECT_TRUE(key_shows_on_screen(*r.x, r.window, "j")) << r.vell->stderr_text();
  expect_frame_fills_window(r.x->screenshot(r.window), width, height, line_heights(r.vell->stderr_text()));

  expect_clean_shutdown_on_sigterm(*r.vell);
}

TEST(Renderer, ShutsDownCleanlyWhileMinimised) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(start(r, 320, 240));
  ASSERT_TRUE(r.vell->wait_for_count("fps: ", 1, 10s)) << r.vell->stderr_text();
  const std::size_t from = r.vell->log_size();
  r.x->minimise_window(r.window);
  ASSERT_TRUE(r.vell->wait_for("Window minimised\n", 10s, from)) << r.vell->stderr_text();
  std::this_thread::sleep_for(200ms);  // a few passes without a frame
  expect_clean_shutdown_on_sigterm(*r.vell);
}

TEST(Renderer, AMissingFloorTextureEndsStartUpAndReleasesEverything) {
  const ResourceTree tree("textures");  // with an empty textures directory
  auto x = e2e::XServer::start({.width = 1024, .height = 768});
  ValidatedVell vell = ValidatedVell::start(*x, tree.options());
  expect_failed_start_up(
      vell, "CpuImageLoadFileTypeUnknown",
      "CpuImage file type unknown, please check image exists at path: ../resources/textures/flowers.png");
}

}  // namespace
