// The code editor as a widget: its minimum size, the exact primitives of a small editor drawn
// from a made-up glyph cache (cursor box, status band, the mode name over its shadow, glyphs
// coloured by token), missing glyphs, invalid lines, appends without room, the glyph keys, the
// colours of the initial program as drawn, and the editor in the start-up tree of a real
// qui::Context, destroyed through the store.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <SDL2/SDL_keycode.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "allocator.hpp"
#include "code_editor_widget.hpp"
#include "log.hpp"
#include "qui.hpp"
#include "qui/start_up_tree.hpp"
#include "support/capture_stderr.hpp"
#include "support/initial_program.hpp"
#include "support/qui_fixtures.hpp"

using namespace vell;
using code_editor_widget::CodeEditorMode;
using code_editor_widget::CodeEditorWidget;
using code_editor_widget::CodeLine;
using code_editor_widget::EditorCursor;
using code_editor_widget::Shift;
using common::Colour;
using common::PixelDimensions;
using common::PixelRectangle;
using compiler::tokeniser::TokenStore;

namespace {

constexpr std::int32_t k_max = std::numeric_limits<std::int32_t>::max();

// The made-up face the small editors draw with: line height 20, ascender 15, cells 9 wide (odd,
// so half a cell rounds down).
constexpr text::FontFaceMetrics k_metrics{text::FontFaceId{1}, 18, 15, -5, 20, 9};
constexpr std::int32_t k_cell = 9;

// The colours a glyph or rectangle can have, by the letter the tests write them with; a
// token's colour takes the letter of k_initial_program_coverage.
struct NamedColour {
  char letter;
  Colour colour;
};
constexpr NamedColour k_colours[] = {
    {'D', {0.0f, 0.7f, 1.0f, 1.0f}},  // label definition
    {'O', {0.0f, 0.6f, 0.9f, 1.0f}},  // operator
    {'N', {1.0f, 0.0f, 1.0f, 1.0f}},  // numeric literal
    {'I', {1.0f, 1.0f, 0.0f, 1.0f}},  // identifier
    {'L', {1.0f, 0.0f, 0.0f, 1.0f}},  // label
    {'C', {0.4f, 0.4f, 0.4f, 1.0f}},  // comment
    {'.', {0.8f, 0.8f, 0.8f, 1.0f}},  // no token; the mode name
    {'s', {0.3f, 0.3f, 0.3f, 1.0f}},  // the mode name's shadow; the cursor box
    {'b', {0.2f, 0.2f, 0.2f, 1.0f}},  // the status band
};

Colour colour(char letter) {
  for (const NamedColour& named : k_colours)
    if (named.letter == letter) return named.colour;
  ADD_FAILURE() << "no colour " << letter;
  return {};
}

char letter_of(Colour c) {
  for (const NamedColour& named : k_colours)
    if (named.colour.equals(c)) return named.letter;
  return '?';
}

text::GlyphKey key(std::uint32_t code) { return {text::FontFaceId{1}, 18, code}; }

// A primitive as the tests compare it: a filled rectangle, or a glyph (its key) in a colour.
struct Drawn {
  PixelRectangle rectangle;
  char colour;                         // a letter of k_colours
  std::optional<std::uint32_t> glyph;  // the character, face 1 at 18 pixels; none for a rectangle
  PixelRectangle clip;

  friend bool operator==(const Drawn&, const Drawn&) = default;
};

void PrintTo(const Drawn& d, std::ostream* out) {
  *out << "{[" << d.rectangle.x0 << ", " << d.rectangle.x1 << "] x [" << d.rectangle.y0 << ", " << d.rectangle.y1
       << "] '" << d.colour << "' ";
  if (d.glyph)
    *out << "glyph " << *d.glyph;
  else
    *out << "rectangle";
  *out << " clip [" << d.clip.x0 << ", " << d.clip.x1 << "] x [" << d.clip.y0 << ", " << d.clip.y1 << "]}";
}

Drawn drawn(const qui::Primitive& primitive) {
  if (const auto* glyph = std::get_if<qui::PrimitiveGlyph>(&primitive.content)) {
    EXPECT_EQ(glyph->key.font_face_id, text::FontFaceId{1});
    EXPECT_EQ(glyph->key.pixel_height, 18u);
    return {primitive.rectangle, letter_of(glyph->colour), glyph->key.char_code, primitive.clip_rectangle};
  }
  return {primitive.rectangle, letter_of(std::get<Colour>(primitive.content)), std::nullopt, primitive.clip_rectangle};
}

std::vector<Drawn> drawn(std::span<const qui::Primitive> primitives) {
  std::vector<Drawn> out;
  for (const qui::Primitive& primitive : primitives) out.push_back(drawn(primitive));
  return out;
}

// Each printable ASCII character of face 1 at 18 pixels, with made-up metrics: capitals 7 × 10
// advancing 8, the space empty advancing 6, 'j' reaching below the baseline and left of the
// pen, the rest 5 × 8 advancing 6.
void add_made_up_glyphs(text::GlyphCache& cache, std::string_view leave_out = "") {
  for (std::uint32_t c = ' '; c <= '~'; ++c) {
    if (leave_out.find(static_cast<char>(c)) != std::string_view::npos) continue;
    text::GlyphMetrics metrics{5, 8, 0, -8, 6};
    if (c >= 'A' && c <= 'Z') metrics = {7, 10, 1, -10, 8};
    if (c == ' ') metrics = {0, 0, 0, 0, 6};
    if (c == 'j') metrics = {4, 10, -1, -7, 5};
    fixtures::add_glyph(cache, key(c), metrics);
  }
}

// The real face the program draws the editor with, the toolkit's context and glyph cache, and
// the leak check at the end (fixtures::ToolkitTest).
class EditorDrawing : public fixtures::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    fira_code =
        MUST(text::FontFace::create(VELL_RESOURCE_DIR "/fonts/FiraCode-Bold.ttf", library, text::FontFaceId{1}));
  }
  void TearDown() override {
    fira_code.destroy();
    if (library != nullptr) FT_Done_FreeType(library);
    ToolkitTest::TearDown();
  }

  // An editor of the made-up face holding `texts`, tokenised, with the cursor and mode given.
  CodeEditorWidget make_editor(const std::vector<std::string>& texts, EditorCursor cursor = {0, 0},
                               CodeEditorMode mode = CodeEditorMode::Normal) {
    CodeEditorWidget editor = MUST(CodeEditorWidget::create(gpa, 18, fira_code));
    editor.lines.clear();
    for (const std::string& text : texts) editor.lines.push_back(MUST(CodeLine::from_text(gpa, text)));
    editor.token_store = MUST(TokenStore::tokenise(gpa, editor.lines));
    editor.font_face_metrics = k_metrics;
    editor.standard_cell_width_pixels = k_cell;
    editor.cursor = cursor;
    editor.mode = mode;
    return editor;
  }

  // Through the kind's table, as the store calls it.
  std::vector<Drawn> emit(const CodeEditorWidget& editor, PixelRectangle placement, PixelRectangle widget_clip) {
    std::pmr::vector<qui::Primitive> out(&gpa);
    emit_into(out, editor, placement, widget_clip);
    return drawn(out);
  }
  void emit_into(std::pmr::vector<qui::Primitive>& out, const CodeEditorWidget& editor, PixelRectangle placement,
                 PixelRectangle widget_clip) {
    qui::WidgetBase base;
    base.cached_placement = placement;
    CodeEditorWidget::vtable.emit_primitives_fn(&editor, base, out, glyph_cache, widget_clip);
  }
  std::vector<text::GlyphKey> collect(const CodeEditorWidget& editor) {
    qui::GlyphKeySet keys(gpa);
    CodeEditorWidget::vtable.collect_glyph_keys_fn(&editor, keys);
    return {keys.items().begin(), keys.items().end()};
  }

  FT_Library library = nullptr;
  text::FontFace fira_code;
};

// Three rows of 20 from (10, 20); the widget clip cuts it at x = 300.
constexpr PixelRectangle k_placement{10, 410, 20, 80};
constexpr PixelRectangle k_widget_clip{0, 300, 0, 600};
constexpr PixelRectangle k_clip{10, 300, 20, 80};  // the editor clip: the placement within it

// ---------------------------------------------------------------------------------------------
// Emission

TEST_F(EditorDrawing, TwoLinesGiveTheBoxTheBandTheModeNameAndTheColouredGlyphsInOrder) {
  add_made_up_glyphs(glyph_cache);
  const CodeEditorWidget editor = make_editor({"a: 1", "jmp #"}, {1, 2});
  CaptureStderr capture;
  const std::vector<Drawn> out = emit(editor, k_placement, k_widget_clip);
  EXPECT_EQ(capture.finish(), "");
  const std::vector<Drawn> expected{
      {{28, 37, 60, 80}, 's', std::nullopt, k_clip},   // cursor box: column 2, row 1 + line 1
      {{10, 410, 20, 40}, 'b', std::nullopt, k_clip},  // the band over the top row
      // "NORMAL" from (10, 35): each shadow 3 right and 3 down, just before its glyph
      {{14, 21, 28, 38}, 's', 'N', k_clip},
      {{11, 18, 25, 35}, '.', 'N', k_clip},
      {{22, 29, 28, 38}, 's', 'O', k_clip},
      {{19, 26, 25, 35}, '.', 'O', k_clip},
      {{30, 37, 28, 38}, 's', 'R', k_clip},
      {{27, 34, 25, 35}, '.', 'R', k_clip},
      {{38, 45, 28, 38}, 's', 'M', k_clip},
      {{35, 42, 25, 35}, '.', 'M', k_clip},
      {{46, 53, 28, 38}, 's', 'A', k_clip},
      {{43, 50, 25, 35}, '.', 'A', k_clip},
      {{54, 61, 28, 38}, 's', 'L', k_clip},
      {{51, 58, 25, 35}, '.', 'L', k_clip},
      // line 0 on the baseline y = 55: a label definition, its colon and the space uncovered
      {{10, 15, 47, 55}, 'D', 'a', k_clip},
      {{16, 21, 47, 55}, '.', ':', k_clip},
      {{22, 22, 55, 55}, '.', ' ', k_clip},
      {{28, 33, 47, 55}, 'N', '1', k_clip},
      // line 1 on y = 75, without shadows
      {{9, 13, 68, 78}, 'O', 'j', k_clip},
      {{15, 20, 67, 75}, 'O', 'm', k_clip},
      {{21, 26, 67, 75}, 'O', 'p', k_clip},
      {{27, 27, 75, 75}, '.', ' ', k_clip},
      {{33, 38, 67, 75}, 'C', '#', k_clip},
  };
  EXPECT_EQ(out, expected);
}

struct BoxCase {
  const char* name;
  EditorCursor cursor;
  CodeEditorMode mode;
  PixelRectangle expected;
};

void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

class CursorBox : public EditorDrawing, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(CursorBox, StandsOnItsCell) {
  add_made_up_glyphs(glyph_cache);
  const BoxCase& c = GetParam();
  const CodeEditorWidget editor = make_editor({"a: 1", "jmp #"}, c.cursor, c.mode);
  const std::vector<Drawn> out = emit(editor, k_placement, k_widget_clip);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), (Drawn{c.expected, 's', std::nullopt, k_clip}));
}

INSTANTIATE_TEST_SUITE_P(
    Editor, CursorBox,
    ::testing::Values(BoxCase{"NormalIsACellWide", {0, 0}, CodeEditorMode::Normal, {10, 19, 40, 60}},
                      BoxCase{"InsertIsHalfAnOddCellRoundedDown", {0, 0}, CodeEditorMode::Insert, {10, 14, 40, 60}},
                      BoxCase{"InsertOnePastTheLastByte", {0, 4}, CodeEditorMode::Insert, {46, 50, 40, 60}},
                      BoxCase{"SecondLine", {1, 2}, CodeEditorMode::Insert, {28, 32, 60, 80}},
                      // A cursor far past any line stops at the edge of the range instead of
                      // wrapping round onto the screen.
                      BoxCase{
                          "HugeCursorSaturates", {k_max, k_max}, CodeEditorMode::Normal, {k_max, k_max, k_max, k_max}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EditorDrawing, AMissingGlyphIsReportedAndTheNextTakesItsPlace) {
  add_made_up_glyphs(glyph_cache, "O:");
  const CodeEditorWidget editor = make_editor({"a: 1"});
  CaptureStderr capture;
  const std::vector<Drawn> out = emit(editor, k_placement, k_widget_clip);
  EXPECT_EQ(fixtures::log_lines(capture.finish()),
            (std::vector<std::string>{
                fixtures::error_line("code_editor_widget.cpp", "emit_text",
                                     "Could not find glyph: text.GlyphKey{ .font_face_id = text.FontFaceId{ .index = 1 "
                                     "}, .pixel_height = 18, .char_code = 79 } in glyph cache"),
                fixtures::error_line("code_editor_widget.cpp", "emit_text_with_colour_lookup",
                                     "Could not find glyph: text.GlyphKey{ .font_face_id = text.FontFaceId{ .index = 1 "
                                     "}, .pixel_height = 18, .char_code = 58 } in glyph cache")}));
  // Neither the O nor its shadow: R stands where O would have. The colon's place goes to the
  // space, and the digit keeps its token's colour.
  const std::vector<Drawn> expected_tail{
      {{22, 29, 28, 38}, 's', 'R', k_clip}, {{19, 26, 25, 35}, '.', 'R', k_clip}, {{30, 37, 28, 38}, 's', 'M', k_clip},
      {{27, 34, 25, 35}, '.', 'M', k_clip}, {{38, 45, 28, 38}, 's', 'A', k_clip}, {{35, 42, 25, 35}, '.', 'A', k_clip},
      {{46, 53, 28, 38}, 's', 'L', k_clip}, {{43, 50, 25, 35}, '.', 'L', k_clip}, {{10, 15, 47, 55}, 'D', 'a', k_clip},
      {{16, 16, 55, 55}, '.', ' ', k_clip}, {{22, 27, 47, 55}, 'N', '1', k_clip},
  };
  ASSERT_EQ(out.size(), 4 + expected_tail.size());
  EXPECT_EQ(std::vector(out.begin() + 4, out.end()), expected_tail);
}

// An invalid line is logged on every emission and every key collection and left out; its
// neighbours are drawn on their own rows. The walk passes over whatever tokens the store holds
// for the skipped line: those of an earlier text (a stale store), or none after the editor's
// failed re-tokenisation.
TEST_F(EditorDrawing, AnInvalidLineIsSkippedAndItsNeighboursAreDrawn) {
  add_made_up_glyphs(glyph_cache);
  const std::vector<std::string> texts{"ab", "c\xC3", "mov d"};
  struct Case {
    const char* name;
    bool retokenise;      // otherwise the tokens are those of the lines before line 1 broke
    const char* colours;  // of "ab" and "mov d"
  };
  for (const Case& c : {Case{"StaleTokens", false, "IIOOO.I"}, Case{"FailedRetokenisation", true, "......."}}) {
    SCOPED_TRACE(c.name);
    CodeEditorWidget editor = make_editor({"ab", "cd", "mov d"});
    editor.lines[1] = MUST(CodeLine::from_text(gpa, texts[1]));
    if (c.retokenise) {
      CaptureStderr quiet;  // the tokeniser's failure, logged by the model
      editor.recompile();
      quiet.finish();
      EXPECT_TRUE(editor.token_store.tokens.empty());
    }
    CaptureStderr capture;
    const std::vector<Drawn> out = emit(editor, {10, 410, 20, 100}, k_widget_clip);
    const std::vector<text::GlyphKey> keys = collect(editor);
    EXPECT_EQ(fixtures::log_lines(capture.finish()),
              (std::vector<std::string>{
                  fixtures::error_line("code_editor_widget.cpp", "emit_text_with_colour_lookup",
                                       "attempting to decode invalid utf8, error: error.InvalidUtf8, string: 'c\xC3'"),
                  fixtures::error_line("code_editor_widget.cpp", "collect_glyph_keys", "Invalid utf8 string: c\xC3")}));
    const std::vector<Drawn> lines(out.begin() + 14, out.end());  // after the box, band and name
    const std::string_view text = "abmov d";
    ASSERT_EQ(lines.size(), text.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(lines[i].glyph, static_cast<std::uint32_t>(text[i]));
      EXPECT_EQ(lines[i].colour, c.colours[i]);
    }
    EXPECT_EQ(lines[0].rectangle.y1, 55) << "line 0 on row 1";
    EXPECT_EQ(lines[2].rectangle.y1, 95) << "line 2 on row 3, the skipped line's row left empty";
    std::vector<text::GlyphKey> expected_keys;
    for (char k : std::string_view("NORMALabmov d")) expected_keys.push_back(key(static_cast<unsigned char>(k)));
    EXPECT_EQ(keys, expected_keys);
  }
}

struct RoomCase {
  const char* name;
  std::size_t room;  // primitives the list has room for; growing it fails once
  std::vector<std::string> expected;
};

void PrintTo(const RoomCase& c, std::ostream* out) { *out << c.name; }

class WithoutRoom : public EditorDrawing, public ::testing::WithParamInterface<RoomCase> {};

// A primitive the list cannot take is dropped and the rest is drawn. For the mode name, a
// shadow without room takes its glyph with it; either way the pen stays, so the next letter
// stands in the dropped one's place.
TEST_P(WithoutRoom, PrimitivesAreDroppedAndThePenStays) {
  add_made_up_glyphs(glyph_cache);
  const RoomCase& c = GetParam();
  const CodeEditorWidget editor = make_editor({"a"});
  std::pmr::vector<qui::Primitive> out(&gpa);
  out.reserve(c.room);
  gpa.fail_allocation_after(0);
  CaptureStderr capture;
  emit_into(out, editor, k_placement, k_widget_clip);
  EXPECT_EQ(capture.finish(), "");
  gpa.fail_allocation_after(-1);
  std::vector<std::string> summary;  // "box", "band", then a shadow as "_N@14", a glyph as "N@11"
  for (const Drawn& d : drawn(out)) {
    if (!d.glyph)
      summary.push_back(d.colour == 'b' ? "band" : "box");
    else
      summary.push_back((d.colour == 's' ? "_" : "") + std::string(1, static_cast<char>(*d.glyph)) + "@" +
                        std::to_string(d.rectangle.x0));
  }
  EXPECT_EQ(summary, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Editor, WithoutRoom,
                         ::testing::Values(RoomCase{"TheBox",
                                                    0,
                                                    {"band", "_N@14", "N@11", "_O@22", "O@19", "_R@30", "R@27", "_M@38",
                                                     "M@35", "_A@46", "A@43", "_L@54", "L@51", "a@10"}},
                                           RoomCase{"AShadow",
                                                    2,
                                                    {"box", "band", "_O@14", "O@11", "_R@22", "R@19", "_M@30", "M@27",
                                                     "_A@38", "A@35", "_L@46", "L@43", "a@10"}},
                                           RoomCase{"AGlyph",
                                                    3,
                                                    {"box", "band", "_N@14", "_O@14", "O@11", "_R@22", "R@19", "_M@30",
                                                     "M@27", "_A@38", "A@35", "_L@46", "L@43", "a@10"}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Minimum size and keys

TEST_F(EditorDrawing, TheMinimumIsTheParentWidthAndARowALinePlusTheStatusRow) {
  struct Case {
    const char* name;
    std::size_t lines;
    std::int32_t line_height;
    PixelDimensions expected;
  };
  for (const Case& c : {Case{"NoLines", 0, 20, {300, 20}}, Case{"TwoLines", 2, 20, {300, 60}},
                        Case{"TooHighStopsAtTheRange", 2, 1 << 30, {300, k_max}}}) {
    SCOPED_TRACE(c.name);
    CodeEditorWidget editor = make_editor(std::vector<std::string>(c.lines, "x"));
    editor.font_face_metrics.height = c.line_height;
    EXPECT_EQ(CodeEditorWidget::vtable.calculate_minimum_dimensions_fn(&editor, {300, 7}), c.expected);
  }
}

// With every line deleted, one row: the box stands on row 1, wholly outside the placement and
// so clipped away, above the band and the mode name.
TEST_F(EditorDrawing, WithoutLinesOnlyTheBoxTheBandAndTheModeNameAreDrawn) {
  add_made_up_glyphs(glyph_cache);
  const CodeEditorWidget editor = make_editor({});
  const PixelRectangle one_row{10, 410, 20, 40};
  const std::vector<Drawn> out = emit(editor, one_row, k_widget_clip);
  ASSERT_EQ(out.size(), 14u);
  const PixelRectangle clip{10, 300, 20, 40};
  EXPECT_EQ(out[0], (Drawn{{10, 19, 40, 60}, 's', std::nullopt, clip}));
  EXPECT_GE(out[0].rectangle.y0, out[0].clip.y1) << "nothing of the box is inside the clip";
  EXPECT_EQ(out[1], (Drawn{one_row, 'b', std::nullopt, clip}));
  EXPECT_EQ(out[13].glyph, std::optional<std::uint32_t>('L'));
}

TEST_F(EditorDrawing, KeysComeModeNameFirstThenTheTextInReadingOrderWithoutRepeats) {
  const CodeEditorWidget editor = make_editor({"aNa", "", "b\xE2\x82\xAC a"}, {0, 0}, CodeEditorMode::Insert);
  std::vector<text::GlyphKey> expected;
  for (char c : std::string_view("INSERTab")) expected.push_back(key(static_cast<unsigned char>(c)));
  expected.push_back(key(0x20AC));
  expected.push_back(key(' '));
  EXPECT_EQ(collect(editor), expected);
  // Without room the keys are left out, silently.
  gpa.fail_all_allocations(true);
  CaptureStderr capture;
  const std::vector<text::GlyphKey> none = collect(editor);
  EXPECT_EQ(capture.finish(), "");
  gpa.fail_all_allocations(false);
  EXPECT_TRUE(none.empty());
}

// ---------------------------------------------------------------------------------------------
// The initial program

class FreshEditor : public EditorDrawing {
 protected:
  void SetUp() override {
    EditorDrawing::SetUp();
    add_made_up_glyphs(glyph_cache);
    metrics = MUST(fira_code.get_metrics(18));
  }
  text::FontFaceMetrics metrics;
};

TEST_F(FreshEditor, IsFifteenRowsHighWithTheBoxOnTheFirstTextRow) {
  const CodeEditorWidget editor = MUST(CodeEditorWidget::create(gpa, 18, fira_code));
  const std::int32_t lh = metrics.height;
  EXPECT_EQ(CodeEditorWidget::vtable.calculate_minimum_dimensions_fn(&editor, {800, 600}),
            (PixelDimensions{800, 15 * lh}));
  const PixelRectangle placement{0, 800, 0, 15 * lh};
  const std::vector<Drawn> out = emit(editor, placement, {0, 800, 0, 600});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], (Drawn{{0, editor.standard_cell_width_pixels, lh, 2 * lh}, 's', std::nullopt, placement}));
}

// Every glyph of the initial program in the colour of the token that covers it, one letter a
// byte: the spaces between tokens and a label definition's colon uncovered, the whole comment
// in the comment colour, the colon of a label reference uncovered and its word in red.
TEST_F(FreshEditor, DrawsTheInitialProgramInItsTokensColours) {
  const CodeEditorWidget editor = MUST(CodeEditorWidget::create(gpa, 18, fira_code));
  const std::int32_t lh = metrics.height;
  const std::vector<Drawn> out = emit(editor, {0, 800, 0, 15 * lh}, {0, 800, 0, 600});
  std::vector<std::string> colours;
  std::size_t next = 14;  // after the box, the band and "NORMAL"
  for (const std::string& line : k_initial_program) {
    std::string line_colours;
    for (char c : line) {
      ASSERT_LT(next, out.size());
      EXPECT_EQ(out[next].glyph, static_cast<std::uint32_t>(c));
      line_colours.push_back(out[next++].colour);
    }
    colours.push_back(line_colours);
  }
  EXPECT_EQ(next, out.size());
  EXPECT_EQ(colours, k_initial_program_coverage);  // a colour letter a byte, as the tokens cover them
}

// ---------------------------------------------------------------------------------------------
// In the widget store

// The start-up tree: the three text lines in face 0, the editor as the fourth child, the root
// container over the four.
TEST_F(FreshEditor, JoinsTheStartUpTreeBelowTheTextLinesAndIsDrawnOnce) {
  text::FontFace roboto =
      MUST(text::FontFace::create(VELL_RESOURCE_DIR "/fonts/Roboto-Regular.ttf", library, text::FontFaceId{0}));
  for (std::uint32_t size : {30u, 20u, 10u})
    for (std::uint32_t c = ' '; c <= '~'; ++c)
      fixtures::add_glyph(glyph_cache, {text::FontFaceId{0}, size, c}, {5, 5, 1, -5, 6});
  std::int32_t lines_height = 0;
  for (std::int32_t size : {30, 20, 10}) lines_height += MUST(roboto.get_metrics(size)).height;

  const qui::StartUpTextLines lines = MUST(qui::add_start_up_text_lines(qui, roboto));
  CodeEditorWidget record = MUST(CodeEditorWidget::create(gpa, 18, fira_code));
  const std::int32_t cell = record.standard_cell_width_pixels;
  const qui::WidgetId editor =
      MUST(qui.widget_store.add_widget(qui, std::move(record), qui::start_up_code_editor_base()));
  const std::array children{lines.text_line_1, lines.text_line_2, lines.text_line_3, editor};
  const qui::WidgetId root = MUST(qui::add_start_up_root(qui, gpa, children));
  qui.widget_store.set_root_widget(root);
  qui.resize_viewport({800, 600});
  EXPECT_EQ(editor.index, 3u);
  EXPECT_EQ(MUST(editor.get())->vtable, &CodeEditorWidget::vtable);

  CaptureStderr capture;
  const std::span<const text::GlyphKey> keys = qui.collect_glyph_keys();
  qui.place_widgets();
  const std::span<const qui::Primitive> primitives = qui.widget_store.emit_primitives(glyph_cache, {800, 600});
  EXPECT_EQ(capture.finish(), "");

  // Placed at its minimum size below the three lines, as wide as the root.
  const std::int32_t lh = metrics.height;
  const PixelRectangle placement{0, 800, lines_height, lines_height + 15 * lh};
  EXPECT_EQ(MUST(editor.get())->base.cached_placement, placement);
  EXPECT_EQ(MUST(root.get())->base.cached_placement, (PixelRectangle{0, 800, 0, placement.y1}));

  // The editor's keys follow the lines' keys, "NORMAL" first.
  std::vector<text::GlyphKey> editor_keys;
  for (const text::GlyphKey& k : keys)
    if (k.font_face_id == text::FontFaceId{1}) editor_keys.push_back(k);
  ASSERT_GE(editor_keys.size(), 6u);
  EXPECT_EQ(keys.front().font_face_id, text::FontFaceId{0});
  EXPECT_EQ(std::vector(editor_keys.begin(), editor_keys.begin() + 6),
            (std::vector{key('N'), key('O'), key('R'), key('M'), key('A'), key('L')}));

  // Its underlay, then its own content, once: the box, the band, the name's twelve glyphs and a
  // glyph for every byte of the program, clipped to the placement within the screen.
  std::size_t underlay = primitives.size();
  for (std::size_t i = 0; i < primitives.size(); ++i)
    if (const auto* c = std::get_if<Colour>(&primitives[i].content); c && c->equals({0.1f, 0.1f, 0.1f, 1.0f}))
      underlay = i;
  ASSERT_LT(underlay + 1, primitives.size());
  EXPECT_EQ(primitives[underlay].rectangle, placement);
  const PixelRectangle clip = placement.minimum({0, 800, 0, 600});
  EXPECT_EQ(drawn(primitives[underlay + 1]),
            (Drawn{{0, cell, lines_height + lh, lines_height + 2 * lh}, 's', std::nullopt, clip}));
  // Every other widget's content once too: the three lines' glyphs.
  std::size_t glyphs_of_face[2] = {0, 0};
  std::size_t boxes = 0;
  for (const qui::Primitive& p : primitives) {
    if (const auto* g = std::get_if<qui::PrimitiveGlyph>(&p.content)) ++glyphs_of_face[g->key.font_face_id.index];
    if (const auto* c = std::get_if<Colour>(&p.content); c && c->equals(colour('s'))) ++boxes;
  }
  std::size_t program_bytes = 0;
  for (const std::string& line : k_initial_program) program_bytes += line.size();
  EXPECT_EQ(glyphs_of_face[1], 12 + program_bytes);
  EXPECT_EQ(boxes, 1u);
  EXPECT_EQ(glyphs_of_face[0], std::string_view("Hello this is text line 1").size() +
                                   std::string_view("G'day my friends, this is text line 2.").size() +
                                   std::string_view("Well, I suppose this is text line 3").size());

  // A key reaches the stored editor through its handle, as the shell routes it, and the next
  // frame shows it: j moves the box down a row.
  EXPECT_TRUE(MUST(editor.get())->downcast<CodeEditorWidget>().handle_keydown_input(SDLK_j, Shift::Released));
  qui.collect_glyph_keys();
  qui.place_widgets();
  const std::span<const qui::Primitive> next_frame = qui.widget_store.emit_primitives(glyph_cache, {800, 600});
  ASSERT_LT(underlay + 1, next_frame.size());
  EXPECT_EQ(next_frame[underlay + 1].rectangle,
            (PixelRectangle{0, cell, lines_height + 2 * lh, lines_height + 3 * lh}));
}

// The store owns the record from add_widget on and gives back all of it, lines and tokens
// included, through the kind's destroy; a record the store could not take is released with the
// failed call.
TEST_F(EditorDrawing, TheStoreReleasesTheEditorAndEverythingItOwns) {
  {
    CodeEditorWidget record = MUST(CodeEditorWidget::create(gpa, 18, fira_code));
    gpa.fail_all_allocations(true);
    const Result<qui::WidgetId> refused =
        qui.widget_store.add_widget(qui, std::move(record), qui::start_up_code_editor_base());
    gpa.fail_all_allocations(false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::OutOfMemory);
  }
  EXPECT_EQ(gpa.live_blocks(), 0u);
  EXPECT_TRUE(qui.widget_store.widgets.empty());

  CodeEditorWidget record = MUST(CodeEditorWidget::create(gpa, 18, fira_code));
  MUST(qui.widget_store.add_widget(qui, std::move(record), qui::start_up_code_editor_base()));
  EXPECT_GT(gpa.live_blocks(), 0u);
  qui.destroy();
  EXPECT_EQ(gpa.live_blocks(), 0u);
}

}  // namespace
