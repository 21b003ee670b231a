// Image headers read from their bytes: the byte sources, then one reader a format.

#include "qrend/image_header.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>
#include <limits>
#include <optional>

#include "common/byte_order.hpp"

namespace vell::qrend::image_header {

// ---- Byte sources ---------------------------------------------------------------------------

EncodedBytes::EncodedBytes(std::span<const std::uint8_t> memory) noexcept : memory_(memory), size_(memory.size()) {}
EncodedBytes::EncodedBytes(const char* path) noexcept : path_(path) {}
EncodedBytes::~EncodedBytes() {
  if (file_ != nullptr) std::fclose(file_);
}

bool EncodedBytes::open() noexcept {
  if (path_ == nullptr || file_ != nullptr) return true;
  if (failed_) return false;
  struct stat status {};
  if ((file_ = std::fopen(path_, "rb")) == nullptr || ::fstat(fileno(file_), &status) != 0 || status.st_size < 0) {
    failed_ = true;
    return false;
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  return true;
}

Bytes EncodedBytes::all() noexcept { return open() ? Bytes(this, 0, size_) : Bytes(); }

bool EncodedBytes::read(std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  if (!open() || offset > size_ || out.size() > size_ - offset) return false;
  if (path_ == nullptr) {
    std::memcpy(out.data(), memory_.data() + offset, out.size());
    return true;
  }
  // Headers are read front to back, a few bytes at a time: seek only when skipping.
  if (offset != file_position_) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
      return false;
    file_position_ = offset;
  }
  const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
  file_position_ += got;
  return got == out.size();
}

bool Bytes::read(std::uint64_t at, std::span<std::uint8_t> out) const noexcept {
  if (source_ == nullptr || at > size_ || out.size() > size_ - at) return false;
  return source_->read(offset_ + at, out);
}

Bytes Bytes::window(std::uint64_t at, std::uint64_t length) const noexcept {
  if (at > size_) return Bytes(source_, offset_ + size_, 0);
  return Bytes(source_, offset_ + at, length < size_ - at ? length : size_ - at);
}

// ---- GIF, DDS and SGI -----------------------------------------------------------------------

namespace {
using common::big_endian;
using common::little_endian;
}  // namespace

// FreeImage decodes a GIF's first frame at the size of that frame's image descriptor, not the
// logical screen's. The descriptor follows the logical screen descriptor, the global colour
// table if there is one, and any extension blocks (a label, then sub-blocks of a length byte
// and that many bytes, up to an empty one). The trailer or any other byte before the first
// frame leaves nothing to decode.
Declared gif(Bytes bytes, const Limits&) noexcept {
  std::array<std::uint8_t, 13> screen;  // "GIF89a", width, height, flags, background, aspect
  if (!bytes.read(0, screen)) return Declared::unreadable();
  std::uint64_t at = screen.size();
  if ((screen[10] & 0x80) != 0) at += std::uint64_t{3} << ((screen[10] & 0x07) + 1);
  for (std::array<std::uint8_t, 1> block; bytes.read(at, block);) {
    if (block[0] == 0x2C) {
      std::array<std::uint8_t, 8> frame;  // left, top, width, height
      if (!bytes.read(at + 1, frame)) return Declared::unreadable();
      return Declared::of_size(
          {little_endian(std::span(frame).subspan(4, 2)), little_endian(std::span(frame).subspan(6, 2))});
    }
    if (block[0] != 0x21) return Declared::unreadable();
    at += 2;  // the introducer and the label
    std::array<std::uint8_t, 1> length;
    do {
      if (!bytes.read(at, length)) return Declared::unreadable();
      at += 1 + length[0];
    } while (length[0] != 0);
  }
  return Declared::unreadable();
}

// A DDS surface description: height and width, little-endian, at bytes 12 and 16.
Declared dds(Bytes bytes, const Limits&) noexcept {
  std::array<std::uint8_t, 20> header;  // "DDS ", size, flags, height, width
  if (!bytes.read(0, header)) return Declared::unreadable();
  return Declared::of_size(
      {little_endian(std::span(header).subspan(16, 4)), little_endian(std::span(header).subspan(12, 4))});
}

// An SGI header, big-endian: dimensions at byte 4, width at 6, height at 8. An image of fewer
// than two dimensions is one row, whatever its height says; FreeImage reads it so.
Declared sgi(Bytes bytes, const Limits&) noexcept {
  std::array<std::uint8_t, 10> header;  // magic, storage, bytes a channel, dimensions, width, height
  if (!bytes.read(0, header)) return Declared::unreadable();
  const std::uint64_t dimensions = big_endian(std::span(header).subspan(4, 2));
  return Declared::of_size(
      {big_endian(std::span(header).subspan(6, 2)), dimensions < 2 ? 1 : big_endian(std::span(header).subspan(8, 2))});
}

// ---- JPEG 2000 ------------------------------------------------------------------------------

namespace {

// A JPEG 2000 codestream opens with SOC and SIZ, whose reference grid (big-endian, from byte
// 8: right and bottom edges, then left and top offsets) bounds every component the decoder
// makes. Offsets past the edges leave an empty grid.
Declared j2k_codestream(Bytes codestream, const Limits&) noexcept {
  std::array<std::uint8_t, 24> siz;  // SOC, SIZ, Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz
  if (!codestream.read(0, siz) || siz[0] != 0xFF || siz[1] != 0x4F || siz[2] != 0xFF || siz[3] != 0x51)
    return Declared::unreadable();
  const std::uint64_t right = big_endian(std::span(siz).subspan(8, 4));
  const std::uint64_t bottom = big_endian(std::span(siz).subspan(12, 4));
  const std::uint64_t left = big_endian(std::span(siz).subspan(16, 4));
  const std::uint64_t top = big_endian(std::span(siz).subspan(20, 4));
  return Declared::of_size({right > left ? right - left : 0, bottom > top ? bottom - top : 0});
}

}  // namespace

Declared j2k(Bytes bytes, const Limits& limits) noexcept { return j2k_codestream(bytes, limits); }

// A JP2 file is a list of boxes (a big-endian length, counting its 8-byte header, and a type;
// length 1: a 64-bit length follows; 0: the box runs to the end of the file). The decoder
// takes its size from the codestream box ("jp2c"), with which the image header must agree.
Declared jp2(Bytes bytes, const Limits& limits) noexcept {
  std::uint64_t at = 0;
  for (std::array<std::uint8_t, 8> box; bytes.read(at, box);) {
    std::uint64_t length = big_endian(std::span(box).first(4));
    std::uint64_t header = box.size();
    if (length == 1) {
      std::array<std::uint8_t, 8> long_length;
      if (!bytes.read(at + header, long_length)) return Declared::unreadable();
      length = big_endian(long_length);
      header += long_length.size();
    }
    if (std::memcmp(box.data() + 4, "jp2c", 4) == 0) return j2k_codestream(bytes.window(at + header), limits);
    if (length < header || length > std::numeric_limits<std::uint64_t>::max() - at) return Declared::unreadable();
    at += length;
  }
  return Declared::unreadable();
}

// ---- JPEG -----------------------------------------------------------------------------------

// ---- PSD and PSB ----------------------------------------------------------------------------

// ---- TIFF -----------------------------------------------------------------------------------

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

}  // namespace vell::qrend::image_header
