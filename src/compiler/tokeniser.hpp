#pragma once
// compiler/tokeniser: the code editor's lines turned into one flat list of tokens, each a tag
// and a byte range within one line. There is no grammar beyond this.
//
// Sections: lines · tokens · code-point iterator · token store.
//
//   auto store = TRY(TokenStore::tokenise(allocator, lines));  // lines: any contiguous sequence of
//   store.print(lines);                                         // byte strings (or CodeLine)
//   TokenStore::LineIterator walk(store);                       // one per drawing pass
//   for each line i: walk.line = i; for each code point: walk.advance_to(code_points) -> token or none
//   (the destructor, or destroy, gives the list back)
//
// Positions are byte indices within a line. Lines must be well-formed UTF-8 to tokenise.

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <memory_resource>
#include <ranges>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "errors.hpp"

namespace vell::compiler::tokeniser {

// ---------------------------------------------------------------------------------------------
// Lines

// A read-only view of the lines being tokenised: any contiguous sequence whose elements give
// their bytes as std::string_view (std::string_view, std::string, the editor's CodeLine). Like a
// span, it borrows: the lines must outlive it.
template <class Lines>
concept LinesOfBytes = std::ranges::contiguous_range<const Lines> &&
    requires(const std::ranges::range_value_t<Lines>& line) {
  std::string_view(line);
};

class LineSequence {
 public:
  template <LinesOfBytes Lines>
  LineSequence(const Lines& lines) noexcept  // implicit, like std::span
      : lines_(std::ranges::data(lines)), size_(std::ranges::size(lines)), line_at_(&bytes_of<Lines>) {}

  std::size_t size() const noexcept { return size_; }
  std::string_view operator[](std::size_t index) const noexcept { return line_at_(lines_, index); }

 private:
  template <class Lines>
  static std::string_view bytes_of(const void* lines, std::size_t index) noexcept {
    using Line = std::ranges::range_value_t<Lines>;
    return std::string_view(static_cast<const Line*>(lines)[index]);
  }

  const void* lines_;
  std::size_t size_;
  std::string_view (*line_at_)(const void* lines, std::size_t index) noexcept;
};

// ---------------------------------------------------------------------------------------------
// Tokens

struct Token {
  enum class Tag : std::uint8_t {
    Colon,  // declared only
    Comment,
    Identifier,
    Label,            // the word after a ':', without it
    LabelDefinition,  // a word directly followed by ':', without it
    NewLine,          // declared only
    NumericLiteral,
    OperatorAdd,
    OperatorSub,
    OperatorMov,
    OperatorJmp,
    OperatorSlp,
    OperatorBeq,
  };

  struct Location {
    std::uint64_t line_index = 0;
    std::uint64_t byte_start_index = 0;
    std::uint64_t byte_end_index = 0;  // exclusive; equal to the start for an empty token

    // The token's text within `lines`, the lines it was made from.
    std::string_view get(LineSequence lines) const noexcept;

    friend bool operator==(const Location&, const Location&) = default;
  };

  Location location;
  Tag tag = Tag::Colon;

  friend bool operator==(const Token&, const Token&) = default;
};

// The enumerator's name, e.g. "LabelDefinition".
std::string_view tag_name(Token::Tag tag) noexcept;

// ---------------------------------------------------------------------------------------------
// Code-point iterator

// Walks the code points of one line that has been validated as UTF-8. After from_utf8_view,
// the first next() makes the first code point current; an exhausted iterator reports 0 for
// byte_offset, code_point_length and code_point.
struct CodePointIterator {
  struct ByteIterator {
    std::string_view bytes;
    std::size_t position = 0;  // the next byte not yet decoded
  };

  ByteIterator iterator;
  std::uint64_t byte_offset = 0;        // first byte of the current code point
  std::uint64_t code_point_length = 0;  // its UTF-8 length, 1 to 4
  std::uint32_t code_point = 0;
  bool is_valid = true;  // a current code point exists (true before the first next)

  static CodePointIterator from_utf8_view(std::string_view valid_utf8) noexcept;
  void next() noexcept;
};

// ---------------------------------------------------------------------------------------------
// Token store

// Tokens in line order and, within a line, left to right; they never overlap.
class TokenStore {
 public:
  std::pmr::vector<Token> tokens;  // holds the allocator it was taken from

  // An empty store; allocates nothing.
  explicit TokenStore(std::pmr::memory_resource& allocator) noexcept : tokens(&allocator) {}
  TokenStore(TokenStore&&) = default;
  TokenStore& operator=(TokenStore&&) = default;
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;
  ~TokenStore() = default;

  // Every line must be well-formed UTF-8; the first that is not ends the tokenisation with an
  // ERROR line. Nothing is kept on failure.
  // Errors: TokeniserInvalidUtf8String, OutOfMemory.
  static Result<TokenStore> tokenise(std::pmr::memory_resource& allocator, LineSequence lines);

  // Gives the token list back; the store is empty and usable afterwards.
  void destroy() noexcept;

  // One TRACE line a token; `lines` are those the store was made from.
  void print(LineSequence lines) const noexcept;

  // Walks the tokens in step with a drawing pass: lines in increasing order and, within a line,
  // increasing byte offsets. It never goes back, so one pass visits every token once.
  struct LineIterator {
    std::uint64_t line = 0;         // the line being walked; the user sets it for each line
    std::uint64_t token_index = 0;  // only moves forward
    const TokenStore* token_store;  // borrowed
    bool is_valid;                  // the store has a current token

    explicit LineIterator(const TokenStore& store) noexcept : token_store(&store), is_valid(!store.tokens.empty()) {}

    // The token at token_index; the store must not be empty.
    const Token& get_current_token() const noexcept { return token_store->tokens[token_index]; }
    // Moves to the following token if there is one; otherwise stays on the last.
    bool next() noexcept;
    // The token of `line` that covers the first byte of the iterator's current code point.
    const Token* advance_to(const CodePointIterator& code_point_iterator) noexcept;
  };
};

}  // namespace vell::compiler::tokeniser

// "compiler.tokeniser.Token.Tag.Comment"
template <>
struct fmt::formatter<vell::compiler::tokeniser::Token::Tag> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vell::compiler::tokeniser::Token::Tag tag, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "compiler.tokeniser.Token.Tag.{}", vell::compiler::tokeniser::tag_name(tag));
  }
};
