#pragma once
// code_editor_widget: the modal, vi-like code editor of the program's assembly-like language:
// its lines, the byte cursor, Normal mode (single letters are commands) and Insert mode (text is
// typed), the key bindings of both, the re-tokenising after every edit, and the editor as a qui
// widget: a cursor box, a status band with the mode's name, and every line drawn glyph by glyph
// in the colour of the token that covers it. Nothing is loaded or saved.
//
// Sections: drawing types · modes and directions · lines · cursor · typed text · editor.
//
//   auto record = TRY(CodeEditorWidget::create(allocator, 18, font_face));  // the initial program
//   qui::WidgetId id = TRY(qui_context.widget_store.add_widget(qui_context, std::move(record), base));
//   CodeEditorWidget& editor = TRY(id.get())->downcast<CodeEditorWidget>();  // for each event:
//   every key press first:  if (editor.handle_keydown_input(sym, shift_of_key_modifiers(mod))) { consumed: stop }
//   every text input:       TRY(editor.insert_text_at_cursor(text));  // if TypedTextGate lets it through
//   every frame the store calls CodeEditorWidget::vtable: keys, then (the toolkit's default
//   placement), then emission; at shut-down slot 4 gives the record and all it owns back.
//
// Positions are bytes: nothing keeps a multi-byte character together, so an edit may leave a
// line that is not valid UTF-8. It then fails to tokenise (logged) until it is valid again, and
// the drawing skips it (logged every frame).

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/colour.hpp"
#include "common/dimensions.hpp"
#include "common/rectangle.hpp"
#include "compiler/tokeniser.hpp"
#include "errors.hpp"
#include "qui.hpp"
#include "text.hpp"

namespace vell::code_editor_widget {

// The program every editor starts with, one entry a line.
inline constexpr std::array<std::string_view, 14> initial_program{
    "start:",
    "  mov 5 r1",
    "",
    "# This is my explanation for loop",
    "loop:",
    "  add 1 r1",
    "  beq r1 10 :display",
    "  jmp loop",
    "",
    "display:",
    "  mov 100 r1",
    "  slp 1",
    "",
    "  jmp start",
};

// ---------------------------------------------------------------------------------------------
// Drawing types

// The pen of a glyph run: x at the left of the next glyph's advance box, y on the baseline. The
// toolkit's own, so the editor's runs go through qui::emit_glyph like every other text.
using TextCursor = qui::TextCursor;

// What one emission pass draws the editor's glyphs with and into: its face and pixel size, the
// frame's list, the glyph cache and the editor clip (the placement within the widget clip).
struct GlyphRun {
  std::pmr::vector<qui::Primitive>& destination;
  const text::GlyphCache& glyph_cache;
  text::FontFaceId font_face_id;
  std::int32_t text_size_pixels;
  common::PixelRectangle clip_rectangle;

  text::GlyphKey glyph_key(std::uint32_t code_point) const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Modes and directions

enum class CodeEditorMode : std::uint8_t { Normal, Insert };

// "NORMAL" or "INSERT", as the status band shows it.
std::string_view as_str(CodeEditorMode mode) noexcept;

enum class Direction : std::uint8_t { Up, Down, Left, Right };

// Whether a Shift key was held with a key press.
enum class Shift : std::uint8_t { Released, Held };

// Shift as a key event's own modifiers give it (either Shift key). Not SDL's modifier state:
// that is as of the last event SDL read, so Shift may be up in it by the time a key pressed
// with Shift is handled.
Shift shift_of_key_modifiers(std::uint16_t key_modifiers) noexcept;

// ---------------------------------------------------------------------------------------------
// Lines

// One line's bytes, without a terminator; meant as UTF-8 but not guaranteed to be. Every index
// beyond the end is taken as the end, so no edit reaches past the line.
struct CodeLine {
  enum class DeleteCharacterResult : std::uint8_t { Ok, DeletedNewline };
  enum class BackspaceResult : std::uint8_t { DoNothing, ConcatenateWithPreviousLine };

  std::pmr::vector<char> utf8_text;  // holds its allocator

  // An empty line; allocates nothing.
  static CodeLine create(std::pmr::memory_resource& allocator) noexcept { return CodeLine(allocator); }
  // A copy of `text`, its capacity exactly the text's length. Errors: OutOfMemory.
  static Result<CodeLine> from_text(std::pmr::memory_resource& allocator, std::string_view text);

  std::string_view view() const noexcept { return {utf8_text.data(), utf8_text.size()}; }
  explicit operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return utf8_text.size(); }

  // Errors: OutOfMemory, the line unchanged.
  Result<> insert_text_at(std::size_t at, std::string_view text);
  Result<> append(std::string_view text) { return insert_text_at(size(), text); }
  // At the end: DeletedNewline, nothing removed. Otherwise the byte at `at` goes.
  DeleteCharacterResult delete_character(std::size_t at) noexcept;
  // At 0: ConcatenateWithPreviousLine, nothing removed. Otherwise the byte before `at` goes.
  BackspaceResult backspace_at(std::size_t at) noexcept;
  // Keeps the first `length` bytes; the storage stays allocated.
  void truncate(std::size_t length) noexcept;
  // Gives the bytes back; the line is empty afterwards.
  void destroy() noexcept;

  // The line's glyphs from `pen` (on the baseline), each coloured by the token of `tokens` that
  // covers its first byte; `tokens` is the pass's one walk, set here to `line_index`. Invalid
  // UTF-8: an ERROR line and nothing drawn, and the walk passes the line's tokens later.
  void emit_primitives(const GlyphRun& run, std::uint64_t line_index, TextCursor pen,
                       compiler::tokeniser::TokenStore::LineIterator& tokens) const;
  // One key per code point, in order. Invalid UTF-8: an ERROR line and no keys.
  void collect_glyph_keys(text::FontFaceId font_face_id, std::int32_t text_size_pixels,
                          qui::GlyphKeySet& destination) const;

  explicit CodeLine(std::pmr::memory_resource& allocator) noexcept : utf8_text(&allocator) {}
  CodeLine(CodeLine&&) = default;
  CodeLine& operator=(CodeLine&&) = default;
  CodeLine(const CodeLine&) = delete;
  CodeLine& operator=(const CodeLine&) = delete;
  ~CodeLine() = default;
};

// ---------------------------------------------------------------------------------------------
// Cursor

// A line index and a byte index into that line, signed so that a step left of column 0 or above
// line 0 is clamped back rather than wrapping.
struct EditorCursor {
  std::int32_t line = 0;
  std::int32_t character = 0;

  // One step, unclamped.
  EditorCursor move(Direction direction) const noexcept;
  // The Normal-mode rule: onto a line, and onto a byte of it (column 0 on an empty line);
  // (0, 0) when there are no lines.
  EditorCursor constrain(std::span<const CodeLine> lines) const noexcept;

  friend bool operator==(const EditorCursor&, const EditorCursor&) = default;
};

// ---------------------------------------------------------------------------------------------
// Typed text

// Which text-input events are typed into the editor. SDL text input stays on in both modes and
// SDL sends a key's text right after its key press, so the text is typed when the editor
// handled that key press in Insert mode: in the mode from before the key (the key that enters
// Insert mode is not typed, nor a Normal-mode command after Escape), not the mode the editor is
// in once the text is read, which a later key of the same frame may have changed already.
// Text with no key press right before it (an input method's) follows the editor's mode.
//
//   every event as it is read:  gate.event_read(event.type);
//   a key press:                gate.key_pressed(editor.mode);  then editor.handle_keydown_input(...)
//   a text input:               if (gate.types_text(editor.mode)) TRY(editor.insert_text_at_cursor(text));
class TypedTextGate {
 public:
  // Every event, before it is routed. Any but a key press or text parts the text after it from
  // the key press before it; several text events after one key press (SDL splits long text)
  // all belong to that key press.
  void event_read(std::uint32_t sdl_event_type) noexcept;
  // A key press, with the mode the editor is in as it is about to handle the key.
  void key_pressed(CodeEditorMode mode) noexcept { key_press_mode_ = mode; }
  // Whether a text-input event read now is typed, the editor now being in `mode`.
  bool types_text(CodeEditorMode mode) const noexcept {
    return key_press_mode_.value_or(mode) == CodeEditorMode::Insert;
  }

 private:
  std::optional<CodeEditorMode> key_press_mode_;  // of the key press the next text would follow
};

// ---------------------------------------------------------------------------------------------
// Editor

// Handed by value to the widget store, which moves it into a record of its own and reaches it
// through the operations of `vtable`.
struct CodeEditorWidget {
  std::pmr::memory_resource* allocator;  // every line, the line list and the tokens come from it
  std::pmr::vector<CodeLine> lines;      // in order; may be empty
  text::FontFaceId font_face_id;
  text::FontFaceMetrics font_face_metrics;  // at text_size_pixels, read once at creation
  compiler::tokeniser::TokenStore token_store;
  EditorCursor cursor;
  std::int32_t text_size_pixels;
  std::int32_t standard_cell_width_pixels;  // the space glyph's advance: one cursor cell
  CodeEditorMode mode;

  // The 14-line initial program, tokenised, in Normal mode with the cursor at (0, 0).
  // Errors: OutOfMemory, TokenisationFailed (ERROR line), and those of FontFace::render_glyph
  // and FontFace::get_metrics; nothing is left allocated.
  static Result<CodeEditorWidget> create(std::pmr::memory_resource& allocator, std::int32_t text_size_pixels,
                                         const text::FontFace& font_face);

  // Every key press goes here first, with its Shift: true when the editor consumed it. Every
  // key the editor binds is consumed in both modes, also where it does nothing in the current one.
  bool handle_keydown_input(std::int32_t keycode, Shift shift);

  // Typed text into the cursor line at the cursor, then re-tokenise. Nothing happens for empty
  // text or without lines. Errors: OutOfMemory, the line unchanged.
  Result<> insert_text_at_cursor(std::string_view text);

  // The edits behind the keys. Each fallible one fails with OutOfMemory and leaves the lines
  // exactly as they were; none re-tokenises on its own.
  Result<> delete_at_cursor();                // the byte at the cursor, or join the next line on at the end
  void delete_line_at_cursor();               // then clamp the cursor
  void delete_until_end_of_line_at_cursor();  // keep the bytes before the cursor; clamp
  Result<> backspace_at_cursor();             // the byte before the cursor, or join onto the line above
  Result<> concatenate_up_from_cursor();      // the cursor line onto the line above, cursor at the seam
  Result<> newline_at_cursor();               // split at the cursor; cursor to column 0 of the new line
  void move_cursor(Direction direction);      // one step, clamped by the Normal-mode rule

  // Tokenises the lines afresh and logs the tokens; on failure logs it and holds an empty store.
  void recompile();

  // Normal: the cursor clamped. Insert: an empty line when there are none (without memory for it
  // the mode still changes and typed text is ignored).
  void do_mode_change(CodeEditorMode new_mode);

  // The line under the cursor; none when the cursor is not on a line (no lines).
  CodeLine* get_cursor_line() noexcept;
  const CodeLine* get_cursor_line() const noexcept;

  // The widget kind's operation table: slot 1 is the toolkit's default placement, which puts
  // the editor at its minimum size. `ptr` is the store's record of the editor. Pixel sums and
  // products stop at the ends of the 32-bit signed range rather than wrap, as the toolkit's do.
  static const qui::WidgetInterfaceVTable vtable;

  // (the parent's width, (line count + 1) × the line height): the text and the status row.
  static common::PixelDimensions calculate_minimum_dimensions(const void* ptr,
                                                              common::PixelDimensions parent_dimensions);
  // In order: the cursor box (a cell wide in Normal mode, half a cell in Insert mode, on the row
  // below the band), the status band, the mode's name over its shadow, then every line glyph by
  // glyph, coloured by token. All clipped to the placement within `widget_clip_rectangle`. A
  // missing glyph or invalid line is logged (ERROR) and left out; a primitive without room is
  // dropped.
  static void emit_primitives(const void* ptr, const qui::WidgetBase& base_widget,
                              std::pmr::vector<qui::Primitive>& destination, const text::GlyphCache& glyph_cache,
                              common::PixelRectangle widget_clip_rectangle);
  // The mode name's letters, then every line's code points in reading order; the set drops
  // repeats. An invalid line is logged (ERROR) and asks for nothing.
  static void collect_glyph_keys(const void* ptr, qui::GlyphKeySet& destination);
  // The tokens, every line, the line list, then the record itself; the face is not the editor's.
  static void destroy(void* ptr, std::pmr::memory_resource& allocator);

  CodeEditorWidget(CodeEditorWidget&&) = default;
  CodeEditorWidget& operator=(CodeEditorWidget&&) = default;
  CodeEditorWidget(const CodeEditorWidget&) = delete;
  CodeEditorWidget& operator=(const CodeEditorWidget&) = delete;
  ~CodeEditorWidget() = default;

 private:
  CodeEditorWidget(std::pmr::memory_resource& allocator_, std::pmr::vector<CodeLine> lines_,
                   text::FontFaceId font_face_id_, text::FontFaceMetrics font_face_metrics_,
                   compiler::tokeniser::TokenStore token_store_, std::int32_t text_size_pixels_,
                   std::int32_t standard_cell_width_pixels_) noexcept;

  // The cursor's column within `line`, clamped onto it.
  std::size_t cursor_column(const CodeLine& line) const noexcept;
  // Appends line `index` + 1 to line `index` and removes it; nothing without a next line.
  Result<> join_with_next_line(std::size_t index);
  // 'o' and Shift-'o' in Normal mode.
  Result<> open_line(Shift shift);

  // The cursor's cell within `placement`.
  common::PixelRectangle cursor_box(common::PixelRectangle placement) const noexcept;
  // The status band over the placement's top row and the mode's name on it.
  void emit_status_line(const GlyphRun& run, common::PixelRectangle placement) const;
};

}  // namespace vell::code_editor_widget
