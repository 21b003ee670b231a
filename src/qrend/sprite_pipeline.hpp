#pragma once
// The sprite pipeline: built and destroyed with the renderer context, never bound (the
// sprites are simulated and uploaded, not drawn). Triangle strips, depth test on, 16 bytes
// of push constants.
//
//   SpritePipeline sprite_pipeline = TRY(SpritePipeline::create(device, allocator, extent, format, layout));
//   sprite_pipeline.destroy();  (or the destructor)

#include <memory_resource>
#include <string_view>

#include <vulkan/vulkan.h>

#include "errors.hpp"
#include "qrend/pipeline.hpp"

namespace vell::qrend {

inline constexpr std::string_view sprite_vertex_shader_path = "../resources/shaders/sprite_vertex.spv";
inline constexpr std::string_view sprite_fragment_shader_path = "../resources/shaders/sprite_fragment.spv";
inline constexpr std::uint64_t sprite_push_constants_size = 16;

struct SpritePipeline {
  Pipeline pipeline;

  // Errors: those of PipelineBuilder::build.
  static Result<SpritePipeline> create(VkDevice device, std::pmr::memory_resource& allocator,
                                       VkExtent2D swapchain_extent, VkFormat swapchain_image_format,
                                       VkDescriptorSetLayout images_descriptor_set_layout);

  void destroy() noexcept { pipeline.destroy(); }
};

}  // namespace vell::qrend
