// Every file the program reads, missing, empty, cut short or with bytes flipped, in a resource
// tree of its own: a missing, empty or cut file ends start-up with an ERROR line naming it, the
// named error, "Exiting" and status 1, everything released; a flipped one either runs (and
// quits after a few frames, through the test build's hook) or fails the same way. Never a
// crash, a hang, a leak or a validation message. An image that declares more than the device
// holds is refused the same way before it is decoded, in the memory a missing file takes; one
// in any format whose size can be read first loads.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>

#include "e2e/validated_vell.hpp"
#include "support/gltf_fixtures.hpp"
#include "support/image_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vell_e2e;

const char* const k_files[] = {
    "models/test_character.glb", "tile_sets/iron.glb",        "textures/flowers.png",        "sprites/smiley.png",
    "sprites/frowney.png",       "fonts/Roboto-Regular.ttf",  "fonts/FiraCode-Bold.ttf",     "shaders/vertex.spv",
    "shaders/fragment.spv",      "shaders/sprite_vertex.spv", "shaders/sprite_fragment.spv", "shaders/ui_vertex.spv",
    "shaders/ui_fragment.spv",
};

enum class Damage { missing, empty, cut, flipped };
const char* name_of(Damage d) {
  switch (d) {
    case Damage::missing: return "missing";
    case Damage::empty: return "empty";
    case Damage::cut: return "cut";
    case Damage::flipped: return "flipped";
  }
  return "";
}

std::vector<std::uint8_t> read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The tree with the file's directory copied, and the file damaged there.
std::unique_ptr<ResourceTree> damaged_tree(const std::string& file, Damage damage) {
  const std::filesystem::path relative(file);
  const std::string directory = relative.parent_path().string();
  auto tree = std::make_unique<ResourceTree>(directory);
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VELL_RESOURCE_DIR) / directory))
    if (entry.is_regular_file()) std::filesystem::copy_file(entry.path(), tree->own() / entry.path().filename());
  const std::filesystem::path path = tree->own() / relative.filename();
  std::vector<std::uint8_t> bytes = read(path);
  switch (damage) {
    case Damage::missing: std::filesystem::remove(path); break;
    case Damage::empty: write(path, {}); break;
    case Damage::cut:
      bytes.resize(bytes.size() / 2);
      write(path, bytes);
      break;
    case Damage::flipped: {
      // Flips at fixed places past the first bytes, so the file still looks like what it was.
      std::uint64_t state = 0x243F6A8885A308D3ull ^ bytes.size();
      for (int i = 0; i < 8; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t at = 16 + (state >> 33) % (bytes.size() - 16);
        bytes[at] ^= static_cast<std::uint8_t>(1u << ((state >> 29) % 8));
      }
      write(path, bytes);
      break;
    }
  }
  return tree;
}

struct DamagedRun {
  std::string file;
  Damage damage;
  std::unique_ptr<ResourceTree> tree;
  std::optional<ValidatedVell> vell;
};

TEST(Resources, EveryDamagedFileEndsStartUpCleanlyOrRuns) {
  auto x = e2e::XServer::start({.width = 320, .height = 240, .window_manager = false});
  std::vector<DamagedRun> runs;
  for (const char* file : k_files)
    for (Damage damage : {Damage::missing, Damage::empty, Damage::cut, Damage::flipped})
      runs.push_back({file, damage, damaged_tree(file, damage), std::nullopt});

  std::map<std::string, std::string> endings;  // "file damage" -> error name, or "runs"
  constexpr std::size_t k_parallel = 8;
  for (std::size_t first = 0; first < runs.size(); first += k_parallel) {
    const std::size_t end = std::min(runs.size(), first + k_parallel);
    for (std::size_t i = first; i < end; ++i) {
      ValidatedVell::Options options = runs[i].tree->options();
      options.binary = VELL_BIN_DIR "/vell_fault_injection";
      options.environment = {{"VELL_QUIT_AFTER_FRAMES", "3"}};
      runs[i].vell.emplace(ValidatedVell::start(*x, options));
    }
    for (std::size_t i = first; i < end; ++i) {
      DamagedRun& run = runs[i];
      const std::string what = run.file + " " + name_of(run.damage);
      SCOPED_TRACE(what);
      const auto status = run.vell->wait_exit(60s);
      const std::string text = run.vell->stderr_text();
      ASSERT_TRUE(status.has_value()) << "still running\n" << text;
      const std::vector<std::string> lines = lines_of(text);
      ASSERT_GE(lines.size(), 2u) << text;
      EXPECT_EQ(lines.back(), "Exiting") << text;
      EXPECT_EQ(text.find("allocator:"), std::string::npos) << text;
      EXPECT_EQ(run.vell->validation_text(), "");
      std::smatch m;
      if (std::regex_match(lines[lines.size() - 2], m, std::regex("^core failed with error: error\\.(\\w+)$"))) {
        endings[what] = m[1];
        EXPECT_EQ(*status, e2e::ExitStatus::exit_code(1)) << text;
        EXPECT_EQ(text.find("Starting main loop"), std::string::npos) << text;
        // One ERROR line names the file.
        const std::string name = std::filesystem::path(run.file).filename().string();
        bool named = false;
        for (const std::string& line : lines)
          named = named || (line.find("ERROR") != std::string::npos && line.find(name) != std::string::npos);
        EXPECT_TRUE(named) << text;
      } else {
        endings[what] = "runs";
        EXPECT_NE(run.damage, Damage::missing) << text;
        EXPECT_NE(run.damage, Damage::empty) << text;
        EXPECT_NE(run.damage, Damage::cut) << text;
        EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << text;
        EXPECT_NE(text.find("Exiting main loop!"), std::string::npos) << text;
      }
    }
    for (std::size_t i = first; i < end; ++i) runs[i].vell.reset();
  }
  for (const auto& [what, ending] : endings) std::cout << what << ": " << ending << "\n";
}

// ---- Images declaring more than the device holds ---------------------------------------------

// The iron tile set with its shared texture (image 0) replaced by `png`.
std::vector<std::uint8_t> tile_set_with_texture(const std::vector<std::uint8_t>& png) {
  return fixtures::with_image(read(std::filesystem::path(VELL_RESOURCE_DIR) / "tile_sets/iron.glb"), 0, png);
}

TEST(Resources, AnImageDeclaringMoreThanTheDeviceHoldsIsRefusedBeforeItIsDecoded) {
  const std::vector<std::uint8_t> lying = fixtures::png_declaring(60000, 60000);  // 10 GiB decoded
  const struct {
    const char* name;
    std::string file;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> lines;  // ERROR messages, in order
    const char* error = "error.CpuImageSizeOutOfRange";
  } cases[] = {
      {"floor_texture_with_a_lying_header",
       "textures/flowers.png",
       lying,
       {"Image at path: ../resources/textures/flowers.png declares 60000x60000 pixels; each side must be 1 to 16384 "
        "pixels"}},
      {"floor_texture_wider_than_the_device",
       "textures/flowers.png",
       vell::tools::encode_png(fixtures::solid(20000, 1, 10, 20, 30)),
       {"Image at path: ../resources/textures/flowers.png declares 20000x1 pixels; each side must be 1 to 16384 "
        "pixels"}},
      {"floor_texture_a_gif_whose_first_frame_lies",
       "textures/flowers.png",
       fixtures::gif_of(fixtures::pattern(4, 4), {60000, 60000}),  // 3.5 GB decoded
       {"Image at path: ../resources/textures/flowers.png declares 60000x60000 pixels; each side must be 1 to 16384 "
        "pixels"}},
      // Sizes that pass, and headers that claim gigabytes besides: 40 bytes would take 3.3 GB.
      {"floor_texture_a_psd_of_32767_channels",
       "textures/flowers.png",
       fixtures::psd_of(fixtures::pattern(1, 1),
                        {.rle = true, .declared = {1, 16384}, .channels = 32767, .image_data = false}),
       {"Image at path: ../resources/textures/flowers.png declares 32767 channels; a PSD image has at most 56"},
       "error.CpuImageHeaderOutOfRange"},
      // FreeImage's header-only load alone would allocate 2 GB for the offset table.
      {"floor_texture_an_exr_of_single_pixel_tiles",
       "textures/flowers.png",
       fixtures::exr_of(fixtures::pattern(1, 1),
                        {.declared = {16384, 16384}, .tile_width = 1, .tile_height = 1, .pixels = false}),
       {"Image at path: ../resources/textures/flowers.png declares an offset table of 268435456 chunks (2147483648 "
        "bytes); only 0 bytes of the file remain for it"},
       "error.CpuImageHeaderOutOfRange"},
      {"tile_texture_a_jpeg_2000_of_64_components",
       "tile_sets/iron.glb",
       tile_set_with_texture(fixtures::jpeg2000_codestream({.width = 8192, .height = 8192, .components = 64})),
       {"of glTF file at path: ../resources/tile_sets/iron.glb declares 64 components; a JPEG 2000 image has at most 4",
        "Failed to read the mesh of tile: tile_0 for tileset with path: ../resources/tile_sets/iron.glb"},
       "error.CpuImageHeaderOutOfRange"},
      {"tile_texture_with_a_lying_header",
       "tile_sets/iron.glb",
       tile_set_with_texture(lying),
       {"of glTF file at path: ../resources/tile_sets/iron.glb declares 60000x60000 pixels; each side must be 1 to "
        "16384 pixels",
        "Failed to read the mesh of tile: tile_0 for tileset with path: ../resources/tile_sets/iron.glb"}},
  };
  auto x = e2e::XServer::start({.width = 320, .height = 240, .window_manager = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same start-up with the file missing: what failing at that point takes anyway.
    auto missing = damaged_tree(c.file, Damage::missing);
    auto refused = damaged_tree(c.file, Damage::missing);
    write(refused->own() / std::filesystem::path(c.file).filename(), c.bytes);
    ValidatedVell missing_run = ValidatedVell::start(*x, missing->options());
    ValidatedVell refused_run = ValidatedVell::start(*x, refused->options());
    const auto missing_status = missing_run.wait_exit(60s);
    const auto status = refused_run.wait_exit(60s);
    const std::string text = refused_run.stderr_text();
    ASSERT_TRUE(status.has_value() && missing_status.has_value()) << text;
    EXPECT_EQ(*status, e2e::ExitStatus::exit_code(1)) << text;
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_EQ(lines[lines.size() - 2], std::string("core failed with error: ") + c.error) << text;
    EXPECT_EQ(lines.back(), "Exiting") << text;
    EXPECT_EQ(text.find("allocator:"), std::string::npos) << text;
    EXPECT_EQ(refused_run.validation_text(), "");
    std::vector<std::string> errors;
    for (const std::string& line : lines)
      if (line.find("ERROR") != std::string::npos) errors.push_back(line);
    ASSERT_EQ(errors.size(), c.lines.size()) << text;
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_NE(errors[i].find(c.lines[i]), std::string::npos) << text;

    ASSERT_TRUE(refused_run.peak_resident_kib() && missing_run.peak_resident_kib());
    EXPECT_LT(*refused_run.peak_resident_kib(), *missing_run.peak_resident_kib() + 64 * 1024)
        << "refused at " << *refused_run.peak_resident_kib() << " kiB, missing at " << *missing_run.peak_resident_kib()
        << " kiB";
  }
}

// FreeImage reads an image by its content, whatever its name: a floor texture in any of the
// formats whose headers are read from their bytes loads, using what those headers hold besides
// their size (tiles, thumbnails, previews, scans, a palette) as encoders write them.
TEST(Resources, AFloorTextureInEachFormatReadFromItsHeaderLoads) {
  const vell::tools::RgbaImage image = fixtures::pattern(40, 33);
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
  } cases[] = {
      {"gif", fixtures::gif_of(fixtures::pattern(16, 16))},
      {"jpeg_2000_tiles", fixtures::jpeg2000_codestream({.tile_width = 16, .tile_height = 16})},
      {"jp2_palette", fixtures::jp2_of(fixtures::jpeg2000_codestream({.components = 1}), 40, 33, 1, 3)},
      {"psd_thumbnail", fixtures::psd_of(image, {.rle = true, .thumbnail = fixtures::PsdThumbnail::jpeg})},
      {"tiff_tiles", fixtures::tiff_of(image, {.tile = {16, 16}})},
      {"exr_tiles_and_preview", fixtures::exr_of(image, {.tile_width = 16, .tile_height = 16, .preview = {100, 60}})},
      {"progressive_jpeg", fixtures::jpeg_of(image, JPEG_PROGRESSIVE)},
      {"run_length_tga", fixtures::tga_of(image, {.run_length = true})},
  };
  auto x = e2e::XServer::start({.width = 320, .height = 240, .window_manager = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResourceTree tree("textures");
    write(tree.own() / "flowers.png", c.file);
    ValidatedVell vell = ValidatedVell::start(*x, tree.options());
    ASSERT_TRUE(vell.wait_for("fps: ", 30s)) << vell.stderr_text();
    EXPECT_EQ(vell.stderr_text().find("ERROR"), std::string::npos) << vell.stderr_text();
    expect_clean_shutdown_on_sigterm(vell);
  }
}

}  // namespace
