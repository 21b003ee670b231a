// Fixed-size GPU buffers.

#include "qrend/gpu_buffer.hpp"

#include <limits>
#include <utility>

#include "log.hpp"
#include "qrend/vulkan.hpp"

namespace vell::qrend {

// Creates, moves and frees one GPU buffer together with its memory allocation. allocate fills a
// local object and returns it by move, and each move leaves null handles behind, so a single
// object is responsible for the buffer. The destructor and move assignment both go through
// destroy, which frees only when a handle is set. The allocator must outlive the buffer, because
// destroy hands the memory back to it.
GpuBufferStorage::GpuBufferStorage(GpuBufferStorage&& other) noexcept
    : buffer(std::exchange(other.buffer, VK_NULL_HANDLE)),
      allocation(std::exchange(other.allocation, nullptr)),
      allocation_info(std::exchange(other.allocation_info, {})),
      allocator(std::exchange(other.allocator, nullptr)),
      num_elements(std::exchange(other.num_elements, 0)) {}

GpuBufferStorage& GpuBufferStorage::operator=(GpuBufferStorage&& other) noexcept {
  // On self-assignment, destroy would free the very handles about to be taken over.
  if (this != &other) {
    destroy();
    buffer = std::exchange(other.buffer, VK_NULL_HANDLE);
    allocation = std::exchange(other.allocation, nullptr);
    allocation_info = std::exchange(other.allocation_info, {});
    allocator = std::exchange(other.allocator, nullptr);
    num_elements = std::exchange(other.num_elements, 0);
  }
  return *this;
}

GpuBufferStorage::~GpuBufferStorage() { destroy(); }

Result<GpuBufferStorage> GpuBufferStorage::allocate(gpu_memory::Allocator vma_allocator, std::string_view type_name,
                                                    std::uint64_t element_size, std::uint64_t num_elements,
                                                    VkBufferUsageFlags vk_buffer_usage,
                                                    gpu_memory::MemoryUsage vma_memory_usage) noexcept {
  LOG_TRACE("Allocating GPU buffer of type: {}, element size: {}, elements: {}", type_name, element_size, num_elements);
  // The count is stored in 32 bits. Without this test 4294967297 elements would be recorded as 1,
  // and byte_size would no longer match the buffer.
  if (num_elements > std::numeric_limits<std::uint32_t>::max()) {
    LOG_ERR("GPU buffer of {} elements is too large", num_elements);
    return fail(Error::VmaCreateBufferError);
  }

  VkBufferCreateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // Multiplied in 64 bits: 36 elements of 4 bytes give 144.
  buffer_info.size = num_elements * element_size;
  buffer_info.usage = vk_buffer_usage;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;

  gpu_memory::AllocationCreateInfo allocation_create_info{};
  allocation_create_info.flags = gpu_memory::ALLOCATION_CREATE_MAPPED_BIT;
  allocation_create_info.usage = vma_memory_usage;

  GpuBufferStorage made;
  const VkResult result = gpu_memory::create_buffer(vma_allocator, buffer_info, allocation_create_info, &made.buffer,
                                                    &made.allocation, &made.allocation_info);
  if (result != VK_SUCCESS) {
    LOG_ERR("Failed to create GPU buffer of {} bytes: {}", buffer_info.size, vulkan::vk_result_print(result));
    return fail(Error::VmaCreateBufferError);
  }
  made.allocator = vma_allocator;
  made.num_elements = static_cast<std::uint32_t>(num_elements);
  return made;
}

// Clearing the handles makes a repeated call do nothing. The allocator field is kept, but without
// handles it is not used.
void GpuBufferStorage::destroy() noexcept {
  if (buffer != VK_NULL_HANDLE || allocation != nullptr) gpu_memory::destroy_buffer(allocator, buffer, allocation);
  buffer = VK_NULL_HANDLE;
  allocation = nullptr;
  allocation_info = {};
  num_elements = 0;
}

}  // namespace vell::qrend
