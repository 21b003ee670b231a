#pragma once
// The tile world's kinds of wall: TileBase (one kind, held once in the tile store), its TileSet
// of 16 wall meshes read from a glTF file, and TileInstance (a placed wall: only its kind's id).
//
// Tile set mesh i is the node named "tile_<i>" and is drawn for a wall whose open sides are the
// set bits of i (bit 0: -z, bit 1: +x, bit 2: +z, bit 3: -x). All 16 share one texture: the
// first image of "tile_0", uploaded to the image manager while the set loads and then held by
// every tile as image resource 0, by id. Only the 16 tile nodes are read, and only tile_0's
// images are decoded: the other tiles' images would never be used.
//
//   TileStore tile_store = TileStore::create(allocator);
//   TileSet tile_set = TRY(TileSet::load_from_path(allocator, path, gpu_device, gpu_image_manager));
//   (or TileSet::load_from_path(allocator, path, max_image_dimension): the same pick without the upload)
//   TRY(tile_store.push(TileBase{"Iron Tile", std::move(tile_set)}));   // failure: the set is freed
//   (destroying the store destroys every tile set; their texture stays in the image manager)

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "flyweight_store.hpp"
#include "qrend/cpu_mesh.hpp"

namespace vell::gltf {
class Gltf;
}
namespace vell::qrend {
struct GpuDevice;
struct GpuImageManager;
}  // namespace vell::qrend

namespace vell::tile_store {

struct TileSet {
  static constexpr std::size_t tile_count = 16;

  // Entry i is the mesh of node "tile_<i>"; owned, with everything the meshes hold.
  std::array<qrend::CpuMesh, tile_count> tile_meshes;

  // The set of make_tile(0), ..., make_tile(15), each a CpuMesh returned by value.
  template <class MakeTile>
  static TileSet generate(MakeTile&& make_tile) {
    return [&]<std::size_t... i>(std::index_sequence<i...>) { return TileSet{{make_tile(i)...}}; }
    (std::make_index_sequence<tile_count>{});
  }

  // Reads the 16 tiles of the glTF file at `path` by node name and uploads the first image of
  // "tile_0" as the shared texture. Errors: those of Gltf::load_from_path; MeshNotFound (no node
  // of a tile's name has a mesh); those of CpuMesh::read_cgltf_mesh (a tile's mesh cannot be
  // read); TileSetHasNoTexture (a tile has no image); those of CpuMesh::upload_images. Nothing
  // the load allocated is left on failure; images already uploaded stay in the image manager.
  static Result<TileSet> load_from_path(std::pmr::memory_resource& allocator, const char* path,
                                        qrend::GpuDevice& gpu_device, qrend::GpuImageManager& gpu_image_manager);
  // The half of the load above that needs no device: the 16 tiles picked by node name, tile_0
  // holding its decoded images (each side at most `max_image_dimension`) and the others their
  // images undecoded, and the check that each has one. Same errors and log lines (it carries
  // the same name, which every line it logs shows), without the upload's.
  static Result<TileSet> load_from_path(std::pmr::memory_resource& allocator, const char* path,
                                        std::uint32_t max_image_dimension);

  // The first node of the document, in node order, whose name is exactly `name` and that has a
  // mesh; none if there is no such node.
  static std::optional<std::size_t> find_node(const gltf::Gltf& gltf, std::string_view name) noexcept;
};

// The node name of each tile, "tile_0" to "tile_15".
extern const std::array<std::string_view, TileSet::tile_count> tile_names;

struct TileBase {
  std::string_view name;  // display name of the kind; a constant text, not owned
  TileSet tile_set;
};

using TileStore = FlyweightStore<TileBase>;

struct TileInstance {
  TileStore::Id base_id;  // the wall's kind
  friend bool operator==(TileInstance, TileInstance) = default;
};

}  // namespace vell::tile_store
