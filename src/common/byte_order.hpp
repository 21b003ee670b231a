#pragma once
// Unsigned integers as file formats store them: most significant byte first (big-endian) or
// least significant first (little-endian), of up to 8 bytes.

#include <cstdint>
#include <span>

namespace vell::common {

constexpr std::uint64_t big_endian(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

constexpr std::uint64_t little_endian(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

}  // namespace vell::common
