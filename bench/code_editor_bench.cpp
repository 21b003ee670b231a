// One keystroke in the code editor: a byte typed at the cursor and every line re-tokenised,
// for the 14-line initial program and for programs of 1,000 and 10,000 lines. Each iteration
// types one byte and takes it back with Backspace (two keystrokes), so the text stays the same.
// The "Logged" variant also writes the token dump every re-tokenisation logs, to /dev/null.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <SDL2/SDL_keycode.h>
#include <fcntl.h>
#include <unistd.h>

#include "allocator.hpp"
#include "code_editor_widget.hpp"
#include "log.hpp"

namespace {

using vell::code_editor_widget::CodeEditorWidget;
using vell::code_editor_widget::CodeLine;

enum class Dump { Quiet, Logged };

void keystroke(benchmark::State& state, Dump dump) {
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
    // The initial program repeated to the size asked for, the cursor in the middle of a line
    // near the middle.
    const auto line_count = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = editor.lines.size(); i < line_count; ++i) {
      CodeLine copy = MUST(CodeLine::from_text(allocator, editor.lines[i % 14].view()));
      editor.lines.push_back(std::move(copy));
    }
    editor.recompile();
    editor.cursor = {static_cast<std::int32_t>(line_count / 2 / 14 * 14 + 6), 4};  // inside "  beq r1 10 :display"
    editor.mode = vell::code_editor_widget::CodeEditorMode::Insert;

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
      editor.handle_keydown_input(SDLK_BACKSPACE, vell::code_editor_widget::Shift::Released);
      benchmark::DoNotOptimize(editor.token_store.tokens.data());
    }
    if (dump == Dump::Logged) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
      ::close(null_fd);
      vell::log::set_allocator(nullptr);
    }
    const auto keystrokes = static_cast<double>(state.iterations() * 2);
    state.counters["keystroke"] =
        benchmark::Counter(keystrokes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tokens"] = static_cast<double>(editor.token_store.tokens.size());
  }
  FT_Done_FreeType(library);
}

void BM_EditorKeystroke(benchmark::State& state) { keystroke(state, Dump::Quiet); }
void BM_EditorKeystrokeLogged(benchmark::State& state) { keystroke(state, Dump::Logged); }
BENCHMARK(BM_EditorKeystroke)->Arg(14)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorKeystrokeLogged)->Arg(14)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
