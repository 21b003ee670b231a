// code_editor_widget: the editor model and its drawing as a qui widget.
//
// Sections: modes · lines · cursor · typed text · creation · keys · edits · tokens ·
// drawing · widget operations.
#include "code_editor_widget.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_keycode.h>

#include "common/utf8.hpp"
#include "log.hpp"

namespace vell::code_editor_widget {

using compiler::tokeniser::CodePointIterator;
using compiler::tokeniser::Token;
using compiler::tokeniser::TokenStore;

// ---------------------------------------------------------------------------------------------
// Modes

std::string_view as_str(CodeEditorMode mode) noexcept { return mode == CodeEditorMode::Normal ? "NORMAL" : "INSERT"; }

// ---------------------------------------------------------------------------------------------
// Lines

Result<CodeLine> CodeLine::from_text(std::pmr::memory_resource& allocator, std::string_view text) {
  // The line is built with the caller's allocator, so its bytes come from there. If the copy runs
  // out of memory, TRY returns the error and the half-made line is released with the local.
  CodeLine line(allocator);
  TRY(catch_oom([&] {
    // Reserving first means one allocation of exactly the needed size or more; the assign then
    // copies into storage that is already there and cannot fail for lack of memory.
    line.utf8_text.reserve(text.size());
    line.utf8_text.assign(text.begin(), text.end());
  }));
  return line;
}

// Offsets are in bytes, and one past the end is pulled back to the end: inserting at 10 in a line
// of 4 bytes appends.
Result<> CodeLine::insert_text_at(std::size_t at, std::string_view text) {
  const auto position = utf8_text.begin() + static_cast<std::ptrdiff_t>(std::min(at, size()));
  // A failed growth leaves the vector as it was.
  return catch_oom([&] { utf8_text.insert(position, text.begin(), text.end()); });
}

// At or past the last byte there is nothing to erase, so the line stays as it is and the result
// tells the caller that the line break itself was hit. Joining the next line is the caller's work,
// since a line does not know its neighbours.
CodeLine::DeleteCharacterResult CodeLine::delete_character(std::size_t at) noexcept {
  if (at >= size()) return DeleteCharacterResult::DeletedNewline;
  utf8_text.erase(utf8_text.begin() + static_cast<std::ptrdiff_t>(at));
  return DeleteCharacterResult::Ok;
}

// Removes the byte before `at`, not the one at it. On "abc" an `at` of 9 is first cut to 3, so the
// "c" goes. At 0 the line is unchanged and the caller has to join it to the one above.
CodeLine::BackspaceResult CodeLine::backspace_at(std::size_t at) noexcept {
  at = std::min(at, size());
  if (at == 0) return BackspaceResult::ConcatenateWithPreviousLine;
  utf8_text.erase(utf8_text.begin() + static_cast<std::ptrdiff_t>(at - 1));
  return BackspaceResult::DoNothing;
}

// A length at or past the end does nothing; this can shorten a line but not pad it.
void CodeLine::truncate(std::size_t length) noexcept {
  if (length < size()) utf8_text.erase(utf8_text.begin() + static_cast<std::ptrdiff_t>(length), utf8_text.end());
}

// Assigning a fresh vector gives the storage back, where clear() would keep the capacity. It uses
// the same allocator, so the move can simply take over the empty state, and the line stays usable.
void CodeLine::destroy() noexcept { utf8_text = std::pmr::vector<char>(utf8_text.get_allocator()); }

// ---------------------------------------------------------------------------------------------
// Cursor

namespace {

// Line counts and lengths stay below 2^31.
std::int32_t length_of(const CodeLine& line) noexcept { return static_cast<std::int32_t>(line.size()); }

}  // namespace

// A plain step without bounds: from {0, 0}, Up gives line -1 and Left gives character -1. The
// result has to go through constrain before it serves as a position.
EditorCursor EditorCursor::move(Direction direction) const noexcept {
  switch (direction) {
    case Direction::Up: return {line - 1, character};
    case Direction::Down: return {line + 1, character};
    case Direction::Left: return {line, character - 1};
    case Direction::Right: return {line, character + 1};
  }
  // Reached only when the value is none of the four enumerators; the cursor then stays put.
  return *this;
}

// Brings the cursor into the range of Normal mode, where it rests on an existing byte: the last
// column is length - 1, not length. With three lines, the last 4 bytes long, {5, 9} becomes {2,
// 3}. No lines at all give {0, 0}.
EditorCursor EditorCursor::constrain(std::span<const CodeLine> lines) const noexcept {
  if (lines.empty()) return {0, 0};
  EditorCursor clamped = *this;
  // The line is settled first because the column limit depends on which line the cursor ends up
  // on.
  clamped.line = std::clamp(line, 0, static_cast<std::int32_t>(lines.size()) - 1);
  const std::int32_t length = length_of(lines[static_cast<std::size_t>(clamped.line)]);
  // An empty line needs its own case: length - 1 would put the cursor at -1.
  if (length == 0)
    clamped.character = 0;
  else if (character >= length)
    clamped.character = length - 1;
  else if (character < 0)
    clamped.character = 0;
  return clamped;
}

// ---------------------------------------------------------------------------------------------
// Typed text

void TypedTextGate::event_read(std::uint32_t sdl_event_type) noexcept {
  // Key presses and text input leave the remembered mode alone, because SDL reports a typed
  // character as a key event followed by a text event. Any other event type clears it.
  if (sdl_event_type != SDL_KEYDOWN && sdl_event_type != SDL_TEXTINPUT) key_press_mode_.reset();
}

// ---------------------------------------------------------------------------------------------
// Creation

namespace {

constexpr std::uint32_t k_space = 0x20;

}  // namespace

// Takes over parts that create has already built, so nothing here can fail. The allocator is kept
// as a pointer and is used by later edits, so it must outlive the widget.
CodeEditorWidget::CodeEditorWidget(std::pmr::memory_resource& allocator_, std::pmr::vector<CodeLine> lines_,
                                   text::FontFaceId font_face_id_, text::FontFaceMetrics font_face_metrics_,
                                   TokenStore token_store_, std::int32_t text_size_pixels_,
                                   std::int32_t standard_cell_width_pixels_) noexcept
    : allocator(&allocator_),
      lines(std::move(lines_)),
      font_face_id(font_face_id_),
      font_face_metrics(font_face_metrics_),
      token_store(std::move(token_store_)),
      cursor{0, 0},
      text_size_pixels(text_size_pixels_),
      standard_cell_width_pixels(standard_cell_width_pixels_),
      mode(CodeEditorMode::Normal) {}

// Does everything that can fail before the widget exists: the starting lines, the cell width, the
// tokens, then the font metrics. An early return releases whatever the locals hold by then.
Result<CodeEditorWidget> CodeEditorWidget::create(std::pmr::memory_resource& allocator, std::int32_t text_size_pixels,
                                                  const text::FontFace& font_face) {
  std::pmr::vector<CodeLine> lines(&allocator);
  // Room for the whole list up front, so the push_back calls below do not move lines already made.
  TRY(catch_oom([&] { lines.reserve(initial_program.size()); }));
  for (std::string_view text : initial_program) {
    CodeLine line = TRY(CodeLine::from_text(allocator, text));
    TRY(catch_oom([&] { lines.push_back(std::move(line)); }));
  }

  // The space is rendered just to learn its advance, which becomes the width of one cursor cell.
  // The number is copied out before the glyph data is given back.
  text::GlyphData space = TRY(font_face.render_glyph(
      allocator, text::GlyphKey{font_face.id, static_cast<std::uint32_t>(text_size_pixels), k_space}));
  const std::int32_t standard_cell_width_pixels = space.metrics.advance_x;
  space.destroy();

  // Held as a Result instead of going through TRY, so that any cause of failure is logged and
  // reached by the caller as TokenisationFailed.
  Result<TokenStore> token_store = TokenStore::tokenise(allocator, lines);
  if (!token_store) {
    LOG_ERR("Failed to tokenise code");
    return fail(Error::TokenisationFailed);
  }

  const text::FontFaceMetrics font_face_metrics = TRY(font_face.get_metrics(text_size_pixels));
  return CodeEditorWidget(allocator, std::move(lines), font_face.id, font_face_metrics, std::move(*token_store),
                          text_size_pixels, standard_cell_width_pixels);
}

// ---------------------------------------------------------------------------------------------
// Keys

Shift shift_of_key_modifiers(std::uint16_t key_modifiers) noexcept {
  // KMOD_SHIFT has a bit for each of the two Shift keys, so the test is for any bit set; comparing
  // with the whole mask would demand both keys at once.
  return (key_modifiers & KMOD_SHIFT) != 0 ? Shift::Held : Shift::Released;
}

// The answer says whether the key was consumed, not whether it changed anything. A listed key
// returns true even in the mode where it does nothing; in Insert mode the letters listed here are
// consumed without effect, as SDL delivers typed characters in a separate text event.
bool CodeEditorWidget::handle_keydown_input(std::int32_t keycode, Shift shift) {
  const bool normal = mode == CodeEditorMode::Normal;
  const bool shifted = shift == Shift::Held;
  // An edit that runs out of memory leaves the lines as they were and is not reported: the key
  // still counts as consumed and its re-tokenisation still runs.
  switch (keycode) {
    // Works in both modes, and re-tokenises even when there was nothing to remove.
    case SDLK_BACKSPACE:
      (void)backspace_at_cursor();
      recompile();
      return true;
    case SDLK_TAB:
      if (!normal) {
        (void)insert_text_at_cursor("  ");
        recompile();  // again: the insert has re-tokenised already
      }
      return true;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_RETURN2:
      if (!normal) {
        (void)newline_at_cursor();
        recompile();
      }
      return true;
    // No re-tokenisation, as the text is unchanged. The cursor may move, though: after the last
    // byte of a 5-byte line it goes from 5 to 4.
    case SDLK_ESCAPE: do_mode_change(CodeEditorMode::Normal); return true;
    case SDLK_DELETE:
      (void)delete_at_cursor();
      recompile();
      return true;
    case SDLK_x:
      if (normal) {
        (void)delete_at_cursor();
        recompile();
      }
      return true;
    // The arrows share their cases with the letters, so in Insert mode they are consumed without
    // moving the cursor.
    case SDLK_h:
    case SDLK_LEFT:
      if (normal) move_cursor(Direction::Left);
      return true;
    case SDLK_l:
    case SDLK_RIGHT:
      if (normal) move_cursor(Direction::Right);
      return true;
    case SDLK_j:
    case SDLK_DOWN:
      if (normal) move_cursor(Direction::Down);
      return true;
    case SDLK_k:
    case SDLK_UP:
      if (normal) move_cursor(Direction::Up);
      return true;
    case SDLK_i:
      if (normal) {
        // Without Shift the cursor stays, so typed text goes in before the byte under it.
        if (shifted) cursor.character = 0;
        do_mode_change(CodeEditorMode::Insert);
      }
      return true;
    case SDLK_a:
      if (normal) {
        if (const CodeLine* line = get_cursor_line()) {
          const std::int32_t length = length_of(*line);
          // Steps past the byte under the cursor, so text goes in after it: on a 5-byte line, 4
          // becomes 5, a column that Insert mode allows. On an empty line min(1, 0) keeps it at 0.
          // With Shift it goes straight to the end.
          cursor.character = shifted ? length : std::min(cursor.character + 1, length);
        }
        do_mode_change(CodeEditorMode::Insert);
      }
      return true;
    case SDLK_o:
      if (normal) {
        // Read before open_line, which may create the first line and so hide that the list was
        // empty. In that case the only change is one empty line, and the tokens are left as they
        // are.
        const bool had_lines = !lines.empty();
        (void)open_line(shift);
        if (had_lines) recompile();
      }
      return true;
    case SDLK_d:
      if (normal) {
        if (shifted)
          delete_until_end_of_line_at_cursor();
        else
          delete_line_at_cursor();
        recompile();
      }
      return true;
    case SDLK_m:
      // Re-tokenises on request, without an edit.
      if (normal) recompile();
      return true;
    default: return false;
  }
}

Result<> CodeEditorWidget::open_line(Shift shift) {
  if (lines.empty()) {
    do_mode_change(CodeEditorMode::Insert);  // which makes the first line
    return {};
  }
  // Above the cursor line with Shift, below it without; the cursor goes onto the new line.
  const std::int64_t row = shift == Shift::Held ? cursor.line : std::int64_t{cursor.line} + 1;
  const auto at = static_cast<std::size_t>(std::clamp<std::int64_t>(row, 0, static_cast<std::int64_t>(lines.size())));
  // Without memory for the new line nothing moves: the cursor and the mode stay.
  TRY(catch_oom([&] { lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), CodeLine::create(*allocator)); }));
  cursor.line = static_cast<std::int32_t>(at);
  // The new line is empty, so this brings the column to 0.
  cursor = cursor.constrain(lines);
  do_mode_change(CodeEditorMode::Insert);
  return {};
}

void CodeEditorWidget::do_mode_change(CodeEditorMode new_mode) {
  switch (new_mode) {
    // Insert mode lets the column stand one past the last byte; Normal mode does not, so the
    // cursor is pulled back here.
    case CodeEditorMode::Normal: cursor = cursor.constrain(lines); break;
    case CodeEditorMode::Insert:
      // Insert mode has a line to type into, unless there is no memory for it.
      if (lines.empty()) (void)catch_oom([&] { lines.push_back(CodeLine::create(*allocator)); });
      break;
  }
  // Set even when the first line could not be made. Text insertion copes with that: it finds no
  // cursor line and does nothing.
  mode = new_mode;
}

// ---------------------------------------------------------------------------------------------
// Edits

CodeLine* CodeEditorWidget::get_cursor_line() noexcept {
  // Null when the cursor is on no line, as with an empty list. The pointer goes into the vector,
  // so inserting or erasing a line may leave it dangling; callers must fetch it again or use an
  // index afterwards.
  if (cursor.line < 0 || static_cast<std::size_t>(cursor.line) >= lines.size()) return nullptr;
  return &lines[static_cast<std::size_t>(cursor.line)];
}

const CodeLine* CodeEditorWidget::get_cursor_line() const noexcept {
  // The other overload changes nothing, so dropping const here leads to no write, and the range
  // check is kept in one place.
  return const_cast<CodeEditorWidget*>(this)->get_cursor_line();
}

std::size_t CodeEditorWidget::cursor_column(const CodeLine& line) const noexcept {
  // The cursor as a byte offset in 0..length, without changing the cursor. The length itself is
  // allowed: there an insert appends and a delete meets the line break.
  return static_cast<std::size_t>(std::clamp(cursor.character, 0, length_of(line)));
}

// Re-tokenises by itself after a successful insert, unlike the other edits here, which leave that
// to the key handler. No cursor line or no text counts as success.
Result<> CodeEditorWidget::insert_text_at_cursor(std::string_view text) {
  CodeLine* line = get_cursor_line();
  if (line == nullptr || text.empty()) return {};
  const std::size_t column = cursor_column(*line);
  TRY(line->insert_text_at(column, text));
  // Counted from the clamped column, so a cursor that was out of range is put right too. Two
  // spaces inserted at column 3 leave it at 5.
  cursor.character = static_cast<std::int32_t>(column + text.size());
  recompile();
  return {};
}

Result<> CodeEditorWidget::join_with_next_line(std::size_t index) {
  // The last line has nothing below it to join; that is success, not an error.
  if (index + 1 >= lines.size()) return {};
  // Appended before the next line is removed, so a failure loses no text.
  TRY(lines[index].append(lines[index + 1].view()));
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index + 1));
  return {};
}

// The cursor is left where it is. At the end of "ab" with "cd" below, no byte goes; the two lines
// become "abcd".
Result<> CodeEditorWidget::delete_at_cursor() {
  CodeLine* line = get_cursor_line();
  if (line == nullptr) return {};
  if (line->delete_character(cursor_column(*line)) == CodeLine::DeleteCharacterResult::DeletedNewline)
    return join_with_next_line(static_cast<std::size_t>(cursor.line));
  return {};
}

void CodeEditorWidget::delete_line_at_cursor() {
  if (get_cursor_line() == nullptr) return;
  // The check above has shown that cursor.line is a valid index, which makes this iterator
  // arithmetic valid.
  lines.erase(lines.begin() + cursor.line);
  // Removing the last line leaves the cursor one line too far down, and the line now under it may
  // be shorter. When no line is left this gives {0, 0}.
  cursor = cursor.constrain(lines);
}

void CodeEditorWidget::delete_until_end_of_line_at_cursor() {
  if (CodeLine* line = get_cursor_line()) line->truncate(cursor_column(*line));
  // The cut removes the byte under the cursor, so the cursor steps back onto the last one left:
  // "hello" at column 2 becomes "he" with the cursor at 1.
  cursor = cursor.constrain(lines);
}

Result<> CodeEditorWidget::backspace_at_cursor() {
  CodeLine* line = get_cursor_line();
  if (line == nullptr) return {};
  // Taken before the erase, which shortens the line and would change what the clamp gives.
  const std::size_t column = cursor_column(*line);
  if (line->backspace_at(column) == CodeLine::BackspaceResult::ConcatenateWithPreviousLine)
    return concatenate_up_from_cursor();
  // Column 0 has left through the branch above, so this cannot go below 0.
  cursor.character = static_cast<std::int32_t>(column) - 1;
  return {};
}

Result<> CodeEditorWidget::concatenate_up_from_cursor() {
  // The first line has none above it, so Backspace at its start changes nothing.
  if (get_cursor_line() == nullptr || cursor.line == 0) return {};
  const std::int32_t previous = cursor.line - 1;
  // Measured before the join, which makes that line longer. Joining "cd" onto "ab" gives "abcd"
  // with the cursor at 2, where the two met.
  const std::int32_t seam = length_of(lines[static_cast<std::size_t>(previous)]);
  // On failure this returns before the cursor is moved, so it still fits the unchanged lines.
  TRY(join_with_next_line(static_cast<std::size_t>(previous)));
  cursor = {previous, seam};
  return {};
}

Result<> CodeEditorWidget::newline_at_cursor() {
  if (lines.empty()) return catch_oom([&] { lines.push_back(CodeLine::create(*allocator)); });  // the cursor stays
  CodeLine* line = get_cursor_line();
  if (line == nullptr) return {};
  // Kept as an index because the insert below may move the whole list, after which `line` no
  // longer points at anything. That is why the cut goes through lines[row].
  const auto row = static_cast<std::size_t>(cursor.line);
  const std::size_t column = cursor_column(*line);
  // The new line is made and inserted before the old one is cut, so a failure loses no text.
  CodeLine rest = TRY(CodeLine::from_text(*allocator, line->view().substr(column)));
  TRY(catch_oom([&] { lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(row + 1), std::move(rest)); }));
  // "abcd" split at column 2 leaves "ab" here and "cd" on the next line. At the end of a line
  // nothing is cut and the new line is empty.
  lines[row].truncate(column);
  cursor = {cursor.line + 1, 0};
  return {};
}

// Each step is clamped on its own line: Left at column 0 stays there instead of going up a line.
// The wished-for column is not remembered, so going from column 9 through a 4-byte line leaves the
// cursor at 3 from then on.
void CodeEditorWidget::move_cursor(Direction direction) { cursor = cursor.move(direction).constrain(lines); }

// ---------------------------------------------------------------------------------------------
// Tokens

void CodeEditorWidget::recompile() {
  // The new list is built before the old one goes; after a failure the store is empty, so
  // nothing refers to a released list and the old one is released exactly once.
  Result<TokenStore> fresh = TokenStore::tokenise(*allocator, lines);
  // The text itself is untouched by a failure; only its tokens are lost until the next successful
  // run.
  if (!fresh) {
    LOG_ERR("Failed to tokenise code");
    token_store = TokenStore(*allocator);
    return;
  }
  token_store = std::move(*fresh);
  // Printed from the member, as `fresh` has just been moved from.
  token_store.print(lines);
}

// ---------------------------------------------------------------------------------------------
// Drawing

namespace {

constexpr common::Colour k_uncovered_colour{0.8f, 0.8f, 0.8f, 1.0f};  // text no token covers
constexpr common::Colour k_cursor_box_colour{0.3f, 0.3f, 0.3f, 1.0f};
constexpr common::Colour k_status_band_colour{0.2f, 0.2f, 0.2f, 1.0f};
constexpr common::Colour k_mode_name_colour{0.8f, 0.8f, 0.8f, 1.0f};
constexpr common::Colour k_mode_name_shadow_colour{0.3f, 0.3f, 0.3f, 1.0f};
constexpr std::int32_t k_shadow_offset = 3;  // right and down, in pixels

// A null token means that none covers the code point. The switch has no default, so a compiler
// that checks enum switches can point out a tag added later without a colour.
common::Colour token_colour(const Token* token) noexcept {
  if (token == nullptr) return k_uncovered_colour;
  switch (token->tag) {
    case Token::Tag::Colon:
    case Token::Tag::NewLine: return {1.0f, 1.0f, 1.0f, 1.0f};
    case Token::Tag::Comment: return {0.4f, 0.4f, 0.4f, 1.0f};
    case Token::Tag::Identifier: return {1.0f, 1.0f, 0.0f, 1.0f};
    case Token::Tag::Label: return {1.0f, 0.0f, 0.0f, 1.0f};
    case Token::Tag::LabelDefinition: return {0.0f, 0.7f, 1.0f, 1.0f};
    case Token::Tag::NumericLiteral: return {1.0f, 0.0f, 1.0f, 1.0f};
    case Token::Tag::OperatorAdd:
    case Token::Tag::OperatorSub:
    case Token::Tag::OperatorMov:
    case Token::Tag::OperatorJmp:
    case Token::Tag::OperatorSlp:
    case Token::Tag::OperatorBeq: return {0.0f, 0.6f, 0.9f, 1.0f};
  }
  return k_uncovered_colour;
}

text::GlyphKey glyph_key_of(text::FontFaceId font_face_id, std::int32_t text_size_pixels,
                            std::uint32_t code_point) noexcept {
  return {font_face_id, static_cast<std::uint32_t>(text_size_pixels), code_point};
}

// Cell counts are held to ±2^31, so cells × size (at most 2^62) and the sum stay inside 64 bits.
constexpr std::int64_t k_cell_limit = std::int64_t{1} << 31;

std::int64_t cells_of(std::size_t count) noexcept {
  // The limit is applied while the count is still unsigned, so a huge count cannot turn negative
  // in the cast.
  return static_cast<std::int64_t>(std::min<std::size_t>(count, k_cell_limit));
}

// origin + cells × cell_size in window pixels. A huge line count, row or column stops at the
// end of the 32-bit signed range, as the toolkit's layout sums do, instead of wrapping round to
// the other side of the screen.
std::int32_t offset_by_cells(std::int32_t origin, std::int64_t cells, std::int32_t cell_size) noexcept {
  // Origin 10 with 3 cells of 20 gives 70. With 2^31 cells of 20 the 64-bit sum is far past the
  // range, and the clamp below returns 2147483647.
  const std::int64_t offset = std::clamp(cells, -k_cell_limit, k_cell_limit) * cell_size;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{origin} + offset,
                                                            std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// A run of glyphs in one colour, each over its shadow. Without room for either primitive of a
// code point, the rest of that code point goes and the pen stays.
void emit_text(const GlyphRun& run, std::string_view text, common::Colour colour, TextCursor pen) {
  // The whole string is checked before the first glyph, so invalid text draws nothing at all
  // instead of its valid beginning.
  if (!utf8::validate(text)) {
    LOG_ERR("attempting to decode invalid utf8, error: {}, string: '{}'", Error::InvalidUtf8, text);
    return;
  }
  CodePointIterator code_points = CodePointIterator::from_utf8_view(text);
  for (code_points.next(); code_points.is_valid; code_points.next()) {
    const text::GlyphKey key = run.glyph_key(code_points.code_point);
    // emit_glyph reports a missing glyph through its result but not a lack of room; comparing the
    // sizes is how that is noticed.
    const std::size_t before = run.destination.size();
    // The shadow has a pen of its own, worked out anew for each code point, so that only the
    // glyph's own call moves `pen` along.
    TextCursor shadow_pen{qui::add_saturated(pen.x, k_shadow_offset), qui::add_saturated(pen.y, k_shadow_offset)};
    if (!qui::emit_glyph(run.destination, run.glyph_cache, key, k_mode_name_shadow_colour, run.clip_rectangle,
                         shadow_pen)) {
      LOG_ERR("Could not find glyph: {} in glyph cache", key);
      continue;
    }
    if (run.destination.size() == before) continue;  // the shadow had no room: its glyph goes too
    (void)qui::emit_glyph(run.destination, run.glyph_cache, key, colour, run.clip_rectangle, pen);
  }
}

// One line, glyph by glyph, in the colours of the tokens that `tokens` finds under them.
void emit_text_with_colour_lookup(const GlyphRun& run, std::string_view text, TextCursor pen,
                                  TokenStore::LineIterator& tokens) {
  if (!utf8::validate(text)) {
    LOG_ERR("attempting to decode invalid utf8, error: {}, string: '{}'", Error::InvalidUtf8, text);
    return;
  }
  CodePointIterator code_points = CodePointIterator::from_utf8_view(text);
  for (code_points.next(); code_points.is_valid; code_points.next()) {
    // Asked for every code point, before its glyph is looked up, so the token walk keeps step with
    // the text even where a glyph is missing.
    const common::Colour colour = token_colour(tokens.advance_to(code_points));
    const text::GlyphKey key = run.glyph_key(code_points.code_point);
    if (!qui::emit_glyph(run.destination, run.glyph_cache, key, colour, run.clip_rectangle, pen))
      LOG_ERR("Could not find glyph: {} in glyph cache", key);
  }
}

}  // namespace

text::GlyphKey GlyphRun::glyph_key(std::uint32_t code_point) const noexcept {
  // Drawing and key collection build their keys with the same function, so what is looked up here
  // matches what was collected.
  return glyph_key_of(font_face_id, text_size_pixels, code_point);
}

void CodeLine::emit_primitives(const GlyphRun& run, std::uint64_t line_index, TextCursor pen,
                               TokenStore::LineIterator& tokens) const {
  // Tells the shared iterator which line the coming code points belong to. Since the iterator does
  // not go back, lines have to be drawn in rising order.
  tokens.line = line_index;
  emit_text_with_colour_lookup(run, view(), pen, tokens);
}

void CodeLine::collect_glyph_keys(text::FontFaceId font_face_id, std::int32_t text_size_pixels,
                                  qui::GlyphKeySet& destination) const {
  // The same check as in drawing: a line that would not be drawn asks for no glyphs.
  if (!utf8::validate(view())) {
    LOG_ERR("Invalid utf8 string: {}", view());
    return;
  }
  utf8::for_each_code_point(view(), [&](std::uint32_t code_point, std::size_t) {
    (void)destination.insert(glyph_key_of(font_face_id, text_size_pixels, code_point));  // no room: left out
  });
}

common::PixelRectangle CodeEditorWidget::cursor_box(common::PixelRectangle placement) const noexcept {
  const std::int32_t cell = standard_cell_width_pixels;
  const std::int32_t line_height = font_face_metrics.height;
  // The column counts bytes, so after a multi-byte character the box stands right of its glyph.
  const std::int32_t left = offset_by_cells(placement.x0, cursor.character, cell);
  const std::int32_t top = offset_by_cells(placement.y0, std::int64_t{cursor.line} + 1, line_height);  // below the band
  // The shape shows the mode: a full cell in Normal, a half in Insert, rounded down, so 9 gives 4.
  const std::int32_t width = mode == CodeEditorMode::Normal ? cell : cell / 2;
  // The rectangle takes both x values first, then both y values.
  return {left, qui::add_saturated(left, width), top, qui::add_saturated(top, line_height)};
}

void CodeEditorWidget::emit_status_line(const GlyphRun& run, common::PixelRectangle placement) const {
  // The band is appended before the mode name so that the name lies over it.
  const common::PixelRectangle band{placement.x0, placement.x1, placement.y0,
                                    qui::add_saturated(placement.y0, font_face_metrics.height)};
  (void)qui::append_primitive(run.destination, {band, k_status_band_colour, run.clip_rectangle});
  // Text is placed by its baseline, hence the ascender added to the top of the band.
  emit_text(run, as_str(mode), k_mode_name_colour,
            TextCursor{placement.x0, qui::add_saturated(placement.y0, font_face_metrics.ascender)});
}

// ---------------------------------------------------------------------------------------------
// Widget operations

const qui::WidgetInterfaceVTable CodeEditorWidget::vtable{
    &CodeEditorWidget::calculate_minimum_dimensions,
    &qui::WidgetInterfaceVTable::default_place_recursively,
    &CodeEditorWidget::emit_primitives,
    &CodeEditorWidget::collect_glyph_keys,
    &CodeEditorWidget::destroy,
};

// Takes all the width the parent offers and asks for height by content: 6 lines with rows of 20
// need 140. As with the other table entries, `ptr` must point at a CodeEditorWidget, since the
// cast is unchecked.
common::PixelDimensions CodeEditorWidget::calculate_minimum_dimensions(const void* ptr,
                                                                       common::PixelDimensions parent_dimensions) {
  const auto& self = *static_cast<const CodeEditorWidget*>(ptr);
  // A row a line, and the status band's row.
  return {parent_dimensions.width, offset_by_cells(0, cells_of(self.lines.size()) + 1, self.font_face_metrics.height)};
}

void CodeEditorWidget::emit_primitives(const void* ptr, const qui::WidgetBase& base_widget,
                                       std::pmr::vector<qui::Primitive>& destination,
                                       const text::GlyphCache& glyph_cache,
                                       common::PixelRectangle widget_clip_rectangle) {
  const auto& self = *static_cast<const CodeEditorWidget*>(ptr);
  // The rectangle comes from the layout pass, which therefore has to run before drawing.
  const common::PixelRectangle placement = base_widget.cached_placement;
  const GlyphRun run{destination, glyph_cache, self.font_face_id, self.text_size_pixels,
                     placement.minimum(widget_clip_rectangle)};
  // A box or band without room is dropped, and the rest is still drawn.
  (void)qui::append_primitive(destination, {self.cursor_box(placement), k_cursor_box_colour, run.clip_rectangle});
  // Box and band go in ahead of the lines, so the text is drawn over the cursor box.
  self.emit_status_line(run, placement);
  // Line i sits on row i + 1, below the band. One walk over the tokens serves every line: it
  // never goes back, so the pass visits each token once.
  const std::int32_t first_baseline = qui::add_saturated(placement.y0, self.font_face_metrics.ascender);
  TokenStore::LineIterator tokens(self.token_store);
  for (std::size_t i = 0; i < self.lines.size(); ++i) {
    const TextCursor pen{placement.x0, offset_by_cells(first_baseline, cells_of(i) + 1, self.font_face_metrics.height)};
    self.lines[i].emit_primitives(run, i, pen, tokens);
  }
}

void CodeEditorWidget::collect_glyph_keys(const void* ptr, qui::GlyphKeySet& destination) {
  const auto& self = *static_cast<const CodeEditorWidget*>(ptr);
  // The mode names are plain ASCII, so each byte is a code point. Just the current mode's name is
  // collected, so the keys have to be gathered again after a mode change.
  for (const char letter : as_str(self.mode))
    (void)destination.insert(glyph_key_of(self.font_face_id, self.text_size_pixels,
                                          static_cast<unsigned char>(letter)));  // no room: left out
  for (const CodeLine& line : self.lines)
    line.collect_glyph_keys(self.font_face_id, self.text_size_pixels, destination);
}

void CodeEditorWidget::destroy(void* ptr, std::pmr::memory_resource& allocator) {
  // The destructor gives back the tokens, every line's bytes and the line list.
  qui::release_record<CodeEditorWidget>(ptr, allocator);
}

}  // namespace vell::code_editor_widget
