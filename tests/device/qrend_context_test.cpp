// The whole context on lavapipe in a real X window (a private Xvfb), with the validation layer
// on: start-up, frames, resizes asked for and resizes the swapchain reports, shut-down, and the
// rollback of every start-up that runs out of memory. Any validation message fails a test.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <string>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "qrend.hpp"
#include "support/capture_stderr.hpp"
#include "support/e2e.hpp"

namespace {

using namespace vell;

// Collects what the validation layer writes to standard output while alive.
class CaptureStdout {
 public:
  CaptureStdout() {
    std::fflush(stdout);
    char path[] = "/tmp/vell_qrend_stdout_XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~CaptureStdout() { finish(); }
  std::string finish() {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    lseek(fd_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
    close(fd_);
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

// One Xvfb for the test program (the shared harness serialises display searches with other
// tests starting servers at the same time).
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    e2e::XServer::Options options;
    options.width = 1024;
    options.height = 768;
    options.window_manager = false;
    server_ = e2e::XServer::start(options);
    setenv("DISPLAY", server_->display().c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override {
    SDL_Quit();
    server_.reset();
  }

 private:
  std::unique_ptr<e2e::XServer> server_;
};

const auto* const x_server = ::testing::AddGlobalTestEnvironment(new XServer);

class ContextInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_allocator(&log_gpa_);
    qrend::set_allocator(&gpa_);
    window_ = SDL_CreateWindow("qrend test", 0, 0, 320, 240, SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    std::string validation = stdout_.finish();
    EXPECT_EQ(validation, "");
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    qrend::set_allocator(nullptr);
    log::set_allocator(nullptr);
    EXPECT_FALSE(gpa_.deinit());
    EXPECT_FALSE(log_gpa_.deinit());
  }

  // A present may still wait on the semaphore of the last frame when the next one is submitted,
  // so each swapchain image has its own.
  static void expect_one_render_finished_semaphore_per_image(const qrend::Context& context) {
    ASSERT_EQ(context.render_finished_semaphores.size(), context.vk_images.size());
    std::set<VkSemaphore> distinct(context.render_finished_semaphores.begin(),
                                   context.render_finished_semaphores.end());
    EXPECT_EQ(distinct.size(), context.vk_images.size());
    EXPECT_EQ(distinct.count(VK_NULL_HANDLE), 0u);
    EXPECT_EQ(distinct.count(context.image_available_semaphore), 0u);
  }

  // Renders until `done` or the pass limit; counts the frames presented.
  template <class Done>
  int render(qrend::Context& context, int passes, Done done) {
    int frames = 0;
    for (int i = 0; i < passes && !done(); ++i) {
      SDL_PumpEvents();
      EXPECT_TRUE(context.wait_for_frame_in_flight().has_value());
      auto frame = context.begin_recording_frame();
      EXPECT_TRUE(frame.has_value());
      if (!frame || !*frame) continue;
      EXPECT_LT((*frame)->swapchain_image_index, context.vk_images.size());
      EXPECT_TRUE(context.end_recording_frame(**frame).has_value());
      ++frames;
    }
    return frames;
  }

  GeneralPurposeAllocator gpa_;
  GeneralPurposeAllocator log_gpa_;
  CaptureStdout stdout_;
  SDL_Window* window_ = nullptr;
};

TEST_F(ContextInWindow, RendersThroughResizesAndShutsDownClean) {
  CaptureStderr log;
  {
    qrend::Context context;
    auto created = context.create(window_);
    ASSERT_TRUE(created.has_value()) << fmt::format("{}", created.error());
    EXPECT_TRUE(context.allow_rendering);
    EXPECT_EQ(context.swapchain_extent.width, 320u);
    EXPECT_EQ(context.swapchain_extent.height, 240u);
    EXPECT_FALSE(context.vk_images.empty());
    EXPECT_EQ(context.swapchain_image_views.size(), context.vk_images.size());
    expect_one_render_finished_semaphore_per_image(context);
    EXPECT_EQ(context.depth_image.dimensions.width, 320u);

    EXPECT_EQ(render(context, 5, [] { return false; }), 5);

    // A size change the main loop reports.
    SDL_SetWindowSize(window_, 640, 480);
    SDL_PumpEvents();
    ASSERT_TRUE(context.resize(window_).has_value());
    EXPECT_EQ(context.swapchain_extent.width, 640u);
    EXPECT_EQ(context.swapchain_extent.height, 480u);
    EXPECT_EQ(context.depth_image.dimensions.width, 640u);
    expect_one_render_finished_semaphore_per_image(context);
    EXPECT_EQ(render(context, 3, [] { return false; }), 3);

    // A resize to the same size rebuilds all the same, and twice in a row is harmless.
    ASSERT_TRUE(context.resize(window_).has_value());
    ASSERT_TRUE(context.resize(window_).has_value());
    EXPECT_EQ(render(context, 2, [] { return false; }), 2);

    // A size change nobody reports: the swapchain says it no longer fits, and it is rebuilt.
    SDL_SetWindowSize(window_, 400, 300);
    SDL_PumpEvents();
    render(context, 30, [&] { return context.swapchain_extent.width == 400u; });
    EXPECT_EQ(context.swapchain_extent.width, 400u);
    EXPECT_EQ(context.swapchain_extent.height, 300u);
    expect_one_render_finished_semaphore_per_image(context);
    EXPECT_GT(render(context, 3, [] { return false; }), 0);

    // Minimised: nothing recorded, nothing waited for.
    context.allow_rendering = false;
    auto none = context.begin_recording_frame();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    EXPECT_TRUE(context.wait_idle().has_value());
    context.destroy();
    EXPECT_EQ(context.vk_instance, VK_NULL_HANDLE);
    context.destroy();  // a second destroy finds nothing
  }
  std::string text = log.finish();
  for (const char* line :
       {"qrend.cpp:new - Vulkan validation layers are disabled!",
        "qrend.cpp:create_instance - created vulkan instance!",
        "qrend.cpp:create_surface - Surface created successfully",
        "qrend.cpp:find_suitable_physical_device - Suitable physical device found",
        "qrend.cpp:new - Retreived present queue", "qrend.cpp:new - Created swapchain",
        "qrend.cpp:new - Created depth image", "qrend.cpp:new - Context created successfully!",
        "qrend.cpp:resize - Target resolution: 640, 480", "qrend.cpp:resize - Target resolution: 400, 300",
        "qrend.cpp:destroy - Done destroying qrend"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
}

TEST_F(ContextInWindow, StartUpOutOfMemoryReleasesEverything) {
  // Every allocation of start-up, the extension lists' included, fails it cleanly.
  bool created = false;
  for (std::int64_t n = 0; n < 64 && !created; ++n) {
    SCOPED_TRACE(n);
    CaptureStderr log;
    qrend::Context context;
    gpa_.fail_allocation_after(n);
    auto result = context.create(window_);
    gpa_.fail_allocation_after(-1);
    log.finish();
    if (result) {
      created = true;
    } else {
      EXPECT_EQ(result.error(), Error::OutOfMemory);
      EXPECT_EQ(context.vk_instance, VK_NULL_HANDLE);
      EXPECT_EQ(context.vk_surface, VK_NULL_HANDLE);
      EXPECT_EQ(gpa_.live_blocks(), 0u);
    }
  }
  EXPECT_TRUE(created);
}

}  // namespace
