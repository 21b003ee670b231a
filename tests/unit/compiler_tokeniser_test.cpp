// The tokeniser: the code-point walk over valid and invalid UTF-8, the line → tokens table, the
// failures and what they release, the TRACE dump, and the token walk the drawing colours by.

#include "compiler/tokeniser.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "support/capture_stderr.hpp"
#include "support/initial_program.hpp"
#include "support/log_lines.hpp"

namespace vell::compiler::tokeniser {

void PrintTo(const Token& token, std::ostream* out) {
  *out << tag_name(token.tag) << "(line " << token.location.line_index << ", [" << token.location.byte_start_index
       << ", " << token.location.byte_end_index << "))";
}

namespace {

using Tag = Token::Tag;

// Builds an expected token. Offsets are bytes within the line, with start included and end
// excluded: in "jmp :loop_2" the label is token(0, 5, 11, Tag::Label), which covers "loop_2"
// without its colon at byte 4.
Token token(std::uint64_t line, std::uint64_t start, std::uint64_t end, Tag tag) {
  return Token{{line, start, end}, tag};
}

// The logger and the tokens each get an allocator of their own, so a test sees the tokens' leaks.
class TokeniserTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_allocator(&log_allocator_); }
  void TearDown() override {
    // The logger lets go of its allocator before that allocator is checked and, with the fixture,
    // destroyed; otherwise it would keep a dangling pointer into a finished test.
    log::set_allocator(nullptr);
    EXPECT_FALSE(log_allocator_.deinit());
    // TearDown runs after the test body has returned, so a store that was local to the body is
    // already destroyed. Blocks still live here were not given back by the store.
    EXPECT_EQ(allocator_.live_blocks(), 0u) << "tokens leaked";
    EXPECT_FALSE(allocator_.deinit());
  }

  GeneralPurposeAllocator log_allocator_;
  // GoogleTest builds a new fixture for each test, so block counts and injected failures do not
  // carry over from one test to the next.
  GeneralPurposeAllocator allocator_;
};

// ---------------------------------------------------------------------------------------------
// Code points

struct SeenCodePoint {
  std::uint32_t code_point;
  // Where the code point starts, in bytes from the start of the line, not its index among the
  // characters.
  std::uint64_t byte_offset;
  std::uint64_t length;
  friend bool operator==(const SeenCodePoint&, const SeenCodePoint&) = default;
};

// std::hex is sticky, so std::dec must come before the offset and length or they would print in
// hexadecimal too. An emoji at byte 6 reads "U+1f600 at 6 (4)".
void PrintTo(const SeenCodePoint& seen, std::ostream* out) {
  *out << "U+" << std::hex << seen.code_point << std::dec << " at " << seen.byte_offset << " (" << seen.length << ")";
}

struct CodePointCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
  // letters and digits (GoogleTest rejects spaces and punctuation).
  const char* name;
  // A std::string rather than a C string, because the Nul case has a zero byte in the middle.
  std::string bytes;
  bool valid;
  std::vector<SeenCodePoint> code_points;  // the walk, when valid
};

// Prints only the name, so failure messages do not carry the raw and partly invalid bytes.
void PrintTo(const CodePointCase& c, std::ostream* out) { *out << c.name; }

class CodePoints : public TokeniserTest, public ::testing::WithParamInterface<CodePointCase> {};

// A valid line walks code point by code point and ends exhausted at offset 0; an invalid one
// is refused whole by the tokeniser, its bytes quoted in the line (as the logger escapes them).
TEST_P(CodePoints, WalkValidLinesAndRefuseInvalidOnes) {
  const CodePointCase& c = GetParam();
  if (c.valid) {
    // A new iterator is valid but stands on no code point yet: its offset and length are both 0
    // until the first next(). That is why the loop below calls next() before it reads anything.
    CodePointIterator walk = CodePointIterator::from_utf8_view(c.bytes);
    EXPECT_TRUE(walk.is_valid);
    EXPECT_EQ(walk.byte_offset, 0u);
    EXPECT_EQ(walk.code_point_length, 0u);
    std::vector<SeenCodePoint> seen;
    // is_valid has to be tested after each next() and before the fields are read, since the call
    // that runs off the end clears them. In MixedWidths each offset is the one before plus its
    // length: 0+1=1, 1+2=3, 3+3=6, 6+4=10.
    for (walk.next(); walk.is_valid; walk.next())
      seen.push_back({walk.code_point, walk.byte_offset, walk.code_point_length});
    EXPECT_EQ(seen, c.code_points);
    EXPECT_EQ(walk.byte_offset, 0u);
    EXPECT_EQ(walk.code_point_length, 0u);
    EXPECT_EQ(walk.code_point, 0u);
    // Offset 0 and length 0 are also the starting state, so a next() that looked only at those two
    // would begin the line again. One more call shows that an exhausted walk stays exhausted.
    walk.next();
    EXPECT_FALSE(walk.is_valid);
    // The tokeniser must accept the same bytes the walk accepted. The store is a temporary that
    // dies at the end of this statement, before TearDown counts the blocks.
    EXPECT_TRUE(TokenStore::tokenise(allocator_, std::vector<std::string>{c.bytes}).has_value());
    return;
  }
  CaptureStderr capture;
  auto store = TokenStore::tokenise(allocator_, std::vector<std::string>{c.bytes});
  // The captured text is taken before the assertions, because a failing ASSERT returns from the
  // test at once.
  const std::string log = capture.finish();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), Error::TokeniserInvalidUtf8String);
  // Comparing the whole list of lines also fails the test if anything more than this one error is
  // logged.
  EXPECT_EQ(log_lines(log), std::vector<std::string>{error_line("compiler/tokeniser.cpp:tokenise",
                                                                "Invalid utf8 string: " + logged(c.bytes))});
}

// The valid cases sit on the edges of each encoded length and on both sides of the surrogate gap
// U+D800 to U+DFFF. The invalid ones lie just outside: C0 AF would decode to 0x2F, which fits in
// one byte and is therefore overlong, and F4 90 80 80 would give 0x110000, one past the highest
// code point. Nul passes its length of 3 explicitly, since a std::string built from the bare
// literal would stop at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Utf8, CodePoints,
    ::testing::Values(
        CodePointCase{"Empty", "", true, {}}, CodePointCase{"Ascii", "r1", true, {{'r', 0, 1}, {'1', 1, 1}}},
        CodePointCase{"Nul", std::string("a\0b", 3), true, {{'a', 0, 1}, {0, 1, 1}, {'b', 2, 1}}},
        CodePointCase{"MixedWidths",  // a é € 😀 z
                      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
                      true,
                      {{'a', 0, 1}, {0xE9, 1, 2}, {0x20AC, 3, 3}, {0x1F600, 6, 4}, {'z', 10, 1}}},
        CodePointCase{"TwoBytesLowest", "\xC2\x80", true, {{0x80, 0, 2}}},
        CodePointCase{"TwoBytesHighest", "\xDF\xBF", true, {{0x7FF, 0, 2}}},
        CodePointCase{"ThreeBytesLowest", "\xE0\xA0\x80", true, {{0x800, 0, 3}}},
        CodePointCase{"BelowSurrogates", "\xED\x9F\xBF", true, {{0xD7FF, 0, 3}}},
        CodePointCase{"AboveSurrogates", "\xEE\x80\x80", true, {{0xE000, 0, 3}}},
        CodePointCase{"ThreeBytesHighest", "\xEF\xBF\xBF", true, {{0xFFFF, 0, 3}}},
        CodePointCase{"FourBytesLowest", "\xF0\x90\x80\x80", true, {{0x10000, 0, 4}}},
        CodePointCase{"Highest", "\xF4\x8F\xBF\xBF", true, {{0x10FFFF, 0, 4}}},
        CodePointCase{"OverlongTwoBytes", "\xC0\xAF", false, {}}, CodePointCase{"OverlongC1", "\xC1\xBF", false, {}},
        CodePointCase{"OverlongThreeBytes", "\xE0\x80\xAF", false, {}},
        CodePointCase{"OverlongFourBytes", "\xF0\x80\x80\xAF", false, {}},
        CodePointCase{"SurrogateFirst", "\xED\xA0\x80", false, {}},
        CodePointCase{"SurrogateLast", "\xED\xBF\xBF", false, {}},
        CodePointCase{"AboveMaximum", "\xF4\x90\x80\x80", false, {}},
        CodePointCase{"LeadF5", "ab\xF5\x80\x80\x80", false, {}}, CodePointCase{"LeadFF", "\xFF", false, {}},
        CodePointCase{"TruncatedTwoBytes", "mov \xC3", false, {}},
        CodePointCase{"TruncatedThreeBytes", "\xE2\x82", false, {}},
        CodePointCase{"TruncatedFourBytesBeforeAscii", "\xF0\x9F\x98x", false, {}},
        CodePointCase{"StrayContinuation", "\x80", false, {}},
        CodePointCase{"StrayContinuationAfterCharacter", "\xC3\xA9\xA9", false, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Unvalidated bytes that decode above U+10FFFF end the walk with the code point logged.
TEST_F(TokeniserTest, CodePointAboveTheMaximumEndsTheWalk) {
  // The iterator does not validate as the tokeniser does: it takes F5 as a four-byte lead and
  // decodes F5 80 80 80 to 5 << 18 = 1310720, above the maximum of 1114111. The leading 'a' shows
  // that the walk works up to that point.
  CodePointIterator walk = CodePointIterator::from_utf8_view("a\xF5\x80\x80\x80");
  walk.next();
  ASSERT_TRUE(walk.is_valid);
  // Capturing starts after the first step, so the logged line can only come from the step onto the
  // bad code point.
  CaptureStderr capture;
  walk.next();
  const std::string log = capture.finish();
  EXPECT_FALSE(walk.is_valid);
  // The fields are reset just as at a normal end of line, so a loop on is_valid stops the same way
  // in both cases.
  EXPECT_EQ(walk.byte_offset, 0u);
  EXPECT_EQ(walk.code_point_length, 0u);
  EXPECT_EQ(log_lines(log),
            std::vector<std::string>{error_line("compiler/tokeniser.cpp:next", "invalid utf8 codepoint: 1310720")});
}

// ---------------------------------------------------------------------------------------------
// Tokens

struct TokenCase {
  const char* name;
  std::vector<std::string> lines;
  // In line order and, within a line, by start byte. Line walks rely on this order, as they only
  // move forward through the list.
  std::vector<Token> tokens;
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class Tokenise : public TokeniserTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(Tokenise, GivesTaggedRangesInLineOrder) {
  auto store = TokenStore::tokenise(allocator_, GetParam().lines);
  // The message after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a store.
  ASSERT_TRUE(store.has_value()) << fmt::format("{}", store.error());
  EXPECT_EQ(std::vector<Token>(store->tokens.begin(), store->tokens.end()), GetParam().tokens);
}

// The colon cases fix one rule: a word directly before a colon is a definition and uses that colon
// up, while another colon opens a label at the next byte, which may be empty. So "x:#y" has no
// empty label, "ab :" ends with one at [4, 4), and in "10:x" the number leaves its colon to the
// label [3, 4). Literals such as "\xE2\x82\xAC" "b" are split because a hex escape takes every hex
// digit after it, and 'b' or '5' would join it.
INSTANTIATE_TEST_SUITE_P(
    Lines, Tokenise,
    ::testing::Values(
        TokenCase{"InitialProgram",
                  k_initial_program,
                  {token(0, 0, 5, Tag::LabelDefinition), token(1, 2, 5, Tag::OperatorMov),
                   token(1, 6, 7, Tag::NumericLiteral),  token(1, 8, 10, Tag::Identifier),
                   token(3, 0, 33, Tag::Comment),        token(4, 0, 4, Tag::LabelDefinition),
                   token(5, 2, 5, Tag::OperatorAdd),     token(5, 6, 7, Tag::NumericLiteral),
                   token(5, 8, 10, Tag::Identifier),     token(6, 2, 5, Tag::OperatorBeq),
                   token(6, 6, 8, Tag::Identifier),      token(6, 9, 11, Tag::NumericLiteral),
                   token(6, 13, 20, Tag::Label),         token(7, 2, 5, Tag::OperatorJmp),
                   token(7, 6, 10, Tag::Identifier),     token(9, 0, 7, Tag::LabelDefinition),
                   token(10, 2, 5, Tag::OperatorMov),    token(10, 6, 9, Tag::NumericLiteral),
                   token(10, 10, 12, Tag::Identifier),   token(11, 2, 5, Tag::OperatorSlp),
                   token(11, 6, 7, Tag::NumericLiteral), token(13, 2, 5, Tag::OperatorJmp),
                   token(13, 6, 11, Tag::Identifier)}},
        TokenCase{"NoLines", {}, {}}, TokenCase{"EmptyAndBlankLines", {"", "    ", "\t"}, {}},
        TokenCase{"EveryOperator",
                  {"add sub mov jmp slp beq"},
                  {token(0, 0, 3, Tag::OperatorAdd), token(0, 4, 7, Tag::OperatorSub),
                   token(0, 8, 11, Tag::OperatorMov), token(0, 12, 15, Tag::OperatorJmp),
                   token(0, 16, 19, Tag::OperatorSlp), token(0, 20, 23, Tag::OperatorBeq)}},
        TokenCase{
            "KeywordsOnlyAsExactThreeBytes",
            {"movx mo adds MOV Add sub"},
            {token(0, 0, 4, Tag::Identifier), token(0, 5, 7, Tag::Identifier), token(0, 8, 12, Tag::Identifier),
             token(0, 13, 16, Tag::Identifier), token(0, 17, 20, Tag::Identifier), token(0, 21, 24, Tag::OperatorSub)}},
        TokenCase{"KeywordBeforeColonDefinesALabel", {"mov:"}, {token(0, 0, 3, Tag::LabelDefinition)}},
        TokenCase{"LabelReference", {"jmp :loop_2"}, {token(0, 0, 3, Tag::OperatorJmp), token(0, 5, 11, Tag::Label)}},
        TokenCase{"WordSpaceColonIsIdentifierAndEmptyLabel",
                  {"ab :"},
                  {token(0, 0, 2, Tag::Identifier), token(0, 4, 4, Tag::Label)}},
        TokenCase{"ColonAloneIsEmptyLabelAtTheLineEnd", {":"}, {token(0, 1, 1, Tag::Label)}},
        TokenCase{"ColonThenSpaceIsEmptyLabelAfterTheColon",
                  {": x"},
                  {token(0, 1, 1, Tag::Label), token(0, 2, 3, Tag::Identifier)}},
        TokenCase{"EndingColonKeepsLineOrder",
                  {"x y :", "z"},
                  {token(0, 0, 1, Tag::Identifier), token(0, 2, 3, Tag::Identifier), token(0, 5, 5, Tag::Label),
                   token(1, 0, 1, Tag::Identifier)}},
        TokenCase{"TwoColons", {"::a"}, {token(0, 1, 1, Tag::Label), token(0, 2, 3, Tag::Label)}},
        TokenCase{"NumbersSwallowLettersAndUnderscores",
                  {"0xFF_a 12ab 7"},
                  {token(0, 0, 6, Tag::NumericLiteral), token(0, 7, 11, Tag::NumericLiteral),
                   token(0, 12, 13, Tag::NumericLiteral)}},
        TokenCase{"NumberBeforeColon", {"10:x"}, {token(0, 0, 2, Tag::NumericLiteral), token(0, 3, 4, Tag::Label)}},
        TokenCase{"WordsCannotStartWithUnderscore",
                  {"_ab a_1b"},
                  {token(0, 1, 3, Tag::Identifier), token(0, 4, 8, Tag::Identifier)}},
        TokenCase{"CommentAfterCode",
                  {"mov # to the end"},
                  {token(0, 0, 3, Tag::OperatorMov), token(0, 4, 16, Tag::Comment)}},
        TokenCase{"HashEndsAWord", {"ab#cd"}, {token(0, 0, 2, Tag::Identifier), token(0, 2, 5, Tag::Comment)}},
        TokenCase{
            "HashAfterDefinition", {"x:#y"}, {token(0, 0, 1, Tag::LabelDefinition), token(0, 2, 4, Tag::Comment)}},
        TokenCase{"CommentHoldsColonsAndNonAscii", {"#a: \xC3\xA9"}, {token(0, 0, 6, Tag::Comment)}},
        TokenCase{
            "NonAsciiLetterIsSkippedAndCounted",
            {"\xC3\xA9"
             "5 a\xE2\x82\xAC"
             "b"},
            {token(0, 2, 3, Tag::NumericLiteral), token(0, 4, 5, Tag::Identifier), token(0, 8, 9, Tag::Identifier)}},
        TokenCase{"LineIndices",
                  {"a", "", "b c"},
                  {token(0, 0, 1, Tag::Identifier), token(2, 0, 1, Tag::Identifier), token(2, 2, 3, Tag::Identifier)}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// An invalid middle line ends the whole tokenisation: its bytes are logged, later lines are not
// looked at, and the tokens of the lines before it are released.
TEST_F(TokeniserTest, InvalidMiddleLineFailsWholeAndReleasesTheTokensMadeSoFar) {
  // The first line yields fifteen tokens, so there is storage to release when the second fails: C3
  // promises a continuation byte and '(' is not one. The third line is invalid too, so a single
  // logged error shows that work stopped at the second.
  const std::vector<std::string> lines{"mov 1 r1 add 2 r2 sub 3 r3 beq 4 r4 jmp 5 r5", "ok \xC3(", "\xFF"};
  CaptureStderr capture;
  auto store = TokenStore::tokenise(allocator_, lines);
  const std::string log = capture.finish();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), Error::TokeniserInvalidUtf8String);
  EXPECT_EQ(log_lines(log),
            std::vector<std::string>{error_line("compiler/tokeniser.cpp:tokenise", "Invalid utf8 string: ok \xC3(")});
  // The failed result is still in scope, so the tokens must have been released inside tokenise().
  EXPECT_EQ(allocator_.live_blocks(), 0u);
}

TEST_F(TokeniserTest, EveryAllocationFailureIsOutOfMemoryAndLeavesNothing) {
  // Each round lets one more allocation succeed, so the failure moves through the tokenisation
  // until a run needs no more than n allocations and succeeds.
  for (std::int64_t n = 0;; ++n) {
    allocator_.fail_allocation_after(n);
    auto store = TokenStore::tokenise(allocator_, k_initial_program);
    // Failure injection is switched off as soon as the call returns, so it cannot touch what
    // follows in this round.
    allocator_.fail_allocation_after(-1);
    if (store.has_value()) {
      // The same 23 tokens as in the InitialProgram case above: earlier failed rounds must not
      // change what a successful one gives.
      EXPECT_EQ(store->tokens.size(), 23u);
      EXPECT_GT(n, 0);
      break;
    }
    EXPECT_EQ(store.error(), Error::OutOfMemory);
    EXPECT_EQ(allocator_.live_blocks(), 0u) << "after failing allocation " << n;
  }
}

TEST_F(TokeniserTest, DestroyGivesTheListBackAndLeavesAnEmptyStore) {
  TokenStore store = MUST(TokenStore::tokenise(allocator_, k_initial_program));
  EXPECT_GT(allocator_.live_blocks(), 0u);
  store.destroy();
  // The store is still in scope here and its destructor runs later, so destroy() must leave it in
  // a state that can be destroyed again without a second release.
  EXPECT_EQ(allocator_.live_blocks(), 0u);
  EXPECT_TRUE(store.tokens.empty());
}

// ---------------------------------------------------------------------------------------------
// The dump

TEST_F(TokeniserTest, PrintWritesOneTraceLineATokenWithItsText) {
  // Tokens hold ranges, not text, so print() needs the same lines that were tokenised to cut the
  // strings out. The lines cover the differences in what is cut: a definition and a label lose
  // their colon, a comment keeps its '#', and the label after "x :" is empty and prints as ''.
  // Numbering runs on across lines.
  const std::vector<std::string> lines{"start:", "  beq r1 10 :display", "# c", "x :"};
  const TokenStore store = MUST(TokenStore::tokenise(allocator_, lines));
  CaptureStderr capture;
  store.print(lines);
  const std::string where = "compiler/tokeniser.cpp:print";
  EXPECT_EQ(log_lines(capture.finish()),
            (std::vector<std::string>{
                trace_line(where, "token 0 tag: compiler.tokeniser.Token.Tag.LabelDefinition, string: 'start'"),
                trace_line(where, "token 1 tag: compiler.tokeniser.Token.Tag.OperatorBeq, string: 'beq'"),
                trace_line(where, "token 2 tag: compiler.tokeniser.Token.Tag.Identifier, string: 'r1'"),
                trace_line(where, "token 3 tag: compiler.tokeniser.Token.Tag.NumericLiteral, string: '10'"),
                trace_line(where, "token 4 tag: compiler.tokeniser.Token.Tag.Label, string: 'display'"),
                trace_line(where, "token 5 tag: compiler.tokeniser.Token.Tag.Comment, string: '# c'"),
                trace_line(where, "token 6 tag: compiler.tokeniser.Token.Tag.Identifier, string: 'x'"),
                trace_line(where, "token 7 tag: compiler.tokeniser.Token.Tag.Label, string: ''"),
            }));
}

// ---------------------------------------------------------------------------------------------
// The line walk

// One character per byte: the tag that covers the byte's code point, '.' where none does.
char code_of(const Token* token) {
  // A null token means that nothing covers the byte, as with spaces and the colons of labels.
  if (token == nullptr) return '.';
  switch (token->tag) {
    case Tag::Comment: return 'C';
    case Tag::Identifier: return 'I';
    case Tag::Label: return 'L';
    case Tag::LabelDefinition: return 'D';
    case Tag::NumericLiteral: return 'N';
    case Tag::OperatorAdd:
    case Tag::OperatorSub:
    case Tag::OperatorMov:
    case Tag::OperatorJmp:
    case Tag::OperatorSlp:
    case Tag::OperatorBeq: return 'O';
    // These tags do not occur in the expected tokens above. Mapping them to '?' makes such a token
    // stand out as a mismatch in the coverage strings.
    case Tag::Colon:
    case Tag::NewLine: return '?';
  }
  return '?';
}

// Walks the given lines as the drawing does: one LineIterator for the whole pass, lines in
// order (those not listed are skipped, as the drawing skips a line it cannot decode).
std::vector<std::string> colour_walk(const TokenStore& store, const std::vector<std::string>& lines,
                                     const std::vector<std::size_t>& drawn) {
  // The iterator keeps its place in the token list from line to line, so drawn must be in
  // ascending order: tokens already passed are not visited again.
  TokenStore::LineIterator tokens(store);
  std::vector<std::string> codes;
  for (std::size_t i : drawn) {
    // Must be set before the line's first advance_to(), because a code point carries only its byte
    // offset within the line and not which line it is on.
    tokens.line = i;
    std::string line_codes;
    CodePointIterator code_points = CodePointIterator::from_utf8_view(lines[i]);
    // advance_to() is asked once per code point, and its answer is repeated for each byte of it.
    // The string therefore ends up as long as the line in bytes: an uncovered two-byte character
    // adds "..", and one inside a comment adds "CC".
    for (code_points.next(); code_points.is_valid; code_points.next())
      line_codes.append(code_points.code_point_length, code_of(tokens.advance_to(code_points)));
    codes.push_back(line_codes);
  }
  return codes;
}

TEST_F(TokeniserTest, ColourWalkOverTheInitialProgram) {
  const TokenStore store = MUST(TokenStore::tokenise(allocator_, k_initial_program));
  EXPECT_EQ(colour_walk(store, k_initial_program, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
            k_initial_program_coverage);
}

// Multi-byte characters, empty labels that cover nothing, and a skipped line whose tokens the
// walk passes over on the next line.
TEST_F(TokeniserTest, ColourWalkPassesEmptyTokensAndSkippedLines) {
  const std::vector<std::string> lines{
      "\xC3\xA9"
      "1 :",
      "skip me", "x: \xE2\x82\xAC#\xC3\xA9", ":"};
  const TokenStore store = MUST(TokenStore::tokenise(allocator_, lines));
  EXPECT_EQ(colour_walk(store, lines, {0, 2, 3}), (std::vector<std::string>{"..N..",
                                                                            "D....."
                                                                            "CCC",
                                                                            "."}));
}

TEST_F(TokeniserTest, ColourWalkOverAnEmptyStoreCoversNothing) {
  // Built directly on the allocator without tokenise(), so there is no token to look at from the
  // very first code point. The lines are still walked, giving 6 and 10 dots for their 6 and 10
  // bytes.
  const TokenStore empty(allocator_);
  EXPECT_EQ(colour_walk(empty, k_initial_program, {0, 1}), (std::vector<std::string>{"......", ".........."}));
}

}  // namespace
}  // namespace vell::compiler::tokeniser
