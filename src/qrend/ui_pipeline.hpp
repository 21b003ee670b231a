#pragma once
// The UI pipeline: every UI rectangle and glyph of a frame in one instanced draw of 4-vertex
// strips, over the world (no depth test). The vertex shader reads one UiElementInstance per
// instance through the instance buffer's device address; the fragment shader clips to the
// record's clip rectangle in window pixels and draws a flat colour or a glyph's coverage.
//
//   UiPipeline ui_pipeline = TRY(UiPipeline::create(device, allocator, extent, format, layout));
//   each frame, after the meshes:  ui_pipeline.draw(cmd, instance_buffer, image_manager, aspect);
//   ui_pipeline.destroy();  (or the destructor)

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include <vulkan/vulkan.h>

#include "common/colour.hpp"
#include "common/rectangle.hpp"
#include "errors.hpp"
#include "maths.hpp"
#include "qrend/gpu_resizable_buffer.hpp"
#include "qrend/pipeline.hpp"

namespace vell::qrend {

struct GpuImageManager;

inline constexpr std::string_view ui_vertex_shader_path = "../resources/shaders/ui_vertex.spv";
inline constexpr std::string_view ui_fragment_shader_path = "../resources/shaders/ui_fragment.spv";

// The GPU record of one UI rectangle, 128 bytes, read at instance address + 128 × instance.
struct UiElementInstance {
  // Window pixels, the integers of the element's clip rectangle as floats.
  struct ClipRectangle {
    float x0, x1, y0, y1;
  };

  maths::M4f32 transform;            // column-major; maps the square (+-0.5, +-0.5) onto the placement in NDC
  common::UvRectangle uv_rectangle;  // u0, u1, v0, v1 in the element's image
  common::Colour colour;             // r, g, b, a
  ClipRectangle clip_rectangle;      // x0, x1, y0, y1; pixels outside are not drawn
  std::uint32_t texture_index;       // bindless image element (glyph mode only; 0 for colour)
  std::uint32_t mode;                // UiElementMode: 0 colour, 1 glyph
  std::uint32_t padding[2];          // zero
};

static_assert(sizeof(UiElementInstance) == 128);
static_assert(offsetof(UiElementInstance, transform) == 0);
static_assert(offsetof(UiElementInstance, uv_rectangle) == 64);
static_assert(offsetof(UiElementInstance, colour) == 80);
static_assert(offsetof(UiElementInstance, clip_rectangle) == 96);
static_assert(offsetof(UiElementInstance, texture_index) == 112);
static_assert(offsetof(UiElementInstance, mode) == 116);
static_assert(offsetof(UiElementInstance, padding) == 120);

}  // namespace vell::qrend

namespace vell::qrend::ui_pipeline {

// Pushed whole (16 bytes) at offset 0 for the vertex and fragment stages.
struct PushConstants {
  std::uint64_t instance_buffer_address = 0;  // device address of the UiElementInstance buffer
  float aspect_ratio = 0;                     // viewport width / height
  std::uint32_t unused = 0;                   // zero

  static PushConstants make(std::uint64_t instance_buffer_address, float aspect_ratio) noexcept {
    PushConstants block{};
    block.instance_buffer_address = instance_buffer_address;
    block.aspect_ratio = aspect_ratio;
    return block;
  }
};

static_assert(sizeof(PushConstants) == 16);
static_assert(offsetof(PushConstants, instance_buffer_address) == 0);
static_assert(offsetof(PushConstants, aspect_ratio) == 8);
static_assert(offsetof(PushConstants, unused) == 12);

}  // namespace vell::qrend::ui_pipeline

namespace vell::qrend {

struct UiPipeline {
  Pipeline pipeline;

  // Errors: those of PipelineBuilder::build.
  static Result<UiPipeline> create(VkDevice device, std::pmr::memory_resource& allocator, VkExtent2D swapchain_extent,
                                   VkFormat swapchain_image_format, VkDescriptorSetLayout images_descriptor_set_layout);

  // Binds the pipeline and the image set, pushes the buffer's current device address and the
  // aspect ratio, and draws 4 vertices for each of the buffer's elements_used instances.
  void draw(VkCommandBuffer command_buffer, const GpuResizableBuffer<UiElementInstance>& instances_gpu_buffer,
            const GpuImageManager& gpu_image_manager, float viewport_aspect_ratio) const noexcept;

  void destroy() noexcept { pipeline.destroy(); }
};

}  // namespace vell::qrend
