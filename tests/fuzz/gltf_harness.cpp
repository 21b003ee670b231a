// A glTF file through everything that reads one: the document loader and its structural dump,
// the CPU mesh loader and the tile-set pick by node name (the part that needs no device). What
// must hold of what they give: every mesh has something to draw, every index names a vertex,
// every vertex an image slot, every decoded image holds its pixels (tile_0 holds its own, the
// other tiles none), the tile set names its tiles as the nodes do, and nothing leaks.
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

// What nothing is uploaded here leaves: images decoded, or left undecoded where asked.
enum class Images { decoded, undecoded };

void check_mesh(const CpuMesh& mesh, Images images) {
  for (std::uint32_t index : mesh.indices) VELL_FUZZ_CHECK(index < mesh.vertices.size());
  for (const qrend::CpuMeshVertex& vertex : mesh.vertices)
    VELL_FUZZ_CHECK(vertex.image_resource_index < mesh.image_resources.size());
  for (const qrend::CpuMeshImageResource& resource : mesh.image_resources) {
    if (images == Images::undecoded) {
      VELL_FUZZ_CHECK(std::holds_alternative<qrend::UndecodedImage>(resource));
      continue;
    }
    const CpuImage* image = std::get_if<CpuImage>(&resource);
    VELL_FUZZ_CHECK(image != nullptr);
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

void read_meshes(std::pmr::memory_resource& allocator, const char* path) {
  Result<std::pmr::vector<CpuMesh>> meshes = CpuMesh::load_from_path(allocator, path, CpuImage::default_max_dimension);
  if (!meshes) {
    fuzz::check_not_out_of_memory(meshes.error());
    return;
  }
  for (const CpuMesh& mesh : *meshes) {
    VELL_FUZZ_CHECK(mesh.is_drawable());
    check_mesh(mesh, Images::decoded);
  }
}

void pick_tile_set(std::pmr::memory_resource& allocator, const char* path) {
  Result<tile_store::TileSet> tile_set =
      tile_store::TileSet::load_from_path(allocator, path, CpuImage::default_max_dimension);
  if (!tile_set) {
    fuzz::check_not_out_of_memory(tile_set.error());
    return;
  }
  for (std::size_t i = 0; i < tile_store::TileSet::tile_count; ++i) {
    const CpuMesh& tile = tile_set->tile_meshes[i];
    VELL_FUZZ_CHECK(std::string_view(tile.name) == tile_store::tile_names[i]);
    check_mesh(tile, i == 0 ? Images::decoded : Images::undecoded);
  }
  VELL_FUZZ_CHECK(!tile_set->tile_meshes[0].image_resources.empty());
}

}  // namespace

void vell::fuzz::run_one(const char* path, std::span<const std::uint8_t>) {
  GeneralPurposeAllocator gpa;
  read_document(path);
  read_meshes(gpa, path);
  pick_tile_set(gpa, path);
  check_allocator(gpa);
}
