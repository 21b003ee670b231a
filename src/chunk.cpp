// Chunks: wall placement, cell access, and the chunk mesh of floor quads and wall tiles.
#include "chunk.hpp"

#include <limits>
#include <variant>

#include "log.hpp"
#include "sprite_manager.hpp"

namespace vell::chunk {

using qrend::CpuMesh;
using qrend::CpuMeshVertex;

// ---- Floor quads and index lists ------------------------------------------------------------

TexturedPlane create_textured_plane(std::int64_t x, std::int64_t z, std::int64_t height,
                                    std::uint32_t cpu_mesh_image_index) noexcept {
  // Whole numbers up to 2^24 convert to float exactly; the chunk mesh passes cell coordinates 0 to
  // 63.
  const float x0 = static_cast<float>(x);
  const float z0 = static_cast<float>(z);
  const float y = static_cast<float>(height);
  // The same dx and dz serve as corner offset and texture coordinate, so each quad shows its image
  // once, whole. With x = 5 and z = 2, vertex(1, 0) lies at (6, y, 2) with uv (1, 0).
  auto vertex = [&](float dx, float dz) {
    return CpuMeshVertex{
        .position = {x0 + dx, y, z0 + dz},
        .normal = {0, 1, 0},
        .colour = {1, 1, 1, 1},
        .uv = {dx, dz},
        .image_resource_index = cpu_mesh_image_index,
    };
  };
  // Both triangles wind so that their cross product points to +y, in agreement with the stored
  // normal. They share the diagonal from vertex 1 to vertex 2; reordering the vertices means
  // reordering the indices too.
  return TexturedPlane{
      .vertices = {vertex(0, 0), vertex(1, 0), vertex(0, 1), vertex(1, 1)},
      .indices = {0, 2, 1, 1, 2, 3},
  };
}

Result<> append_with_offset(std::pmr::vector<std::uint32_t>& destination, std::span<const std::uint32_t> source,
                            std::uint32_t offset) {
  // The old size marks where the appended tail starts, so indices already present are not shifted
  // a second time. Appending {0, 2, 1} with offset 4 adds 4, 6, 5.
  const std::size_t start = destination.size();
  // Growing is the only step that can fail, and it comes before any value is changed.
  TRY(catch_oom([&] { destination.insert(destination.end(), source.begin(), source.end()); }));
  for (std::size_t i = start; i < destination.size(); ++i) destination[i] += offset;
  return {};
}

namespace {

// Appends copies of `source` moved by `offset`.
Result<> append_moved_vertices(std::pmr::vector<CpuMeshVertex>& destination, std::span<const CpuMeshVertex> source,
                               maths::V3f32 offset) {
  const std::size_t start = destination.size();
  TRY(catch_oom([&] { destination.insert(destination.end(), source.begin(), source.end()); }));
  // Only the position changes. A pure shift leaves normals valid, and colour, uv and image index
  // stay as the source had them.
  for (std::size_t i = start; i < destination.size(); ++i)
    destination[i].position = destination[i].position.add(offset);
  return {};
}

// These two undo z * width + x: index 130 gives x = 130 % 64 = 2 and z = 130 / 64 = 2.
std::int32_t cell_x_of(std::size_t cell_index) noexcept { return static_cast<std::int32_t>(cell_index % Chunk::width); }
std::int32_t cell_z_of(std::size_t cell_index) noexcept { return static_cast<std::int32_t>(cell_index / Chunk::width); }

}  // namespace

// ---- Cells ----------------------------------------------------------------------------------

Chunk Chunk::create() noexcept {
  sprite_manager::Xoshiro256 prng(wall_generator_state);
  Chunk chunk;
  // Index order decides which draw a cell gets, so another loop order or an extra draw would
  // change the whole wall layout.
  for (Cell& cell : chunk.cells) {
    // One draw per cell, wall or not.
    if ((prng.next() & 1) != 0) cell.wall = tile_store::TileInstance{.base_id = {0}};
    cell.floor = true;
  }
  return chunk;
}

Result<Cell> Chunk::get_cell_by_local_position(std::int32_t local_x, std::int32_t local_z) const noexcept {
  // Tested while still signed: -1 would turn into a huge index after the cast, and x = 64 in row 0
  // would silently read cell (0, 1).
  if (local_x < 0 || local_x >= width || local_z < 0 || local_z >= height)
    return fail(Error::ChunkLocalPositionOutOfBounds);
  return cells[static_cast<std::size_t>(local_z) * width + static_cast<std::size_t>(local_x)];
}

// A failed lookup becomes false here, which lets open_sides probe past the border without checks
// of its own.
bool Chunk::cell_has_wall(std::int32_t local_x, std::int32_t local_z) const noexcept {
  Result<Cell> cell = get_cell_by_local_position(local_x, local_z);
  return cell.has_value() && cell->wall.has_value();
}

// The result lies in 0..15. A wall at (0, 0) with walls at (1, 0) and (0, 1) has only its -z and
// -x sides open, giving 1 + 8 = 9.
std::uint32_t Chunk::open_sides(std::int32_t local_x, std::int32_t local_z) const noexcept {
  std::uint32_t sides = 0;
  if (!cell_has_wall(local_x, local_z - 1)) sides |= open_nz;
  if (!cell_has_wall(local_x + 1, local_z)) sides |= open_px;
  if (!cell_has_wall(local_x, local_z + 1)) sides |= open_pz;
  if (!cell_has_wall(local_x - 1, local_z)) sides |= open_nx;
  return sides;
}

// ---- The chunk mesh -------------------------------------------------------------------------

namespace {

// The tile mesh of the wall in a cell, whose kind the store holds.
const CpuMesh& wall_tile_mesh(const Chunk& chunk, const tile_store::TileStore& tile_store, std::size_t cell_index) {
  // Neither the optional nor the kind index is checked here. The counting loop in create_cpu_mesh
  // tests both before its call, and the building loop relies on that.
  const tile_store::TileBase& kind = tile_store.base_items[chunk.cells[cell_index].wall->base_id.index];
  return kind.tile_set.tile_meshes[chunk.open_sides(cell_x_of(cell_index), cell_z_of(cell_index))];
}

}  // namespace

Result<CpuMesh> Chunk::create_cpu_mesh(std::pmr::memory_resource& allocator, qrend::GpuImageId floor_gpu_image_id,
                                       const tile_store::TileStore& tile_store) const {
  // Everything is checked and counted before anything is built: the store is only read in
  // range, and a mesh past what 32-bit indices reach gets no index at all.
  const auto& kinds = tile_store.base_items;
  // Needed even for a chunk without walls, because the tile texture is read from kind 0 in any
  // case.
  if (kinds.empty()) {
    LOG_ERR("Tile store is empty: the chunk mesh takes its tile texture from tile kind 0");
    return fail(Error::TileBaseNotFound);
  }
  const CpuMesh& texture_tile = kinds[0].tile_set.tile_meshes[0];
  // An empty resource list and a resource of another type both end as null, so one test below
  // covers them. The pointer refers into the store, which must stay unchanged until the image is
  // copied at the end.
  const auto* tile_texture =
      texture_tile.image_resources.empty() ? nullptr : std::get_if<qrend::GpuImageId>(&texture_tile.image_resources[0]);
  if (tile_texture == nullptr) {
    LOG_ERR("Tile kind 0 has no uploaded texture on tile_0");
    return fail(Error::TileSetHasNoTexture);
  }

  // The totals must match what the building loop appends. A chunk without walls comes to 4096 * 4
  // = 16384 vertices and 4096 * 6 = 24576 indices.
  std::size_t total_vertices = 0;
  std::size_t total_indices = 0;
  for (std::size_t cell_index = 0; cell_index < cell_count; ++cell_index) {
    total_vertices += 4;
    total_indices += 6;
    const std::optional<tile_store::TileInstance>& wall = cells[cell_index].wall;
    if (!wall) continue;
    if (wall->base_id.index >= kinds.size()) {
      LOG_ERR("Wall at {}, {} names tile kind {}, but the tile store holds {}", cell_x_of(cell_index),
              cell_z_of(cell_index), wall->base_id.index, kinds.size());
      return fail(Error::TileBaseNotFound);
    }
    const CpuMesh& tile = wall_tile_mesh(*this, tile_store, cell_index);
    total_vertices += tile.vertices.size();
    total_indices += tile.indices.size();
  }
  // This bound is what makes the casts of mesh.vertices.size() to 32 bits below lossless.
  if (total_vertices > std::numeric_limits<std::uint32_t>::max()) {
    LOG_ERR("Chunk mesh would have {} vertices, more than 32-bit indices reach", total_vertices);
    return fail(Error::ChunkMeshTooLarge);
  }

  CpuMesh mesh(allocator);
  // Reserving the exact totals means the appends below find their room ready and do not
  // reallocate.
  TRY(catch_oom([&] {
    mesh.vertices.reserve(total_vertices);
    mesh.indices.reserve(total_indices);
    mesh.image_resources.reserve(2);
  }));
  // Per cell, in index order: its floor quad, then its wall's tile.
  for (std::size_t cell_index = 0; cell_index < cell_count; ++cell_index) {
    const std::int32_t cell_x = cell_x_of(cell_index);
    const std::int32_t cell_z = cell_z_of(cell_index);
    const TexturedPlane plane = create_textured_plane(cell_x, cell_z, 0, 1);
    // Indices go in before their vertices, because the current vertex count is the number the
    // first new vertex will get. If cell 0 has no wall, the quad of cell 1 gets 4, 6, 5, 5, 6, 7.
    TRY(append_with_offset(mesh.indices, plane.indices, static_cast<std::uint32_t>(mesh.vertices.size())));
    TRY(append_moved_vertices(mesh.vertices, plane.vertices, {0, 0, 0}));

    if (!cells[cell_index].wall) continue;
    const CpuMesh& tile = wall_tile_mesh(*this, tile_store, cell_index);
    // The size is read again since it now includes this cell's floor quad.
    TRY(append_with_offset(mesh.indices, tile.indices, static_cast<std::uint32_t>(mesh.vertices.size())));
    TRY(append_moved_vertices(mesh.vertices, tile.vertices,
                              {static_cast<float>(cell_x), 0.5f, static_cast<float>(cell_z)}));
  }
  // Room reserved: no throw.
  mesh.image_resources.emplace_back(std::in_place_type<qrend::GpuImageId>, *tile_texture);
  // Must stay second: the floor quads were built with image index 1.
  mesh.image_resources.emplace_back(std::in_place_type<qrend::GpuImageId>, floor_gpu_image_id);
  return mesh;
}

Result<qrend::GpuMesh> Chunk::create_gpu_mesh(std::pmr::memory_resource& allocator, qrend::GpuDevice& gpu_device,
                                              qrend::GpuImageManager& gpu_image_manager,
                                              qrend::GpuImageId floor_gpu_image_id,
                                              const tile_store::TileStore& tile_store) const {
  // A failure returns here, before the device or the image manager is used.
  CpuMesh cpu_chunk_mesh = TRY(create_cpu_mesh(allocator, floor_gpu_image_id, tile_store));
  return qrend::GpuMesh::create(allocator, gpu_device, gpu_image_manager, cpu_chunk_mesh);
}

}  // namespace vell::chunk
