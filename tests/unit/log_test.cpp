/*
 * Drives the LOG_ macros and the log functions behind them, and compares the exact bytes that
 * reach stderr. Each small free function issues one log call, a test runs it while a CaptureStderr
 * is active, and after_timestamp removes the varying time so that the rest can be compared
 * literally. The logger takes its memory from an allocator set globally, which the fixture
 * installs before a test and removes afterwards. Function names and this file's path are part of
 * the expected text, so renaming either means editing the expectations.
 */
#include "log.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "errors.hpp"
#include "support/capture_stderr.hpp"

using namespace vell;

namespace {

// A record and an enumerator of some module, with the formatters such types carry.
struct Span {
  std::int32_t width;
  std::int64_t offset;
};
enum class Tag { Colon, Comma };

}  // namespace

// The string_view base supplies parse(); only format() is replaced, so a width or fill given in
// the format string is not applied.
template <>
struct fmt::formatter<Span> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const Span& s, Ctx& ctx) const {
    return log::format_record(ctx.out(), "qui.Span", "width", s.width, "offset", s.offset);
  }
};
template <>
struct fmt::formatter<Tag> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(Tag t, Ctx& ctx) const {
    // Every value other than Colon prints as Comma, so a new enumerator needs its own branch here.
    return fmt::format_to(ctx.out(), "compiler.tokeniser.Token.Tag.{}", t == Tag::Colon ? "Colon" : "Comma");
  }
};

namespace {

// Month and day may have one digit, while the clock fields need two and the fraction six.
const std::regex k_timestamp(R"(\d{4}-\d{1,2}-\d{1,2} \d\d:\d\d:\d\d\.\d{6} UTC\+10)");

// Splits one captured line into its timestamp (checked for form) and the rest.
std::string after_timestamp(const std::string& line) {
  // The timestamp form contains no bracket, so the first match is the one before the level tag,
  // even if the message has brackets too.
  const auto space = line.find(" [");
  EXPECT_NE(space, std::string::npos) << line;
  // substr would throw on npos, so a malformed line is returned whole and the caller's comparison
  // shows it.
  if (space == std::string::npos) return line;
  EXPECT_TRUE(std::regex_match(line.substr(0, space), k_timestamp)) << line;
  return line.substr(space);
}

// Named like the operations whose lines they write.
void create() { LOG_ERR("Failed to tokenise code"); }
void upload() { LOG_WARN("Failed to tokenise code"); }
void load_from_path() { LOG_INFO("Failed to tokenise code"); }
void update() { LOG_TRACE("Failed to tokenise code"); }
void load_from_path_quoting(const std::string& path) { LOG_INFO("path: {}", path); }
void place(const char* name, int x, Error error, Tag tag, Span span) {
  LOG_INFO("{} {} {} {} {}", name, x, error, tag, span);
}

class Log : public testing::Test {
 protected:
  GeneralPurposeAllocator gpa;
  void SetUp() override { log::set_allocator(&gpa); }
  void TearDown() override {
    // Detach first, because the allocator is a member of the fixture and is destroyed with it,
    // while the logger's setting is global.
    log::set_allocator(nullptr);
    EXPECT_FALSE(gpa.deinit());  // every text of every call was released
  }
};

TEST_F(Log, EachLevelWritesItsColouredTagInTheSameLine) {
  struct Case {
    void (*call)();
    const char* expected;
  };
  const Case cases[] = {
      {create, " [\x1b[31mERROR\x1b[0m] tests/unit/log_test.cpp:create - Failed to tokenise code\n"},
      {upload, " [\x1b[33mWARN\x1b[0m] tests/unit/log_test.cpp:upload - Failed to tokenise code\n"},
      {load_from_path, " [\x1b[32mINFO\x1b[0m] tests/unit/log_test.cpp:load_from_path - Failed to tokenise code\n"},
      {update, " [\x1b[36mTRACE\x1b[0m] tests/unit/log_test.cpp:update - Failed to tokenise code\n"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps each comparison to a single line.
    CaptureStderr capture;  // a file, not a terminal: the colour codes are written all the same
    c.call();
    EXPECT_EQ(after_timestamp(capture.finish()), c.expected);
  }
}

TEST_F(Log, PlaceholderForms) {
  CaptureStderr capture;
  place("abc", -42, Error::OutOfMemory, Tag::Colon, Span{3, -7});
  EXPECT_EQ(after_timestamp(capture.finish()),
            " [\x1b[32mINFO\x1b[0m] tests/unit/log_test.cpp:place - abc -42 error.OutOfMemory "
            "compiler.tokeniser.Token.Tag.Colon qui.Span{ .width = 3, .offset = -7 }\n");
}

// Quoted file names and typed text must not reach a terminal as control sequences.
TEST_F(Log, BytesATerminalWouldObeyAreEscapedInTheMessage) {
  struct Case {
    const char* name;
    // std::string rather than a C string, because one case holds a NUL and passes its length, 9,
    // explicitly.
    std::string text;
    std::string expected;
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\x9b2J" would
  // read 9b2 as one value. Bytes 80 to 9f are escaped when they stand alone or in a broken
  // sequence, but pass inside a valid character: e2 82 ac stays intact, while the cut e2 82 keeps
  // e2 and escapes 82.
  const Case cases[] = {
      {"printable_ascii_and_backslash", "a b~\\x1b", "a b~\\x1b"},
      {"escape_sequence", "red\x1b[31m", "red\\x1b[31m"},
      {"nul_tab_newline_return", std::string("a\0b\tc\nd\re", 9), "a\\x00b\\x09c\\x0ad\\x0de"},
      {"delete", "x\x7fy", "x\\x7fy"},
      {"c1_csi_as_utf8",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b"
       "2J"},
      {"c1_csi_as_a_lone_byte",
       "\x9b"
       "2J",
       "\\x9b"
       "2J"},
      // The edges of each escaped range, each beside its printable neighbour.
      {"c0_end_and_space", "\x1f\x20", "\\x1f "},
      {"tilde_and_delete", "\x7e\x7f", "~\\x7f"},
      {"c1_start_as_utf8", "\xc2\x80", "\\xc2\\x80"},
      {"c1_end_as_utf8_and_no_break_space", "\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0"},
      {"c1_start_as_a_lone_byte", "a\x80", "a\\x80"},
      {"c1_end_as_a_lone_byte", "a\x9f", "a\\x9f"},
      {"lone_byte_after_c1_passes", "a\xa0", "a\xa0"},
      {"cut_sequence_at_the_end", "\xe2\x82", "\xe2\\x82"},
      {"overlong_slash_keeps_its_printable_lead", "\xc0\xaf", "\xc0\xaf"},
      {"surrogate_c1_tail", "\xed\xa0\x80", "\xed\xa0\\x80"},
      {"invalid_bytes_outside_c1_pass", "\xff\xfe", "\xff\xfe"},
      {"valid_multibyte_passes", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr capture;
    load_from_path_quoting(c.text);
    EXPECT_EQ(after_timestamp(capture.finish()),
              " [\x1b[32mINFO\x1b[0m] tests/unit/log_test.cpp:load_from_path_quoting - path: " + c.expected + "\n");
    // The size must equal the escaped length without the prefix: "red\x1b[31m" has 8 bytes, and
    // its one escape byte grows to four, giving 11.
    EXPECT_EQ(log::escaped_size(c.text), c.expected.size());
  }
}

TEST_F(Log, ErrorNamesAreSpelledAsDeclared) {
  EXPECT_EQ(fmt::format("{}", Error::SufaceCreationFailure), "error.SufaceCreationFailure");
  EXPECT_EQ(fmt::format("{}", Error::initError), "error.initError");
  EXPECT_EQ(fmt::format("{}", Error::InvalidUtf8), "error.InvalidUtf8");
}

TEST_F(Log, FailedAllocationDropsTheLineAndLeaksNothing) {
  // The message, the timestamp and the line: whichever allocation fails, nothing is written.
  for (std::int64_t n : {0, 1, 2}) {
    SCOPED_TRACE(n);
    CaptureStderr capture;
    // n is how many allocations still succeed, so 0 fails the first one.
    gpa.fail_allocation_after(n);
    load_from_path();
    gpa.fail_allocation_after(-1);
    EXPECT_EQ(capture.finish(), "");
    // Checked inside the loop so that a leak is reported with the n that caused it.
    EXPECT_EQ(gpa.live_blocks(), 0u);
  }
  CaptureStderr capture;
  // Success here shows that the loop above covered every allocation of this call.
  gpa.fail_allocation_after(3);  // the call needs only three
  load_from_path();
  gpa.fail_allocation_after(-1);
  EXPECT_NE(capture.finish(), "");

  CaptureStderr all;
  gpa.fail_all_allocations(true);
  place("x", 1, Error::OutOfMemory, Tag::Comma, Span{});
  gpa.fail_all_allocations(false);
  EXPECT_EQ(all.finish(), "");
}

// Uses no fixture, since SetUp would install an allocator, and clears the setting itself so as not
// to depend on earlier tests.
TEST(LogWithoutAllocator, WritesNothing) {
  log::set_allocator(nullptr);
  CaptureStderr capture;
  create();
  EXPECT_EQ(capture.finish(), "");
}

TEST(LogStderr, WriteStderrWritesTheWholeText) {
  const std::string text(100'000, 'x');  // more than one pipe buffer's worth
  CaptureStderr capture;
  // Called directly, the text gets no timestamp or tag and needs no allocator set.
  log::write_stderr(text);
  log::write_stderr("");
  EXPECT_EQ(capture.finish(), text);
}

}  // namespace
