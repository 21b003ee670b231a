// core: start-up, the main loop with its event and key routing, and shut-down.
//
// Sections: program allocator · SDL · core.
//
// Each local is declared at its creation step, so C++ destroys them in exactly the reverse
// order on every path: a failing step returns, and everything made so far is released.
// Log lines of the loop are written from core itself, since they name their function.
#include "core.hpp"

#include <cstdlib>
#include <memory>

#include <SDL2/SDL.h>

#include "camera.hpp"
#include "cli_fps_counter.hpp"
#include "crash_handler.hpp"
#include "input_manager.hpp"
#include "log.hpp"
#include "maths.hpp"

namespace vell::core {

// ---------------------------------------------------------------------------------------------
// Program allocator

ProgramAllocator::ProgramAllocator() noexcept
    : previous_default_(std::pmr::set_default_resource(&general_purpose_allocator_)) {}

ProgramAllocator::~ProgramAllocator() {
  // Nothing may log once the allocator is gone: a stray call now writes nothing.
  log::set_allocator(nullptr);
  std::pmr::set_default_resource(previous_default_);
  if (general_purpose_allocator_.deinit()) {
    log::write_stderr("core: blocks were still allocated at teardown\n");
    crash_handler::write_stack_trace();
    std::abort();
  }
}

// ---------------------------------------------------------------------------------------------
// SDL

namespace {

class SdlVideo {
 public:
  static Result<SdlVideo> init() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      SDL_LogError(SDL_LOG_CATEGORY_ERROR, "%s", SDL_GetError());
      return fail(Error::initError);
    }
    return SdlVideo();
  }
  SdlVideo(SdlVideo&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  SdlVideo& operator=(SdlVideo&&) = delete;
  ~SdlVideo() {
    if (active_) SDL_Quit();
  }

 private:
  SdlVideo() = default;
  bool active_ = true;
};

struct WindowDeleter {
  void operator()(SDL_Window* window) const noexcept { SDL_DestroyWindow(window); }
};
using Window = std::unique_ptr<SDL_Window, WindowDeleter>;

Result<Window> create_window() {
  SDL_Window* window = SDL_CreateWindow(
      "my window!", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600,
      SDL_WINDOW_VULKAN | SDL_WINDOW_MAXIMIZED | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  if (window == nullptr) {
    SDL_LogError(SDL_LOG_CATEGORY_ERROR, "%s", SDL_GetError());
    return fail(Error::windowError);
  }
  return Window(window);
}

constexpr float k_mouse_radians_per_pixel = 0.002f;

}  // namespace

// ---------------------------------------------------------------------------------------------
// core

Result<> core() {
  // Not through the logger: no allocator yet, and no timestamp or tag wanted.
  log::write_stderr("Hello there!\n");

  ProgramAllocator program_allocator;  // torn down last, with the leak check
  std::pmr::memory_resource& allocator = program_allocator.general_purpose_allocator();
  log::set_allocator(&allocator);
  // The renderer takes the allocator here too (qrend::set_allocator).

  SdlVideo sdl_video = TRY(SdlVideo::init());
  Window window = TRY(create_window());

  // Then, in this order, as their parts join: the renderer context on the window; the text
  // manager with fonts 0 and 1; the UI context with the three text lines, the code editor
  // and the root container.

  camera::Camera camera = camera::Camera::create();
  LOG_INFO("Created camera");

  // Then: the tile store with the iron tile set, the floor image, the chunk manager and the
  // chunk mesh handed to the renderer context.

  input_manager::InputManager input_manager = input_manager::InputManager::create(allocator);
  SDL_SetRelativeMouseMode(SDL_TRUE);
  cli_fps_counter::CliFpsCounter cli_fps_counter = cli_fps_counter::CliFpsCounter::create();
  maths::V2i32 viewport_dimensions{800, 600};

  // Then: the UI pipeline and the UI element cache.

  LOG_INFO("Starting main loop");
  SDL_StopTextInput();  // on only while the code editor is in Insert mode

  // Then: the compiler.

  bool quit = false;
  while (!quit) {
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
      switch (event.type) {
        case SDL_QUIT:
          quit = true;  // the iteration still runs to its end
          break;
        case SDL_WINDOWEVENT:
          if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            const std::int32_t w = event.window.data1;
            const std::int32_t h = event.window.data2;
            LOG_INFO("Resizing window: {}, {}", w, h);
            // The renderer rebuilds its swapchain here, at the drawable size.
            camera.set_aspect_ratio(static_cast<float>(w) / static_cast<float>(h));
            // The UI context's layout viewport follows here.
            viewport_dimensions = {w, h};
          } else if (event.window.event == SDL_WINDOWEVENT_MINIMIZED) {
            LOG_INFO("Window minimised");
            // Rendering is switched off here until a size change with an area.
          }
          break;
        case SDL_KEYDOWN: {
          // Auto-repeats are routed like first presses. The code editor sees every key first
          // and keeps those it binds.
          const SDL_Keycode sym = event.key.keysym.sym;
          switch (sym) {
            case SDLK_BACKQUOTE:  // toggles the UI debug overlay
            case SDLK_F10:        // writes the glyph atlas to "GlyphAtlas_bitmap.png"
              break;
            default:
              TRY(input_manager.key_pushed(sym));
              break;
          }
          break;
        }
        case SDL_KEYUP:
          input_manager.key_released(event.key.keysym.sym);
          break;
        case SDL_TEXTINPUT:
          // Typed into the code editor.
          break;
        case SDL_MOUSEMOTION:
          camera.pan(static_cast<float>(event.motion.yrel) * k_mouse_radians_per_pixel,
                     static_cast<float>(event.motion.xrel) * k_mouse_radians_per_pixel);
          break;
        default:
          break;
      }
    }

    cli_fps_counter.update();

    // Glyphs, widget placement and the UI elements of this frame go here.

    camera.apply_local_movement(camera::local_movement_from_held_keys(input_manager));

    // Then: upload the UI elements and the sprite instances; begin the frame (no frame while
    // rendering is off); draw the meshes with the camera's constants and the UI; end the frame.
    [[maybe_unused]] const camera::CameraConstants& camera_constants = camera.update_gpu_constants();
  }

  // The renderer waits for the device here.
  LOG_INFO("Exiting main loop!");
  return {};
}

}  // namespace vell::core
