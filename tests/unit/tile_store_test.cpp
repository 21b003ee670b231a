// The tile store without a device: ids handed out by the flyweight store, a failed push that
// leaves the tile kind with its owner, exact tile name matching, the generated iron tile set's
// geometry and texture, and a tile set refused for a tile without a texture.
#include "tile_store.hpp"

#include <bit>
#include <cmath>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "support/allocator_test.hpp"
#include "support/capture_stderr.hpp"
#include "support/gltf_fixtures.hpp"

using namespace vell;
using qrend::CpuImage;
using qrend::CpuMesh;
using qrend::CpuMeshVertex;
using tile_store::TileBase;
using tile_store::TileSet;
using tile_store::TileStore;

namespace {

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

TEST_F(TileStoreTest, FindMeshComparesWholeNames) {
  std::pmr::vector<CpuMesh> meshes(&gpa);
  for (const char* name : {"tile_10", "tile_3", "Tile_2", "tile_3", "tile_20x"}) meshes.push_back(named(name));
  struct {
    const char* name;
    int expected;  // position in `meshes`, -1 for none
  } cases[] = {{"tile_10", 0}, {"tile_1", -1}, {"tile_3", 1}, {"tile_2", -1}, {"tile_20", -1}, {"", -1}};
  for (const auto& c : cases) {
    CpuMesh* found = TileSet::find_mesh(meshes, c.name);
    if (c.expected < 0) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      EXPECT_EQ(found, &meshes[static_cast<std::size_t>(c.expected)]) << c.name;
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
  auto meshes = [&] {
    CaptureStderr capture;  // the structural dump
    return CpuMesh::load_from_path_by_nodes(gpa, VELL_RESOURCE_DIR "/tile_sets/iron.glb");
  }();
  ASSERT_TRUE(meshes.has_value());
  EXPECT_GT(meshes->size(), TileSet::tile_count) << "the file also holds nodes that are no tiles";

  for (std::uint32_t i = 0; i < TileSet::tile_count; ++i) {
    SCOPED_TRACE(tile_store::tile_names[i]);
    const CpuMesh* tile = TileSet::find_mesh(*meshes, tile_store::tile_names[i]);
    ASSERT_NE(tile, nullptr);
    const std::size_t faces = 1 + static_cast<std::size_t>(std::popcount(i));
    ASSERT_EQ(tile->vertices.size(), 4 * faces);
    ASSERT_EQ(tile->indices.size(), 6 * faces);

    // One texture, at image resource 0, opaque and at least 64 × 64.
    ASSERT_EQ(tile->image_resources.size(), 1u);
    const CpuImage& image = std::get<CpuImage>(tile->image_resources[0]);
    EXPECT_GE(image.width, 64u);
    EXPECT_GE(image.height, 64u);
    for (std::size_t p = 3; p < image.data.size(); p += 4) ASSERT_EQ(image.data[p], 255) << "pixel " << p / 4;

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

// The half of the load that needs no device (what the fuzz harness drives): the same pick,
// each tile still holding its own decoded copy of the texture.
TEST_F(TileStoreTest, ThePickWithoutADeviceKeepsEveryTileWithItsDecodedTexture) {
  Result<TileSet> tile_set = [&] {
    CaptureStderr capture;  // the structural dump and the "found mesh" lines
    return TileSet::load_from_path(gpa, VELL_RESOURCE_DIR "/tile_sets/iron.glb");
  }();
  ASSERT_TRUE(tile_set.has_value());
  for (std::size_t i = 0; i < TileSet::tile_count; ++i) {
    const CpuMesh& tile = tile_set->tile_meshes[i];
    EXPECT_EQ(tile.name, tile_store::tile_names[i]);
    ASSERT_EQ(tile.image_resources.size(), 1u) << tile.name;
    const CpuImage* image = std::get_if<CpuImage>(&tile.image_resources[0]);
    ASSERT_NE(image, nullptr) << tile.name << ": nothing is uploaded";
    EXPECT_EQ(image->data.size(), std::size_t{4} * image->width * image->height);
  }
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
    for (std::size_t i = 0; i < TileSet::tile_count; ++i) {
      const auto data = fixtures::add_primitive_data(w, 3, {0, 1, 2});
      const std::string tile(tile_store::tile_names[i]);
      w.add_node(tile, w.add_mesh(tile, {fixtures::primitive(data, i == untextured ? plain : textured)}));
    }
    const std::string path = dir.file("tiles.glb");
    ASSERT_TRUE(w.write_glb(path));

    CaptureStderr capture;
    Result<TileSet> tile_set = TileSet::load_from_path(gpa, path.c_str());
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
