// Device choice, logical device and swapchain on lavapipe with a headless surface, under the
// validation layer: any validation message fails the test.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "qrend.hpp"
#include "qrend/vulkan.hpp"
#include "support/capture_stderr.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;

// Chooses a device, makes a logical device and builds a swapchain with its views on a headless
// surface, while validation messages collect in a vector that has to be empty at the end. SetUp
// makes the instance, messenger and surface, and each test then calls make_device before anything
// else, because the remaining calls need choice_ and device_. The out-of-memory tests arm the
// shared allocator to fail at a chosen allocation and compare its live blocks before and after.
// Swapchains and views made by a test are destroyed by that test, and the rest by TearDown.
VKAPI_ATTR VkBool32 VKAPI_CALL count_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  // Severity bits grow with seriousness, so the comparison lets warnings and errors through and
  // drops info and verbose messages.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    auto* messages = static_cast<std::vector<std::string>*>(user);
    // A message without text is still added as an empty string, because the vector's being empty
    // is what counts as success.
    messages->emplace_back(data->pMessage != nullptr ? data->pMessage : "");
  }
  // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would make it fail.
  return VK_FALSE;
}

// An instance with the validation layer and a headless surface of its own, and lavapipe.
class HeadlessSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both allocators are installed before any other work, so that blocks taken by the code under
    // test are counted by gpa_ and by the leak check at the end of TearDown.
    log::set_allocator(&gpa_);
    qrend::set_allocator(&gpa_);

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_3;
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME,
                                VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
    messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger_info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = count_message;
    messenger_info.pUserData = &messages_;

    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    // Chaining the messenger's settings here reports messages from vkCreateInstance and
    // vkDestroyInstance too, during which messenger_ does not exist.
    info.pNext = &messenger_info;
    info.pApplicationInfo = &app;
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = layers;
    info.enabledExtensionCount = 3;
    info.ppEnabledExtensionNames = extensions;
    ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance_), VK_SUCCESS);

    // Extension functions are looked up at run time through the instance, so this can only happen
    // once vkCreateInstance has succeeded.
    auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
    ASSERT_NE(create_messenger, nullptr);
    ASSERT_EQ(create_messenger(instance_, &messenger_info, nullptr, &messenger_), VK_SUCCESS);

    VkHeadlessSurfaceCreateInfoEXT surface_info{};
    surface_info.sType = VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT;
    auto create_surface = reinterpret_cast<PFN_vkCreateHeadlessSurfaceEXT>(
        vkGetInstanceProcAddr(instance_, "vkCreateHeadlessSurfaceEXT"));
    ASSERT_NE(create_surface, nullptr);
    ASSERT_EQ(create_surface(instance_, &surface_info, nullptr, &surface_), VK_SUCCESS);
  }

  // Undoes SetUp and make_device in reverse, with the instance last of the Vulkan objects as the
  // others belong to it. The null checks matter because TearDown also runs after a SetUp that
  // stopped at a failed assertion.
  void TearDown() override {
    choice_.reset();
    if (device_ != VK_NULL_HANDLE) vkDestroyDevice(device_, nullptr);
    if (surface_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
    if (messenger_ != VK_NULL_HANDLE) {
      auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
      destroy_messenger(instance_, messenger_, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
    // Checked after the instance is gone, so that messages raised during destruction count as
    // well. front() is evaluated only when the expectation fails, and the vector then has at least
    // one entry.
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    qrend::set_allocator(nullptr);
    log::set_allocator(nullptr);
    // This comes last, after choice_ has given back its arrays and neither module uses gpa_ any
    // more. A result of true fails the test.
    EXPECT_FALSE(gpa_.deinit());
  }

  // The chosen device and a logical device made as the context makes it.
  void make_device() {
    CaptureStderr capture;
    auto found = find_suitable_physical_device(instance_, surface_);
    // The capture ends before the assertions, so the log text is at hand for their failure
    // messages.
    std::string text = capture.finish();
    ASSERT_TRUE(found.has_value()) << text;
    EXPECT_NE(text.find("qrend.cpp:find_suitable_physical_device - Suitable physical device found"), std::string::npos)
        << text;
    choice_.emplace(std::move(*found));
    auto device = create_logical_device(choice_->device, choice_->queue_family_indices);
    ASSERT_TRUE(device.has_value());
    // The handle is plain, so storing it in the member is what makes TearDown destroy the device.
    device_ = *device;
  }

  GeneralPurposeAllocator gpa_;
  std::vector<std::string> messages_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  std::optional<PhysicalDeviceChoice> choice_;  // its arrays stay on gpa_
  VkDevice device_ = VK_NULL_HANDLE;
};

TEST_F(HeadlessSurface, LavapipeIsChosenAndItsDeviceIsMadeWithTheFeatureChain) {
  // make_device's assertions return only from make_device, so this wrapper is needed to stop the
  // test before it reads an empty choice_.
  ASSERT_NO_FATAL_FAILURE(make_device());
  EXPECT_EQ(check_device_supports_extensions(choice_->device), true);
  EXPECT_TRUE(choice_->support.is_suitable());
  EXPECT_EQ(choice_->queue_family_indices.graphics_family_index, choice_->queue_family_indices.present_family_index);
  // The table the frame protocol and the buffers rely on fills from this device.
  EXPECT_TRUE(VulkanDynamicFunctionTable::create(instance_, device_).has_value());
}

TEST_F(HeadlessSurface, SwapchainImagesAndViewsAreMadeAtTheClampedDrawableSize) {
  ASSERT_NO_FATAL_FAILURE(make_device());
  const VkSurfaceCapabilitiesKHR& caps = choice_->support.surface_capabilities;
  // A headless surface leaves the size to the program.
  ASSERT_EQ(caps.currentExtent.width, 0xFFFFFFFFu);

  // Only the width exceeds the surface's limit, so the test sees the clamp act on one side: the
  // width comes back as the maximum while the height stays 300.
  const int too_wide = static_cast<int>(caps.maxImageExtent.width) + 100;
  CaptureStderr capture;
  auto made = Context::create_swapchain(DrawableSizeSource(too_wide, 300), choice_->support,
                                        choice_->queue_family_indices, device_, surface_);
  std::string text = capture.finish();
  ASSERT_TRUE(made.has_value()) << text;
  EXPECT_EQ(made->extent.width, caps.maxImageExtent.width);
  EXPECT_EQ(made->extent.height, 300u);
  EXPECT_EQ(made->image_format, MUST(choice_->support.get_most_suitable_surface_format()).format);
  // The log line carries the width that was asked for, not the clamped one.
  EXPECT_NE(text.find(fmt::format("qrend.cpp:get_swap_extent - swap extent width: {}, height: 300", too_wide)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("qrend.cpp:create_swapchain - min, max image count: {}, {}", caps.minImageCount,
                                  caps.maxImageCount)),
            std::string::npos)
      << text;

  auto images = MUST(vulkan::getSwapchainImagesKHR(device_, made->swapchain));
  // The count requested for a swapchain is a minimum and the driver may create more images, hence
  // no test for equality.
  EXPECT_GE(images.size(), choose_image_count(caps));
  auto views = MUST(Context::create_image_views(device_, images, made->image_format));
  EXPECT_EQ(views.size(), images.size());
  for (VkImageView view : views) {
    EXPECT_NE(view, VK_NULL_HANDLE);
    // Views are plain handles that nothing else releases, and they go before the swapchain whose
    // images they show.
    vkDestroyImageView(device_, view, nullptr);
  }
  vkDestroySwapchainKHR(device_, made->swapchain, nullptr);
}

TEST_F(HeadlessSurface, SupportQueryOutOfMemoryKeepsNothing) {
  ASSERT_NO_FATAL_FAILURE(make_device());
  // Counted after make_device, because choice_ already holds blocks on gpa_ that have to survive
  // the failed query.
  const std::size_t before = gpa_.live_blocks();
  // With n = 0 the first allocation fails, with n = 1 the second, so the later pass also checks
  // that the block already taken is given back.
  for (std::int64_t n = 0; n < 2; ++n) {
    gpa_.fail_allocation_after(n);
    auto details = SwapchainSupportDetails::query_device(choice_->device, surface_);
    // -1 switches the planned failure off again before the assertions and the next pass.
    gpa_.fail_allocation_after(-1);
    ASSERT_FALSE(details.has_value()) << n;
    EXPECT_EQ(details.error(), Error::OutOfMemory);
    EXPECT_EQ(gpa_.live_blocks(), before);
  }
}

TEST_F(HeadlessSurface, ImageViewsOutOfMemoryKeepsNothing) {
  ASSERT_NO_FATAL_FAILURE(make_device());
  auto made = MUST(Context::create_swapchain(DrawableSizeSource(64, 64), choice_->support,
                                             choice_->queue_family_indices, device_, surface_));
  auto images = MUST(vulkan::getSwapchainImagesKHR(device_, made.swapchain));
  // Taken after the images were fetched, so that whatever they hold on gpa_ is in both counts and
  // only the views' allocations can make a difference.
  std::size_t before = gpa_.live_blocks();
  gpa_.fail_allocation_after(0);
  auto views = Context::create_image_views(device_, images, made.image_format);
  gpa_.fail_allocation_after(-1);
  ASSERT_FALSE(views.has_value());
  EXPECT_EQ(views.error(), Error::OutOfMemory);
  EXPECT_EQ(gpa_.live_blocks(), before);
  // The swapchain was made outside the failing call and still has to be destroyed before TearDown
  // destroys the device.
  vkDestroySwapchainKHR(device_, made.swapchain, nullptr);
}

}  // namespace
