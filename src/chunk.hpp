#pragma once
// Chunks of the tile world: 64 × 64 cells, each with a floor and perhaps a wall, and the one
// textured triangle mesh a chunk is drawn with.
//
// Cell (x, z) covers x..x+1 and z..z+1 of the floor plane y = 0. Walls are placed by a
// xoshiro256++ generator started from a fixed state, so every chunk has the same walls. The
// mesh holds a floor quad per cell (image resource 1, the floor texture) and, per wall, the
// tile mesh matching which of its four neighbours are free, lifted by 0.5 (image resource 0,
// the shared tile texture).
//
//   Chunk chunk = Chunk::create();
//   CpuMesh cpu = TRY(chunk.create_cpu_mesh(allocator, floor_image, tile_store));   // no device
//   GpuMesh gpu = TRY(chunk.create_gpu_mesh(allocator, gpu_device, gpu_image_manager,
//                                           floor_image, tile_store));             // both steps
// A chunk never changes after create; the mesh builder only reads the chunk and the store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "errors.hpp"
#include "qrend/cpu_mesh.hpp"
#include "qrend/gpu_image_id.hpp"
#include "qrend/gpu_mesh.hpp"
#include "tile_store.hpp"

namespace vell::chunk {

struct Cell {
  std::optional<tile_store::TileInstance> wall;  // present where the cell holds a wall
  bool floor = false;                            // set for every cell; every cell gets a floor
  friend bool operator==(const Cell&, const Cell&) = default;
};

// The fixed start state of the wall generator (SplitMix64 seeding of 1234).
inline constexpr std::uint64_t wall_generator_state[4] = {0xBB0CF61B2F181CDBULL, 0x97C7A1364DF06524ULL,
                                                          0x33BEFAE49BC025DAULL, 0x4E6241F252D0A033ULL};

// Bits of a wall's tile mesh index: the sides whose neighbour is free.
enum OpenSide : std::uint32_t {
  open_nz = 1,  // -z
  open_px = 2,  // +x
  open_pz = 4,  // +z
  open_nx = 8,  // -x
};

// One floor quad: four vertices and two triangles (0, 2, 1) and (1, 2, 3).
struct TexturedPlane {
  std::array<qrend::CpuMeshVertex, 4> vertices;
  std::array<std::uint32_t, 6> indices;
};

// The quad covering (x, z)..(x + 1, z + 1) at `height`, facing up, all its vertices using image
// resource `cpu_mesh_image_index`.
TexturedPlane create_textured_plane(std::int64_t x, std::int64_t z, std::int64_t height,
                                    std::uint32_t cpu_mesh_image_index) noexcept;

// Appends every index of `source` plus `offset`. The caller keeps the sums within 32 bits.
// OutOfMemory when `destination` cannot grow (it is unchanged then).
Result<> append_with_offset(std::pmr::vector<std::uint32_t>& destination, std::span<const std::uint32_t> source,
                            std::uint32_t offset);

struct Chunk {
  static constexpr std::int32_t width = 64;   // cells along x
  static constexpr std::int32_t height = 64;  // cells along z
  static constexpr std::size_t cell_count = std::size_t{width} * height;

  // Cell (x, z) is cells[z * width + x]: along x first, row z = 0 first.
  std::array<Cell, cell_count> cells;

  // A chunk with its walls placed from a fresh generator: one draw per cell, a wall of tile
  // kind 0 where the draw's lowest bit is 1.
  static Chunk create() noexcept;

  // ChunkLocalPositionOutOfBounds when either coordinate is outside 0..63.
  Result<Cell> get_cell_by_local_position(std::int32_t local_x, std::int32_t local_z) const noexcept;
  // Outside the chunk counts as no wall.
  bool cell_has_wall(std::int32_t local_x, std::int32_t local_z) const noexcept;
  // The OpenSide bits of the cell: which neighbours hold no wall. For a wall, the index of its
  // tile mesh in the tile set.
  std::uint32_t open_sides(std::int32_t local_x, std::int32_t local_z) const noexcept;

  // The chunk's mesh, on the CPU: no name, its vertices and indices, and two image resources:
  // 0 = the tile texture (image resource 0 of tile 0 of tile kind 0), 1 = `floor_gpu_image_id`.
  // Errors: TileBaseNotFound (an empty store, or a wall naming a kind the store does not
  // hold), TileSetHasNoTexture (tile kind 0's tile 0 holds no uploaded image),
  // ChunkMeshTooLarge (more vertices than 32-bit indices reach), OutOfMemory. Each is found
  // before anything is built.
  Result<qrend::CpuMesh> create_cpu_mesh(std::pmr::memory_resource& allocator, qrend::GpuImageId floor_gpu_image_id,
                                         const tile_store::TileStore& tile_store) const;

  // create_cpu_mesh, then GpuMesh::create with the renderer's device and image manager; the
  // CPU mesh is released either way. Errors: those of both.
  Result<qrend::GpuMesh> create_gpu_mesh(std::pmr::memory_resource& allocator, qrend::GpuDevice& gpu_device,
                                         qrend::GpuImageManager& gpu_image_manager,
                                         qrend::GpuImageId floor_gpu_image_id,
                                         const tile_store::TileStore& tile_store) const;
};

}  // namespace vell::chunk
