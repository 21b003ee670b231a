#pragma once
// The mesh pipeline: draws every GPU mesh of the renderer context with the camera's matrices.
// Triangle lists, depth test on, one indexed draw per mesh; the vertex shader fetches each
// GpuMeshVertex through the vertex-buffer address pushed with the mesh.
//
//   MeshPipeline mesh_pipeline = TRY(MeshPipeline::create(device, allocator, extent, format, layout));
//   each frame, inside dynamic rendering:  mesh_pipeline.draw(cmd, image_manager, meshes, constants);
//   mesh_pipeline.destroy();  (or the destructor)

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include <vulkan/vulkan.h>

#include "camera.hpp"
#include "errors.hpp"
#include "qrend/pipeline.hpp"

namespace vell::qrend {

struct GpuImageManager;
struct GpuMesh;

inline constexpr std::string_view mesh_vertex_shader_path = "../resources/shaders/vertex.spv";
inline constexpr std::string_view mesh_fragment_shader_path = "../resources/shaders/fragment.spv";

}  // namespace vell::qrend

namespace vell::qrend::mesh_pipeline {

// Pushed whole (160 bytes) at offset 0 for the vertex and fragment stages with every mesh.
struct PushConstants {
  std::uint64_t vertex_buffer_address = 0;     // device address of the mesh's GpuMeshVertex array
  camera::CameraConstants camera_constants{};  // 8-151; its 4 unused bytes (148-151) are zero
  std::uint8_t unused[8] = {};                 // 152-159, zero

  static PushConstants make(std::uint64_t vertex_buffer_address,
                            const camera::CameraConstants& camera_constants) noexcept;
};

static_assert(sizeof(PushConstants) == 160);
static_assert(offsetof(PushConstants, vertex_buffer_address) == 0);
static_assert(offsetof(PushConstants, camera_constants) == 8);
static_assert(offsetof(PushConstants, camera_constants) + offsetof(camera::CameraConstants, view) == 72);
static_assert(offsetof(PushConstants, camera_constants) + offsetof(camera::CameraConstants, position) == 136);
static_assert(offsetof(PushConstants, unused) == 152);

}  // namespace vell::qrend::mesh_pipeline

namespace vell::qrend {

struct MeshPipeline {
  Pipeline pipeline;

  // Errors: those of PipelineBuilder::build.
  static Result<MeshPipeline> create(VkDevice device, std::pmr::memory_resource& allocator, VkExtent2D swapchain_extent,
                                     VkFormat swapchain_image_format, VkDescriptorSetLayout descriptor_set_layout);

  // Binds the pipeline and the image set, then per mesh in order: the 160-byte push, the
  // 32-bit index buffer and one indexed draw of all its indices. No meshes: no draw.
  void draw(VkCommandBuffer command_buffer, const GpuImageManager& gpu_image_manager,
            std::span<const GpuMesh> gpu_meshes, const camera::CameraConstants& camera_constants) const noexcept;

  void destroy() noexcept { pipeline.destroy(); }
};

}  // namespace vell::qrend
