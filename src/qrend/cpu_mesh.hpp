#pragma once
// Triangle meshes in main memory, read from glTF documents.
//
// All textured primitives of one glTF mesh merge into one indexed mesh; each vertex carries
// the slot of its primitive's base colour texture among the mesh's distinct textures, and
// each of those textures is decoded into a CpuImage the mesh owns until upload_images turns
// it into a GpuImageId. Node transforms, materials' factors, samplers and primitive modes are
// not applied (every primitive is taken as a triangle list).
//
//   auto meshes = TRY(CpuMesh::load_from_path(allocator, "model.glb", max_dimension));  // one per glTF mesh
//   TRY(meshes[0].upload_images(gpu_device, gpu_image_manager));
//   (destroying the list destroys every mesh with the allocator it came from)
// A reader that knows which meshes it needs (the tile sets) opens the document itself and
// reads them with read_cgltf_mesh, decoding only the images it will use.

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

// An image of a mesh read without decoding its images: it has its slot, and nothing else.
struct UndecodedImage {};

// One image of a mesh: a decoded CpuImage the mesh owns (alternative 0), the id of an image
// living in the image manager (alternative 1), or an image left undecoded (alternative 2:
// never uploaded, never drawn). Destroying it frees the pixels.
using CpuMeshImageResource = std::variant<CpuImage, GpuImageId, UndecodedImage>;

// Whether a mesh read decodes the images of its textures or only gives them their slots.
enum class ImageDecoding : std::uint8_t { decode, skip };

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

  // One mesh per glTF mesh, in document order; meshes that fail to read are left out, and so
  // are meshes with nothing to draw (no textured primitive with vertices and indices: a GPU
  // mesh cannot be empty), with a WARN line naming them. Each image side is at most
  // `max_image_dimension` pixels. Errors: those of Gltf::load_from_path,
  // ModelLoaderTooFewMeshes, OutOfMemory (also when reading a mesh runs out of memory).
  static Result<std::pmr::vector<CpuMesh>> load_from_path(std::pmr::memory_resource& allocator, const char* path,
                                                          std::uint32_t max_image_dimension);

  // Mesh `mesh` of the document, its textures decoded (each side at most `max_image_dimension`)
  // or, with ImageDecoding::skip, left undecoded in their slots. A mesh whose primitives are all
  // skipped reads as a mesh with no vertices, indices or images.
  // Errors: ModelLoderAttributeNotFound, CpuMeshAttributesHaveDifferentCounts,
  // ModelLoaderPrimitiveHasNoMaterial, ModelLoaderReadBufferViaAccessorError,
  // ModelLoaderIndexOutOfRange, OutOfMemory, or those of CpuImage::load_from_cgltf_texture.
  static Result<CpuMesh> read_cgltf_mesh(std::pmr::memory_resource& allocator, const gltf::Gltf& gltf, std::size_t mesh,
                                         std::uint32_t max_image_dimension, ImageDecoding image_decoding);

  // Something to draw: at least one vertex and one index (GPU buffers cannot be empty).
  bool is_drawable() const noexcept { return !vertices.empty() && !indices.empty(); }

  // Uploads every CpuImage slot and turns it into its GpuImageId; on failure earlier slots stay
  // converted and later ones untouched.
  Result<> upload_images(GpuDevice& gpu_device, GpuImageManager& gpu_image_manager);

  // Releases everything now (the destructor does the same).
  void destroy() noexcept;
};

}  // namespace vell::qrend
