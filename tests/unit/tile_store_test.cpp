// The tile store without a device: ids handed out by the flyweight store, a failed push that
// leaves the tile kind with its owner, exact tile name matching, the generated iron tile set's
// geometry and texture, the shared texture decoded once, and a tile set refused for a tile
// without a texture.
#include "tile_store.hpp"

#include <bit>
#include <cmath>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include "allocator.hpp"
#include "gltf.hpp"
#include "log.hpp"
#include "support/allocator_test.hpp"
#include "support/capture_stderr.hpp"
#include "support/fork_child.hpp"
#include "support/gltf_fixtures.hpp"

using namespace vell;
using qrend::CpuImage;
using qrend::CpuMesh;
using qrend::CpuMeshVertex;
using qrend::UndecodedImage;
using tile_store::TileBase;
using tile_store::TileSet;
using tile_store::TileStore;

namespace {

constexpr std::uint32_t k_max = CpuImage::default_max_dimension;

class TileStoreTest : public test::AllocatorTest {
 protected:
  CpuMesh named(const char* name) {
    CpuMesh mesh(gpa);
    mesh.name = name;
    mesh.indices = {0, 1, 2};
    return mesh;
  }
};

TEST_F(TileStoreTest, PushHandsOutPositionsAndAFailedPushLeavesTheKindWithItsOwner) {
  {
    TileStore store = TileStore::create(gpa);
    EXPECT_EQ(gpa.live_blocks(), 0u) << "an empty store allocates nothing";
    auto kind = [&](const char* name) {
      return TileBase{name, TileSet::generate([&](std::size_t) { return named("wall"); })};
    };
    EXPECT_EQ(MUST(store.push(kind("first"))).index, 0u);
    EXPECT_EQ(MUST(store.push(kind("second"))).index, 1u);

    TileBase third = kind("third");
    const std::size_t blocks = gpa.live_blocks();
    gpa.fail_all_allocations(true);
    Result<TileStore::Id> pushed = store.push(std::move(third));
    gpa.fail_all_allocations(false);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error(), Error::OutOfMemory);
    EXPECT_EQ(store.base_items.size(), 2u);
    EXPECT_EQ(store.base_items[1].name, "second");
    EXPECT_EQ(third.tile_set.tile_meshes[15].indices.size(), 3u) << "the kind was not moved from";
    EXPECT_EQ(gpa.live_blocks(), blocks);
  }
  EXPECT_EQ(gpa.live_blocks(), 0u) << "the store releases its kinds and their tile sets";
}

TEST_F(TileStoreTest, FindNodeComparesWholeNamesAndSkipsNodesWithoutAMesh) {
  fixtures::TempDir dir;
  vell::tools::GltfWriter w;
  const int mesh = w.add_mesh("m", {});
  for (const char* name : {"tile_10", "tile_3", "Tile_2", "tile_3", "tile_20x"}) w.add_node(name, mesh);
  w.json["nodes"][1].erase("mesh");
  const std::string path = dir.file("nodes.glb");
  ASSERT_TRUE(w.write_glb(path));
  auto gltf = gltf::Gltf::load_from_path(path.c_str());
  ASSERT_TRUE(gltf.has_value());
  struct {
    const char* name;
    int expected;  // node index, -1 for none
  } cases[] = {{"tile_10", 0}, {"tile_1", -1}, {"tile_3", 3}, {"tile_2", -1}, {"tile_20", -1}, {"", -1}};
  for (const auto& c : cases) {
    const std::optional<std::size_t> found = TileSet::find_node(*gltf, c.name);
    if (c.expected < 0) {
      EXPECT_FALSE(found.has_value()) << c.name;
    } else {
      EXPECT_EQ(found, std::optional<std::size_t>(static_cast<std::size_t>(c.expected))) << c.name;
    }
  }
}

// ---- The generated iron tile set ------------------------------------------------------------

maths::V3f32 sub(maths::V3f32 a, maths::V3f32 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
maths::V3f32 cross(maths::V3f32 a, maths::V3f32 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The outward normal of each face a tile may have, by its bit (the top has none).
struct Side {
  std::uint32_t bit;
  maths::V3f32 normal;
};
constexpr Side top{0, {0, 1, 0}};
constexpr Side sides[] = {{1, {0, 0, -1}}, {2, {1, 0, 0}}, {4, {0, 0, 1}}, {8, {-1, 0, 0}}};

TEST_F(TileStoreTest, IronTileSetHoldsOutwardFacingBlocksWithOneOpaqueTexture) {
  const char* path = VELL_RESOURCE_DIR "/tile_sets/iron.glb";
  CaptureStderr capture;  // the structural dumps and the "found mesh" lines
  auto document = gltf::Gltf::load_from_path(path);
  auto tile_set = TileSet::load_from_path(gpa, path, k_max);
  capture.finish();
  ASSERT_TRUE(document.has_value());
  ASSERT_TRUE(tile_set.has_value());
  EXPECT_GT(document->model().nodes.size(), TileSet::tile_count) << "the file also holds nodes that are no tiles";

  for (std::uint32_t i = 0; i < TileSet::tile_count; ++i) {
    SCOPED_TRACE(tile_store::tile_names[i]);
    const CpuMesh* tile = &tile_set->tile_meshes[i];
    const std::size_t faces = 1 + static_cast<std::size_t>(std::popcount(i));
    ASSERT_EQ(tile->vertices.size(), 4 * faces);
    ASSERT_EQ(tile->indices.size(), 6 * faces);

    // One texture, at image resource 0: tile_0's, opaque and at least 64 × 64, draws them all.
    ASSERT_EQ(tile->image_resources.size(), 1u);
    if (i == 0) {
      const CpuImage& image = std::get<CpuImage>(tile->image_resources[0]);
      EXPECT_GE(image.width, 64u);
      EXPECT_GE(image.height, 64u);
      for (std::size_t p = 3; p < image.data.size(); p += 4) ASSERT_EQ(image.data[p], 255) << "pixel " << p / 4;
    }

    for (const CpuMeshVertex& v : tile->vertices) {
      EXPECT_EQ(v.image_resource_index, 0u);
      EXPECT_TRUE(v.position.x >= 0 && v.position.x <= 1 && v.position.z >= 0 && v.position.z <= 1);
      EXPECT_TRUE(v.position.y >= -0.5f && v.position.y <= 0.5f);
    }
    // Every triangle turns counter-clockwise seen from outside (the pipeline's front face): its
    // winding's normal is the stored one, and that points away from the block's centre.
    std::uint32_t bits_seen = 0;
    int tops = 0;
    for (std::size_t t = 0; t < tile->indices.size(); t += 3) {
      const CpuMeshVertex& a = tile->vertices[tile->indices[t]];
      const CpuMeshVertex& b = tile->vertices[tile->indices[t + 1]];
      const CpuMeshVertex& c = tile->vertices[tile->indices[t + 2]];
      const maths::V3f32 winding = cross(sub(b.position, a.position), sub(c.position, a.position)).normalise();
      EXPECT_NEAR(winding.dot(a.normal), 1.0f, 1e-5f) << "triangle " << t / 3;
      const maths::V3f32 centre{0.5f, 0, 0.5f};
      EXPECT_GT(sub(a.position, centre).dot(a.normal), 0.0f) << "triangle " << t / 3;
      if (a.normal.dot(top.normal) > 0.99f) ++tops;
      for (const Side& side : sides)
        if (a.normal.dot(side.normal) > 0.99f) bits_seen |= side.bit;
    }
    EXPECT_EQ(tops, 2) << "the top is always there";
    EXPECT_EQ(bits_seen, i) << "the sides are the open ones";
  }
}

// The 16 tile nodes, each with a mesh of its own: tile i's has 3 + i vertices and one triangle
// in material `material_of(i)`; tile_0 first in node order, or tile_15 first.
enum class NodeOrder { tile_0_first, tile_15_first };
template <class MaterialOf>
void add_tile_nodes(vell::tools::GltfWriter& w, MaterialOf material_of, NodeOrder order = NodeOrder::tile_0_first) {
  for (std::size_t n = 0; n < TileSet::tile_count; ++n) {
    const std::size_t i = order == NodeOrder::tile_0_first ? n : TileSet::tile_count - 1 - n;
    const auto data = fixtures::add_primitive_data(w, static_cast<std::uint32_t>(3 + i), {0, 1, 2});
    const std::string tile(tile_store::tile_names[i]);
    w.add_node(tile, w.add_mesh(tile, {fixtures::primitive(data, material_of(i))}));
  }
}

// The half of the load that needs no device (what the fuzz harness drives): the same pick,
// tile_0 holding the decoded texture and no other tile a copy of it.
TEST_F(TileStoreTest, ThePickWithoutADeviceDecodesTheSharedTextureOnce) {
  // Sixteen tiles, in reverse node order, sharing one 2048 × 2048 texture: 16 MiB decoded.
  fixtures::TempDir dir;
  vell::tools::GltfWriter w;
  const int material = w.add_material("iron", w.add_texture(w.add_image_png(fixtures::solid(2048, 2048, 9, 9, 9))));
  add_tile_nodes(
      w, [&](std::size_t) { return material; }, NodeOrder::tile_15_first);
  const std::string path = dir.file("tiles.glb");
  ASSERT_TRUE(w.write_glb(path));

  {
    CaptureStderr capture;
    Result<TileSet> tile_set = TileSet::load_from_path(gpa, path.c_str(), k_max);
    const std::string text = capture.finish();
    ASSERT_TRUE(tile_set.has_value()) << text;
    std::size_t decodes = 0;
    for (std::size_t at = text.find("CpuImage type: "); at != std::string::npos;
         at = text.find("CpuImage type: ", at + 1))
      ++decodes;
    EXPECT_EQ(decodes, 1u) << text;
    for (std::size_t i = 0; i < TileSet::tile_count; ++i) {
      const CpuMesh& tile = tile_set->tile_meshes[i];
      EXPECT_EQ(tile.name, tile_store::tile_names[i]);
      ASSERT_EQ(tile.image_resources.size(), 1u) << tile.name;
      if (i == 0) {
        const CpuImage* image = std::get_if<CpuImage>(&tile.image_resources[0]);
        ASSERT_NE(image, nullptr) << "nothing is uploaded";
        EXPECT_EQ(image->data.size(), std::size_t{4} * 2048 * 2048);
      } else {
        EXPECT_TRUE(std::holds_alternative<UndecodedImage>(tile.image_resources[0])) << tile.name;
      }
    }
  }

  // One decode's memory, not sixteen: 16 copies would hold 256 MiB.
  const ChildOutcome outcome = run_in_child([&] {
    GeneralPurposeAllocator child_log_gpa;
    GeneralPurposeAllocator loader_gpa;
    log::set_allocator(&child_log_gpa);
    { Result<TileSet> loaded = TileSet::load_from_path(loader_gpa, path.c_str(), k_max); }
    log::set_allocator(nullptr);
  });
  ASSERT_TRUE(outcome.exited) << outcome.stderr_text;
  EXPECT_TRUE(outcome.peak_growth.below(96 * 1024));
}

// The first node of a tile's name that has a mesh is the tile; the others are not read.
TEST_F(TileStoreTest, ANodeWithoutAMeshIsPassedOverForItsNamesake) {
  fixtures::TempDir dir;
  vell::tools::GltfWriter w;
  const int material = w.add_material("iron", w.add_texture(w.add_image_png(fixtures::solid(2, 2, 9, 9, 9))));
  w.add_node("tile_3", -1);
  add_tile_nodes(w, [&](std::size_t) { return material; });
  const std::string path = dir.file("tiles.glb");
  ASSERT_TRUE(w.write_glb(path));
  CaptureStderr capture;
  Result<TileSet> tile_set = TileSet::load_from_path(gpa, path.c_str(), k_max);
  const std::string text = capture.finish();
  ASSERT_TRUE(tile_set.has_value()) << text;
  EXPECT_EQ(tile_set->tile_meshes[3].vertices.size(), 6u);
  EXPECT_NE(text.find("tile_store.cpp:load_from_path - Node: tile_3 mesh not found!\n"), std::string::npos) << text;
}

// Every tile draws with the shared texture, so each must have an image: one without would
// load with no vertices and leave a hole in every wall it stands for.
TEST_F(TileStoreTest, ThePickRefusesATileWithoutATextureAndKeepsNothing) {
  fixtures::TempDir dir;
  for (std::size_t untextured = 0; untextured < TileSet::tile_count; ++untextured) {
    const std::string_view name = tile_store::tile_names[untextured];
    SCOPED_TRACE(name);
    vell::tools::GltfWriter w;
    const int textured = w.add_material("iron", w.add_texture(w.add_image_png(fixtures::solid(2, 2, 9, 9, 9))));
    const int plain = w.add_material("plain", -1);
    add_tile_nodes(w, [&](std::size_t i) { return i == untextured ? plain : textured; });
    const std::string path = dir.file("tiles.glb");
    ASSERT_TRUE(w.write_glb(path));

    CaptureStderr capture;
    Result<TileSet> tile_set = TileSet::load_from_path(gpa, path.c_str(), k_max);
    const std::string text = capture.finish();
    ASSERT_FALSE(tile_set.has_value());
    EXPECT_EQ(tile_set.error(), Error::TileSetHasNoTexture);
    EXPECT_NE(text.find(fmt::format("tile_store.cpp:load_from_path - Failed to find a texture on {} for tileset "
                                    "with path: {}\n",
                                    name, path)),
              std::string::npos)
        << text;
    EXPECT_EQ(gpa.live_blocks(), 0u) << "every mesh of the file is released";
  }
}

}  // namespace
