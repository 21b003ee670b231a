#pragma once
// A lavapipe device for tests, with no window: instance (API 1.3) with the validation layer
// (required) and a debug messenger that records every warning and error; the logical device
// with the renderer's features and extensions; the dynamic function table filled; a ready
// GpuDevice; and a tracking allocator set as the log's and the renderer's allocator, whose
// leak check runs at teardown.
//
//   class MyTest : public vell::test::VkDeviceTest {};      // or use VkTestDevice directly
//   TEST_F(MyTest, Draws) {
//     auto& gpu = gpu_device();                              // GpuDevice
//     ... record with gpu.begin_immediate_command_buffer() / end_immediate_command_buffer() ...
//     std::vector<std::uint8_t> pixels = device().read_image(image, extent, 4, layout);
//     EXPECT_TRUE(validation_messages().empty());           // also checked in TearDown
//   }
// TearDown fails the test if any validation message was recorded or any block leaked.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "allocator.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_image_manager.hpp"

namespace vell::test {

class VkTestDevice {
 public:
  VkTestDevice() = default;
  VkTestDevice(const VkTestDevice&) = delete;
  VkTestDevice& operator=(const VkTestDevice&) = delete;
  ~VkTestDevice();

  // Builds everything; on failure returns a description (and leaves nothing made).
  // `allocator` becomes log's and qrend's allocator until destroy().
  std::string create(GeneralPurposeAllocator& allocator);
  // Waits for the device, then releases in reverse order. Idempotent.
  void destroy();

  VkInstance instance() const noexcept { return instance_; }
  VkPhysicalDevice physical_device() const noexcept { return physical_device_; }
  VkDevice device() const noexcept { return gpu_device_.device; }
  VkQueue graphics_queue() const noexcept { return gpu_device_.graphics_queue; }
  std::uint32_t graphics_family_index() const noexcept { return graphics_family_index_; }
  qrend::GpuDevice& gpu_device() noexcept { return gpu_device_; }

  // Every warning and error the validation layer (or the loader) reported so far.
  std::vector<std::string> validation_messages() const;
  void clear_validation_messages();

  // The texels of a 2D colour (or depth) image, rows tightly packed, top row first. The image
  // is moved to TRANSFER_SRC_OPTIMAL and back to `current_layout` in one blocking submission;
  // it must have been made with VK_IMAGE_USAGE_TRANSFER_SRC_BIT.
  std::vector<std::uint8_t> read_image(VkImage image, VkExtent2D extent, std::uint32_t bytes_per_texel,
                                       VkImageLayout current_layout,
                                       VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT);
  // `size` bytes from the start of a buffer made with VK_BUFFER_USAGE_TRANSFER_SRC_BIT.
  std::vector<std::uint8_t> read_buffer(VkBuffer buffer, VkDeviceSize size);

 private:
  static VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT types,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void* self);

  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device_ = VK_NULL_HANDLE;
  std::uint32_t graphics_family_index_ = 0;
  qrend::GpuDevice gpu_device_;
  bool allocator_set_ = false;

  mutable std::mutex messages_mutex_;
  std::vector<std::string> messages_;
};

// GoogleTest fixture around VkTestDevice: SetUp fails the test when the device cannot be made
// (the validation layer missing included); TearDown fails it on a validation message or a leak.
class VkDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  VkTestDevice& device() noexcept { return device_; }
  qrend::GpuDevice& gpu_device() noexcept { return device_.gpu_device(); }
  GeneralPurposeAllocator& allocator() noexcept { return allocator_; }
  std::vector<std::string> validation_messages() const { return device_.validation_messages(); }

 private:
  GeneralPurposeAllocator allocator_;
  VkTestDevice device_;
};

// VkDeviceTest with a bindless image manager on the device, released before the device.
class VkImageManagerTest : public VkDeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::optional<qrend::GpuImageManager> image_manager;
};

// One image layout transition with full memory barriers, for tests that render or read back.
void image_barrier(VkCommandBuffer command_buffer, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                   VkImageLayout to);

}  // namespace vell::test
