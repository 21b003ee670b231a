/*
 * Checks UTF-8 validation against a table of byte sequences, and decoding against one string that
 * mixes code points of one to four bytes. Each table row becomes its own test, named after the
 * row, so a failure points at a single sequence. The decoding test validates its text first and
 * then compares code points together with their byte offsets.
 */
#include "common/utf8.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace vell;

namespace {

struct ValidationCase {
  const char* name;
  // A std::string rather than a char pointer, so the "Nul" row can carry a zero byte by giving its
  // length.
  std::string bytes;
  bool valid;
};

class Utf8Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Utf8Validation, FollowsRfc3629) { EXPECT_EQ(utf8::validate(GetParam().bytes), GetParam().valid); }

// The boundaries of every range the second byte may take, and one step past each.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Validation,
    ::testing::Values(
        ValidationCase{"Empty", "", true}, ValidationCase{"Ascii", "mov 5 r1", true},
        ValidationCase{"Nul", std::string("a\0b", 3), true}, ValidationCase{"TwoBytesLowest", "\xC2\x80", true},
        ValidationCase{"ThreeBytesLowest", "\xE0\xA0\x80", true},
        ValidationCase{"LastBeforeSurrogates", "\xED\x9F\xBF", true},
        ValidationCase{"FirstAfterSurrogates", "\xEE\x80\x80", true},
        ValidationCase{"FourBytesLowest", "\xF0\x90\x80\x80", true},
        ValidationCase{"Highest", "\xF4\x8F\xBF\xBF", true}, ValidationCase{"OverlongSlashC0", "\xC0\xAF", false},
        ValidationCase{"OverlongC1", "\xC1\xBF", false}, ValidationCase{"OverlongThreeBytes", "\xE0\x9F\xBF", false},
        ValidationCase{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", false},
        ValidationCase{"SurrogateLow", "\xED\xA0\x80", false}, ValidationCase{"SurrogateHigh", "\xED\xBF\xBF", false},
        ValidationCase{"AboveMaximum", "\xF4\x90\x80\x80", false}, ValidationCase{"LeadF5", "\xF5\x80\x80\x80", false},
        ValidationCase{"LeadFF", "\xFF", false}, ValidationCase{"StrayContinuation", "a\x80", false},
        ValidationCase{"TruncatedTwo", "\xC3", false}, ValidationCase{"TruncatedThreeAtEnd", "ab\xE2\x82", false},
        ValidationCase{"TruncatedFourBeforeAscii", "\xF0\x9F\x98x", false},
        ValidationCase{"ContinuationMissingInMiddle", "\xE2\x28\xA1", false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Utf8Decode, WalksMixedWidthTextByCodePoint) {
  // The last hex escape ends at z because z is no hex digit; a letter from a to f there would be
  // absorbed into it.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  ASSERT_TRUE(utf8::validate(text));
  std::vector<std::pair<std::uint32_t, std::size_t>> seen;
  utf8::for_each_code_point(text, [&](std::uint32_t cp, std::size_t at) { seen.emplace_back(cp, at); });
  // Widths 1, 2, 3, 4 and 1 put the starts at bytes 0, 1, 3, 6 and 10.
  const std::vector<std::pair<std::uint32_t, std::size_t>> expected{
      {'a', 0}, {0xE9, 1}, {0x20AC, 3}, {0x1F600, 6}, {'z', 10}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(utf8::decode(text, 6).length, 4u);
}

}  // namespace
