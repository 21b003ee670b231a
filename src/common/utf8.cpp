// UTF-8 validation and decoding (RFC 3629).
#include "common/utf8.hpp"

namespace vell::utf8 {

namespace {

constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0u) == 0x80u; }

}  // namespace

bool validate(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80u) {
      ++i;
      continue;
    }
    // The second byte's range is what rules out overlong forms, surrogates and values past
    // U+10FFFF (RFC 3629, section 4).
    std::size_t length = 0;
    unsigned char low = 0x80u;
    unsigned char high = 0xBFu;
    if (lead >= 0xC2u && lead <= 0xDFu) {
      length = 2;
    } else if (lead >= 0xE0u && lead <= 0xEFu) {
      length = 3;
      if (lead == 0xE0u) low = 0xA0u;
      if (lead == 0xEDu) high = 0x9Fu;
    } else if (lead >= 0xF0u && lead <= 0xF4u) {
      length = 4;
      if (lead == 0xF0u) low = 0x90u;
      if (lead == 0xF4u) high = 0x8Fu;
    } else {
      return false;  // a continuation byte, C0, C1 or F5 and above
    }
    if (n - i < length) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (!is_continuation(p[i + k])) return false;
    i += length;
  }
  return true;
}

CodePoint decode(std::string_view valid_bytes, std::size_t at) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(valid_bytes.data()) + at;
  const unsigned char lead = p[0];
  if (lead < 0x80u) return {lead, 1};
  if (lead < 0xE0u) return {((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
  if (lead < 0xF0u) return {((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
  return {((lead & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu), 4};
}

}  // namespace vell::utf8
