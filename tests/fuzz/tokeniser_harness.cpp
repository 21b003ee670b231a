// Lines (the input split at '\n') through UTF-8 validation and decoding, the tokeniser, its
// token dump and the walk over the tokens that the editor's drawing makes. Validation must
// agree with an independent reading of RFC 3629, decoding must give the line back, and every
// token must lie inside its line, in order, with the text its tag promises.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "compiler/tokeniser.hpp"
#include "harness.hpp"
#include "utf8_reference.hpp"

using namespace vell;
using compiler::tokeniser::CodePointIterator;
using compiler::tokeniser::Token;
using compiler::tokeniser::TokenStore;

namespace {

// Plain range tests, so a byte of 0x80 or above is no letter whether char is signed or not.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// True for an empty text as well, so a caller that needs at least one character tests for it
// separately.
bool is_word(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '_' || is_letter(c) || is_digit(c); });
}
// Relies on the operator tags standing together in the enum, with OperatorAdd first and
// OperatorBeq last.
bool is_operator(Token::Tag tag) { return tag >= Token::Tag::OperatorAdd && tag <= Token::Tag::OperatorBeq; }

// Decodes a valid line in two ways in lock step, the callback of for_each_code_point and a
// CodePointIterator, and re-encodes each code point to rebuild the line. An invalid line stops
// after the verdicts are compared, as the decoders are only run on valid text.
void check_utf8(std::string_view line) {
  const bool valid = utf8::validate(line);
  VELL_FUZZ_CHECK(valid == fuzz::reference_utf8_valid(line));
  if (!valid) return;
  std::string rebuilt;
  CodePointIterator walk = CodePointIterator::from_utf8_view(line);
  walk.next();
  utf8::for_each_code_point(line, [&](std::uint32_t code_point, std::size_t at) {
    // The bytes rebuilt so far are the code points before this one, so their count is the offset
    // expected here: in "é:" the first adds two bytes and the colon must be at 2.
    VELL_FUZZ_CHECK(at == rebuilt.size());
    const std::string bytes = fuzz::reference_utf8_encode(code_point);
    rebuilt += bytes;
    VELL_FUZZ_CHECK(walk.is_valid && walk.code_point == code_point && walk.byte_offset == at &&
                    walk.code_point_length == bytes.size());
    walk.next();
  });
  // The iterator must run out together with the callback; on an empty line the first next() must
  // already leave it invalid.
  VELL_FUZZ_CHECK(!walk.is_valid);
  VELL_FUZZ_CHECK(rebuilt == line);
}

void check_token(const std::vector<std::string_view>& lines, const Token& token) {
  const Token::Location& at = token.location;
  // Comes before the lookup below, which has no bounds check of its own.
  VELL_FUZZ_CHECK(at.line_index < lines.size());
  const std::string_view line = lines[at.line_index];
  VELL_FUZZ_CHECK(at.byte_start_index <= at.byte_end_index && at.byte_end_index <= line.size());
  const std::string_view text = at.get(lines);
  VELL_FUZZ_CHECK(text == line.substr(at.byte_start_index, at.byte_end_index - at.byte_start_index));
  switch (token.tag) {
    case Token::Tag::Comment:
      VELL_FUZZ_CHECK(!text.empty() && text[0] == '#' && at.byte_end_index == line.size());
      break;
    case Token::Tag::LabelDefinition:
      VELL_FUZZ_CHECK(!text.empty() && is_letter(text[0]) && is_word(text));
      // The colon lies outside the token: for "label_1:" the token is bytes 0 to 7, end excluded,
      // and byte 7 is the colon.
      VELL_FUZZ_CHECK(at.byte_end_index < line.size() && line[at.byte_end_index] == ':');
      break;
    case Token::Tag::Label:
      // The text may be empty here. The test for a start above 0 keeps the look at the preceding
      // byte inside the line.
      VELL_FUZZ_CHECK(is_word(text) && at.byte_start_index > 0 && line[at.byte_start_index - 1] == ':');
      break;
    case Token::Tag::NumericLiteral: VELL_FUZZ_CHECK(!text.empty() && is_digit(text[0]) && is_word(text)); break;
    case Token::Tag::Identifier:
      VELL_FUZZ_CHECK(!text.empty() && is_letter(text[0]) && is_word(text));
      // A keyword must have been given its operator tag instead.
      VELL_FUZZ_CHECK(text != "add" && text != "sub" && text != "mov" && text != "jmp" && text != "slp" &&
                      text != "beq");
      break;
    case Token::Tag::Colon:
    // A negated string literal is always false, so reaching this fails and prints the sentence as
    // the condition.
    case Token::Tag::NewLine: VELL_FUZZ_CHECK(!"a tag the tokeniser never makes"); break;
    default: {
      VELL_FUZZ_CHECK(is_operator(token.tag));
      const std::string_view name = compiler::tokeniser::tag_name(token.tag);  // "OperatorAdd"
      // Derives the keyword from the tag's name: "OperatorAdd" loses its prefix to give "Add",
      // then its first letter is lowered to give "add".
      std::string keyword(name.substr(std::string_view("Operator").size()));
      keyword[0] = static_cast<char>(keyword[0] - 'A' + 'a');
      VELL_FUZZ_CHECK(text == keyword);
    }
  }
}

// Each line's tokens, found by looking at every token.
using TokensByLine = std::vector<std::vector<const Token*>>;

// Indexes by line_index unchecked, so check_token must have passed for every token first. The
// pointers refer into store.tokens and last only while that stays unchanged.
TokensByLine tokens_by_line(const TokenStore& store, std::size_t line_count) {
  TokensByLine by_line(line_count);
  for (const Token& token : store.tokens) by_line[token.location.line_index].push_back(&token);
  return by_line;
}

// The token of `line` that covers byte `at`; a line's tokens are in order and never overlap.
const Token* covering(const TokensByLine& by_line, std::uint64_t line, std::uint64_t at) {
  const std::vector<const Token*>& tokens = by_line[line];
  // Finds the first token starting after the byte, so the one before it is the only candidate.
  // With tokens at 0 to 3 and 4 to 5, byte 3 picks the first and is rejected by its end, while
  // byte 4 picks the second.
  auto after = std::upper_bound(tokens.begin(), tokens.end(), at, [](std::uint64_t byte, const Token* token) {
    return byte < token->location.byte_start_index;
  });
  if (after == tokens.begin()) return nullptr;
  const Token* token = *(after - 1);
  return at < token->location.byte_end_index ? token : nullptr;
}

void check_store(const std::vector<std::string_view>& lines, const TokenStore& store) {
  const Token* previous = nullptr;
  for (const Token& token : store.tokens) {
    check_token(lines, token);
    if (previous != nullptr) {
      const Token::Location& a = previous->location;
      const Token::Location& b = token.location;
      // Touching tokens are allowed, since an end index is exclusive.
      VELL_FUZZ_CHECK(a.line_index < b.line_index ||
                      (a.line_index == b.line_index && a.byte_end_index <= b.byte_start_index));
    }
    previous = &token;
  }
  const TokensByLine by_line = tokens_by_line(store, lines.size());
  // Letters, digits and '#' never go untokenised.
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (std::size_t at = 0; at < lines[i].size(); ++at)
      if (const char c = lines[i][at]; is_letter(c) || is_digit(c) || c == '#')
        VELL_FUZZ_CHECK(covering(by_line, i, at) != nullptr);

  // The drawing's walk: one pass, line by line, code point by code point.
  TokenStore::LineIterator walk(store);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The same iterator serves all lines and only its line is set here, so the position it keeps
    // is tested across line changes too. Results are compared as pointers: it must give the very
    // token, not an equal one.
    walk.line = i;
    CodePointIterator code_points = CodePointIterator::from_utf8_view(lines[i]);
    for (code_points.next(); code_points.is_valid; code_points.next())
      VELL_FUZZ_CHECK(walk.advance_to(code_points) == covering(by_line, i, code_points.byte_offset));
  }

  // Locations read against other lines give a text inside those lines, or none.
  const std::vector<std::string_view> fewer(lines.begin(),
                                            lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2));
  // The lookup in fewer relies on get giving an empty text for a line that is not there. Of five
  // lines fewer keeps two, so tokens of the last three must come back empty; of one line it keeps
  // none.
  for (const Token& token : store.tokens) {
    const std::string_view text = token.location.get(fewer);
    if (!text.empty()) {
      const std::string_view line = fewer[token.location.line_index];
      VELL_FUZZ_CHECK(text.data() >= line.data() && text.data() + text.size() <= line.data() + line.size());
    }
  }
  store.print(lines);
}

}  // namespace

void vell::fuzz::run_one(const char*, std::span<const std::uint8_t> bytes) {
  const std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string_view> lines;
  // Always yields at least one line: empty input gives one empty line, and "a\n" gives "a" and an
  // empty one.
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\n', start);
    lines.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  bool all_valid = true;
  for (std::string_view line : lines) {
    check_utf8(line);
    all_valid = all_valid && utf8::validate(line);
  }

  GeneralPurposeAllocator gpa;
  {
    // One invalid line must make the whole input fail. The enclosing block ends the store's life
    // before check_allocator tears down the allocator it was made with.
    Result<TokenStore> store = TokenStore::tokenise(gpa, lines);
    VELL_FUZZ_CHECK(store.has_value() == all_valid);
    if (store) {
      check_store(lines, *store);
      store->destroy();
      VELL_FUZZ_CHECK(store->tokens.empty());
    } else {
      // Invalid text is the only failure accepted, so running out of memory fails here as well.
      VELL_FUZZ_CHECK(store.error() == Error::TokeniserInvalidUtf8String);
    }
  }
  check_allocator(gpa);
}
