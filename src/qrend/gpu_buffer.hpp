#pragma once
// GpuBuffer<T>: a fixed-size buffer of T, allocated once, never resized: staging buffers
// (u8), mesh index buffers (u32) and mesh vertex buffers (GpuMeshVertex).
//
// Call order: GpuBuffer<T>::allocate → copy host data in with gpu_memory::copy_memory_to_allocation
// (never through the mapped pointer) → destroy() (or the destructor; idempotent). Move-only.
//
// The TRACE line names the element type through GpuBufferElementName<T>; a module with its own
// element type specialises it next to the type:
//   template <> struct GpuBufferElementName<GpuMeshVertex> {
//     static constexpr std::string_view value = "qrend.gpu_mesh.GpuMeshVertex"; };

#include <cstdint>
#include <string_view>
#include <utility>

#include <vulkan/vulkan.h>

#include "errors.hpp"
#include "qrend/gpu_memory.hpp"

namespace vell::qrend {

template <class T>
struct GpuBufferElementName;  // specialise with `static constexpr std::string_view value`

template <>
struct GpuBufferElementName<std::uint8_t> {
  static constexpr std::string_view value = "u8";
};
template <>
struct GpuBufferElementName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};

// The untyped part: every GpuBuffer<T> is one of these with T's size.
struct GpuBufferStorage {
  VkBuffer buffer = VK_NULL_HANDLE;
  gpu_memory::Allocation allocation = nullptr;
  gpu_memory::AllocationInfo allocation_info{};  // as the creation returned it; not consulted
  gpu_memory::Allocator allocator = nullptr;     // the allocator it came from; destroy uses it
  std::uint32_t num_elements = 0;                // byte size = num_elements × element size

  GpuBufferStorage() = default;
  GpuBufferStorage(const GpuBufferStorage&) = delete;
  GpuBufferStorage& operator=(const GpuBufferStorage&) = delete;
  GpuBufferStorage(GpuBufferStorage&& other) noexcept;
  GpuBufferStorage& operator=(GpuBufferStorage&& other) noexcept;
  ~GpuBufferStorage();

  // TRACE "Allocating GPU buffer of type: <name>, element size: <size>, elements: <n>", then
  // the buffer with the MAPPED allocation flag. Errors: VmaCreateBufferError (also for 0
  // elements and for counts beyond 32 bits), with an ERROR line.
  static Result<GpuBufferStorage> allocate(gpu_memory::Allocator vma_allocator, std::string_view type_name,
                                           std::uint64_t element_size, std::uint64_t num_elements,
                                           VkBufferUsageFlags vk_buffer_usage,
                                           gpu_memory::MemoryUsage vma_memory_usage) noexcept;

  VkDeviceSize byte_size(std::uint64_t element_size) const noexcept { return num_elements * element_size; }

  void destroy() noexcept;
};

template <class T>
struct GpuBuffer : GpuBufferStorage {
  static constexpr std::uint64_t element_size = sizeof(T);

  static Result<GpuBuffer> allocate(gpu_memory::Allocator vma_allocator, std::uint64_t num_elements,
                                    VkBufferUsageFlags vk_buffer_usage,
                                    gpu_memory::MemoryUsage vma_memory_usage) noexcept {
    auto storage = GpuBufferStorage::allocate(vma_allocator, GpuBufferElementName<T>::value, element_size, num_elements,
                                              vk_buffer_usage, vma_memory_usage);
    if (!storage) return fail(storage.error());
    GpuBuffer made;
    static_cast<GpuBufferStorage&>(made) = std::move(*storage);
    return made;
  }

  VkDeviceSize byte_size() const noexcept { return GpuBufferStorage::byte_size(element_size); }
};

}  // namespace vell::qrend
