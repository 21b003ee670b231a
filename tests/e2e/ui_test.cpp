// The user interface as the real program shows it: the three text lines stacked from the top,
// each over its underlay and as wide as the window; backquote switching every widget to its
// name and back; F10 writing the glyph atlas; resizes keeping the layout. The validation layer
// is on throughout.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/validated_vell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vell_e2e;

// The tree outlives the program that writes into it.
void start(Running& r, const ResourceTree& tree) {
  start_running(r, {.width = 800, .height = 600}, Until::focused, tree.options());
}

TEST(Ui, TheTextLinesTheirNamesAndTheGlyphAtlas) {
  const ResourceTree tree;
  Running r;
  ASSERT_NO_FATAL_FAILURE(start(r, tree));
  const e2e::Image shot = r.x->screenshot(r.window);
  const std::vector<int> h = line_heights(r.vell->stderr_text());
  ASSERT_GT(h[2], 0) << r.vell->stderr_text();
  ASSERT_NO_FATAL_FAILURE(expect_three_lines(shot, h));
  // White text in each line, from its left edge, and none past it at the right.
  const Text line_1 = text_in(shot, 0, h[0]), line_2 = text_in(shot, h[0], h[0] + h[1]),
             line_3 = text_in(shot, h[0] + h[1], h[0] + h[1] + h[2]);
  EXPECT_GT(line_1.pixels, 500);
  EXPECT_GT(line_2.pixels, 300);
  EXPECT_GT(line_3.pixels, 50);
  EXPECT_GT(line_1.right, 200);
  EXPECT_LT(line_1.right, shot.width / 2);

  // Backquote: each widget's name instead, "text line 1" being shorter than its text.
  r.x->key("grave");
  Text named;
  for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
    named = text_in(r.x->screenshot(r.window), 0, h[0]);
    if (named.right < line_1.right - 50) break;
  }
  EXPECT_LT(named.right, line_1.right - 50) << "the overlay did not show";
  EXPECT_GT(named.pixels, 100);

  // And back.
  r.x->key("grave");
  Text back;
  for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
    back = text_in(r.x->screenshot(r.window), 0, h[0]);
    if (back.right == line_1.right) break;
  }
  EXPECT_EQ(back.right, line_1.right);

  // F10: the atlas as an 8-bit grey PNG in the working directory, holding the frame's glyphs.
  const std::filesystem::path atlas = tree.working_directory() / "GlyphAtlas_bitmap.png";
  EXPECT_FALSE(std::filesystem::exists(atlas));
  r.x->key("F10");
  for (const auto deadline = Clock::now() + 3s; !std::filesystem::exists(atlas) && Clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(std::filesystem::exists(atlas));
  const e2e::Image png = e2e::load_image(atlas.string());
  EXPECT_EQ(png.width, 256);
  EXPECT_EQ(png.height, 256);
  long inked = 0;
  bool grey = true;
  for (int y = 0; y < png.height; ++y)
    for (int x = 0; x < png.width; ++x) {
      const auto p = png.pixel(x, y);
      grey = grey && p[0] == p[1] && p[1] == p[2];
      inked += p[0] != 0;
    }
  EXPECT_TRUE(grey);
  EXPECT_GT(inked, 1000);
  const std::string text = r.vell->stderr_text();
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;

  expect_clean_shutdown_on_sigterm(*r.vell);
}

TEST(Ui, ResizesKeepTheLinesLaidOutAcrossTheWindow) {
  const ResourceTree tree;
  Running r;
  ASSERT_NO_FATAL_FAILURE(start(r, tree));
  const std::vector<int> heights = line_heights(r.vell->stderr_text());
  for (const auto& [w, h] : {std::pair{500, 400}, std::pair{760, 300}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const std::size_t from = r.vell->log_size();
    r.x->resize_window(r.window, w, h);
    ASSERT_TRUE(r.vell->wait_for("Resizing window: " + std::to_string(w) + ", " + std::to_string(h) + "\n", 10s, from))
        << r.vell->stderr_text();
    e2e::Image shot;
    for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
      shot = r.x->screenshot(r.window);
      if (shot.width == w && bands_down(shot, w - 2).front().band == Band::red) break;
    }
    ASSERT_EQ(shot.width, w);
    ASSERT_NO_FATAL_FAILURE(expect_three_lines(shot, heights));
  }
  expect_clean_shutdown_on_sigterm(*r.vell);
}

}  // namespace
