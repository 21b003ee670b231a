// Device-local 2D images and their upload from CPU images.

#include "qrend/gpu_image.hpp"

#include <utility>

#include "log.hpp"
#include "qrend/gpu_buffer.hpp"
#include "qrend/vulkan.hpp"

namespace vell::qrend {

// Creates a 2D image with its view and fills it from CPU pixels through a temporary staging
// buffer. upload_from_image runs the whole path: create makes the image, upload copies the pixels
// to the staging buffer, and record_upload records the layout changes and the copy between the
// device's begin and end calls. The image ends up in the layout for shader reads. Handles have a
// single owner: moves null the source, and destroy skips null handles. The device and allocator
// must outlive the image.
GpuImage::GpuImage(GpuImage&& other) noexcept
    : image(std::exchange(other.image, VK_NULL_HANDLE)),
      allocation(std::exchange(other.allocation, nullptr)),
      view(std::exchange(other.view, VK_NULL_HANDLE)),
      allocator(std::exchange(other.allocator, nullptr)),
      format(std::exchange(other.format, VK_FORMAT_UNDEFINED)),
      dimensions(std::exchange(other.dimensions, VkExtent2D{0, 0})),
      device(std::exchange(other.device, VK_NULL_HANDLE)) {}

GpuImage& GpuImage::operator=(GpuImage&& other) noexcept {
  if (this != &other) {
    // Frees the image held so far before its handles are overwritten. The test above keeps
    // self-assignment from destroying the image it is meant to keep.
    destroy();
    image = std::exchange(other.image, VK_NULL_HANDLE);
    allocation = std::exchange(other.allocation, nullptr);
    view = std::exchange(other.view, VK_NULL_HANDLE);
    allocator = std::exchange(other.allocator, nullptr);
    format = std::exchange(other.format, VK_FORMAT_UNDEFINED);
    dimensions = std::exchange(other.dimensions, VkExtent2D{0, 0});
    device = std::exchange(other.device, VK_NULL_HANDLE);
  }
  return *this;
}

GpuImage::~GpuImage() { destroy(); }

// ---- Creation -----------------------------------------------------------------------------

Result<GpuImage> GpuImage::create(const GpuDevice& gpu_device, VkFormat format_, VkExtent2D extent,
                                  VkImageUsageFlags usage_flags, VkImageAspectFlags aspect_flags) noexcept {
  VkImageCreateInfo image_info{};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = format_;
  image_info.extent = VkExtent3D{extent.width, extent.height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  // Optimal tiling leaves the texel arrangement to the driver, so the CPU cannot write rows
  // directly and the pixels have to arrive by a buffer copy.
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = usage_flags;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Matches the old layout that record_upload names in its first transition.
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

  gpu_memory::AllocationCreateInfo allocation_info{};
  allocation_info.usage = gpu_memory::MemoryUsage::GPU_ONLY;
  // Makes device-local memory a requirement, so creation fails if no such memory can be had.
  allocation_info.required_flags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;

  GpuImage made;
  // Zero extents and extents beyond the device's limits are refused here as well.
  if (gpu_memory::create_image(gpu_device.vma_allocator, image_info, allocation_info, &made.image, &made.allocation,
                               nullptr) != VK_SUCCESS) {
    LOG_ERR("GpuImage vmaCreateImage failed!");
    return fail(Error::GpuImageAllocationFailure);
  }
  // Set before the view is created: if that step fails, the destructor of `made` needs the
  // allocator to release the image.
  made.allocator = gpu_device.vma_allocator;
  made.device = gpu_device.device;
  made.format = format_;
  // upload later compares the CPU image with these dimensions, and record_upload uses them as the
  // copy extent.
  made.dimensions = extent;

  VkImageViewCreateInfo view_info{};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = made.image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = format_;
  view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                          VK_COMPONENT_SWIZZLE_IDENTITY};
  view_info.subresourceRange.aspectMask = aspect_flags;
  view_info.subresourceRange.baseMipLevel = 0;
  // One mip level and one layer, the same as the image was created with.
  view_info.subresourceRange.levelCount = 1;
  view_info.subresourceRange.baseArrayLayer = 0;
  view_info.subresourceRange.layerCount = 1;
  if (vkCreateImageView(gpu_device.device, &view_info, nullptr, &made.view) != VK_SUCCESS) {
    // Keeps destroy from passing on whatever the failed call may have left in the handle.
    made.view = VK_NULL_HANDLE;
    LOG_ERR("GpuImage vkCreateImageView failed!");
    return fail(Error::GpuImageAllocationFailure);  // `made` releases the image
  }
  return made;
}

// The view goes first because it refers to the image. Nulling the handles afterwards lets an
// explicit call be followed by the destructor.
void GpuImage::destroy() noexcept {
  if (view != VK_NULL_HANDLE) vkDestroyImageView(device, view, nullptr);
  if (image != VK_NULL_HANDLE || allocation != nullptr) gpu_memory::destroy_image(allocator, image, allocation);
  view = VK_NULL_HANDLE;
  image = VK_NULL_HANDLE;
  allocation = nullptr;
}

// ---- Layout transitions -------------------------------------------------------------------

void GpuImage::transition_image(VkCommandBuffer command_buffer, VkImageLayout old_layout,
                                VkImageLayout new_layout) const noexcept {
  VkImageMemoryBarrier2 barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  // Waits for all earlier commands and holds back all later ones. This is broader than a single
  // copy needs, but it suits any pair of layouts without choosing stages for each.
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  // Equal family indices mean that no queue family ownership transfer takes place; the barrier
  // only orders access and changes the layout.
  barrier.srcQueueFamilyIndex = 0;
  barrier.dstQueueFamilyIndex = 0;
  barrier.image = image;
  // Fixed to the colour aspect, so this works for colour images only, whatever aspect create was
  // given for the view.
  barrier.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  barrier.subresourceRange.baseMipLevel = 0;
  barrier.subresourceRange.levelCount = 1;
  barrier.subresourceRange.baseArrayLayer = 0;
  barrier.subresourceRange.layerCount = 1;

  VkDependencyInfo dependency{};
  dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  vulkan::cmd_pipeline_barrier2(command_buffer, &dependency);
}

// ---- Upload -------------------------------------------------------------------------------

Result<> GpuImage::upload(GpuDevice& gpu_device, const CpuImage& cpu_image) noexcept {
  // Size in bytes. A 256x256 image must have exactly 262144, which is 4 x 256 x 256; the product
  // is computed in 64 bits so that large dimensions do not wrap.
  const std::uint64_t image_size = cpu_image.data.size();
  // The copy below reads exactly width × height texels of 4 bytes from the staging buffer.
  if (cpu_image.width != dimensions.width || cpu_image.height != dimensions.height ||
      image_size != std::uint64_t{4} * cpu_image.width * cpu_image.height) {
    LOG_ERR("CpuImage of {}x{} ({} bytes) does not fit GpuImage of {}x{}", cpu_image.width, cpu_image.height,
            image_size, dimensions.width, dimensions.height);
    return fail(Error::VerticesCopyFailure);
  }

  // CPU-visible memory as the source of the copy, since the image itself is in device-local
  // memory. One byte is one element, so the element count is the byte size.
  auto staging_buffer = TRY(GpuBuffer<std::uint8_t>::allocate(
      gpu_device.vma_allocator, image_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gpu_memory::MemoryUsage::CPU_ONLY));
  // The pixels have to be in the staging buffer before the commands that read it are submitted.
  if (gpu_memory::copy_memory_to_allocation(gpu_device.vma_allocator, cpu_image.data.data(), staging_buffer.allocation,
                                            0, image_size) != VK_SUCCESS) {
    LOG_ERR("Failed to copy image data into the staging buffer");
    return fail(Error::VerticesCopyFailure);
  }

  // The staging buffer is released when this returns, after the submission has finished.
  TRY(gpu_device.begin_immediate_command_buffer());
  // Only records the commands; they are submitted by the end call that follows.
  record_upload(gpu_device.immediate_command_buffer.command_buffer, staging_buffer.buffer);
  TRY(gpu_device.end_immediate_command_buffer());
  return {};
}

void GpuImage::record_upload(VkCommandBuffer command_buffer, VkBuffer staging_buffer) const noexcept {
  // Starting from UNDEFINED allows the old contents to be discarded. Nothing is lost, because the
  // copy overwrites every texel, and so the same transition also serves a repeated upload to this
  // image.
  transition_image(command_buffer, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);

  VkBufferImageCopy region{};
  region.bufferOffset = 0;
  region.bufferRowLength = 0;  // rows tightly packed
  // Zero means that the height is taken from the copy extent. With both values zero, texel (3, 2)
  // of an image 256 wide is read from byte 4 x (2 x 256 + 3) = 2060.
  region.bufferImageHeight = 0;
  region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  region.imageSubresource.mipLevel = 0;
  region.imageSubresource.baseArrayLayer = 0;
  region.imageSubresource.layerCount = 1;
  region.imageOffset = VkOffset3D{0, 0, 0};
  region.imageExtent = VkExtent3D{dimensions.width, dimensions.height, 1};
  // The layout named here must be the one the image is in when the copy executes, which the
  // transition above ensures.
  vkCmdCopyBufferToImage(command_buffer, staging_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);

  // Makes the copied texels visible to later reads and leaves the image in the layout in which
  // shaders sample it.
  transition_image(command_buffer, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

Result<GpuImage> GpuImage::upload_from_image(GpuDevice& gpu_device, const CpuImage& cpu_image) noexcept {
  // TRANSFER_DST permits the copy and SAMPLED permits shader reads. The format has 4 bytes per
  // texel, as the size check in upload expects, and its sRGB encoding is converted to linear when
  // sampled. The extent comes from the CPU image, so in upload only the byte count can still
  // mismatch.
  GpuImage made = TRY(create(gpu_device, VK_FORMAT_R8G8B8A8_SRGB, VkExtent2D{cpu_image.width, cpu_image.height},
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT));
  TRY(made.upload(gpu_device, cpu_image));  // on failure `made` is destroyed
  return made;
}

}  // namespace vell::qrend
