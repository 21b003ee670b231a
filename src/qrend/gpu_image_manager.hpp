#pragma once
// The bindless image table: one descriptor set whose binding 0 is an array of up to 16536
// sampled images (element i = the i-th image added, its GpuImageId) and whose binding 1
// holds the nearest sampler (element 0) and the linear sampler (element 1). Both bindings
// are update-after-bind and partially bound, fragment stage only; every pipeline uses
// descriptor_set_layout as set 0. Images are never removed.
// Each descriptor is written once, when its image is added. An image whose contents are
// replaced every frame (the glyph atlas) keeps its descriptor, so no flag covers that: its
// upload's barriers (GpuImage::record_upload) order the replacement after the frame in flight.
//
// Call order: create(device, allocator) → add_image / upload_image / upload_image_from_path
// (any number; each upload blocks on an immediate submission) → destroy() (or the destructor),
// after the device has gone idle: every image first to last, the list, the samplers, the
// layout, the pool. Move-only: it keeps the device.

#include <cstdint>
#include <memory_resource>

#include <vulkan/vulkan.h>

#include "errors.hpp"
#include "generational_array_list.hpp"
#include "qrend/cpu_image.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_image.hpp"
#include "qrend/gpu_image_id.hpp"

namespace vell::qrend {

struct GpuImageManager {
  static constexpr std::uint32_t max_images = 16536;  // elements of binding 0
  static constexpr std::uint32_t sampler_count = 2;   // elements of binding 1

  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_set_layout = VK_NULL_HANDLE;  // set 0 of every pipeline
  VkDescriptorSet descriptor_set = VK_NULL_HANDLE;               // the one set; freed with the pool
  VkSampler nearest_sampler = VK_NULL_HANDLE;                    // binding 1, element 0
  VkSampler linear_sampler = VK_NULL_HANDLE;                     // binding 1, element 1
  std::pmr::memory_resource* image_allocator = nullptr;          // of the list's arrays
  GenerationalArrayList<GpuImage> gpu_images;                    // element i at binding 0, element i
  VkDevice device = VK_NULL_HANDLE;                              // destroy uses it

  GpuImageManager() = default;
  GpuImageManager(const GpuImageManager&) = delete;
  GpuImageManager& operator=(const GpuImageManager&) = delete;
  GpuImageManager(GpuImageManager&& other) noexcept;
  GpuImageManager& operator=(GpuImageManager&& other) noexcept;
  ~GpuImageManager();

  // Errors: ImageManagerVkCreateDescriptorPoolFailure, ImageManagerVkCreateDescriptorSetLayoutFailure,
  // ImageManagerVkAllocateDescriptorSetsFailure, ImageManagerVkCreateSamplerFailure (ERROR lines);
  // what was made before the failure is released.
  static Result<GpuImageManager> create(VkDevice device, std::pmr::memory_resource& image_allocator) noexcept;

  // Writes one sampler descriptor (binding 1, element destination_index).
  static void add_sampler(VkDevice device, VkDescriptorSet descriptor_set, VkSampler sampler,
                          std::uint32_t destination_index) noexcept;

  // Takes `gpu_image` (moved from only on success) and writes its descriptor.
  // Errors: OutOfMemory, ImageManagerFull (all 16536 elements used; ERROR line).
  Result<GpuImageId> add_image(VkDevice device, GpuImage&& gpu_image) noexcept;

  // upload_from_image, then add_image; `cpu_image` is not kept.
  Result<GpuImageId> upload_image(GpuDevice& gpu_device, const CpuImage& cpu_image) noexcept;

  // CpuImage::load_from_path (pixels from `allocator`, each side at most the device's largest),
  // upload_image, the CpuImage destroyed.
  Result<GpuImageId> upload_image_from_path(std::pmr::memory_resource& allocator, GpuDevice& gpu_device,
                                            const char* path) noexcept;

  std::size_t image_count() const noexcept { return gpu_images.size(); }

  void destroy() noexcept;
};

}  // namespace vell::qrend
