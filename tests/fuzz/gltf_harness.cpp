// A glTF file through everything that reads one: the document loader and its structural dump,
// both CPU mesh readers and the tile-set pick by node name (the part that needs no device).
// What must hold of what they give: every index names a vertex, every vertex an image slot,
// every image holds its pixels, the tile set names its tiles as the nodes do, and nothing leaks.
#include <string_view>
#include <variant>

#include <tiny_gltf.h>

#include "gltf.hpp"
#include "harness.hpp"
#include "qrend/cpu_mesh.hpp"
#include "tile_store.hpp"

using namespace vell;
using qrend::CpuImage;
using qrend::CpuMesh;

namespace {

void check_image(const CpuImage& image) {
  VELL_FUZZ_CHECK(image.data.size() == std::size_t{4} * image.width * image.height);
  VELL_FUZZ_CHECK(std::uint64_t{image.width} * image.height < CpuImage::max_pixels);
}

void check_mesh(const CpuMesh& mesh) {
  for (std::uint32_t index : mesh.indices) VELL_FUZZ_CHECK(index < mesh.vertices.size());
  for (const qrend::CpuMeshVertex& vertex : mesh.vertices)
    VELL_FUZZ_CHECK(vertex.image_resource_index < mesh.image_resources.size());
  for (const qrend::CpuMeshImageResource& resource : mesh.image_resources) {
    const CpuImage* image = std::get_if<CpuImage>(&resource);
    VELL_FUZZ_CHECK(image != nullptr);  // nothing is uploaded here
    check_image(*image);
  }
}

void check_document(const gltf::Gltf& document) {
  const tinygltf::Model& model = document.model();
  for (std::size_t m = 0; m < model.meshes.size(); ++m)
    for (std::size_t p = 0; p < model.meshes[m].primitives.size(); ++p) {
      const auto attributes = document.attributes(m, p);
      VELL_FUZZ_CHECK(attributes.size() == model.meshes[m].primitives[p].attributes.size());
      for (const gltf::PrimitiveAttribute& attribute : attributes)
        VELL_FUZZ_CHECK(attribute.accessor >= 0 &&
                        static_cast<std::size_t>(attribute.accessor) < model.accessors.size());
    }
}

void read_document(const char* path) {
  Result<gltf::Gltf> document = gltf::Gltf::load_from_path(path);
  if (!document) {
    fuzz::check_not_out_of_memory(document.error());
    return;
  }
  check_document(*document);
  document->debug_print();
}

// One of the two mesh readers.
using MeshLoader = Result<std::pmr::vector<CpuMesh>> (*)(std::pmr::memory_resource&, const char*);

void read_meshes(MeshLoader load, std::pmr::memory_resource& allocator, const char* path) {
  Result<std::pmr::vector<CpuMesh>> meshes = load(allocator, path);
  if (!meshes) {
    fuzz::check_not_out_of_memory(meshes.error());
    return;
  }
  for (const CpuMesh& mesh : *meshes) check_mesh(mesh);
}

void pick_tile_set(std::pmr::memory_resource& allocator, const char* path) {
  Result<tile_store::TileSet> tile_set = tile_store::TileSet::load_from_path(allocator, path);
  if (!tile_set) {
    fuzz::check_not_out_of_memory(tile_set.error());
    return;
  }
  for (std::size_t i = 0; i < tile_store::TileSet::tile_count; ++i) {
    const CpuMesh& tile = tile_set->tile_meshes[i];
    VELL_FUZZ_CHECK(std::string_view(tile.name) == tile_store::tile_names[i]);
    check_mesh(tile);
  }
  VELL_FUZZ_CHECK(!tile_set->tile_meshes[0].image_resources.empty());
}

}  // namespace

void vell::fuzz::run_one(const char* path, std::span<const std::uint8_t>) {
  GeneralPurposeAllocator gpa;
  read_document(path);
  read_meshes(&CpuMesh::load_from_path, gpa, path);
  read_meshes(&CpuMesh::load_from_path_by_nodes, gpa, path);
  pick_tile_set(gpa, path);
  check_allocator(gpa);
}
