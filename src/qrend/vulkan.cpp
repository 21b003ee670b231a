// Vulkan result names, the result check and the run-time entry point table.

#include "qrend/vulkan.hpp"

namespace vell::qrend::vulkan {

// ---- Result names ---------------------------------------------------------------------------

std::string_view vk_result_print(VkResult result) noexcept {
  // Each case returns a string literal, so the view stays valid for the whole process and no
  // memory is allocated, even when the result being named is an out-of-memory error.
  switch (result) {
// The macro spells each enumerator once, as the case label and, through #name, as its text, so the
// two cannot drift apart. Aliases that share a value with a listed enumerator must stay out, since
// duplicate case labels do not compile.
#define VELL_VK_RESULT_NAME(name) \
  case name: return #name;
    VELL_VK_RESULT_NAME(VK_NOT_READY)
    VELL_VK_RESULT_NAME(VK_TIMEOUT)
    VELL_VK_RESULT_NAME(VK_EVENT_SET)
    VELL_VK_RESULT_NAME(VK_EVENT_RESET)
    VELL_VK_RESULT_NAME(VK_INCOMPLETE)
    VELL_VK_RESULT_NAME(VK_ERROR_OUT_OF_HOST_MEMORY)
    VELL_VK_RESULT_NAME(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    VELL_VK_RESULT_NAME(VK_ERROR_INITIALIZATION_FAILED)
    VELL_VK_RESULT_NAME(VK_ERROR_DEVICE_LOST)
    VELL_VK_RESULT_NAME(VK_ERROR_MEMORY_MAP_FAILED)
    VELL_VK_RESULT_NAME(VK_ERROR_LAYER_NOT_PRESENT)
    VELL_VK_RESULT_NAME(VK_ERROR_EXTENSION_NOT_PRESENT)
    VELL_VK_RESULT_NAME(VK_ERROR_FEATURE_NOT_PRESENT)
    VELL_VK_RESULT_NAME(VK_ERROR_INCOMPATIBLE_DRIVER)
    VELL_VK_RESULT_NAME(VK_ERROR_TOO_MANY_OBJECTS)
    VELL_VK_RESULT_NAME(VK_ERROR_FORMAT_NOT_SUPPORTED)
    VELL_VK_RESULT_NAME(VK_ERROR_FRAGMENTED_POOL)
    VELL_VK_RESULT_NAME(VK_ERROR_UNKNOWN)
    VELL_VK_RESULT_NAME(VK_ERROR_OUT_OF_POOL_MEMORY)
    VELL_VK_RESULT_NAME(VK_ERROR_INVALID_EXTERNAL_HANDLE)
    VELL_VK_RESULT_NAME(VK_ERROR_FRAGMENTATION)
    VELL_VK_RESULT_NAME(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS)
    VELL_VK_RESULT_NAME(VK_PIPELINE_COMPILE_REQUIRED)
    VELL_VK_RESULT_NAME(VK_ERROR_SURFACE_LOST_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_OUT_OF_DATE_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_INCOMPATIBLE_DISPLAY_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_VALIDATION_FAILED_EXT)
    VELL_VK_RESULT_NAME(VK_ERROR_INVALID_SHADER_NV)
    VELL_VK_RESULT_NAME(VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT)
    VELL_VK_RESULT_NAME(VK_ERROR_NOT_PERMITTED_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT)
    VELL_VK_RESULT_NAME(VK_THREAD_IDLE_KHR)
    VELL_VK_RESULT_NAME(VK_THREAD_DONE_KHR)
    VELL_VK_RESULT_NAME(VK_OPERATION_DEFERRED_KHR)
    VELL_VK_RESULT_NAME(VK_OPERATION_NOT_DEFERRED_KHR)
    VELL_VK_RESULT_NAME(VK_ERROR_COMPRESSION_EXHAUSTED_EXT)
    VELL_VK_RESULT_NAME(VK_RESULT_MAX_ENUM)
#undef VELL_VK_RESULT_NAME
    default: return "INVALID VK RETURN VALUE";
  }
}

// ---- Result check ---------------------------------------------------------------------------

bool is_success(log::SourceLocation location, VkResult result) noexcept {
  // Suboptimal passes because the swapchain can still be presented to. The other positive codes,
  // such as VK_NOT_READY, VK_TIMEOUT and VK_INCOMPLETE, count as failures here, so a caller that
  // expects one of them must test for it before this check.
  if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) return true;
  // The line carries the caller's file and function, not ours.
  log::err(location, "line: {}, Vulkan call failed with: {}, please review errors below!", location.line,
           vk_result_print(result));
  return false;
}

// ---- Run-time entry points ------------------------------------------------------------------

Result<> VulkanDynamicFunctionTable::create(VkInstance instance, VkDevice device) noexcept {
  // Filled as a local first, so an early return leaves the process-wide table as it was, without a
  // mix of old and new pointers.
  VulkanDynamicFunctionTable table;
  table.vkCmdBeginRendering = vkGetInstanceProcAddr(instance, "vkCmdBeginRenderingKHR");
  if (table.vkCmdBeginRendering == nullptr) return fail(Error::VkCmdBeginRenderingNotFound);
  table.vkCmdEndRendering = vkGetInstanceProcAddr(instance, "vkCmdEndRenderingKHR");
  if (table.vkCmdEndRendering == nullptr) return fail(Error::VkCmdEndRenderingNotFound);
  // Pointers fetched through vkGetDeviceProcAddr belong to this device and its child objects.
  // Using the table with another device needs a new lookup.
  table.vkGetBufferDeviceAddress = vkGetDeviceProcAddr(device, "vkGetBufferDeviceAddressKHR");
  if (table.vkGetBufferDeviceAddress == nullptr) return fail(Error::VkGetBufferDeviceAddressNotFound);
  table.vkCmdPipelineBarrier2 = vkGetDeviceProcAddr(device, "vkCmdPipelineBarrier2KHR");
  if (table.vkCmdPipelineBarrier2 == nullptr) return fail(Error::vkCmdPipelineBarrier2NotFound);
  // Publishes all four pointers in one plain assignment without a lock, so it must be finished
  // before another thread reads the table. A second successful create replaces the earlier
  // pointers.
  dynamic_function_table = table;
  return {};
}

}  // namespace vell::qrend::vulkan
