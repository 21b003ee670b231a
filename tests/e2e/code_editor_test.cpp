// The code editor as the real program shows it: its keys in both modes change the text as the
// editor's rules say (read back from the token dump each edit writes), typed text goes in at
// the cursor, a printable key the editor does not bind is typed and also moves the camera, and
// the lines are drawn in their tokens' colours under the status band with the mode's name.
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "compiler/tokeniser.hpp"
#include "e2e/validated_vell.hpp"
#include "log.hpp"
#include "support/initial_program.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vell_e2e;
using Lines = std::vector<std::string>;

void start(Running& r) { start_running(r, {.width = 1200, .height = 1000}, Until::focused); }

// Keys one at a time with a pause, so each is taken in a frame of its own.
void keys(Running& r, const std::string& names) {
  std::vector<std::string> arguments{"key", "--delay", "120"};
  std::istringstream words(names);
  for (std::string word; words >> word;) arguments.push_back(word);
  r.x->xdotool(arguments);
  std::this_thread::sleep_for(150ms);
}
// Shift-`key`, then the keys `then`, read by the program in one go although Shift is up again
// by then, as after a slow frame; the pause keeps what follows out of that frame.
void shift_chord(Running& r, const std::string& key, const std::string& then = "") {
  r.x->shift_chord_while_stopped(r.vell->pid(), key, then);
  std::this_thread::sleep_for(150ms);
}
void type(Running& r, const std::string& text) {
  r.x->xdotool({"type", "--delay", "120", "--", text});
  std::this_thread::sleep_for(150ms);
}

// The last complete dump of the tokens, as "Tag 'text'" lines.
std::vector<std::string> last_dump(const std::string& log) {
  std::vector<std::string> dump;
  const std::regex line(
      R"(compiler/tokeniser\.cpp:print - token (\d+) tag: compiler\.tokeniser\.Token\.Tag\.(\w+), string: '(.*)')");
  for (const std::string& text : lines_of(log)) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    if (m[1] == "0") dump.clear();
    dump.push_back(m[2].str() + " '" + m[3].str() + "'");
  }
  return dump;
}

// What the editor's own tokeniser makes of `lines`, in the dump's form.
std::vector<std::string> tokens_of(const std::vector<std::string>& lines) {
  vell::GeneralPurposeAllocator gpa;
  std::vector<std::string> expected;
  {
    vell::log::set_allocator(&gpa);
    auto store = vell::compiler::tokeniser::TokenStore::tokenise(gpa, lines);
    if (store)
      for (const auto& token : store->tokens)
        expected.push_back(std::string(vell::compiler::tokeniser::tag_name(token.tag)) + " '" +
                           std::string(token.location.get(lines)) + "'");
    vell::log::set_allocator(nullptr);
  }
  return expected;
}

// Waits until the last dump is that of `lines`.
void expect_text(Running& r, const std::vector<std::string>& lines) {
  const std::vector<std::string> expected = tokens_of(lines);
  std::vector<std::string> dump;
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if ((dump = last_dump(r.vell->stderr_text())) == expected) break;
  EXPECT_EQ(dump, expected);
}

TEST(CodeEditor, KeysOfBothModesEditTheTextAsTheRulesSay) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(start(r));
  std::vector<std::string> lines = k_initial_program;

  // i: Insert at (0, 0); typed text goes in at the cursor.
  keys(r, "i");
  type(r, "go");
  lines[0] = "gostart:";
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));
  // Escape, then x deletes under the cursor, (0, 2).
  keys(r, "Escape x");
  lines[0] = "gotart:";
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));
  // d deletes the line; Shift-d cuts the next one at the cursor's column (2).
  keys(r, "d");
  lines.erase(lines.begin());
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));
  shift_chord(r, "d");
  lines[0] = "  ";
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));
  // o opens a line below and types there; Shift-o opens one above the cursor line.
  keys(r, "o");
  type(r, "add");
  keys(r, "Escape");
  shift_chord(r, "o");
  type(r, "jmp");
  lines.insert(lines.begin() + 1, "add");
  lines.insert(lines.begin() + 1, "jmp");
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));
  // a appends after the cursor's byte, Shift-a at the line's end.
  keys(r, "Escape a");
  type(r, "x");
  keys(r, "Escape");
  shift_chord(r, "a");
  type(r, "1");
  lines[1] = "jmpx1";
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));
  // Return opens a line; Backspace deletes back and then joins it onto the one above.
  keys(r, "Return");
  type(r, "9");
  lines.insert(lines.begin() + 2, "9");
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));
  keys(r, "BackSpace BackSpace");
  lines.erase(lines.begin() + 2);
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));
  // Return in the middle of a line splits it: Escape clamps the cursor onto the last byte (4),
  // h h moves it to 2.
  keys(r, "Left");  // consumed, and does nothing in Insert mode
  keys(r, "Escape h h i Return");
  lines[1] = "jm";
  lines.insert(lines.begin() + 2, "px1");
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));

  EXPECT_EQ(r.vell->stderr_text().find("ERROR"), std::string::npos) << r.vell->stderr_text();
  expect_clean_shutdown_on_sigterm(*r.vell);
}

// Keys read by the program in one go, as after a slow frame. Each case starts from the initial
// program with the cursor at (0, 0), sends `before` one key at a time, then the Shift chord (if
// any) and `keys` in one go, and reads the text back.
struct OneGoCase {
  const char* name;
  const char* before;  // one at a time
  const char* chord;   // with Shift, first in the go; "" for none
  const char* keys;    // in the same go
  void (*edit)(Lines& lines);
};
void PrintTo(const OneGoCase& c, std::ostream* out) { *out << c.name; }

void expect_keys_in_one_go(const OneGoCase& c) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(start(r));
  std::vector<std::string> lines = k_initial_program;
  if (*c.before != '\0') keys(r, c.before);
  if (*c.chord != '\0') {
    shift_chord(r, c.chord, c.keys);
  } else {
    std::vector<std::string> arguments{"key"};
    std::istringstream words(c.keys);
    for (std::string word; words >> word;) arguments.push_back(word);
    r.x->xdotool_while_stopped(r.vell->pid(), arguments);
  }
  c.edit(lines);
  ASSERT_NO_FATAL_FAILURE(expect_text(r, lines));
  EXPECT_EQ(r.vell->stderr_text().find("ERROR"), std::string::npos) << r.vell->stderr_text();
  expect_clean_shutdown_on_sigterm(*r.vell);
}

// A Shift chord read in one go with the release of Shift: the key's own event still says
// Shift, and the editor takes the Shift command; the plain command would give another text.
class ShiftChords : public ::testing::TestWithParam<OneGoCase> {};

TEST_P(ShiftChords, KeepTheirShiftWhenReadAfterShiftIsReleased) { expect_keys_in_one_go(GetParam()); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(Editor, ShiftChords, ::testing::Values(
    // Cut at column 3, where d would delete the whole line.
    OneGoCase{"D", "l l l", "d", "", [](Lines& lines) { lines[0] = "sta"; }},
    // Insert at column 0, where i would stay at 3: x then deletes the first byte.
    OneGoCase{"I", "l l l", "i", "Escape x", [](Lines& lines) { lines[0] = "tart:"; }},
    // Insert past the end, where a would go to 2: Escape clamps onto the last byte, x deletes it.
    OneGoCase{"A", "l", "a", "Escape x", [](Lines& lines) { lines[0] = "start"; }},
    // A line above, where o would open one below: j then reaches "start:" and d deletes it.
    OneGoCase{"O", "", "o", "Escape j d", [](Lines& lines) { lines[0] = ""; }}),
    [](const auto& test_info) { return std::string(test_info.param.name); });
// clang-format on

// The mode changing among keys read in one go: a key that the editor handles in Insert mode is
// typed, one it handles in Normal mode is not, and the key that changes the mode is not typed
// either.
class KeysInOneGo : public ::testing::TestWithParam<OneGoCase> {};

TEST_P(KeysInOneGo, AreTypedExactlyWhenHandledInInsertMode) { expect_keys_in_one_go(GetParam()); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(Editor, KeysInOneGo, ::testing::Values(
    // h, l and o are commands in Normal mode; here they only type.
    OneGoCase{"IThenText", "", "", "i h e l l o", [](Lines& lines) { lines[0] = "hellostart:"; }},
    OneGoCase{"OThenText", "", "", "o h i", [](Lines& lines) { lines.insert(lines.begin() + 1, "hi"); }},
    OneGoCase{"ShiftAThenText", "", "a", "h i", [](Lines& lines) { lines[0] = "start:hi"; }},
    // From Insert mode: Escape leaves the cursor on the s, a goes past it, and cd goes there.
    OneGoCase{"TextEscapeAThenText", "i", "", "a b Escape a c d", [](Lines& lines) { lines[0] = "abscdtart:"; }},
    // The typed line stays, Return's new line goes with d, and no d is typed into the line
    // that then holds the cursor.
    OneGoCase{"TextEscapeD", "", "", "i x y Return Escape d", [](Lines& lines) { lines[0] = "xy"; }}),
    [](const auto& test_info) { return std::string(test_info.param.name); });
// clang-format on

TEST(CodeEditor, InInsertModeWIsTypedAndAlsoMovesTheCamera) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(start(r));
  const Region start_view = blue_region(r.x->screenshot(r.window));
  ASSERT_GT(start_view.pixels, 500) << start_view;
  keys(r, "i");
  r.x->key_down("w");
  Region closer;
  for (const auto deadline = Clock::now() + 4s; Clock::now() < deadline;)
    if ((closer = blue_region(r.x->screenshot(r.window))).pixels > start_view.pixels * 3 / 2) break;
  r.x->key_up("w");
  EXPECT_GT(closer.pixels, start_view.pixels * 3 / 2) << start_view << " then " << closer;
  // The first line's word now starts with at least one typed w.
  std::vector<std::string> dump;
  for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if (!(dump = last_dump(r.vell->stderr_text())).empty() && dump[0].starts_with("LabelDefinition 'w")) break;
  ASSERT_FALSE(dump.empty());
  EXPECT_TRUE(std::regex_match(dump[0], std::regex("LabelDefinition 'w+start'"))) << dump[0];
  expect_clean_shutdown_on_sigterm(*r.vell);
}

// The colours of the token kinds and of the status line's text, as the sRGB swapchain shows
// fully covered glyph pixels.
struct Shade {
  const char* name;
  std::array<int, 3> rgb;
};
const Shade k_shades[] = {
    {"label definition", {0, 218, 255}}, {"operator", {0, 203, 243}}, {"identifier", {255, 255, 0}},
    {"number", {255, 0, 255}},           {"label", {255, 0, 0}},      {"comment", {170, 170, 170}},
};

long pixels_near(const e2e::Image& shot, std::array<int, 3> rgb, int y0, int y1) {
  long n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const auto p = shot.pixel(x, y);
      if (std::abs(p[0] - rgb[0]) <= 12 && std::abs(p[1] - rgb[1]) <= 12 && std::abs(p[2] - rgb[2]) <= 12) ++n;
    }
  return n;
}

TEST(CodeEditor, LinesAreDrawnInTheirTokensColoursUnderTheModesName) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(start(r));
  const e2e::Image normal = r.x->screenshot(r.window);
  const std::vector<int> h = line_heights(r.vell->stderr_text());
  const int editor_top = h[0] + h[1] + h[2];
  const int bottom = ui_bottom(normal);
  ASSERT_GT(bottom, editor_top + 100);
  for (const Shade& shade : k_shades) EXPECT_GT(pixels_near(normal, shade.rgb, editor_top, bottom), 20) << shade.name;

  // The status band, (0.2, 0.2, 0.2), at the editor's top across the window, and the mode's
  // name in it: another name once in Insert mode, the same again after Escape.
  const auto band = normal.pixel(normal.width - 2, editor_top + 2);
  EXPECT_NEAR(band[0], 124, 6);
  EXPECT_EQ(band[0], band[1]);
  const Text mode_normal = text_in(normal, editor_top, editor_top + 10);
  EXPECT_GT(mode_normal.pixels, 20);
  keys(r, "i");
  Text mode_insert;
  for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline;)
    if ((mode_insert = text_in(r.x->screenshot(r.window), editor_top, editor_top + 10)).pixels != mode_normal.pixels)
      break;
  EXPECT_NE(mode_insert.pixels, mode_normal.pixels);
  keys(r, "Escape");
  Text back;
  for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline;)
    if ((back = text_in(r.x->screenshot(r.window), editor_top, editor_top + 10)).pixels == mode_normal.pixels) break;
  EXPECT_EQ(back.pixels, mode_normal.pixels);
  expect_clean_shutdown_on_sigterm(*r.vell);
}

}  // namespace
