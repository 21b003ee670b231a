// The frame budget's floor: the program's frame protocol with nothing drawn, in a window of a
// fixed size. One frame in flight, a FIFO swapchain, and each frame the program's own steps:
// drain events, count the frame, wait for the frame in flight, acquire, clear colour and depth,
// present. Whatever the program's frames cost beyond this loop's is its own work.
//
//   build/bench/bare_loop [--size WxH] [--seconds S] [--no-depth]
//
// The device, surface and swapchain come from the program's own start-up steps (vell_lib), so
// both run on the same device with the same swapchain. Lines on standard error, through the
// program's logger: "Swap extent: W, H", "Starting main loop", "First frame presented after N
// us" (since main was entered), then the program's own "fps: N" counter once a second. Runs
// until SIGTERM (SDL turns it into a quit event), the window is closed, or S seconds are up.
// Exit status 0, or 1 after a failure (its step has logged why).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include "allocator.hpp"
#include "cli_fps_counter.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "qrend.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_image.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/immediate_command_buffer.hpp"
#include "qrend/vulkan.hpp"

namespace {

using namespace vell;
using Clock = std::chrono::steady_clock;

// Times start-up and a steady present loop in which each frame only clears its images. main
// installs the allocators, then a scoped BareLoop goes through create(), which builds the window,
// device, swapchain and one set of frame objects, and run(), which repeats frame() until told to
// stop. frame() waits on a single fence, so one command buffer and one acquire semaphore serve the
// whole run, and record() fills that command buffer for the acquired image. The first error ends
// the loop and travels back to main as a Result, while release() tears down whatever had been
// built.
constexpr std::uint64_t k_no_timeout = UINT64_MAX;

struct Options {
  int width = 800;
  int height = 600;
  double seconds = 0;  // 0: until quit
  bool depth = true;   // the program clears a depth image every frame too
};

// An option that needs a value but comes last on the line fails its has_value test and falls
// through to the final branch, so "--size" alone is rejected like an unknown word. When an option
// is repeated, the last one wins.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--size" && has_value) {
      // Both numbers must convert and be positive: "640x480" gives 640 and 480, "640" converts
      // just one number and is refused, and "0x600" converts both but fails the width test. The
      // ++i consumes the value so that the loop does not read it as an option.
      if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2 || options.width <= 0 ||
          options.height <= 0)
        return std::nullopt;
    } else if (arg == "--seconds" && has_value) {
      // Text that is not a number becomes 0 here, which run() treats as no time limit, as it does
      // a negative value.
      options.seconds = std::atof(argv[++i]);
    } else if (arg == "--no-depth") {
      options.depth = false;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

struct WindowDeleter {
  void operator()(SDL_Window* window) const noexcept { SDL_DestroyWindow(window); }
};

// Everything the loop owns, released in reverse order of creation by the destructor.
class BareLoop {
 public:
  BareLoop() = default;
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;
  // Also runs when create() stopped half-way, so release() has to cope with handles that were
  // never made.
  ~BareLoop() { release(); }

  Result<> create(const Options& options);
  Result<> run(const Options& options, Clock::time_point started);

 private:
  Result<> frame();
  void record(VkImage image, VkImageView view) noexcept;
  void release() noexcept;

  bool sdl_ = false;
  std::unique_ptr<SDL_Window, WindowDeleter> window_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  // Its device handle doubles as the sign that device-level objects may exist: while it is null,
  // release() skips all of them.
  qrend::GpuDevice gpu_device_;  // owns the logical device
  VkQueue present_queue_ = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkExtent2D extent_{};
  // The vectors take qrend's allocator when the object is constructed, so qrend::set_allocator
  // must be called before a BareLoop is made.
  std::pmr::vector<VkImage> images_{qrend::allocator()};
  std::pmr::vector<VkImageView> views_{qrend::allocator()};
  std::pmr::vector<VkSemaphore> render_finished_{qrend::allocator()};  // one per image, as the program
  // One is enough because frame() waits for the previous submission, which consumed this
  // semaphore's signal, before it acquires again.
  VkSemaphore image_available_ = VK_NULL_HANDLE;
  VkFence in_flight_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  qrend::GpuImage depth_;  // empty with --no-depth
};

// Each handle goes into its member as soon as it exists, so that after an early return the
// destructor can find and release it. The order follows the dependencies: window, instance,
// surface, device, swapchain, then the per-frame objects.
Result<> BareLoop::create(const Options& options) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    LOG_ERR("SDL_Init: {}", SDL_GetError());
    return fail(Error::initError);
  }
  sdl_ = true;
  // Not resizable and not maximised: the size stays what was asked for.
  window_.reset(SDL_CreateWindow("bare loop", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                                 options.height, SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN));
  if (!window_) {
    LOG_ERR("SDL_CreateWindow: {}", SDL_GetError());
    return fail(Error::windowError);
  }

  instance_ = TRY(qrend::create_instance(window_.get()));
  surface_ = TRY(qrend::create_surface(window_.get(), instance_));
  // The choice also carries the queue families and the surface support details, which
  // create_swapchain needs further down.
  qrend::PhysicalDeviceChoice choice = TRY(qrend::find_suitable_physical_device(instance_, surface_));
  const qrend::QueueFamilyIndices families = choice.queue_family_indices;
  VkDevice device = TRY(qrend::create_logical_device(choice.device, families));
  auto immediate = qrend::ImmediateCommandBuffer::create(device, families.graphics_family_index);
  if (!immediate) {
    // gpu_device_ does not own the device yet, so release() would not see it and it has to be
    // destroyed here.
    vkDestroyDevice(device, nullptr);
    return fail(immediate.error());
  }
  qrend::gpu_memory::AllocatorCreateInfo memory_info{};
  memory_info.flags = qrend::gpu_memory::ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
  memory_info.physical_device = choice.device;
  memory_info.device = device;
  memory_info.instance = instance_;
  qrend::gpu_memory::Allocator memory = nullptr;
  const VkResult memory_made = qrend::gpu_memory::create_allocator(memory_info, &memory);
  VkQueue graphics_queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, families.graphics_family_index, 0, &graphics_queue);
  gpu_device_ = qrend::GpuDevice(device, graphics_queue, std::move(*immediate), memory);
  // The result is checked only after gpu_device_ has taken the device, so that this failure, too,
  // leaves the device to release().
  if (memory_made != VK_SUCCESS) return fail(Error::VmaAllocatorCreationFailure);
  // If one family serves both graphics and presenting, this returns the same queue as the graphics
  // one.
  vkGetDeviceQueue(device, families.present_family_index, 0, &present_queue_);
  TRY(qrend::VulkanDynamicFunctionTable::create(instance_, device));

  const qrend::Swapchain made =
      TRY(qrend::Context::create_swapchain(window_.get(), choice.support, families, device, surface_));
  swapchain_ = made.swapchain;
  // The extent the swapchain really got, not the size asked for, sets the render area, the
  // viewport and the depth image, so these stay equal even where the two sizes differ.
  extent_ = made.extent;
  LOG_INFO("Swap extent: {}, {}", extent_.width, extent_.height);
  images_ = TRY(qrend::vulkan::getSwapchainImagesKHR(device, swapchain_));
  views_ = TRY(qrend::Context::create_image_views(device, images_, made.image_format));
  // The fence in frame() covers the submission but not the present that waits on this semaphore.
  // With one semaphore per image, it is reused only once its image has been acquired again, when
  // the earlier present is done with it.
  render_finished_ = TRY(qrend::Context::create_render_finished_semaphores(VELL_HERE, device, images_.size()));

  VkSemaphoreCreateInfo semaphore_info{};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;  // the first frame does not wait
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Without this flag the vkResetCommandBuffer call in frame() would not be allowed, as buffers
  // could only be reset through the whole pool.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = families.graphics_family_index;
  if (!VK_IS_SUCCESS(vkCreateSemaphore(device, &semaphore_info, nullptr, &image_available_)) ||
      !VK_IS_SUCCESS(vkCreateFence(device, &fence_info, nullptr, &in_flight_)) ||
      !VK_IS_SUCCESS(vkCreateCommandPool(device, &pool_info, nullptr, &command_pool_)))
    return fail(Error::SemaphoreCreationFailure);
  VkCommandBufferAllocateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  buffer_info.commandPool = command_pool_;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  if (!VK_IS_SUCCESS(vkAllocateCommandBuffers(device, &buffer_info, &command_buffer_)))
    return fail(Error::CommandBufferCreationFailure);

  // Otherwise depth_ keeps its null image, which is what record() tests to leave out the depth
  // attachment.
  if (options.depth) {
    depth_ = TRY(qrend::GpuImage::create(gpu_device_, VK_FORMAT_D32_SFLOAT, extent_,
                                         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT));
  }
  return {};
}

// Records a layout change for the first mip level and first layer of an image. The ignored queue
// families mean that ownership does not move between queues. Passing VK_IMAGE_LAYOUT_UNDEFINED as
// the old layout lets the driver drop the contents, which suits images that are cleared next.
void image_barrier(VkCommandBuffer command_buffer, VkImage image, VkImageAspectFlags aspect,
                   VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkImageLayout from,
                   VkPipelineStageFlags dst_stage, VkAccessFlags dst_access, VkImageLayout to) noexcept {
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {aspect, 0, 1, 0, 1};
  vkCmdPipelineBarrier(command_buffer, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// The program's frame protocol, step for step, with no draw between its two halves.
void BareLoop::record(VkImage image, VkImageView view) noexcept {
  // No earlier access needs flushing, hence the zero source mask: the submission's semaphore wait
  // already holds this back until the image has been acquired.
  image_barrier(command_buffer_, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);

  VkRenderingAttachmentInfo colour{};
  colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  colour.imageView = view;
  colour.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.clearValue.color = VkClearColorValue{{0.0f, 0.0f, 0.0f, 1.0f}};
  // Copies the structure type, layout, clear on load and store from the colour attachment. The
  // view and clear value are replaced below if there is a depth image, and otherwise the copy is
  // not used.
  VkRenderingAttachmentInfo depth = colour;
  VkRenderingInfo rendering{};
  rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  rendering.renderArea = VkRect2D{{0, 0}, extent_};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour;
  if (depth_.image != VK_NULL_HANDLE) {
    constexpr VkPipelineStageFlags tests =
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    // The same depth image serves every frame, so the barrier orders this frame's clear and layout
    // change after the depth writes of the one before.
    image_barrier(command_buffer_, depth_.image, VK_IMAGE_ASPECT_DEPTH_BIT, tests,
                  VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED, tests,
                  VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                  VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL);
    depth.imageView = depth_.view;
    // 1.0 is the far end of the 0 to 1 depth range set in the viewport below.
    depth.clearValue.depthStencil = VkClearDepthStencilValue{1.0f, 0};
    rendering.pDepthAttachment = &depth;
  }
  // Beginning the rendering is what clears the attachments, through their load operation, so the
  // clears happen although nothing is drawn.
  qrend::vulkan::cmd_begin_rendering(command_buffer_, &rendering);
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent_.width), static_cast<float>(extent_.height),
                            0.0f, 1.0f};
  vkCmdSetViewport(command_buffer_, 0, 1, &viewport);
  const VkRect2D scissor{{0, 0}, extent_};
  vkCmdSetScissor(command_buffer_, 0, 1, &scissor);
  qrend::vulkan::cmd_end_rendering(command_buffer_);

  // Makes the colour writes finish before the image changes to the layout that presenting
  // requires. The destination access is zero because the render-finished semaphore, not this
  // barrier, makes the image visible to the presentation engine.
  image_barrier(command_buffer_, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

Result<> BareLoop::frame() {
  const VkDevice device = gpu_device_.device;
  // Once this returns, the GPU has finished the previous submission, so the command buffer and the
  // acquire semaphore may be used again.
  if (!VK_IS_SUCCESS(vkWaitForFences(device, 1, &in_flight_, VK_TRUE, k_no_timeout)))
    return fail(Error::WaitForFencesFailure);
  std::uint32_t index = 0;
  // The index selects from images_, views_ and render_finished_, so one outside the image count is
  // treated as a failed acquire before it is used.
  if (!VK_IS_SUCCESS(
          vkAcquireNextImageKHR(device, swapchain_, k_no_timeout, image_available_, VK_NULL_HANDLE, &index)) ||
      index >= images_.size())
    return fail(Error::AcquireNextImageFailure);
  // Reset only after a successful acquire: had it come first, a failed acquire would leave the
  // fence unsignalled with no submission to signal it.
  if (!VK_IS_SUCCESS(vkResetFences(device, 1, &in_flight_))) return fail(Error::ResetFencesFailure);
  if (!VK_IS_SUCCESS(vkResetCommandBuffer(command_buffer_, 0))) return fail(Error::ResetCommandBufferFailure);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  if (!VK_IS_SUCCESS(vkBeginCommandBuffer(command_buffer_, &begin))) return fail(Error::BeginCommandBufferFailure);
  record(images_[index], views_[index]);
  if (!VK_IS_SUCCESS(vkEndCommandBuffer(command_buffer_))) return fail(Error::EndCommandBufferFailure);

  // Waiting at the top of the pipe holds back the whole command buffer, including the first layout
  // change, until the acquired image is available.
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &image_available_;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command_buffer_;
  submit.signalSemaphoreCount = 1;
  // Chosen by image, not by frame: if image 2 was acquired, the submission signals semaphore 2 and
  // the present below waits on semaphore 2.
  submit.pSignalSemaphores = &render_finished_[index];
  if (!VK_IS_SUCCESS(vkQueueSubmit(gpu_device_.graphics_queue, 1, &submit, in_flight_)))
    return fail(Error::QueueSubmitFailure);

  VkPresentInfoKHR present{};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &render_finished_[index];
  present.swapchainCount = 1;
  present.pSwapchains = &swapchain_;
  present.pImageIndices = &index;
  if (!VK_IS_SUCCESS(vkQueuePresentKHR(present_queue_, &present))) return fail(Error::QueuePresentFailure);
  return {};
}

// started is taken at the top of main, so the time limit and the first-frame figure both include
// start-up. With --seconds 5 and 0.4 s of start-up, about 4.6 s are left for the loop.
Result<> BareLoop::run(const Options& options, Clock::time_point started) {
  cli_fps_counter::CliFpsCounter fps = cli_fps_counter::CliFpsCounter::create();
  // Without a limit the deadline lies 1e9 seconds ahead, roughly 31 years, which still fits a
  // 64-bit count of nanoseconds.
  const auto until = started + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(options.seconds > 0 ? options.seconds : 1e9));
  LOG_INFO("Starting main loop");
  bool quit = false;
  bool first = true;
  // The flag is tested only here, so at least one frame is presented, and a quit event drained at
  // the top of a pass still gets that pass's frame.
  while (!quit) {
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) quit = quit || event.type == SDL_QUIT;
    fps.update();
    TRY(frame());
    if (first) {
      first = false;
      // Taken when the present call has returned, which is not necessarily when the image appears
      // on the screen.
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
      LOG_INFO("First frame presented after {} us", micros);
    }
    quit = quit || Clock::now() >= until;
  }
  return {};
}

// Children go before their parents: device objects before the device, the swapchain before the
// surface, the surface before the instance, and the window after the surface made from it.
void BareLoop::release() noexcept {
  const VkDevice device = gpu_device_.device;
  if (device != VK_NULL_HANDLE) {
    (void)vkDeviceWaitIdle(device);
    // The GPU is idle by now, so nothing still uses these objects. The depth image has to go while
    // gpu_device_, which it was created from, is still alive.
    depth_.destroy();
    // Destroying the pool also frees command_buffer_, so that handle needs no call of its own.
    if (command_pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool_, nullptr);
    if (in_flight_ != VK_NULL_HANDLE) vkDestroyFence(device, in_flight_, nullptr);
    if (image_available_ != VK_NULL_HANDLE) vkDestroySemaphore(device, image_available_, nullptr);
    for (VkSemaphore semaphore : render_finished_) vkDestroySemaphore(device, semaphore, nullptr);
    for (VkImageView view : views_) vkDestroyImageView(device, view, nullptr);
    if (swapchain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, swapchain_, nullptr);
    gpu_device_.destroy();
  }
  render_finished_.clear();
  views_.clear();
  // The images belong to the swapchain and went with it, so the handles are only forgotten.
  images_.clear();
  if (surface_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
  if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
  surface_ = VK_NULL_HANDLE;
  instance_ = VK_NULL_HANDLE;
  window_.reset();
  if (sdl_) SDL_Quit();
  sdl_ = false;
}

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point started = Clock::now();
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--size WxH] [--seconds S] [--no-depth]\n", argv[0]);
    return 2;
  }
  // Declared outside the loop's scope, because the loop's vectors give their memory back to it
  // when they are destroyed.
  GeneralPurposeAllocator allocator;
  log::set_allocator(&allocator);
  qrend::set_allocator(&allocator);
  Result<> outcome;
  {
    // The inner scope destroys the loop before deinit() looks for leaks, or memory it still held
    // would be counted.
    BareLoop loop;
    outcome = loop.create(*options);
    if (outcome) outcome = loop.run(*options, started);
  }
  // Logged while the logger still has its allocator, which is taken away on the next line.
  if (!outcome) LOG_ERR("bare loop failed with error: {}", outcome.error());
  log::set_allocator(nullptr);
  const bool leaked = allocator.deinit();
  // A leak turns an otherwise successful run into status 1, while a bad command line has already
  // returned 2.
  return outcome && !leaked ? 0 : 1;
}
