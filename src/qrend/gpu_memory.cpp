// GPU memory: one VkDeviceMemory per buffer or image, chosen by property flags.

#include "qrend/gpu_memory.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

namespace vell::qrend::gpu_memory {

// Gives every buffer and image a VkDeviceMemory of its own, bound at offset 0, and hides it behind
// opaque allocator and allocation pointers. A create function makes the Vulkan object, asks what
// memory it needs, has allocate_memory pick a type, allocate and map, then binds the two; a
// failure undoes the earlier steps in place. Copies later go through the mapping kept in the
// allocation. The allocator holds the device handle, the cached device properties and the live
// count, so it must outlive everything made from it.
struct AllocatorT {
  VkInstance instance;
  VkPhysicalDevice physical_device;
  VkDevice device;
  AllocatorCreateFlags flags;
  VkPhysicalDeviceMemoryProperties memory_properties;
  VkPhysicalDeviceLimits limits;
  std::atomic<std::size_t> live_allocations{0};
};

// The record behind one buffer's or image's memory, created by allocate_memory and deleted by
// free_memory.
struct AllocationT {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize requested_size = 0;  // what the creator asked for: the bound of every copy
  // The size the driver asked for, which may exceed the requested one: a 100-byte buffer may need
  // 128 bytes. Copies are still held to the 100.
  VkDeviceSize memory_size = 0;
  std::uint32_t memory_type = 0;
  // Start of the memory in host address space, or null when the chosen type is not host-visible.
  void* mapped = nullptr;
  // When false, host writes reach the device only after a flush, which copy_memory_to_allocation
  // does.
  bool coherent = false;
  void* user_data = nullptr;
};

// ---- Memory-type choice ---------------------------------------------------------------------

std::optional<std::uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& properties,
                                                std::uint32_t type_bits,
                                                const AllocationCreateInfo& allocation_info) noexcept {
  // Types lacking a required flag are rejected, while preferred and not_preferred flags only rank
  // those that remain. The usage adds to the caller's flags and never removes any.
  VkMemoryPropertyFlags required = allocation_info.required_flags;
  VkMemoryPropertyFlags preferred = allocation_info.preferred_flags;
  VkMemoryPropertyFlags not_preferred = 0;
  const bool host_access = (allocation_info.flags & ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT) != 0;

  switch (allocation_info.usage) {
    case MemoryUsage::UNKNOWN: break;
    // Only a preference, so the allocation can still succeed in other memory when no device-local
    // type is allowed for the resource.
    case MemoryUsage::GPU_ONLY: preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT; break;
    case MemoryUsage::CPU_ONLY:
      // Requiring coherence means copies into this memory need no flush.
      required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      break;
    case MemoryUsage::AUTO:
      if (host_access) {
        // Coherence is not required here, so the chosen type may need the flush in
        // copy_memory_to_allocation.
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        // Sequential writes do best in uncached (write-combined) memory.
        not_preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
      } else {
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      }
      // Masking with ~required lifts the ban on a flag the caller explicitly requires; without
      // that, such a request could never match a type.
      break;
  }
  // Memory that ordinary resources must not (or should not) live in.
  const VkMemoryPropertyFlags forbidden = (VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT |
                                           VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) &
                                          ~required;

  // Zero means the caller sets no limit of its own. Otherwise a type must be allowed by both the
  // resource and the caller.
  if (allocation_info.memory_type_bits != 0) type_bits &= allocation_info.memory_type_bits;

  std::optional<std::uint32_t> best;
  int best_cost = std::numeric_limits<int>::max();
  // Clamped to the length of the memoryTypes array, which also keeps the shift below within 32
  // bits.
  const std::uint32_t count =
      properties.memoryTypeCount < VK_MAX_MEMORY_TYPES ? properties.memoryTypeCount : VK_MAX_MEMORY_TYPES;
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((type_bits & (1u << i)) == 0) continue;
    const VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    if ((flags & forbidden) != 0) continue;
    // One point for each preferred flag missing and each unwanted flag present. For AUTO with host
    // access, a host-visible coherent type costs 0 and the same type with host caching costs 1, so
    // the first wins; a type that is only device-local was already rejected.
    const int cost = std::popcount(preferred & ~flags) + std::popcount(not_preferred & flags);
    // The strict comparison keeps the lowest index on a tie. Vulkan lists the faster of two types
    // with equal flags first, so this order matters.
    if (cost < best_cost) {
      best_cost = cost;
      best = i;
    }
  }
  // Empty when no type passes the filters; allocate_memory turns that into an error.
  return best;
}

// ---- Allocator ----------------------------------------------------------------------------

VkResult create_allocator(const AllocatorCreateInfo& create_info, Allocator* allocator) noexcept {
  // With no place to store the result there is nothing to clear either, so this test precedes the
  // first write through the pointer.
  if (allocator == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  *allocator = nullptr;
  if (create_info.physical_device == VK_NULL_HANDLE || create_info.device == VK_NULL_HANDLE ||
      create_info.instance == VK_NULL_HANDLE)
    return VK_ERROR_INITIALIZATION_FAILED;
  // The non-throwing form is needed because the function is noexcept: a thrown bad_alloc would end
  // the program instead of becoming an error code.
  auto* made = new (std::nothrow) AllocatorT{};
  if (made == nullptr) return VK_ERROR_OUT_OF_HOST_MEMORY;
  made->instance = create_info.instance;
  made->physical_device = create_info.physical_device;
  made->device = create_info.device;
  made->flags = create_info.flags;
  // Memory types and limits are fixed for a physical device, so they are read once and reused by
  // each later allocation and size check.
  vkGetPhysicalDeviceMemoryProperties(create_info.physical_device, &made->memory_properties);
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(create_info.physical_device, &properties);
  made->limits = properties.limits;
  *allocator = made;
  return VK_SUCCESS;
}

// Call it after every buffer and image is destroyed, since their release reads the device handle
// and the counter from this object. The VkDevice itself is left alone.
void destroy_allocator(Allocator allocator) noexcept {
  if (allocator == nullptr) return;
  // Live allocations here are a leak: the validation layer reports their memory at the
  // device's end, and the tests check live_allocation_count.
  delete allocator;
}

// A null allocator gives 0, so a caller using this as an upper bound accepts no image.
std::uint32_t max_image_dimension_2d(Allocator allocator) noexcept {
  return allocator == nullptr ? 0 : allocator->limits.maxImageDimension2D;
}

// Counts memory objects, one per buffer or image, and returns to 0 once all have been released.
std::size_t live_allocation_count(Allocator allocator) noexcept {
  return allocator == nullptr ? 0 : allocator->live_allocations.load();
}

// ---- Memory of one resource ---------------------------------------------------------------

namespace {

// Takes a complete allocation or one whose mapping failed, but only after it was counted, because
// it always lowers the counter. The buffer or image bound to the memory must be destroyed first.
void free_memory(Allocator allocator, Allocation allocation) noexcept {
  if (allocation == nullptr) return;
  if (allocation->mapped != nullptr) vkUnmapMemory(allocator->device, allocation->memory);
  if (allocation->memory != VK_NULL_HANDLE) vkFreeMemory(allocator->device, allocation->memory, nullptr);
  delete allocation;
  allocator->live_allocations.fetch_sub(1);
}

// On success the caller owns *out and must bind it; on failure *out is null and nothing stays
// allocated.
VkResult allocate_memory(Allocator allocator, const VkMemoryRequirements& requirements,
                         const AllocationCreateInfo& create_info, VkDeviceSize requested_size, bool device_address,
                         Allocation* out) noexcept {
  *out = nullptr;
  // Custom pools are refused rather than ignored, as each resource gets its own memory object.
  if (create_info.pool != nullptr) return VK_ERROR_FEATURE_NOT_PRESENT;
  const std::optional<std::uint32_t> type =
      choose_memory_type(allocator->memory_properties, requirements.memoryTypeBits, create_info);
  if (!type) return VK_ERROR_FEATURE_NOT_PRESENT;

  VkMemoryAllocateFlagsInfo flags_info{};
  flags_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
  flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  VkMemoryAllocateInfo allocate_info{};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // Vulkan requires this flag on memory bound to a buffer whose device address is taken.
  // flags_info is a local, which is enough because the chain is read only during the allocate
  // call.
  allocate_info.pNext = device_address ? &flags_info : nullptr;
  allocate_info.allocationSize = requirements.size;
  allocate_info.memoryTypeIndex = *type;

  // The host record is made before the device memory, so running out of host memory leaves no
  // VkDeviceMemory to give back.
  auto* allocation = new (std::nothrow) AllocationT{};
  if (allocation == nullptr) return VK_ERROR_OUT_OF_HOST_MEMORY;
  VkResult result = vkAllocateMemory(allocator->device, &allocate_info, nullptr, &allocation->memory);
  if (result != VK_SUCCESS) {
    // A plain delete is right here because the allocation has not been counted yet; free_memory
    // would lower the counter once too often.
    delete allocation;
    return result;
  }
  allocator->live_allocations.fetch_add(1);
  allocation->requested_size = requested_size;
  allocation->memory_size = requirements.size;
  allocation->memory_type = *type;
  allocation->user_data = create_info.user_data;
  // Looks at what the chosen type really offers, not at what was asked for: a GPU_ONLY request may
  // land in memory that is also host-visible, and is then mapped too.
  const VkMemoryPropertyFlags flags = allocator->memory_properties.memoryTypes[*type].propertyFlags;
  allocation->coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  // Host-visible memory stays mapped for the resource's life: copies need no map call.
  if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0) {
    result = vkMapMemory(allocator->device, allocation->memory, 0, VK_WHOLE_SIZE, 0, &allocation->mapped);
    if (result != VK_SUCCESS) {
      allocation->mapped = nullptr;
      // The memory exists and is counted by now, so the full release is needed. mapped is null, so
      // no unmap is attempted.
      free_memory(allocator, allocation);
      return result;
    }
  }
  *out = allocation;
  return VK_SUCCESS;
}

// The info output is optional, so null is accepted. A null allocation clears the info, which the
// create functions use to leave no stale values behind on failure.
void fill_info(Allocation allocation, AllocationInfo* info) noexcept {
  if (info == nullptr) return;
  *info = AllocationInfo{};
  if (allocation == nullptr) return;
  info->memory_type = allocation->memory_type;
  info->device_memory = allocation->memory;
  info->offset = 0;
  info->size = allocation->memory_size;
  info->mapped_data = allocation->mapped;
  info->user_data = allocation->user_data;
}

}  // namespace

// ---- Buffers ------------------------------------------------------------------------------

VkResult create_buffer(Allocator allocator, const VkBufferCreateInfo& buffer_info,
                       const AllocationCreateInfo& allocation_info, VkBuffer* buffer, Allocation* allocation,
                       AllocationInfo* allocation_info_out) noexcept {
  if (buffer == nullptr || allocation == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  *buffer = VK_NULL_HANDLE;
  *allocation = nullptr;
  fill_info(nullptr, allocation_info_out);
  // Vulkan forbids zero-sized buffers, so the size is refused before the driver sees it. By this
  // point the outputs are already null.
  if (allocator == nullptr || buffer_info.size == 0) return VK_ERROR_INITIALIZATION_FAILED;

  VkBuffer made = VK_NULL_HANDLE;
  VkResult result = vkCreateBuffer(allocator->device, &buffer_info, nullptr, &made);
  if (result != VK_SUCCESS) return result;
  VkMemoryRequirements requirements{};
  vkGetBufferMemoryRequirements(allocator->device, made, &requirements);
  // Both halves are needed: the allocator must have been made for device addresses and this buffer
  // must ask for one.
  const bool device_address = (allocator->flags & ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT) != 0 &&
                              (buffer_info.usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) != 0;
  Allocation memory = nullptr;
  // The bound for copies is the size in buffer_info, not the possibly larger requirements.size.
  result = allocate_memory(allocator, requirements, allocation_info, buffer_info.size, device_address, &memory);
  if (result != VK_SUCCESS) {
    vkDestroyBuffer(allocator->device, made, nullptr);
    return result;
  }
  result = vkBindBufferMemory(allocator->device, made, memory->memory, 0);
  if (result != VK_SUCCESS) {
    // The outputs are written only after binding succeeds, so on this path the caller holds
    // nothing and both objects are released here.
    vkDestroyBuffer(allocator->device, made, nullptr);
    free_memory(allocator, memory);
    return result;
  }
  *buffer = made;
  *allocation = memory;
  fill_info(memory, allocation_info_out);
  return VK_SUCCESS;
}

void destroy_buffer(Allocator allocator, VkBuffer buffer, Allocation allocation) noexcept {
  if (allocator == nullptr) return;
  // The buffer goes before the memory it is bound to. Null handles are skipped, so a half-empty
  // pair is accepted.
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(allocator->device, buffer, nullptr);
  free_memory(allocator, allocation);
}

// ---- Images -------------------------------------------------------------------------------

VkResult create_image(Allocator allocator, const VkImageCreateInfo& image_info,
                      const AllocationCreateInfo& allocation_info, VkImage* image, Allocation* allocation,
                      AllocationInfo* allocation_info_out) noexcept {
  if (image == nullptr || allocation == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  *image = VK_NULL_HANDLE;
  *allocation = nullptr;
  fill_info(nullptr, allocation_info_out);
  if (allocator == nullptr || image_info.extent.width == 0 || image_info.extent.height == 0 ||
      image_info.extent.depth == 0 || image_info.mipLevels == 0 || image_info.arrayLayers == 0)
    return VK_ERROR_INITIALIZATION_FAILED;

  // vkCreateImage must not see an image the device cannot make: check the limits first.
  VkImageFormatProperties format_properties{};
  // Asks about this exact mix of format, type, tiling, usage and flags, since the limits can
  // differ for each. An unsupported mix returns its error here, before any object exists.
  VkResult result = vkGetPhysicalDeviceImageFormatProperties(allocator->physical_device, image_info.format,
                                                             image_info.imageType, image_info.tiling, image_info.usage,
                                                             image_info.flags, &format_properties);
  if (result != VK_SUCCESS) return result;
  const VkExtent3D& extent = image_info.extent;
  const VkExtent3D& max_extent = format_properties.maxExtent;
  // sampleCounts is a bit mask, so the requested sample count must be one of its bits. A side
  // equal to the maximum passes and one pixel more fails.
  if (extent.width > max_extent.width || extent.height > max_extent.height || extent.depth > max_extent.depth ||
      image_info.mipLevels > format_properties.maxMipLevels ||
      image_info.arrayLayers > format_properties.maxArrayLayers ||
      (format_properties.sampleCounts & image_info.samples) == 0)
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  if (image_info.imageType == VK_IMAGE_TYPE_2D &&
      (extent.width > allocator->limits.maxImageDimension2D || extent.height > allocator->limits.maxImageDimension2D))
    return VK_ERROR_FORMAT_NOT_SUPPORTED;

  VkImage made = VK_NULL_HANDLE;
  result = vkCreateImage(allocator->device, &image_info, nullptr, &made);
  if (result != VK_SUCCESS) return result;
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(allocator->device, made, &requirements);
  Allocation memory = nullptr;
  // An image has no byte size in its create info, so the driver's size serves as the copy bound.
  // Device addresses belong to buffers, hence the false.
  result = allocate_memory(allocator, requirements, allocation_info, requirements.size, false, &memory);
  if (result != VK_SUCCESS) {
    vkDestroyImage(allocator->device, made, nullptr);
    return result;
  }
  result = vkBindImageMemory(allocator->device, made, memory->memory, 0);
  if (result != VK_SUCCESS) {
    vkDestroyImage(allocator->device, made, nullptr);
    free_memory(allocator, memory);
    return result;
  }
  *image = made;
  *allocation = memory;
  fill_info(memory, allocation_info_out);
  return VK_SUCCESS;
}

void destroy_image(Allocator allocator, VkImage image, Allocation allocation) noexcept {
  if (allocator == nullptr) return;
  // Same order as for buffers: the image first, then the memory behind it.
  if (image != VK_NULL_HANDLE) vkDestroyImage(allocator->device, image, nullptr);
  free_memory(allocator, allocation);
}

// ---- Host copies --------------------------------------------------------------------------

VkResult copy_memory_to_allocation(Allocator allocator, const void* src, Allocation allocation, VkDeviceSize offset,
                                   VkDeviceSize size) noexcept {
  if (allocator == nullptr || allocation == nullptr) return VK_ERROR_UNKNOWN;
  // Written so that offset + size cannot overflow.
  if (offset > allocation->requested_size || size > allocation->requested_size - offset) return VK_ERROR_UNKNOWN;
  // An empty copy succeeds even with a null source or unmapped memory, because this comes before
  // those two checks.
  if (size == 0) return VK_SUCCESS;
  if (src == nullptr) return VK_ERROR_UNKNOWN;
  // Memory that is not host-visible has no mapping, so its contents must arrive through a staging
  // buffer instead.
  if (allocation->mapped == nullptr) return VK_ERROR_MEMORY_MAP_FAILED;
  std::memcpy(static_cast<std::byte*>(allocation->mapped) + offset, src, static_cast<std::size_t>(size));
  if (!allocation->coherent) {
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = allocation->memory;
    // Flushing the whole mapping avoids rounding to nonCoherentAtomSize, which Vulkan demands of a
    // partial range. Without the flush the device might read old bytes.
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    return vkFlushMappedMemoryRanges(allocator->device, 1, &range);
  }
  return VK_SUCCESS;
}

}  // namespace vell::qrend::gpu_memory
