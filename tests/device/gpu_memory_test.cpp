// The GPU memory layer on lavapipe: refusals, copy bounds, live count, device addresses.

#include "qrend/gpu_memory.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qrend/vulkan.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;
namespace gm = vell::qrend::gpu_memory;

// The tests call the memory layer directly, without the buffer and image classes, so they release
// by hand what they create. The helpers supply valid create infos, and a test varies just the size
// or usage it is about.
class GpuMemoryTest : public test::VkDeviceTest {
 protected:
  gm::Allocator memory() { return gpu_device().vma_allocator; }

  static VkBufferCreateInfo buffer_info(VkDeviceSize size, VkBufferUsageFlags usage) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return info;
  }
  static VkImageCreateInfo image_info(std::uint32_t width, std::uint32_t height) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_SRGB;
    // Depth is 1 for a 2D image, so a zero can come only from the width or height under test.
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
  }
  static gm::AllocationCreateInfo host_sequential() {
    gm::AllocationCreateInfo info{};
    // The mapped flag is what makes mapped_data available to the copy test. Sequential write
    // states that the host mainly writes; the few reads there may be slow but give correct values.
    info.flags = gm::ALLOCATION_CREATE_MAPPED_BIT | gm::ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    info.usage = gm::MemoryUsage::AUTO;
    // AUTO leaves the choice of memory type to the allocator; this requirement keeps it to memory
    // the host can map.
    info.required_flags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    return info;
  }
};

TEST_F(GpuMemoryTest, RefusesZeroSizesAndLeavesNothingAllocated) {
  VkBuffer buffer = VK_NULL_HANDLE;
  gm::Allocation allocation = nullptr;
  // The handles start null, so the checks below show that a refusal hands nothing out. The last
  // argument is null as no allocation info is wanted.
  EXPECT_EQ(gm::create_buffer(memory(), buffer_info(0, VK_BUFFER_USAGE_TRANSFER_SRC_BIT), host_sequential(), &buffer,
                              &allocation, nullptr),
            VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_EQ(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(allocation, nullptr);

  gm::AllocationCreateInfo gpu_only{};
  gpu_only.usage = gm::MemoryUsage::GPU_ONLY;
  // Both sides zero, then each side alone: a check of width or height by itself would let one of
  // these pass.
  for (auto [width, height] : std::array<std::array<std::uint32_t, 2>, 3>{{{0, 0}, {0, 4}, {4, 0}}}) {
    VkImage image = VK_NULL_HANDLE;
    EXPECT_EQ(gm::create_image(memory(), image_info(width, height), gpu_only, &image, &allocation, nullptr),
              VK_ERROR_INITIALIZATION_FAILED)
        << width << "x" << height;
    EXPECT_EQ(image, VK_NULL_HANDLE);
  }
  EXPECT_EQ(gm::live_allocation_count(memory()), 0u);
}

TEST_F(GpuMemoryTest, RefusesAnImageBeyondTheDeviceLimit) {
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(device().physical_device(), &properties);
  gm::AllocationCreateInfo gpu_only{};
  gpu_only.usage = gm::MemoryUsage::GPU_ONLY;
  VkImage image = VK_NULL_HANDLE;
  gm::Allocation allocation = nullptr;
  // Any error will do here, unlike the zero sizes, for which the exact code is pinned. A height of
  // 1 keeps the memory need small, so the width is the cause.
  EXPECT_NE(gm::create_image(memory(), image_info(properties.limits.maxImageDimension2D + 1, 1), gpu_only, &image,
                             &allocation, nullptr),
            VK_SUCCESS);
  EXPECT_EQ(image, VK_NULL_HANDLE);
  EXPECT_EQ(gm::live_allocation_count(memory()), 0u);
}

TEST_F(GpuMemoryTest, CopiesOnlyWithinTheRequestedSize) {
  VkBuffer buffer = VK_NULL_HANDLE;
  gm::Allocation allocation = nullptr;
  gm::AllocationInfo info{};
  // 100 bytes: the memory object is rounded up, but copies are bounded by what was asked for.
  ASSERT_EQ(gm::create_buffer(memory(), buffer_info(100, VK_BUFFER_USAGE_TRANSFER_SRC_BIT), host_sequential(), &buffer,
                              &allocation, &info),
            VK_SUCCESS);
  // The loop below clears and inspects the memory through this pointer, so the mapping has to last
  // as long as the allocation.
  ASSERT_NE(info.mapped_data, nullptr);
  EXPECT_EQ(gm::live_allocation_count(memory()), 1u);

  // 128 bytes exceed the largest size tried, 101, so even a copy that was wrongly accepted would
  // read inside the source.
  std::array<std::uint8_t, 128> source{};
  // The values are 1 to 128, never 0, so a written byte can be told from a cleared one.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i + 1);
  struct Case {
    VkDeviceSize offset;
    VkDeviceSize size;
    bool accepted;
  };
  // An empty copy is accepted up to and including the end, offset 100, but not at 101. In the last
  // case offset + size wraps round to 1, so a check that simply adds the two and compares with 100
  // would accept it.
  const Case cases[] = {
      {0, 100, true}, {0, 0, true},    {100, 0, true},
      {60, 40, true}, {0, 101, false}, {1, 100, false},
      {99, 2, false}, {101, 0, false}, {~VkDeviceSize{0}, 2, false},
  };
  for (const Case& c : cases) {
    // Clearing first keeps bytes written by an earlier case from being taken for this one's.
    std::memset(info.mapped_data, 0, 100);
    const VkResult result = gm::copy_memory_to_allocation(memory(), source.data(), allocation, c.offset, c.size);
    EXPECT_EQ(result == VK_SUCCESS, c.accepted) << "offset " << c.offset << " size " << c.size;
    const auto* mapped = static_cast<const std::uint8_t*>(info.mapped_data);
    for (VkDeviceSize i = 0; i < 100; ++i) {
      // For offset 60 and size 40, bytes 60 to 99 must hold 1 to 40 and the rest 0. For a refused
      // copy this is false throughout, so a partial write fails as well.
      const bool written = c.accepted && i >= c.offset && i < c.offset + c.size;
      ASSERT_EQ(mapped[i], written ? source[i - c.offset] : 0) << "byte " << i << " offset " << c.offset;
    }
  }

  // The copy reaches the device: read it back through a transfer.
  ASSERT_EQ(gm::copy_memory_to_allocation(memory(), source.data(), allocation, 0, 100), VK_SUCCESS);
  std::vector<std::uint8_t> back = device().read_buffer(buffer, 100);
  // Compared with the first 100 source bytes, since the source array is longer than the buffer.
  EXPECT_EQ(back, std::vector<std::uint8_t>(source.begin(), source.begin() + 100));

  gm::destroy_buffer(memory(), buffer, allocation);
  EXPECT_EQ(gm::live_allocation_count(memory()), 0u);
}

TEST_F(GpuMemoryTest, LiveCountFollowsImagesBackToZero) {
  gm::AllocationCreateInfo gpu_only{};
  gpu_only.usage = gm::MemoryUsage::GPU_ONLY;
  // Device-local memory is required outright here, while the other image tests state just the
  // GPU_ONLY usage.
  gpu_only.required_flags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  std::vector<std::pair<VkImage, gm::Allocation>> images;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    VkImage image = VK_NULL_HANDLE;
    gm::Allocation allocation = nullptr;
    ASSERT_EQ(gm::create_image(memory(), image_info(i, i), gpu_only, &image, &allocation, nullptr), VK_SUCCESS);
    images.emplace_back(image, allocation);
    // Checked after each creation: one image counts as one allocation whatever its size, from 1 ×
    // 1 to 3 × 3.
    EXPECT_EQ(gm::live_allocation_count(memory()), i);
  }
  // An image and its allocation are released together, so the pairs must stay matched.
  for (auto [image, allocation] : images) gm::destroy_image(memory(), image, allocation);
  EXPECT_EQ(gm::live_allocation_count(memory()), 0u);
}

TEST_F(GpuMemoryTest, BuffersWithTheDeviceAddressUsageHaveAnAddress) {
  VkBuffer buffer = VK_NULL_HANDLE;
  gm::Allocation allocation = nullptr;
  ASSERT_EQ(
      gm::create_buffer(
          memory(), buffer_info(256, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT),
          host_sequential(), &buffer, &allocation, nullptr),
      VK_SUCCESS);
  // Without the device-address allocation flag the validation layer reports this call.
  EXPECT_NE(vulkan::get_buffer_device_address(device().device(), buffer), 0u);
  gm::destroy_buffer(memory(), buffer, allocation);
}

}  // namespace
