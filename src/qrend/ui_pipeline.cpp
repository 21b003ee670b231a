// The UI pipeline and its one instanced draw.

#include "qrend/ui_pipeline.hpp"

#include <array>

#include "qrend/gpu_image_manager.hpp"

namespace vell::qrend {

// Builds the UI pipeline once, then records its draw into a command buffer each frame. Drawing
// needs no vertex buffer: the pushed device address leads the vertex shader to the instance
// records. Both halves share the PushConstants block, whose size is declared here and whose bytes
// are pushed in draw.
Result<UiPipeline> UiPipeline::create(VkDevice device, std::pmr::memory_resource& allocator,
                                      VkExtent2D swapchain_extent, VkFormat swapchain_image_format,
                                      VkDescriptorSetLayout images_descriptor_set_layout) {
  std::array<VkDescriptorSetLayout, 1> set_layouts{images_descriptor_set_layout};
  PipelineBuilder builder;
  builder.vertex_shader_path = ui_vertex_shader_path;
  builder.fragment_shader_path = ui_fragment_shader_path;
  builder.descriptor_set_layouts = set_layouts;
  builder.assembly_topology = AssemblyTopology::TriangleStrip;
  builder.colour_attachment_format = swapchain_image_format;
  builder.depth_test_enabled = false;
  UiPipeline made;
  made.pipeline =
      TRY(builder.with_push_constants(sizeof(ui_pipeline::PushConstants)).build(device, allocator, swapchain_extent));
  return made;
}

void UiPipeline::draw(VkCommandBuffer command_buffer, const GpuResizableBuffer<UiElementInstance>& instances_gpu_buffer,
                      const GpuImageManager& gpu_image_manager, float viewport_aspect_ratio) const noexcept {
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline);
  vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline_layout, 0, 1,
                          &gpu_image_manager.descriptor_set, 0, nullptr);
  // The address is read while recording, so replacing the instance buffer afterwards leaves this
  // command buffer pointing at the old one.
  ui_pipeline::PushConstants block =
      ui_pipeline::PushConstants::make(instances_gpu_buffer.device_address, viewport_aspect_ratio);
  vkCmdPushConstants(command_buffer, pipeline.pipeline_layout,
                     VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof block, &block);
  // Three elements give 4 vertices times 3 instances; zero elements draw nothing. With no depth
  // test, later instances cover earlier ones.
  vkCmdDraw(command_buffer, 4, instances_gpu_buffer.elements_used, 0, 0);
}

}  // namespace vell::qrend
