#pragma once
// qrend: the renderer's root object and the swapchain it presents through.
//
// Sections: module allocator · device choice · swapchain support · swapchain · Context.
//
// Context owns every Vulkan object of the program. Others keep pointers into it (the image
// manager, the GPU device), so it never moves: it is declared empty and built in place.
//
//   qrend::set_allocator(&gpa);
//   qrend::Context context;                 // empty: owns nothing
//   TRY(context.create(window));            // on failure everything made so far is released
//   loop:
//     TRY(context.wait_for_frame_in_flight());   // before per-frame uploads
//     ...uploads...
//     auto frame = TRY(context.begin_recording_frame());
//     if (frame) { ...record into frame->command_buffer...; TRY(context.end_recording_frame(*frame)); }
//     on a size change or a restore: TRY(context.resize(window));
//     on a minimise: context.allow_rendering = false;
//   (void)context.wait_idle();
//   context.destroy();                       // also done by the destructor; releases what exists
//
// An out-of-date swapchain (from the acquire or the present) and a suboptimal one are rebuilt
// here at the window's drawable size; begin_recording_frame yields no frame meanwhile. When the
// window has no area at start-up, swapchain, views and depth image stay empty until a resize
// that has one.
// Pipelines, sprites and meshes are their own modules; the context makes and holds them.

#include <array>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h>

#include "errors.hpp"
#include "log.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_image.hpp"
#include "qrend/gpu_image_manager.hpp"
#include "qrend/gpu_mesh.hpp"
#include "qrend/gpu_sprite_instances.hpp"
#include "qrend/mesh_pipeline.hpp"
#include "qrend/sprite_pipeline.hpp"
#include "sprite_manager.hpp"

struct SDL_Window;

namespace vell::qrend {

// ---------------------------------------------------------------------------------------------
// Module allocator

// Every growable array the renderer's own code makes takes its memory from this resource.
void set_allocator(std::pmr::memory_resource* allocator) noexcept;
std::pmr::memory_resource* allocator() noexcept;

// ---------------------------------------------------------------------------------------------
// Device choice

// One table both for choosing the device and for creating it, in this order.
inline constexpr std::array<const char*, 7> required_device_extensions{
    "VK_KHR_swapchain",           "VK_KHR_dynamic_rendering", "VK_KHR_depth_stencil_resolve",
    "VK_KHR_create_renderpass2",  "VK_KHR_synchronization2",  "VK_KHR_buffer_device_address",
    "VK_EXT_descriptor_indexing",
};

struct QueueFamilyIndices {
  std::uint32_t graphics_family_index = 0;
  std::uint32_t present_family_index = 0;  // may equal the graphics index

  // Queries the device's families and their present support for the surface, then chooses.
  static Result<QueueFamilyIndices> get_device_indices(VkPhysicalDevice device, VkSurfaceKHR surface);
  // The choice itself, over plain data: each index is the LAST family that qualifies.
  // Logs as get_device_indices does.
  static Result<QueueFamilyIndices> choose(std::span<const VkQueueFamilyProperties> families,
                                           std::span<const VkBool32> present_support);

  // Graphics first, then present if it differs.
  Result<std::pmr::vector<std::uint32_t>> get_unique_indices() const;
};

// One create info per unique family, in the set's order, one queue each at `*priority`.
Result<std::pmr::vector<VkDeviceQueueCreateInfo>> make_queue_create_infos(std::span<const std::uint32_t> families,
                                                                          const float* priority);

// Exact, case-sensitive comparison of the whole name.
bool available_extensions_contains_requested_extension(std::span<const VkExtensionProperties> available,
                                                       std::string_view requested) noexcept;
// Every required extension is in `available`.
bool has_required_extensions(std::span<const VkExtensionProperties> available) noexcept;
// Errors: OutOfMemory (the extension list).
Result<bool> check_device_supports_extensions(VkPhysicalDevice device);

// The features the logical device enables: a 1.3 record chained to a 1.2 record, and the core
// set. Every other member is off. Not copyable: the chain points into the object.
struct RequiredDeviceFeatures {
  RequiredDeviceFeatures() noexcept;
  RequiredDeviceFeatures(const RequiredDeviceFeatures&) = delete;
  RequiredDeviceFeatures& operator=(const RequiredDeviceFeatures&) = delete;

  VkPhysicalDeviceVulkan13Features features13{};  // head of the chain (VkDeviceCreateInfo::pNext)
  VkPhysicalDeviceVulkan12Features features12{};
  VkPhysicalDeviceFeatures core{};  // VkDeviceCreateInfo::pEnabledFeatures

  // Every feature switched on here is on in what a device reports.
  bool supported_by(const VkPhysicalDeviceFeatures& device_core, const VkPhysicalDeviceVulkan12Features& device12,
                    const VkPhysicalDeviceVulkan13Features& device13) const noexcept;
};

// The device offers Vulkan 1.3 and every feature the logical device enables, so a device that
// would fail at creation is passed over during the choice instead.
bool check_device_supports_features(VkPhysicalDevice device);

// ---------------------------------------------------------------------------------------------
// Swapchain support

struct DrawableSize {
  int width = 0;
  int height = 0;
};

// Where the drawable size comes from when the surface leaves the swap extent to the program:
// SDL's drawable size of a window, or a fixed size (headless surfaces, tests).
struct DrawableSizeSource {
  DrawableSizeSource(SDL_Window* w) : window(w) {}  // NOLINT: a window is the usual source
  DrawableSizeSource(int w, int h) : fixed{w, h} {}

  DrawableSize query() const;

  SDL_Window* window = nullptr;
  DrawableSize fixed{};
};

struct SwapchainSupportDetails {
  std::pmr::vector<VkSurfaceFormatKHR> surface_formats;  // driver's order
  std::pmr::vector<VkPresentModeKHR> present_modes;      // driver's order
  VkSurfaceCapabilitiesKHR surface_capabilities{};

  static Result<SwapchainSupportDetails> query_device(VkPhysicalDevice device, VkSurfaceKHR surface);

  bool is_suitable() const noexcept;
  // currentExtent, or the drawable size clamped to the surface's limits when the surface
  // leaves it to us (width 0xFFFFFFFF).
  VkExtent2D get_swap_extent(DrawableSizeSource drawable) const;
  bool swap_extent_has_area(DrawableSizeSource drawable) const;
  Result<VkSurfaceFormatKHR> get_most_suitable_surface_format() const;
  void destroy() noexcept;
};

// ---------------------------------------------------------------------------------------------
// Swapchain

// minImageCount + 1, within the maximum when there is one.
std::uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& capabilities) noexcept;

struct SwapchainSharing {
  VkSharingMode mode = VK_SHARING_MODE_EXCLUSIVE;
  std::uint32_t queue_family_index_count = 0;
  std::array<std::uint32_t, 2> queue_family_indices{};  // graphics, present
};
SwapchainSharing choose_sharing(QueueFamilyIndices indices) noexcept;

struct Swapchain {
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkFormat image_format = VK_FORMAT_UNDEFINED;
  VkExtent2D extent{};
};

}  // namespace vell::qrend

namespace vell::qrend::vulkan {
// The swapchain's images (they belong to the swapchain; the array to the caller).
Result<std::pmr::vector<VkImage>> getSwapchainImagesKHR(VkDevice device, VkSwapchainKHR swapchain);
}  // namespace vell::qrend::vulkan

namespace vell::qrend {

// ---------------------------------------------------------------------------------------------
// Context

// What begin_recording_frame hands out for one frame.
struct FrameInfo {
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;  // recording, inside dynamic rendering
  VkImage swapchain_image = VK_NULL_HANDLE;
  std::uint32_t swapchain_image_index = 0;  // index into vk_images and swapchain_image_views
};

class Context {
 public:
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&&) = delete;
  Context& operator=(Context&&) = delete;
  ~Context();

  // Builds everything for one SDL window (made with SDL_WINDOW_VULKAN). On failure releases
  // what it made and leaves the context empty. Only on an empty context.
  Result<> create(SDL_Window* window);

  // No frame when rendering is off, or when the swapchain had to be rebuilt.
  Result<std::optional<FrameInfo>> begin_recording_frame();
  Result<> end_recording_frame(const FrameInfo& frame);
  // Rebuilds the swapchain, its views and the depth image at the window's drawable size.
  Result<> resize(SDL_Window* window);

  Result<> wait_idle();
  // Waits until the last submitted frame has finished, without resetting its fence: per-frame
  // uploads may then overwrite or replace what that frame read.
  Result<> wait_for_frame_in_flight();
  // Device idle wait whose failure is ignored, for error paths before releases.
  void wait_idle_silently() noexcept;

  // Releases what exists (in shut-down order) and leaves the context empty. Never fails.
  void destroy() noexcept;

  // Swapchain helpers, static so that they work on any device and surface.
  static Result<Swapchain> create_swapchain(DrawableSizeSource drawable, const SwapchainSupportDetails& details,
                                            QueueFamilyIndices queue_family_indices, VkDevice device,
                                            VkSurfaceKHR surface);
  static Result<std::pmr::vector<VkImageView>> create_image_views(VkDevice device, std::span<const VkImage> images,
                                                                  VkFormat format);
  // One semaphore per swapchain image. Errors: SemaphoreCreationFailure (ERROR line at
  // `here`), OutOfMemory.
  static Result<std::pmr::vector<VkSemaphore>> create_render_finished_semaphores(log::SourceLocation here,
                                                                                 VkDevice device, std::size_t count);
  // The views, their array, the render-finished semaphores, the swapchain; each marked
  // empty once gone.
  void destroy_swapchain() noexcept;

  // The record. Read freely; only the context (and core's allow_rendering on a minimise)
  // writes it.
  VkFence in_flight_fence = VK_NULL_HANDLE;  // created signalled
  VkPhysicalDevice vk_physical_device = VK_NULL_HANDLE;
  VkSurfaceKHR vk_surface = VK_NULL_HANDLE;
  VkQueue present_queue = VK_NULL_HANDLE;
  VkSwapchainKHR vk_swapchain = VK_NULL_HANDLE;
  GpuSpriteInstances gpu_sprite_instances;
  std::pmr::vector<VkImage> vk_images;                  // owned by the swapchain
  std::pmr::vector<VkImageView> swapchain_image_views;  // same order as vk_images
  MeshPipeline mesh_pipeline;
  SpritePipeline sprite_pipeline;
  VkInstance vk_instance = VK_NULL_HANDLE;
  std::optional<sprite_manager::SpriteManager> sprite_manager;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkSemaphore image_available_semaphore = VK_NULL_HANDLE;
  // One per swapchain image, used by the acquired image's index: the fence says a frame's
  // commands finished, not that its present has consumed the semaphore, so the next frame
  // must not signal the same one. Made and destroyed with the swapchain's images.
  std::pmr::vector<VkSemaphore> render_finished_semaphores;
  // Drawn every frame; starts with the test model's meshes. core appends further meshes and
  // hands their ownership to the context.
  std::pmr::vector<GpuMesh> gpu_meshes;
  GpuImage depth_image;  // D32 float, of the swapchain's size
  GpuImageManager gpu_image_manager;
  GpuDevice gpu_device;  // the logical device and graphics queue live here once assembled
  VkExtent2D swapchain_extent{};
  VkFormat swapchain_image_format = VK_FORMAT_UNDEFINED;
  QueueFamilyIndices queue_family_indices{};
  bool allow_rendering = false;

 private:
  Result<> create_steps(SDL_Window* window);
  Result<> create_depth_image();
  Result<> create_sprites();
  Result<> upload_model_meshes();
  void release() noexcept;

  // Held from the logical device's creation until gpu_device takes them over, and kept as
  // plain copies afterwards (gpu_device owns them then).
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue graphics_queue_ = VK_NULL_HANDLE;
  // Made before gpu_device is assembled; released here if start-up fails in between.
  ImmediateCommandBuffer immediate_{};
  gpu_memory::Allocator memory_allocator_ = nullptr;
  SDL_Window* window_ = nullptr;  // for rebuilds asked for by the acquire or the present
  bool rebuild_after_present_ = false;
};

// Steps of start-up, each logging under its own name.
Result<VkInstance> create_instance(SDL_Window* window);
Result<VkSurfaceKHR> create_surface(SDL_Window* window, VkInstance instance);

struct PhysicalDeviceChoice {
  VkPhysicalDevice device = VK_NULL_HANDLE;
  SwapchainSupportDetails support;
  QueueFamilyIndices queue_family_indices;
};
Result<PhysicalDeviceChoice> find_suitable_physical_device(VkInstance instance, VkSurfaceKHR surface);
Result<PhysicalDeviceChoice> get_device_details_if_valid(VkPhysicalDevice device, VkSurfaceKHR surface);
Result<VkDevice> create_logical_device(VkPhysicalDevice device, QueueFamilyIndices indices);

}  // namespace vell::qrend
