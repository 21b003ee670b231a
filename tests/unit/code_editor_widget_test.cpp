// The code editor's model: creation, the key table of both modes, typed text and which of it the
// shell types, edits that fail for want of memory, a cursor off its line, and a long random
// session that checks the invariants after every step.

#include "code_editor_widget.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_keycode.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "common/utf8.hpp"
#include "log.hpp"
#include "support/capture_stderr.hpp"
#include "support/initial_program.hpp"
#include "support/log_lines.hpp"

namespace vell::code_editor_widget {

// GoogleTest finds PrintTo by argument-dependent lookup, so this overload must stay outside the
// unnamed namespace below. Inside it the lookup would miss it, and a failed EXPECT_EQ on a cursor
// would print raw bytes instead of "(1, 3)".
void PrintTo(const EditorCursor& cursor, std::ostream* out) {
  *out << "(" << cursor.line << ", " << cursor.character << ")";
}
// Failed comparisons show the same word that as_str gives, such as NORMAL or INSERT.
void PrintTo(CodeEditorMode mode, std::ostream* out) { *out << as_str(mode); }

namespace {

using compiler::tokeniser::Token;
using compiler::tokeniser::TokenStore;
using Lines = std::vector<std::string>;

// The case tables below use these four names as their mode and Shift columns.
constexpr CodeEditorMode N = CodeEditorMode::Normal;
constexpr CodeEditorMode I = CodeEditorMode::Insert;
constexpr Shift U = Shift::Released;
constexpr Shift S = Shift::Held;

// Copies each line's bytes into a string of its own, so the result can be compared with literals
// and does not change when the editor is edited or destroyed afterwards.
Lines texts_of(const CodeEditorWidget& editor) {
  Lines texts;
  for (const CodeLine& line : editor.lines) texts.emplace_back(line.view());
  return texts;
}

// The copy outlives the store it came from; invariants_hold relies on this when it passes a
// temporary store.
std::vector<Token> tokens_of(const TokenStore& store) { return {store.tokens.begin(), store.tokens.end()}; }

// How many times the tokens were dumped: each dump of a non-empty store starts at token 0.
int token_dumps(const std::string& log) {
  // The word "token " right before the 0 keeps "token 10 tag:" or "token 20 tag:" from matching.
  // An empty store prints no token 0, so re-tokenising an editor without lines counts as zero
  // dumps.
  const std::string first = "compiler/tokeniser.cpp:print - token 0 tag:";
  int count = 0;
  // The search resumes one byte after the last hit, so it moves forward every time and ends at
  // npos.
  for (std::size_t at = log.find(first); at != std::string::npos; at = log.find(first, at + 1)) ++count;
  return count;
}

// The cursor stands on a line (or at (0, 0) without lines), on a byte of it or one past its end,
// and the tokens are those of a fresh tokenisation (none while a line is not valid UTF-8).
::testing::AssertionResult invariants_hold(const CodeEditorWidget& editor) {
  // Returns an AssertionResult rather than a bool, so that a failed EXPECT_TRUE says which rule
  // broke and with what values. It changes nothing in the editor and can be called after any step.
  const EditorCursor cursor = editor.cursor;
  if (editor.lines.empty()) {
    // Without lines there is one legal position. A column left over from a deleted line, such as
    // (0, 2) after the last "efg" went, is reported here.
    if (cursor != EditorCursor{0, 0})
      return ::testing::AssertionFailure()
             << "cursor (" << cursor.line << ", " << cursor.character << ") without lines";
  } else {
    // The negative test comes first: cast to std::size_t, a line of -1 would become a huge number,
    // and the message would still be right but only by way of the wraparound. An index that passes
    // both tests is what makes the access to the line below valid.
    if (cursor.line < 0 || static_cast<std::size_t>(cursor.line) >= editor.lines.size())
      return ::testing::AssertionFailure() << "cursor line " << cursor.line << " of " << editor.lines.size();
    // Columns count bytes, not characters. On "efg" the columns 0 to 3 pass and 4 fails; column 3
    // is legal in both modes here, although Normal mode movement stops at 2.
    const auto length = editor.lines[static_cast<std::size_t>(cursor.line)].size();
    if (cursor.character < 0 || static_cast<std::size_t>(cursor.character) > length)
      return ::testing::AssertionFailure() << "cursor column " << cursor.character << " on a line of " << length;
  }
  // Stays empty when some line is not valid UTF-8, so the comparison below then demands that the
  // editor's store is empty too, not that it kept the tokens from before the bad edit.
  std::vector<Token> expected;
  if (std::all_of(editor.lines.begin(), editor.lines.end(),
                  [](const CodeLine& line) { return utf8::validate(line.view()); })) {
    // An allocator of its own keeps this check out of the fixture's block counts and away from a
    // failure armed on the editor's allocator. The fresh store and this allocator are both gone
    // before the comparison; the copied Token values remain.
    GeneralPurposeAllocator scratch;
    expected = tokens_of(MUST(TokenStore::tokenise(scratch, editor.lines)));
  }
  // Catches an edit that changed the lines but forgot to re-tokenise: the stored tokens would then
  // differ from those of the current text.
  if (tokens_of(editor.token_store) != expected)
    return ::testing::AssertionFailure() << "the tokens are not those of the lines";
  return ::testing::AssertionSuccess();
}

// A real face (FiraCode Bold, as the program uses), and separate allocators for the logger and
// the editor so leaks show.
class EditorTest : public ::testing::Test {
 protected:
  // Runs before each test and each case of a parameterised suite, so they all start with unused
  // allocators. An ASSERT that fails here skips the test body, but GoogleTest still calls
  // TearDown.
  void SetUp() override {
    log::set_allocator(&log_allocator_);
    ASSERT_EQ(FT_Init_FreeType(&library_), 0);
    // The face gets id 1, which the creation test expects to find again in the editor and uses in
    // its glyph key.
    auto face = text::FontFace::create(VELL_RESOURCE_DIR "/fonts/FiraCode-Bold.ttf", library_, text::FontFaceId{1});
    ASSERT_TRUE(face.has_value());
    face_ = std::move(*face);
  }
  // The order matters. The face goes before the library, because FT_Done_FreeType also frees the
  // faces that belong to it. The logger lets go of its allocator before that allocator is asked
  // for leaks. Editors are locals of the test bodies and are already destroyed by now.
  void TearDown() override {
    face_.destroy();
    // Null when SetUp stopped before FreeType was initialised.
    if (library_ != nullptr) FT_Done_FreeType(library_);
    log::set_allocator(nullptr);
    // deinit returns true when blocks are still allocated, hence EXPECT_FALSE.
    EXPECT_FALSE(log_allocator_.deinit());
    EXPECT_FALSE(allocator_.deinit()) << "the editor leaked";
  }

  // An editor holding `texts` (at exactly their capacity), tokenised, with the cursor and mode given.
  CodeEditorWidget make_editor(const Lines& texts, EditorCursor cursor, CodeEditorMode mode) {
    // Starts from a complete editor, so the font fields are filled in as in the program, and then
    // replaces the text, tokens, cursor and mode.
    CodeEditorWidget editor = MUST(CodeEditorWidget::create(allocator_, 18, face_));
    editor.lines.clear();
    for (const std::string& text : texts) editor.lines.push_back(MUST(CodeLine::from_text(allocator_, text)));
    // Removes the spare capacity that clear left behind. An edit that adds a line then has to grow
    // the list, and AllocationFailures counts on that: with free slots from the initial program,
    // splitting at the end of a line would not meet the one allocation its case lists.
    editor.lines.shrink_to_fit();
    // Must follow the last change to the lines, or invariants_hold would find tokens of the
    // initial program.
    editor.token_store = MUST(TokenStore::tokenise(allocator_, editor.lines));
    // Set as given, with no clamping, which lets EditsStayInsideTheLinesWhateverTheCursor start
    // from positions like (7, 2) or (0, -4).
    editor.cursor = cursor;
    editor.mode = mode;
    return editor;
  }

  // Kept apart from allocator_, so memory taken by log messages neither uses up the allocations
  // counted for an armed failure nor shows in the editor's live blocks.
  GeneralPurposeAllocator log_allocator_;
  GeneralPurposeAllocator allocator_;
  FT_Library library_ = nullptr;
  text::FontFace face_;
};

// ---------------------------------------------------------------------------------------------
// Creation

TEST_F(EditorTest, CreateHoldsTheInitialProgramTokenisedInNormalMode) {
  // Capturing starts before create, so that anything it logs is seen.
  CaptureStderr capture;
  const CodeEditorWidget editor = MUST(CodeEditorWidget::create(allocator_, 18, face_));
  EXPECT_EQ(capture.finish(), "");  // nothing logged on success
  EXPECT_EQ(texts_of(editor), k_initial_program);
  EXPECT_EQ(editor.lines.capacity(), 14u);
  EXPECT_EQ(editor.cursor, (EditorCursor{0, 0}));
  EXPECT_EQ(editor.mode, N);
  EXPECT_EQ(editor.font_face_id, text::FontFaceId{1});
  EXPECT_EQ(editor.text_size_pixels, 18);
  EXPECT_EQ(editor.font_face_metrics, MUST(face_.get_metrics(18)));
  // Renders a space with the same face and size to get the expected cell width independently: the
  // editor's standard cell is as wide as the advance of that glyph.
  text::GlyphData space = MUST(face_.render_glyph(allocator_, text::GlyphKey{text::FontFaceId{1}, 18, ' '}));
  EXPECT_EQ(editor.standard_cell_width_pixels, space.metrics.advance_x);
  EXPECT_GT(editor.standard_cell_width_pixels, 0);
  // The glyph was rendered with allocator_, so it has to be released before TearDown checks that
  // allocator.
  space.destroy();
  // The same 23 tokens, numbered 0 to 22, are dumped in MOnAFreshEditorDumpsTheTwentyThreeTokens;
  // a change to the initial program changes both tests.
  EXPECT_EQ(editor.token_store.tokens.size(), 23u);
  EXPECT_TRUE(invariants_hold(editor));
  EXPECT_EQ(as_str(editor.mode), "NORMAL");
  EXPECT_EQ(as_str(I), "INSERT");
}

// A failure inside the tokeniser is TokenisationFailed, whatever the tokeniser's own error;
// every other allocation failure is OutOfMemory; nothing is left either way.
TEST_F(EditorTest, CreateFailsWithoutLeavingAnything) {
  bool saw_tokenisation_failure = false;
  // Each round lets n allocations succeed and fails the next, so n = 0 fails the very first. The
  // loop has no fixed bound: it ends when n reaches the number of allocations that create makes
  // and create succeeds, which covers every failing point without knowing their count.
  for (std::int64_t n = 0;; ++n) {
    allocator_.fail_allocation_after(n);
    CaptureStderr capture;
    auto editor = CodeEditorWidget::create(allocator_, 18, face_);
    const std::string log = capture.finish();
    // A value of -1 disarms the failure, so it cannot hit an allocation outside create.
    allocator_.fail_allocation_after(-1);
    if (editor.has_value()) break;
    // Checked after a failure only; on success the loop has already ended, since a living editor
    // rightly holds blocks.
    EXPECT_EQ(allocator_.live_blocks(), 0u) << "after failing allocation " << n;
    if (editor.error() == Error::TokenisationFailed) {
      saw_tokenisation_failure = true;
      // Exactly one line is expected, from create itself. The plain OutOfMemory path below logs
      // nothing, and the caller can tell the two apart by the error alone.
      EXPECT_EQ(log_lines(log), Lines{error_line("code_editor_widget.cpp:create", "Failed to tokenise code")});
    } else {
      EXPECT_EQ(editor.error(), Error::OutOfMemory);
      EXPECT_EQ(log, "");
    }
  }
  // Guards the test itself: without it, a loop that never reached the tokeniser would pass with
  // half of the rule unchecked.
  EXPECT_TRUE(saw_tokenisation_failure);
}

// An error from the face comes out of create unchanged, neither turned into OutOfMemory nor into
// TokenisationFailed.
TEST_F(EditorTest, CreatePassesOnTheFaceError) {
  const text::FontFace no_face;  // FreeType refuses a face that is not there
  CaptureStderr capture;
  auto editor = CodeEditorWidget::create(allocator_, 18, no_face);
  // Ends the capture and drops the text; what is logged on this path is not part of the check.
  capture.finish();
  ASSERT_FALSE(editor.has_value());
  EXPECT_EQ(editor.error(), Error::Text_FtSetPixelSizesFailure);
  EXPECT_EQ(allocator_.live_blocks(), 0u);
}

TEST_F(EditorTest, MOnAFreshEditorDumpsTheTwentyThreeTokens) {
  CodeEditorWidget editor = MUST(CodeEditorWidget::create(allocator_, 18, face_));
  CaptureStderr capture;
  EXPECT_TRUE(editor.handle_keydown_input(SDLK_m, U));
  const Lines lines = log_lines(capture.finish());
  // An ASSERT, because the lines are indexed below: with fewer than 13 of them, lines[12] would
  // read past the end.
  ASSERT_EQ(lines.size(), 23u);
  const std::string where = "compiler/tokeniser.cpp:print";
  EXPECT_EQ(lines.front(),
            trace_line(where, "token 0 tag: compiler.tokeniser.Token.Tag.LabelDefinition, string: 'start'"));
  EXPECT_EQ(lines[12], trace_line(where, "token 12 tag: compiler.tokeniser.Token.Tag.Label, string: 'display'"));
  EXPECT_EQ(lines.back(), trace_line(where, "token 22 tag: compiler.tokeniser.Token.Tag.Identifier, string: 'start'"));
}

// ---------------------------------------------------------------------------------------------
// The key table

// One key, or several pressed one after the other (with the same Shift), on the same editor.
struct KeySequence {
  // The braces in keys{key} matter: they make a vector holding that one key. With parentheses it
  // would be a vector of `key` zeros, and a test for SDLK_x would press keycode 0 many times.
  KeySequence(std::int32_t key) : keys{key} {}  // not explicit: a single key reads as itself
  // Chosen for a braced list in the tables, so {SDLK_j, SDLK_k} presses j and then k.
  KeySequence(std::initializer_list<std::int32_t> sequence) : keys(sequence) {}
  std::vector<std::int32_t> keys;
};

// One row of the key table: the editor before, the keys, and everything that may differ
// afterwards. The fields are filled by position, so a new one in the middle shifts all the rows.
struct KeyCase {
  const char* name;
  Lines lines;
  EditorCursor cursor;
  CodeEditorMode mode;
  Shift shift;
  KeySequence keys;
  Lines lines_after;
  EditorCursor cursor_after;
  CodeEditorMode mode_after;
  // True also for keys that are recognised but do nothing in the mode, such as Tab in Normal mode;
  // false is for keys with no binding, such as w.
  bool consumed;  // each key of the sequence
  // The total over all keys of the sequence. It shows how often the key re-tokenised, which the
  // text alone cannot: Backspace at (0, 0) changes nothing and still counts 1.
  int token_dumps;
};

// Lives in the unnamed namespace because KeyCase does; GoogleTest then shows a failing row by
// name.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// Mixes the parameter into the fixture, so every row also goes through the leak checks of
// TearDown.
class Keys : public EditorTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, ActAsBound) {
  const KeyCase& c = GetParam();
  CodeEditorWidget editor = make_editor(c.lines, c.cursor, c.mode);
  // Started after make_editor, so what is logged while building the editor cannot be counted as a
  // dump of the key.
  CaptureStderr capture;
  // The keys share one editor, so later ones see the cursor left by earlier ones. From (0, 4), j
  // clamps to (1, 2) on "efg" and k then goes to (0, 2), not back to column 4: the wider column is
  // not remembered.
  for (const std::int32_t key : c.keys.keys) EXPECT_EQ(editor.handle_keydown_input(key, c.shift), c.consumed) << key;
  const std::string log = capture.finish();
  EXPECT_EQ(texts_of(editor), c.lines_after);
  EXPECT_EQ(editor.cursor, c.cursor_after);
  EXPECT_EQ(editor.mode, c.mode_after);
  EXPECT_EQ(token_dumps(log), c.token_dumps) << log;
  EXPECT_TRUE(invariants_hold(editor));
}

// Five and three bytes. In Normal mode movement stops on the last byte, column 4 or 2; in Insert
// mode the cursor may also stand at 5 or 3. Deleting with x does not clamp: on the last byte of
// "ab cd" it leaves "ab c" with the cursor at 4, one past the end, where another x joins the next
// line on.
const Lines k_two{"ab cd", "efg"};
// No lines at all, which differs from one empty line: {""} has a line to type into, this has none.
const Lines k_none{};

// clang-format off
INSTANTIATE_TEST_SUITE_P(NormalMode, Keys, ::testing::Values(
    KeyCase{"BackspaceRemovesTheByteBefore", k_two, {0, 2}, N, U, SDLK_BACKSPACE, {"a cd", "efg"}, {0, 1}, N, true, 1},
    KeyCase{"BackspaceAtColumnZeroJoinsUp", k_two, {1, 0}, N, U, SDLK_BACKSPACE, {"ab cdefg"}, {0, 5}, N, true, 1},
    KeyCase{"BackspaceAtTheStartStillRetokenises", k_two, {0, 0}, N, U, SDLK_BACKSPACE, k_two, {0, 0}, N, true, 1},
    KeyCase{"TabDoesNothing", k_two, {0, 2}, N, U, SDLK_TAB, k_two, {0, 2}, N, true, 0},
    KeyCase{"ReturnDoesNothing", k_two, {0, 2}, N, U, SDLK_RETURN, k_two, {0, 2}, N, true, 0},
    KeyCase{"KeypadEnterDoesNothing", k_two, {0, 2}, N, U, SDLK_KP_ENTER, k_two, {0, 2}, N, true, 0},
    KeyCase{"Return2DoesNothing", k_two, {0, 2}, N, U, SDLK_RETURN2, k_two, {0, 2}, N, true, 0},
    KeyCase{"EscapeClamps", k_two, {0, 5}, N, U, SDLK_ESCAPE, k_two, {0, 4}, N, true, 0},
    KeyCase{"DeleteRemovesTheByteAt", k_two, {0, 1}, N, U, SDLK_DELETE, {"a cd", "efg"}, {0, 1}, N, true, 1},
    KeyCase{"ShiftDeleteIsDelete", k_two, {0, 1}, N, S, SDLK_DELETE, {"a cd", "efg"}, {0, 1}, N, true, 1},
    KeyCase{"DeleteAtTheEndJoinsDown", k_two, {0, 5}, N, U, SDLK_DELETE, {"ab cdefg"}, {0, 5}, N, true, 1},
    KeyCase{"DeleteAtTheEndOfTheLastLine", k_two, {1, 3}, N, U, SDLK_DELETE, k_two, {1, 3}, N, true, 1},
    KeyCase{"XOnTheLastByteLeavesTheCursorPastTheEnd", k_two, {0, 4}, N, U, SDLK_x, {"ab c", "efg"}, {0, 4}, N, true, 1},
    KeyCase{"XPastTheEndJoinsDown", {"ab c", "efg"}, {0, 4}, N, U, SDLK_x, {"ab cefg"}, {0, 4}, N, true, 1},
    KeyCase{"XPastTheEndOfTheLastLine", k_two, {1, 3}, N, U, SDLK_x, k_two, {1, 3}, N, true, 1},
    KeyCase{"HMovesLeft", k_two, {0, 3}, N, U, SDLK_h, k_two, {0, 2}, N, true, 0},
    KeyCase{"HAtColumnZeroStays", k_two, {0, 0}, N, U, SDLK_h, k_two, {0, 0}, N, true, 0},
    KeyCase{"LeftMovesLeft", k_two, {0, 3}, N, U, SDLK_LEFT, k_two, {0, 2}, N, true, 0},
    KeyCase{"LMovesRight", k_two, {0, 2}, N, U, SDLK_l, k_two, {0, 3}, N, true, 0},
    KeyCase{"LStopsOnTheLastByte", k_two, {0, 4}, N, U, SDLK_l, k_two, {0, 4}, N, true, 0},
    KeyCase{"RightMovesRight", k_two, {0, 2}, N, U, SDLK_RIGHT, k_two, {0, 3}, N, true, 0},
    KeyCase{"JMovesDownAndClampsTheColumn", k_two, {0, 4}, N, U, SDLK_j, k_two, {1, 2}, N, true, 0},
    KeyCase{"JOnTheLastLineStays", k_two, {1, 1}, N, U, SDLK_j, k_two, {1, 1}, N, true, 0},
    KeyCase{"DownMovesDown", k_two, {0, 1}, N, U, SDLK_DOWN, k_two, {1, 1}, N, true, 0},
    KeyCase{"JThenKKeepsTheClampedColumn", k_two, {0, 4}, N, U, {SDLK_j, SDLK_k}, k_two, {0, 2}, N, true, 0},
    KeyCase{"DownThenUpKeepsTheClampedColumn", k_two, {0, 4}, N, U, {SDLK_DOWN, SDLK_UP}, k_two, {0, 2}, N, true, 0},
    KeyCase{"KMovesUp", k_two, {1, 2}, N, U, SDLK_k, k_two, {0, 2}, N, true, 0},
    KeyCase{"KOnLineZeroStays", k_two, {0, 3}, N, U, SDLK_k, k_two, {0, 3}, N, true, 0},
    KeyCase{"UpMovesUp", k_two, {1, 2}, N, U, SDLK_UP, k_two, {0, 2}, N, true, 0},
    KeyCase{"IEntersInsertMode", k_two, {0, 3}, N, U, SDLK_i, k_two, {0, 3}, I, true, 0},
    KeyCase{"ShiftIEntersAtColumnZero", k_two, {0, 3}, N, S, SDLK_i, k_two, {0, 0}, I, true, 0},
    KeyCase{"AEntersAfterTheCursor", k_two, {0, 2}, N, U, SDLK_a, k_two, {0, 3}, I, true, 0},
    KeyCase{"AOnTheLastByteEntersPastTheEnd", k_two, {0, 4}, N, U, SDLK_a, k_two, {0, 5}, I, true, 0},
    KeyCase{"ShiftAEntersAtTheEnd", k_two, {0, 1}, N, S, SDLK_a, k_two, {0, 5}, I, true, 0},
    KeyCase{"OOpensALineBelow", k_two, {0, 2}, N, U, SDLK_o, {"ab cd", "", "efg"}, {1, 0}, I, true, 1},
    KeyCase{"ShiftOOpensALineAbove", k_two, {1, 2}, N, S, SDLK_o, {"ab cd", "", "efg"}, {1, 0}, I, true, 1},
    KeyCase{"ShiftOOnLineZero", k_two, {0, 3}, N, S, SDLK_o, {"", "ab cd", "efg"}, {0, 0}, I, true, 1},
    KeyCase{"DDeletesTheLine", k_two, {0, 2}, N, U, SDLK_d, {"efg"}, {0, 2}, N, true, 1},
    KeyCase{"DOnTheLastLineMovesUp", k_two, {1, 2}, N, U, SDLK_d, {"ab cd"}, {0, 2}, N, true, 1},
    KeyCase{"DOnTheOnlyLineLeavesNoLines", {"efg"}, {0, 1}, N, U, SDLK_d, k_none, {0, 0}, N, true, 0},
    KeyCase{"ShiftDCutsTheRestOfTheLine", k_two, {0, 2}, N, S, SDLK_d, {"ab", "efg"}, {0, 1}, N, true, 1},
    KeyCase{"ShiftDAtColumnZeroEmptiesTheLine", k_two, {0, 0}, N, S, SDLK_d, {"", "efg"}, {0, 0}, N, true, 1},
    KeyCase{"MRetokenises", k_two, {0, 2}, N, U, SDLK_m, k_two, {0, 2}, N, true, 1},
    KeyCase{"WIsNotBound", k_two, {0, 2}, N, U, SDLK_w, k_two, {0, 2}, N, false, 0},
    KeyCase{"UnboundLetter", k_two, {0, 2}, N, U, SDLK_b, k_two, {0, 2}, N, false, 0},
    KeyCase{"BackquoteIsNotBound", k_two, {0, 2}, N, U, SDLK_BACKQUOTE, k_two, {0, 2}, N, false, 0},
    KeyCase{"F10IsNotBound", k_two, {0, 2}, N, U, SDLK_F10, k_two, {0, 2}, N, false, 0},
    KeyCase{"LeftShiftIsNotBound", k_two, {0, 2}, N, S, SDLK_LSHIFT, k_two, {0, 2}, N, false, 0},
    KeyCase{"NegativeKeycode", k_two, {0, 2}, N, U, -1, k_two, {0, 2}, N, false, 0},
    KeyCase{"HugeKeycode", k_two, {0, 2}, N, U, 0x7FFFFFFF, k_two, {0, 2}, N, false, 0}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// With no lines the bound keys are still consumed but have nothing to act on. The keys that enter
// Insert mode first make one empty line, so there is somewhere to type. The o key adds no second
// one, and its result is {""} rather than two lines. All counts are 0, because an empty store
// prints nothing even if it was rebuilt.
INSTANTIATE_TEST_SUITE_P(NormalModeWithoutLines, Keys, ::testing::Values(
    KeyCase{"Backspace", k_none, {0, 0}, N, U, SDLK_BACKSPACE, k_none, {0, 0}, N, true, 0},
    KeyCase{"Delete", k_none, {0, 0}, N, U, SDLK_DELETE, k_none, {0, 0}, N, true, 0},
    KeyCase{"X", k_none, {0, 0}, N, U, SDLK_x, k_none, {0, 0}, N, true, 0},
    KeyCase{"M", k_none, {0, 0}, N, U, SDLK_m, k_none, {0, 0}, N, true, 0},
    KeyCase{"D", k_none, {0, 0}, N, U, SDLK_d, k_none, {0, 0}, N, true, 0},
    KeyCase{"ShiftD", k_none, {0, 0}, N, S, SDLK_d, k_none, {0, 0}, N, true, 0},
    KeyCase{"J", k_none, {0, 0}, N, U, SDLK_j, k_none, {0, 0}, N, true, 0},
    KeyCase{"H", k_none, {0, 0}, N, U, SDLK_h, k_none, {0, 0}, N, true, 0},
    KeyCase{"Escape", k_none, {0, 0}, N, U, SDLK_ESCAPE, k_none, {0, 0}, N, true, 0},
    KeyCase{"IMakesTheFirstLine", k_none, {0, 0}, N, U, SDLK_i, {""}, {0, 0}, I, true, 0},
    KeyCase{"ShiftIMakesTheFirstLine", k_none, {0, 0}, N, S, SDLK_i, {""}, {0, 0}, I, true, 0},
    KeyCase{"AMakesTheFirstLine", k_none, {0, 0}, N, U, SDLK_a, {""}, {0, 0}, I, true, 0},
    KeyCase{"OOnlyEntersInsertMode", k_none, {0, 0}, N, U, SDLK_o, {""}, {0, 0}, I, true, 0},
    KeyCase{"ShiftOOnlyEntersInsertMode", k_none, {0, 0}, N, S, SDLK_o, {""}, {0, 0}, I, true, 0}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Letters and arrows are consumed here without effect; the letter itself arrives as a separate
// text event. Tab is the one key with two dumps: the insertion of its two spaces re-tokenises once
// and the key itself once more. Return moves the bytes from the cursor on to a new line, so "ab
// cd" split at 2 gives "ab" and " cd" with the cursor at (1, 0).
INSTANTIATE_TEST_SUITE_P(InsertMode, Keys, ::testing::Values(
    KeyCase{"BackspaceRemovesTheByteBefore", k_two, {0, 2}, I, U, SDLK_BACKSPACE, {"a cd", "efg"}, {0, 1}, I, true, 1},
    KeyCase{"BackspaceAtColumnZeroJoinsUp", k_two, {1, 0}, I, U, SDLK_BACKSPACE, {"ab cdefg"}, {0, 5}, I, true, 1},
    KeyCase{"TabTypesTwoSpacesAndDumpsTwice", k_two, {0, 2}, I, U, SDLK_TAB, {"ab   cd", "efg"}, {0, 4}, I, true, 2},
    KeyCase{"TabAtTheEnd", k_two, {1, 3}, I, U, SDLK_TAB, {"ab cd", "efg  "}, {1, 5}, I, true, 2},
    KeyCase{"ReturnSplitsTheLine", k_two, {0, 2}, I, U, SDLK_RETURN, {"ab", " cd", "efg"}, {1, 0}, I, true, 1},
    KeyCase{"KeypadEnterSplitsTheLine", k_two, {0, 2}, I, U, SDLK_KP_ENTER, {"ab", " cd", "efg"}, {1, 0}, I, true, 1},
    KeyCase{"Return2SplitsTheLine", k_two, {0, 2}, I, U, SDLK_RETURN2, {"ab", " cd", "efg"}, {1, 0}, I, true, 1},
    KeyCase{"ReturnAtTheEndOpensALineBelow", k_two, {0, 5}, I, U, SDLK_RETURN, {"ab cd", "", "efg"}, {1, 0}, I, true, 1},
    KeyCase{"ReturnAtTheStartPushesTheLineDown", k_two, {0, 0}, I, U, SDLK_RETURN, {"", "ab cd", "efg"}, {1, 0}, I, true, 1},
    KeyCase{"EscapeReturnsToNormalAndClamps", k_two, {0, 5}, I, U, SDLK_ESCAPE, k_two, {0, 4}, N, true, 0},
    KeyCase{"DeleteRemovesTheByteAt", k_two, {0, 1}, I, U, SDLK_DELETE, {"a cd", "efg"}, {0, 1}, I, true, 1},
    KeyCase{"DeleteAtTheEndJoinsDown", k_two, {0, 5}, I, U, SDLK_DELETE, {"ab cdefg"}, {0, 5}, I, true, 1},
    KeyCase{"XDoesNothing", k_two, {0, 2}, I, U, SDLK_x, k_two, {0, 2}, I, true, 0},
    KeyCase{"HDoesNothing", k_two, {0, 2}, I, U, SDLK_h, k_two, {0, 2}, I, true, 0},
    KeyCase{"LeftDoesNothing", k_two, {0, 2}, I, U, SDLK_LEFT, k_two, {0, 2}, I, true, 0},
    KeyCase{"LDoesNothing", k_two, {0, 2}, I, U, SDLK_l, k_two, {0, 2}, I, true, 0},
    KeyCase{"RightDoesNothing", k_two, {0, 2}, I, U, SDLK_RIGHT, k_two, {0, 2}, I, true, 0},
    KeyCase{"JDoesNothing", k_two, {0, 2}, I, U, SDLK_j, k_two, {0, 2}, I, true, 0},
    KeyCase{"DownDoesNothing", k_two, {0, 2}, I, U, SDLK_DOWN, k_two, {0, 2}, I, true, 0},
    KeyCase{"KDoesNothing", k_two, {1, 2}, I, U, SDLK_k, k_two, {1, 2}, I, true, 0},
    KeyCase{"UpDoesNothing", k_two, {1, 2}, I, U, SDLK_UP, k_two, {1, 2}, I, true, 0},
    KeyCase{"IDoesNothing", k_two, {0, 2}, I, U, SDLK_i, k_two, {0, 2}, I, true, 0},
    KeyCase{"ShiftIDoesNothing", k_two, {0, 2}, I, S, SDLK_i, k_two, {0, 2}, I, true, 0},
    KeyCase{"ADoesNothing", k_two, {0, 2}, I, U, SDLK_a, k_two, {0, 2}, I, true, 0},
    KeyCase{"ShiftADoesNothing", k_two, {0, 2}, I, S, SDLK_a, k_two, {0, 2}, I, true, 0},
    KeyCase{"ODoesNothing", k_two, {0, 2}, I, U, SDLK_o, k_two, {0, 2}, I, true, 0},
    KeyCase{"ShiftODoesNothing", k_two, {0, 2}, I, S, SDLK_o, k_two, {0, 2}, I, true, 0},
    KeyCase{"DDoesNothing", k_two, {0, 2}, I, U, SDLK_d, k_two, {0, 2}, I, true, 0},
    KeyCase{"ShiftDDoesNothing", k_two, {0, 2}, I, S, SDLK_d, k_two, {0, 2}, I, true, 0},
    KeyCase{"MDoesNothing", k_two, {0, 2}, I, U, SDLK_m, k_two, {0, 2}, I, true, 0},
    KeyCase{"WIsNotBound", k_two, {0, 2}, I, U, SDLK_w, k_two, {0, 2}, I, false, 0},
    KeyCase{"BackquoteIsNotBound", k_two, {0, 2}, I, U, SDLK_BACKQUOTE, k_two, {0, 2}, I, false, 0}),
    [](const auto& test_info) { return std::string(test_info.param.name); });
// clang-format on

// Shift is the key event's own: either Shift key, whatever else is held, and whatever SDL's
// modifier state says by then (here always the opposite).
TEST_F(EditorTest, ShiftComesFromTheKeyEventsModifiers) {
  struct Case {
    // The width of the mod field in SDL's keysym, so the KMOD values fit without conversion.
    std::uint16_t key_modifiers;
    EditorCursor cursor_after_a;  // from (0, 1): Shift-a goes to the end, a one byte on
  };
  // Caps Lock, Ctrl, Alt, Gui and the other modifiers must not count as Shift, alone or together;
  // with a Shift key among them they must not hide it either.
  const Case cases[] = {
      {KMOD_LSHIFT, {0, 5}},
      {KMOD_RSHIFT, {0, 5}},
      {KMOD_LSHIFT | KMOD_RSHIFT | KMOD_CTRL | KMOD_NUM, {0, 5}},
      {KMOD_NONE, {0, 2}},
      {KMOD_CAPS, {0, 2}},
      {KMOD_LCTRL | KMOD_RALT | KMOD_LGUI | KMOD_MODE | KMOD_SCROLL, {0, 2}},
  };
  for (const Case& c : cases) {
    // Derived from the expected cursor: (0, 5) is the end of "ab cd", reached only by the shifted
    // command from (0, 1), while the plain one stops at (0, 2).
    const bool shifted = c.cursor_after_a == EditorCursor{0, 5};
    // Sets SDL's global state to the opposite of the event's. An implementation that asked
    // SDL_GetModState instead of using the event would fail in all the cases.
    SDL_SetModState(shifted ? KMOD_NONE : KMOD_SHIFT);
    CodeEditorWidget editor = make_editor(k_two, {0, 1}, N);
    EXPECT_TRUE(editor.handle_keydown_input(SDLK_a, shift_of_key_modifiers(c.key_modifiers)));
    EXPECT_EQ(editor.cursor, c.cursor_after_a) << "modifiers " << c.key_modifiers;
  }
  // The modifier state is global to the process and would otherwise leak into later tests.
  SDL_SetModState(KMOD_NONE);
}

// ---------------------------------------------------------------------------------------------
// Typed text

TEST_F(EditorTest, TypedTextGoesInAtTheCursorAndRetokenises) {
  CodeEditorWidget editor = make_editor(k_two, {0, 2}, I);
  CaptureStderr capture;
  // The literal is in two parts because a hex escape takes every hex digit that follows: "\xAC1"
  // would be read as one escape, out of range for a char.
  ASSERT_TRUE(editor
                  .insert_text_at_cursor("\xE2\x82\xAC"
                                         "1")
                  .has_value());
  // One dump for the whole text, although it holds two characters: the text goes in as a single
  // edit.
  EXPECT_EQ(token_dumps(capture.finish()), 1);
  EXPECT_EQ(texts_of(editor), (Lines{"ab\xE2\x82\xAC"
                                     "1 cd",
                                     "efg"}));
  // The cursor moves by bytes: three for the first character and one for the digit, so 2 + 4 = 6.
  EXPECT_EQ(editor.cursor, (EditorCursor{0, 6}));
  EXPECT_TRUE(invariants_hold(editor));
}

TEST_F(EditorTest, EmptyTextOrNoLinesChangesNothing) {
  CodeEditorWidget editor = make_editor(k_two, {0, 2}, I);
  CaptureStderr capture;
  ASSERT_TRUE(editor.insert_text_at_cursor("").has_value());
  EXPECT_EQ(capture.finish(), "");  // not even re-tokenised
  EXPECT_EQ(texts_of(editor), k_two);

  // Replaces the first editor, whose memory has to be released by the assignment for the leak
  // check in TearDown to pass.
  editor = make_editor(k_none, {0, 0}, I);
  // Success, not an error: text without a line to hold it is dropped, and no line is made for it.
  // Only the keys that enter Insert mode make the first line.
  ASSERT_TRUE(editor.insert_text_at_cursor("abc").has_value());
  EXPECT_TRUE(editor.lines.empty());
}

TEST_F(EditorTest, DeletingAndTypingAfterTheLastLineIsDeleted) {
  // The cursor starts at column 2 so that deleting the line has to bring it back to 0; otherwise
  // the typed text would start from a stale column.
  CodeEditorWidget editor = make_editor({"efg"}, {0, 2}, N);
  CaptureStderr quiet;
  editor.handle_keydown_input(SDLK_d, U);
  EXPECT_TRUE(editor.lines.empty());
  // Needed between the two: i creates the empty line that takes "mov".
  editor.handle_keydown_input(SDLK_i, U);
  ASSERT_TRUE(editor.insert_text_at_cursor("mov").has_value());
  EXPECT_EQ(texts_of(editor), Lines{"mov"});
  EXPECT_EQ(editor.cursor, (EditorCursor{0, 3}));
  EXPECT_TRUE(invariants_hold(editor));
}

// Half of a two-byte character leaves a line that does not tokenise; the other half makes it
// whole again.
TEST_F(EditorTest, SplitCharacterFailsToTokeniseUntilTheLineIsValidAgain) {
  // x removes one byte, not one character. From the two-byte character at column 0 the first x
  // takes \xC3 and leaves \xA9, which cannot start a character; the second x takes that as well.
  CodeEditorWidget editor = make_editor({"\xC3\xA9"
                                         "1",
                                         "mov"},
                                        {0, 0}, N);
  CaptureStderr capture;
  EXPECT_TRUE(editor.handle_keydown_input(SDLK_x, U));
  // The order is part of the check: the tokeniser reports the bad line first, then the editor
  // reports that its tokens could not be rebuilt. No dump follows, and the key still counts as
  // consumed.
  EXPECT_EQ(log_lines(capture.finish()),
            (Lines{error_line("compiler/tokeniser.cpp:tokenise",
                              "Invalid utf8 string: \xA9"
                              "1"),
                   error_line("code_editor_widget.cpp:recompile", "Failed to tokenise code")}));
  // The old tokens are dropped, not kept, when the text cannot be tokenised.
  EXPECT_TRUE(editor.token_store.tokens.empty());
  EXPECT_TRUE(invariants_hold(editor));

  CaptureStderr second;
  EXPECT_TRUE(editor.handle_keydown_input(SDLK_x, U));
  EXPECT_EQ(token_dumps(second.finish()), 1);
  EXPECT_EQ(texts_of(editor), (Lines{"1", "mov"}));
  // One token for each line, "1" and "mov": the store recovers by itself with the first edit that
  // makes all lines valid.
  EXPECT_EQ(editor.token_store.tokens.size(), 2u);
}

// Which text events the shell types, from the events it reads in one go. A key press carries
// the mode the editor handles it in; a text event, the mode the editor is in when it is read.
struct GateStep {
  // Tells the test which calls on the gate a step stands for.
  enum class Kind : std::uint8_t { KeyPress, Text, Other } kind;
  // For a key press, the mode it is handled in; for text, the mode when the text is read. It is
  // not used for an Other.
  CodeEditorMode mode = N;
  std::uint32_t event_type = 0;  // of an Other
};
GateStep key_in(CodeEditorMode mode) { return {GateStep::Kind::KeyPress, mode}; }
GateStep text_in(CodeEditorMode mode) { return {GateStep::Kind::Text, mode}; }
GateStep other(std::uint32_t event_type) { return {GateStep::Kind::Other, N, event_type}; }

struct GateCase {
  const char* name;
  std::vector<GateStep> steps;
  // Must have one entry per Text step, since the test collects one answer for each.
  std::vector<bool> typed;  // for each text event, in order
};
void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

// Needs neither a font nor an editor, so it does not use EditorTest: the gate works on event types
// and modes alone.
class TypedText : public ::testing::TestWithParam<GateCase> {};

// Text right after a key press follows that press's mode, not the current one. When i is handled
// in Normal mode and its text is read in Insert mode, the answer is false, or entering Insert mode
// would also type an "i". Text that does not follow a press falls back to the mode it is read in.
TEST_P(TypedText, FollowsTheModeItsKeyPressWasHandledIn) {
  const GateCase& c = GetParam();
  TypedTextGate gate;
  std::vector<bool> typed;
  for (const GateStep& step : c.steps) {
    switch (step.kind) {
      case GateStep::Kind::KeyPress:
        // event_read comes first for every event, and key_pressed then adds the mode for a key
        // press. With the calls swapped, the gate would hear of the event after its mode.
        gate.event_read(SDL_KEYDOWN);
        gate.key_pressed(step.mode);
        break;
      case GateStep::Kind::Text:
        gate.event_read(SDL_TEXTINPUT);
        // Several texts in a row after one press all get the press's answer, so asking must not
        // use it up: one Normal mode press followed by two texts read in Insert mode gives false
        // twice.
        typed.push_back(gate.types_text(step.mode));
        break;
      // Reported although it carries no text, since it separates a press from later text: after a
      // Normal mode press and a key release, text read in Insert mode is typed.
      case GateStep::Kind::Other: gate.event_read(step.event_type); break;
    }
  }
  EXPECT_EQ(typed, c.typed);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Gate, TypedText, ::testing::Values(
    GateCase{"KeyInInsertMode", {key_in(I), text_in(I)}, {true}},
    GateCase{"KeyInNormalMode", {key_in(N), text_in(N)}, {false}},
    // i, a or o: handled in Normal mode, its text read in Insert mode.
    GateCase{"KeyThatEntersInsertMode", {key_in(N), text_in(I), key_in(I), text_in(I), key_in(I), text_in(I)},
             {false, true, true}},
    // Escape brings no text; the d after it is handled in Normal mode.
    GateCase{"CommandAfterEscape", {key_in(I), text_in(I), key_in(I), key_in(N), text_in(N)}, {true, false}},
    // a b Escape a c d, read in one go.
    GateCase{"BackIntoInsertMode",
             {key_in(I), text_in(I), key_in(I), text_in(I), key_in(I), key_in(N), text_in(I), key_in(I), text_in(I),
              key_in(I), text_in(I)},
             {true, true, false, true, true}},
    // SDL splits long text into several events after one key press.
    GateCase{"SplitTextInInsertMode", {key_in(I), text_in(I), text_in(I), text_in(I)}, {true, true, true}},
    GateCase{"SplitTextInNormalMode", {key_in(N), text_in(I), text_in(I)}, {false, false}},
    GateCase{"TextBeforeAnyKey", {text_in(I), text_in(N)}, {true, false}},
    // Any other event parts the text after it from the key press before it.
    GateCase{"AfterAKeyRelease", {key_in(N), other(SDL_KEYUP), text_in(I)}, {true}},
    GateCase{"AfterMouseMotion", {key_in(I), other(SDL_MOUSEMOTION), text_in(N)}, {false}},
    GateCase{"AfterAWindowEvent", {key_in(N), other(SDL_WINDOWEVENT), text_in(I), text_in(I)}, {true, true}},
    GateCase{"AfterInputMethodEditing", {key_in(N), other(SDL_TEXTEDITING), text_in(I)}, {true}},
    GateCase{"NextKeyPressAfterAnOtherEvent", {other(SDL_MOUSEMOTION), key_in(N), text_in(I)}, {false}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------------------------
// A cursor off its line

// Should a defect put the cursor off the lines, no edit reaches past a line: off every line
// nothing is edited, past the end of a line the end is used.
TEST_F(EditorTest, EditsStayInsideTheLinesWhateverTheCursor) {
  // Only the text afterwards is compared, not the cursor, as these editors start in a state that
  // already breaks the invariants.
  struct Case {
    EditorCursor cursor;
    CodeEditorMode mode;
    std::int32_t key;  // 0: type "z"
    Lines lines_after;
  };
  // A column past the end acts as the end: at (1, 99) Backspace removes the "g" of "efg", and x at
  // (0, 99) joins the lines as it would at (0, 5). A negative column acts as 0, so "z" typed at
  // (0, -4) gives "zab cd". A line that does not exist stops the edit altogether; d on an existing
  // line ignores the column.
  const Case cases[] = {
      {{7, 2}, N, SDLK_x, k_two},
      {{-1, 0}, N, SDLK_x, k_two},
      {{7, 2}, I, SDLK_BACKSPACE, k_two},
      {{7, 2}, I, SDLK_DELETE, k_two},
      {{7, 2}, N, SDLK_d, k_two},
      {{-3, 1}, N, SDLK_d, k_two},
      {{7, 2}, I, SDLK_RETURN, k_two},
      {{7, 2}, I, SDLK_TAB, k_two},
      {{7, 2}, I, 0, k_two},
      {{1, 99}, I, SDLK_BACKSPACE, {"ab cd", "ef"}},
      {{1, 99}, I, 0, {"ab cd", "efgz"}},
      {{1, 99}, N, SDLK_x, k_two},
      {{0, 99}, N, SDLK_x, {"ab cdefg"}},
      {{1, 99}, I, SDLK_RETURN, {"ab cd", "efg", ""}},
      {{0, -4}, I, SDLK_BACKSPACE, {"ab cd", "efg"}},
      {{0, -4}, I, 0, {"zab cd", "efg"}},
      {{1, -4}, N, SDLK_x, {"ab cd", "fg"}},
      {{1, 99}, N, SDLK_d, {"ab cd"}},
      {{1, 99}, N, SDLK_a, k_two},
  };
  CaptureStderr quiet;
  for (const Case& c : cases) {
    CodeEditorWidget editor = make_editor(k_two, c.cursor, c.mode);
    // Keycode 0 is SDLK_UNKNOWN, which no case needs as a real key, so it is free to mean typed
    // text.
    if (c.key == 0)
      ASSERT_TRUE(editor.insert_text_at_cursor("z").has_value());
    else
      editor.handle_keydown_input(c.key, U);
    EXPECT_EQ(texts_of(editor), c.lines_after)
        << "cursor (" << c.cursor.line << ", " << c.cursor.character << "), key " << c.key;
  }
}

// ---------------------------------------------------------------------------------------------
// Allocation failures

struct FailureCase {
  // One edit together with the number of allocations it makes, from which the test knows which
  // failures must undo it and which must not.
  const char* name;
  Lines lines;
  EditorCursor cursor;
  CodeEditorMode mode;
  Shift shift;
  std::int32_t key;  // 0: type `text`
  // Read only when key is 0; the key cases leave it empty.
  const char* text;
  Lines lines_after;
  // Splitting "ab cd" in the middle counts 2, while splitting at its end counts 1, since the new
  // line is then empty. The number has to follow when an edit starts to allocate more or less.
  int edit_allocations;  // allocations the edit needs before it changes anything
  // 1 for keys, which re-tokenise the unchanged lines even when their edit failed; 0 for typed
  // text, which returns its error before it gets that far.
  int dumps_on_failure;  // the key's own re-tokenisation still runs
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class AllocationFailures : public EditorTest, public ::testing::WithParamInterface<FailureCase> {};

// Failing any allocation of the edit leaves the lines and the cursor exactly as they were and
// nothing allocated; failing a later one (the re-tokenisation's) keeps the edit. Nothing leaks.
TEST_P(AllocationFailures, LoseNoTextAndLeakNothing) {
  const FailureCase& c = GetParam();
  // Goes four past the edit's own allocations to reach into the re-tokenisation. For a split in
  // the middle, n = 0 and 1 fail the edit, and n = 2 to 6 strike later or not at all.
  for (int n = 0; n <= c.edit_allocations + 4; ++n) {
    {
      // The inner block destroys the editor before the live blocks are counted at the end of the
      // round.
      CodeEditorWidget editor = make_editor(c.lines, c.cursor, c.mode);
      CaptureStderr capture;
      // Armed after the editor is built, so n counts from the first allocation of the edit. Just
      // one allocation fails and later ones succeed, which is why a key whose edit failed can
      // still dump its tokens once.
      allocator_.fail_allocation_after(n);
      if (c.key == 0) {
        const Result<> typed = editor.insert_text_at_cursor(c.text);
        // Typing reports an error only when the text did not go in. A re-tokenisation that fails
        // afterwards is logged, yet the call still succeeds, because the text is there.
        EXPECT_EQ(typed.has_value(), n >= c.edit_allocations) << "failing allocation " << n;
      } else {
        // Consumed even if the edit fails: the return value says that the key is bound, not that
        // it worked.
        EXPECT_TRUE(editor.handle_keydown_input(c.key, c.shift));
      }
      allocator_.fail_allocation_after(-1);
      const std::string log = capture.finish();
      if (n < c.edit_allocations) {
        // All or nothing: a split that got memory for the new line's text but not for its place in
        // the list must not have shortened the old line yet.
        EXPECT_EQ(texts_of(editor), c.lines) << "failing allocation " << n;
        EXPECT_EQ(editor.cursor, c.cursor) << "failing allocation " << n;
        EXPECT_EQ(token_dumps(log), c.dumps_on_failure) << "failing allocation " << n;
      } else {
        EXPECT_EQ(texts_of(editor), c.lines_after) << "failing allocation " << n;
      }
      // After a failed re-tokenisation the store is empty rather than stale.
      const Lines lines = log_lines(log);
      // The last log line decides, because Tab re-tokenises twice: if the first attempt fails and
      // the second succeeds, the log ends with a dump and the store must match the lines again.
      if (!lines.empty() && lines.back().ends_with("Failed to tokenise code")) {
        EXPECT_TRUE(editor.token_store.tokens.empty()) << "failing allocation " << n;
      } else {
        EXPECT_TRUE(invariants_hold(editor)) << "failing allocation " << n;
      }
    }
    // Zero after each round, so a leak is reported with the n that caused it rather than once for
    // the whole case in TearDown.
    EXPECT_EQ(allocator_.live_blocks(), 0u) << "failing allocation " << n;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Edits, AllocationFailures, ::testing::Values(
    FailureCase{"SplitInTheMiddle", k_two, {0, 2}, I, U, SDLK_RETURN, "", {"ab", " cd", "efg"}, 2, 1},
    FailureCase{"SplitAtTheEnd", k_two, {0, 5}, I, U, SDLK_KP_ENTER, "", {"ab cd", "", "efg"}, 1, 1},
    FailureCase{"JoinUpByBackspace", k_two, {1, 0}, I, U, SDLK_BACKSPACE, "", {"ab cdefg"}, 1, 1},
    FailureCase{"JoinDownByDelete", k_two, {0, 5}, N, U, SDLK_DELETE, "", {"ab cdefg"}, 1, 1},
    FailureCase{"JoinDownByX", k_two, {0, 5}, N, U, SDLK_x, "", {"ab cdefg"}, 1, 1},
    FailureCase{"Tab", k_two, {0, 2}, I, U, SDLK_TAB, "", {"ab   cd", "efg"}, 1, 1},
    FailureCase{"OpenLineBelow", k_two, {0, 2}, N, U, SDLK_o, "", {"ab cd", "", "efg"}, 1, 1},
    FailureCase{"OpenLineAbove", k_two, {1, 2}, N, S, SDLK_o, "", {"ab cd", "", "efg"}, 1, 1},
    FailureCase{"TypingAscii", k_two, {0, 2}, I, U, 0, "mov", {"abmov cd", "efg"}, 1, 0},
    FailureCase{"TypingMultiByte", k_two, {1, 3}, I, U, 0, "\xF0\x9F\x98\x80", {"ab cd", "efg\xF0\x9F\x98\x80"}, 1, 0}),
    [](const auto& test_info) { return std::string(test_info.param.name); });
// clang-format on

// Entering Insert mode without lines and without memory for the first line: the mode still
// changes and typed text is ignored.
TEST_F(EditorTest, InsertModeWithoutMemoryForTheFirstLine) {
  CodeEditorWidget editor = make_editor(k_none, {0, 0}, N);
  // Unlike fail_allocation_after, this refuses every allocation until it is switched off, so no
  // retry can succeed.
  allocator_.fail_all_allocations(true);
  EXPECT_TRUE(editor.handle_keydown_input(SDLK_i, U));
  allocator_.fail_all_allocations(false);
  EXPECT_EQ(editor.mode, I);
  EXPECT_TRUE(editor.lines.empty());
  // Memory is available again by now, but typing still does not make the missing line; the text is
  // dropped and the call reports success.
  ASSERT_TRUE(editor.insert_text_at_cursor("abc").has_value());
  EXPECT_TRUE(editor.lines.empty());
}

// ---------------------------------------------------------------------------------------------
// A random session

// Thousands of keys of both modes, with and without Shift, and typed text of one to four bytes a
// character; in Insert mode a letter key is also typed, as SDL delivers it. The invariants hold
// after every step, and nothing is left once the editor goes.
TEST_F(EditorTest, RandomSessionKeepsTheInvariants) {
  // Without an allocator the logger stays quiet, so the session needs no capture.
  log::set_allocator(nullptr);  // the dumps would run to megabytes
  // Holds bound keys of both modes as well as w, q and F10, to mix in keys that leave the editor
  // alone or are merely typed.
  const std::int32_t keys[] = {SDLK_BACKSPACE, SDLK_TAB,  SDLK_RETURN, SDLK_KP_ENTER, SDLK_RETURN2, SDLK_ESCAPE,
                               SDLK_DELETE,    SDLK_x,    SDLK_h,      SDLK_LEFT,     SDLK_l,       SDLK_RIGHT,
                               SDLK_j,         SDLK_DOWN, SDLK_k,      SDLK_UP,       SDLK_i,       SDLK_a,
                               SDLK_o,         SDLK_d,    SDLK_m,      SDLK_w,        SDLK_q,       SDLK_F10};
  // Drawn more often, so that the session also runs out of lines now and then.
  const std::int32_t line_removers[] = {SDLK_ESCAPE, SDLK_d};
  // The characters of two to four bytes matter most: Backspace, Delete and x can cut them in half,
  // which produces the invalid lines counted below.
  const char* const texts[] = {
      "a", "Z", "7", " ", ":", "#", "_", "mov ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "jmp :loop"};
  // A fixed seed, and plain remainders instead of a standard distribution, whose results may
  // differ between libraries, so a failing step number points to the same step on every run. An
  // extra or removed draw changes the whole session after it.
  std::mt19937 random(20240611);
  std::size_t lines_seen_empty = 0;
  std::size_t invalid_lines_seen = 0;
  {
    // Lives in its own block so that it is gone before the live blocks are counted.
    CodeEditorWidget editor = MUST(CodeEditorWidget::create(allocator_, 18, face_));
    for (int step = 0; step < 6000; ++step) {
      std::string action;
      if (random() % 4 == 0) {
        const char* text = texts[random() % std::size(texts)];
        action = std::string("type '") + text + "'";
        // Called in Normal mode as well: the insertion does not depend on the mode, and keeping
        // text out of Normal mode is the gate's task.
        ASSERT_TRUE(editor.insert_text_at_cursor(text).has_value());
      } else {
        const std::int32_t key =
            random() % 4 == 0 ? line_removers[random() % std::size(line_removers)] : keys[random() % std::size(keys)];
        const Shift shift = random() % 3 == 0 ? S : U;
        action = "key " + std::to_string(key) + (shift == S ? " with Shift" : "");
        // Read before the key is handled, since the key may change the mode. An i pressed in
        // Normal mode must not be typed although the editor is in Insert mode afterwards.
        const bool insert_mode = editor.mode == I;
        editor.handle_keydown_input(key, shift);
        // SDL sends a letter key's text too, which the shell types when the key was handled in
        // Insert mode.
        if (insert_mode && key >= 'a' && key <= 'z') {
          // SDL's keycodes for letters are their lower-case ASCII codes, so with Shift 'd' becomes
          // 'd' - 'a' + 'A' = 'D'.
          const char typed[] = {static_cast<char>(shift == S ? key - 'a' + 'A' : key), '\0'};
          ASSERT_TRUE(editor.insert_text_at_cursor(typed).has_value());
        }
      }
      // Stops at the first broken step, as later ones would only repeat the damage; the message
      // names the step and its action.
      ASSERT_TRUE(invariants_hold(editor)) << "after step " << step << ": " << action;
      // Counts steps that end in this state, not visits to it: three steps in a row without lines
      // add three.
      if (editor.lines.empty()) ++lines_seen_empty;
      if (!std::all_of(editor.lines.begin(), editor.lines.end(),
                       [](const CodeLine& line) { return utf8::validate(line.view()); }))
        ++invalid_lines_seen;
    }
  }
  EXPECT_EQ(allocator_.live_blocks(), 0u);
  // The session went through the corners worth visiting.
  EXPECT_GT(lines_seen_empty, 0u);
  // Shows that the branch of invariants_hold that demands an empty store was really taken. If a
  // change to the keys or texts makes one of these counts zero, the session no longer covers that
  // state.
  EXPECT_GT(invalid_lines_seen, 0u);
  // Puts back what SetUp installed. An ASSERT that fails above returns before this line, which
  // does no harm, as TearDown clears the allocator anyway.
  log::set_allocator(&log_allocator_);
}

}  // namespace
}  // namespace vell::code_editor_widget
