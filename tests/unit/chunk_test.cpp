// Chunks: the fixed wall placement, cell access, the chunk's CPU mesh over a made-up tile store
// and over the generated iron tile set, its refusals, running out of memory, and the manager.
#include "chunk.hpp"

#include <array>
#include <bit>
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "chunk_manager.hpp"
#include "log.hpp"
#include "support/allocator_test.hpp"
#include "support/capture_stderr.hpp"

using namespace vell;
using chunk::Cell;
using chunk::Chunk;
using qrend::CpuMesh;
using qrend::CpuMeshVertex;
using qrend::GpuImageId;
using tile_store::TileBase;
using tile_store::TileSet;
using tile_store::TileStore;

namespace {

// Checks generated chunks, the meshes built from them and the chunk manager against fixed numbers.
// One shared, constant chunk serves the tests that leave the cells alone; those that change cells
// create their own. The mesh tests pair a chunk with a tile store, mostly a made-up one whose
// vertices carry their tile number in u, so the finished mesh itself shows which tile was picked
// for a wall. Refused or failed builds are also checked for blocks left in the allocator. The two
// texture ids differ so that tile and floor images cannot be confused.
constexpr GpuImageId tile_texture{7};
constexpr GpuImageId floor_texture{3};

// The chunk is built on the first call and shared by reference from then on, so no test may depend
// on changing it.
const Chunk& generated_chunk() {
  static const Chunk chunk = Chunk::create();
  return chunk;
}

// The walls the Part's check values describe, for mesh_index 0 to 15.
constexpr std::array<int, 16> tile_histogram{105, 124, 125, 138, 117, 141, 137, 116,
                                             123, 120, 128, 135, 138, 135, 125, 126};

// Exact comparison is fine here: the coordinates are small whole numbers or halves, which a float
// holds without rounding.
void expect_vertex_at(const CpuMeshVertex& v, float x, float y, float z) {
  EXPECT_EQ(v.position.x, x);
  EXPECT_EQ(v.position.y, y);
  EXPECT_EQ(v.position.z, z);
}

// The result starts after the timestamp, so it is searched for within the captured text. It ends
// with a line break, so a message with extra words at its end does not match.
std::string error_line(const char* function, const std::string& message) {
  return std::string("[\x1b[31mERROR\x1b[0m] chunk.cpp:") + function + " - " + message + "\n";
}

// ---- World generation -----------------------------------------------------------------------

struct GenerationCase {
  const char* name;
  std::function<void(const Chunk&)> check;
};

const GenerationCase generation_cases[] = {
    {"TwoCreatesGiveIdenticalCells",
     [](const Chunk& chunk) {
       const Chunk again = Chunk::create();
       EXPECT_TRUE(chunk.cells == again.cells);
       EXPECT_TRUE(chunk.cell_has_wall(0, 0));
       EXPECT_FALSE(chunk.cell_has_wall(3, 0));
     }},
    {"RowZeroPattern",
     [](const Chunk& chunk) {
       // Character x of the string stands for cell (x, 0), 64 in all.
       const std::string expected = "1110110110010110011111000011111110110110110000011010001001001111";
       std::string row;
       for (std::int32_t x = 0; x < Chunk::width; ++x) row += chunk.cell_has_wall(x, 0) ? '1' : '0';
       EXPECT_EQ(row, expected);
     }},
    {"TheChunkHolds2033WallsAllOfKindZeroAndEveryCellAFloor",
     [](const Chunk& chunk) {
       int walls = 0;
       for (const Cell& cell : chunk.cells) {
         EXPECT_TRUE(cell.floor);
         if (!cell.wall) continue;
         ++walls;
         EXPECT_EQ(cell.wall->base_id.index, 0u);
       }
       EXPECT_EQ(walls, 2033);
     }},
    {"TileIndicesOfTheFirstWallsOfRowZero",
     [](const Chunk& chunk) {
       // Entries are x, z and the expected mask of open sides. The walls of row zero explain the
       // bits: (1, 0) lies between two walls, so its 5 is made of the two z sides; (2, 0) has a
       // free cell at its right and gives 3, which makes 1 the -z side and 2 the +x side. That
       // leaves 4 for +z and 8 for -x. Cell (11, 0) is open all round and gives 15.
       const std::array<std::array<std::int32_t, 3>, 12> picks{{{0, 0, 13},
                                                                {1, 0, 5},
                                                                {2, 0, 3},
                                                                {4, 0, 9},
                                                                {5, 0, 7},
                                                                {7, 0, 13},
                                                                {8, 0, 7},
                                                                {11, 0, 15},
                                                                {13, 0, 13},
                                                                {14, 0, 7},
                                                                {17, 0, 9},
                                                                {18, 0, 1}}};
       for (const auto& [x, z, index] : picks) {
         EXPECT_TRUE(chunk.cell_has_wall(x, z)) << x << ", " << z;
         EXPECT_EQ(chunk.open_sides(x, z), static_cast<std::uint32_t>(index)) << x << ", " << z;
       }
     }},
    {"TileHistogramOverTheWholeChunk",
     [](const Chunk& chunk) {
       // Free cells are left out, so the sixteen counts add up to the 2033 walls of the chunk. The
       // mask is used directly as the index, which relies on it staying below 16.
       std::array<int, 16> histogram{};
       for (std::int32_t z = 0; z < Chunk::height; ++z)
         for (std::int32_t x = 0; x < Chunk::width; ++x)
           if (chunk.cell_has_wall(x, z)) ++histogram[chunk.open_sides(x, z)];
       EXPECT_EQ(histogram, tile_histogram);
     }},
    {"WallsOnTheBorderAreOpenOutward",
     [](const Chunk& chunk) {
       int border_walls = 0;
       for (std::int32_t i = 0; i < 64; ++i) {
         const struct {
           std::int32_t x, z;
           std::uint32_t side;
         } border[] = {
             {i, 0, chunk::open_nz}, {63, i, chunk::open_px}, {i, 63, chunk::open_pz}, {0, i, chunk::open_nx}};
         // A corner comes up twice, once for each of its outward sides: (0, 0) is checked for -z
         // at one entry and for -x at another.
         for (const auto& b : border) {
           if (!chunk.cell_has_wall(b.x, b.z)) continue;
           ++border_walls;
           EXPECT_NE(chunk.open_sides(b.x, b.z) & b.side, 0u) << b.x << ", " << b.z;
         }
       }
       // Had the border no walls, the loop would have checked nothing and still passed.
       EXPECT_GT(border_walls, 0);
     }},
    {"PositionsOutsideTheChunk",
     [](const Chunk& chunk) {
       // Each coordinate has to be checked by itself. With cells stored as z * 64 + x, (64, 0)
       // would land on index 64, which is cell (0, 1), and (-1, 5) on 319, both inside the array.
       const std::array<std::array<std::int32_t, 2>, 4> outside{{{64, 0}, {0, 64}, {-1, 5}, {5, -1}}};
       for (const auto& [x, z] : outside) {
         Result<Cell> cell = chunk.get_cell_by_local_position(x, z);
         ASSERT_FALSE(cell.has_value()) << x << ", " << z;
         EXPECT_EQ(cell.error(), Error::ChunkLocalPositionOutOfBounds);
         EXPECT_FALSE(chunk.cell_has_wall(x, z));
       }
       // The last cell, 63 * 64 + 63 = 4095, shows that the bounds check does not cut off the edge
       // and that rows of x follow one another along z.
       Result<Cell> corner = chunk.get_cell_by_local_position(63, 63);
       ASSERT_TRUE(corner.has_value());
       EXPECT_TRUE(*corner == chunk.cells[4095]);
     }},
};

class ChunkGenerationTest : public ::testing::TestWithParam<GenerationCase> {};

TEST_P(ChunkGenerationTest, Holds) { GetParam().check(generated_chunk()); }

// The case name becomes part of the test name, so it must be unique in the table and hold nothing
// but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(World, ChunkGenerationTest, ::testing::ValuesIn(generation_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- The chunk mesh -------------------------------------------------------------------------

// Tile i is one triangle (0, 0, 0), (1, 0, 0), (0, 0, 1) whose vertices carry u = i, with image
// resource 0 holding `texture`.
TileStore made_up_store(GeneralPurposeAllocator& gpa, std::optional<GpuImageId> texture = tile_texture) {
  TileStore store = TileStore::create(gpa);
  TileSet tile_set = TileSet::generate([&](std::size_t i) {
    CpuMesh mesh(gpa);
    // The tile number travels in u, where the tests read it back from the finished mesh.
    const float u = static_cast<float>(i);
    for (maths::V3f32 p : {maths::V3f32{0, 0, 0}, maths::V3f32{1, 0, 0}, maths::V3f32{0, 0, 1}})
      mesh.vertices.push_back(CpuMeshVertex{p, {0, 1, 0}, {1, 1, 1, 1}, {u, 0.5f}, 0});
    // The order 0, 2, 1 winds the triangle counter-clockwise seen from above, in line with its
    // normal of +y.
    mesh.indices = {0, 2, 1};
    // With no texture the resource list stays empty, which the refusal case for tile 0 relies on.
    if (texture) mesh.image_resources.emplace_back(*texture);
    return mesh;
  });
  // The first tile base pushed becomes kind 0, the kind that the generated walls name.
  MUST(store.push(TileBase{"Made-up Tile", std::move(tile_set)}));
  return store;
}

class ChunkMeshTest : public test::AllocatorTest {};

// Walks the mesh cell by cell as the builder lays it out: each cell's floor quad, then the
// wall's tile. `tile_vertices(i)` is the vertex count of tile mesh i.
template <class TileVertices>
void expect_cell_layout(const Chunk& chunk, const CpuMesh& mesh, TileVertices tile_vertices) {
  std::size_t v = 0;
  for (std::int32_t z = 0; z < Chunk::height; ++z)
    for (std::int32_t x = 0; x < Chunk::width; ++x) {
      // This stops the walk before it reads past the end. It leaves this helper alone, and the
      // calling test carries on.
      ASSERT_LE(v + 4, mesh.vertices.size());
      expect_vertex_at(mesh.vertices[v], static_cast<float>(x), 0, static_cast<float>(z));
      EXPECT_EQ(mesh.vertices[v].image_resource_index, 1u);
      v += 4;
      if (chunk.cell_has_wall(x, z)) v += tile_vertices(chunk.open_sides(x, z));
    }
  // Ending exactly at the size proves that no vertices follow the last cell.
  EXPECT_EQ(v, mesh.vertices.size());
}

TEST_F(ChunkMeshTest, MadeUpStoreGivesFloorQuadsAndNeighbourMatchedTiles) {
  const Chunk& chunk = generated_chunk();
  TileStore store = made_up_store(gpa);
  auto built = chunk.create_cpu_mesh(gpa, floor_texture, store);
  ASSERT_TRUE(built.has_value()) << fmt::format("{}", built.error());
  const CpuMesh& mesh = *built;

  EXPECT_EQ(mesh.name, "");
  // The floor takes 4 vertices and 6 indices for each of the 4096 cells, giving 16384 and 24576; a
  // wall adds the 3 and 3 of its triangle.
  EXPECT_EQ(mesh.vertices.size(), 16384u + 3u * 2033u);
  EXPECT_EQ(mesh.indices.size(), 24576u + 3u * 2033u);
  for (std::uint32_t index : mesh.indices) ASSERT_LT(index, mesh.vertices.size());
  ASSERT_EQ(mesh.image_resources.size(), 2u);
  // A vertex's image_resource_index points into this list, so the order matters: tiles use entry 0
  // and floor quads entry 1.
  EXPECT_EQ(std::get<GpuImageId>(mesh.image_resources[0]), tile_texture);
  EXPECT_EQ(std::get<GpuImageId>(mesh.image_resources[1]), floor_texture);
  expect_cell_layout(chunk, mesh, [](std::uint32_t) { return 3u; });

  // Cell (0, 0): its quad, then tile 13, its vertex (0, 0, 0) lifted to (0, 0.5, 0).
  EXPECT_EQ(mesh.vertices[4].uv.x, 13.0f);
  expect_vertex_at(mesh.vertices[4], 0, 0.5f, 0);
  expect_vertex_at(mesh.vertices[5], 1, 0.5f, 0);
  // The floor quad of the first cell takes vertices 0 to 3 and indices 0 to 5. The tile's own
  // indices 0, 2, 1 are therefore shifted by 4 and start at position 6.
  EXPECT_EQ((std::vector<std::uint32_t>(mesh.indices.begin() + 6, mesh.indices.begin() + 9)),
            (std::vector<std::uint32_t>{4, 6, 5}));

  // Every wall's tile sits in its cell and is the one its free neighbours pick.
  std::array<int, 16> histogram{};
  for (std::size_t v = 0; v + 3 <= mesh.vertices.size(); ++v) {
    // Height tells the two kinds apart: floor vertices lie at 0 and tile vertices at 0.5. The
    // first vertex of a tile triangle is its local origin, so its x and z are those of the cell.
    if (mesh.vertices[v].position.y != 0.5f) continue;
    const std::int32_t x = static_cast<std::int32_t>(mesh.vertices[v].position.x);
    const std::int32_t z = static_cast<std::int32_t>(mesh.vertices[v].position.z);
    ASSERT_TRUE(chunk.cell_has_wall(x, z));
    EXPECT_EQ(mesh.vertices[v].uv.x, static_cast<float>(chunk.open_sides(x, z)));
    EXPECT_EQ(mesh.vertices[v].image_resource_index, 0u);
    ++histogram[chunk.open_sides(x, z)];
    // Together with the loop's own step this passes the whole triangle. Its second vertex lies at
    // x + 1 and would be taken for the neighbouring cell.
    v += 2;
  }
  EXPECT_EQ(histogram, tile_histogram);
}

TEST_F(ChunkMeshTest, FloorQuadOfCellTwoFive) {
  const Chunk& chunk = generated_chunk();
  TileStore store = made_up_store(gpa);
  auto mesh = chunk.create_cpu_mesh(gpa, floor_texture, store);
  ASSERT_TRUE(mesh.has_value());
  std::size_t walls_before = 0;
  // Cell (2, 5) has index 322. The 322 cells before it hold 4 floor vertices and 6 floor indices
  // each, and the walls among them add 3 of both, so the quad's place depends on counting those
  // walls first.
  const std::size_t cell = 5 * 64 + 2;
  for (std::size_t i = 0; i < cell; ++i) walls_before += chunk.cells[i].wall ? 1 : 0;
  const std::size_t n = 4 * cell + 3 * walls_before;
  const std::size_t first_index = 6 * cell + 3 * walls_before;

  const float expected[4][4] = {{2, 5, 0, 0}, {3, 5, 1, 0}, {2, 6, 0, 1}, {3, 6, 1, 1}};  // x, z, u, v
  for (int i = 0; i < 4; ++i) {
    const CpuMeshVertex& v = mesh->vertices[n + static_cast<std::size_t>(i)];
    expect_vertex_at(v, expected[i][0], 0, expected[i][1]);
    EXPECT_EQ(v.uv.x, expected[i][2]);
    EXPECT_EQ(v.uv.y, expected[i][3]);
    EXPECT_EQ(v.normal.y, 1.0f);
    EXPECT_EQ(v.colour.x + v.colour.y + v.colour.z + v.colour.w, 4.0f);
    EXPECT_EQ(v.image_resource_index, 1u);
  }
  const auto m = static_cast<std::uint32_t>(n);
  // The quad is two triangles sharing the edge from m + 1 to m + 2, both wound counter-clockwise
  // seen from above.
  EXPECT_EQ((std::vector<std::uint32_t>(mesh->indices.begin() + static_cast<std::ptrdiff_t>(first_index),
                                        mesh->indices.begin() + static_cast<std::ptrdiff_t>(first_index + 6))),
            (std::vector<std::uint32_t>{m, m + 2, m + 1, m + 1, m + 2, m + 3}));
}

TEST_F(ChunkMeshTest, TexturedPlaneAndAppendWithOffset) {
  // The arguments are x, z, y and then the image index, with the height third: -3, 7, 2 gives the
  // corner (-3, 2, 7).
  const chunk::TexturedPlane plane = chunk::create_textured_plane(-3, 7, 2, 5);
  expect_vertex_at(plane.vertices[0], -3, 2, 7);
  expect_vertex_at(plane.vertices[3], -2, 2, 8);
  EXPECT_EQ(plane.vertices[2].image_resource_index, 5u);

  // The 9 already in the list must stay as it is, since the offset applies to the new entries
  // alone: 0, 2, 1, 1, 2, 3 plus 10 gives 10, 12, 11, 11, 12, 13.
  std::pmr::vector<std::uint32_t> indices({9}, &gpa);
  ASSERT_TRUE(chunk::append_with_offset(indices, plane.indices, 10).has_value());
  EXPECT_EQ(indices, (std::pmr::vector<std::uint32_t>{9, 10, 12, 11, 11, 12, 13}));
  gpa.fail_all_allocations(true);
  // The long list is there to make the vector grow, because an append that fits its capacity would
  // ask for no memory and could not fail.
  EXPECT_EQ(chunk::append_with_offset(indices, std::vector<std::uint32_t>(64, 1), 0).error(), Error::OutOfMemory);
  gpa.fail_all_allocations(false);
  EXPECT_EQ(indices.size(), 7u) << "a failed append leaves the list as it was";
}

// A store that cannot serve the chunk is refused before anything is read out of its range.
struct RefusalCase {
  const char* name;
  // The table is built before any fixture exists, so a case holds a function that makes its store
  // once the test's allocator is there.
  std::function<TileStore(GeneralPurposeAllocator&)> store;
  std::function<void(Chunk&)> change_chunk;
  Error error;
  std::string message;
};

// The parameter interface is added on its own because the mesh fixture already brings the
// GoogleTest base class; TestWithParam would bring in a second one.
class ChunkMeshRefusalTest : public ChunkMeshTest, public ::testing::WithParamInterface<RefusalCase> {};

// A wall's kind must be below the number of tile bases. In the second case the store holds one
// base, kind 0, so a wall of kind 1 is the first value out of range.
const RefusalCase refusal_cases[] = {
    {"EmptyStore", [](GeneralPurposeAllocator& gpa) { return TileStore::create(gpa); }, [](Chunk&) {},
     Error::TileBaseNotFound,
     error_line("create_cpu_mesh", "Tile store is empty: the chunk mesh takes its tile texture from tile kind 0")},
    {"WallOfAKindPastTheStoresEnd", [](GeneralPurposeAllocator& gpa) { return made_up_store(gpa); },
     [](Chunk& chunk) { chunk.cells[64 * 2 + 5].wall = tile_store::TileInstance{{1}}; }, Error::TileBaseNotFound,
     error_line("create_cpu_mesh", "Wall at 5, 2 names tile kind 1, but the tile store holds 1")},
    {"TileZeroWithoutTexture", [](GeneralPurposeAllocator& gpa) { return made_up_store(gpa, std::nullopt); },
     [](Chunk&) {}, Error::TileSetHasNoTexture,
     error_line("create_cpu_mesh", "Tile kind 0 has no uploaded texture on tile_0")},
};

TEST_P(ChunkMeshRefusalTest, IsRefusedWithNothingLeft) {
  const RefusalCase& c = GetParam();
  Chunk chunk = Chunk::create();
  c.change_chunk(chunk);
  {
    TileStore store = c.store(gpa);
    // The store's own blocks are alive at this point, so a refused build is measured against this
    // count and not against zero. The inner scope then releases the store before the final check
    // for zero.
    const std::size_t blocks_before = gpa.live_blocks();
    CaptureStderr capture;
    auto mesh = chunk.create_cpu_mesh(gpa, floor_texture, store);
    const std::string text = capture.finish();
    ASSERT_FALSE(mesh.has_value());
    EXPECT_EQ(mesh.error(), c.error);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(gpa.live_blocks(), blocks_before);
  }
  EXPECT_EQ(gpa.live_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Store, ChunkMeshRefusalTest, ::testing::ValuesIn(refusal_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ChunkMeshTest, TooManyVerticesForThirtyTwoBitIndicesAreRefusedBeforeAnyIsWritten) {
  // Walls everywhere: the 62 × 62 inner walls all take tile 0, here of 1,117,400 vertices,
  // which with the floor and the 252 border walls (3 vertices each) comes to 2^32 + 335,444. Building it would need 256
  // GiB: the refusal must come first, not an OutOfMemory.
  Chunk chunk = Chunk::create();
  // With walls everywhere a side is open only at the border, which is why the inner cells share
  // tile 0 and a single large tile mesh is enough.
  for (Cell& cell : chunk.cells) cell.wall = tile_store::TileInstance{{0}};
  TileStore store = made_up_store(gpa);
  CpuMesh& huge = store.base_items[0].tile_set.tile_meshes[0];
  // The tile is stored once but counted 3844 times, so the test itself stays small. The total has
  // to be summed in more than 32 bits: wrapped, it would come to 335444 and look acceptable.
  huge.vertices.resize(1'117'400);
  CaptureStderr capture;
  auto mesh = chunk.create_cpu_mesh(gpa, floor_texture, store);
  const std::string text = capture.finish();
  ASSERT_FALSE(mesh.has_value());
  EXPECT_EQ(mesh.error(), Error::ChunkMeshTooLarge);
  EXPECT_NE(text.find(error_line("create_cpu_mesh",
                                 "Chunk mesh would have 4295302740 vertices, more than 32-bit indices reach")),
            std::string::npos)
      << text;
}

TEST_F(ChunkMeshTest, RunningOutOfMemoryAtEachAllocationLeavesNothing) {
  const Chunk& chunk = generated_chunk();
  TileStore store = made_up_store(gpa);
  const std::size_t blocks_before = gpa.live_blocks();
  int failures = 0;
  // The point of failure moves on by one each round until a build gets through, so the allocations
  // of the build fail in turn.
  for (std::int64_t n = 0;; ++n) {
    gpa.fail_allocation_after(n);
    auto mesh = chunk.create_cpu_mesh(gpa, floor_texture, store);
    // Injection is switched off before the checks, which may allocate themselves.
    gpa.fail_allocation_after(-1);
    if (mesh.has_value()) break;
    EXPECT_EQ(mesh.error(), Error::OutOfMemory) << "allocation " << n;
    EXPECT_EQ(gpa.live_blocks(), blocks_before) << "allocation " << n;
    ++failures;
    // The limit ends the loop if the build keeps failing for some other reason.
    ASSERT_LT(n, 100) << "never succeeded";
  }
  // At least one failure must have been seen, or the loop has proved nothing about cleaning up.
  EXPECT_GT(failures, 0);
}

// The generated tile set, read without a device: the tile texture is given an id by hand.
TEST_F(ChunkMeshTest, IronTileSetGivesTheTotalsOfItsTiles) {
  // The lambda limits the capture to the loading, so output from the rest of the test is not
  // swallowed.
  TileSet tile_set = [&] {
    CaptureStderr capture;  // the structural dump
    return MUST(
        TileSet::load_from_path(gpa, VELL_RESOURCE_DIR "/tile_sets/iron.glb", qrend::CpuImage::default_max_dimension));
  }();
  // The mesh build refuses a tile 0 without an uploaded texture, so the loaded image is replaced
  // by an id. A tile without any image makes at() throw.
  for (CpuMesh& tile : tile_set.tile_meshes) tile.image_resources.at(0).emplace<GpuImageId>(tile_texture);
  TileStore store = TileStore::create(gpa);
  MUST(store.push(TileBase{"Iron Tile", std::move(tile_set)}));

  const Chunk& chunk = generated_chunk();
  auto mesh = chunk.create_cpu_mesh(gpa, floor_texture, store);
  ASSERT_TRUE(mesh.has_value());
  // Tile i has its top and one face per set bit, four vertices and six indices a face.
  std::size_t faces = 0;
  // Tile 13 is 1101 in binary: three sides and the top make 4 faces, hence 16 vertices and 24
  // indices. Over the chunk this is 2033 tops and 4130 sides, 6163 faces.
  for (std::uint32_t i = 0; i < 16; ++i) faces += static_cast<std::size_t>(tile_histogram[i]) * (1 + std::popcount(i));
  EXPECT_EQ(faces, 6163u);
  EXPECT_EQ(mesh->vertices.size(), 16384u + 4 * faces);
  EXPECT_EQ(mesh->indices.size(), 24576u + 6 * faces);
  // The totals are also written out: 16384 + 4 * 6163 = 41036 and 24576 + 6 * 6163 = 61554.
  EXPECT_EQ(mesh->vertices.size(), 41036u);
  EXPECT_EQ(mesh->indices.size(), 61554u);
  for (std::uint32_t index : mesh->indices) ASSERT_LT(index, mesh->vertices.size());
  expect_cell_layout(chunk, *mesh, [](std::uint32_t i) { return 4u * (1u + std::popcount(i)); });
}

// ---- Chunk manager --------------------------------------------------------------------------

TEST_F(ChunkMeshTest, ChunkManagerHoldsChunkZeroZero) {
  {
    // Both managers live in this inner scope, so their chunks are released before the block count
    // at the end.
    auto manager = chunk_manager::ChunkManager::create(gpa);
    EXPECT_EQ(gpa.live_blocks(), 0u) << "an empty manager allocates nothing";
    CaptureStderr capture;
    auto missing = manager.find_chunk({0, 0});
    const std::string text = capture.finish();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), Error::ChunkNotFound);
    EXPECT_NE(text.find("[\x1b[31mERROR\x1b[0m] chunk_manager.cpp:find_chunk - Failed to find chunk at position: 0, 0"),
              std::string::npos)
        << text;

    ASSERT_TRUE(manager.prepare_chunk().has_value());
    // Preparing again must succeed and leave the one chunk at (0, 0) instead of adding another.
    ASSERT_TRUE(manager.prepare_chunk().has_value());
    EXPECT_EQ(manager.chunks.size(), 1u);
    auto found = manager.find_chunk({0, 0});
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE((*found)->cells == generated_chunk().cells);
    EXPECT_FALSE(manager.find_chunk({1, 0}).has_value());

    // Out of memory while filling a new position: the map stays empty.
    auto second = chunk_manager::ChunkManager::create(gpa);
    gpa.fail_all_allocations(true);
    EXPECT_EQ(second.prepare_chunk().error(), Error::OutOfMemory);
    gpa.fail_all_allocations(false);
    // A failed preparation must not leave an entry without a finished chunk, which a later
    // find_chunk would hand out.
    EXPECT_TRUE(second.chunks.empty());
  }
  EXPECT_EQ(gpa.live_blocks(), 0u);
}

}  // namespace
