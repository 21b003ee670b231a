#pragma once
// Blocking one-off submissions (texture, mesh and glyph-atlas uploads): a command pool, one
// primary command buffer and one fence, separate from the frame's command buffer.
//
// Call order: create → { begin → record into command_buffer → end } (any number, never
// nested; end returns when the GPU has finished) → destroy (by GpuDevice, before the device).
// A caller's temporaries (staging buffers) are destroyed after end returns, success or not:
// end returns while the submitted work may still be running only when even waiting failed.
// A plain record of handles: GpuDevice owns it and destroys it.

#include <cstdint>

#include <vulkan/vulkan.h>

#include "errors.hpp"

namespace vell::qrend {

// What one wait for the immediate fence says: the work is done, the GPU is still busy (a
// time-out: wait again), or the wait itself failed (a lost device, exhausted memory).
enum class FenceWaitStep { Done, WaitAgain, Fail };
FenceWaitStep fence_wait_step(VkResult wait_result) noexcept;

struct ImmediateCommandBuffer {
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;  // from command_pool, primary
  VkFence fence = VK_NULL_HANDLE;                   // created signalled
  bool submission_pending = false;                  // submitted and not yet seen finished

  // Errors: CommandPoolCreationFailure, CommandBufferCreationFailure, SemaphoreCreationFailure
  // (the fence); what was made before the failing step is released.
  static Result<ImmediateCommandBuffer> create(VkDevice device, std::uint32_t graphics_queue_family_index) noexcept;

  // Waits for a submission still pending (after an end whose waits failed) first, so a fence the
  // GPU may still signal is never reset.
  // Errors: ImmediateCommandBufferResetFencesFailure, ImmediateCommandBufferResetCommandBufferFailure,
  // ImmediateCommandBufferBeginCommandBufferFailure.
  Result<> begin(VkDevice device) noexcept;

  // Ends, submits and waits, a second at a time, until the fence signals: a slow upload is not
  // a failed one. After a failed wait it logs the error, then waits once more without a
  // time-out before returning it. `wait_for_fences` is vkWaitForFences but in tests.
  // Errors: ImmediateCommandBufferEndCommandBufferFailure, ImmediateCommandBufferQueueSubmitFailure,
  // ImmediateCommandbufferVkWaitForFencesFailure.
  Result<> end(VkDevice device, VkQueue graphics_queue, PFN_vkWaitForFences wait_for_fences = vkWaitForFences) noexcept;

  // Fence, command buffer, pool; the record is empty afterwards.
  void destroy(VkDevice device) noexcept;
};

}  // namespace vell::qrend
