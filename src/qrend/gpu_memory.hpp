#pragma once
// GPU memory: the small allocator every buffer and image of the renderer takes its memory
// from. One VkDeviceMemory per resource (enough at this program's scale); host-visible memory
// is mapped for the resource's whole life; host data goes in only through
// copy_memory_to_allocation, which checks its range against the resource's requested size.
//
// It does not sub-allocate, defragment, keep pools or budgets, or import external memory.
//
// Call order: create_allocator → create_buffer / create_image → copy_memory_to_allocation
// (any number) → destroy_buffer / destroy_image → destroy_allocator (last; every resource
// must be gone, live_allocation_count tells how many are left).
//
// Failures are VkResults like the Vulkan calls it makes: a zero size or extent is refused with
// VK_ERROR_INITIALIZATION_FAILED, an image beyond the device's limits for its format with
// VK_ERROR_FORMAT_NOT_SUPPORTED, a copy out of range with VK_ERROR_UNKNOWN.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <vulkan/vulkan.h>

namespace vell::qrend::gpu_memory {

struct AllocatorT;
struct AllocationT;
using Allocator = AllocatorT*;    // handle; null until created
using Allocation = AllocationT*;  // handle of one resource's memory

// ---- Creation records ---------------------------------------------------------------------

enum AllocatorCreateFlagBits : std::uint32_t {
  // Buffers made with VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT get memory allocated with
  // VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT (the device must enable bufferDeviceAddress).
  ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x1,
};
using AllocatorCreateFlags = std::uint32_t;

struct AllocatorCreateInfo {
  AllocatorCreateFlags flags = 0;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkInstance instance = VK_NULL_HANDLE;
  std::uint32_t vulkan_api_version = 0;  // 0: 1.0; kept for the record, nothing depends on it
};

enum class MemoryUsage : std::uint32_t {
  UNKNOWN = 0,  // only the property flags of the record decide
  GPU_ONLY,     // prefers device-local memory
  CPU_ONLY,     // requires host-visible, host-coherent memory
  AUTO,         // device-local unless the record asks for host access
};

enum AllocationCreateFlagBits : std::uint32_t {
  ALLOCATION_CREATE_MAPPED_BIT = 0x1,                        // mapped for the resource's life
  ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x2,  // the host writes, never reads
};
using AllocationCreateFlags = std::uint32_t;

struct AllocationCreateInfo {
  AllocationCreateFlags flags = 0;
  MemoryUsage usage = MemoryUsage::UNKNOWN;
  VkMemoryPropertyFlags required_flags = 0;
  VkMemoryPropertyFlags preferred_flags = 0;
  std::uint32_t memory_type_bits = 0;  // 0: any type the resource accepts
  void* pool = nullptr;                // must be null: there are no pools
  void* user_data = nullptr;
  float priority = 0.0f;
};

// What a creation returns about the memory.
struct AllocationInfo {
  std::uint32_t memory_type = 0;
  VkDeviceMemory device_memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;      // always 0: one memory object per resource
  VkDeviceSize size = 0;        // bytes of the memory object (the resource's requirement)
  void* mapped_data = nullptr;  // non-null for host-visible memory
  void* user_data = nullptr;
};

// ---- Allocator ----------------------------------------------------------------------------

VkResult create_allocator(const AllocatorCreateInfo& create_info, Allocator* allocator) noexcept;
// Logs an ERROR line if resources are still alive (their memory then leaks with the device).
void destroy_allocator(Allocator allocator) noexcept;

// Resources created from `allocator` and not yet destroyed.
std::size_t live_allocation_count(Allocator allocator) noexcept;

// The physical device's maxImageDimension2D (0 for a null allocator).
std::uint32_t max_image_dimension_2d(Allocator allocator) noexcept;

// ---- Buffers and images -------------------------------------------------------------------

// On failure nothing is left allocated and the out-handles are VK_NULL_HANDLE / null.
VkResult create_buffer(Allocator allocator, const VkBufferCreateInfo& buffer_info,
                       const AllocationCreateInfo& allocation_info, VkBuffer* buffer, Allocation* allocation,
                       AllocationInfo* allocation_info_out) noexcept;
void destroy_buffer(Allocator allocator, VkBuffer buffer, Allocation allocation) noexcept;

VkResult create_image(Allocator allocator, const VkImageCreateInfo& image_info,
                      const AllocationCreateInfo& allocation_info, VkImage* image, Allocation* allocation,
                      AllocationInfo* allocation_info_out) noexcept;
void destroy_image(Allocator allocator, VkImage image, Allocation allocation) noexcept;

// Copies `size` bytes from host memory at `src` to `offset` of the allocation's memory
// (flushing it when it is not host-coherent). Size 0 copies nothing and succeeds.
// Refused (VK_ERROR_UNKNOWN): a range past the resource's requested size.
// Refused (VK_ERROR_MEMORY_MAP_FAILED): memory that is not host-visible.
VkResult copy_memory_to_allocation(Allocator allocator, const void* src, Allocation allocation, VkDeviceSize offset,
                                   VkDeviceSize size) noexcept;

// ---- Memory-type choice (pure) ------------------------------------------------------------

// The memory type for a resource that accepts `type_bits`, given the record's usage, flags
// and property wishes: every required flag present, protected and lazily allocated memory
// never chosen unless required, then the fewest missing preferred flags and unwanted flags;
// the lowest index wins a tie. No type qualifies: nullopt.
std::optional<std::uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& properties,
                                                std::uint32_t type_bits,
                                                const AllocationCreateInfo& allocation_info) noexcept;

}  // namespace vell::qrend::gpu_memory
