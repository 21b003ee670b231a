// The test character as the real program shows it: its structure dumped at start-up, the figure
// in front of the start camera, and the view following the mouse and the held keys; without its
// textures, or with one past the device's largest image, it has nothing to draw and the program
// starts without it. The validation layer is on and must stay silent.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/validated_vell.hpp"
#include "support/gltf_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vell_e2e;

// The program with its first frames on screen, tall enough for the figure to stand below the
// user interface.
void start(Running& s) { start_running(s, {.width = 1024, .height = 1024}, Until::first_frames); }

// A dump line: exact, or (for the records whose rendering is ours to choose) by its start.
struct DumpLine {
  std::string text;
  bool prefix = false;
};

std::vector<DumpLine> expected_dump() {
  std::vector<DumpLine> lines{{"Textures: 3"},
                              {" - texture name: shirt"},
                              {" - texture name: trousers"},
                              {" - texture name: face"},
                              {"Nodes: 1"},
                              {" - node name: test_character, has mesh: true"},
                              {"Meshes: 1"},
                              {" - mesh name: test_character, primitives count: 3"}};
  // Torso and arms are three boxes, the legs two, the head one: 24 vertices a box.
  const struct {
    const char* material;
    int vertices;
  } primitives[] = {{"shirt", 72}, {"trousers", 48}, {"face", 24}};
  for (const auto& p : primitives) {
    const std::string count = std::to_string(p.vertices);
    lines.push_back({" - - primitive type: triangles, attributes count: 3"});
    lines.push_back({std::string(" - - - material name: ") + p.material + ", { 1e0, 1e0, 1e0, 1e0 }"});
    lines.push_back({" - - - texture_view: ", true});
    lines.push_back({" - - - texture buffer view: ", true});
    lines.push_back({" - - - attribute name, type, index count: POSITION, position, " + count});
    lines.push_back({" - - - attribute name, type, index count: NORMAL, normal, " + count});
    lines.push_back({" - - - attribute name, type, index count: TEXCOORD_0, texcoord, " + count});
  }
  return lines;
}

TEST(Model, TheTestCharacterStandsInFrontOfTheCameraAndItsStructureIsDumped) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(start(s));

  // The dump, line for line, in one block.
  const std::string text = s.vell->stderr_text();
  const std::vector<std::string> lines = lines_of(text);
  const std::vector<DumpLine> dump = expected_dump();
  std::size_t first = 0;
  while (first + 1 < lines.size() && (lines[first] != dump[0].text || lines[first + 1] != dump[1].text)) ++first;
  ASSERT_LE(first + dump.size(), lines.size()) << text;
  for (std::size_t i = 0; i < dump.size(); ++i) {
    const std::string& line = lines[first + i];
    if (dump[i].prefix)
      EXPECT_EQ(line.rfind(dump[i].text, 0), 0u) << "line " << i << " of the dump: " << line;
    else
      EXPECT_EQ(line, dump[i].text) << "line " << i << " of the dump";
  }

  // The shirt: around the horizontal centre, below the vertical centre (the eye is at 1.75,
  // the torso spans 0.85 to 1.45), and nothing but the clear colour near the sides.
  const e2e::Image shot = s.x->screenshot(s.window);
  const Region shirt = blue_region(shot);
  EXPECT_GT(shirt.pixels, 1000) << shirt;
  EXPECT_NEAR(shirt.x, shot.width / 2.0, shot.width * 0.04) << shirt;
  EXPECT_GT(shirt.y, shot.height * 0.5) << shirt;
  EXPECT_LT(shirt.y, shot.height * 0.75) << shirt;
  // The chunk starts at x = 0, right of the camera; the user interface lies over the top.
  EXPECT_EQ(black_share(shot, 0, shot.width / 4, ui_bottom(shot)), 1.0);

  expect_clean_shutdown_on_sigterm(*s.vell);
}

// Screenshots until `done` holds for the shirt, for at most `timeout`; every one of them must
// satisfy `on_the_way` (the change goes the right way from the start). Frames are not paced, so
// how far one held key or one motion takes the camera depends on the frame rate: wait for the
// change rather than for a time.
template <typename Done, typename OnTheWay>
Region watch_shirt(Running& s, Done done, OnTheWay on_the_way, e2e::Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  Region shirt;
  do {
    shirt = blue_region(s.x->screenshot(s.window));
    if (!on_the_way(shirt)) {
      ADD_FAILURE() << "the view moved the wrong way: " << shirt;
      break;
    }
    if (done(shirt)) break;
  } while (Clock::now() < deadline);
  return shirt;
}

TEST(Model, MouseMotionAndHeldKeysMoveTheView) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  s.x->activate_window(s.window);
  std::this_thread::sleep_for(200ms);
  const Region start_view = blue_region(s.x->screenshot(s.window));
  ASSERT_GT(start_view.pixels, 1000) << start_view;

  // Mouse to the right turns right: the figure moves left on screen, at the same height.
  s.x->mouse_move_relative(150, 0);
  const Region turned = watch_shirt(
      s, [&](const Region& r) { return r.x < start_view.x - 40; },
      [&](const Region& r) { return r.pixels > 0 && r.x < start_view.x + 3; }, 3s);
  EXPECT_LT(turned.x, start_view.x - 40) << start_view << " then " << turned;
  EXPECT_NEAR(turned.y, start_view.y, 6) << start_view << " then " << turned;
  EXPECT_GT(turned.pixels, start_view.pixels / 2) << turned;

  // Back: the figure shrinks, and never grows on the way.
  s.x->key_down("s");
  const Region back = watch_shirt(
      s, [&](const Region& r) { return r.pixels < turned.pixels * 3 / 4; },
      [&](const Region& r) { return r.pixels > 0 && r.pixels <= turned.pixels + turned.pixels / 20; }, 4s);
  s.x->key_up("s");
  EXPECT_LT(back.pixels, turned.pixels * 3 / 4) << turned << " then " << back;
  EXPECT_GT(back.pixels, 0) << back;

  // Down: the figure rises on screen.
  std::this_thread::sleep_for(100ms);
  const Region before_down = blue_region(s.x->screenshot(s.window));
  s.x->key_down("q");
  const Region down = watch_shirt(
      s, [&](const Region& r) { return r.y < before_down.y - 30; },
      [&](const Region& r) { return r.pixels > 0 && r.y < before_down.y + 3; }, 4s);
  s.x->key_up("q");
  EXPECT_LT(down.y, before_down.y - 30) << before_down << " then " << down;
  EXPECT_GT(down.pixels, 0) << down;

  expect_clean_shutdown_on_sigterm(*s.vell);
}

// A model whose only mesh this program cannot draw is left out, named, and the world starts
// without it: coloured some other way (by its vertices, by another material workflow), it has no
// primitive this program draws; with a texture wider than the device's largest image, the
// loader's bound (the device's) refuses it by the model's name before it is decoded, where an
// unbounded loader would fail the start-up at the upload with a line naming nothing; with a
// texture FreeImage cannot decode, a line after FreeImage's names the mesh left out.
// A PNG cut after part of its header: FreeImage knows its format but cannot read it.
std::vector<std::uint8_t> broken_png() {
  std::vector<std::uint8_t> png = vell::tools::encode_png(fixtures::solid(4, 4, 10, 20, 30));
  png.resize(40);
  return png;
}

TEST(Model, AModelWithNothingItCanDrawIsLeftOutAndTheProgramStarts) {
  const std::string model = read_whole_file(VELL_RESOURCE_DIR "/models/test_character.glb");
  const std::vector<std::uint8_t> glb(model.begin(), model.end());
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* line;  // the line naming the mesh or its image
    std::size_t errors;
  } cases[] = {
      {"untextured",
       fixtures::edit_glb(glb,
                          [](vell::tools::OrderedJson& json, auto&) {
                            for (auto& material : json["materials"])
                              material["pbrMetallicRoughness"].erase("baseColorTexture");
                          }),
       "[\x1b[33mWARN\x1b[0m] qrend/cpu_mesh.cpp:load_from_path - Mesh 0 (test_character) of file at path: "
       "../resources/models/test_character.glb has no textured triangles to draw, leaving it out\n",
       0},
      {"a_texture_wider_than_the_device",
       fixtures::with_image(glb, 0, vell::tools::encode_png(fixtures::solid(20000, 1, 10, 20, 30))),
       "[\x1b[31mERROR\x1b[0m] qrend/cpu_image.cpp:load_from_memory - Image 0 (shirt) of glTF file at path: "
       "../resources/models/test_character.glb declares 20000x1 pixels; each side must be 1 to 16384 pixels\n",
       1},
      {"a_texture_that_cannot_be_decoded", fixtures::with_image(glb, 0, broken_png()),
       "[\x1b[33mWARN\x1b[0m] qrend/cpu_mesh.cpp:load_from_path - Mesh 0 (test_character) of file at path: "
       "../resources/models/test_character.glb cannot be read (error.CpuImageLoadFromMemoryFailure), leaving it "
       "out\n",
       1},
  };
  auto x = e2e::XServer::start({.width = 320, .height = 240, .window_manager = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceTree tree("models");
    ASSERT_TRUE(vell::tools::write_file((tree.own() / "test_character.glb").string(), c.file));
    ValidatedVell vell = ValidatedVell::start(*x, tree.options());
    ASSERT_TRUE(vell.wait_for("fps: ", 30s)) << vell.stderr_text();
    const std::string text = vell.stderr_text();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "ERROR"), c.errors) << text;
    // The chunk's mesh is the only one: its vertex count is what the one upload reports.
    EXPECT_EQ(count_of(text, "gpu_mesh.cpp:upload - vert, index elements: "), 1u) << text;
    expect_clean_shutdown_on_sigterm(vell);
  }
}

}  // namespace
