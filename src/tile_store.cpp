// Tile sets: picking the 16 tile meshes out of a glTF file by node name, sharing one texture.
#include "tile_store.hpp"

#include <variant>

#include "log.hpp"
#include "qrend/gpu_image_manager.hpp"

namespace vell::tile_store {

const std::array<std::string_view, TileSet::tile_count> tile_names{
    "tile_0", "tile_1", "tile_2",  "tile_3",  "tile_4",  "tile_5",  "tile_6",  "tile_7",
    "tile_8", "tile_9", "tile_10", "tile_11", "tile_12", "tile_13", "tile_14", "tile_15",
};

qrend::CpuMesh* TileSet::find_mesh(std::span<qrend::CpuMesh> meshes, std::string_view name) noexcept {
  for (qrend::CpuMesh& mesh : meshes)
    if (std::string_view(mesh.name) == name) return &mesh;
  return nullptr;
}

Result<TileSet> TileSet::load_from_path(std::pmr::memory_resource& allocator, const char* path) {
  // Every mesh of the file: those not moved into the set below are released with the list.
  std::pmr::vector<qrend::CpuMesh> meshes = TRY(qrend::CpuMesh::load_from_path_by_nodes(allocator, path));

  std::array<qrend::CpuMesh*, tile_count> found{};
  for (std::size_t tile_index = 0; tile_index < tile_count; ++tile_index) {
    found[tile_index] = find_mesh(meshes, tile_names[tile_index]);
    if (found[tile_index] == nullptr) {
      LOG_ERR("Failed to find tile with name: {} for tileset with path: {}", tile_names[tile_index], path);
      return fail(Error::MeshNotFound);
    }
    LOG_INFO("found mesh {}", tile_names[tile_index]);
  }
  // The texture every tile shares is tile_0's first image, and every tile draws with it: a tile
  // without an image has no vertices (only textured primitives give any) and would leave a hole.
  for (std::size_t tile_index = 0; tile_index < tile_count; ++tile_index) {
    if (found[tile_index]->image_resources.empty()) {
      LOG_ERR("Failed to find a texture on {} for tileset with path: {}", tile_names[tile_index], path);
      return fail(Error::TileSetHasNoTexture);
    }
  }

  // Moved out of the list: the list keeps empty husks, so no mesh is released twice.
  return generate([&](std::size_t tile_index) { return std::move(*found[tile_index]); });
}

Result<TileSet> TileSet::load_from_path(std::pmr::memory_resource& allocator, const char* path,
                                        qrend::GpuDevice& gpu_device, qrend::GpuImageManager& gpu_image_manager) {
  TileSet tile_set = TRY(load_from_path(allocator, path));
  TRY(tile_set.tile_meshes[0].upload_images(gpu_device, gpu_image_manager));
  const qrend::GpuImageId texture = std::get<qrend::GpuImageId>(tile_set.tile_meshes[0].image_resources[0]);
  for (qrend::CpuMesh& tile : tile_set.tile_meshes)
    tile.image_resources[0].emplace<qrend::GpuImageId>(texture);  // frees a decoded copy's pixels
  return tile_set;
}

}  // namespace vell::tile_store
