// The process entry and the application's main function.
//
// Sections: entry helpers · SDL · core · main.
//
// main prepares the process (stack limit, signal handlers), runs core and reports its outcome.
// core creates every top-level object of the program as its own local, at its step, so C++
// destroys them in exactly the reverse order on every path: a failing step returns, and
// everything made so far is released. Log lines of the loop are written from core itself,
// since they name their function.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include "camera.hpp"
#include "chunk.hpp"
#include "chunk_manager.hpp"
#include "cli_fps_counter.hpp"
#include "code_editor_widget.hpp"
#include "compiler.hpp"
#include "crash_handler.hpp"
#include "errors.hpp"
#include "input_manager.hpp"
#include "log.hpp"
#include "maths.hpp"
#include "program_allocator.hpp"
#include "qrend.hpp"
#include "qrend/ui_pipeline.hpp"
#include "qui.hpp"
#include "qui/start_up_tree.hpp"
#include "text.hpp"
#include "tile_store.hpp"
#include "ui_element_cache.hpp"

namespace vell {

// ---------------------------------------------------------------------------------------------
// Fault injection

// The test build of this file links hooks that fail the program allocator's N-th allocation
// at start-up or in a given frame, and end the loop after a given number of frames; the
// program itself reads no settings, so in its build they do nothing.
namespace fault_injection {
#ifdef VELL_FAULT_INJECTION
void at_start(GeneralPurposeAllocator& allocator) noexcept;
void at_frame(GeneralPurposeAllocator& allocator, std::uint64_t frame, bool& quit) noexcept;
#else
inline void at_start(GeneralPurposeAllocator&) noexcept {}
inline void at_frame(GeneralPurposeAllocator&, std::uint64_t, bool&) noexcept {}
#endif
}  // namespace fault_injection

// ---------------------------------------------------------------------------------------------
// Entry helpers

namespace {

constexpr rlim_t k_stack_size = 16 * 1024 * 1024;

// The executable declares a 16 MiB main stack; make the soft limit agree where allowed.
void raise_stack_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return;
  const rlim_t target = std::min(k_stack_size, limit.rlim_max);
  if (target > limit.rlim_cur) {
    limit.rlim_cur = target;
    (void)::setrlimit(RLIMIT_STACK, &limit);
  }
}

}  // namespace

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
  SDL_Window* window =
      SDL_CreateWindow("my window!", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600,
                       SDL_WINDOW_VULKAN | SDL_WINDOW_MAXIMIZED | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  if (window == nullptr) {
    SDL_LogError(SDL_LOG_CATEGORY_ERROR, "%s", SDL_GetError());
    return fail(Error::windowError);
  }
  return Window(window);
}

constexpr float k_mouse_radians_per_pixel = 0.002f;

// The code editor behind its handle. Errors: WidgetIsNull for an empty slot.
Result<code_editor_widget::CodeEditorWidget*> editor_of(qui::WidgetId code_editor) {
  qui::WidgetInterface* widget = TRY(code_editor.get());
  return &widget->downcast<code_editor_widget::CodeEditorWidget>();
}

}  // namespace

// A failure inside a frame: the device may still be reading what the releases free, so wait
// for it (quietly: the failed step has logged) before returning the error.
#define FRAME_TRY(...)                                      \
  __extension__({                                           \
    auto&& vell_frame_result_ = (__VA_ARGS__);              \
    if (!vell_frame_result_.has_value()) [[unlikely]] {     \
      qrend_context.wait_idle_silently();                   \
      return ::std::unexpected(vell_frame_result_.error()); \
    }                                                       \
    std::move(vell_frame_result_).value();                  \
  })

// ---------------------------------------------------------------------------------------------
// core

Result<> core() {
  // Not through the logger: no allocator yet, and no timestamp or tag wanted.
  log::write_stderr("Hello there!\n");

  ProgramAllocator program_allocator;  // torn down last, with the leak check
  std::pmr::memory_resource& allocator = program_allocator.general_purpose_allocator();
  log::set_allocator(&allocator);
  qrend::set_allocator(&allocator);
  fault_injection::at_start(program_allocator.general_purpose_allocator());

  SdlVideo sdl_video = TRY(SdlVideo::init());
  Window window = TRY(create_window());

  // Others point into the context, so it is built in place; it releases itself on every path.
  qrend::Context qrend_context;
  TRY(qrend_context.create(window.get()));

  text::TextManager text_manager =
      TRY(text::TextManager::create(allocator, 256, qrend_context.gpu_device, qrend_context.gpu_image_manager));
  const text::FontFaceId font_roboto_regular =
      TRY(text_manager.font_face_store.add_from_path("../resources/fonts/Roboto-Regular.ttf", text_manager.ft_library));
  const text::FontFaceId font_fira_code =
      TRY(text_manager.font_face_store.add_from_path("../resources/fonts/FiraCode-Bold.ttf", text_manager.ft_library));

  // Handles point into the UI context: it is built in place. It owns every widget.
  qui::Context qui_context(allocator);
  const qui::StartUpTextLines text_lines =
      TRY(qui::add_start_up_text_lines(qui_context, text_manager.font_face_store.get(font_roboto_regular)));
  code_editor_widget::CodeEditorWidget code_editor_record = TRY(
      code_editor_widget::CodeEditorWidget::create(allocator, 18, text_manager.font_face_store.get(font_fira_code)));
  // The store owns the editor from here; key presses and text input reach it through its handle.
  const qui::WidgetId code_editor = TRY(qui_context.widget_store.add_widget(qui_context, std::move(code_editor_record),
                                                                            qui::start_up_code_editor_base()));
  const std::array children{text_lines.text_line_1, text_lines.text_line_2, text_lines.text_line_3, code_editor};
  const qui::WidgetId root = TRY(qui::add_start_up_root(qui_context, allocator, children));
  qui_context.widget_store.set_root_widget(root);

  camera::Camera camera = camera::Camera::create();
  LOG_INFO("Created camera");

  // The one tile kind. Its store destroys the tile set with it; a set that cannot be pushed
  // is destroyed with the TileBase made for the push, as soon as the push has failed.
  tile_store::TileStore tile_store = tile_store::TileStore::create(allocator);
  tile_store::TileSet iron_tile_set = TRY(tile_store::TileSet::load_from_path(
      allocator, "../resources/tile_sets/iron.glb", qrend_context.gpu_device, qrend_context.gpu_image_manager));
  TRY(tile_store.push(tile_store::TileBase{"Iron Tile", std::move(iron_tile_set)}));
  LOG_INFO("Created tile store");

  // The image manager owns the floor texture; the chunk mesh refers to it by id.
  const qrend::GpuImageId floor_image = TRY(qrend_context.gpu_image_manager.upload_image_from_path(
      allocator, qrend_context.gpu_device, "../resources/textures/flowers.png"));

  chunk_manager::ChunkManager chunk_manager = chunk_manager::ChunkManager::create(allocator);
  TRY(chunk_manager.prepare_chunk());
  const chunk::Chunk* demo_chunk = TRY(chunk_manager.find_chunk({0, 0}));
  qrend::GpuMesh demo_chunk_gpu_mesh = TRY(demo_chunk->create_gpu_mesh(
      allocator, qrend_context.gpu_device, qrend_context.gpu_image_manager, floor_image, tile_store));
  // Drawn after the model's meshes. A failed append leaves the mesh with its local.
  TRY(catch_oom([&] { qrend_context.gpu_meshes.push_back(std::move(demo_chunk_gpu_mesh)); }));

  input_manager::InputManager input_manager = input_manager::InputManager::create(allocator);
  SDL_SetRelativeMouseMode(SDL_TRUE);
  cli_fps_counter::CliFpsCounter cli_fps_counter = cli_fps_counter::CliFpsCounter::create();
  maths::V2i32 viewport_dimensions{800, 600};

  qrend::UiPipeline ui_pipeline = TRY(qrend::UiPipeline::create(
      qrend_context.gpu_device.device, allocator, qrend_context.swapchain_extent, qrend_context.swapchain_image_format,
      qrend_context.gpu_image_manager.descriptor_set_layout));
  ui_element_cache::UiElementCache ui_element_cache =
      TRY(ui_element_cache::UiElementCache::create(allocator, qrend_context.gpu_device));

  LOG_INFO("Starting main loop");
  // On in both modes: which text is typed is decided per key press (TypedTextGate), since a
  // switch made while handling a key comes too late for the keys SDL has read after it.
  SDL_StartTextInput();

  compiler::Compiler comp = TRY(compiler::Compiler::create(allocator));

  code_editor_widget::TypedTextGate typed_text;
  bool quit = false;
  for (std::uint64_t frame_number = 0; !quit; ++frame_number) {
    fault_injection::at_frame(program_allocator.general_purpose_allocator(), frame_number, quit);
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
      typed_text.event_read(event.type);
      switch (event.type) {
        case SDL_QUIT:
          quit = true;  // the iteration still runs to its end
          break;
        case SDL_WINDOWEVENT:
          // A restore may come without a size change: it takes the same path, at the window's
          // current size, so a window restored at its old size renders again.
          if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || event.window.event == SDL_WINDOWEVENT_RESTORED) {
            std::int32_t w = event.window.data1;
            std::int32_t h = event.window.data2;
            if (event.window.event == SDL_WINDOWEVENT_RESTORED) SDL_GetWindowSize(window.get(), &w, &h);
            LOG_INFO("Resizing window: {}, {}", w, h);
            FRAME_TRY(qrend_context.resize(window.get()));  // rebuilt at the drawable size
            camera.set_aspect_ratio(static_cast<float>(w) / static_cast<float>(h));
            qui_context.resize_viewport({w, h});
            viewport_dimensions = {w, h};
          } else if (event.window.event == SDL_WINDOWEVENT_MINIMIZED) {
            LOG_INFO("Window minimised");
            qrend_context.allow_rendering = false;  // until a size change with an area
          }
          break;
        case SDL_KEYDOWN: {
          // Auto-repeats are routed like first presses. The code editor sees every key first
          // and keeps those it binds. Shift comes from the event itself: SDL's modifier state
          // is as of the last event it read, which may be the release of Shift.
          const SDL_Keycode sym = event.key.keysym.sym;
          const code_editor_widget::Shift shift = code_editor_widget::shift_of_key_modifiers(event.key.keysym.mod);
          code_editor_widget::CodeEditorWidget* editor = FRAME_TRY(editor_of(code_editor));
          typed_text.key_pressed(editor->mode);  // before the key changes it: its text follows it
          if (editor->handle_keydown_input(sym, shift)) break;
          switch (sym) {
            case SDLK_BACKQUOTE:  // each widget's name in place of its content
              qui_context.widget_store.debug_enabled = !qui_context.widget_store.debug_enabled;
              break;
            case SDLK_F10: FRAME_TRY(text_manager.glyph_atlas.save_bitmap()); break;
            default: FRAME_TRY(input_manager.key_pushed(sym)); break;
          }
          break;
        }
        case SDL_KEYUP: input_manager.key_released(event.key.keysym.sym); break;
        case SDL_TEXTINPUT: {
          // Typed in Insert mode also when its key, one the editor does not bind, was routed on
          // as a key press; dropped when its key was handled in Normal mode.
          code_editor_widget::CodeEditorWidget* editor = FRAME_TRY(editor_of(code_editor));
          if (typed_text.types_text(editor->mode))
            FRAME_TRY(editor->insert_text_at_cursor(std::string_view(event.text.text)));
          break;
        }
        case SDL_MOUSEMOTION:
          camera.pan(static_cast<float>(event.motion.yrel) * k_mouse_radians_per_pixel,
                     static_cast<float>(event.motion.xrel) * k_mouse_radians_per_pixel);
          break;
        default: break;
      }
    }

    cli_fps_counter.update();

    // The glyphs the widgets draw this frame, rendered and packed into the atlas, which is
    // uploaded; then the tree is laid out and its primitives become UI elements.
    FRAME_TRY(text_manager.update(qui_context.collect_glyph_keys(), qrend_context.gpu_device,
                                  qrend_context.gpu_image_manager));
    qui_context.place_widgets();
    FRAME_TRY(ui_element_cache.convert_primitives(
        qui_context.widget_store.emit_primitives(text_manager.glyph_cache,
                                                 {viewport_dimensions.x, viewport_dimensions.y}),
        text_manager.glyph_atlas));

    camera.apply_local_movement(camera::local_movement_from_held_keys(input_manager));

    // The previous frame may still read the instance buffers the uploads overwrite or replace.
    FRAME_TRY(qrend_context.wait_for_frame_in_flight());

    FRAME_TRY(ui_element_cache.update(viewport_dimensions, qrend_context.gpu_device));

    FRAME_TRY(qrend_context.sprite_manager->update());
    if (auto uploaded = qrend_context.gpu_sprite_instances.upload_instances(
            qrend_context.gpu_device, qrend_context.sprite_manager->sprite_instances);
        !uploaded) {
      LOG_ERR("Failed to upload sprites, error: {}", uploaded.error());
    }

    // No frame while rendering is off (it sleeps 10 ms instead) or while the swapchain is rebuilt.
    if (std::optional<qrend::FrameInfo> frame = FRAME_TRY(qrend_context.begin_recording_frame())) {
      qrend_context.mesh_pipeline.draw(frame->command_buffer, qrend_context.gpu_image_manager, qrend_context.gpu_meshes,
                                       camera.update_gpu_constants());
      ui_pipeline.draw(frame->command_buffer, ui_element_cache.gpu_buffer, qrend_context.gpu_image_manager,
                       camera.aspect_ratio);
      FRAME_TRY(qrend_context.end_recording_frame(*frame));
    }
  }

  if (!qrend_context.wait_idle()) return fail(Error::QRendContextDeviceWaitIdleFailure);
  LOG_INFO("Exiting main loop!");
  return {};
}

}  // namespace vell

int main() {
  vell::raise_stack_limit();
  vell::crash_handler::install_crash_handlers();
  vell::crash_handler::install_sigpipe_handler();

  const vell::Result<> outcome = vell::core();
  if (!outcome) {
    // Formatted on the stack: the program allocator is gone by now.
    char line[128];
    const auto written = fmt::format_to_n(line, sizeof line, "core failed with error: {}\n", outcome.error());
    vell::log::write_stderr(std::string_view(line, std::min(written.size, sizeof line)));
  }
  vell::log::write_stderr("Exiting\n");
  // A failure must not read as success to the scripts that run the program.
  return outcome ? 0 : 1;
}
