// The sprite pipeline (built, never bound).

#include "qrend/sprite_pipeline.hpp"

#include <array>

namespace vell::qrend {

// Fills a PipelineBuilder with the two shader paths, the image set layout, the swapchain's colour
// format and 16 bytes of push constants, then builds it. TRY passes a failed build to the caller,
// so a SpritePipeline is returned only once its pipeline is made. set_layouts stays alive through
// the build call.
Result<SpritePipeline> SpritePipeline::create(VkDevice device, std::pmr::memory_resource& allocator,
                                              VkExtent2D swapchain_extent, VkFormat swapchain_image_format,
                                              VkDescriptorSetLayout images_descriptor_set_layout) {
  std::array<VkDescriptorSetLayout, 1> set_layouts{images_descriptor_set_layout};
  PipelineBuilder builder;
  builder.vertex_shader_path = sprite_vertex_shader_path;
  builder.fragment_shader_path = sprite_fragment_shader_path;
  builder.descriptor_set_layouts = set_layouts;
  builder.assembly_topology = AssemblyTopology::TriangleStrip;
  builder.colour_attachment_format = swapchain_image_format;
  builder.depth_test_enabled = true;
  SpritePipeline made;
  made.pipeline =
      TRY(builder.with_push_constants(sprite_push_constants_size).build(device, allocator, swapchain_extent));
  return made;
}

}  // namespace vell::qrend
