// The mesh pipeline and its per-mesh draws.

#include "qrend/mesh_pipeline.hpp"

#include <array>

#include "qrend/gpu_image_manager.hpp"
#include "qrend/gpu_mesh.hpp"

namespace vell::qrend::mesh_pipeline {

// Builds the graphics pipeline for meshes and records their indexed draws. The camera values and a
// mesh's vertex address travel together in one push-constant block, so no vertex buffer is bound.
// The size of that block is given to the builder in create and pushed again in draw, and both must
// agree with what the shaders read. Create must have succeeded before draw, which expects a
// command buffer already recording inside dynamic rendering, with viewport and scissor set.
PushConstants PushConstants::make(std::uint64_t vertex_buffer_address,
                                  const camera::CameraConstants& camera_constants) noexcept {
  PushConstants block{};
  block.vertex_buffer_address = vertex_buffer_address;
  block.camera_constants.projection = camera_constants.projection;
  block.camera_constants.view = camera_constants.view;
  block.camera_constants.position = camera_constants.position;
  // The camera's spare bytes stay zero: nothing unwritten goes to the GPU.
  return block;
}

}  // namespace vell::qrend::mesh_pipeline

namespace vell::qrend {

Result<MeshPipeline> MeshPipeline::create(VkDevice device, std::pmr::memory_resource& allocator,
                                          VkExtent2D swapchain_extent, VkFormat swapchain_image_format,
                                          VkDescriptorSetLayout descriptor_set_layout) {
  std::array<VkDescriptorSetLayout, 1> set_layouts{descriptor_set_layout};
  PipelineBuilder builder;
  builder.vertex_shader_path = mesh_vertex_shader_path;
  builder.fragment_shader_path = mesh_fragment_shader_path;
  // The builder keeps only a span, so set_layouts has to stay alive until build returns; the copy
  // made by with_push_constants points at the same array.
  builder.descriptor_set_layouts = set_layouts;
  builder.assembly_topology = AssemblyTopology::TriangleList;
  builder.colour_attachment_format = swapchain_image_format;
  builder.depth_test_enabled = true;
  MeshPipeline made;
  made.pipeline =
      TRY(builder.with_push_constants(sizeof(mesh_pipeline::PushConstants)).build(device, allocator, swapchain_extent));
  return made;
}

void MeshPipeline::draw(VkCommandBuffer command_buffer, const GpuImageManager& gpu_image_manager,
                        std::span<const GpuMesh> gpu_meshes,
                        const camera::CameraConstants& camera_constants) const noexcept {
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline);
  vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline_layout, 0, 1,
                          &gpu_image_manager.descriptor_set, 0, nullptr);
  for (const GpuMesh& mesh : gpu_meshes) {
    mesh_pipeline::PushConstants block =
        mesh_pipeline::PushConstants::make(mesh.vertex_buffer_address, camera_constants);
    // Stages, offset and size must match the range declared in build. The values are copied into
    // the command buffer, so block may die with each pass of the loop.
    vkCmdPushConstants(command_buffer, pipeline.pipeline_layout,
                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof block, &block);
    vkCmdBindIndexBuffer(command_buffer, mesh.index_buffer.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(command_buffer, mesh.index_buffer.num_elements, 1, 0, 0, 0);
  }
}

}  // namespace vell::qrend
