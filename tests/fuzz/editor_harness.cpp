// The code editor driven by a byte string read as the shell's events (editor_input.hpp), in
// the start-up widget tree with real faces: after every event a frame's widget passes run as
// the shell runs them (glyph keys, missing glyphs rendered into the cache, placement,
// emission). What must hold after each event: the cursor on a line and within it, the token
// store in step with the lines, every drawn glyph among the keys collected for the frame; and
// nothing leaks.
#include <SDL2/SDL_events.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "code_editor_widget.hpp"
#include "editor_input.hpp"
#include "harness.hpp"
#include "qui.hpp"
#include "qui/start_up_tree.hpp"
#include "text.hpp"

using namespace vell;
using code_editor_widget::CodeEditorWidget;
using code_editor_widget::Shift;
using code_editor_widget::TypedTextGate;
using compiler::tokeniser::TokenStore;

namespace {

// The program's two faces, loaded once for every run.
struct Faces {
  FT_Library library = nullptr;
  text::FontFace roboto;
  text::FontFace fira_code;

  Faces() {
    if (FT_Init_FreeType(&library) != 0) std::abort();
    roboto = load(VELL_FUZZ_FONT_DIR "/Roboto-Regular.ttf", 0);
    fira_code = load(VELL_FUZZ_FONT_DIR "/FiraCode-Bold.ttf", 1);
  }
  ~Faces() {
    roboto.destroy();
    fira_code.destroy();
    FT_Done_FreeType(library);
  }
  text::FontFace load(const char* path, std::uint32_t id) const {
    Result<text::FontFace> face = text::FontFace::create(path, library, text::FontFaceId{id});
    if (!face) {
      std::fprintf(stderr, "cannot load %s\n", path);
      std::abort();
    }
    return std::move(*face);
  }
  const text::FontFace& of(text::FontFaceId id) const { return id.index == 0 ? roboto : fira_code; }
};

// The shell's state around the editor: its viewport and the UI context's, and which text it types.
struct Shell {
  qui::Context& qui;
  text::GlyphCache& glyph_cache;
  const Faces& faces;
  std::pmr::memory_resource& allocator;
  common::PixelDimensions viewport{800, 600};  // the emission clip; the layout viewport starts at 0 × 0
  TypedTextGate typed_text{};

  void frame() {
    const std::span<const text::GlyphKey> keys = qui.collect_glyph_keys();
    for (const text::GlyphKey& key : keys) {
      if (glyph_cache.find(key) != nullptr) continue;
      // A glyph that cannot be rendered is left out, as the text manager leaves it out.
      Result<text::GlyphData> rendered = faces.of(key.font_face_id).render_glyph(allocator, key);
      if (rendered) glyph_cache.glyphs.try_emplace(key, std::move(*rendered));
    }
    qui.place_widgets();
    for (const qui::Primitive& primitive : qui.widget_store.emit_primitives(glyph_cache, viewport))
      if (const auto* glyph = std::get_if<qui::PrimitiveGlyph>(&primitive.content))
        VELL_FUZZ_CHECK(qui.glyph_keys.contains(glyph->key));
  }
};

void check_editor(const CodeEditorWidget& editor, std::pmr::memory_resource& allocator) {
  if (editor.lines.empty()) {
    VELL_FUZZ_CHECK(editor.cursor.line == 0 && editor.cursor.character == 0);
  } else {
    VELL_FUZZ_CHECK(editor.cursor.line >= 0 && static_cast<std::size_t>(editor.cursor.line) < editor.lines.size());
    const std::size_t length = editor.lines[static_cast<std::size_t>(editor.cursor.line)].size();
    VELL_FUZZ_CHECK(editor.cursor.character >= 0 && static_cast<std::size_t>(editor.cursor.character) <= length);
  }
  // Every edit re-tokenises: the store holds what a fresh tokenisation gives, or nothing.
  Result<TokenStore> fresh = TokenStore::tokenise(allocator, editor.lines);
  if (fresh)
    VELL_FUZZ_CHECK(editor.token_store.tokens == fresh->tokens);
  else
    VELL_FUZZ_CHECK(editor.token_store.tokens.empty());
}

// The shell's routing of one event: the editor first, then the shell's own bindings.
void route(Shell& shell, CodeEditorWidget& editor, fuzz::editor_input::Event event, Shift shift) {
  if (event.resize_width >= 0) {
    shell.typed_text.event_read(SDL_WINDOWEVENT);
    shell.qui.resize_viewport({event.resize_width, event.resize_height});
    shell.viewport = {event.resize_width, event.resize_height};
    return;
  }
  shell.typed_text.event_read(SDL_KEYDOWN);
  shell.typed_text.key_pressed(editor.mode);
  if (editor.handle_keydown_input(event.keycode, shift)) return;
  if (event.keycode == SDLK_BACKQUOTE) shell.qui.widget_store.debug_enabled = !shell.qui.widget_store.debug_enabled;
}

constexpr std::size_t k_max_events = 2048;  // keeps one run short

}  // namespace

void vell::fuzz::run_one(const char*, std::span<const std::uint8_t> bytes) {
  static const Faces faces;
  GeneralPurposeAllocator gpa;
  {
    qui::Context qui(gpa);
    text::GlyphCache glyph_cache(gpa);
    const qui::StartUpTextLines text_lines = MUST(qui::add_start_up_text_lines(qui, faces.roboto));
    CodeEditorWidget record = MUST(CodeEditorWidget::create(gpa, 18, faces.fira_code));
    const qui::WidgetId editor_id =
        MUST(qui.widget_store.add_widget(qui, std::move(record), qui::start_up_code_editor_base()));
    const std::array children{text_lines.text_line_1, text_lines.text_line_2, text_lines.text_line_3, editor_id};
    qui.widget_store.set_root_widget(MUST(qui::add_start_up_root(qui, gpa, children)));
    CodeEditorWidget& editor = MUST(editor_id.get())->downcast<CodeEditorWidget>();

    Shell shell{qui, glyph_cache, faces, gpa};
    shell.frame();
    std::size_t events = 0;
    for (std::size_t at = 0; at < bytes.size() && events < k_max_events; ++events) {
      const std::uint8_t byte = bytes[at++];
      if (byte < fuzz::editor_input::first_text_byte) {
        route(shell, editor, fuzz::editor_input::events[byte / 2], byte % 2 == 1 ? Shift::Held : Shift::Released);
      } else {
        const std::size_t length =
            std::min<std::size_t>((byte - fuzz::editor_input::first_text_byte) % 4 + 1, bytes.size() - at);
        std::string_view text(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
        text = text.substr(0, text.find('\0'));
        shell.typed_text.event_read(SDL_TEXTINPUT);
        if (shell.typed_text.types_text(editor.mode)) VELL_FUZZ_CHECK(editor.insert_text_at_cursor(text).has_value());
      }
      check_editor(editor, gpa);
      shell.frame();
    }
    glyph_cache.destroy();
  }
  check_allocator(gpa);
}
