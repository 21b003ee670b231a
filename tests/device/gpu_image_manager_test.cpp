// GPU images and the bindless image manager on lavapipe.

#include "qrend/gpu_image_manager.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>

#include "support/capture_stderr.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;
namespace gm = vell::qrend::gpu_memory;

// Gives each test an empty manager on the device and, once the test body's locals are gone, checks
// that destroying the manager brings the live allocation count to zero. A test that leaks GPU
// memory therefore fails in TearDown even if its own expectations hold.
class GpuImageManagerTest : public test::VkDeviceTest {
 protected:
  void SetUp() override {
    test::VkDeviceTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the code below would run without a usable device.
    if (HasFatalFailure()) return;
    auto manager = GpuImageManager::create(device().device(), allocator());
    ASSERT_TRUE(manager.has_value());
    manager_ = std::move(*manager);
  }
  void TearDown() override {
    // The manager goes before the base fixture takes the device down. GoogleTest runs TearDown
    // after a failed SetUp as well, so destroy may meet a default-constructed manager.
    manager_.destroy();
    EXPECT_EQ(gm::live_allocation_count(gpu_device().vma_allocator), 0u);
    test::VkDeviceTest::TearDown();
  }

  // A width × height picture whose bytes count up from `seed`.
  CpuImage cpu_image(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
    CpuImage image;
    image.allocator = &allocator();
    image.width = width;
    image.height = height;
    // Starting the product with a size_t keeps it from being computed in 32 bits.
    const std::size_t size = std::size_t{4} * width * height;
    // A zero side leaves data empty and allocates nothing; the empty-image cases depend on this.
    if (size > 0) {
      auto* bytes = static_cast<std::uint8_t*>(allocator().allocate(size, alignof(std::uint32_t)));
      // The cast wraps at 256: seed 250 gives 250 to 255, then 0, 1 and so on.
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
      image.data = std::span<std::uint8_t>(bytes, size);
    }
    return image;
  }
  std::vector<std::uint8_t> texels(const GpuImage& image) {
    // The layout passed here must be the one the image is in, which is what upload is expected to
    // leave behind. The 4 is the byte size of an RGBA8 texel.
    return device().read_image(image.image, image.dimensions, 4, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }

  GpuImageManager manager_;
};

TEST_F(GpuImageManagerTest, ImagesGetConsecutiveIdsAndKeepThemWhenTheListGrows) {
  std::vector<VkImageView> views;
  std::vector<std::vector<std::uint8_t>> pixels;
  std::vector<std::uint64_t> capacities;
  // Six images are just enough to see the list grow three times, at the first, third and sixth.
  for (std::uint8_t i = 0; i < 6; ++i) {
    // Image i holds the bytes 10i to 10i + 7, so no two images share a value: image 3 has 30 to
    // 37.
    CpuImage cpu = cpu_image(2, 1, static_cast<std::uint8_t>(10 * i));
    // As upload_from_image makes it, plus the transfer-source usage the read-back needs.
    auto image =
        GpuImage::create(gpu_device(), VK_FORMAT_R8G8B8A8_SRGB, {2, 1},
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_TRUE(image.has_value());
    ASSERT_TRUE(image->upload(gpu_device(), cpu).has_value());
    auto id = manager_.add_image(device().device(), std::move(*image));
    ASSERT_TRUE(id.has_value()) << int{i};
    EXPECT_EQ(id->index, i);
    // The view is noted straight after adding, to be compared once later growth has moved the
    // list.
    views.push_back(manager_.gpu_images[i].view);
    pixels.emplace_back(cpu.data.begin(), cpu.data.end());
    capacities.push_back(manager_.gpu_images.capacity);
  }
  // The capacities fit count + count / 2 + 1 in whole numbers, taken when the list is full: 1
  // gives 2, 3 gives 5, 6 gives 10.
  EXPECT_EQ(capacities, (std::vector<std::uint64_t>{2, 2, 5, 5, 5, 10}));
  for (std::size_t i = 0; i < 6; ++i) {
    const GpuImage& image = manager_.gpu_images[i];
    EXPECT_EQ(image.view, views[i]) << "growth must not touch earlier images";
    // Texel (1, 0) holds bytes 4 to 7: rows are tightly packed.
    EXPECT_EQ(texels(image), pixels[i]) << i;
  }
  // upload_image continues the numbering with an sRGB, sampled image.
  CpuImage cpu = cpu_image(3, 2, 7);
  // This image lacks the transfer-source usage, so its format and size are checked but its pixels
  // are not read back.
  auto id = manager_.upload_image(gpu_device(), cpu);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->index, 6u);
  EXPECT_EQ(manager_.gpu_images[6].format, VK_FORMAT_R8G8B8A8_SRGB);
  EXPECT_EQ(manager_.gpu_images[6].dimensions.width, 3u);
  EXPECT_EQ(manager_.gpu_images[6].dimensions.height, 2u);
  EXPECT_EQ(cpu.data.size(), 24u) << "the CpuImage is not touched";
}

TEST_F(GpuImageManagerTest, EmptyAndOversizedImagesFailAndAddNothing) {
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(device().physical_device(), &properties);
  // One past the limit is the smallest width the device may refuse.
  const std::uint32_t too_wide = properties.limits.maxImageDimension2D + 1;
  // The oversized images are one texel thick, so they need little memory and it is the dimension
  // that makes them fail.
  const struct { std::uint32_t width, height; } cases[] = {{0, 0}, {0, 3}, {3, 0}, {too_wide, 1}, {1, too_wide}};
  for (const auto& c : cases) {
    CpuImage image = cpu_image(c.width, c.height, 1);
    CaptureStderr capture;
    auto id = manager_.upload_image(gpu_device(), image);
    const std::string log = capture.finish();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), Error::GpuImageAllocationFailure) << c.width << "x" << c.height;
    EXPECT_NE(log.find("qrend/gpu_image.cpp:create - GpuImage vmaCreateImage failed!\n"), std::string::npos) << log;
    // Checked inside the loop, so that a failed upload that used up a slot is pinned to its case.
    EXPECT_EQ(manager_.image_count(), 0u);
    EXPECT_EQ(gm::live_allocation_count(gpu_device().vma_allocator), 0u);
  }
}

TEST_F(GpuImageManagerTest, UploadsFromAPathAndFailsCleanlyForAMissingOne) {
  std::string dir = (std::filesystem::temp_directory_path() / "vell_image_manager_XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's writable data, and
  // the file path can be built only afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/two.png";
  FIBITMAP* bitmap = FreeImage_Allocate(2, 1, 32);
  BYTE* row = FreeImage_GetScanLine(bitmap, 0);
  const std::uint8_t rgba[8] = {250, 10, 20, 255, 30, 240, 40, 128};
  for (int x = 0; x < 2; ++x) {
    // The FI_RGBA constants give the byte position of each channel, which in FreeImage depends on
    // the platform, so the bytes cannot be copied over in RGBA order.
    row[4 * x + FI_RGBA_RED] = rgba[4 * x + 0];
    row[4 * x + FI_RGBA_GREEN] = rgba[4 * x + 1];
    row[4 * x + FI_RGBA_BLUE] = rgba[4 * x + 2];
    row[4 * x + FI_RGBA_ALPHA] = rgba[4 * x + 3];
  }
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap, path.c_str(), 0));
  FreeImage_Unload(bitmap);

  auto id = manager_.upload_image_from_path(allocator(), gpu_device(), path.c_str());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->index, 0u);
  EXPECT_EQ(manager_.gpu_images[0].dimensions.width, 2u);
  EXPECT_EQ(allocator().live_blocks(), 2u) << "only the list's arrays: the CpuImage is gone";

  CaptureStderr capture;
  auto missing = manager_.upload_image_from_path(allocator(), gpu_device(), (dir + "/missing.png").c_str());
  capture.finish();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::CpuImageLoadFileTypeUnknown);
  // The failed load adds nothing, and the image from the first path is still there.
  EXPECT_EQ(manager_.image_count(), 1u);
  std::filesystem::remove_all(dir);
}

TEST_F(GpuImageManagerTest, RefusesAnImagePastTheLastSlot) {
  // Fill every slot with 1 × 1 images that are made but not uploaded (no submission each).
  for (std::uint32_t i = 0; i < GpuImageManager::max_images; ++i) {
    auto image =
        GpuImage::create(gpu_device(), VK_FORMAT_R8G8B8A8_SRGB, {1, 1},
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_TRUE(image.has_value()) << i;
    auto id = manager_.add_image(device().device(), std::move(*image));
    ASSERT_TRUE(id.has_value()) << i;
    // ASSERT stops at the first wrong id, where EXPECT could report thousands of follow-on
    // failures.
    ASSERT_EQ(id->index, i);
  }
  auto one_more =
      GpuImage::create(gpu_device(), VK_FORMAT_R8G8B8A8_SRGB, {1, 1},
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
  ASSERT_TRUE(one_more.has_value());
  CaptureStderr capture;
  // std::move is just a cast: ownership changes only if add_image takes the image. That is why
  // one_more can still be examined after the refusal.
  auto refused = manager_.add_image(device().device(), std::move(*one_more));
  const std::string log = capture.finish();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::ImageManagerFull);
  EXPECT_NE(log.find("qrend/gpu_image_manager.cpp:add_image - Image manager is full: all 16536 images are in use\n"),
            std::string::npos)
      << log;
  EXPECT_NE(one_more->image, VK_NULL_HANDLE) << "a refused image stays with the caller";
  // The refusal must leave the count at the maximum, with the images already added still in place.
  EXPECT_EQ(manager_.image_count(), GpuImageManager::max_images);
}

}  // namespace
