// The text manager on lavapipe with the real fonts: keys of faces that are not loaded, keys
// whose glyph cannot be rendered, the glyph cache and the atlas's locations frame after frame, and the uploaded atlas
// sampled by the UI pipeline where the UI element cache points, with the atlas re-uploaded every frame while the
// previous frame is still in flight. Synchronisation validation is on (unless the environment
// already chooses the layer's enables, or in sanitizer builds): any hazard fails the test.

#include "text.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qrend/gpu_image.hpp"
#include "qrend/gpu_image_manager.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/ui_pipeline.hpp"
#include "qrend/vulkan.hpp"
#include "qui.hpp"
#include "support/capture_stderr.hpp"
#include "support/font_fixtures.hpp"
#include "support/log_lines.hpp"
#include "support/vk_test_device.hpp"
#include "ui_element_cache.hpp"

namespace vell::text {
namespace {

const std::string k_roboto = std::string(VELL_RESOURCE_DIR) + "/fonts/Roboto-Regular.ttf";
const std::string k_fira_code = std::string(VELL_RESOURCE_DIR) + "/fonts/FiraCode-Bold.ttf";

GlyphKey roboto(char32_t c) { return GlyphKey{FontFaceId{0}, 20, c}; }
GlyphKey fira_code(char32_t c) { return GlyphKey{FontFaceId{1}, 20, c}; }

class TextManagerTest : public test::VkImageManagerTest {
 protected:
  void SetUp() override {
#ifndef __SANITIZE_ADDRESS__
    // Read when the instance is made. Not in sanitizer builds: the layer's synchronisation
    // checks leak memory of their own, which LeakSanitizer would report against the test.
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
#endif
    test::VkImageManagerTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = TextManager::create(allocator(), 256, gpu_device(), *image_manager);
    ASSERT_TRUE(made.has_value()) << fmt::format("{}", made.error());
    text_manager.emplace(std::move(*made));
    ASSERT_EQ(MUST(text_manager->font_face_store.add_from_path(k_roboto.c_str(), text_manager->ft_library)).index, 0u);
    ASSERT_EQ(MUST(text_manager->font_face_store.add_from_path(k_fira_code.c_str(), text_manager->ft_library)).index,
              1u);
  }
  void TearDown() override {
    text_manager.reset();
    test::VkImageManagerTest::TearDown();  // the image manager, then the device; leak checks
  }

  bool has_location(GlyphKey key) const { return text_manager->glyph_atlas.glyph_locations.contains(key); }
  bool located_at(GlyphKey key, common::PixelRectangle r) const {
    const common::PixelRectangle* found = text_manager->glyph_atlas.glyph_locations.find(key);
    if (found == nullptr) return false;
    const common::PixelRectangle& l = *found;
    return l.x0 == r.x0 && l.x1 == r.x1 && l.y0 == r.y0 && l.y1 == r.y1;
  }

  std::optional<TextManager> text_manager;
};

TEST_F(TextManagerTest, CreatesAnEmptyAtlasImageInTheImageManager) {
  const GlyphAtlas& atlas = text_manager->glyph_atlas;
  EXPECT_EQ(atlas.bitmap_span, 256u);
  EXPECT_EQ(atlas.gpu_image_id.index, 0u);
  ASSERT_EQ(image_manager->image_count(), 1u);
  const qrend::GpuImage& image = image_manager->gpu_images[0];
  EXPECT_EQ(image.format, VK_FORMAT_R8_UNORM);
  EXPECT_EQ(image.dimensions.width, 256u);
  EXPECT_EQ(image.dimensions.height, 256u);
  EXPECT_EQ(atlas.staging_buffer.num_elements, 65536u);
  EXPECT_EQ(atlas.bitmap_data.size(), 65536u);
  for (std::uint8_t byte : atlas.bitmap_data) ASSERT_EQ(byte, 0);
  EXPECT_TRUE(text_manager->glyph_cache.glyphs.empty());
}

TEST_F(TextManagerTest, KeysOfFacesNotLoadedAreSkippedEveryFrameWithAnErrorLine) {
  const std::vector<GlyphKey> keys = {roboto('H'), GlyphKey{FontFaceId{5}, 20, 'x'}, roboto(' '), fira_code('A')};
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    CaptureStderr capture;
    ASSERT_TRUE(text_manager->update(keys, gpu_device(), *image_manager).has_value());
    const std::string log = capture.finish();
    EXPECT_NE(log.find("text.cpp:update - No font face is loaded for glyph key: text.GlyphKey{ .font_face_id = "
                       "text.FontFaceId{ .index = 5 }, .pixel_height = 20, .char_code = 120 }\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ERROR"), log.rfind("ERROR")) << "one line a frame: " << log;

    // The space is cached with its advance but takes no room in the atlas.
    EXPECT_EQ(text_manager->glyph_cache.glyphs.size(), 3u);
    EXPECT_EQ(text_manager->glyph_cache.glyphs.at(roboto(' ')).metrics.advance_x, 5);
    EXPECT_FALSE(has_location(roboto(' ')));
    EXPECT_FALSE(has_location(GlyphKey{FontFaceId{5}, 20, 'x'}));
    // Side by side in key order: Roboto's H is 11 × 15, Fira Code's A 14 × 14.
    EXPECT_TRUE(located_at(roboto('H'), {0, 11, 0, 15}));
    EXPECT_TRUE(located_at(fira_code('A'), {11, 25, 0, 14}));
  }

  // Fewer keys: every location of the last frame goes, the cache keeps everything.
  ASSERT_TRUE(text_manager->update(std::vector<GlyphKey>{fira_code('A')}, gpu_device(), *image_manager).has_value());
  EXPECT_EQ(text_manager->glyph_atlas.glyph_locations.size(), 1u);
  EXPECT_TRUE(located_at(fira_code('A'), {0, 14, 0, 14}));
  ASSERT_TRUE(text_manager->update({}, gpu_device(), *image_manager).has_value());
  EXPECT_TRUE(text_manager->glyph_atlas.glyph_locations.empty());
  EXPECT_EQ(text_manager->glyph_cache.glyphs.size(), 3u);
}

// A key whose glyph cannot be rendered, each way rendering fails, with face 2 a font that fails
// that way for it (FreeType's render call never fails on a glyph loaded rendered, so a failing
// one stands in for it).
struct UnrenderableKeyCase {
  const char* name;
  fixtures::GlyphFailure failure;
  GlyphKey failing;    // of face 2
  GlyphKey rendering;  // of face 2 too
  std::string message;
  friend void PrintTo(const UnrenderableKeyCase& c, std::ostream* os) { *os << c.name; }
};

class UnrenderableKeyTest : public TextManagerTest, public ::testing::WithParamInterface<UnrenderableKeyCase> {};

TEST_P(UnrenderableKeyTest, IsSkippedAndTriedAgainEveryFrame) {
  const UnrenderableKeyCase& c = GetParam();
  const fixtures::BrokenFont font(c.failure, k_roboto, U'#');
  ASSERT_TRUE(font.made());
  ASSERT_EQ(MUST(text_manager->font_face_store.add_from_path(font.path().c_str(), text_manager->ft_library)).index, 2u);

  const std::vector<GlyphKey> keys = {roboto('H'), c.failing, c.rendering, fira_code('A')};
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    CaptureStderr capture;
    ASSERT_TRUE(text_manager->update(keys, gpu_device(), *image_manager).has_value());
    const std::string log = capture.finish();
    // Not remembered as failed: rendered again, and logged again, every frame.
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{error_line("text.cpp:render_glyph", c.message)}));

    EXPECT_FALSE(text_manager->glyph_cache.glyphs.contains(c.failing));
    EXPECT_EQ(text_manager->glyph_cache.glyphs.size(), 3u);
    EXPECT_FALSE(has_location(c.failing));
    // The others are packed in key order as if the key were not there.
    EXPECT_TRUE(located_at(roboto('H'), {0, 11, 0, 15}));
    const common::PixelRectangle* rendered = text_manager->glyph_atlas.glyph_locations.find(c.rendering);
    ASSERT_NE(rendered, nullptr);
    EXPECT_EQ(rendered->x0, 11);
    EXPECT_EQ(rendered->y0, 0);
    EXPECT_TRUE(located_at(fira_code('A'), {rendered->x1, rendered->x1 + 14, 0, 14}));
    EXPECT_EQ(text_manager->glyph_atlas.glyph_locations.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BrokenFonts, UnrenderableKeyTest,
    ::testing::Values(UnrenderableKeyCase{"SizeAFixedSizeFaceLacks", fixtures::GlyphFailure::set_size,
                                          GlyphKey{FontFaceId{2}, 20, U'H'},
                                          GlyphKey{FontFaceId{2}, fixtures::k_fixed_font_pixel_size, U'H'},
                                          fmt::format("Failed to set font face size, error: {}",
                                                      fixtures::k_ft_invalid_pixel_size)},
                      UnrenderableKeyCase{"OutlineOverwritten", fixtures::GlyphFailure::load_char,
                                          GlyphKey{FontFaceId{2}, 20, U'#'}, GlyphKey{FontFaceId{2}, 20, U'H'},
                                          fmt::format("Failed to load character with char_code: 35, error: {}",
                                                      fixtures::k_ft_invalid_outline)},
                      UnrenderableKeyCase{"RenderCallFails", fixtures::GlyphFailure::render,
                                          GlyphKey{FontFaceId{2}, 20, U'#'}, GlyphKey{FontFaceId{2}, 20, U'H'},
                                          fmt::format("Failed to render glyph with char_code: 35, error: {}",
                                                      fixtures::k_ft_cannot_render_glyph)}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(TextManagerTest, AFrameWhoseKeysAreAllCachedAllocatesNothing) {
  std::vector<GlyphKey> keys;
  for (char c : std::string_view("Hello this is text line 1")) keys.push_back(roboto(static_cast<unsigned char>(c)));
  for (char c : std::string_view("mov 5 r1")) keys.push_back(fira_code(static_cast<unsigned char>(c)));
  ASSERT_TRUE(text_manager->update(keys, gpu_device(), *image_manager).has_value());
  const std::uint64_t after_first = allocator().allocation_count();
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(text_manager->update(keys, gpu_device(), *image_manager).has_value());
  EXPECT_EQ(allocator().allocation_count(), after_first);
  // Fewer keys need no more room either.
  keys.resize(5);
  ASSERT_TRUE(text_manager->update(keys, gpu_device(), *image_manager).has_value());
  EXPECT_EQ(allocator().allocation_count(), after_first);
}

TEST_F(TextManagerTest, AGlyphThatCannotBeCachedIsOutOfMemoryAndLeavesNothing) {
  const std::size_t before = allocator().live_blocks();
  // The rendered bitmap is allocated first, then the cache's node: fail the node.
  allocator().fail_allocation_after(1);
  auto updated = text_manager->update(std::vector<GlyphKey>{roboto('H')}, gpu_device(), *image_manager);
  allocator().fail_allocation_after(-1);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), Error::OutOfMemory);
  EXPECT_TRUE(text_manager->glyph_cache.glyphs.empty());
  EXPECT_EQ(allocator().live_blocks(), before);
}

using TextManagerCreateTest = test::VkImageManagerTest;

TEST_F(TextManagerCreateTest, AFailedCreationReleasesWhatItMade) {
  struct Case {
    const char* name;
    std::uint32_t span;
    bool fail_allocations;
    Error error;
  } cases[] = {
      {"zero span: no image", 0, false, Error::GpuImageAllocationFailure},
      {"no memory for the bitmap", 256, true, Error::OutOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr capture;
    allocator().fail_all_allocations(c.fail_allocations);
    auto made = TextManager::create(allocator(), c.span, gpu_device(), *image_manager);
    allocator().fail_all_allocations(false);
    capture.finish();
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), c.error);
    EXPECT_EQ(image_manager->image_count(), 0u);
    EXPECT_EQ(qrend::gpu_memory::live_allocation_count(gpu_device().vma_allocator), 0u);
    EXPECT_EQ(allocator().live_blocks(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// The atlas sampled by the UI pipeline, frame after frame

constexpr VkFormat k_target_format = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkExtent2D k_target{96, 32};

// The frame protocol's objects in small: one command buffer and one fence, the frame submitted
// without waiting, so the next frame's atlas upload runs while it may still be in flight.
class Frames {
 public:
  explicit Frames(VkDevice device, std::uint32_t family) : device_(device) {
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = family;
    EXPECT_EQ(vkCreateCommandPool(device, &pool_info, nullptr, &pool_), VK_SUCCESS);
    VkCommandBufferAllocateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffer_info.commandPool = pool_;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    EXPECT_EQ(vkAllocateCommandBuffers(device, &buffer_info, &command_buffer), VK_SUCCESS);
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    EXPECT_EQ(vkCreateFence(device, &fence_info, nullptr, &fence_), VK_SUCCESS);
  }
  ~Frames() {
    vkDeviceWaitIdle(device_);
    vkDestroyFence(device_, fence_, nullptr);
    vkDestroyCommandPool(device_, pool_, nullptr);
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  void wait_for_frame_in_flight() { EXPECT_EQ(vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX), VK_SUCCESS); }

  void begin() {
    wait_for_frame_in_flight();
    EXPECT_EQ(vkResetFences(device_, 1, &fence_), VK_SUCCESS);
    EXPECT_EQ(vkResetCommandBuffer(command_buffer, 0), VK_SUCCESS);
    VkCommandBufferBeginInfo begin_info{};
    begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    EXPECT_EQ(vkBeginCommandBuffer(command_buffer, &begin_info), VK_SUCCESS);
  }
  void submit(VkQueue queue) {
    EXPECT_EQ(vkEndCommandBuffer(command_buffer), VK_SUCCESS);
    VkSubmitInfo submit_info{};
    submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit_info.commandBufferCount = 1;
    submit_info.pCommandBuffers = &command_buffer;
    EXPECT_EQ(vkQueueSubmit(queue, 1, &submit_info, fence_), VK_SUCCESS);
  }

  VkCommandBuffer command_buffer = VK_NULL_HANDLE;

 private:
  VkDevice device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

// Records the UI draw into `target`, cleared to black, as the frame does over the world.
void record_ui(VkCommandBuffer cmd, const qrend::GpuImage& target, const qrend::UiPipeline& pipeline,
               const ui_element_cache::UiElementCache& cache, const qrend::GpuImageManager& image_manager) {
  test::image_barrier(cmd, target.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkRenderingAttachmentInfo colour{};
  colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  colour.imageView = target.view;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  VkRenderingInfo rendering{};
  rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  rendering.renderArea = {{0, 0}, k_target};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour;
  qrend::vulkan::cmd_begin_rendering(cmd, &rendering);
  VkViewport viewport{0, 0, static_cast<float>(k_target.width), static_cast<float>(k_target.height), 0, 1};
  VkRect2D scissor{{0, 0}, k_target};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  pipeline.draw(cmd, cache.gpu_buffer, image_manager,
                static_cast<float>(k_target.width) / static_cast<float>(k_target.height));
  qrend::vulkan::cmd_end_rendering(cmd);
  test::image_barrier(cmd, target.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
}

TEST_F(TextManagerTest, EveryFramesAtlasIsSampledWhereItsGlyphsWerePacked) {
  auto pipeline = qrend::UiPipeline::create(gpu_device().device, allocator(), k_target, k_target_format,
                                            image_manager->descriptor_set_layout);
  ASSERT_TRUE(pipeline.has_value()) << fmt::format("{}", pipeline.error());
  auto cache = ui_element_cache::UiElementCache::create(allocator(), gpu_device());
  ASSERT_TRUE(cache.has_value());
  Frames frames(gpu_device().device, device().graphics_family_index());
  const common::PixelRectangle screen{0, static_cast<std::int32_t>(k_target.width), 0,
                                      static_cast<std::int32_t>(k_target.height)};

  // Each frame a different text, so glyphs move in the atlas from frame to frame; each frame
  // draws into its own target, read back at the end.
  const std::u32string texts[] = {U"Hi", U"Hello", U"jello", U"Hello"};
  std::vector<qrend::GpuImage> targets;
  std::vector<std::vector<int>> expected;  // red of each pixel: the coverage drawn there
  for (const std::u32string& text : texts) {
    SCOPED_TRACE(testing::Message() << "frame " << targets.size());
    std::vector<GlyphKey> keys;
    for (char32_t c : text) keys.push_back(fira_code(c));
    // While the previous frame may still sample the atlas.
    ASSERT_TRUE(text_manager->update(keys, gpu_device(), *image_manager).has_value());

    // One glyph quad per character, texel for pixel, side by side in white over black.
    std::vector<qui::Primitive> primitives;
    std::vector<int>& coverage = expected.emplace_back(std::size_t{k_target.width} * k_target.height, 0);
    std::int32_t pen = 2;
    for (const GlyphKey& key : keys) {
      const GlyphBitmap& bitmap = text_manager->glyph_cache.glyphs.at(key).bitmap_opt.value();
      const common::PixelRectangle quad{pen, pen + bitmap.width, 4, 4 + bitmap.height};
      primitives.push_back({quad, qui::PrimitiveGlyph{{1, 1, 1, 1}, key}, screen});
      for (std::int32_t y = 0; y < bitmap.height; ++y)
        for (std::int32_t x = 0; x < bitmap.width; ++x)
          coverage[static_cast<std::size_t>(quad.y0 + y) * k_target.width + static_cast<std::size_t>(quad.x0 + x)] =
              bitmap.data[static_cast<std::size_t>(y * bitmap.width + x)];
      pen += bitmap.width + 1;
    }
    ASSERT_TRUE(cache->convert_primitives(primitives, text_manager->glyph_atlas).has_value());
    ASSERT_EQ(cache->ui_elements.size(), keys.size());

    frames.wait_for_frame_in_flight();  // before the instance buffer is overwritten
    ASSERT_TRUE(cache->update({screen.x1, screen.y1}, gpu_device()).has_value());
    auto target = qrend::GpuImage::create(gpu_device(), k_target_format, k_target,
                                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                          VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_TRUE(target.has_value());
    targets.push_back(std::move(*target));
    frames.begin();
    record_ui(frames.command_buffer, targets.back(), *pipeline, *cache, *image_manager);
    frames.submit(gpu_device().graphics_queue);
  }
  frames.wait_for_frame_in_flight();

  for (std::size_t frame = 0; frame < targets.size(); ++frame) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    const std::vector<std::uint8_t> texels =
        device().read_image(targets[frame].image, k_target, 4, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    ASSERT_EQ(texels.size(), expected[frame].size() * 4);
    int lit = 0;
    for (std::size_t i = 0; i < expected[frame].size(); ++i) {
      const int red = texels[4 * i];
      ASSERT_LE(std::abs(red - expected[frame][i]), 1) << "pixel " << i % k_target.width << ", " << i / k_target.width;
      if (red > 128) ++lit;
    }
    EXPECT_GT(lit, 50) << "the text is drawn";
  }
}

}  // namespace
}  // namespace vell::text
