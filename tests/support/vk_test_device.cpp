// The lavapipe test device: instance with validation, device with the renderer's features.

#include "vk_test_device.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "log.hpp"
#include "qrend.hpp"
#include "qrend/gpu_buffer.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/immediate_command_buffer.hpp"
#include "qrend/vulkan.hpp"

namespace vell::test {

namespace {

constexpr const char* k_validation_layer = "VK_LAYER_KHRONOS_validation";

// Asks twice, as Vulkan's enumeration calls expect: with a null array for the count, then with an
// array of that size to fill.
bool has_layer(const char* name) {
  std::uint32_t count = 0;
  vkEnumerateInstanceLayerProperties(&count, nullptr);
  std::vector<VkLayerProperties> layers(count);
  vkEnumerateInstanceLayerProperties(&count, layers.data());
  for (const auto& layer : layers)
    if (std::strcmp(layer.layerName, name) == 0) return true;
  return false;
}

// The null layer name asks for the extensions of the Vulkan implementation and its implicitly
// enabled layers, not those of a named layer.
bool has_instance_extension(const char* name) {
  std::uint32_t count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> extensions(count);
  vkEnumerateInstanceExtensionProperties(nullptr, &count, extensions.data());
  for (const auto& extension : extensions)
    if (std::strcmp(extension.extensionName, name) == 0) return true;
  return false;
}

// One description serves both the instance's creation chain and the lasting messenger, so both
// report the same things. Info and verbose severities are left out, so whatever reaches the
// callback is a warning or an error. `self` comes back to the callback as its user data, so that
// object must stay at its address while the instance lives.
VkDebugUtilsMessengerCreateInfoEXT messenger_info(PFN_vkDebugUtilsMessengerCallbackEXT callback, void* self) {
  VkDebugUtilsMessengerCreateInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  info.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.pfnUserCallback = callback;
  info.pUserData = self;
  return info;
}

}  // namespace

// Does nothing harmful after an explicit destroy(), which leaves the handles null.
VkTestDevice::~VkTestDevice() { destroy(); }

// Vulkan may call this from whichever thread made the offending call, hence the mutex around the
// list. Each message is both stored, for the fixture to turn into test failures, and printed at
// once, so that it is seen even if the test crashes later.
VKAPI_ATTR VkBool32 VKAPI_CALL VkTestDevice::on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT,
                                                        const VkDebugUtilsMessengerCallbackDataEXT* data, void* self) {
  auto* device = static_cast<VkTestDevice*>(self);
  std::string text =
      fmt::format("{}: {}", severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error" : "warning",
                  data != nullptr && data->pMessage != nullptr ? data->pMessage : "");
  {
    // The inner scope releases the lock before the slower printing.
    std::lock_guard lock(device->messages_mutex_);
    device->messages_.push_back(text);
  }
  std::fprintf(stdout, "[validation] %s\n", text.c_str());
  std::fflush(stdout);
  // False lets the Vulkan call that caused the message go on; true would make it fail.
  return VK_FALSE;
}

// Builds everything in order of dependence: allocators, instance, messenger, physical device,
// logical device, then the helpers that need the device. Returns an empty string on success,
// otherwise the reason; each failing step calls destroy() first, so a failed create leaves nothing
// half made.
std::string VkTestDevice::create(GeneralPurposeAllocator& allocator) {
  log::set_allocator(&allocator);
  qrend::set_allocator(&allocator);
  // Tells destroy() that the global allocators were set here and are its to take back.
  allocator_set_ = true;

  // Checked first to give a clear reason, as creating an instance with a missing layer just fails
  // with a result code.
  if (!has_layer(k_validation_layer)) {
    destroy();
    return "the validation layer VK_LAYER_KHRONOS_validation is not installed";
  }

  // ---- Instance ----
  std::vector<const char*> extensions{VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_KHR_SURFACE_EXTENSION_NAME};
  // Optional: enabling an extension that is not present would make instance creation fail.
  if (has_instance_extension(VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME))
    extensions.push_back(VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME);
  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application.pApplicationName = "vell tests";
  application.apiVersion = VK_API_VERSION_1_3;
  // The messenger in the chain also reports instance creation and destruction.
  VkDebugUtilsMessengerCreateInfoEXT debug_info = messenger_info(&VkTestDevice::on_message, this);
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pNext = &debug_info;
  instance_info.pApplicationInfo = &application;
  instance_info.enabledLayerCount = 1;
  instance_info.ppEnabledLayerNames = &k_validation_layer;
  instance_info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  instance_info.ppEnabledExtensionNames = extensions.data();
  // The handle is set back to null on failure, so destroy() does not try to destroy an instance
  // that was never made.
  if (VkResult r = vkCreateInstance(&instance_info, nullptr, &instance_); r != VK_SUCCESS) {
    instance_ = VK_NULL_HANDLE;
    destroy();
    return fmt::format("vkCreateInstance failed: {}", qrend::vulkan::vk_result_print(r));
  }
  // Extension functions are not necessarily exported by the loader, so this one is looked up
  // through the instance.
  auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
  if (create_messenger == nullptr || create_messenger(instance_, &debug_info, nullptr, &messenger_) != VK_SUCCESS) {
    messenger_ = VK_NULL_HANDLE;
    destroy();
    return "could not create the debug messenger";
  }

  // ---- Physical device: lavapipe ----
  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance_, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(instance_, &count, devices.data());
  for (VkPhysicalDevice candidate : devices) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(candidate, &properties);
    // lavapipe reports a device name that contains "llvmpipe", followed by details that vary
    // between builds, so a substring is matched. The first match wins, and hardware devices are
    // passed over even if they are listed earlier.
    if (std::string_view(properties.deviceName).find("llvmpipe") != std::string_view::npos) {
      physical_device_ = candidate;
      break;
    }
  }
  if (physical_device_ == VK_NULL_HANDLE) {
    destroy();
    return "no lavapipe device found";
  }
  std::uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device_, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device_, &family_count, families.data());
  // A separate flag is needed because 0 is a valid family index and so cannot mean "none".
  bool found_graphics = false;
  for (std::uint32_t i = 0; i < family_count && !found_graphics; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
      graphics_family_index_ = i;
      found_graphics = true;
    }
  }
  if (!found_graphics) {
    destroy();
    return "lavapipe has no graphics queue family";
  }

  // ---- Logical device: the renderer's features and extensions ----
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = graphics_family_index_;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  // Holds the structures that device_info points to, so it must live until vkCreateDevice returns.
  qrend::RequiredDeviceFeatures features;
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.pNext = &features.features13;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  device_info.enabledExtensionCount = static_cast<std::uint32_t>(qrend::required_device_extensions.size());
  device_info.ppEnabledExtensionNames = qrend::required_device_extensions.data();
  // The core features go in through this pointer, so the pNext chain must not also hold a
  // VkPhysicalDeviceFeatures2: Vulkan forbids giving both.
  device_info.pEnabledFeatures = &features.core;
  // Kept in a local until creation succeeds, so a failure here reaches destroy() with no device in
  // gpu_device_.
  VkDevice device = VK_NULL_HANDLE;
  if (VkResult r = vkCreateDevice(physical_device_, &device_info, nullptr, &device); r != VK_SUCCESS) {
    destroy();
    return fmt::format("vkCreateDevice failed: {}", qrend::vulkan::vk_result_print(r));
  }
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, graphics_family_index_, 0, &queue);
  // From here the GpuDevice owns the device and releases it on any failure below.
  gpu_device_ = qrend::GpuDevice(device, queue, qrend::ImmediateCommandBuffer{}, nullptr);

  if (!qrend::VulkanDynamicFunctionTable::create(instance_, device)) {
    destroy();
    return "dynamic function table incomplete";
  }
  auto immediate = qrend::ImmediateCommandBuffer::create(device, graphics_family_index_);
  if (!immediate) {
    destroy();
    return fmt::format("immediate command buffer: {}", immediate.error());
  }
  gpu_device_.immediate_command_buffer = *immediate;

  qrend::gpu_memory::AllocatorCreateInfo memory_info{};
  // Buffers whose device address is taken need memory allocated for that use, which this flag asks
  // for; the matching device feature has to be enabled as well.
  memory_info.flags = qrend::gpu_memory::ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
  memory_info.physical_device = physical_device_;
  memory_info.device = device;
  memory_info.instance = instance_;
  // Written straight into gpu_device_, so the allocator is released along with the rest.
  if (qrend::gpu_memory::create_allocator(memory_info, &gpu_device_.vma_allocator) != VK_SUCCESS) {
    destroy();
    return "GPU memory allocator creation failed";
  }
  return {};
}

// Undoes create() in reverse and copes with any stage it stopped at, as well as with being called
// twice. The collected messages are kept on purpose: the fixture reads them after this call.
void VkTestDevice::destroy() {
  // Vulkan objects must not be destroyed while submitted work still uses them.
  if (gpu_device_.device != VK_NULL_HANDLE) vkDeviceWaitIdle(gpu_device_.device);
  gpu_device_.destroy();
  // The messenger belongs to the instance, so it has to go first.
  if (messenger_ != VK_NULL_HANDLE) {
    auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy_messenger != nullptr) destroy_messenger(instance_, messenger_, nullptr);
    messenger_ = VK_NULL_HANDLE;
  }
  if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
  instance_ = VK_NULL_HANDLE;
  physical_device_ = VK_NULL_HANDLE;
  // Last, because the steps above may still log or free memory through these allocators.
  if (allocator_set_) {
    qrend::set_allocator(nullptr);
    log::set_allocator(nullptr);
    allocator_set_ = false;
  }
}

// Returns a copy made under the lock, so the caller can walk it while new messages arrive.
std::vector<std::string> VkTestDevice::validation_messages() const {
  std::lock_guard lock(messages_mutex_);
  return messages_;
}

void VkTestDevice::clear_validation_messages() {
  std::lock_guard lock(messages_mutex_);
  messages_.clear();
}

// ---- Read-back ------------------------------------------------------------------------------

namespace {

// The copy must have finished on the GPU before this is called. Without a mapping the result is
// `size` zero bytes, not an empty vector.
std::vector<std::uint8_t> copy_out(qrend::GpuDevice& gpu, const qrend::GpuBuffer<std::uint8_t>& staging,
                                   VkDeviceSize size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (staging.allocation_info.mapped_data != nullptr)
    std::memcpy(bytes.data(), staging.allocation_info.mapped_data, bytes.size());
  (void)gpu;
  return bytes;
}

// Makes the transfer's writes visible to reads by the CPU. Waiting for the submission alone does
// not promise that. The queue families are ignored because the buffer stays with one queue.
void barrier_transfer_to_host(VkCommandBuffer command_buffer, VkBuffer buffer) {
  VkBufferMemoryBarrier2 barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = buffer;
  barrier.offset = 0;
  barrier.size = VK_WHOLE_SIZE;
  VkDependencyInfo dependency{};
  dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dependency.bufferMemoryBarrierCount = 1;
  dependency.pBufferMemoryBarriers = &barrier;
  qrend::vulkan::cmd_pipeline_barrier2(command_buffer, &dependency);
}

}  // namespace

// Copies mip level 0 of layer 0 into a staging buffer and gives the image back in the layout it
// had. `current_layout` must be the real one and cannot be UNDEFINED, since nothing may be moved
// back to that. The image needs transfer-source usage, and `bytes_per_texel` must match the format
// and aspect. A failure is reported to GoogleTest and gives an empty vector.
std::vector<std::uint8_t> VkTestDevice::read_image(VkImage image, VkExtent2D extent, std::uint32_t bytes_per_texel,
                                                   VkImageLayout current_layout, VkImageAspectFlags aspect) {
  // Widened before multiplying, so large images do not overflow 32 bits. A 4 × 2 image of 4-byte
  // texels takes 32 bytes.
  const VkDeviceSize size = VkDeviceSize{extent.width} * extent.height * bytes_per_texel;
  auto staging = qrend::GpuBuffer<std::uint8_t>::allocate(
      gpu_device_.vma_allocator, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, qrend::gpu_memory::MemoryUsage::CPU_ONLY);
  if (!staging) {
    ADD_FAILURE() << "read_image: staging buffer: " << fmt::format("{}", staging.error());
    return {};
  }
  if (!gpu_device_.begin_immediate_command_buffer()) {
    ADD_FAILURE() << "read_image: begin failed";
    return {};
  }
  VkCommandBuffer command_buffer = gpu_device_.immediate_command_buffer.command_buffer;
  image_barrier(command_buffer, image, aspect, current_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  // The zero row length and image height mean tightly packed rows: in an image 4 texels wide with
  // 4 bytes each, texel (1, 2) starts at byte 36.
  VkBufferImageCopy region{};
  region.imageSubresource = {aspect, 0, 0, 1};
  region.imageExtent = {extent.width, extent.height, 1};
  vkCmdCopyImageToBuffer(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging->buffer, 1, &region);
  image_barrier(command_buffer, image, aspect, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, current_layout);
  barrier_transfer_to_host(command_buffer, staging->buffer);
  if (!gpu_device_.end_immediate_command_buffer()) {
    ADD_FAILURE() << "read_image: submission failed";
    return {};
  }
  return copy_out(gpu_device_, *staging, size);
}

// Works like read_image but records no barrier for the source, so earlier GPU writes to `buffer`
// must already be visible to transfers. The buffer needs transfer-source usage, and `size` must be
// above zero and within it.
std::vector<std::uint8_t> VkTestDevice::read_buffer(VkBuffer buffer, VkDeviceSize size) {
  auto staging = qrend::GpuBuffer<std::uint8_t>::allocate(
      gpu_device_.vma_allocator, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, qrend::gpu_memory::MemoryUsage::CPU_ONLY);
  if (!staging) {
    ADD_FAILURE() << "read_buffer: staging buffer: " << fmt::format("{}", staging.error());
    return {};
  }
  if (!gpu_device_.begin_immediate_command_buffer()) {
    ADD_FAILURE() << "read_buffer: begin failed";
    return {};
  }
  VkCommandBuffer command_buffer = gpu_device_.immediate_command_buffer.command_buffer;
  VkBufferCopy region{0, 0, size};
  vkCmdCopyBuffer(command_buffer, buffer, staging->buffer, 1, &region);
  barrier_transfer_to_host(command_buffer, staging->buffer);
  if (!gpu_device_.end_immediate_command_buffer()) {
    ADD_FAILURE() << "read_buffer: submission failed";
    return {};
  }
  return copy_out(gpu_device_, *staging, size);
}

// ---- GoogleTest fixture ---------------------------------------------------------------------

void VkDeviceTest::SetUp() {
  // An empty string means success; otherwise the text becomes the failure's message.
  std::string error = device_.create(allocator_);
  ASSERT_TRUE(error.empty()) << "test device: " << error;
}

// The order matters: destroying the device can itself raise validation messages, so they are read
// afterwards, and the allocator is checked for leaks once everything that used it has gone.
void VkDeviceTest::TearDown() {
  device_.destroy();
  for (const std::string& message : device_.validation_messages()) ADD_FAILURE() << "validation: " << message;
  EXPECT_FALSE(allocator_.deinit()) << "blocks leaked from the test allocator";
}

// Moves mip level 0 of layer 0 between layouts. It waits for all earlier commands and holds back
// all later ones, which suits any pair of layouts without working out exact stages; the cost in
// speed does not matter in tests.
void image_barrier(VkCommandBuffer command_buffer, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                   VkImageLayout to) {
  VkImageMemoryBarrier2 barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {aspect, 0, 1, 0, 1};
  VkDependencyInfo dependency{};
  dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  qrend::vulkan::cmd_pipeline_barrier2(command_buffer, &dependency);
}

void VkImageManagerTest::SetUp() {
  VkDeviceTest::SetUp();
  // A failed ASSERT in the base SetUp only returns from that function, so without this test the
  // code would go on with no device.
  if (HasFatalFailure()) return;
  auto manager = qrend::GpuImageManager::create(gpu_device().device, allocator());
  ASSERT_TRUE(manager.has_value()) << fmt::format("{}", manager.error());
  // The member is an optional because the manager can only be made once the device exists.
  image_manager.emplace(std::move(*manager));
}

void VkImageManagerTest::TearDown() {
  image_manager.reset();  // before the device goes
  VkDeviceTest::TearDown();
}

}  // namespace vell::test
