// One keystroke in the code editor, for the 14-line initial program and for programs of 1,000
// and 10,000 lines: a byte typed at the cursor and every line re-tokenised; the editor's share
// of the frame that shows it (its glyph keys collected, its primitives emitted); and the two
// end to end. Each keystroke iteration types one byte and takes it back with Backspace (two
// keystrokes, each followed by its frame where the frame is measured), so the text stays the
// same. The "Logged" variant also writes the token dump every re-tokenisation logs, to
// /dev/null.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <SDL2/SDL_keycode.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory_resource>
#include <vector>

#include "allocator.hpp"
#include "code_editor_widget.hpp"
#include "log.hpp"
#include "qui.hpp"
#include "text.hpp"

namespace {

using vell::code_editor_widget::CodeEditorWidget;
using vell::code_editor_widget::CodeLine;
using vell::code_editor_widget::Shift;

// Runs `measure(editor, allocator)` on an editor holding the initial program repeated to
// state.range(0) lines, in Insert mode with the cursor in the middle of "  beq r1 10 :display"
// near the middle of the text.
template <class Measure>
void with_editor(benchmark::State& state, Measure measure) {
  vell::GeneralPurposeAllocator allocator;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    state.SkipWithError("FreeType did not start");
    return;
  }
  {
    auto face =
        vell::text::FontFace::create(VELL_RESOURCE_DIR "/fonts/FiraCode-Bold.ttf", library, vell::text::FontFaceId{1});
    if (!face) {
      state.SkipWithError("no font");
      FT_Done_FreeType(library);
      return;
    }
    CodeEditorWidget editor = MUST(CodeEditorWidget::create(allocator, 18, *face));
    const auto line_count = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = editor.lines.size(); i < line_count; ++i) {
      CodeLine copy = MUST(CodeLine::from_text(allocator, editor.lines[i % 14].view()));
      editor.lines.push_back(std::move(copy));
    }
    editor.recompile();
    editor.cursor = {static_cast<std::int32_t>(line_count / 2 / 14 * 14 + 6), 4};
    editor.mode = vell::code_editor_widget::CodeEditorMode::Insert;
    measure(editor, allocator);
    state.counters["tokens"] = static_cast<double>(editor.token_store.tokens.size());
  }
  FT_Done_FreeType(library);
}

void count_keystrokes(benchmark::State& state) {
  const auto keystrokes = static_cast<double>(state.iterations() * 2);
  state.counters["keystroke"] =
      benchmark::Counter(keystrokes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The editor's part of a frame, as the widget store runs it: its keys into the frame's set,
// its placement at its minimum size in an 800 × 600 window, its primitives into the frame's
// list. Set and list keep their room from frame to frame, as the store's do.
class EditorFrame {
 public:
  explicit EditorFrame(std::pmr::memory_resource& allocator)
      : glyph_cache_(allocator), keys_(allocator), primitives_(&allocator) {
    // Every printable ASCII glyph of the editor's face and size, with made-up metrics.
    for (std::uint32_t c = ' '; c <= '~'; ++c)
      glyph_cache_.glyphs.emplace(vell::text::GlyphKey{vell::text::FontFaceId{1}, 18, c},
                                  vell::text::GlyphData{std::nullopt, {9, 13, 1, -13, 11}});
  }

  void run(const CodeEditorWidget& editor) {
    keys_.clear();
    CodeEditorWidget::vtable.collect_glyph_keys_fn(&editor, keys_);
    const vell::common::PixelDimensions size =
        CodeEditorWidget::vtable.calculate_minimum_dimensions_fn(&editor, {800, 600});
    base_.cached_placement = {0, size.width, 0, size.height};
    primitives_.clear();
    CodeEditorWidget::vtable.emit_primitives_fn(&editor, base_, primitives_, glyph_cache_, {0, 800, 0, 600});
    benchmark::DoNotOptimize(primitives_.data());
  }

  std::size_t primitives() const noexcept { return primitives_.size(); }

 private:
  vell::text::GlyphCache glyph_cache_;
  vell::qui::GlyphKeySet keys_;
  std::pmr::vector<vell::qui::Primitive> primitives_;
  vell::qui::WidgetBase base_;
};

enum class Dump { Quiet, Logged };

void keystroke(benchmark::State& state, Dump dump) {
  with_editor(state, [&](CodeEditorWidget& editor, vell::GeneralPurposeAllocator& allocator) {
    int saved = -1;
    int null_fd = -1;
    if (dump == Dump::Logged) {
      vell::log::set_allocator(&allocator);
      saved = ::dup(STDERR_FILENO);
      null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, STDERR_FILENO);
    }
    for (auto _ : state) {
      MUST(editor.insert_text_at_cursor("a"));
      editor.handle_keydown_input(SDLK_BACKSPACE, Shift::Released);
      benchmark::DoNotOptimize(editor.token_store.tokens.data());
    }
    if (dump == Dump::Logged) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
      ::close(null_fd);
      vell::log::set_allocator(nullptr);
    }
    count_keystrokes(state);
  });
}

void BM_EditorKeystroke(benchmark::State& state) { keystroke(state, Dump::Quiet); }
void BM_EditorKeystrokeLogged(benchmark::State& state) { keystroke(state, Dump::Logged); }

// Keys and emission alone, the text unchanged.
void BM_EditorFrame(benchmark::State& state) {
  with_editor(state, [&](CodeEditorWidget& editor, vell::GeneralPurposeAllocator& allocator) {
    EditorFrame frame(allocator);
    for (auto _ : state) frame.run(editor);
    state.counters["primitives"] = static_cast<double>(frame.primitives());
  });
}

// One keystroke end to end: insert, re-tokenise, collect the keys, emit.
void BM_EditorKeystrokeAndFrame(benchmark::State& state) {
  with_editor(state, [&](CodeEditorWidget& editor, vell::GeneralPurposeAllocator& allocator) {
    EditorFrame frame(allocator);
    for (auto _ : state) {
      MUST(editor.insert_text_at_cursor("a"));
      frame.run(editor);
      editor.handle_keydown_input(SDLK_BACKSPACE, Shift::Released);
      frame.run(editor);
    }
    count_keystrokes(state);
    state.counters["primitives"] = static_cast<double>(frame.primitives());
  });
}

BENCHMARK(BM_EditorKeystroke)->Arg(14)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorKeystrokeLogged)->Arg(14)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorFrame)->Arg(14)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorKeystrokeAndFrame)->Arg(14)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
