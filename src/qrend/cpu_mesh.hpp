#pragma once
// Triangle meshes in main memory, read from glTF documents.
//
// All textured primitives of one glTF mesh merge into one indexed mesh; each vertex carries
// the slot of its primitive's base colour texture among the mesh's distinct textures, and
// each of those textures is decoded into a CpuImage the mesh owns until upload_images turns
// it into a GpuImageId. Node transforms, materials' factors, samplers and primitive modes are
// not applied (every primitive is taken as a triangle list).
//
//   auto meshes = TRY(CpuMesh::load_from_path(allocator, "model.glb"));    // one per glTF mesh
//   auto tiles  = TRY(CpuMesh::load_from_path_by_nodes(allocator, path)); // one per node
//   TRY(meshes[0].upload_images(gpu_device, gpu_image_manager));
//   (destroying the list destroys every mesh with the allocator it came from)

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "maths.hpp"
#include "qrend/cpu_image.hpp"
#include "qrend/gpu_image_id.hpp"

namespace vell::gltf {
class Gltf;
}

namespace vell::qrend {

struct GpuDevice;
struct GpuImageManager;

struct CpuMeshVertex {
  maths::V3f32 position;               // model space, no node transform
  maths::V3f32 normal;                 // as stored in the file
  maths::V4f32 colour;                 // (1, 1, 1, 1) for vertices read from glTF
  maths::V2f32 uv;                     // as stored (v not flipped)
  std::uint32_t image_resource_index;  // slot in the mesh's image_resources
};

// One image of a mesh: a decoded CpuImage the mesh owns (alternative 0, "CpuUniqueImage"), or
// the id of an image living in the image manager (alternative 1). Destroying it frees the pixels.
using CpuMeshImageResource = std::variant<CpuImage, GpuImageId>;

struct CpuMesh {
  std::pmr::string name;                                   // glTF mesh or node name, may be empty
  std::pmr::vector<CpuMeshVertex> vertices;                // primitive by primitive
  std::pmr::vector<std::uint32_t> indices;                 // triangle list; every index < vertices.size()
  std::pmr::vector<CpuMeshImageResource> image_resources;  // distinct images in first-use order
  std::pmr::memory_resource* allocator = nullptr;          // every array above comes from it

  explicit CpuMesh(std::pmr::memory_resource& allocator_)
      : name(&allocator_),
        vertices(&allocator_),
        indices(&allocator_),
        image_resources(&allocator_),
        allocator(&allocator_) {}

  // One mesh per glTF mesh, in document order; meshes that fail to read are left out.
  // Errors: those of Gltf::load_from_path, ModelLoaderTooFewMeshes, OutOfMemory, and any error
  // of reading a mesh that means memory ran out.
  static Result<std::pmr::vector<CpuMesh>> load_from_path(std::pmr::memory_resource& allocator, const char* path);
  // One mesh per node that has one, named after the node, in node order.
  static Result<std::pmr::vector<CpuMesh>> load_from_path_by_nodes(std::pmr::memory_resource& allocator,
                                                                   const char* path);

  // Errors: ModelLoderAttributeNotFound, CpuMeshAttributesHaveDifferentCounts,
  // ModelLoaderPrimitiveHasNoMaterial, ModelLoaderReadBufferViaAccessorError,
  // ModelLoaderIndexOutOfRange, OutOfMemory, or those of CpuImage::load_from_cgltf_texture.
  static Result<CpuMesh> read_cgltf_mesh(std::pmr::memory_resource& allocator, const gltf::Gltf& gltf,
                                         std::size_t mesh);

  // Uploads every CpuImage slot and turns it into its GpuImageId; on failure earlier slots stay
  // converted and later ones untouched.
  Result<> upload_images(GpuDevice& gpu_device, GpuImageManager& gpu_image_manager);

  // Releases everything now (the destructor does the same).
  void destroy() noexcept;
};

}  // namespace vell::qrend
