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

namespace {

std::int64_t signed32(std::span<const std::uint8_t> bytes) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(bytes)));
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A name ending in a null byte, at most 255 characters long: its length, or none if cut.
std::optional<std::uint64_t> exr_name(Bytes bytes, std::uint64_t at, std::array<char, 256>& name) noexcept {
  for (std::uint64_t length = 0; length < name.size(); ++length) {
    std::array<std::uint8_t, 1> byte;
    if (!bytes.read(at + length, byte)) return std::nullopt;
    if (byte[0] == 0) return length;
    name[length] = static_cast<char>(byte[0]);
  }
  return std::nullopt;
}

// What one part's header says, of what the rules need.
struct ExrPart {
  bool has_data_window = false;
  std::int64_t min_x = 0, min_y = 0, max_x = -1, max_y = -1;
  std::uint8_t compression = 0;
  bool tiled = false;
  bool has_tiles = false;
  std::uint64_t tile_width = 0, tile_height = 0;
  std::uint8_t level_mode = 0, rounding = 0;
  std::uint64_t pixel_bytes = 0;  // a pixel of every channel
};

// The bytes of one pixel of every channel in a channel list (a name, then the sample type,
// linearity, three reserved bytes and the x and y sampling, for each; an empty name ends it).
// Sampling only makes channels smaller, so every channel is counted at full size.
std::optional<std::uint64_t> exr_pixel_bytes(Bytes list) noexcept {
  std::uint64_t total = 0;
  std::array<char, 256> name;
  for (std::uint64_t at = 0;;) {
    const std::optional<std::uint64_t> length = exr_name(list, at, name);
    if (!length) return std::nullopt;
    if (*length == 0) return total;
    std::array<std::uint8_t, 16> channel;
    if (!list.read(at + *length + 1, channel)) return std::nullopt;
    const std::uint64_t type = little_endian(std::span(channel).first(4));  // unsigned, half or float
    if (type > 2) return std::nullopt;
    total += type == 1 ? 2 : 4;
    at += *length + 1 + channel.size();
  }
}

// Lines a chunk holds, by compression: none, RLE, ZIPS, ZIP, PIZ, PXR24, B44, B44A, DWAA, DWAB.
constexpr std::array<std::uint64_t, 10> k_exr_lines_per_chunk{1, 1, 1, 16, 32, 16, 32, 32, 32, 256};

// The levels of a tiled image on one axis, as OpenEXR counts them: halving its size, rounded
// down or up, to 1.
std::uint64_t exr_level_count(std::uint64_t size, std::uint8_t rounding) noexcept {
  std::uint64_t log2 = 0;
  while ((std::uint64_t{1} << (log2 + 1)) <= size) ++log2;
  if (rounding == 1 && (std::uint64_t{1} << log2) < size) ++log2;
  return log2 + 1;
}
std::uint64_t exr_level_size(std::uint64_t size, std::uint64_t level, std::uint8_t rounding) noexcept {
  std::uint64_t scaled = size >> level;
  if (rounding == 1 && (scaled << level) < size) ++scaled;
  return scaled > 0 ? scaled : 1;
}
std::uint64_t exr_tiles(std::uint64_t size, std::uint64_t tile) noexcept { return size / tile + (size % tile != 0); }

// The tiles of every level of a tiled part: its offset table has one entry for each.
std::uint64_t exr_tile_count(const ExrPart& part, ImageSize size) noexcept {
  const std::uint64_t levels_x = exr_level_count(size.width, part.rounding);
  const std::uint64_t levels_y = exr_level_count(size.height, part.rounding);
  auto across = [&](std::uint64_t level) {
    return exr_tiles(exr_level_size(size.width, level, part.rounding), part.tile_width);
  };
  auto down = [&](std::uint64_t level) {
    return exr_tiles(exr_level_size(size.height, level, part.rounding), part.tile_height);
  };
  if (part.level_mode == 0) return across(0) * down(0);
  std::uint64_t total = 0;
  if (part.level_mode == 1) {  // mipmap: levels halve both sides together
    const std::uint64_t levels = exr_level_count(size.width > size.height ? size.width : size.height, part.rounding);
    for (std::uint64_t level = 0; level < levels; ++level) total = saturating_sum(total, across(level) * down(level));
    return total;
  }
  std::uint64_t columns = 0, rows = 0;  // ripmap: every pairing of a width level and a height level
  for (std::uint64_t level = 0; level < levels_x; ++level) columns += across(level);
  for (std::uint64_t level = 0; level < levels_y; ++level) rows += down(level);
  return saturating_product(columns, rows);
}

// A block of lines or a tile may decode to as much as the picture as FreeImage keeps it (four
// floats a pixel), and to 256 MiB in any case: renders keep many layers in one file, such as
// 128 float channels at 1920 wide in DWAB's blocks of 256 lines, and that is still far below
// what the largest true picture takes.
constexpr std::uint64_t k_exr_pixel_bytes_kept = 16;
constexpr std::uint64_t k_exr_block_floor = std::uint64_t{256} << 20;

}  // namespace

// An OpenEXR file: magic, version and flags (tiled 0x200, long names 0x400, deep 0x800, many
// parts 0x1000), then each part's header: attributes (name, type, a little-endian size and
// that many bytes) up to an empty name; after the last part's header (in a file of many parts,
// an empty header), the offset tables. OpenEXR reads every attribute and allocates every table
// when it opens the file, before FreeImage sees the first part's data window, the size it
// decodes at.
Declared exr(Bytes bytes, const Limits& limits) noexcept {
  std::array<std::uint8_t, 8> start;  // magic, version and flags
  if (!bytes.read(0, start) || start[0] != 0x76 || start[1] != 0x2F || start[2] != 0x31 || start[3] != 0x01 ||
      start[4] != 2)
    return Declared::unreadable();
  const bool many_parts = (start[5] & 0x10) != 0;
  std::uint64_t at = start.size();
  ExrPart first;
  ImageSize window;  // the first part's data window
  std::uint64_t parts = 0;
  std::uint64_t chunks = 0;  // of every part
  std::array<char, 256> name, type;
  for (;;) {
    ExrPart part;
    part.tiled = !many_parts && (start[5] & 0x02) != 0;
    std::uint64_t attributes = 0;
    for (;; ++attributes) {
      const std::optional<std::uint64_t> name_length = exr_name(bytes, at, name);
      if (!name_length) return Declared::unreadable();
      at += *name_length + 1;
      if (*name_length == 0) break;
      const std::optional<std::uint64_t> type_length = exr_name(bytes, at, type);
      std::array<std::uint8_t, 4> size_field;
      if (!type_length || !bytes.read(at + *type_length + 1, size_field)) return Declared::unreadable();
      at += *type_length + 1 + size_field.size();
      const std::int64_t size = signed32(size_field);
      if (size < 0) return Declared::unreadable();
      const std::string_view attribute(name.data(), *name_length);
      const std::string_view kind(type.data(), *type_length);
      // Each attribute's value is read whole, into memory as large as its size says.
      if (static_cast<std::uint64_t>(size) > bytes.size() - at)
        return Declared::excess("an attribute of {} bytes; only {} bytes of the file remain for it", size,
                                bytes.size() - at);
      const Bytes value = bytes.window(at, static_cast<std::uint64_t>(size));
      at += static_cast<std::uint64_t>(size);
      std::array<std::uint8_t, 16> field{};
      const std::span<std::uint8_t> fixed = std::span(field).first(size < 16 ? static_cast<std::size_t>(size) : 16);
      if (!value.read(0, fixed)) return Declared::unreadable();
      if (attribute == "dataWindow" && kind == "box2i" && size == 16) {
        part.has_data_window = true;
        part.min_x = signed32(std::span(field).subspan(0, 4));
        part.min_y = signed32(std::span(field).subspan(4, 4));
        part.max_x = signed32(std::span(field).subspan(8, 4));
        part.max_y = signed32(std::span(field).subspan(12, 4));
      } else if (attribute == "compression" && kind == "compression" && size == 1) {
        part.compression = field[0];
      } else if (attribute == "tiles" && kind == "tiledesc" && size == 9) {
        part.has_tiles = true;
        part.tile_width = little_endian(std::span(field).subspan(0, 4));
        part.tile_height = little_endian(std::span(field).subspan(4, 4));
        part.level_mode = field[8] & 0x0F;
        part.rounding = field[8] >> 4;
      } else if (attribute == "type" && kind == "string") {
        part.tiled = part.tiled || (size == 10 && std::memcmp(field.data(), "tiledimage", 10) == 0) ||
                     (size == 8 && std::memcmp(field.data(), "deeptile", 8) == 0);
      } else if (attribute == "channels" && kind == "chlist") {
        const std::optional<std::uint64_t> pixel_bytes = exr_pixel_bytes(value);
        if (!pixel_bytes) return Declared::unreadable();
        part.pixel_bytes = *pixel_bytes;
      } else if (attribute == "preview" && kind == "preview") {
        // Its pixels are read whole (and copied once more by FreeImage as a thumbnail); those
        // writers make are held by the file, if not always smaller than their image.
        if (size < 8) return Declared::unreadable();
        const std::uint64_t width = little_endian(std::span(field).subspan(0, 4));
        const std::uint64_t height = little_endian(std::span(field).subspan(4, 4));
        if (saturating_product(saturating_product(width, height), 4) != static_cast<std::uint64_t>(size) - 8)
          return Declared::unreadable();
        if (width > limits.max_dimension || height > limits.max_dimension)
          return Declared::excess("a preview of {}x{} pixels; each side must be 1 to {} pixels", width, height,
                                  limits.max_dimension);
      }
    }
    if (many_parts && attributes == 0 && parts > 0) break;  // the empty header after the last part
    if (!part.has_data_window || part.compression >= k_exr_lines_per_chunk.size() ||
        (part.tiled && (!part.has_tiles || part.tile_width == 0 || part.tile_height == 0 || part.level_mode > 2 ||
                        part.rounding > 1)))
      return Declared::unreadable();
    const ImageSize part_size{part.max_x >= part.min_x ? static_cast<std::uint64_t>(part.max_x - part.min_x + 1) : 0,
                              part.max_y >= part.min_y ? static_cast<std::uint64_t>(part.max_y - part.min_y + 1) : 0};
    chunks = saturating_sum(chunks, part.tiled ? exr_tile_count(part, part_size)
                                               : exr_tiles(part_size.height, k_exr_lines_per_chunk[part.compression]));
    if (parts++ == 0) first = part, window = part_size;
    if (!many_parts) break;
  }
  if (!limits.holds(window)) return Declared::of_size(window);

  // The offset tables: one entry a chunk, every part's read when the file is opened.
  const std::uint64_t tables = bytes.size() - at;
  if (chunks > tables / 8)
    return Declared::excess("an offset table of {} chunks ({} bytes); only {} bytes of the file remain for it", chunks,
                            saturating_product(chunks, 8), tables);
  const std::uint64_t lines = k_exr_lines_per_chunk[first.compression];
  const std::uint64_t block =
      first.tiled ? saturating_product(saturating_product(first.tile_width, first.tile_height), first.pixel_bytes)
                  : lines * window.width * first.pixel_bytes;
  const std::uint64_t picture = k_exr_pixel_bytes_kept * window.width * window.height;
  const std::uint64_t most = picture > k_exr_block_floor ? picture : k_exr_block_floor;
  if (block > most)
    return Declared::excess("{} of {} bytes each to decode; an image of {}x{} may take {}",
                            first.tiled ? "tiles" : "blocks of lines", block, window.width, window.height, most);
  return Declared::of_size(window);
}

// ---- TGA ------------------------------------------------------------------------------------

}  // namespace vell::qrend::image_header
