// The GPU device bundle.

#include "qrend/gpu_device.hpp"

#include <utility>

namespace vell::qrend {

// Holds the logical device with the objects made from it and tears them down in dependency order.
// Moves empty the source, so one bundle does the destroying. The begin and end calls forward to
// the immediate command buffer and supply the device and queue it needs.
GpuDevice::GpuDevice(VkDevice device_, VkQueue graphics_queue_, ImmediateCommandBuffer immediate_command_buffer_,
                     gpu_memory::Allocator vma_allocator_) noexcept
    : device(device_),
      graphics_queue(graphics_queue_),
      immediate_command_buffer(immediate_command_buffer_),
      vma_allocator(vma_allocator_) {}

GpuDevice::GpuDevice(GpuDevice&& other) noexcept
    : device(std::exchange(other.device, VK_NULL_HANDLE)),
      graphics_queue(std::exchange(other.graphics_queue, VK_NULL_HANDLE)),
      immediate_command_buffer(std::exchange(other.immediate_command_buffer, ImmediateCommandBuffer{})),
      vma_allocator(std::exchange(other.vma_allocator, nullptr)) {}

GpuDevice& GpuDevice::operator=(GpuDevice&& other) noexcept {
  if (this != &other) {
    // Tears down the device held so far; its handles would otherwise be overwritten and lost.
    destroy();
    device = std::exchange(other.device, VK_NULL_HANDLE);
    graphics_queue = std::exchange(other.graphics_queue, VK_NULL_HANDLE);
    immediate_command_buffer = std::exchange(other.immediate_command_buffer, ImmediateCommandBuffer{});
    vma_allocator = std::exchange(other.vma_allocator, nullptr);
  }
  return *this;
}

GpuDevice::~GpuDevice() { destroy(); }

Result<> GpuDevice::begin_immediate_command_buffer() noexcept { return immediate_command_buffer.begin(device); }

Result<> GpuDevice::end_immediate_command_buffer() noexcept {
  return immediate_command_buffer.end(device, graphics_queue);
}

void GpuDevice::destroy() noexcept {
  // Goes first, while the device that its memory came from still exists.
  gpu_memory::destroy_allocator(std::exchange(vma_allocator, nullptr));
  if (device != VK_NULL_HANDLE) immediate_command_buffer.destroy(device);
  immediate_command_buffer = ImmediateCommandBuffer{};
  if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
  device = VK_NULL_HANDLE;
  // Only forgotten: Vulkan queues belong to their device and have no destroy call.
  graphics_queue = VK_NULL_HANDLE;
}

}  // namespace vell::qrend
