#pragma once
// Module-wide Vulkan helpers of the renderer.
//
//   is_success / VK_IS_SUCCESS   check a VkResult; on failure log its name with the caller's
//                                file, function and line (VK_IS_SUCCESS passes VELL_HERE)
//   vk_result_print              the registry name of a result
//   dynamic_function_table       four extension entry points fetched at run time
//
// Call order: VulkanDynamicFunctionTable::create(instance, device) once after the logical
// device exists (the context does this); then the typed accessors or the call wrappers below.
// The table stays filled for the rest of the process; it is never cleared.

#include <string_view>

#include <vulkan/vulkan.h>

#include "errors.hpp"
#include "log.hpp"

namespace vell::qrend::vulkan {

// The Vulkan registry's enumerator name of `result`, or "INVALID VK RETURN VALUE" for a value
// outside the table (VK_SUCCESS and VK_SUBOPTIMAL_KHR are outside it too: they never fail).
std::string_view vk_result_print(VkResult result) noexcept;

// True for VK_SUCCESS and VK_SUBOPTIMAL_KHR (nothing logged). Otherwise logs
// ERROR "line: <line>, Vulkan call failed with: <name>, please review errors below!"
// under the caller's file and function, and returns false.
bool is_success(log::SourceLocation location, VkResult result) noexcept;

// Four entry points asked for by name, stored untyped in slot order. Callers use the typed
// accessors (or the wrappers below), which cast back to the entry point's own signature.
struct VulkanDynamicFunctionTable {
  PFN_vkVoidFunction vkCmdBeginRendering = nullptr;       // "vkCmdBeginRenderingKHR", instance
  PFN_vkVoidFunction vkCmdEndRendering = nullptr;         // "vkCmdEndRenderingKHR", instance
  PFN_vkVoidFunction vkGetBufferDeviceAddress = nullptr;  // "vkGetBufferDeviceAddressKHR", device
  PFN_vkVoidFunction vkCmdPipelineBarrier2 = nullptr;     // "vkCmdPipelineBarrier2KHR", device

  // Looks the four up in slot order; the first missing one fails with VkCmdBeginRenderingNotFound,
  // VkCmdEndRenderingNotFound, VkGetBufferDeviceAddressNotFound or vkCmdPipelineBarrier2NotFound
  // (no line). Only when all four are found is `dynamic_function_table` written, all at once.
  static Result<> create(VkInstance instance, VkDevice device) noexcept;

  PFN_vkCmdBeginRenderingKHR cmd_begin_rendering() const noexcept {
    return reinterpret_cast<PFN_vkCmdBeginRenderingKHR>(vkCmdBeginRendering);
  }
  PFN_vkCmdEndRenderingKHR cmd_end_rendering() const noexcept {
    return reinterpret_cast<PFN_vkCmdEndRenderingKHR>(vkCmdEndRendering);
  }
  PFN_vkGetBufferDeviceAddressKHR get_buffer_device_address() const noexcept {
    return reinterpret_cast<PFN_vkGetBufferDeviceAddressKHR>(vkGetBufferDeviceAddress);
  }
  PFN_vkCmdPipelineBarrier2KHR cmd_pipeline_barrier2() const noexcept {
    return reinterpret_cast<PFN_vkCmdPipelineBarrier2KHR>(vkCmdPipelineBarrier2);
  }
};

// Process-wide; empty until VulkanDynamicFunctionTable::create succeeds.
inline VulkanDynamicFunctionTable dynamic_function_table{};

// Call wrappers through the table (the table must be filled).
inline void cmd_begin_rendering(VkCommandBuffer command_buffer, const VkRenderingInfo* info) noexcept {
  dynamic_function_table.cmd_begin_rendering()(command_buffer, info);
}
inline void cmd_end_rendering(VkCommandBuffer command_buffer) noexcept {
  dynamic_function_table.cmd_end_rendering()(command_buffer);
}
inline VkDeviceAddress get_buffer_device_address(VkDevice device, VkBuffer buffer) noexcept {
  VkBufferDeviceAddressInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
  info.buffer = buffer;
  return dynamic_function_table.get_buffer_device_address()(device, &info);
}
inline void cmd_pipeline_barrier2(VkCommandBuffer command_buffer, const VkDependencyInfo* info) noexcept {
  dynamic_function_table.cmd_pipeline_barrier2()(command_buffer, info);
}

}  // namespace vell::qrend::vulkan

namespace vell::qrend {
using vulkan::VulkanDynamicFunctionTable;
}  // namespace vell::qrend

// Checks a VkResult with the call site's file, function and line.
#define VK_IS_SUCCESS(result) (::vell::qrend::vulkan::is_success(VELL_HERE, (result)))
