#pragma once
// GpuImage: a device-local 2D image with one view of the whole image, its memory from the GPU
// memory allocator, and the upload of a CpuImage into it (staging buffer + blocking immediate
// submission). The context's depth image is one; every sampled image lives in the image manager.
//
// Call order: create (or upload_from_image, which also uploads) → transition_image / upload
// → destroy() (or the destructor; idempotent). Move-only: it keeps the device for the view.
// upload leaves the image in VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL.

#include <cstdint>

#include <vulkan/vulkan.h>

#include "errors.hpp"
#include "qrend/cpu_image.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_memory.hpp"

namespace vell::qrend {

struct GpuImage {
  VkImage image = VK_NULL_HANDLE;
  gpu_memory::Allocation allocation = nullptr;
  VkImageView view = VK_NULL_HANDLE;          // 2D view of the whole image
  gpu_memory::Allocator allocator = nullptr;  // vma_allocator of the GpuDevice it was made with
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkExtent2D dimensions{0, 0};       // pixels
  VkDevice device = VK_NULL_HANDLE;  // the view's device; destroy uses it

  GpuImage() = default;
  GpuImage(const GpuImage&) = delete;
  GpuImage& operator=(const GpuImage&) = delete;
  GpuImage(GpuImage&& other) noexcept;
  GpuImage& operator=(GpuImage&& other) noexcept;
  ~GpuImage();

  // Optimal tiling, 1 mip, 1 layer, device-local memory. A zero extent, or one beyond what the
  // device allows for the format, fails. Errors: GpuImageAllocationFailure (ERROR line).
  static Result<GpuImage> create(const GpuDevice& gpu_device, VkFormat format, VkExtent2D extent,
                                 VkImageUsageFlags usage_flags, VkImageAspectFlags aspect_flags) noexcept;

  // Records one all-commands barrier (colour aspect) through vkCmdPipelineBarrier2KHR.
  void transition_image(VkCommandBuffer command_buffer, VkImageLayout old_layout,
                        VkImageLayout new_layout) const noexcept;

  // Records the whole image's replacement by the tightly packed texels at the start of
  // `staging_buffer`: old contents discarded, copy, then SHADER_READ_ONLY_OPTIMAL for sampling.
  // The first barrier waits for every command submitted before it, so an image that a frame
  // still in flight samples can be replaced.
  void record_upload(VkCommandBuffer command_buffer, VkBuffer staging_buffer) const noexcept;

  // Copies the pixels of `cpu_image` (4 bytes a pixel, tightly packed, of this image's size) in.
  // Errors: VmaCreateBufferError, VerticesCopyFailure, the immediate-submission errors.
  Result<> upload(GpuDevice& gpu_device, const CpuImage& cpu_image) noexcept;

  // A new R8G8B8A8_SRGB image (transfer destination, sampled) holding the pixels.
  static Result<GpuImage> upload_from_image(GpuDevice& gpu_device, const CpuImage& cpu_image) noexcept;

  // The view, then the image and its memory.
  void destroy() noexcept;
};

}  // namespace vell::qrend
