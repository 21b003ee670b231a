#pragma once
// GpuResizableBuffer<T>: a host-visible buffer of per-instance records (sprites, UI elements)
// that shaders read through its device address, re-created larger when an upload does not fit.
//
// Call order: GpuResizableBufferCreateInfo<T>{...}.allocate(gpu_device) (or
// GpuResizableBuffer<T>::allocate) → upload(gpu_device, records) once per frame, AFTER the
// frame that last read the buffer has finished (upload writes memory the GPU reads, and a
// re-creation destroys the old buffer) → read device_address / elements_used for the draw
// → destroy() (or the destructor). Move-only.
//
// Growth: n records beyond capacity re-create the buffer with capacity
// trunc(float(n + 1) × 1.5) (101 → 153, 1000 → 1501); the old contents are not copied, and
// device_address changes. Needs the dynamic function table (vkGetBufferDeviceAddressKHR).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <vulkan/vulkan.h>

#include "errors.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_memory.hpp"

namespace vell::qrend {

// The capacity an upload of `n` records grows to; nullopt when it would not fit in 32 bits.
std::optional<std::uint32_t> resizable_buffer_grown_capacity(std::uint32_t n) noexcept;

// The untyped part: every GpuResizableBuffer<T> is one of these with T's record size.
struct GpuResizableBufferStorage {
  VkBuffer buffer = VK_NULL_HANDLE;
  gpu_memory::Allocation allocation = nullptr;
  gpu_memory::AllocationInfo allocation_info{};                   // as returned by the creation
  gpu_memory::Allocator allocator = nullptr;                      // of the GpuDevice it was made with
  gpu_memory::AllocationCreateInfo vma_allocation_create_info{};  // re-used for every re-creation
  VkDeviceAddress device_address = 0;                             // of the current buffer
  std::uint32_t elements_used = 0;                                // records of the last good upload
  std::uint32_t capacity = 0;                                     // records the buffer holds
  VkBufferUsageFlags vk_buffer_usage_flags = 0;                   // as passed (transfer bits are added)

  GpuResizableBufferStorage() = default;
  GpuResizableBufferStorage(const GpuResizableBufferStorage&) = delete;
  GpuResizableBufferStorage& operator=(const GpuResizableBufferStorage&) = delete;
  GpuResizableBufferStorage(GpuResizableBufferStorage&& other) noexcept;
  GpuResizableBufferStorage& operator=(GpuResizableBufferStorage&& other) noexcept;
  ~GpuResizableBufferStorage();

  // TRACE "allocating GpuResizableBuffer capacity: <c>, size: <bytes>". Errors: VmaCreateBufferError.
  static Result<GpuResizableBufferStorage> allocate(
      const GpuDevice& gpu_device, std::uint64_t record_size, std::uint32_t capacity,
      VkBufferUsageFlags vk_buffer_usage_flags,
      const gpu_memory::AllocationCreateInfo& vma_allocation_create_info) noexcept;

  // Errors: VmaCreateBufferError (the re-creation; the buffer is then unchanged),
  // GpuResizableBufferUploadFailure (the copy, or a count that cannot grow further).
  Result<> upload(const GpuDevice& gpu_device, std::uint64_t record_size, const void* records,
                  std::size_t count) noexcept;

  void destroy() noexcept;
};

template <class T>
struct GpuResizableBuffer : GpuResizableBufferStorage {
  static constexpr std::uint64_t record_size = sizeof(T);

  static Result<GpuResizableBuffer> allocate(
      const GpuDevice& gpu_device, std::uint32_t capacity, VkBufferUsageFlags vk_buffer_usage_flags,
      const gpu_memory::AllocationCreateInfo& vma_allocation_create_info) noexcept {
    auto storage = GpuResizableBufferStorage::allocate(gpu_device, record_size, capacity, vk_buffer_usage_flags,
                                                       vma_allocation_create_info);
    if (!storage) return fail(storage.error());
    GpuResizableBuffer made;
    static_cast<GpuResizableBufferStorage&>(made) = std::move(*storage);
    return made;
  }

  Result<> upload(const GpuDevice& gpu_device, std::span<const T> records) noexcept {
    return GpuResizableBufferStorage::upload(gpu_device, record_size, records.data(), records.size());
  }
};

template <class T>
struct GpuResizableBufferCreateInfo {
  std::uint32_t capacity = 0;
  VkBufferUsageFlags vk_buffer_usage_flags = 0;
  gpu_memory::AllocationCreateInfo vma_allocation_create_info{};

  // What both instance buffers use: 100 records, storage + device address, host-visible
  // sequential-write memory.
  static constexpr GpuResizableBufferCreateInfo instance_buffer() noexcept {
    GpuResizableBufferCreateInfo info;
    info.capacity = 100;
    info.vk_buffer_usage_flags = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                 VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    info.vma_allocation_create_info.flags =
        gpu_memory::ALLOCATION_CREATE_MAPPED_BIT | gpu_memory::ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    info.vma_allocation_create_info.usage = gpu_memory::MemoryUsage::AUTO;
    info.vma_allocation_create_info.required_flags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    return info;
  }

  Result<GpuResizableBuffer<T>> allocate(const GpuDevice& gpu_device) const noexcept {
    return GpuResizableBuffer<T>::allocate(gpu_device, capacity, vk_buffer_usage_flags, vma_allocation_create_info);
  }
};

}  // namespace vell::qrend
