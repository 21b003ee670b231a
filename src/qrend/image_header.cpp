// Image headers read from their bytes: the byte sources, then one reader a format.

#include "qrend/image_header.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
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

namespace {

// Components FreeImage keeps; the decoder buffers each one of a progressive picture whole.
constexpr std::uint64_t k_jpeg_max_components = 4;
// Each scan passes over every block of the components it holds. Encoders' progressive scripts
// hold 6 (one component) to 24 (four: 18 scans) components in all; a scan of 16384² blocks
// takes about a tenth of a second a component.
constexpr unsigned k_jpeg_max_component_scans = 64;
// FreeImage decodes every Exif and JFXX thumbnail (and theirs in turn). Together they may have
// as many pixels as the image, or as a 1024 × 1024 one: true thumbnails are some 160 × 120,
// and an edited image keeps its old one.
constexpr std::uint64_t k_jpeg_thumbnail_pixels = 1024 * 1024;

// The offset of the next marker's code from `at` on: the byte after an 0xFF that is neither a
// fill byte nor a stuffed zero, as the decoder finds it past entropy-coded data (restart
// markers included, which carry no length). The window's size if there is none.
std::uint64_t next_jpeg_marker(Bytes bytes, std::uint64_t at) noexcept {
  std::array<std::uint8_t, 16384> chunk;
  while (at < bytes.size() && bytes.size() - at >= 2) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes.size() - at));
    if (!bytes.read(at, std::span(chunk).first(length))) return bytes.size();
    for (const std::uint8_t* ff = chunk.data();
         (ff = static_cast<const std::uint8_t*>(std::memchr(ff, 0xFF, length - 1 - (ff - chunk.data())))) != nullptr;
         ++ff) {
      const std::uint8_t code = ff[1];
      if (code != 0x00 && code != 0xFF) return at + static_cast<std::uint64_t>(ff - chunk.data()) + 1;
    }
    at += length - 1;  // the last byte may be an 0xFF whose code opens the next chunk
  }
  return bytes.size();
}

// The JPEG thumbnail of an Exif segment's TIFF structure: its second IFD's
// JPEGInterchangeFormat (0x201) and JPEGInterchangeFormatLength (0x202), offsets counted from
// the TIFF header. Empty if there is none.
Bytes exif_thumbnail(Bytes tiff) noexcept {
  std::array<std::uint8_t, 8> header;  // byte order, 42, first IFD
  if (!tiff.read(0, header)) return {};
  const bool big = header[0] == 'M';
  const auto word = [big](std::span<const std::uint8_t> b) { return big ? big_endian(b) : little_endian(b); };
  std::array<std::uint8_t, 2> count;
  std::array<std::uint8_t, 4> next;
  const std::uint64_t first = word(std::span(header).subspan(4, 4));
  if (!tiff.read(first, count) || !tiff.read(first + 2 + 12 * word(count), next)) return {};
  const std::uint64_t second = word(next);
  if (second == 0 || !tiff.read(second, count)) return {};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 12> entry;  // tag, type, count, value
  for (std::uint64_t i = 0; i < word(count) && tiff.read(second + 2 + 12 * i, entry); ++i) {
    const std::uint64_t tag = word(std::span(entry).first(2));
    const std::uint64_t value = word(std::span(entry).subspan(8, word(std::span(entry).subspan(2, 2)) == 3 ? 2 : 4));
    if (tag == 0x201) offset = value;
    if (tag == 0x202) length = value;
  }
  return offset != 0 && length != 0 ? tiff.window(offset, length) : Bytes();
}

Declared jpeg_picture(Bytes bytes, const Limits& limits, std::uint64_t& thumbnail_pixels, bool thumbnail) noexcept;

// A thumbnail FreeImage decodes beside its image: a JPEG with the same rules, whose pixels (and
// its own thumbnails') are added to `pixels`. One it cannot read costs nothing.
std::optional<Declared> jpeg_thumbnail(Bytes thumbnail, const Limits& limits, std::uint64_t& pixels,
                                       bool within_thumbnail) noexcept {
  const Declared declared = jpeg_picture(thumbnail, limits, pixels, true);
  if (declared.kind == Declared::Kind::excess)
    return within_thumbnail ? declared : Declared::excess("a thumbnail with {}", declared.excess_text());
  if (declared.kind == Declared::Kind::unreadable) return std::nullopt;
  const auto [width, height] = declared.size;
  if (width > limits.max_dimension || height > limits.max_dimension)
    return Declared::excess("a thumbnail of {}x{} pixels; each side must be at most {} pixels", width, height,
                            limits.max_dimension);
  pixels += width * height;
  return std::nullopt;
}

// A JPEG is a list of markers (0xFF and a code; all but TEM, RST0-7, SOI and EOI have a
// big-endian length counting itself). The frame header (SOF0 to SOF15 but DHT, JPG and DAC)
// holds the precision, height, width and components; each scan opens with SOS and its count of
// components. Thumbnails are in APP1 (Exif) and APP0 (JFXX, code 0x10) segments. The decoder
// stops at EOI or where the file ends. A thumbnail's own thumbnails count with its image's.
Declared jpeg_picture(Bytes bytes, const Limits& limits, std::uint64_t& thumbnail_pixels, bool thumbnail) noexcept {
  std::array<std::uint8_t, 2> soi;
  if (!bytes.read(0, soi) || soi[0] != 0xFF || soi[1] != 0xD8) return Declared::unreadable();
  std::optional<ImageSize> size;
  unsigned component_scans = 0;
  for (std::uint64_t at = 2;;) {
    const std::uint64_t code_at = next_jpeg_marker(bytes, at);
    std::array<std::uint8_t, 3> marker;  // the code and the length
    if (!bytes.read(code_at, std::span(marker).first(1)) || marker[0] == 0xD9) break;
    at = code_at + 1;
    if (marker[0] == 0x01 || (marker[0] >= 0xD0 && marker[0] <= 0xD8)) continue;
    if (!bytes.read(code_at, marker)) break;
    const std::uint64_t length = big_endian(std::span(marker).subspan(1, 2));
    if (length < 2) return Declared::unreadable();
    const Bytes segment = bytes.window(at + 2, length - 2);
    const bool frame =
        marker[0] >= 0xC0 && marker[0] <= 0xCF && marker[0] != 0xC4 && marker[0] != 0xC8 && marker[0] != 0xCC;
    if (frame && !size) {
      std::array<std::uint8_t, 6> sof;  // precision, height, width, components
      if (!segment.read(0, sof)) return Declared::unreadable();
      size = ImageSize{big_endian(std::span(sof).subspan(3, 2)), big_endian(std::span(sof).subspan(1, 2))};
      if (!limits.holds(*size)) return Declared::of_size(*size);
      if (sof[5] > k_jpeg_max_components)
        return Declared::excess("{} components; a JPEG image has at most {}", sof[5], k_jpeg_max_components);
    }
    std::array<std::uint8_t, 6> identifier;
    if (marker[0] == 0xDA) {
      if (!size) return Declared::unreadable();
      if (!segment.read(0, std::span(identifier).first(1))) break;
      component_scans += identifier[0];
      if (component_scans > k_jpeg_max_component_scans)
        return Declared::excess("more than {} component scans; a JPEG image has at most {}", k_jpeg_max_component_scans,
                                k_jpeg_max_component_scans);
    } else if ((marker[0] == 0xE1 || marker[0] == 0xE0) && segment.read(0, identifier)) {
      Bytes embedded;
      if (std::memcmp(identifier.data(), "Exif\0\0", 6) == 0) embedded = exif_thumbnail(segment.window(6));
      if (std::memcmp(identifier.data(), "JFXX\0\x10", 6) == 0) embedded = segment.window(6);
      if (const auto refused = jpeg_thumbnail(embedded, limits, thumbnail_pixels, thumbnail)) return *refused;
    }
    at += length;
  }
  if (!size) return Declared::unreadable();
  if (thumbnail) return Declared::of_size(*size);
  const std::uint64_t allowed = std::max(size->width * size->height, k_jpeg_thumbnail_pixels);
  if (thumbnail_pixels > allowed)
    return Declared::excess("thumbnails of {} pixels; an image of {}x{} may hold at most {}", thumbnail_pixels,
                            size->width, size->height, allowed);
  return Declared::of_size(*size);
}

}  // namespace

Declared jpeg(Bytes bytes, const Limits& limits) noexcept {
  std::uint64_t thumbnail_pixels = 0;
  return jpeg_picture(bytes, limits, thumbnail_pixels, false);
}

// ---- PSD and PSB ----------------------------------------------------------------------------

// ---- TIFF -----------------------------------------------------------------------------------

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

// An 18-byte header, little-endian: the ID's length at byte 0, the colour map's type at 1, the
// image type at 2 (9, 10 and 11: run-length coded), the map's length and entry bits at 5 and 7,
// width and height at 12 and 14, bits a pixel at 16; then the ID, the map and the pixels. A
// version 2 file ends with a footer naming its extension area, which may point to a postage
// stamp (a width and a height byte, then its pixels, uncoded).
Declared tga(Bytes bytes, const Limits& limits) noexcept {
  std::array<std::uint8_t, 18> header;
  if (!bytes.read(0, header)) return Declared::unreadable();
  const ImageSize size{little_endian(std::span(header).subspan(12, 2)),
                       little_endian(std::span(header).subspan(14, 2))};
  if (!limits.holds(size)) return Declared::of_size(size);
  const std::uint64_t pixel_bytes = (header[16] + 7u) / 8;

  // A run-length packet is a count byte and at least one pixel, for at most 128 pixels: the
  // decoder goes on reading past the end of a file shorter than that, for minutes.
  if (header[2] >= 9 && header[2] <= 11) {
    const std::uint64_t map_bytes =
        header[1] == 1 ? little_endian(std::span(header).subspan(5, 2)) * ((header[7] + 7u) / 8) : 0;
    const std::uint64_t data_at = header.size() + header[0] + map_bytes;
    const std::uint64_t needed = (size.width * size.height + 127) / 128 * (1 + pixel_bytes);
    const std::uint64_t data = bytes.size() > data_at ? bytes.size() - data_at : 0;
    if (data < needed)
      return Declared::excess("{} bytes of run-length data for {}x{} pixels; they need at least {}", data, size.width,
                              size.height, needed);
  }

  // FreeImage reads a postage stamp's pixels and fails on one cut short.
  std::array<std::uint8_t, 26> footer;  // extension area, developer directory, signature
  std::array<std::uint8_t, 4> stamp_at;
  std::array<std::uint8_t, 2> stamp;  // width, height
  if (bytes.size() >= footer.size() && bytes.read(bytes.size() - footer.size(), footer) &&
      std::memcmp(footer.data() + 8, "TRUEVISION-XFILE.", 18) == 0 &&
      bytes.read(little_endian(std::span(footer).first(4)) + 486, stamp_at) &&
      bytes.read(little_endian(stamp_at), stamp) && little_endian(stamp_at) != 0) {
    const std::uint64_t stamp_bytes = std::uint64_t{stamp[0]} * stamp[1] * pixel_bytes;
    const std::uint64_t pixels_at = little_endian(stamp_at) + stamp.size();
    if (bytes.size() - pixels_at < stamp_bytes)
      return Declared::excess("a postage stamp of {}x{} pixels in {} bytes from byte {}; the file ends at byte {}",
                              stamp[0], stamp[1], stamp_bytes, pixels_at, bytes.size());
  }
  return Declared::of_size(size);
}

}  // namespace vell::qrend::image_header
