// The mesh and UI pipelines drawing offscreen on lavapipe through the shaders the build
// compiled: where a mesh lands for the start camera, depth, and UI rectangles and glyphs
// with their colour, texture rectangle and clip. The validation layer must stay silent.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera.hpp"
#include "qrend/cpu_image.hpp"
#include "qrend/cpu_mesh.hpp"
#include "qrend/gpu_buffer.hpp"
#include "qrend/gpu_image.hpp"
#include "qrend/gpu_image_manager.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/gpu_mesh.hpp"
#include "qrend/gpu_resizable_buffer.hpp"
#include "qrend/mesh_pipeline.hpp"
#include "qrend/ui_pipeline.hpp"
#include "qrend/vulkan.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;

// A linear format, so expected values are plain arithmetic on the shader's output.
constexpr VkFormat colour_format = VK_FORMAT_R8G8B8A8_UNORM;

// Each test uploads its textures through the image manager, builds meshes or UI instances, records
// draws through the fixture's render and judges the picture from the bytes read back to the CPU.
// make_target has to come first, because render and pixel work from the extent and images it
// stores. Textures are uploaded in a chosen order, since the index each one receives is what the
// drawn records refer to. Expected positions are worked out on the CPU: for meshes from the camera
// constants given to the same draw, for UI from integer pixel rectangles.
struct Rgba {
  // Widened from bytes so that a channel streamed into a failure message prints as a number and
  // not as a character.
  int r, g, b, a;
};

// Adds to the shared device fixture an image manager for sampled textures and one pair of colour
// and depth targets. All three are optionals because they can only be built once the device exists
// and have to be released before the base class tears down.
class PipelineDrawTest : public test::VkDeviceTest {
 protected:
  void SetUp() override {
    test::VkDeviceTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below could run on a device that was never made.
    if (HasFatalFailure()) return;
    auto manager = GpuImageManager::create(gpu_device().device, allocator());
    ASSERT_TRUE(manager.has_value()) << fmt::format("{}", manager.error());
    image_manager_.emplace(std::move(*manager));
  }
  void TearDown() override {
    // The base TearDown runs last, so the images and the manager go while the device is still
    // there. Resetting an empty optional does nothing, which covers a SetUp or make_target that
    // stopped early.
    colour_.reset();
    depth_.reset();
    image_manager_.reset();
    test::VkDeviceTest::TearDown();
  }

  GpuImageManager& image_manager() { return *image_manager_; }

  // The assertions return only from this function, so a test checks HasFatalFailure after the call
  // before it uses the targets.
  void make_target(VkExtent2D extent) {
    extent_ = extent;
    // TRANSFER_SRC lets render copy the picture out after drawing. The depth image goes without it
    // because its contents are never read back.
    auto colour = GpuImage::create(gpu_device(), colour_format, extent,
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_TRUE(colour.has_value());
    colour_.emplace(std::move(*colour));
    // The pipelines' create calls are given the colour format but no depth format, so the one they
    // use has to agree with D32_SFLOAT, as dynamic rendering requires.
    auto depth = GpuImage::create(gpu_device(), VK_FORMAT_D32_SFLOAT, extent,
                                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    ASSERT_TRUE(depth.has_value());
    depth_.emplace(std::move(*depth));
  }

  // One frame into the target: clear, `draw` inside dynamic rendering with the viewport and
  // scissor of the whole target, then the colour texels read back (RGBA bytes, top row first).
  std::vector<std::uint8_t> render(const std::function<void(VkCommandBuffer)>& draw, VkClearColorValue clear) {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(gpu_device().begin_immediate_command_buffer().has_value());
    VkCommandBuffer cmd = gpu_device().immediate_command_buffer.command_buffer;
    // UNDEFINED as the old layout discards the previous contents, which is harmless as both
    // attachments are cleared. It also lets a test call render again on the same target without
    // tracking the layout the last call left behind.
    test::image_barrier(cmd, colour_->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    test::image_barrier(cmd, depth_->image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);

    VkRenderingAttachmentInfo colour_attachment{};
    colour_attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour_attachment.imageView = colour_->view;
    colour_attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour_attachment.clearValue.color = clear;
    VkRenderingAttachmentInfo depth_attachment{};
    depth_attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    depth_attachment.imageView = depth_->view;
    depth_attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    // Depth matters only between the draws of one frame, so nothing has to be kept once rendering
    // ends.
    depth_attachment.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // 1.0 is the top of the viewport's 0 to 1 depth range, so under a nearer-is-smaller comparison
    // the first fragment at a pixel wins.
    depth_attachment.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, extent_};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour_attachment;
    rendering.pDepthAttachment = &depth_attachment;
    vulkan::cmd_begin_rendering(cmd, &rendering);

    // The height is positive, so device y of -1 is the top row. project_to_pixels and ui_instance
    // count on this and do no flip of their own.
    VkViewport viewport{0, 0, static_cast<float>(extent_.width), static_cast<float>(extent_.height), 0, 1};
    VkRect2D scissor{{0, 0}, extent_};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    draw(cmd);
    vulkan::cmd_end_rendering(cmd);
    // The barrier is recorded after rendering has ended, because an attachment may not change
    // layout while it is being rendered to. The new layout is also the one named to read_image
    // below, and the two must agree.
    test::image_barrier(cmd, colour_->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    EXPECT_TRUE(gpu_device().end_immediate_command_buffer().has_value());
    return device().read_image(colour_->image, extent_, 4, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  }

  Rgba pixel(const std::vector<std::uint8_t>& texels, int x, int y) const {
    // Rows are packed with 4 bytes a texel: in a 160-wide target, pixel (80, 60) starts at byte
    // (60 * 160 + 80) * 4 = 38720. There is no range check, so x and y have to lie inside extent_.
    std::size_t at = (static_cast<std::size_t>(y) * extent_.width + static_cast<std::size_t>(x)) * 4;
    return {texels[at], texels[at + 1], texels[at + 2], texels[at + 3]};
  }

  // An RGBA (sRGB) image through the manager, as textures arrive.
  GpuImageId upload_rgba(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
    CpuImage image;
    // The texels are copied into a block of the same allocator that image.allocator names, not
    // pointed at inside the vector. rgba has to hold width * height * 4 bytes, for example 8 for a
    // 2 × 1 texture.
    image.data = {static_cast<std::uint8_t*>(allocator().allocate(rgba.size(), alignof(std::uint32_t))), rgba.size()};
    std::memcpy(image.data.data(), rgba.data(), rgba.size());
    image.allocator = &allocator();
    image.width = width;
    image.height = height;
    auto id = image_manager().upload_image(gpu_device(), image);
    EXPECT_TRUE(id.has_value());
    // After a failure the test is already marked as failed; index 0 only gives the function
    // something to return.
    return id.value_or(GpuImageId{0});
  }

  // A one-byte-per-texel R8_UNORM image, as the glyph atlas is.
  GpuImageId upload_r8(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& coverage) {
    // upload_image is not used here, so the staging copy and both layout transitions are done by
    // hand before the finished image moves into the manager.
    auto image =
        GpuImage::create(gpu_device(), VK_FORMAT_R8_UNORM, {width, height},
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_TRUE(image.has_value());
    // The recorded copy reads this buffer when the commands run, so staging has to stay in scope
    // until after end_immediate_command_buffer.
    auto staging =
        GpuBuffer<std::uint8_t>::allocate(gpu_device().vma_allocator, coverage.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                          gpu_memory::MemoryUsage::CPU_ONLY);
    EXPECT_TRUE(staging.has_value());
    EXPECT_EQ(gpu_memory::copy_memory_to_allocation(gpu_device().vma_allocator, coverage.data(), staging->allocation, 0,
                                                    coverage.size()),
              VK_SUCCESS);
    EXPECT_TRUE(gpu_device().begin_immediate_command_buffer().has_value());
    VkCommandBuffer cmd = gpu_device().immediate_command_buffer.command_buffer;
    image->transition_image(cmd, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The row length and image height left at zero mean tightly packed rows, so coverage is width
    // * height bytes without padding: 16 for an 8 × 2 atlas.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, staging->buffer, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Shaders sample from this layout, so the transition is recorded after the copy and before the
    // manager receives the image.
    image->transition_image(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_TRUE(gpu_device().end_immediate_command_buffer().has_value());
    auto id = image_manager().add_image(gpu_device().device, std::move(*image));
    EXPECT_TRUE(id.has_value());
    return id.value_or(GpuImageId{0});
  }

  // Protected and not private, because the tests pass it on to pipeline creation and to
  // project_to_pixels.
  VkExtent2D extent_{};

 private:
  std::optional<GpuImageManager> image_manager_;
  std::optional<GpuImage> colour_;
  std::optional<GpuImage> depth_;
};

// ---- meshes -------------------------------------------------------------------------------

// An axis-aligned quad at depth z facing +z (towards the start camera), wound counter-clockwise
// as seen from the camera; u runs left to right, v top to bottom.
void add_quad(CpuMesh& mesh, float x0, float x1, float y0, float y1, float z, maths::V4f32 colour,
              std::uint32_t image_slot) {
  // Indices count from the vertices already present, so quads can share a mesh: a second quad has
  // base 4 and adds 4, 5, 6, 4, 6, 7.
  auto base = static_cast<std::uint32_t>(mesh.vertices.size());
  auto vertex = [&](float x, float y, float u, float v) {
    mesh.vertices.push_back(CpuMeshVertex{{x, y, z}, {0, 0, 1}, colour, {u, v}, image_slot});
  };
  // The corners go lower left, lower right, upper right, upper left. v is 1 at y0 because world y
  // grows upwards while texture rows grow downwards. The triangles 0, 1, 2 and 0, 2, 3 share the
  // diagonal and both keep the winding.
  vertex(x0, y0, 0, 1);
  vertex(x1, y0, 1, 1);
  vertex(x1, y1, 1, 0);
  vertex(x0, y1, 0, 0);
  for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) mesh.indices.push_back(base + i);
}

// clip = projection × view × p, from the matrices as stored (columns), then to pixels.
std::array<float, 2> project_to_pixels(const camera::CameraConstants& c, maths::V3f32 p, VkExtent2D extent) {
  // Sums each column scaled by the matching component of v, so v = (0, 0, 0, 1) yields column c3,
  // the translation. Reading the stored vectors as rows would transpose the matrix.
  auto mul = [](const maths::M4f32& m, std::array<float, 4> v) {
    const maths::V4f32* cols[4] = {&m.c0, &m.c1, &m.c2, &m.c3};
    std::array<float, 4> out{};
    for (int i = 0; i < 4; ++i) {
      out[0] += cols[i]->x * v[static_cast<std::size_t>(i)];
      out[1] += cols[i]->y * v[static_cast<std::size_t>(i)];
      out[2] += cols[i]->z * v[static_cast<std::size_t>(i)];
      out[3] += cols[i]->w * v[static_cast<std::size_t>(i)];
    }
    return out;
  };
  auto clip = mul(c.projection, mul(c.view, {p.x, p.y, p.z, 1.0f}));
  // Dividing by clip w gives device coordinates from -1 to 1, which are then scaled to the extent:
  // on a width of 160, x of 0 lands at 80 and 0.5 at 120. The point has to be in front of the
  // camera, as w would otherwise be zero or negative. y is not flipped here, so the projection
  // itself has to turn world up into smaller rows.
  return {(clip[0] / clip[3] + 1.0f) * 0.5f * static_cast<float>(extent.width),
          (clip[1] / clip[3] + 1.0f) * 0.5f * static_cast<float>(extent.height)};
}

TEST_F(PipelineDrawTest, MeshLandsWhereTheStartCameraProjectsItWithItsOwnTexture) {
  make_target({160, 120});  // the start camera's 4:3
  ASSERT_FALSE(HasFatalFailure());
  // Index 0 is a blue decoy: a shader that ignored image_index would paint the quad blue.
  upload_rgba(1, 1, {0, 0, 255, 255});
  GpuImageId red_green = upload_rgba(2, 1, {255, 0, 0, 255, 0, 255, 0, 255});
  ASSERT_EQ(red_green.index, 1u);

  // Up and to the right of the view's centre, one unit in front of the origin.
  const float x0 = 0.25f, x1 = 1.25f, y0 = 1.9f, y1 = 2.5f, z = -1.0f;
  CpuMesh cpu_mesh(allocator());
  // The vertices carry 0, a slot in the mesh's own image_resources, and that slot holds manager
  // index 1. As the two numbers differ, a slot passed through unmapped would sample the blue
  // decoy.
  cpu_mesh.image_resources.emplace_back(red_green);
  add_quad(cpu_mesh, x0, x1, y0, y1, z, {1, 1, 1, 1}, 0);
  std::vector<GpuMesh> meshes;
  {
    auto mesh = GpuMesh::create(allocator(), gpu_device(), image_manager(), cpu_mesh);
    ASSERT_TRUE(mesh.has_value()) << fmt::format("{}", mesh.error());
    meshes.push_back(std::move(*mesh));
  }

  // The set layout comes from the manager because draw is handed that same manager, and the colour
  // format has to match the target's under dynamic rendering.
  auto pipeline = MeshPipeline::create(gpu_device().device, allocator(), extent_, colour_format,
                                       image_manager().descriptor_set_layout);
  ASSERT_TRUE(pipeline.has_value()) << fmt::format("{}", pipeline.error());
  camera::Camera camera = camera::Camera::create();
  const camera::CameraConstants& constants = camera.update_gpu_constants();

  auto texels =
      render([&](VkCommandBuffer cmd) { pipeline->draw(cmd, image_manager(), meshes, constants); }, {{0, 0, 0, 1}});
  ASSERT_FALSE(texels.empty());

  // The quad's upper edge y1 has the smaller pixel row, so the top left corner pairs x0 with y1
  // and the bottom right pairs x1 with y0.
  auto top_left = project_to_pixels(constants, {x0, y1, z}, extent_);
  auto bottom_right = project_to_pixels(constants, {x1, y0, z}, extent_);
  // Right of and above the centre: neither axis mirrored.
  ASSERT_GT(top_left[0], 80.0f);
  ASSERT_LT(bottom_right[1], 60.0f);
  // The minimum size keeps the inside check below from being empty: with 2 pixels taken off each
  // edge, more than 12 × 6 remain.
  ASSERT_GT(bottom_right[0] - top_left[0], 16.0f);
  ASSERT_GT(bottom_right[1] - top_left[1], 10.0f);

  // Pixels within 2 of an edge count as neither inside nor outside and go unchecked, which absorbs
  // rounding between this projection and the rasteriser.
  const float margin = 2.0f;
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 160; ++x) {
      // Coverage is decided at the pixel centre, so column 0 is compared as 0.5.
      float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      bool inside = cx > top_left[0] + margin && cx < bottom_right[0] - margin && cy > top_left[1] + margin &&
                    cy < bottom_right[1] - margin;
      bool outside = cx < top_left[0] - margin || cx > bottom_right[0] + margin || cy < top_left[1] - margin ||
                     cy > bottom_right[1] + margin;
      Rgba p = pixel(texels, x, y);
      if (outside) {
        ASSERT_TRUE(p.r == 0 && p.g == 0 && p.b == 0) << "stray pixel at " << x << ", " << y;
      } else if (inside) {
        ASSERT_EQ(p.b, 0) << x << ", " << y;
        // Red and green are summed because filtering may mix the two texels near the middle of the
        // quad, where neither channel alone has to be strong.
        ASSERT_GT(p.r + p.g, 120) << "lit texture colour expected at " << x << ", " << y;
      }
    }
  }
  // Left half of the quad samples the red texel, right half the green one.
  float quarter = (bottom_right[0] - top_left[0]) / 4.0f;
  int mid_y = static_cast<int>((top_left[1] + bottom_right[1]) / 2.0f);
  Rgba left = pixel(texels, static_cast<int>(top_left[0] + quarter), mid_y);
  Rgba right = pixel(texels, static_cast<int>(bottom_right[0] - quarter), mid_y);
  // A ratio is compared because lighting scales both channels, so it holds whatever the exact
  // strength.
  EXPECT_GT(left.r, 4 * left.g) << left.r << " " << left.g;
  EXPECT_GT(right.g, 4 * right.r) << right.r << " " << right.g;
  // Faces the light at the eye nearly head-on: close to full strength.
  EXPECT_GT(left.r, 200);

  // No meshes: pipeline and set bound, nothing drawn.
  auto empty =
      render([&](VkCommandBuffer cmd) { pipeline->draw(cmd, image_manager(), {}, constants); }, {{0, 0, 0, 1}});
  // The size is compared first, since the loop below would pass without checking anything if the
  // read-back came out empty.
  ASSERT_EQ(empty.size(), texels.size());
  for (std::size_t i = 0; i < empty.size(); i += 4) ASSERT_EQ(empty[i] + empty[i + 1] + empty[i + 2], 0) << i / 4;
}

// Both orders are needed. Without a depth test the later draw wins, so drawing the far quad first
// would still look right, while drawing the near one first would leave green in the centre.
TEST_F(PipelineDrawTest, DepthHidesTheFarQuadWhicheverIsDrawnFirst) {
  make_target({160, 120});
  ASSERT_FALSE(HasFatalFailure());
  GpuImageId white = upload_rgba(1, 1, {255, 255, 255, 255});

  // The quads are centred on x = 0 and y = 1.75, which the checks below take to be the middle of
  // the view, pixel (80, 60). The camera looks towards -z, so z = 0.5 is nearer than z = -1.
  auto make_mesh = [&](float half, float z, maths::V4f32 colour) {
    CpuMesh cpu_mesh(allocator());
    cpu_mesh.image_resources.emplace_back(white);
    add_quad(cpu_mesh, -half, half, 1.75f - half, 1.75f + half, z, colour, 0);
    auto mesh = GpuMesh::create(allocator(), gpu_device(), image_manager(), cpu_mesh);
    EXPECT_TRUE(mesh.has_value());
    // The lambda has to return a mesh even when creation failed, so an empty one takes its place
    // after the failed expectation.
    return std::move(mesh).value_or(GpuMesh{});
  };
  // The far quad is larger, so its rim shows around the near one.
  std::vector<GpuMesh> near_first;
  near_first.push_back(make_mesh(0.15f, 0.5f, {1, 0, 0, 1}));
  near_first.push_back(make_mesh(1.0f, -1.0f, {0, 1, 0, 1}));
  std::vector<GpuMesh> far_first;
  far_first.push_back(make_mesh(1.0f, -1.0f, {0, 1, 0, 1}));
  far_first.push_back(make_mesh(0.15f, 0.5f, {1, 0, 0, 1}));

  auto pipeline = MeshPipeline::create(gpu_device().device, allocator(), extent_, colour_format,
                                       image_manager().descriptor_set_layout);
  ASSERT_TRUE(pipeline.has_value());
  camera::Camera camera = camera::Camera::create();
  const camera::CameraConstants& constants = camera.update_gpu_constants();

  // Both orders use one target. render clears colour and depth each time, so the first picture
  // cannot influence the second.
  for (const auto* meshes : {&near_first, &far_first}) {
    SCOPED_TRACE(meshes == &near_first ? "near first" : "far first");
    auto texels =
        render([&](VkCommandBuffer cmd) { pipeline->draw(cmd, image_manager(), *meshes, constants); }, {{0, 0, 0, 1}});
    ASSERT_FALSE(texels.empty());
    Rgba centre = pixel(texels, 80, 60);
    EXPECT_GT(centre.r, 200);
    // The near quad's colour has no green, so any green at the centre would come from the far
    // quad.
    EXPECT_EQ(centre.g, 0);
    // The near quad reaches about 13 pixels from the centre, the far one about 21.
    Rgba rim = pixel(texels, 80 + 17, 60);
    EXPECT_EQ(rim.r, 0);
    EXPECT_GT(rim.g, 140);
  }
}

// ---- UI -----------------------------------------------------------------------------------

// The record as the UI element cache writes it: corners through the pixel-to-device rule,
// a transform that maps the square (+-0.5, +-0.5) onto the placement.
UiElementInstance ui_instance(common::PixelRectangle placement, VkExtent2D viewport, common::UvRectangle uv,
                              common::Colour colour, common::PixelRectangle clip, std::uint32_t mode,
                              std::uint32_t texture_index) {
  // Maps a pixel edge to the -1 to 1 range: on a width of 64, edge 4 becomes 4 / 64 * 2 - 1 =
  // -0.875 and edge 28 becomes -0.125.
  auto ndc = [](std::int32_t p, std::uint32_t e) {
    return (static_cast<float>(p) / static_cast<float>(e)) * 2.0f - 1.0f;
  };
  float x0 = ndc(placement.x0, viewport.width), x1 = ndc(placement.x1, viewport.width);
  float y0 = ndc(placement.y0, viewport.height), y1 = ndc(placement.y1, viewport.height);
  // With the edges -0.875 and -0.125, dx is 0.75 and cx is -0.5, so the square's corner at -0.5
  // lands on -0.5 * 0.75 - 0.5 = -0.875, the left edge again.
  float cx = (x0 + x1) * 0.5f, cy = (y0 + y1) * 0.5f, dx = x1 - x0, dy = y1 - y0;
  UiElementInstance instance{};
  // The groups are columns, with the translation in the fourth. The terms off the diagonal are
  // zero, so the square is scaled and moved but not turned.
  instance.transform = {{dx, -0.0f * dx, 0, 0}, {0.0f * dy, dy, 0, 0}, {0, 0, 1, 0}, {cx, cy, 0, 1}};
  instance.uv_rectangle = uv;
  instance.colour = colour;
  // The clip edges stay in target pixels, while the placement above has gone to device
  // coordinates.
  instance.clip_rectangle = {static_cast<float>(clip.x0), static_cast<float>(clip.x1), static_cast<float>(clip.y0),
                             static_cast<float>(clip.y1)};
  instance.texture_index = texture_index;
  instance.mode = mode;
  return instance;
}

TEST_F(PipelineDrawTest, UiColourAndGlyphRectanglesLandClippedWithTheirColours) {
  constexpr VkExtent2D viewport{64, 48};
  make_target(viewport);
  ASSERT_FALSE(HasFatalFailure());
  // Index 0 is opaque white everywhere: a shader that ignored texture_index would cover the
  // whole glyph rectangle.
  upload_rgba(1, 1, {255, 255, 255, 255});
  // 8 × 2 coverage texels; the left half is a decoy the uv rectangle leaves out, the right
  // half reads full, full, half, none from left to right.
  std::vector<std::uint8_t> coverage;
  for (int row = 0; row < 2; ++row)
    for (int v : {255, 255, 255, 255, 255, 255, 128, 0}) coverage.push_back(static_cast<std::uint8_t>(v));
  GpuImageId atlas = upload_r8(8, 2, coverage);
  ASSERT_EQ(atlas.index, 1u);

  // The fields run x0, x1, y0, y1. Together with colour_clip this leaves columns 8 to 23 and rows
  // 6 to 19 visible, so the clip cuts the left, right and top edges, while the bottom edge is the
  // placement's own.
  const common::PixelRectangle colour_placement{4, 28, 4, 20};
  const common::PixelRectangle colour_clip{8, 24, 6, 30};
  const common::PixelRectangle glyph_placement{32, 48, 24, 40};  // 4 pixels per texel across
  const common::PixelRectangle whole{0, 64, 0, 48};
  // The first element uses mode 0 and is checked as flat green. The second uses mode 1 with u from
  // 0.5 to 1.0, which selects texels 4 to 7 of the 8 across.
  std::vector<UiElementInstance> instances = {
      ui_instance(colour_placement, viewport, {0, 1, 0, 1}, {0, 1, 0, 1}, colour_clip, 0, 0),
      ui_instance(glyph_placement, viewport, {0.5f, 1.0f, 0.0f, 1.0f}, {0, 0, 1, 1}, whole, 1,
                  static_cast<std::uint32_t>(atlas.index)),
  };
  auto buffer = GpuResizableBufferCreateInfo<UiElementInstance>::instance_buffer().allocate(gpu_device());
  ASSERT_TRUE(buffer.has_value());
  ASSERT_TRUE(buffer->upload(gpu_device(), std::span<const UiElementInstance>(instances)).has_value());

  auto pipeline = UiPipeline::create(gpu_device().device, allocator(), viewport, colour_format,
                                     image_manager().descriptor_set_layout);
  ASSERT_TRUE(pipeline.has_value()) << fmt::format("{}", pipeline.error());
  const VkClearColorValue grey{{0.25f, 0.25f, 0.25f, 1.0f}};
  auto texels =
      render([&](VkCommandBuffer cmd) { pipeline->draw(cmd, *buffer, image_manager(), 64.0f / 48.0f); }, grey);
  ASSERT_FALSE(texels.empty());

  // 0.25 * 255 = 63.75, which rounds to 64.
  const int bg = 64;  // 0.25 in UNORM
  // The tolerance is for blended glyph pixels; the flat colour and the background are compared
  // exactly.
  auto near = [](int actual, int expected) { return std::abs(actual - expected) <= 2; };
  // The far edges are excluded, so a rectangle from 4 to 28 covers 24 columns and pixel 28 lies
  // outside it.
  auto in = [](const common::PixelRectangle& r, int x, int y) {
    return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
  };
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      Rgba p = pixel(texels, x, y);
      SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
      // A pixel inside the placement but outside the clip, such as (5, 10), matches neither this
      // branch nor the glyph one and so has to show the background.
      if (in(colour_placement, x, y) && in(colour_clip, x, y)) {
        ASSERT_TRUE(p.r == 0 && p.g == 255 && p.b == 0 && p.a == 255);
      } else if (in(glyph_placement, x, y)) {
        // Columns 40 to 43 all give texel 2 and expect the same half coverage, so the check holds
        // only if the atlas is sampled without blending neighbouring texels.
        int texel = (x - glyph_placement.x0) / 4;  // 0..3 of the right half
        float a = texel < 2 ? 1.0f : texel == 2 ? 128.0f / 255.0f : 0.0f;
        // Coverage scales alpha; blending puts the colour over the grey by it.
        int blue = static_cast<int>(std::lround((1.0f * a + 0.25f * (1.0f - a)) * 255.0f));
        // The glyph colour has no red or green, so only the grey's share remains in them. At
        // coverage 128 / 255 that is 0.25 * 0.498 * 255, rounded to 32, and blue comes to 160.
        int grey_part = static_cast<int>(std::lround(0.25f * (1.0f - a) * 255.0f));
        ASSERT_TRUE(near(p.r, grey_part) && near(p.g, grey_part) && near(p.b, blue))
            << p.r << " " << p.g << " " << p.b << " for coverage " << a;
      } else {
        ASSERT_TRUE(p.r == bg && p.g == bg && p.b == bg && p.a == 255) << p.r << " " << p.g << " " << p.b << " " << p.a;
      }
    }
  }

  // No elements: a draw of no instances changes nothing.
  ASSERT_TRUE(buffer->upload(gpu_device(), std::span<const UiElementInstance>()).has_value());
  // The buffer held two instances until the empty upload, so a draw that kept the old count would
  // paint them again here.
  auto untouched = render([&](VkCommandBuffer cmd) { pipeline->draw(cmd, *buffer, image_manager(), 1.0f); }, grey);
  // Green alone is enough: the colour rectangle would raise it to 255 and the glyph's full texels
  // would lower it to 0.
  for (std::size_t i = 0; i < untouched.size(); i += 4) ASSERT_EQ(untouched[i + 1], bg) << i / 4;
}

}  // namespace
