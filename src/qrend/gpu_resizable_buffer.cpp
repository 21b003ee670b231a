// Growable host-visible instance buffers read through their device address.

#include "qrend/gpu_resizable_buffer.hpp"

#include <limits>
#include <utility>

#include "log.hpp"
#include "qrend/vulkan.hpp"

namespace vell::qrend {

// Adds one, multiplies by 1.5 and cuts off the fraction: 1 gives 3, and 101 gives 102 × 1.5 = 153.
// The result stops fitting in 32 bits when n is around 2.86 billion.
std::optional<std::uint32_t> resizable_buffer_grown_capacity(std::uint32_t n) noexcept {
  // The sum is taken in 64 bits because the largest 32-bit n would otherwise wrap to 0 and yield a
  // capacity of 0 instead of a refusal.
  const float grown = static_cast<float>(static_cast<std::uint64_t>(n) + 1) * 1.5f;
  // 2^32 is exact in float; anything at or above it does not fit.
  if (!(grown < 4294967296.0f)) return std::nullopt;
  const auto capacity = static_cast<std::uint32_t>(grown);
  if (capacity < n) return std::nullopt;  // float rounding near the top
  return capacity;
}

// Leaves other without a buffer, so its destructor releases nothing. The creation record and usage
// flags are plain settings and are copied rather than cleared.
GpuResizableBufferStorage::GpuResizableBufferStorage(GpuResizableBufferStorage&& other) noexcept
    : buffer(std::exchange(other.buffer, VK_NULL_HANDLE)),
      allocation(std::exchange(other.allocation, nullptr)),
      allocation_info(std::exchange(other.allocation_info, {})),
      allocator(std::exchange(other.allocator, nullptr)),
      vma_allocation_create_info(other.vma_allocation_create_info),
      device_address(std::exchange(other.device_address, 0)),
      elements_used(std::exchange(other.elements_used, 0)),
      capacity(std::exchange(other.capacity, 0)),
      vk_buffer_usage_flags(other.vk_buffer_usage_flags) {}

GpuResizableBufferStorage& GpuResizableBufferStorage::operator=(GpuResizableBufferStorage&& other) noexcept {
  if (this != &other) {
    // Has to run before the members are overwritten: it needs the current allocator to release the
    // current buffer.
    destroy();
    buffer = std::exchange(other.buffer, VK_NULL_HANDLE);
    allocation = std::exchange(other.allocation, nullptr);
    allocation_info = std::exchange(other.allocation_info, {});
    allocator = std::exchange(other.allocator, nullptr);
    vma_allocation_create_info = other.vma_allocation_create_info;
    device_address = std::exchange(other.device_address, 0);
    elements_used = std::exchange(other.elements_used, 0);
    capacity = std::exchange(other.capacity, 0);
    vk_buffer_usage_flags = other.vk_buffer_usage_flags;
  }
  return *this;
}

GpuResizableBufferStorage::~GpuResizableBufferStorage() { destroy(); }

Result<GpuResizableBufferStorage> GpuResizableBufferStorage::allocate(
    const GpuDevice& gpu_device, std::uint64_t record_size, std::uint32_t capacity_,
    VkBufferUsageFlags vk_buffer_usage_flags_,
    const gpu_memory::AllocationCreateInfo& vma_allocation_create_info_) noexcept {
  // record_size is 64 bits wide, so the product is too; 100 records of 64 bytes make 6400. A
  // capacity of 0 gives size 0, which create_buffer refuses.
  const VkDeviceSize size = capacity_ * record_size;
  LOG_TRACE("allocating GpuResizableBuffer capacity: {}, size: {}", capacity_, size);

  VkBufferCreateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = size;
  // The transfer bits go into the Vulkan record only. The member keeps the flags as passed, and a
  // re-creation passes through here and adds them again.
  buffer_info.usage = vk_buffer_usage_flags_ | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;

  GpuResizableBufferStorage made;
  const VkResult result = gpu_memory::create_buffer(gpu_device.vma_allocator, buffer_info, vma_allocation_create_info_,
                                                    &made.buffer, &made.allocation, &made.allocation_info);
  // create_buffer leaves null handles on failure, so the destructor of made has nothing to
  // release.
  if (result != VK_SUCCESS) {
    LOG_ERR("Failed to create resizable buffer of {} bytes: {}", size, vulkan::vk_result_print(result));
    return fail(Error::VmaCreateBufferError);
  }
  made.allocator = gpu_device.vma_allocator;
  made.vma_allocation_create_info = vma_allocation_create_info_;
  // Queried for each buffer made here, so the caller's usage flags must include
  // VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT.
  made.device_address = vulkan::get_buffer_device_address(gpu_device.device, made.buffer);
  made.elements_used = 0;
  made.capacity = capacity_;
  made.vk_buffer_usage_flags = vk_buffer_usage_flags_;
  return made;
}

// Replaces the contents from the start of the buffer; it does not append. The caller must pass the
// same record_size the buffer was allocated with, since capacity counts records and not bytes.
Result<> GpuResizableBufferStorage::upload(const GpuDevice& gpu_device, std::uint64_t record_size, const void* records,
                                           std::size_t count) noexcept {
  // Tested before the cast, which would otherwise drop the high bits and upload a fraction of the
  // records.
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    LOG_ERR("Too many records for a resizable buffer: {}", count);
    return fail(Error::GpuResizableBufferUploadFailure);
  }
  const auto n = static_cast<std::uint32_t>(count);
  // The buffer grows but does not shrink: a smaller upload keeps the capacity and lowers
  // elements_used alone.
  if (n > capacity) {
    const std::optional<std::uint32_t> new_capacity = resizable_buffer_grown_capacity(n);
    if (!new_capacity) {
      LOG_ERR("Too many records for a resizable buffer: {}", n);
      return fail(Error::GpuResizableBufferUploadFailure);
    }
    // The new buffer is complete before the old one is given up, so both exist for a moment and
    // memory must suffice for both.
    auto grown = allocate(gpu_device, record_size, *new_capacity, vk_buffer_usage_flags, vma_allocation_create_info);
    if (!grown) return fail(grown.error());  // the old buffer stays as it was
    *this = std::move(*grown);               // destroys the old buffer
  }
  const VkResult result =
      gpu_memory::copy_memory_to_allocation(gpu_device.vma_allocator, records, allocation, 0, n * record_size);
  if (!vulkan::is_success(VELL_HERE, result)) {
    LOG_ERR("Failed to copy data to resizable buffer allocation");
    return fail(Error::GpuResizableBufferUploadFailure);
  }
  // Set after the copy has succeeded, so it does not count records that were not written.
  elements_used = n;
  return {};
}

// Keeps the usage flags and the creation record. As capacity is now 0, a later upload of at least
// one record creates a new buffer from them.
void GpuResizableBufferStorage::destroy() noexcept {
  if (buffer != VK_NULL_HANDLE || allocation != nullptr) gpu_memory::destroy_buffer(allocator, buffer, allocation);
  buffer = VK_NULL_HANDLE;
  allocation = nullptr;
  allocation_info = {};
  device_address = 0;
  elements_used = 0;
  capacity = 0;
}

}  // namespace vell::qrend
