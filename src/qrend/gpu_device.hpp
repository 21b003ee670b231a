#pragma once
// The handle bundle every GPU-object operation takes: the logical device, the graphics queue,
// the immediate command buffer and the GPU memory allocator.
//
// Call order: the context makes the parts (device, queue, ImmediateCommandBuffer::create,
// gpu_memory::create_allocator), then hands them over: GpuDevice(device, queue, icb, allocator)
// → begin_immediate_command_buffer / record / end_immediate_command_buffer, buffers and images
// → destroy() (or the destructor) last, after every buffer, image, pipeline and swapchain
// object is gone: allocator, then immediate command buffer, then the device.
// Move-only; a moved-from or default GpuDevice owns nothing.

#include <vulkan/vulkan.h>

#include "errors.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/immediate_command_buffer.hpp"

namespace vell::qrend {

struct GpuDevice {
  VkDevice device = VK_NULL_HANDLE;                 // owned: destroyed last
  VkQueue graphics_queue = VK_NULL_HANDLE;          // queue 0 of the graphics family
  ImmediateCommandBuffer immediate_command_buffer;  // owned
  gpu_memory::Allocator vma_allocator = nullptr;    // owned; made with the buffer-device-address flag

  GpuDevice() = default;
  // Takes ownership of every part.
  GpuDevice(VkDevice device, VkQueue graphics_queue, ImmediateCommandBuffer immediate_command_buffer,
            gpu_memory::Allocator vma_allocator) noexcept;
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;
  GpuDevice(GpuDevice&& other) noexcept;
  GpuDevice& operator=(GpuDevice&& other) noexcept;
  ~GpuDevice();

  Result<> begin_immediate_command_buffer() noexcept;  // as ImmediateCommandBuffer::begin
  Result<> end_immediate_command_buffer() noexcept;    // as ImmediateCommandBuffer::end

  // The largest width or height of a 2D image on this device: images are refused past it
  // before they are decoded.
  std::uint32_t max_image_dimension_2d() const noexcept { return gpu_memory::max_image_dimension_2d(vma_allocator); }

  // Allocator, immediate command buffer, device. Idempotent.
  void destroy() noexcept;
};

}  // namespace vell::qrend
