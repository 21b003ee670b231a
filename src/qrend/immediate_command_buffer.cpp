// Blocking one-off submissions on the graphics queue.

#include "qrend/immediate_command_buffer.hpp"

#include <limits>

#include "log.hpp"

namespace vell::qrend {

namespace {
// Length of a single wait in end, not a limit on the whole submission.
constexpr std::uint64_t k_fence_timeout_ns = 1'000'000'000;  // one second
constexpr std::uint64_t k_no_timeout = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// A time-out says only that the GPU is still working, so it leads to another wait. Other results,
// such as a lost device, would not improve by waiting in the same loop.
FenceWaitStep fence_wait_step(VkResult wait_result) noexcept {
  switch (wait_result) {
    case VK_SUCCESS: return FenceWaitStep::Done;
    case VK_TIMEOUT: return FenceWaitStep::WaitAgain;
    default: return FenceWaitStep::Fail;
  }
}

// Each failure releases what was made before it, newest first, because the handles in made are not
// passed on with the error.
Result<ImmediateCommandBuffer> ImmediateCommandBuffer::create(VkDevice device,
                                                              std::uint32_t graphics_queue_family_index) noexcept {
  ImmediateCommandBuffer made;

  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // begin resets the command buffer on its own, which Vulkan allows only for pools created with
  // this flag.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = graphics_queue_family_index;
  if (vkCreateCommandPool(device, &pool_info, nullptr, &made.command_pool) != VK_SUCCESS) {
    LOG_ERR("Failed to create command pool");
    return fail(Error::CommandPoolCreationFailure);
  }

  VkCommandBufferAllocateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  buffer_info.commandPool = made.command_pool;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(device, &buffer_info, &made.command_buffer) != VK_SUCCESS) {
    LOG_ERR("Failed to create command buffer");
    vkDestroyCommandPool(device, made.command_pool, nullptr);
    return fail(Error::CommandBufferCreationFailure);
  }

  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // The fence starts signalled, and begin resets it before the first submission.
  fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (vkCreateFence(device, &fence_info, nullptr, &made.fence) != VK_SUCCESS) {
    LOG_ERR("Failed to create semaphores");
    vkFreeCommandBuffers(device, made.command_pool, 1, &made.command_buffer);
    vkDestroyCommandPool(device, made.command_pool, nullptr);
    return fail(Error::SemaphoreCreationFailure);
  }
  return made;
}

Result<> ImmediateCommandBuffer::begin(VkDevice device) noexcept {
  // Resetting a fence (or a command buffer) that a submission may still signal is invalid.
  if (submission_pending) {
    // Reached when the waits in end could not confirm that the GPU had finished. If this wait
    // fails too, submission_pending stays true and the next begin tries again.
    if (vkWaitForFences(device, 1, &fence, VK_TRUE, k_no_timeout) != VK_SUCCESS) {
      LOG_ERR("Failed to reset fences");
      return fail(Error::ImmediateCommandBufferResetFencesFailure);
    }
    submission_pending = false;
  }
  // vkQueueSubmit needs an unsignalled fence, and the previous submission left this one signalled.
  if (vkResetFences(device, 1, &fence) != VK_SUCCESS) {
    LOG_ERR("Failed to reset fences");
    return fail(Error::ImmediateCommandBufferResetFencesFailure);
  }
  if (vkResetCommandBuffer(command_buffer, 0) != VK_SUCCESS) {
    LOG_ERR("Failed to reset command buffer");
    return fail(Error::ImmediateCommandBufferResetCommandBufferFailure);
  }
  VkCommandBufferBeginInfo begin_info{};
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  // Matches the use: begin resets and re-records the commands each time, so a recording is
  // submitted once.
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (vkBeginCommandBuffer(command_buffer, &begin_info) != VK_SUCCESS) {
    LOG_ERR("Failed to begin command buffer");
    return fail(Error::ImmediateCommandBufferBeginCommandBufferFailure);
  }
  return {};
}

// Submits what was recorded since begin and blocks until the fence signals. Both waits go through
// wait_for_fences, whereas begin calls vkWaitForFences directly.
Result<> ImmediateCommandBuffer::end(VkDevice device, VkQueue graphics_queue,
                                     PFN_vkWaitForFences wait_for_fences) noexcept {
  if (vkEndCommandBuffer(command_buffer) != VK_SUCCESS) {
    LOG_ERR("Failed to end command buffer");
    return fail(Error::ImmediateCommandBufferEndCommandBufferFailure);
  }
  VkSubmitInfo submit_info{};
  submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &command_buffer;
  // On failure submission_pending stays false. Setting it would make the next begin wait without
  // limit for a fence that nothing will signal.
  if (vkQueueSubmit(graphics_queue, 1, &submit_info, fence) != VK_SUCCESS) {
    LOG_ERR("Failed to submit queue");
    return fail(Error::ImmediateCommandBufferQueueSubmitFailure);
  }
  // Set before waiting, so that if the waits fail the next begin knows the fence and command
  // buffer may still be in use.
  submission_pending = true;
  FenceWaitStep step = FenceWaitStep::WaitAgain;
  // Work that takes 2.5 seconds times out twice and succeeds on the third wait, and end then
  // reports success.
  while (step == FenceWaitStep::WaitAgain)
    step = fence_wait_step(wait_for_fences(device, 1, &fence, VK_TRUE, k_fence_timeout_ns));
  if (step == FenceWaitStep::Fail) {
    LOG_ERR("Failed to wait for immediate fence");
    // The caller frees its staging buffers next: the GPU must be done reading them first.
    if (wait_for_fences(device, 1, &fence, VK_TRUE, k_no_timeout) == VK_SUCCESS) submission_pending = false;
    // The failure is reported even when the second wait succeeded and the commands did complete.
    return fail(Error::ImmediateCommandbufferVkWaitForFencesFailure);
  }
  submission_pending = false;
  return {};
}

// The GPU must be done with the last submission before this is called. The buffer is freed before
// its pool, and null handles are skipped, so an object that was never created, or is already
// destroyed, passes through unchanged.
void ImmediateCommandBuffer::destroy(VkDevice device) noexcept {
  if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
  if (command_buffer != VK_NULL_HANDLE) vkFreeCommandBuffers(device, command_pool, 1, &command_buffer);
  if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool, nullptr);
  *this = ImmediateCommandBuffer{};
}

}  // namespace vell::qrend
