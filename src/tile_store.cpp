// Tile sets: picking the 16 tile meshes out of a glTF file by node name, sharing one texture.
#include "tile_store.hpp"

#include <variant>

#include <tiny_gltf.h>

#include "gltf.hpp"
#include "log.hpp"
#include "qrend/gpu_image_manager.hpp"

namespace vell::tile_store {

const std::array<std::string_view, TileSet::tile_count> tile_names{
    "tile_0", "tile_1", "tile_2",  "tile_3",  "tile_4",  "tile_5",  "tile_6",  "tile_7",
    "tile_8", "tile_9", "tile_10", "tile_11", "tile_12", "tile_13", "tile_14", "tile_15",
};

std::optional<std::size_t> TileSet::find_node(const gltf::Gltf& gltf, std::string_view name) noexcept {
  const std::vector<tinygltf::Node>& nodes = gltf.model().nodes;
  for (std::size_t node = 0; node < nodes.size(); ++node)
    if (nodes[node].mesh >= 0 && std::string_view(nodes[node].name) == name) return node;
  return std::nullopt;
}

Result<TileSet> TileSet::load_from_path(std::pmr::memory_resource& allocator, const char* path,
                                        std::uint32_t max_image_dimension) {
  gltf::Gltf gltf = TRY(gltf::Gltf::load_from_path(path));
  gltf.debug_print();
  const tinygltf::Model& model = gltf.model();
  for (const tinygltf::Node& node : model.nodes)
    if (node.mesh < 0) LOG_WARN("Node: {} mesh not found!", node.name);

  std::array<std::size_t, tile_count> nodes{};
  for (std::size_t tile_index = 0; tile_index < tile_count; ++tile_index) {
    const std::optional<std::size_t> node = find_node(gltf, tile_names[tile_index]);
    if (!node) {
      LOG_ERR("Failed to find tile with name: {} for tileset with path: {}", tile_names[tile_index], path);
      return fail(Error::MeshNotFound);
    }
    LOG_INFO("found mesh {}", tile_names[tile_index]);
    nodes[tile_index] = *node;
  }

  // Only the nodes of the 16 tiles are read. Every tile draws with tile_0's first image, so the
  // other tiles' images are never decoded: they would be released unused.
  std::array<std::optional<qrend::CpuMesh>, tile_count> tiles;
  for (std::size_t tile_index = 0; tile_index < tile_count; ++tile_index) {
    const tinygltf::Node& node = model.nodes[nodes[tile_index]];
    const qrend::ImageDecoding images = tile_index == 0 ? qrend::ImageDecoding::decode : qrend::ImageDecoding::skip;
    Result<qrend::CpuMesh> tile = qrend::CpuMesh::read_cgltf_mesh(allocator, gltf, static_cast<std::size_t>(node.mesh),
                                                                  max_image_dimension, images);
    if (!tile) {
      if (tile.error() != Error::OutOfMemory)
        LOG_ERR("Failed to read the mesh of tile: {} for tileset with path: {}", tile_names[tile_index], path);
      return fail(tile.error());
    }
    // A tile without an image has no vertices (only textured primitives give any) and would
    // leave a hole where every other tile draws with the shared texture.
    if (tile->image_resources.empty()) {
      LOG_ERR("Failed to find a texture on {} for tileset with path: {}", tile_names[tile_index], path);
      return fail(Error::TileSetHasNoTexture);
    }
    TRY(catch_oom([&] { tile->name.assign(node.name); }));
    tiles[tile_index].emplace(std::move(*tile));
  }
  return generate([&](std::size_t tile_index) { return std::move(*tiles[tile_index]); });
}

Result<TileSet> TileSet::load_from_path(std::pmr::memory_resource& allocator, const char* path,
                                        qrend::GpuDevice& gpu_device, qrend::GpuImageManager& gpu_image_manager) {
  TileSet tile_set = TRY(load_from_path(allocator, path, gpu_device.max_image_dimension_2d()));
  TRY(tile_set.tile_meshes[0].upload_images(gpu_device, gpu_image_manager));
  const qrend::GpuImageId texture = std::get<qrend::GpuImageId>(tile_set.tile_meshes[0].image_resources[0]);
  for (qrend::CpuMesh& tile : tile_set.tile_meshes)
    tile.image_resources[0].emplace<qrend::GpuImageId>(texture);  // in place of an undecoded image
  return tile_set;
}

}  // namespace vell::tile_store
