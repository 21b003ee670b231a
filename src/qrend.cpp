// qrend: start-up and shut-down of the renderer, the swapchain, the frame protocol and resize.
//
// Sections: module allocator · device choice · swapchain support · swapchain · start-up ·
// frame protocol · resize · shut-down.

#include "qrend.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include "log.hpp"
#include "qrend/cpu_image.hpp"
#include "qrend/cpu_mesh.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/immediate_command_buffer.hpp"
#include "qrend/vulkan.hpp"

namespace vell::qrend {

namespace {

// Lines written directly by Context::create carry the operation's own name.
#define NEW_HERE (::vell::log::SourceLocation{__FILE__, "new", __LINE__})

// Vulkan takes the largest 64-bit value as a wait with no time limit, so the fence waits and the
// image acquire below block until they succeed or fail.
constexpr std::uint64_t no_timeout = std::numeric_limits<std::uint64_t>::max();

// Not owned here: the resource must outlive the containers built from allocator(), because a pmr
// vector keeps the raw pointer and frees through it later.
std::pmr::memory_resource* g_allocator = nullptr;

// An empty pmr vector on the module allocator, replacing whatever `v` was bound to.
template <class T>
void rebind_empty(std::pmr::vector<T>& v) {
  // Assignment would not do: a pmr vector keeps the resource it was built with, whatever is
  // assigned to it. Ending the object and building a new one in place is what changes the binding.
  // For vectors of Vulkan handles this frees just the storage, so the handles must be destroyed
  // beforehand or be owned elsewhere.
  std::destroy_at(&v);
  std::construct_at(&v, allocator());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module allocator

void set_allocator(std::pmr::memory_resource* a) noexcept { g_allocator = a; }

// The choice is made at each call, not once. A container built before set_allocator therefore
// stays on the default resource of that moment, which is why Context::create rebinds its vectors
// before it fills them.
std::pmr::memory_resource* allocator() noexcept {
  return g_allocator != nullptr ? g_allocator : std::pmr::get_default_resource();
}

// ---------------------------------------------------------------------------------------------
// Device choice

Result<QueueFamilyIndices> QueueFamilyIndices::choose(std::span<const VkQueueFamilyProperties> families,
                                                      std::span<const VkBool32> present_support) {
  const log::SourceLocation here{__FILE__, "get_device_indices", __LINE__};
  // Neither search stops at the first match, so the last matching family wins. With family 0
  // offering graphics and present and family 2 offering present alone, the result is graphics 0
  // and present 2, which later leads to two queues and a shared swapchain.
  std::optional<std::uint32_t> graphics;
  std::optional<std::uint32_t> present;
  for (std::uint32_t i = 0; i < families.size(); ++i) {
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) graphics = i;
    // The bound on present_support lets the two lists differ in length: a family without an entry
    // counts as unable to present.
    if (i < present_support.size() && present_support[i] == VK_TRUE) present = i;
  }
  Result<QueueFamilyIndices> result;
  // Graphics is tested first, so a device that lacks both kinds is reported as having no graphics
  // family. The closing log line below is written on success and failure alike.
  if (!graphics) {
    log::err(here, "Failed to find queue family with graphics support");
    result = fail(Error::NoGraphicsFamilyQueueFound);
  } else if (!present) {
    log::err(here, "Failed to find queue family with present support");
    result = fail(Error::NoPresentFamilyQueueFound);
  } else {
    result = QueueFamilyIndices{*graphics, *present};
  }
  log::info(here, "Finished enumerating device Queue Families");
  return result;
}

// Collects the raw facts from the driver and leaves the decision to choose, which needs no device
// and so can be run on made-up lists.
Result<QueueFamilyIndices> QueueFamilyIndices::get_device_indices(VkPhysicalDevice device, VkSurfaceKHR surface) {
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
  // Both vectors are built inside catch_oom so that a failed allocation becomes an empty result
  // here instead of an exception passing through the start-up steps.
  auto lists = catch_oom([&] {
    std::pair<std::pmr::vector<VkQueueFamilyProperties>, std::pmr::vector<VkBool32>> p{
        std::pmr::vector<VkQueueFamilyProperties>(count, allocator()),
        std::pmr::vector<VkBool32>(count, VK_FALSE, allocator())};
    return p;
  });
  if (!lists) {  // rejects the device
    LOG_INFO("Finished enumerating device Queue Families");
    return fail(Error::OutOfMemory);
  }
  auto& [families, present] = *lists;
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
  // The second call may report fewer entries than the first: 5 then 4 shrinks the list to 4.
  // Taking the smaller value means this resize can never grow the vector, so it cannot allocate
  // outside catch_oom. The other two-call queries below follow the same pattern.
  families.resize(std::min<std::size_t>(count, families.size()));
  for (std::uint32_t i = 0; i < families.size(); ++i) {
    // Starting from 0 makes a query that writes nothing count as no present support, since its
    // return value is not looked at.
    VkBool32 supported = 0;
    (void)vkGetPhysicalDeviceSurfaceSupportKHR(device, i, surface, &supported);
    present[i] = supported;
  }
  return choose(families, present);
}

// Vulkan forbids naming the same family twice in a device's queue create infos, so equal indices
// collapse into one: graphics 0 and present 0 give {0}, while 0 and 2 give {0, 2}. The reserve of
// 2 covers both cases, leaving one place where memory can run out.
Result<std::pmr::vector<std::uint32_t>> QueueFamilyIndices::get_unique_indices() const {
  auto set = catch_oom([&] {
    std::pmr::vector<std::uint32_t> s(allocator());
    s.reserve(2);
    s.push_back(graphics_family_index);
    if (present_family_index != graphics_family_index) s.push_back(present_family_index);
    return s;
  });
  if (!set) LOG_ERR("Failed to add unique index to unique_indices!");
  return set;
}

// The infos keep the priority pointer itself, not its value. The float must stay alive until
// vkCreateDevice has read it, and create_logical_device holds it in a local for that reason. One
// float is enough because each info asks for one queue.
Result<std::pmr::vector<VkDeviceQueueCreateInfo>> make_queue_create_infos(std::span<const std::uint32_t> families,
                                                                          const float* priority) {
  return catch_oom([&] {
    std::pmr::vector<VkDeviceQueueCreateInfo> infos(allocator());
    infos.reserve(families.size());
    for (std::uint32_t family : families) {
      VkDeviceQueueCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
      info.queueFamilyIndex = family;
      info.queueCount = 1;
      info.pQueuePriorities = priority;
      infos.push_back(info);
    }
    return infos;
  });
}

// Compares whole names, so a requested name that is merely the beginning of an available one does
// not match.
bool available_extensions_contains_requested_extension(std::span<const VkExtensionProperties> available,
                                                       std::string_view requested) noexcept {
  for (const VkExtensionProperties& property : available) {
    // The name is zero-terminated inside its fixed array; never read past the array.
    const char* name = property.extensionName;
    // The length is bounded by the array size, so a name that fills the array without a terminator
    // is still measured within it.
    std::size_t length = strnlen(name, VK_MAX_EXTENSION_NAME_SIZE);
    if (std::string_view(name, length) == requested) return true;
  }
  return false;
}

// Reads the same required_device_extensions list that create_logical_device enables, so a new
// entry there is both demanded of a device and switched on.
bool has_required_extensions(std::span<const VkExtensionProperties> available) noexcept {
  return std::ranges::all_of(required_device_extensions, [&](const char* name) {
    return available_extensions_contains_requested_extension(available, name);
  });
}

// Separates two outcomes: a value of false means that this device lacks an extension, while an
// error means that memory ran out. find_suitable_physical_device goes on to the next device after
// the first and stops after the second.
Result<bool> check_device_supports_extensions(VkPhysicalDevice device) {
  std::uint32_t count = 0;
  (void)vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
  auto available = catch_oom([&] { return std::pmr::vector<VkExtensionProperties>(count, allocator()); });
  if (!available) {
    // Running out of memory is no reason to end the process: start-up fails as it would.
    LOG_ERR("Failed to allocate available extensions array!");
    return fail(Error::OutOfMemory);
  }
  (void)vkEnumerateDeviceExtensionProperties(device, nullptr, &count, available->data());
  available->resize(std::min<std::size_t>(count, available->size()));
  return has_required_extensions(*available);
}

bool check_device_supports_features(VkPhysicalDevice device) {
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(device, &properties);
  if (properties.apiVersion < VK_API_VERSION_1_3) return false;  // the 1.2 and 1.3 feature records need it
  // The records are linked features -> features13 -> features12, and one call fills all three.
  // Each sType must be set beforehand, because the driver recognises a chained record by it.
  VkPhysicalDeviceVulkan12Features features12{};
  features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceVulkan13Features features13{};
  features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  features13.pNext = &features12;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &features13;
  vkGetPhysicalDeviceFeatures2(device, &features);
  // The comparison uses the very object type from which create_logical_device enables features, so
  // what is checked and what is requested cannot drift apart.
  return RequiredDeviceFeatures().supported_by(features.features, features12, features13);
}

// Runs the tests in sequence and leaves at the first that fails. TRY hands on the helper's own
// error, so an out-of-memory error stays distinguishable from an unsuitable device. On success the
// support details move into the result, and start-up reuses them instead of asking the driver
// again.
Result<PhysicalDeviceChoice> get_device_details_if_valid(VkPhysicalDevice device, VkSurfaceKHR surface) {
  if (!TRY(check_device_supports_extensions(device))) return fail(Error::NoSuitablePhysicalDeviceFound);
  if (!check_device_supports_features(device)) return fail(Error::NoSuitablePhysicalDeviceFound);
  SwapchainSupportDetails support = TRY(SwapchainSupportDetails::query_device(device, surface));
  if (!support.is_suitable()) return fail(Error::NoSuitablePhysicalDeviceFound);
  QueueFamilyIndices indices = TRY(QueueFamilyIndices::get_device_indices(device, surface));
  return PhysicalDeviceChoice{device, std::move(support), indices};
}

// Takes the first device that passes, in the driver's order, without ranking the candidates. On a
// machine with two suitable GPUs the one listed first is used.
Result<PhysicalDeviceChoice> find_suitable_physical_device(VkInstance instance, VkSurfaceKHR surface) {
  std::uint32_t count = 0;
  (void)vkEnumeratePhysicalDevices(instance, &count, nullptr);
  if (count == 0) return fail(Error::NoPhysicalDevicesAvailable);
  auto devices = TRY(catch_oom([&] { return std::pmr::vector<VkPhysicalDevice>(count, allocator()); }));
  (void)vkEnumeratePhysicalDevices(instance, &count, devices.data());
  devices.resize(std::min<std::size_t>(count, devices.size()));
  for (VkPhysicalDevice device : devices) {
    // Errors other than OutOfMemory are dropped and the loop moves on, so a device with no surface
    // formats, for instance, ends up as NoSuitablePhysicalDeviceFound if no other device fits.
    auto choice = get_device_details_if_valid(device, surface);
    if (choice) {
      LOG_INFO("Suitable physical device found");
      return choice;
    }
    // Memory running out says nothing of the device: it ends the choice.
    if (choice.error() == Error::OutOfMemory) return choice;
  }
  LOG_ERR("No suitable device found");
  return fail(Error::NoSuitablePhysicalDeviceFound);
}

// ---------------------------------------------------------------------------------------------
// Swapchain support

DrawableSize DrawableSizeSource::query() const {
  // Without a window the stored size answers instead, which lets the extent logic run with a
  // chosen size and no SDL window. The size is in pixels, which on high-density displays can
  // differ from the window size.
  if (window == nullptr) return fixed;
  DrawableSize size{};
  SDL_Vulkan_GetDrawableSize(window, &size.width, &size.height);
  return size;
}

Result<SwapchainSupportDetails> SwapchainSupportDetails::query_device(VkPhysicalDevice device, VkSurfaceKHR surface) {
  // Starting from zeros matters because the result code is ignored: if nothing is written,
  // currentExtent is 0 by 0, and swap_extent_has_area then reports no area.
  VkSurfaceCapabilitiesKHR capabilities{};
  (void)vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device, surface, &capabilities);

  std::uint32_t format_count = 0;
  (void)vkGetPhysicalDeviceSurfaceFormatsKHR(device, surface, &format_count, nullptr);
  // An empty list is an error at this point, so details returned from here hold at least one entry
  // at the time of the count. is_suitable repeats the test on the final lists, which the second
  // call may have shortened.
  if (format_count == 0) return fail(Error::NoPhysicalDeviceSurfaceFormatsFound);
  auto formats = TRY(catch_oom([&] { return std::pmr::vector<VkSurfaceFormatKHR>(format_count, allocator()); }));
  (void)vkGetPhysicalDeviceSurfaceFormatsKHR(device, surface, &format_count, formats.data());
  formats.resize(std::min<std::size_t>(format_count, formats.size()));

  std::uint32_t mode_count = 0;
  (void)vkGetPhysicalDeviceSurfacePresentModesKHR(device, surface, &mode_count, nullptr);
  if (mode_count == 0) return fail(Error::NoPhysicalDeviceSurfacePresentModesFound);
  auto modes = TRY(catch_oom([&] { return std::pmr::vector<VkPresentModeKHR>(mode_count, allocator()); }));
  (void)vkGetPhysicalDeviceSurfacePresentModesKHR(device, surface, &mode_count, modes.data());
  modes.resize(std::min<std::size_t>(mode_count, modes.size()));

  return SwapchainSupportDetails{std::move(formats), std::move(modes), capabilities};
}

bool SwapchainSupportDetails::is_suitable() const noexcept {
  return !surface_formats.empty() && !present_modes.empty();
}

// Gives the size a swapchain on this surface must have. Callers use the same function for the area
// test and for the creation, so both see the size by the same rule.
VkExtent2D SwapchainSupportDetails::get_swap_extent(DrawableSizeSource drawable) const {
  const VkSurfaceCapabilitiesKHR& caps = surface_capabilities;
  // A width of 0xFFFFFFFF is Vulkan's marker for a surface that lets the swapchain set its size.
  // With any other width the surface dictates the extent, and the drawable is not asked at all.
  if (caps.currentExtent.width != std::numeric_limits<std::uint32_t>::max()) return caps.currentExtent;
  DrawableSize size = drawable.query();
  log::info(log::SourceLocation{__FILE__, "get_swap_extent", __LINE__}, "swap extent width: {}, height: {}", size.width,
            size.height);
  // A negative size cannot come from SDL; treat it as 0 before clamping.
  auto clamp = [](int value, std::uint32_t low, std::uint32_t high) {
    // The cast needs the test for negatives first: -1 would otherwise become 4294967295 and be
    // clamped to the maximum. With limits 1 to 4096, a width of 5000 gives 4096, 800 stays 800,
    // and -1 becomes 0 and then 1.
    std::uint32_t v = value < 0 ? 0u : static_cast<std::uint32_t>(value);
    return std::max(low, std::min(v, high));
  };
  return VkExtent2D{clamp(size.width, caps.minImageExtent.width, caps.maxImageExtent.width),
                    clamp(size.height, caps.minImageExtent.height, caps.maxImageExtent.height)};
}

// One zero side is enough to rule out a swapchain, as a minimised window may report. Since it goes
// through get_swap_extent, it can write that function's log line too.
bool SwapchainSupportDetails::swap_extent_has_area(DrawableSizeSource drawable) const {
  VkExtent2D extent = get_swap_extent(drawable);
  return extent.width != 0 && extent.height != 0;
}

// Prefers 8-bit BGRA with sRGB encoding, for which the hardware converts the shader's linear
// colours on write. If the pair is absent, the surface's first format is taken, so the choice
// fails just on an empty list.
Result<VkSurfaceFormatKHR> SwapchainSupportDetails::get_most_suitable_surface_format() const {
  if (surface_formats.empty()) return fail(Error::NoVkSurfaceFormatKHRsAvailable);
  for (const VkSurfaceFormatKHR& format : surface_formats) {
    if (format.format == VK_FORMAT_B8G8R8A8_SRGB && format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
      return format;
  }
  return surface_formats.front();
}

void SwapchainSupportDetails::destroy() noexcept {
  // Swapping with an empty temporary gives the storage back at once, while clear() would keep the
  // capacity. The temporary must use the member's own allocator, because swapping pmr vectors with
  // unequal resources is undefined behaviour.
  std::pmr::vector<VkSurfaceFormatKHR>(surface_formats.get_allocator()).swap(surface_formats);
  std::pmr::vector<VkPresentModeKHR>(present_modes.get_allocator()).swap(present_modes);
}

// ---------------------------------------------------------------------------------------------
// Swapchain

std::uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& capabilities) noexcept {
  // One image above the minimum reduces the waiting for the driver to release an image. A minimum
  // of 2 with no maximum gives 3.
  std::uint32_t count = capabilities.minImageCount + 1;
  // A maximum of 0 means no upper limit, so it must not take part in the clamp. With minimum 2 and
  // maximum 2 the count of 3 comes back to 2. The inner std::max keeps the upper bound from
  // falling below the lower one, which std::clamp requires.
  if (capabilities.maxImageCount != 0) {
    count =
        std::clamp(count, capabilities.minImageCount, std::max(capabilities.minImageCount, capabilities.maxImageCount));
  }
  return count;
}

// Concurrent sharing lets two families use the images without ownership transfers, which is why
// the barriers in the frame code can leave the queue families ignored. Vulkan wants at least two
// distinct families for it, so a single family takes the default record, whose index count
// create_swapchain checks before passing the pointer.
SwapchainSharing choose_sharing(QueueFamilyIndices indices) noexcept {
  if (indices.graphics_family_index != indices.present_family_index) {
    return SwapchainSharing{
        VK_SHARING_MODE_CONCURRENT, 2, {indices.graphics_family_index, indices.present_family_index}};
  }
  return SwapchainSharing{};
}

// Builds the swapchain and returns it without touching the context's members, so the caller
// decides when to store the handle and replace the old one. The extent must have an area: the
// callers test swap_extent_has_area first.
Result<Swapchain> Context::create_swapchain(DrawableSizeSource drawable, const SwapchainSupportDetails& details,
                                            QueueFamilyIndices queue_family_indices, VkDevice device,
                                            VkSurfaceKHR surface) {
  VkSurfaceFormatKHR format = TRY(details.get_most_suitable_surface_format());
  VkExtent2D extent = details.get_swap_extent(drawable);
  const VkSurfaceCapabilitiesKHR& caps = details.surface_capabilities;
  LOG_TRACE("min, max image count: {}, {}", caps.minImageCount, caps.maxImageCount);
  SwapchainSharing sharing = choose_sharing(queue_family_indices);

  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = surface;
  // This is a lower bound, and the driver may create more images. Everything kept per image is
  // therefore sized from the list of images fetched afterwards, not from this number.
  info.minImageCount = choose_image_count(caps);
  info.imageFormat = format.format;
  info.imageColorSpace = format.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  info.imageSharingMode = sharing.mode;
  info.queueFamilyIndexCount = sharing.queue_family_index_count;
  // The pointer leads into the local `sharing`, which lives until the create call has returned.
  info.pQueueFamilyIndices = sharing.queue_family_index_count != 0 ? sharing.queue_family_indices.data() : nullptr;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  // FIFO is the one present mode that Vulkan guarantees on every surface, so it needs no search
  // through present_modes and no fallback.
  info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  // No old swapchain is handed over. A surface cannot carry two active swapchains, so resize has
  // to destroy the previous one before it calls this.
  info.oldSwapchain = VK_NULL_HANDLE;

  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  if (!vulkan::is_success(VELL_HERE, vkCreateSwapchainKHR(device, &info, nullptr, &swapchain))) {
    return fail(Error::SwapchainCreationFailure);
  }
  return Swapchain{swapchain, format.format, extent};
}

}  // namespace vell::qrend

namespace vell::qrend::vulkan {

// The images belong to the swapchain and go away with it. The list must not be used to destroy
// them, and its handles are stale once the swapchain is destroyed.
Result<std::pmr::vector<VkImage>> getSwapchainImagesKHR(VkDevice device, VkSwapchainKHR swapchain) {
  std::uint32_t count = 0;
  (void)vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr);
  auto images = TRY(catch_oom([&] { return std::pmr::vector<VkImage>(count, allocator()); }));
  (void)vkGetSwapchainImagesKHR(device, swapchain, &count, images.data());
  images.resize(std::min<std::size_t>(count, images.size()));
  return images;
}

}  // namespace vell::qrend::vulkan

namespace vell::qrend {

// Returns either one view per image, in the same order, or an error with nothing left behind. The
// order matters because begin_recording_frame uses a single acquired index for both lists.
Result<std::pmr::vector<VkImageView>> Context::create_image_views(VkDevice device, std::span<const VkImage> images,
                                                                  VkFormat format) {
  auto views = TRY(catch_oom([&] {
    std::pmr::vector<VkImageView> v(allocator());
    v.reserve(images.size());
    return v;
  }));
  for (VkImage image : images) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY};
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (!vulkan::is_success(VELL_HERE, vkCreateImageView(device, &info, nullptr, &view))) {
      // The views made so far are known to this function alone, so it has to destroy them itself:
      // if the third of three fails, the first two are released here.
      for (VkImageView made : views) vkDestroyImageView(device, made, nullptr);
      return fail(Error::ImageViewCreationFailure);
    }
    views.push_back(view);  // reserved: cannot throw
  }
  return views;
}

// Takes the caller's source location so that its log lines point at the step that asked. There is
// one semaphore per image because a present gives no signal of its own when it has finished
// waiting: the semaphore is known to be free again once that same image has been acquired anew. A
// count of 0 gives an empty list.
Result<std::pmr::vector<VkSemaphore>> Context::create_render_finished_semaphores(log::SourceLocation here,
                                                                                 VkDevice device, std::size_t count) {
  auto semaphores = TRY(catch_oom([&] {
    std::pmr::vector<VkSemaphore> v(allocator());
    v.reserve(count);
    return v;
  }));
  VkSemaphoreCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  for (std::size_t i = 0; i < count; ++i) {
    VkSemaphore semaphore = VK_NULL_HANDLE;
    if (!vulkan::is_success(here, vkCreateSemaphore(device, &info, nullptr, &semaphore))) {
      for (VkSemaphore made : semaphores) vkDestroySemaphore(device, made, nullptr);
      log::err(here, "Failed to create semaphores");
      return fail(Error::SemaphoreCreationFailure);
    }
    semaphores.push_back(semaphore);  // reserved: cannot throw
  }
  return semaphores;
}

// The GPU must be idle, since views and semaphores may still be in use by the last frame. The
// views go before the swapchain whose images they refer to. It empties what it destroys, so a
// second call does nothing, but vk_images is left to the caller, whose handles are dead from here
// on.
void Context::destroy_swapchain() noexcept {
  for (VkImageView view : swapchain_image_views) vkDestroyImageView(device_, view, nullptr);
  rebind_empty(swapchain_image_views);
  for (VkSemaphore semaphore : render_finished_semaphores) vkDestroySemaphore(device_, semaphore, nullptr);
  rebind_empty(render_finished_semaphores);
  if (vk_swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(device_, vk_swapchain, nullptr);
  vk_swapchain = VK_NULL_HANDLE;
}

// ---------------------------------------------------------------------------------------------
// Start-up

Result<VkInstance> create_instance(SDL_Window* window) {
  unsigned int count = 0;
  (void)SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr);
  auto names = catch_oom([&] { return std::pmr::vector<const char*>(count, nullptr, allocator()); });
  if (!names) {
    LOG_ERR("failed to allocate required_extensions");
    return fail(Error::OutOfMemory);
  }
  (void)SDL_Vulkan_GetInstanceExtensions(window, &count, names->data());
  names->resize(std::min<std::size_t>(count, names->size()));

  LOG_TRACE("num extensions required: {}", names->size());
  // The names are SDL's own strings: the vector holds pointers to them, and nothing here frees
  // them.
  for (std::size_t i = 0; i < names->size(); ++i) LOG_TRACE("extension {} requested: {}", i, (*names)[i]);

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Vell Test Application";
  app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
  app.pEngineName = "No Engine";
  app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
  // The 1.2 and 1.3 feature records chained at device creation need a 1.3 instance.
  app.apiVersion = VK_API_VERSION_1_3;

  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<std::uint32_t>(names->size());
  info.ppEnabledExtensionNames = names->data();

  VkInstance instance = VK_NULL_HANDLE;
  VkResult result = vkCreateInstance(&info, nullptr, &instance);
  if (!vulkan::is_success(VELL_HERE, result)) {
    LOG_ERR("Failed to create the requested vulkan instance, returned with value: {}", static_cast<int>(result));
    return fail(Error::VkInstanceCreationFailure);
  }
  LOG_INFO("created vulkan instance!");
  return instance;
}

// The surface is created through SDL but belongs to the instance, so release destroys it with the
// plain Vulkan call, before the instance.
Result<VkSurfaceKHR> create_surface(SDL_Window* window, VkInstance instance) {
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (SDL_Vulkan_CreateSurface(window, instance, &surface) != SDL_TRUE) return fail(Error::SufaceCreationFailure);
  LOG_TRACE("Surface created successfully");
  return surface;
}

// The single list of what the renderer needs from a device. It serves twice: supported_by compares
// a device against it, and create_logical_device passes it on for enabling.
RequiredDeviceFeatures::RequiredDeviceFeatures() noexcept {
  features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  features12.descriptorIndexing = VK_TRUE;
  features12.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
  features12.descriptorBindingPartiallyBound = VK_TRUE;
  features12.runtimeDescriptorArray = VK_TRUE;
  // Shaders pick their image per primitive from the bindless array: a non-uniform index.
  features12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
  features12.scalarBlockLayout = VK_TRUE;
  features12.bufferDeviceAddress = VK_TRUE;

  features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  // The link points into this same object, so the object has to stay where it is while the driver
  // reads the chain that starts at features13.
  features13.pNext = &features12;
  features13.synchronization2 = VK_TRUE;
  features13.dynamicRendering = VK_TRUE;

  core.logicOp = VK_TRUE;
  core.shaderSampledImageArrayDynamicIndexing = VK_TRUE;
}

namespace {

// A feature record's switches: every member after its first is a VkBool32 as well.
template <class Features, class First>
std::span<const VkBool32> switches(const Features& features, const First& first) noexcept {
  // Views the record as a plain array so that new switches need no code here. `first` has to be
  // the first switch: in the chained records it comes after sType and pNext, whose bytes must not
  // be read as switches.
  const auto* begin = reinterpret_cast<const std::byte*>(&first);
  const auto* end = reinterpret_cast<const std::byte*>(&features) + sizeof(Features);
  return {reinterpret_cast<const VkBool32*>(begin), static_cast<std::size_t>(end - begin) / sizeof(VkBool32)};
}

// Both spans come from the same record type, so equal positions mean the same feature. Features
// that the device has beyond the requirement do not matter: required {1, 0, 1} against supported
// {1, 1, 0} passes positions 0 and 1 and fails at position 2.
bool covers(std::span<const VkBool32> supported, std::span<const VkBool32> required) noexcept {
  for (std::size_t i = 0; i < required.size(); ++i)
    if (required[i] == VK_TRUE && supported[i] != VK_TRUE) return false;
  return true;
}

}  // namespace

bool RequiredDeviceFeatures::supported_by(const VkPhysicalDeviceFeatures& device_core,
                                          const VkPhysicalDeviceVulkan12Features& device12,
                                          const VkPhysicalDeviceVulkan13Features& device13) const noexcept {
  // Each record is compared with its own counterpart, and the field named in each call is the
  // first switch of that record. Naming a later one would silently leave the switches before it
  // unchecked.
  return covers(switches(device_core, device_core.robustBufferAccess), switches(core, core.robustBufferAccess)) &&
         covers(switches(device12, device12.samplerMirrorClampToEdge),
                switches(features12, features12.samplerMirrorClampToEdge)) &&
         covers(switches(device13, device13.robustImageAccess), switches(features13, features13.robustImageAccess));
}

// The caller must have passed the device through get_device_details_if_valid, because
// vkCreateDevice refuses a device that lacks any requested feature or extension. The locals here
// are referenced by pointer from `info` and so must live until that call returns.
Result<VkDevice> create_logical_device(VkPhysicalDevice physical_device, QueueFamilyIndices indices) {
  auto unique = TRY(indices.get_unique_indices());
  const float priority = 1.0f;
  auto queue_infos = TRY(make_queue_create_infos(unique, &priority));

  RequiredDeviceFeatures features;

  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &features.features13;
  info.queueCreateInfoCount = static_cast<std::uint32_t>(queue_infos.size());
  info.pQueueCreateInfos = queue_infos.data();
  info.enabledExtensionCount = static_cast<std::uint32_t>(required_device_extensions.size());
  info.ppEnabledExtensionNames = required_device_extensions.data();
  // The core features go in through this pointer and the newer ones through pNext. Vulkan allows
  // this as long as the chain has no VkPhysicalDeviceFeatures2 record, so one must not be added
  // there.
  info.pEnabledFeatures = &features.core;

  VkDevice device = VK_NULL_HANDLE;
  if (!vulkan::is_success(VELL_HERE, vkCreateDevice(physical_device, &info, nullptr, &device))) {
    return fail(Error::FailedToCreateLogicalDevice);
  }
  return device;
}

namespace {

Result<VkCommandPool> create_command_pool(VkDevice device, std::uint32_t graphics_family_index) {
  VkCommandPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Without this flag, a single buffer from the pool could not be reset, and begin_recording_frame
  // resets its one command buffer every time it records.
  info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  info.queueFamilyIndex = graphics_family_index;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (!vulkan::is_success(VELL_HERE, vkCreateCommandPool(device, &info, nullptr, &pool))) {
    LOG_ERR("Failed to create command pool");
    return fail(Error::CommandPoolCreationFailure);
  }
  return pool;
}

// One buffer serves all frames, which is why begin_recording_frame must wait for the previous
// submission before it records again.
Result<VkCommandBuffer> create_command_buffer(VkDevice device, VkCommandPool pool) {
  VkCommandBufferAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  info.commandPool = pool;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = 1;
  VkCommandBuffer buffer = VK_NULL_HANDLE;
  if (!vulkan::is_success(VELL_HERE, vkAllocateCommandBuffers(device, &info, &buffer))) {
    LOG_ERR("Failed to create command buffer");
    return fail(Error::CommandBufferCreationFailure);
  }
  return buffer;
}

// Plain handles with no clean-up of their own: whoever holds the record must destroy them or pass
// them on. create_steps moves them into the context straight away.
struct SyncObjects {
  VkSemaphore image_available = VK_NULL_HANDLE;
  std::pmr::vector<VkSemaphore> render_finished{allocator()};  // one per swapchain image
  VkFence in_flight = VK_NULL_HANDLE;
};

// Either all objects are returned or none remain, as each failure path destroys what was made
// before it. An image count of 0, as when the window has no area, leaves render_finished empty
// until resize fills it.
Result<SyncObjects> create_sync_objects(VkDevice device, std::size_t swapchain_image_count) {
  VkSemaphoreCreateInfo semaphore_info{};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // The fence starts signalled because the first frame waits on it before anything has been
  // submitted. Unsignalled, that wait would have no time limit and never end.
  fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;

  SyncObjects made;
  if (!vulkan::is_success(VELL_HERE, vkCreateSemaphore(device, &semaphore_info, nullptr, &made.image_available))) {
    LOG_ERR("Failed to create semaphores");
    return fail(Error::SemaphoreCreationFailure);
  }
  auto render_finished = Context::create_render_finished_semaphores(VELL_HERE, device, swapchain_image_count);
  if (!render_finished) {
    vkDestroySemaphore(device, made.image_available, nullptr);
    return fail(render_finished.error());
  }
  made.render_finished = std::move(*render_finished);
  if (!vulkan::is_success(VELL_HERE, vkCreateFence(device, &fence_info, nullptr, &made.in_flight))) {
    vkDestroySemaphore(device, made.image_available, nullptr);
    for (VkSemaphore semaphore : made.render_finished) vkDestroySemaphore(device, semaphore, nullptr);
    LOG_ERR("Failed to create semaphores");
    return fail(Error::SemaphoreCreationFailure);
  }
  return made;
}

}  // namespace

// An unused context holds nothing, and both destroy and resize recognise that state by its null
// handles.
Context::Context() = default;

Context::~Context() { destroy(); }

// Wraps create_steps so that a failure at any step leaves an empty context, the same state as
// before the call. The error is kept in `result` across the clean-up and returned afterwards.
Result<> Context::create(SDL_Window* window) {
  // With the vectors bound to the current module allocator, the later move assignments can take
  // over a buffer from the same resource instead of copying element by element.
  rebind_empty(vk_images);
  rebind_empty(swapchain_image_views);
  rebind_empty(render_finished_semaphores);
  rebind_empty(gpu_meshes);
  auto result = create_steps(window);
  if (!result) {
    // Objects may not be destroyed while the GPU uses them, so the wait has to come before
    // release.
    wait_idle_silently();
    release();
  }
  return result;
}

// Each result is stored in a member as soon as it exists, because release finds what to destroy by
// looking at the members. A handle kept in a local across another TRY would be lost on failure.
Result<> Context::create_steps(SDL_Window* window) {
  window_ = window;
  log::warn(NEW_HERE, "Vulkan validation layers are disabled!");

  vk_instance = TRY(create_instance(window));

  vk_surface = TRY(create_surface(window, vk_instance));

  // The support details serve the swapchain steps below and are freed when this ends.
  PhysicalDeviceChoice choice = TRY(find_suitable_physical_device(vk_instance, vk_surface));
  vk_physical_device = choice.device;
  queue_family_indices = choice.queue_family_indices;
  log::trace(NEW_HERE, "Found physical device");

  device_ = TRY(create_logical_device(vk_physical_device, queue_family_indices));
  log::trace(NEW_HERE, "Created logical device");

  TRY(VulkanDynamicFunctionTable::create(vk_instance, device_));
  log::trace(NEW_HERE, "Dynamic function table created");

  // When both roles share a family, the two calls return the same queue, as each family has
  // exactly one queue at index 0.
  vkGetDeviceQueue(device_, queue_family_indices.present_family_index, 0, &present_queue);
  log::trace(NEW_HERE, "Retreived present queue");
  vkGetDeviceQueue(device_, queue_family_indices.graphics_family_index, 0, &graphics_queue_);
  log::trace(NEW_HERE, "Retrieved graphics queue");

  // Decides between full start-up and start-up without a swapchain. In the latter case vk_images
  // and the views stay empty, no depth image is made, and resize creates them all once there is an
  // area.
  allow_rendering = choice.support.swap_extent_has_area(window);

  // A swapchain of no area is invalid: without one, it waits for a resize that has an area.
  // The format is chosen all the same, since the pipelines are built for it.
  swapchain_image_format = TRY(choice.support.get_most_suitable_surface_format()).format;
  if (!allow_rendering) {
    // Asked once here, as create_swapchain would: a surface that leaves the size to us logs it.
    swapchain_extent = choice.support.get_swap_extent(window);
  } else {
    Swapchain made = TRY(create_swapchain(window, choice.support, queue_family_indices, device_, vk_surface));
    vk_swapchain = made.swapchain;
    swapchain_image_format = made.image_format;
    swapchain_extent = made.extent;
    log::trace(NEW_HERE, "Created swapchain");

    // The image list fixes how many views and render-finished semaphores are made below.
    vk_images = TRY(vulkan::getSwapchainImagesKHR(device_, vk_swapchain));
    log::trace(NEW_HERE, "Retrieved swapchain images");

    swapchain_image_views = TRY(create_image_views(device_, vk_images, swapchain_image_format));
    log::trace(NEW_HERE, "Created swapchain image views");
  }

  gpu_image_manager = TRY(GpuImageManager::create(device_, *allocator()));
  log::trace(NEW_HERE, "Created image manager");

  command_pool = TRY(create_command_pool(device_, queue_family_indices.graphics_family_index));
  log::trace(NEW_HERE, "Created command pool");
  command_buffer = TRY(create_command_buffer(device_, command_pool));
  log::trace(NEW_HERE, "Created command buffer");

  immediate_ = TRY(ImmediateCommandBuffer::create(device_, queue_family_indices.graphics_family_index));
  log::trace(NEW_HERE, "Created immediate command buffer");

  // Uses the number of images actually received, so that a valid swapchain index is also a valid
  // semaphore index.
  SyncObjects sync = TRY(create_sync_objects(device_, vk_images.size()));
  image_available_semaphore = sync.image_available;
  render_finished_semaphores = std::move(sync.render_finished);
  in_flight_fence = sync.in_flight;
  log::trace(NEW_HERE, "Created sync objects");

  gpu_memory::AllocatorCreateInfo memory_info{};
  // Pairs with the bufferDeviceAddress feature enabled on the device: memory for buffers whose
  // address is taken must be allocated with this in mind.
  memory_info.flags = gpu_memory::ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
  memory_info.physical_device = vk_physical_device;
  memory_info.device = device_;
  memory_info.instance = vk_instance;
  memory_info.vulkan_api_version = 0;
  if (gpu_memory::create_allocator(memory_info, &memory_allocator_) != VK_SUCCESS) {
    return fail(Error::VmaAllocatorCreationFailure);
  }
  log::trace(NEW_HERE, "Created VMA allocator");

  // From here on gpu_device owns the device, the immediate command buffer and the memory
  // allocator. The exchanges leave the members empty so that nothing is released twice, and
  // release tells from gpu_device.device whether this hand-over has happened.
  gpu_device = GpuDevice(device_, graphics_queue_, std::exchange(immediate_, ImmediateCommandBuffer{}),
                         std::exchange(memory_allocator_, nullptr));

  // Both pipelines refer to the image manager's descriptor set layout, so the manager has to be
  // created first.
  mesh_pipeline = TRY(MeshPipeline::create(device_, *allocator(), swapchain_extent, swapchain_image_format,
                                           gpu_image_manager.descriptor_set_layout));
  log::trace(NEW_HERE, "Created mesh pipeline");
  sprite_pipeline = TRY(SpritePipeline::create(device_, *allocator(), swapchain_extent, swapchain_image_format,
                                               gpu_image_manager.descriptor_set_layout));
  log::trace(NEW_HERE, "Created sprite pipeline");

  TRY(create_sprites());
  gpu_sprite_instances = TRY(GpuSpriteInstances::create(gpu_device));

  TRY(upload_model_meshes());
  log::trace(NEW_HERE, "Uploaded gltf meshes");

  // A depth image needs a size other than zero, so without an area its creation is left to resize.
  if (allow_rendering) {
    TRY(create_depth_image());
    log::trace(NEW_HERE, "Created depth image");
  }

  log::trace(NEW_HERE, "Context created successfully!");
  return {};
}

Result<> Context::create_sprites() {
  // Both CPU images are released when this returns, on every path.
  const std::uint32_t max_dimension = gpu_device.max_image_dimension_2d();
  CpuImage smiley = TRY(CpuImage::load_from_path(*allocator(), "../resources/sprites/smiley.png", max_dimension));
  CpuImage frowney = TRY(CpuImage::load_from_path(*allocator(), "../resources/sprites/frowney.png", max_dimension));
  // The uploads must come before the sprite manager, which is built from the indices that the
  // image manager assigns to them.
  GpuImageId smiley_id = TRY(gpu_image_manager.upload_image(gpu_device, smiley));
  GpuImageId frowney_id = TRY(gpu_image_manager.upload_image(gpu_device, frowney));
  sprite_manager.emplace(TRY(sprite_manager::SpriteManager::create(
      *allocator(), static_cast<std::uint32_t>(smiley_id.index), static_cast<std::uint32_t>(frowney_id.index))));
  return {};
}

Result<> Context::upload_model_meshes() {
  // The CPU meshes and their list are released when this returns, on every path.
  std::pmr::vector<CpuMesh> cpu_meshes = TRY(CpuMesh::load_from_path(
      *allocator(), "../resources/models/test_character.glb", gpu_device.max_image_dimension_2d()));
  // Each finished mesh is placed in gpu_meshes before the next is made. If a later one fails,
  // release finds the earlier ones there and destroys them.
  for (CpuMesh& cpu_mesh : cpu_meshes) {
    GpuMesh mesh = TRY(GpuMesh::create(*allocator(), gpu_device, gpu_image_manager, cpu_mesh));
    TRY(catch_oom([&] { gpu_meshes.push_back(std::move(mesh)); }));
  }
  return {};
}

// Takes its size from swapchain_extent, so that member must be up to date first. Colour and depth
// attachments are rendered together over the same area.
Result<> Context::create_depth_image() {
  depth_image = TRY(GpuImage::create(gpu_device, VK_FORMAT_D32_SFLOAT, swapchain_extent,
                                     VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Frame protocol

Result<std::optional<FrameInfo>> Context::begin_recording_frame() {
  // An empty optional means that there is no frame this time and no error. The caller must then
  // skip drawing and not call end_recording_frame. The short sleep keeps a main loop that retries
  // at once from using a whole core.
  if (!allow_rendering || vk_swapchain == VK_NULL_HANDLE) {
    SDL_Delay(10);
    return std::nullopt;
  }
  // There is one command buffer, one fence and one depth image, so a single frame is in flight at
  // a time. After this wait the GPU has finished with the command buffer and it may be reset.
  if (!vulkan::is_success(VELL_HERE, vkWaitForFences(device_, 1, &in_flight_fence, VK_TRUE, no_timeout))) {
    LOG_ERR("Failed to wait for fences");
    return fail(Error::WaitForFencesFailure);
  }

  // The fence is reset only once an image is ours, so a rebuild leaves it signalled.
  std::uint32_t index = 0;
  VkResult acquired =
      vkAcquireNextImageKHR(device_, vk_swapchain, no_timeout, image_available_semaphore, VK_NULL_HANDLE, &index);
  // No image was acquired and the semaphore was not signalled, so giving up here leaves both ready
  // for the next attempt on the rebuilt swapchain.
  if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
    TRY(resize(window_));
    return std::nullopt;
  }
  if (!vulkan::is_success(VELL_HERE, acquired)) {
    LOG_ERR("Failed to acquire next image");
    return fail(Error::AcquireNextImageFailure);
  }
  // Unlike the case above, this one did deliver an image and will signal the semaphore. The frame
  // has to be carried through so that its submission consumes the signal, and end_recording_frame
  // rebuilds after the present.
  if (acquired == VK_SUBOPTIMAL_KHR) rebuild_after_present_ = true;
  // One index selects from three lists, so it is checked against all of them. end_recording_frame
  // relies on this check when it picks the semaphore without testing again.
  if (index >= vk_images.size() || index >= swapchain_image_views.size() ||
      index >= render_finished_semaphores.size()) {
    LOG_ERR("Failed to acquire next image");
    return fail(Error::AcquireNextImageFailure);
  }

  if (!vulkan::is_success(VELL_HERE, vkResetFences(device_, 1, &in_flight_fence))) {
    LOG_ERR("Failed to reset fences");
    return fail(Error::ResetFencesFailure);
  }
  if (!vulkan::is_success(VELL_HERE, vkResetCommandBuffer(command_buffer, 0))) {
    LOG_ERR("Failed to reset command buffer");
    return fail(Error::ResetCommandBufferFailure);
  }
  VkImage image = vk_images[index];
  VkImageView view = swapchain_image_views[index];

  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  if (!vulkan::is_success(VELL_HERE, vkBeginCommandBuffer(command_buffer, &begin))) {
    LOG_ERR("Failed to begin command buffer");
    return fail(Error::BeginCommandBufferFailure);
  }

  // An acquired image has no layout fit for drawing, so it is moved to the attachment layout
  // first. There are no earlier writes worth keeping visible, hence the source access of 0.
  VkImageMemoryBarrier colour{};
  colour.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  colour.srcAccessMask = 0;
  colour.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  colour.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;  // the previous contents are discarded
  colour.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colour.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  colour.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  colour.image = image;
  colour.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                       0, 0, nullptr, 0, nullptr, 1, &colour);

  // Depth is read and written in the early as well as the late fragment tests, depending on the
  // shader, so the barrier names both stages on each side.
  constexpr VkPipelineStageFlags fragment_tests =
      VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  VkImageMemoryBarrier depth{};
  depth.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  // The one depth image is reused by every frame, so the writes of the previous use must be
  // finished before its contents are discarded and cleared.
  depth.srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  depth.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  depth.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;  // depth is not kept between frames
  depth.newLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
  depth.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  depth.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  depth.image = depth_image.image;
  depth.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(command_buffer, fragment_tests, fragment_tests, 0, 0, nullptr, 0, nullptr, 1, &depth);

  VkRenderingAttachmentInfo colour_attachment{};
  colour_attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  colour_attachment.imageView = view;
  colour_attachment.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
  colour_attachment.resolveMode = VK_RESOLVE_MODE_NONE;
  colour_attachment.resolveImageView = VK_NULL_HANDLE;
  colour_attachment.resolveImageLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  colour_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colour_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour_attachment.clearValue.color = VkClearColorValue{{0.0f, 0.0f, 0.0f, 1.0f}};

  VkRenderingAttachmentInfo depth_attachment{};
  depth_attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  depth_attachment.imageView = depth_image.view;
  // Must be the layout that the depth barrier above has just moved the image to.
  depth_attachment.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
  depth_attachment.resolveMode = VK_RESOLVE_MODE_NONE;
  depth_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  depth_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  // 1.0 is the far end of the 0 to 1 depth range set in the viewport below.
  depth_attachment.clearValue.depthStencil = VkClearDepthStencilValue{1.0f, 0};

  VkRenderingInfo rendering{};
  rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  // Covers the whole swapchain image. The depth image has the same size, as both are made from
  // swapchain_extent.
  rendering.renderArea = VkRect2D{{0, 0}, swapchain_extent};
  rendering.layerCount = 1;
  rendering.viewMask = 0;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour_attachment;
  rendering.pDepthAttachment = &depth_attachment;
  rendering.pStencilAttachment = nullptr;
  vulkan::cmd_begin_rendering(command_buffer, &rendering);

  // Viewport and scissor are recorded anew in every frame from the current extent, since resize
  // does not rebuild the pipelines.
  VkViewport viewport{
      0.0f, 0.0f, static_cast<float>(swapchain_extent.width), static_cast<float>(swapchain_extent.height), 0.0f, 1.0f};
  vkCmdSetViewport(command_buffer, 0, 1, &viewport);
  VkRect2D scissor{{0, 0}, swapchain_extent};
  vkCmdSetScissor(command_buffer, 0, 1, &scissor);

  // Rendering is still open at this point. The caller records its draws into this buffer and must
  // pass the same record to end_recording_frame, which closes the rendering and needs the image
  // and its index.
  return FrameInfo{command_buffer, image, index};
}

// Finishes what begin_recording_frame started: it closes the rendering, prepares the image for
// display, submits, presents and, if needed, rebuilds the swapchain. It expects a FrameInfo from
// the latest successful begin.
Result<> Context::end_recording_frame(const FrameInfo& frame) {
  vulkan::cmd_end_rendering(frame.command_buffer);

  // The presentation engine accepts an image just in the present layout. A layout change is not
  // allowed for this image inside the rendering, so the barrier follows its end. The destination
  // access is 0 because the semaphore handed to the present makes the writes visible.
  VkImageMemoryBarrier present{};
  present.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  present.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  present.dstAccessMask = 0;
  present.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  present.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  present.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  present.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  present.image = frame.swapchain_image;
  present.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(frame.command_buffer, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0, nullptr, 1, &present);

  if (!vulkan::is_success(VELL_HERE, vkEndCommandBuffer(frame.command_buffer))) {
    LOG_ERR("Failed to end command buffer");
    return fail(Error::EndCommandBufferFailure);
  }

  // Waiting at the top of the pipe holds back all the work in the buffer, the first layout change
  // included, until the image has really been released for use.
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &image_available_semaphore;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &frame.command_buffer;
  // Chosen by image index rather than by frame, so that a semaphore is signalled again only after
  // its image has come back from the presentation engine.
  VkSemaphore render_finished = render_finished_semaphores[frame.swapchain_image_index];
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &render_finished;
  // The fence is signalled when this work ends, and it is what the next begin_recording_frame or
  // wait_for_frame_in_flight waits for.
  if (!vulkan::is_success(VELL_HERE, vkQueueSubmit(graphics_queue_, 1, &submit, in_flight_fence))) {
    LOG_ERR("Failed to submit queue");
    return fail(Error::QueueSubmitFailure);
  }

  VkPresentInfoKHR present_info{};
  present_info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present_info.waitSemaphoreCount = 1;
  // The present waits for the same semaphore that the submission signals, so an image is not shown
  // before its drawing is complete.
  present_info.pWaitSemaphores = &render_finished;
  present_info.swapchainCount = 1;
  present_info.pSwapchains = &vk_swapchain;
  present_info.pImageIndices = &frame.swapchain_image_index;
  VkResult presented = vkQueuePresentKHR(present_queue, &present_info);
  // A swapchain that no longer fits the surface is rebuilt, not fatal.
  if (presented != VK_ERROR_OUT_OF_DATE_KHR && !vulkan::is_success(VELL_HERE, presented)) {
    LOG_ERR("Failed to present queue");
    return fail(Error::QueuePresentFailure);
  }
  // Three causes lead to the same rebuild: the present found the swapchain outdated, found it no
  // longer a good match, or the acquire had already noted the latter. The flag is cleared first so
  // that one note causes one rebuild.
  if (presented == VK_ERROR_OUT_OF_DATE_KHR || presented == VK_SUBOPTIMAL_KHR || rebuild_after_present_) {
    rebuild_after_present_ = false;
    return resize(window_);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Resize

Result<> Context::resize(SDL_Window* window) {
  // Blocks while the window has no area, then replaces the swapchain and whatever depends on its
  // size or image count. Besides its callers outside, the frame functions use it when the
  // swapchain no longer fits.
  if (device_ == VK_NULL_HANDLE) return {};  // nothing to rebuild on an empty context
  if (window != nullptr) window_ = window;
  DrawableSize size = DrawableSizeSource(window_).query();
  while (size.width == 0 || size.height == 0) {
    // Poll, not spin. The window's size is only updated by pumping; the events stay queued
    // for the main loop.
    SDL_Delay(10);
    SDL_PumpEvents();
    size = DrawableSizeSource(window_).query();
    LOG_INFO("Waiting!");
  }

  // The objects destroyed below may still be used by the last frame or by a pending present. The
  // frame's fence would not cover the present, so the whole device is waited for.
  if (!vulkan::is_success(VELL_HERE, vkDeviceWaitIdle(device_))) {
    LOG_ERR("Failed to wait for device idle");
    return fail(Error::DeviceWaitIdleFailure);
  }
  LOG_INFO("Target resolution: {}, {}", size.width, size.height);

  // Asked afresh because the surface's current extent and its limits change with the window, and
  // the details from start-up no longer apply.
  SwapchainSupportDetails details = TRY(SwapchainSupportDetails::query_device(vk_physical_device, vk_surface));
  // The window may have lost its area again since the loop. The old swapchain then stays alive and
  // just the drawing is switched off, so begin_recording_frame skips frames until a later resize
  // succeeds.
  if (!details.swap_extent_has_area(window_)) {
    allow_rendering = false;
    return {};
  }
  allow_rendering = true;

  // Each object is marked empty once destroyed, so a failure below leaves nothing to
  // destroy twice.
  destroy_swapchain();
  rebuild_after_present_ = false;
  // Should this fail, vk_swapchain stays null and begin_recording_frame skips its work on that
  // test, even though allow_rendering is already true.
  Swapchain made = TRY(create_swapchain(window_, details, queue_family_indices, device_, vk_surface));
  vk_swapchain = made.swapchain;
  swapchain_image_format = made.image_format;
  swapchain_extent = made.extent;

  // The old handles died with the old swapchain, so they are dropped before the new list is
  // fetched.
  rebind_empty(vk_images);
  vk_images = TRY(vulkan::getSwapchainImagesKHR(device_, vk_swapchain));
  swapchain_image_views = TRY(create_image_views(device_, vk_images, swapchain_image_format));
  // The new swapchain may have a different number of images, so the semaphores are made anew
  // rather than kept.
  render_finished_semaphores = TRY(create_render_finished_semaphores(VELL_HERE, device_, vk_images.size()));

  // The old depth image has the old size. It is released before the new one is made, so the two do
  // not occupy memory at the same time.
  depth_image.destroy();
  TRY(create_depth_image());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Shut-down

Result<> Context::wait_idle() {
  if (device_ == VK_NULL_HANDLE) return {};
  if (!vulkan::is_success(VELL_HERE, vkDeviceWaitIdle(device_))) {
    LOG_ERR("Failed to wait for device idle");
    return fail(Error::QRendContextDeviceWaitIdleFailure);
  }
  return {};
}

// Does not reset the fence, so it stays signalled and the wait in begin_recording_frame then
// returns at once. Calling it before the first frame is fine too, as the fence is created
// signalled.
Result<> Context::wait_for_frame_in_flight() {
  if (in_flight_fence == VK_NULL_HANDLE) return {};
  // The frame's own fence wait, taken early so the uploads may follow: its lines name the step.
  const log::SourceLocation here{__FILE__, "begin_recording_frame", __LINE__};
  if (!vulkan::is_success(here, vkWaitForFences(device_, 1, &in_flight_fence, VK_TRUE, no_timeout))) {
    log::err(here, "Failed to wait for fences");
    return fail(Error::WaitForFencesFailure);
  }
  return {};
}

// Serves the failure path of create, where the original error is what gets returned. The result of
// this wait changes nothing, so it is dropped without a log line.
void Context::wait_idle_silently() noexcept {
  if (device_ != VK_NULL_HANDLE) (void)vkDeviceWaitIdle(device_);
}

// Has to work on a context that is complete or that stopped at any step, so handles are tested
// before use and cleared afterwards. The GPU must already be idle. The order runs from dependants
// to owners: images, meshes and pipelines first, then the per-device objects, the surface, the
// device and last the instance.
void Context::release() noexcept {
  gpu_image_manager.destroy();
  depth_image.destroy();
  for (GpuMesh& mesh : gpu_meshes) mesh.destroy();
  rebind_empty(gpu_meshes);
  gpu_sprite_instances.destroy();
  sprite_manager.reset();
  mesh_pipeline.destroy();
  sprite_pipeline.destroy();
  if (device_ != VK_NULL_HANDLE) {
    if (image_available_semaphore != VK_NULL_HANDLE) vkDestroySemaphore(device_, image_available_semaphore, nullptr);
    if (in_flight_fence != VK_NULL_HANDLE) vkDestroyFence(device_, in_flight_fence, nullptr);
    // The buffer is returned before its pool is destroyed, as freeing it needs the pool to exist.
    if (command_buffer != VK_NULL_HANDLE) vkFreeCommandBuffers(device_, command_pool, 1, &command_buffer);
    if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device_, command_pool, nullptr);
    destroy_swapchain();
  }
  image_available_semaphore = VK_NULL_HANDLE;
  in_flight_fence = VK_NULL_HANDLE;
  command_buffer = VK_NULL_HANDLE;
  command_pool = VK_NULL_HANDLE;
  rebind_empty(vk_images);
  // Comes after destroy_swapchain, because a surface must outlive its swapchain, and before the
  // instance, which must outlive the surface.
  if (vk_surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(vk_instance, vk_surface, nullptr);
  vk_surface = VK_NULL_HANDLE;
  // Decides who owns the device. After the hand-over in create_steps gpu_device destroys it along
  // with the allocator and the immediate buffer, so device_ is then just a copy of the handle to
  // be cleared.
  if (gpu_device.device != VK_NULL_HANDLE) {
    gpu_device.destroy();
  } else if (device_ != VK_NULL_HANDLE) {
    // Not handed over yet: the same releases GpuDevice would make, in its order.
    if (memory_allocator_ != nullptr) gpu_memory::destroy_allocator(memory_allocator_);
    memory_allocator_ = nullptr;
    immediate_.destroy(device_);
    vkDestroyDevice(device_, nullptr);
  }
  device_ = VK_NULL_HANDLE;
  graphics_queue_ = VK_NULL_HANDLE;
  present_queue = VK_NULL_HANDLE;
  if (vk_instance != VK_NULL_HANDLE) vkDestroyInstance(vk_instance, nullptr);
  vk_instance = VK_NULL_HANDLE;
  vk_physical_device = VK_NULL_HANDLE;
  allow_rendering = false;
  rebuild_after_present_ = false;
  window_ = nullptr;
}

// Can be called repeatedly, as the destructor does after an explicit call: release clears
// vk_instance, and the next call returns at the first test.
void Context::destroy() noexcept {
  if (vk_instance == VK_NULL_HANDLE) return;  // empty
  // A failed wait is logged by wait_idle but does not stop the shut-down, which has no way to
  // report an error.
  if (device_ != VK_NULL_HANDLE) (void)wait_idle();
  release();
  LOG_TRACE("Done destroying qrend");
}

}  // namespace vell::qrend
