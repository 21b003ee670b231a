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

// FreeImage keeps 1, 3 or 4 components (or palette columns); OpenJPEG first decodes each one as
// a plane of 32-bit integers, so more than 4 only take memory.
constexpr std::uint64_t k_most_jpeg2000_channels = 4;
// OpenJPEG keeps coding parameters for every tile of the grid as soon as it reads SIZ, about
// 3 KB for each tile and component: a tile needs at least one tile-part in the file, an SOT
// marker segment (12 bytes) and SOD (2), and tiles average at least 2048 pixels (those of 64 ×
// 64, the smallest in use, with the edges' partial ones), or are few.
constexpr std::uint64_t k_smallest_tile_part = 14;
constexpr std::uint64_t k_pixels_a_tile = 2048;
constexpr std::uint64_t k_tiles_any_picture_may_have = 256;
// Code-blocks and precincts each take OpenJPEG about 300 bytes: as many as 1 for every 128
// pixels costs less than one decoded plane, and holds 16 × 16 blocks or larger at any size.
// Any picture may have 2^17 (40 MB a component), which up to 4096² holds the smaller blocks
// or precincts encoders can be asked for (8 × 8 blocks; OpenJPEG's precincts halved at each
// lower resolution, down to 1 × 1).
constexpr std::uint64_t k_pixels_a_code_block = 128;
constexpr std::uint64_t k_code_blocks_any_picture_may_have = std::uint64_t{1} << 17;
// OpenJPEG keeps a flag for each packet of every layer of a tile, resolution and component, in
// the largest resolution's precincts: as many as one a pixel costs less than one decoded plane
// and holds true files' dozens of layers; any picture may have 2^22.
constexpr std::uint64_t k_packets_any_picture_may_have = std::uint64_t{1} << 22;

// An excess keeps the size it was found at, which the caller checks first.
Declared at_size(Declared declared, ImageSize size) noexcept {
  declared.size = size;
  return declared;
}

std::uint64_t ceil_shift(std::uint64_t value, unsigned shift) noexcept {
  return shift >= 64 ? (value != 0 ? 1 : 0) : (value + (std::uint64_t{1} << shift) - 1) >> shift;
}
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) noexcept { return (value + divisor - 1) / divisor; }

// How a component is cut into code-blocks: decomposition levels, code-block exponents, and a
// precinct exponent pair (x in the low nibble) for each resolution, from a COD or COC segment;
// a COD also sets the quality layers.
struct CodingStyle {
  unsigned levels = 0;
  unsigned block_x = 0, block_y = 0;
  std::array<std::uint8_t, 33> precincts{};
  std::uint64_t layers = 0;
};

// SPcod or SPcoc: levels, code-block width and height (exponents less 2), style, transform,
// then the precincts when `own_precincts`. Values no decoder takes are clamped: the estimate
// only needs to be no smaller than the decoder's count.
std::optional<CodingStyle> coding_style(Bytes segment, std::uint64_t at, bool own_precincts) noexcept {
  std::array<std::uint8_t, 3> parameters;  // levels, width, height
  if (!segment.read(at, parameters)) return std::nullopt;
  CodingStyle style;
  style.levels = std::min<unsigned>(parameters[0], 32);
  style.block_x = std::min<unsigned>(parameters[1], 8) + 2;
  style.block_y = std::min<unsigned>(parameters[2], 8) + 2;
  style.precincts.fill(0xFF);  // 2^15 by default: one precinct a resolution
  if (own_precincts && !segment.read(at + 5, std::span(style.precincts).first(style.levels + 1))) return std::nullopt;
  return style;
}

// The most any coding style of a codestream asks for, for one component: code-blocks and
// precincts, packets a layer (the decoder keeps a flag for each packet of every layer), layers.
struct CodingCounts {
  std::uint64_t code_blocks = 0;
  std::uint64_t packets_a_layer = 0;
  std::uint64_t layers = 0;
};

// Upper bounds on what the decoder makes for one component of a picture of `size` in `style`:
// for each resolution, its sub-bands (1 at the lowest, then 3) cut into code-blocks no larger
// than the precincts allow, and its precincts; a packet a layer for each precinct of the
// largest resolution at each resolution. (Tiles add partial ones at their edges; their count
// is bounded on its own, and OpenJPEG keeps one tile's code-blocks at a time.)
void count(ImageSize size, const CodingStyle& style, CodingCounts& counts) noexcept {
  std::uint64_t code_blocks = 0;
  std::uint64_t most_precincts = 0;
  for (unsigned r = 0; r <= style.levels; ++r) {
    const unsigned shift = style.levels - r;
    const std::uint64_t width = ceil_shift(size.width, shift) + 1;  // the offset can add one
    const std::uint64_t height = ceil_shift(size.height, shift) + 1;
    const unsigned precinct_x = style.precincts[r] & 0x0Fu;
    const unsigned precinct_y = static_cast<unsigned>(style.precincts[r]) >> 4u;
    const unsigned bands = r == 0 ? 1 : 3;
    const unsigned halved = r == 0 ? 0 : 1;  // a band is half its resolution
    const unsigned block_x = std::min(style.block_x, precinct_x > halved ? precinct_x - halved : 0);
    const unsigned block_y = std::min(style.block_y, precinct_y > halved ? precinct_y - halved : 0);
    const std::uint64_t precincts = ceil_shift(width, precinct_x) * ceil_shift(height, precinct_y);
    code_blocks += bands * ceil_shift(width, block_x + halved) * ceil_shift(height, block_y + halved) + precincts;
    most_precincts = std::max(most_precincts, precincts);
  }
  counts.code_blocks = std::max(counts.code_blocks, code_blocks);
  counts.packets_a_layer = std::max(counts.packets_a_layer, (style.levels + 1) * most_precincts);
  counts.layers = std::max(counts.layers, style.layers);
}

// The marker segments of a header from `at` up to `end_marker` (SOT for the main header, SOD for
// a tile-part's), each a marker and a length counting itself; each COD and COC is counted.
// Returns where `end_marker` starts, or nothing if the header is broken.
std::optional<std::uint64_t> count_coding_styles(Bytes codestream, std::uint64_t at, unsigned end_marker,
                                                 ImageSize size, CodingCounts& counts) noexcept {
  for (std::array<std::uint8_t, 4> marker; codestream.read(at, marker);
       at += 2 + big_endian(std::span(marker).last(2))) {
    const std::uint64_t code = big_endian(std::span(marker).first(2));
    if (code == end_marker) return at;
    if (code < 0xFF00 || big_endian(std::span(marker).last(2)) < 2) return std::nullopt;
    std::array<std::uint8_t, 4> scod;  // COD: Scod, progression, layers; COC: Ccoc, Scoc
    std::optional<CodingStyle> style;
    if (code == 0xFF52 && codestream.read(at + 4, scod) &&
        (style = coding_style(codestream, at + 9, (scod[0] & 1) != 0)))
      style->layers = big_endian(std::span(scod).subspan(2, 2));
    if (code == 0xFF53 && codestream.read(at + 4, std::span(scod).first(2)))
      style = coding_style(codestream, at + 6, (scod[1] & 1) != 0);
    if (style) count(size, *style, counts);
  }
  return std::nullopt;
}

// A JPEG 2000 codestream opens with SOC and SIZ, whose reference grid (big-endian, from byte
// 8: right and bottom edges, then left and top offsets) bounds every component the decoder
// makes. Offsets past the edges leave an empty grid. SIZ goes on with the tile grid and the
// components; the main header then, and each tile-part's, may set how they are coded.
Declared j2k_codestream(Bytes codestream, const Limits& limits) noexcept {
  std::array<std::uint8_t, 42> siz;  // SOC, SIZ, Lsiz, Rsiz, grid, tiles, Csiz
  if (!codestream.read(0, std::span(siz).first(24)) || siz[0] != 0xFF || siz[1] != 0x4F || siz[2] != 0xFF ||
      siz[3] != 0x51)
    return Declared::unreadable();
  auto word = [&](std::size_t at) { return big_endian(std::span(siz).subspan(at, 4)); };
  const std::uint64_t right = word(8), bottom = word(12), left = word(16), top = word(20);
  const ImageSize size{right > left ? right - left : 0, bottom > top ? bottom - top : 0};
  if (!limits.holds(size)) return Declared::of_size(size);
  if (!codestream.read(0, siz)) return Declared::unreadable();

  const std::uint64_t components = big_endian(std::span(siz).subspan(40, 2));
  if (components > k_most_jpeg2000_channels)
    return at_size(
        Declared::excess("{} components; a JPEG 2000 image has at most {}", components, k_most_jpeg2000_channels),
        size);
  const std::uint64_t tile_width = word(24), tile_height = word(28), tile_left = word(32), tile_top = word(36);
  if (tile_width == 0 || tile_height == 0) return Declared::unreadable();
  const std::uint64_t tiles = ceil_div(right - std::min(tile_left, right), tile_width) *
                              ceil_div(bottom - std::min(tile_top, bottom), tile_height);
  const std::uint64_t most_tiles = std::max(k_tiles_any_picture_may_have, size.width * size.height / k_pixels_a_tile);
  if (tiles > most_tiles)
    return at_size(
        Declared::excess("{} tiles; a {}x{} image may have at most {}", tiles, size.width, size.height, most_tiles),
        size);
  if (tiles > codestream.size() / k_smallest_tile_part)
    return at_size(Declared::excess("{} tiles; a codestream of {} bytes holds at most {}", tiles, codestream.size(),
                                    codestream.size() / k_smallest_tile_part),
                   size);

  CodingCounts counts;
  std::optional<std::uint64_t> at =
      count_coding_styles(codestream, 4 + big_endian(std::span(siz).subspan(4, 2)), 0xFF90, size, counts);
  if (!at) return Declared::unreadable();
  // Tile-parts: SOT, Lsot, Isot, Psot (its length from SOT; 0 for the last), TPsot, TNsot.
  for (std::array<std::uint8_t, 12> sot; codestream.read(*at, sot) && sot[0] == 0xFF && sot[1] == 0x90;) {
    const std::uint64_t length = big_endian(std::span(sot).subspan(6, 4));
    if (!count_coding_styles(codestream, *at + sot.size(), 0xFF93, size, counts) || length < k_smallest_tile_part)
      break;
    *at += length;
  }
  const std::uint64_t pixels = size.width * size.height;
  const std::uint64_t most_code_blocks = std::max(k_code_blocks_any_picture_may_have, pixels / k_pixels_a_code_block);
  if (counts.code_blocks > most_code_blocks)
    return at_size(Declared::excess("about {} code-blocks and precincts a component; a {}x{} image may have at most {}",
                                    counts.code_blocks, size.width, size.height, most_code_blocks),
                   size);
  const std::uint64_t packets = counts.layers * components * counts.packets_a_layer;
  const std::uint64_t most_packets = std::max(k_packets_any_picture_may_have, pixels);
  if (packets > most_packets)
    return at_size(
        Declared::excess("{} layers of up to {} packets; a {}x{} image may have at most {} packets", counts.layers,
                         components * counts.packets_a_layer, size.width, size.height, most_packets),
        size);
  return Declared::of_size(size);
}

}  // namespace

Declared j2k(Bytes bytes, const Limits& limits) noexcept { return j2k_codestream(bytes, limits); }

// A JP2 file is a list of boxes (a big-endian length, counting its 8-byte header, and a type;
// length 1: a 64-bit length follows; 0: the box runs to the end of the file). The decoder
// takes its size from the codestream box ("jp2c"), with which the image header must agree.
// The header box ("jp2h") holds boxes too; a palette ("pclr": entries, columns, ...) makes
// each column a plane.
Declared jp2(Bytes bytes, const Limits& limits) noexcept {
  struct Box {
    Bytes contents;
    std::array<std::uint8_t, 4> type;
  };
  // The box at `at` of `boxes`, and where the next starts; nothing at the end or if broken.
  auto box_at = [](Bytes boxes, std::uint64_t& at) -> std::optional<Box> {
    std::array<std::uint8_t, 8> box;
    if (!boxes.read(at, box)) return std::nullopt;
    std::uint64_t length = big_endian(std::span(box).first(4));
    std::uint64_t header = box.size();
    if (length == 1) {
      std::array<std::uint8_t, 8> long_length;
      if (!boxes.read(at + header, long_length)) return std::nullopt;
      length = big_endian(long_length);
      header += long_length.size();
    }
    if (length == 0) length = boxes.size() - at;
    if (length < header || length > boxes.size() - at) return std::nullopt;
    Box found{boxes.window(at + header, length - header), {box[4], box[5], box[6], box[7]}};
    at += length;
    return found;
  };
  auto is = [](const Box& box, const char* type) { return std::memcmp(box.type.data(), type, 4) == 0; };

  std::optional<std::uint64_t> palette_columns;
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
    if (std::memcmp(box.data() + 4, "jp2c", 4) == 0) {
      const Declared declared = j2k_codestream(bytes.window(at + header), limits);
      if (declared.kind == Declared::Kind::size && limits.holds(declared.size) && palette_columns &&
          *palette_columns > k_most_jpeg2000_channels)
        return at_size(Declared::excess("a palette of {} columns; a JPEG 2000 image has at most {} channels",
                                        *palette_columns, k_most_jpeg2000_channels),
                       declared.size);
      return declared;
    }
    if (length < header || length > std::numeric_limits<std::uint64_t>::max() - at) return Declared::unreadable();
    if (std::memcmp(box.data() + 4, "jp2h", 4) == 0) {
      const Bytes boxes = bytes.window(at + header, length - header);
      std::uint64_t inner = 0;
      while (const std::optional<Box> found = box_at(boxes, inner)) {
        std::array<std::uint8_t, 3> pclr;  // entries, columns
        if (is(*found, "pclr") && found->contents.read(0, pclr))
          palette_columns = std::max<std::uint64_t>(palette_columns.value_or(0), pclr[2]);
      }
    }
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
