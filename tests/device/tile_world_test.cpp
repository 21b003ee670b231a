// The tile world on lavapipe: tile sets loaded by node name from writer-made files, with their
// one shared texture decoded once and uploaded; tiles whose mesh cannot be read; running out of
// memory while loading; and the program's own start-up sequence over the generated iron tile
// set, up to the uploaded chunk mesh.
#include "tile_store.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_manager.hpp"
#include "qrend/gpu_image_manager.hpp"
#include "qrend/gpu_mesh.hpp"
#include "support/capture_stderr.hpp"
#include "support/gltf_fixtures.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using qrend::CpuMesh;
using qrend::GpuImageId;
using tile_store::TileBase;
using tile_store::TileSet;
using tile_store::TileStore;

std::vector<std::string> all_tile_names() { return {tile_store::tile_names.begin(), tile_store::tile_names.end()}; }

// The tiles named by the "found mesh" lines of a log, in order.
std::vector<std::string> found_tiles(const std::string& text) {
  const std::string marker = "[\x1b[32mINFO\x1b[0m] tile_store.cpp:load_from_path - found mesh ";
  std::vector<std::string> tiles;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    tiles.push_back(text.substr(start, text.find('\n', start) - start));
  }
  return tiles;
}

// One node per name, in this order; node j's mesh has 3 + j vertices, so a tile shows which
// node it came from. "tile_0" is red and the others blue, but the node named `untextured` has a
// material without a texture.
vell::tools::GltfWriter tile_file(const std::vector<std::string>& nodes, const std::string& untextured = "") {
  vell::tools::GltfWriter w;
  int red = w.add_material("red", w.add_texture(w.add_image_png(fixtures::solid(4, 4, 255, 0, 0))));
  int blue = w.add_material("blue", w.add_texture(w.add_image_png(fixtures::solid(4, 4, 0, 0, 255))));
  int plain = w.add_material("plain", -1);
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    auto data = fixtures::add_primitive_data(w, static_cast<std::uint32_t>(3 + j), {0, 1, 2});
    int material = nodes[j] == untextured ? plain : nodes[j] == "tile_0" ? red : blue;
    w.add_node(nodes[j], w.add_mesh(nodes[j], {fixtures::primitive(data, material)}));
  }
  return w;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct LoadCase {
  const char* name;
  std::vector<std::string> nodes;
  std::string untextured;                              // a tile node whose material has no texture, or ""
  std::optional<Error> error;                          // none: the load succeeds
  std::vector<std::string> error_lines;                // in this order; "{path}" stands for the file's path
  std::vector<std::string> found;                      // the "found mesh" lines, in order
  void (*damage)(vell::tools::GltfWriter&) = nullptr;  // breaks the file further
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* k_error = "[\x1b[31mERROR\x1b[0m] ";

// The shared texture (tile_0's image, image 0) replaced by other bytes.
void shared_image_of(vell::tools::GltfWriter& w, const std::vector<std::uint8_t>& bytes) {
  w.json["images"][0]["bufferView"] = w.add_buffer_view(bytes);
}

std::vector<std::string> shuffled_with_extras() {
  // Tiles in a scrambled order, a node that is no tile, and a second "tile_3" after the first.
  std::vector<std::string> nodes{"tile_7", "tile_12", "extra", "tile_3", "tile_0", "tile_15", "tile_1", "tile_9"};
  for (const char* more :
       {"tile_3", "tile_10", "tile_2", "tile_14", "tile_4", "tile_11", "tile_5", "tile_13", "tile_6", "tile_8"})
    nodes.emplace_back(more);
  return nodes;
}

std::vector<std::string> without_tile_1() {
  std::vector<std::string> nodes = all_tile_names();
  nodes.erase(nodes.begin() + 1);
  return nodes;
}

std::string cannot_read(const char* tile) {
  return std::string(k_error) + "tile_store.cpp:load_from_path - Failed to read the mesh of tile: " + tile +
         " for tileset with path: {path}\n";
}

const LoadCase load_cases[] = {
    {"ShuffledWithAnExtraNodeAndASecondTile3", shuffled_with_extras(), "", std::nullopt, {}, all_tile_names()},
    {"AnExtraNodeWithoutTexture", shuffled_with_extras(), "extra", std::nullopt, {}, all_tile_names()},
    {"Tile1MissingTile10Present",
     without_tile_1(),
     "",
     Error::MeshNotFound,
     {std::string(k_error) +
      "tile_store.cpp:load_from_path - Failed to find tile with name: tile_1 for tileset with path: {path}\n"},
     {"tile_0"}},
    {"NoNodes",
     {},
     "",
     Error::MeshNotFound,
     {std::string(k_error) +
      "tile_store.cpp:load_from_path - Failed to find tile with name: tile_0 for tileset with path: {path}\n"},
     {}},
    {"Tile0WithoutTexture",
     all_tile_names(),
     "tile_0",
     Error::TileSetHasNoTexture,
     {std::string(k_error) +
      "tile_store.cpp:load_from_path - Failed to find a texture on tile_0 for tileset with path: {path}\n"},
     all_tile_names()},
    // Every tile draws with the shared texture: one without an image of its own would be a hole.
    {"Tile13WithoutTexture",
     shuffled_with_extras(),
     "tile_13",
     Error::TileSetHasNoTexture,
     {std::string(k_error) +
      "tile_store.cpp:load_from_path - Failed to find a texture on tile_13 for tileset with path: {path}\n"},
     all_tile_names()},
    // The node is there: its mesh is what failed, and the decoder says why once.
    {"SharedTextureDoesNotDecode",
     all_tile_names(),
     "",
     Error::CpuImageLoadFromMemoryFailure,
     {std::string(k_error) + "qrend/cpu_image.cpp:load_from_memory - Failed to load image from memory stream\n",
      cannot_read("tile_0")},
     all_tile_names(),
     [](vell::tools::GltfWriter& w) {
       shared_image_of(w, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
     }},
    {"SharedTextureDeclaresAHugeSize",
     all_tile_names(),
     "",
     Error::CpuImageSizeOutOfRange,
     {std::string(k_error) +
          "qrend/cpu_image.cpp:load_from_memory - Image 0 of glTF file at path: {path} declares 60000x60000 pixels; "
          "each side must be 1 to 16384 pixels\n",
      cannot_read("tile_0")},
     all_tile_names(),
     [](vell::tools::GltfWriter& w) { shared_image_of(w, fixtures::png_declaring(60000, 60000)); }},
    {"Tile7IndexPastItsVertices",
     all_tile_names(),
     "",
     Error::ModelLoaderIndexOutOfRange,
     {std::string(k_error) + "qrend/cpu_mesh.cpp:read_cgltf_mesh - Index 99 out of range of a primitive with 10 "
                             "vertices\n",
      cannot_read("tile_7")},
     all_tile_names(),
     [](vell::tools::GltfWriter& w) {
       const std::vector<std::uint32_t> indices{0, 1, 99};
       w.json["meshes"][7]["primitives"][0]["indices"] = w.add_accessor_u32(indices);
     }},
};

class TileSetLoadTest : public test::VkImageManagerTest, public ::testing::WithParamInterface<LoadCase> {
 protected:
  void TearDown() override {
    EXPECT_FALSE(loader_gpa.deinit()) << "the loader leaked";
    test::VkImageManagerTest::TearDown();
  }

  GeneralPurposeAllocator loader_gpa;  // the tile set's alone: the image manager and the log use allocator()
  fixtures::TempDir dir;
};

TEST_P(TileSetLoadTest, PicksTheSixteenTilesByName) {
  const LoadCase& c = GetParam();
  const std::string path = dir.file("tiles.glb");
  vell::tools::GltfWriter file = tile_file(c.nodes, c.untextured);
  if (c.damage != nullptr) c.damage(file);
  ASSERT_TRUE(file.write_glb(path));
  const std::size_t images_before = image_manager->image_count();
  {
    CaptureStderr capture;
    Result<TileSet> tile_set = TileSet::load_from_path(loader_gpa, path.c_str(), gpu_device(), *image_manager);
    const std::string text = capture.finish();
    EXPECT_EQ(found_tiles(text), c.found) << text;

    // Only tile_0's texture is decoded, once: the other tiles draw with it too.
    EXPECT_LE(count_of(text, "qrend/cpu_image.cpp:load_from_memory - CpuImage type: "), 1u) << text;
    if (c.error) {
      ASSERT_FALSE(tile_set.has_value());
      EXPECT_EQ(tile_set.error(), *c.error);
      std::size_t at = 0;
      for (std::string line : c.error_lines) {
        if (const std::size_t hole = line.find("{path}"); hole != std::string::npos) line.replace(hole, 6, path);
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\nin\n" << text;
      }
      EXPECT_EQ(count_of(text, "ERROR"), c.error_lines.size()) << text;
      EXPECT_EQ(image_manager->image_count(), images_before) << "nothing was uploaded";
      EXPECT_EQ(loader_gpa.live_blocks(), 0u);
      return;
    }
    ASSERT_TRUE(tile_set.has_value()) << fmt::format("{}", tile_set.error());
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "qrend/cpu_image.cpp:load_from_memory - CpuImage type: "), 1u) << text;

    // Entry i is the first node named "tile_<i>".
    for (std::size_t i = 0; i < TileSet::tile_count; ++i) {
      const auto node = std::find(c.nodes.begin(), c.nodes.end(), tile_store::tile_names[i]) - c.nodes.begin();
      EXPECT_EQ(tile_set->tile_meshes[i].vertices.size(), 3u + static_cast<std::size_t>(node)) << i;
    }
    // Only tile_0's image went up; every tile refers to it, none keeps pixels of its own.
    EXPECT_EQ(image_manager->image_count(), images_before + 1);
    for (const CpuMesh& tile : tile_set->tile_meshes) {
      ASSERT_EQ(tile.image_resources.size(), 1u);
      ASSERT_TRUE(std::holds_alternative<GpuImageId>(tile.image_resources[0]));
      EXPECT_EQ(std::get<GpuImageId>(tile.image_resources[0]).index, images_before);
    }
    // The extra node and the second "tile_3" are gone: what is left is each tile's vertices,
    // indices and image list.
    EXPECT_EQ(loader_gpa.live_blocks(), 3 * TileSet::tile_count);
  }
  EXPECT_EQ(loader_gpa.live_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, TileSetLoadTest, ::testing::ValuesIn(load_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class TileWorldTest : public test::VkImageManagerTest {};

TEST_F(TileWorldTest, AFileThatCannotBeReadPassesItsErrorOn) {
  CaptureStderr capture;
  auto tile_set = TileSet::load_from_path(allocator(), "/nonexistent/iron.glb", gpu_device(), *image_manager);
  capture.finish();
  ASSERT_FALSE(tile_set.has_value());
  EXPECT_EQ(tile_set.error(), Error::Gltf_CgltfParseFileFailure);
}

TEST_F(TileWorldTest, RunningOutOfMemoryWhileLoadingLeavesNothing) {
  fixtures::TempDir dir;
  const std::string path = dir.file("tiles.glb");
  ASSERT_TRUE(tile_file(shuffled_with_extras()).write_glb(path));
  GeneralPurposeAllocator loader_gpa;
  int failures = 0;
  for (std::int64_t n = 0;; ++n) {
    CaptureStderr capture;
    loader_gpa.fail_allocation_after(n);
    Result<TileSet> tile_set = TileSet::load_from_path(loader_gpa, path.c_str(), gpu_device(), *image_manager);
    loader_gpa.fail_allocation_after(-1);
    capture.finish();
    if (tile_set.has_value()) break;
    EXPECT_EQ(tile_set.error(), Error::OutOfMemory) << "allocation " << n;
    EXPECT_EQ(loader_gpa.live_blocks(), 0u) << "allocation " << n;
    ++failures;
    ASSERT_LT(n, 2000) << "never succeeded";
  }
  EXPECT_GT(failures, 0);
  EXPECT_FALSE(loader_gpa.deinit());
}

// What core does at start-up, in its order, over the generated files.
TEST_F(TileWorldTest, TheIronChunkUploadsWithoutValidationMessages) {
  CaptureStderr capture;
  TileStore tile_store = TileStore::create(allocator());
  auto tile_set =
      TileSet::load_from_path(allocator(), VELL_RESOURCE_DIR "/tile_sets/iron.glb", gpu_device(), *image_manager);
  ASSERT_TRUE(tile_set.has_value()) << fmt::format("{}", tile_set.error());
  ASSERT_TRUE(tile_store.push(TileBase{"Iron Tile", std::move(*tile_set)}).has_value());
  auto floor_image =
      image_manager->upload_image_from_path(allocator(), gpu_device(), VELL_RESOURCE_DIR "/textures/flowers.png");
  ASSERT_TRUE(floor_image.has_value());
  auto chunk_manager = chunk_manager::ChunkManager::create(allocator());
  ASSERT_TRUE(chunk_manager.prepare_chunk().has_value());
  auto chunk = chunk_manager.find_chunk({0, 0});
  ASSERT_TRUE(chunk.has_value());
  auto mesh = (*chunk)->create_gpu_mesh(allocator(), gpu_device(), *image_manager, *floor_image, tile_store);
  const std::string text = capture.finish();
  ASSERT_TRUE(mesh.has_value()) << fmt::format("{}", mesh.error()) << text;

  EXPECT_EQ(mesh->vertex_buffer.num_elements, 41036u);
  EXPECT_EQ(mesh->index_buffer.num_elements, 61554u);
  EXPECT_NE(text.find("gpu_mesh.cpp:upload - vert, index elements: 41036, 61554\n"), std::string::npos) << text;
  // Vertex 0 is cell (0, 0)'s floor; vertex 4 the first of its wall.
  const GpuImageId tile_texture =
      std::get<GpuImageId>(tile_store.base_items[0].tile_set.tile_meshes[0].image_resources[0]);
  const auto* vertices = static_cast<const qrend::GpuMeshVertex*>(mesh->vertex_buffer.allocation_info.mapped_data);
  ASSERT_NE(vertices, nullptr);
  EXPECT_EQ(vertices[0].image_index, floor_image->index);
  EXPECT_EQ(vertices[4].image_index, tile_texture.index);
  EXPECT_NE(floor_image->index, tile_texture.index);
  EXPECT_TRUE(validation_messages().empty());
}

}  // namespace
