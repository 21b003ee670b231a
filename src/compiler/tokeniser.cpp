// compiler/tokeniser: tags, the code-point walk, the tokeniser's states and the line walk.
//
// Sections: tags · code-point iterator · tokenise · token store.
#include "compiler/tokeniser.hpp"

#include <array>
#include <utility>

#include "common/utf8.hpp"
#include "log.hpp"

namespace vell::compiler::tokeniser {

// ---------------------------------------------------------------------------------------------
// Tags

std::string_view tag_name(Token::Tag tag) noexcept {
  // There is no default case, so a compiler that checks switches can point out a new Tag without a
  // name here; a value outside the enum falls through to "Unknown".
  switch (tag) {
    case Token::Tag::Colon: return "Colon";
    case Token::Tag::Comment: return "Comment";
    case Token::Tag::Identifier: return "Identifier";
    case Token::Tag::Label: return "Label";
    case Token::Tag::LabelDefinition: return "LabelDefinition";
    case Token::Tag::NewLine: return "NewLine";
    case Token::Tag::NumericLiteral: return "NumericLiteral";
    case Token::Tag::OperatorAdd: return "OperatorAdd";
    case Token::Tag::OperatorSub: return "OperatorSub";
    case Token::Tag::OperatorMov: return "OperatorMov";
    case Token::Tag::OperatorJmp: return "OperatorJmp";
    case Token::Tag::OperatorSlp: return "OperatorSlp";
    case Token::Tag::OperatorBeq: return "OperatorBeq";
  }
  return "Unknown";
}

std::string_view Token::Location::get(LineSequence lines) const noexcept {
  // A location made from other lines gives an empty text rather than bytes past a line.
  if (line_index >= lines.size()) return {};
  const std::string_view line = lines[line_index];
  // These checks come before substr, which throws past the end of the line, and this function is
  // noexcept; a start after the end would also wrap the unsigned length. Start, end and size may
  // all be equal, as for a label after a colon that ends the line.
  if (byte_start_index > byte_end_index || byte_end_index > line.size()) return {};
  return line.substr(byte_start_index, byte_end_index - byte_start_index);
}

// ---------------------------------------------------------------------------------------------
// Code-point iterator

namespace {

constexpr std::uint32_t k_max_code_point = 0x10FFFF;

// The byte position is left alone, so at the end of the line a further next() finds nothing to
// decode and stays exhausted.
void make_exhausted(CodePointIterator& iterator) noexcept {
  iterator.byte_offset = 0;
  iterator.code_point_length = 0;
  iterator.code_point = 0;
  iterator.is_valid = false;
}

}  // namespace

CodePointIterator CodePointIterator::from_utf8_view(std::string_view valid_utf8) noexcept {
  // The length starts at 0 so that the first next() adds nothing to byte_offset and the first code
  // point lands on offset 0.
  return CodePointIterator{ByteIterator{valid_utf8, 0}, 0, 0, 0, true};
}

void CodePointIterator::next() noexcept {
  if (iterator.position >= iterator.bytes.size()) {
    make_exhausted(*this);
    return;
  }
  const utf8::CodePoint decoded = utf8::decode(iterator.bytes, iterator.position);
  iterator.position += decoded.length;
  if (decoded.value > k_max_code_point) {
    // Validated text never gets here.
    LOG_ERR("invalid utf8 codepoint: {}", decoded.value);
    make_exhausted(*this);
    return;
  }
  // byte_offset moves by the length of the code point being left, so this must run before the
  // length is replaced. For "é:" the first call gives offset 0 and length 2, the second offset 2
  // and length 1.
  byte_offset += code_point_length;
  code_point_length = decoded.length;
  code_point = decoded.value;
  is_valid = true;
}

// ---------------------------------------------------------------------------------------------
// Tokenise

namespace {

enum class State : std::uint8_t { Start, Identifier, NumericLiteral, Label, Comment };

struct Keyword {
  std::string_view text;
  Token::Tag tag;
};

constexpr std::array<Keyword, 6> k_operator_keywords{{
    {"add", Token::Tag::OperatorAdd},
    {"sub", Token::Tag::OperatorSub},
    {"mov", Token::Tag::OperatorMov},
    {"jmp", Token::Tag::OperatorJmp},
    {"slp", Token::Tag::OperatorSlp},
    {"beq", Token::Tag::OperatorBeq},
}};

// ASCII only: any other code point is punctuation to the tokeniser.
constexpr bool is_letter(std::uint32_t c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(std::uint32_t c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_word_part(std::uint32_t c) noexcept { return c == '_' || is_digit(c) || is_letter(c); }

// Exact, case-sensitive: only a three-byte word can be an operator.
Token::Tag keyword_or_identifier(std::string_view word) noexcept {
  if (word.size() == 3)
    for (const Keyword& keyword : k_operator_keywords)
      if (word == keyword.text) return keyword.tag;
  return Token::Tag::Identifier;
}

// Appends the tokens of one valid line. Throws std::bad_alloc when the list cannot grow.
void tokenise_line(std::pmr::vector<Token>& tokens, std::uint64_t line_index, std::string_view line) {
  CodePointIterator code_points = CodePointIterator::from_utf8_view(line);
  // Makes the first code point current; on an empty line it clears is_valid, so the loop is
  // skipped and no token is made.
  code_points.next();
  State state = State::Start;
  Token::Location pending;  // meaningful while state is not Start

  // Does not advance: the code point that ended the token is looked at again in Start. In "add#x"
  // the '#' closes the operator [0, 3) and then opens a comment at byte 3.
  const auto emit = [&](Token::Tag tag) {
    tokens.push_back(Token{pending, tag});
    state = State::Start;
  };
  // A word is looked up as an operator keyword; a label definition never is.
  const auto emit_word = [&] {
    emit(keyword_or_identifier(
        line.substr(pending.byte_start_index, pending.byte_end_index - pending.byte_start_index)));
  };
  const auto extend = [&] {
    // The current length must be added before next() replaces it with that of the following code
    // point.
    pending.byte_end_index += code_points.code_point_length;
    code_points.next();
  };

  // Each turn consumes a code point or changes state, and a state entered without consuming takes
  // its first code point on the next turn, so the loop ends. "loop: add a1, 12" gives
  // LabelDefinition [0, 4), OperatorAdd [6, 9), Identifier [10, 12) and, after the loop,
  // NumericLiteral [14, 16).
  while (code_points.is_valid) {
    const std::uint32_t c = code_points.code_point;
    const std::uint64_t at = code_points.byte_offset;
    switch (state) {
      case State::Start:
        if (c == '#') {
          pending = {line_index, at, at};  // the comment includes the '#'
          state = State::Comment;
        } else if (c == ':') {
          // The label starts after the colon, also when the colon ends the line.
          pending = {line_index, at + code_points.code_point_length, at + code_points.code_point_length};
          // The colon is consumed here, so Label sees only what follows it. A second colon ends
          // the label at once: "::x" gives an empty Label at [1, 1) and then Label "x" at [2, 3).
          code_points.next();
          state = State::Label;
        } else if (is_letter(c)) {
          pending = {line_index, at, at};
          state = State::Identifier;
        } else if (is_digit(c)) {
          pending = {line_index, at, at};
          state = State::NumericLiteral;
        } else {
          code_points.next();  // spaces, punctuation, '_' and non-ASCII are skipped
        }
        break;
      case State::Identifier:
        if (c == ':') {
          emit(Token::Tag::LabelDefinition);
          // Skips the colon that closed the definition; left in place, it would open a Label in
          // Start, and "loop:x" would give a Label instead of the Identifier "x".
          code_points.next();
        } else if (is_word_part(c)) {
          extend();
        } else {
          emit_word();
        }
        break;
      case State::NumericLiteral:
        // Letters and '_' continue a number as well, so "0x1F" is one literal; its digits are not
        // checked here.
        if (is_word_part(c))
          extend();
        else
          emit(Token::Tag::NumericLiteral);
        break;
      case State::Label:
        if (is_word_part(c))
          extend();
        else
          emit(Token::Tag::Label);
        break;
      // Nothing ends a comment but the end of the line, so '#' and ':' inside it are plain text
      // and the token is emitted by the switch after the loop.
      case State::Comment: extend(); break;
    }
  }

  // The end of the line closes whatever token is still open, so no token reaches into the next
  // line.
  switch (state) {
    case State::Start: break;
    case State::Identifier: emit_word(); break;
    case State::NumericLiteral: emit(Token::Tag::NumericLiteral); break;
    case State::Label: emit(Token::Tag::Label); break;
    case State::Comment: emit(Token::Tag::Comment); break;
  }
}

}  // namespace

Result<TokenStore> TokenStore::tokenise(std::pmr::memory_resource& allocator, LineSequence lines) {
  TokenStore store(allocator);
  for (std::size_t line_index = 0; line_index < lines.size(); ++line_index) {
    const std::string_view line = lines[line_index];
    if (!utf8::validate(line)) {
      LOG_ERR("Invalid utf8 string: {}", line);
      // Tokens of the earlier lines go with the local store, so the caller gets the whole list or
      // none of it.
      return fail(Error::TokeniserInvalidUtf8String);
    }
    TRY(catch_oom([&] { tokenise_line(store.tokens, line_index, line); }));
  }
  return store;
}

// ---------------------------------------------------------------------------------------------
// Token store

void TokenStore::destroy() noexcept { tokens = std::pmr::vector<Token>(tokens.get_allocator()); }

void TokenStore::print(LineSequence lines) const noexcept {
  for (std::size_t i = 0; i < tokens.size(); ++i)
    LOG_TRACE("token {} tag: {}, string: '{}'", i, tokens[i].tag, tokens[i].location.get(lines));
}

bool TokenStore::LineIterator::next() noexcept {
  // Adding 1 to the index, rather than taking 1 from the size, keeps an empty store from wrapping
  // around to a huge bound.
  if (token_index + 1 >= token_store->tokens.size()) return false;
  ++token_index;
  return true;
}

// Passes every token that ends at or before the offset, then checks whether the one it stopped at
// has begun. With tokens [0, 3) and [4, 5) on the line, offset 3 passes the first and returns
// null, since the second starts at 4; offset 4 returns the second. An empty token covers no byte
// and is never returned.
const Token* TokenStore::LineIterator::advance_to(const CodePointIterator& code_point_iterator) noexcept {
  const std::uint64_t b = code_point_iterator.byte_offset;
  if (token_store->tokens.empty()) return nullptr;
  const Token* current = &get_current_token();
  // Catches up with the line: a token that runs to the end of an earlier line is still current,
  // because no offset on that line lay past it.
  while (current->location.line_index < line) {
    if (!next()) return nullptr;
    current = &get_current_token();
  }
  // The current token belongs to a later line, so this line has no more; the index stays put for
  // when the walk gets there.
  if (current->location.line_index > line) return nullptr;
  while (current->location.line_index == line && current->location.byte_end_index <= b) {
    // On the last token the index cannot move, so later offsets of the line end here again with
    // null.
    if (!next()) return nullptr;
    current = &get_current_token();
  }
  if (current->location.line_index != line || current->location.byte_start_index > b) return nullptr;
  return current;
}

}  // namespace vell::compiler::tokeniser
