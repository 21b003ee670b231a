#pragma once
// UTF-8 as RFC 3629 defines it: the one validation every text of the program goes through
// (widget names and texts, the editor's lines, the tokeniser), and decoding of text that
// has passed it.
//
//   if (!utf8::validate(bytes)) ...refuse...;
//   for (std::size_t at = 0; at < bytes.size();) { auto cp = utf8::decode(bytes, at); ...; at += cp.length; }
//
// Well-formed means: no stray continuation or invalid lead byte (0x80-0xC1, 0xF5-0xFF), no
// truncated sequence, no overlong form, no surrogate (U+D800-U+DFFF), nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vell::utf8 {

bool validate(std::string_view bytes) noexcept;

struct CodePoint {
  std::uint32_t value = 0;   // the scalar value
  std::uint32_t length = 0;  // its bytes, 1 to 4
};

// The code point that starts at byte `at` of validated text; `at` must be below its size.
CodePoint decode(std::string_view valid_bytes, std::size_t at) noexcept;

// Calls f(code_point, byte_offset) for each code point of validated text, in order.
template <class F>
void for_each_code_point(std::string_view valid_bytes, F&& f) {
  for (std::size_t at = 0; at < valid_bytes.size();) {
    const CodePoint cp = decode(valid_bytes, at);
    f(cp.value, at);
    at += cp.length;
  }
}

}  // namespace vell::utf8
