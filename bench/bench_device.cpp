// The benchmarks' headless lavapipe device.
#include "bench_device.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include "qrend.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/immediate_command_buffer.hpp"
#include "qrend/vulkan.hpp"

namespace vell::bench {

// Builds the device step by step and sets ready_ only at the very end, so a return at any step
// leaves ready() false. Callers must check that first, since the accessors dereference optionals
// that may be empty. Whatever was made before a failure stays in the members for the destructor to
// handle.
HeadlessDevice::HeadlessDevice(GeneralPurposeAllocator* image_allocator) {
  const char* extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME};  // the swapchain device extension needs it
  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &application;
  instance_info.enabledExtensionCount = 1;
  instance_info.ppEnabledExtensionNames = extensions;
  if (vkCreateInstance(&instance_info, nullptr, &instance_) != VK_SUCCESS) return;

  std::uint32_t count = 0;
  // Called twice, first for the count and then for the handles. With no devices the list is empty,
  // physical stays null and the constructor gives up below.
  vkEnumeratePhysicalDevices(instance_, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(instance_, &count, devices.data());
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  for (VkPhysicalDevice candidate : devices) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(candidate, &properties);
    // If several devices match, the last one is kept.
    if (std::string_view(properties.deviceName).find("llvmpipe") != std::string_view::npos) physical = candidate;
  }
  if (physical == VK_NULL_HANDLE) return;
  std::uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
  std::uint32_t family = 0;
  while (family < family_count && (families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) ++family;
  // The search stops at the first family with graphics support, so reaching the count means there
  // is none.
  if (family == family_count) return;

  // Nothing is presented here, so the graphics family also fills the present slot.
  Result<VkDevice> device = qrend::create_logical_device(physical, {family, family});
  if (!device) return;
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(*device, family, 0, &queue);
  // Stored at once with an empty command buffer and no allocator, so that the device already has
  // its holder if a later step fails. Both gaps are filled in place below.
  gpu_device_.emplace(*device, queue, qrend::ImmediateCommandBuffer{}, nullptr);
  if (!qrend::VulkanDynamicFunctionTable::create(instance_, *device)) return;
  Result<qrend::ImmediateCommandBuffer> immediate = qrend::ImmediateCommandBuffer::create(*device, family);
  if (!immediate) return;
  gpu_device_->immediate_command_buffer = *immediate;
  qrend::gpu_memory::AllocatorCreateInfo memory_info{};
  memory_info.flags = qrend::gpu_memory::ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
  memory_info.physical_device = physical;
  memory_info.device = *device;
  memory_info.instance = instance_;
  if (qrend::gpu_memory::create_allocator(memory_info, &gpu_device_->vma_allocator) != VK_SUCCESS) return;
  // Without an allocator image_manager_ stays empty, and image_manager() must not be called even
  // though ready() is true.
  if (image_allocator != nullptr) {
    Result<qrend::GpuImageManager> manager = qrend::GpuImageManager::create(*device, *image_allocator);
    if (!manager) return;
    image_manager_.emplace(std::move(*manager));
  }
  ready_ = true;
}

// Waits for the GPU to finish, then drops the image manager before the device it was created on,
// and the instance last.
HeadlessDevice::~HeadlessDevice() {
  if (gpu_device_) vkDeviceWaitIdle(gpu_device_->device);
  image_manager_.reset();
  gpu_device_.reset();
  if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
}

}  // namespace vell::bench
