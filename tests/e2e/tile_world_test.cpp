// The tile world as the real program shows it: the iron tile set read at start-up in its
// place among the steps, chunk (0, 0) drawn as floor and walls behind the start camera, and a
// missing or broken tile set ending start-up cleanly. The validation layer is on throughout.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/validated_vell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vell_e2e;

// The index of the first line at or after `from` that contains `text`, or -1.
std::ptrdiff_t find_line(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

TEST(TileWorld, TheIronTileSetIsReadAfterTheCameraAndBeforeTheFloorTexture) {
  auto x = e2e::XServer::start({.width = 640, .height = 480});
  ValidatedVell vell = ValidatedVell::start(*x);
  ASSERT_TRUE(vell.wait_for("Starting main loop\n", 30s)) << vell.stderr_text();
  const std::vector<std::string> lines = lines_of(vell.stderr_text());

  const std::ptrdiff_t camera = find_line(lines, "main.cpp:core - Created camera");
  ASSERT_GE(camera, 0);
  // The tile set's structural dump: its nodes in file order, tiles and the two others.
  const std::ptrdiff_t nodes = find_line(lines, "Nodes: 18", static_cast<std::size_t>(camera));
  ASSERT_GT(nodes, camera) << vell.stderr_text();
  std::vector<std::string> node_names{"tile_preview"};
  for (int i = 0; i < 16; ++i) node_names.push_back("tile_" + std::to_string(i));
  node_names.insert(node_names.begin() + 9, "pillar");
  for (std::size_t i = 0; i < node_names.size(); ++i)
    EXPECT_EQ(lines[static_cast<std::size_t>(nodes) + 1 + i], " - node name: " + node_names[i] + ", has mesh: true");

  // Then one line per tile, in tile order, and the store.
  std::ptrdiff_t at = nodes;
  for (int i = 0; i < 16; ++i) {
    const std::ptrdiff_t found = find_line(
        lines, "tile_store.cpp:load_from_path - found mesh tile_" + std::to_string(i), static_cast<std::size_t>(at));
    ASSERT_GT(found, at) << "tile_" << i << "\n" << vell.stderr_text();
    // The whole name: "found mesh tile_1" must not be the line of tile_10.
    EXPECT_TRUE(lines[static_cast<std::size_t>(found)].ends_with(" tile_" + std::to_string(i)));
    at = found;
  }
  const std::ptrdiff_t store = find_line(lines, "main.cpp:core - Created tile store", static_cast<std::size_t>(at));
  EXPECT_GT(store, at) << vell.stderr_text();
  const std::ptrdiff_t start = find_line(lines, "main.cpp:core - Starting main loop");
  EXPECT_GT(start, store);
  expect_clean_shutdown_on_sigterm(vell);
}

// Grass green, iron grey: what the chunk's two textures look like on screen.
bool is_green(const std::array<std::uint8_t, 4>& p) { return p[1] >= 60 && p[1] >= p[0] + 25 && p[1] >= p[2] + 25; }
bool is_grey(const std::array<std::uint8_t, 4>& p) {
  const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
  return hi >= 50 && hi - lo <= 20;
}

struct Shares {
  double green = 0;
  double grey = 0;
  double lit = 0;  // anything but the clear colour
};
std::ostream& operator<<(std::ostream& out, const Shares& s) {
  return out << "green " << s.green << ", grey " << s.grey << ", lit " << s.lit;
}

// Over the columns [x0, x1) of the lower half of the picture, where the floor lies, below the
// user interface.
Shares lower(const e2e::Image& shot, int x0, int x1) {
  long green = 0, grey = 0, lit = 0, all = 0;
  for (int y = std::max(shot.height / 2, ui_bottom(shot)); y < shot.height; ++y)
    for (int x = x0; x < x1; ++x, ++all) {
      const auto p = shot.pixel(x, y);
      green += is_green(p);
      grey += is_grey(p);
      lit += !is_black(p);
    }
  const auto share = [all](long n) { return static_cast<double>(n) / static_cast<double>(all); };
  return {share(green), share(grey), share(lit)};
}

TEST(TileWorld, TurningAroundShowsTheTexturedFloorAndWallsOfTheChunk) {
  // Tall enough for the floor to show below the user interface.
  Running r;
  ASSERT_NO_FATAL_FAILURE(start_running(r, {.width = 800, .height = 900}, Until::focused));

  // The start camera looks along -z from (0, 1.75, 1): the chunk (x and z from 0 to 64) lies
  // behind it but for the first row's walls at the lower right.
  const e2e::Image start = r.x->screenshot(r.window);
  const Shares before = lower(start, 0, start.width);
  EXPECT_LT(before.green, 0.02) << before;

  // Half a turn to the left (0.002 radians a pixel), in steps the pointer can make; then the
  // view looks along +z, over the chunk, with x growing to the left: the chunk fills the lower
  // left quarter, and nothing lies to the right.
  const int pixels = static_cast<int>(std::lround(3.14159265 / 0.002));
  for (int moved = 0; moved < pixels; moved += 157) r.x->mouse_move_relative(-std::min(157, pixels - moved), 0);
  const auto deadline = Clock::now() + 5s;
  Shares after;
  Shares right;
  do {
    const e2e::Image shot = r.x->screenshot(r.window);
    after = lower(shot, 0, shot.width / 2);
    right = lower(shot, shot.width / 2 + shot.width / 20, shot.width);
  } while ((after.green < 0.05 || after.grey < 0.05 || after.lit < 0.9) && Clock::now() < deadline);
  EXPECT_LT(right.lit, 0.05) << "right of the chunk's edge: " << right;
  EXPECT_GT(after.green, 0.05) << "before: " << before << "; after: " << after;
  EXPECT_GT(after.grey, 0.05) << "before: " << before << "; after: " << after;
  EXPECT_GT(after.lit, 0.9) << "the floor fills the lower half: " << after;
  expect_clean_shutdown_on_sigterm(*r.vell);
}

struct BrokenTileSet {
  const char* name;
  // Fills the tree's tile_sets directory (empty: the file is missing).
  void (*make)(const std::filesystem::path& tile_sets);
  const char* error;
  const char* message;
};
void PrintTo(const BrokenTileSet& c, std::ostream* os) { *os << c.name; }

class TileWorldBroken : public ::testing::TestWithParam<BrokenTileSet> {};

TEST_P(TileWorldBroken, EndsStartUpWithItsErrorAndReleasesEverything) {
  const ResourceTree tree("tile_sets");
  GetParam().make(tree.own());
  auto x = e2e::XServer::start({.width = 640, .height = 480});
  ValidatedVell vell = ValidatedVell::start(*x, tree.options());
  expect_failed_start_up(vell, GetParam().error, GetParam().message);
}

std::vector<std::uint8_t> real_tile_set() {
  std::ifstream in(VELL_RESOURCE_DIR "/tile_sets/iron.glb", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, TileWorldBroken,
    ::testing::Values(
        BrokenTileSet{"missing", [](const std::filesystem::path&) {}, "Gltf_CgltfParseFileFailure",
                      "Failed to load file at path: ../resources/tile_sets/iron.glb, error: file_not_found"},
        BrokenTileSet{"truncated",
                      [](const std::filesystem::path& d) {
                        std::vector<std::uint8_t> bytes = real_tile_set();
                        bytes.resize(bytes.size() / 2);
                        write(d / "iron.glb", bytes);
                      },
                      "Gltf_CgltfParseFileFailure",
                      "Failed to load file at path: ../resources/tile_sets/iron.glb, error: data_too_short"},
        BrokenTileSet{"without_tile_5",
                      [](const std::filesystem::path& d) {
                        // The real file with the name renamed wherever it stands (node and
                        // mesh): same length, same chunks.
                        std::vector<std::uint8_t> bytes = real_tile_set();
                        const std::string from = "\"tile_5\"", to = "\"tile_X\"";
                        int renamed = 0;
                        for (auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
                             at != bytes.end(); at = std::search(at, bytes.end(), from.begin(), from.end()), ++renamed)
                          std::copy(to.begin(), to.end(), at);
                        ASSERT_GT(renamed, 0);
                        write(d / "iron.glb", bytes);
                      },
                      "MeshNotFound",
                      "Failed to find tile with name: tile_5 for tileset with path: ../resources/tile_sets/iron.glb"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
