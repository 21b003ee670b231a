#pragma once
// GpuMesh: a mesh in GPU memory, drawn by the mesh pipeline through the vertex buffer's
// device address (no vertex input state) and a 32-bit index buffer.
//
// Call order: GpuMesh::create(allocator, device, image manager, cpu mesh) uploads the CPU
// mesh's images, packs its vertices into GpuMeshVertex records and copies vertices and
// indices through one staging buffer in one blocking submission → draw → destroy() (or the
// destructor). The caller keeps and destroys the CpuMesh. The mesh owns its two buffers,
// not the images its vertices name (those stay in the image manager). Move-only.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "errors.hpp"
#include "maths.hpp"
#include "qrend/gpu_buffer.hpp"

namespace vell::qrend {

struct GpuDevice;
struct GpuImageManager;
struct CpuMesh;

// The GPU record of one vertex; element i lies at vertex_buffer_address + 64 × i.
struct GpuMeshVertex {
  maths::PackedV3f32 position;  // model space
  float uv_x;                   // texture coordinate u
  maths::PackedV3f32 normal;
  float uv_y;                 // texture coordinate v (not flipped)
  maths::V4f32 colour;        // r, g, b, a
  std::uint32_t image_index;  // element of the image manager's bindless image array
  std::uint32_t reserved[3];  // always zero
};

static_assert(sizeof(GpuMeshVertex) == 64);
static_assert(alignof(GpuMeshVertex) == 4);
static_assert(offsetof(GpuMeshVertex, position) == 0);
static_assert(offsetof(GpuMeshVertex, uv_x) == 12);
static_assert(offsetof(GpuMeshVertex, normal) == 16);
static_assert(offsetof(GpuMeshVertex, uv_y) == 28);
static_assert(offsetof(GpuMeshVertex, colour) == 32);
static_assert(offsetof(GpuMeshVertex, image_index) == 48);
static_assert(offsetof(GpuMeshVertex, reserved) == 52);

template <>
struct GpuBufferElementName<GpuMeshVertex> {
  static constexpr std::string_view value = "qrend.gpu_mesh.GpuMeshVertex";
};

struct GpuMesh {
  GpuBuffer<GpuMeshVertex> vertex_buffer;   // one record per CPU vertex, same order; host-visible
  GpuBuffer<std::uint32_t> index_buffer;    // the CPU indices unchanged; num_elements = draw count
  std::uint64_t vertex_buffer_address = 0;  // device address of vertex_buffer

  GpuMesh() = default;
  GpuMesh(GpuMesh&&) noexcept = default;
  GpuMesh& operator=(GpuMesh&& other) noexcept;
  GpuMesh(const GpuMesh&) = delete;
  GpuMesh& operator=(const GpuMesh&) = delete;
  ~GpuMesh() { destroy(); }

  // Errors: VmaCreateBufferError (also for a mesh without vertices or indices), OutOfMemory,
  // VerticesCopyFailure, GpuMeshInvalidImageResource (a vertex naming a missing image slot,
  // or a slot still holding pixels after the image upload), and the errors of the image
  // upload and of the immediate submission. A failure leaves no buffer behind; images
  // uploaded before it stay in the image manager.
  static Result<GpuMesh> create(std::pmr::memory_resource& allocator, GpuDevice& gpu_device,
                                GpuImageManager& gpu_image_manager, CpuMesh& cpu_mesh);

  // The two steps of create.
  static Result<GpuMesh> allocate(GpuDevice& gpu_device, std::uint64_t num_vertices, std::uint64_t num_indices);
  Result<> upload(std::pmr::memory_resource& allocator, GpuDevice& gpu_device, GpuImageManager& gpu_image_manager,
                  CpuMesh& cpu_mesh);

  // Vertex buffer, then index buffer. Idempotent.
  void destroy() noexcept;
};

}  // namespace vell::qrend
