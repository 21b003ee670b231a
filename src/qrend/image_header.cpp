// Image headers read from their bytes: the byte sources, then one reader a format.

#include "qrend/image_header.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <expected>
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

// An unsigned number of `count` bytes (at most 8) at `at`.
std::optional<std::uint64_t> number_at(Bytes bytes, std::uint64_t at, std::size_t count, bool big = true) noexcept {
  std::array<std::uint8_t, 8> word;
  const std::span<std::uint8_t> part = std::span(word).first(count);
  if (!bytes.read(at, part)) return std::nullopt;
  return big ? big_endian(part) : little_endian(part);
}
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

std::uint64_t ceil_shift(std::uint64_t value, unsigned shift) noexcept {
  return shift >= 64 ? (value != 0 ? 1 : 0) : (value + (std::uint64_t{1} << shift) - 1) >> shift;
}
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) noexcept {
  return value / divisor + (value % divisor != 0);
}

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
    return Declared::excess("{} components; a JPEG 2000 image has at most {}", components, k_most_jpeg2000_channels);
  const std::uint64_t tile_width = word(24), tile_height = word(28), tile_left = word(32), tile_top = word(36);
  if (tile_width == 0 || tile_height == 0) return Declared::unreadable();
  const std::uint64_t tiles = ceil_div(right - std::min(tile_left, right), tile_width) *
                              ceil_div(bottom - std::min(tile_top, bottom), tile_height);
  const std::uint64_t most_tiles = std::max(k_tiles_any_picture_may_have, size.width * size.height / k_pixels_a_tile);
  if (tiles > most_tiles)
    return Declared::excess("{} tiles; a {}x{} image may have at most {}", tiles, size.width, size.height, most_tiles);
  if (tiles > codestream.size() / k_smallest_tile_part)
    return Declared::excess("{} tiles; a codestream of {} bytes holds at most {}", tiles, codestream.size(),
                            codestream.size() / k_smallest_tile_part);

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
    return Declared::excess("about {} code-blocks and precincts a component; a {}x{} image may have at most {}",
                            counts.code_blocks, size.width, size.height, most_code_blocks);
  const std::uint64_t packets = counts.layers * components * counts.packets_a_layer;
  const std::uint64_t most_packets = std::max(k_packets_any_picture_may_have, pixels);
  if (packets > most_packets)
    return Declared::excess("{} layers of up to {} packets; a {}x{} image may have at most {} packets", counts.layers,
                            components * counts.packets_a_layer, size.width, size.height, most_packets);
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
        return Declared::excess("a palette of {} columns; a JPEG 2000 image has at most {} channels", *palette_columns,
                                k_most_jpeg2000_channels);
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

namespace {

// Components FreeImage keeps; the decoder buffers each one of a progressive picture whole.
constexpr std::uint64_t k_jpeg_max_components = 4;
// Each scan passes over every block of the components it holds. Encoders' progressive scripts
// hold 6 (one component) to 24 (four: 18 scans) components in all; a scan over one component
// of 16384² takes a tenth to a quarter of a second.
constexpr unsigned k_jpeg_max_component_scans = 64;
// FreeImage decodes every Exif and JFXX thumbnail (and theirs in turn). Together they may have
// as many pixels as the image, or as a 1024 × 1024 one: true thumbnails are some 160 × 120,
// and an edited image keeps its old one.
constexpr std::uint64_t k_jpeg_thumbnail_pixels = 1024 * 1024;
// Thumbnails within thumbnails, each read in turn: true ones hold none, and a few bytes a level
// would nest them thousands deep.
constexpr unsigned k_jpeg_thumbnail_depth = 4;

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

// The JPEG thumbnail of an Exif block (a TIFF header and directories, offsets counted from
// it), found as FreeImage's Exif reader finds it in any format: JPEGInterchangeFormat (0x201)
// and its length (0x202) in the second directory, read as 32-bit words whatever their type,
// the reader stopping at a directory entry that ends the block. An empty window if there is
// none. FreeImage checks the thumbnail's place in 32 bits: one whose end wraps is read past
// the block, and is refused.
std::expected<Bytes, Declared> exif_thumbnail(Bytes exif) noexcept {
  std::array<std::uint8_t, 4> order;
  if (!exif.read(0, order)) return Bytes();
  const bool big = std::memcmp(order.data(), "MM\0*", 4) == 0;
  if (!big && std::memcmp(order.data(), "II*\0", 4) != 0) return Bytes();
  const auto number = [&](std::uint64_t at, std::size_t count) { return number_at(exif, at, count, big); };
  const auto first = number(4, 4);
  const auto first_entries = first && *first <= exif.size() ? number(*first, 2) : std::nullopt;
  const auto second = first_entries ? number(*first + 2 + 12 * *first_entries, 4) : std::nullopt;
  const auto entries = second && *second != 0 && *second < exif.size() ? number(*second, 2) : std::nullopt;
  if (!entries) return Bytes();
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  for (std::uint64_t entry = 0; entry < *entries; ++entry) {
    const std::uint64_t at = *second + 2 + 12 * entry;
    if (at + 12 >= exif.size()) return Bytes();
    const auto tag = number(at, 2);
    const auto value = number(at + 8, 4);
    if (!tag || !value) return Bytes();
    if (*tag == 0x201) offset = *value;
    if (*tag == 0x202) length = *value;
  }
  if (offset == 0 || length == 0) return Bytes();
  if (offset + length > exif.size()) {
    if (((offset + length) & 0xFFFFFFFF) > exif.size()) return Bytes();
    return std::unexpected(
        Declared::excess("an Exif thumbnail of {} bytes at {}, past its block of {}; it must be within it", length,
                         offset, exif.size()));
  }
  return exif.window(offset, length);
}

Declared jpeg_picture(Bytes bytes, const Limits& limits, std::uint64_t& thumbnail_pixels, unsigned depth) noexcept;

// The thumbnails' pixels, in all, that an image of `image` holds.
std::optional<Declared> thumbnail_pixels_excess(std::uint64_t pixels, ImageSize image) noexcept {
  const std::uint64_t allowed = std::max(image.width * image.height, k_jpeg_thumbnail_pixels);
  if (pixels <= allowed) return std::nullopt;
  return Declared::excess("thumbnails of {} pixels; an image of {}x{} may hold at most {}", pixels, image.width,
                          image.height, allowed);
}

// A thumbnail FreeImage decodes beside its image: a JPEG with the same rules, whose pixels (and
// its own thumbnails') are added to `pixels`. One it cannot read costs nothing. `depth` is the
// thumbnail's own: 1 in the image.
std::optional<Declared> jpeg_thumbnail(Bytes thumbnail, const Limits& limits, std::uint64_t& pixels,
                                       unsigned depth) noexcept {
  if (thumbnail.size() == 0) return std::nullopt;
  if (depth > k_jpeg_thumbnail_depth)
    return Declared::excess("thumbnails nested more than {} deep; a JPEG image holds them at most {} deep",
                            k_jpeg_thumbnail_depth, k_jpeg_thumbnail_depth);
  const Declared declared = jpeg_picture(thumbnail, limits, pixels, depth);
  if (declared.kind == Declared::Kind::excess)
    return depth > 1 ? declared : Declared::excess("a thumbnail with {}", declared.excess_text());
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
Declared jpeg_picture(Bytes bytes, const Limits& limits, std::uint64_t& thumbnail_pixels, unsigned depth) noexcept {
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
      if (std::memcmp(identifier.data(), "Exif\0\0", 6) == 0) {
        const std::expected<Bytes, Declared> thumbnail = exif_thumbnail(segment.window(6));
        if (!thumbnail) return thumbnail.error();
        embedded = *thumbnail;
      }
      if (std::memcmp(identifier.data(), "JFXX\0\x10", 6) == 0) embedded = segment.window(6);
      if (const auto refused = jpeg_thumbnail(embedded, limits, thumbnail_pixels, depth + 1)) return *refused;
    }
    at += length;
  }
  if (!size) return Declared::unreadable();
  if (depth > 0) return Declared::of_size(*size);
  if (auto refused = thumbnail_pixels_excess(thumbnail_pixels, *size)) return *refused;
  return Declared::of_size(*size);
}

// A JPEG thumbnail that FreeImage decodes beside an image of another format (an Exif
// thumbnail of a WebP): the rules of a JPEG's own thumbnails.
std::optional<Declared> jpeg_thumbnail_beside(Bytes thumbnail, ImageSize image, const Limits& limits) noexcept {
  std::uint64_t pixels = 0;
  if (auto refused = jpeg_thumbnail(thumbnail, limits, pixels, 1)) return refused;
  return thumbnail_pixels_excess(pixels, image);
}

}  // namespace

Declared jpeg(Bytes bytes, const Limits& limits) noexcept {
  std::uint64_t thumbnail_pixels = 0;
  return jpeg_picture(bytes, limits, thumbnail_pixels, 0);
}

// ---- PSD and PSB ----------------------------------------------------------------------------

namespace {

constexpr std::uint64_t k_psd_channels = 56;     // what the format allows
constexpr std::uint64_t k_thumbnail_side = 160;  // Photoshop's thumbnails fit in 160 × 160
constexpr std::uint64_t k_thumbnail_header = 28;

// FreeImage decodes every thumbnail of a PSD file with it, even when it loads the header alone.
// A thumbnail is a picture of its image: within the bound, and no larger than that image or
// than the thumbnails Photoshop writes, whichever is larger.
std::optional<Declared> thumbnail_excess(std::string_view what, ImageSize thumbnail, ImageSize image,
                                         const Limits& limits) noexcept {
  if (limits.holds(thumbnail) && thumbnail.width <= std::max(image.width, k_thumbnail_side) &&
      thumbnail.height <= std::max(image.height, k_thumbnail_side))
    return std::nullopt;
  return Declared::excess(
      "{} of {}x{} pixels on an image of {}x{}; a thumbnail is at most {} pixels a side or its "
      "image's size",
      what, thumbnail.width, thumbnail.height, image.width, image.height, k_thumbnail_side);
}

// A JPEG thumbnail that FreeImage cannot decode is left out, and its image loads without it.
std::optional<Declared> jpeg_thumbnail_excess(std::string_view what, Bytes thumbnail, ImageSize image,
                                              const Limits& limits) noexcept {
  const Declared declared = jpeg(thumbnail, limits);
  if (declared.kind == Declared::Kind::unreadable) return std::nullopt;
  if (declared.kind == Declared::Kind::excess) return Declared::excess("{}: {}", what, declared.excess_text());
  return thumbnail_excess(what, declared.size, image, limits);
}

// A thumbnail resource: format (1: JPEG, anything else: raw), width, height, bytes a row, two
// sizes, bits a pixel and planes, then the picture. FreeImage allocates a raw one at its declared
// size and copies each row's pixels out of a row of the declared bytes, so those rows must be
// Photoshop's own (24 bits, padded to 4 bytes) and in the resource. It decodes a JPEG one from
// the file's bytes on to their end, whatever the resource's size.
std::optional<Declared> psd_thumbnail_excess(Bytes bytes, std::uint64_t at, std::uint64_t size, ImageSize image,
                                             const Limits& limits) noexcept {
  if (size < k_thumbnail_header)
    return Declared::excess("a thumbnail resource of {} bytes; a thumbnail takes at least {}", size,
                            k_thumbnail_header);
  std::array<std::uint8_t, k_thumbnail_header> header;
  if (!bytes.read(at, header)) return std::nullopt;  // cut short: the walk ends unreadable
  const auto field = [&](std::size_t offset, std::size_t count) {
    return big_endian(std::span(header).subspan(offset, count));
  };
  if (field(0, 4) == 1)
    return jpeg_thumbnail_excess("a JPEG thumbnail", bytes.window(at + header.size()), image, limits);
  const ImageSize thumbnail{field(4, 4), field(8, 4)};
  if (auto excess = thumbnail_excess("a raw thumbnail", thumbnail, image, limits)) return excess;
  const std::uint64_t row = field(12, 4);
  const std::uint64_t bits = field(24, 2);
  if (bits != 24) return Declared::excess("a raw thumbnail of {} bits a pixel; a raw thumbnail has 24", bits);
  if (const std::uint64_t padded = (thumbnail.width * 3 + 3) / 4 * 4; row != padded)
    return Declared::excess("a raw thumbnail {} pixels wide in rows of {} bytes; its rows take {}", thumbnail.width,
                            row, padded);
  const std::uint64_t held = std::min(size, bytes.size() - std::min(bytes.size(), at)) - k_thumbnail_header;
  if (row * thumbnail.height > held)
    return Declared::excess("a raw thumbnail of {} bytes in {}; its pixels must be in its resource",
                            row * thumbnail.height, held);
  return std::nullopt;
}

}  // namespace

// A PSD (version 1) or PSB (version 2) file: a header (big-endian channels at byte 12, height
// and width at 14 and 18), colour mode data, image resources and the layer and mask section,
// each after its length, then the image data's compression. Resources are walked as FreeImage
// walks them: it moves on by the bytes it reads of the ones it knows, and by 28 bytes less than
// the size of a JPEG thumbnail, whose last bytes it then reads as resources again.
Declared psd(Bytes bytes, const Limits& limits) noexcept {
  std::array<std::uint8_t, 26> header;  // "8BPS", version, 6 reserved, channels, height, width, depth, mode
  if (!bytes.read(0, header) || std::memcmp(header.data(), "8BPS", 4) != 0) return Declared::unreadable();
  const std::uint64_t version = big_endian(std::span(header).subspan(4, 2));
  if (version != 1 && version != 2) return Declared::unreadable();
  const std::uint64_t channels = big_endian(std::span(header).subspan(12, 2));
  const ImageSize image{big_endian(std::span(header).subspan(18, 4)), big_endian(std::span(header).subspan(14, 4))};
  if (!limits.holds(image)) return Declared::of_size(image);
  // The RLE decoder makes a table of channels × rows, although it keeps 4 channels at most.
  if (channels > k_psd_channels)
    return Declared::excess("{} channels; a PSD image has at most {}", channels, k_psd_channels);

  // FreeImage reads the colour data's and the resources' lengths as signed 32-bit numbers.
  const auto colour_data = number_at(bytes, header.size(), 4);
  if (!colour_data) return Declared::unreadable();
  std::uint64_t at = header.size() + 4 + (*colour_data < 0x80000000 ? *colour_data : 0);
  const auto resources = number_at(bytes, at, 4);
  if (!resources || *resources >= 0x80000000) return Declared::unreadable();
  at += 4;
  std::uint64_t walked = 0;
  while (walked < *resources) {
    std::array<std::uint8_t, 4> signature;
    if (!bytes.read(at, signature)) return Declared::unreadable();
    at += 4, walked += 4;
    if (std::memcmp(signature.data(), "8BIM", 4) != 0) continue;
    const auto id = number_at(bytes, at, 2);
    const auto name = number_at(bytes, at + 2, 1);
    if (!id || !name) return Declared::unreadable();
    const std::uint64_t name_field = *name + 1 + (*name % 2 == 0 ? 1 : 0);  // padded to even
    const auto declared_size = number_at(bytes, at + 2 + name_field, 4);
    if (!declared_size) return Declared::unreadable();
    at += 2 + name_field + 4, walked += 2 + name_field + 4;
    // Rounded up to even in 32 bits; FreeImage skips nothing for a size that is not positive.
    const std::uint64_t size = (*declared_size + *declared_size % 2) & 0xFFFFFFFF;
    if (size == 0 || size >= 0x80000000) continue;
    std::uint64_t step = size;
    switch (*id) {
      // Structures FreeImage reads at their own size, whatever the resource's: resolution, display
      // information, flags and the lighting angle.
      case 1000: step = 10; break;
      case 1005: step = 16; break;
      case 1007: step = 14; break;
      case 1034:
      case 1046:
      case 1047: step = 2; break;
      case 1037: step = 4; break;
      case 1033:  // thumbnails
      case 1036: {
        if (auto excess = psd_thumbnail_excess(bytes, at, size, image, limits)) return *excess;
        std::array<std::uint8_t, 4> format;
        if (bytes.read(at, format) && big_endian(format) == 1) step = size - k_thumbnail_header;
        break;
      }
      case 1058:  // Exif
      case 1059:
        if (const auto thumbnail = exif_thumbnail(bytes.window(at, size)); !thumbnail)
          return thumbnail.error();
        else if (auto excess = jpeg_thumbnail_excess("an Exif thumbnail", *thumbnail, image, limits))
          return *excess;
        break;
      case 1028:  // IPTC, ICC and XMP: read whole
      case 1039:
      case 1060: break;
      default: step = std::min(size, *resources - std::min(walked, *resources)); break;
    }
    at += step, walked += step;
  }
  if (walked != *resources) return Declared::unreadable();  // FreeImage fails where the walk overshoots

  const std::size_t layer_length = version == 1 ? 4 : 8;
  const auto layers = number_at(bytes, at, layer_length);
  if (!layers) return Declared::unreadable();
  at += layer_length + *layers;  // FreeImage seeks by it as a signed 64-bit offset: this wraps alike
  const auto compression = number_at(bytes, at, 2);
  if (!compression || *compression > 1) return Declared::unreadable();
  if (*compression == 1) {
    // Each channel's rows are RLE data after a table of their lengths, which the decoder reads
    // whole before any row.
    const std::uint64_t table = channels * image.height * (version == 1 ? 2 : 4);
    const std::uint64_t left = bytes.size() - (at + 2);
    if (table > left)
      return Declared::excess(
          "an RLE table of {} bytes ({} channels of {} rows) where {} remain; the table must be in "
          "the file",
          table, channels, image.height, left);
  }
  return Declared::of_size(image);
}

// ---- TIFF -----------------------------------------------------------------------------------

namespace {

// The fields of one TIFF IFD that FreeImage multiplies: the first value of each, when it is an
// integer (of 1, 2, 4 or 8 bytes, or an IFD offset).
struct TiffFields {
  std::optional<std::uint64_t> width, height, tile_width, tile_length, exif, first_sub_ifd;
  std::uint64_t photoshop_at = 0, photoshop_size = 0;  // Photoshop's image resources, if any
  std::uint64_t next = 0;                              // the next IFD's offset, 0 for none
};

// A TIFF file opens with its byte order ("II" little-endian, "MM" big-endian) and version: 42,
// with offsets and counts of 4 bytes, or 43 (BigTIFF), with 8.
class TiffFile {
 public:
  explicit TiffFile(Bytes bytes) noexcept : bytes_(bytes) {}

  // The first IFD's offset, or nothing when the file is not a TIFF file libtiff reads.
  std::optional<std::uint64_t> open() noexcept {
    std::array<std::uint8_t, 16> header;  // order, version, then the offset (BigTIFF: size, 0, offset)
    if (!bytes_.read(0, std::span(header).first(8))) return std::nullopt;
    if (header[0] != header[1] || (header[0] != 'I' && header[0] != 'M')) return std::nullopt;
    little_ = header[0] == 'I';
    const std::uint64_t version = number(std::span(header).subspan(2, 2));
    if (version == 42) return number(std::span(header).subspan(4, 4));
    if (version != 43 || number(std::span(header).subspan(4, 2)) != 8 || !bytes_.read(8, std::span(header).subspan(8)))
      return std::nullopt;
    offset_size_ = 8;
    return number(std::span(header).subspan(8, 8));
  }

  // The IFD at `at`, or nothing where it is cut short (libtiff then fails as well).
  std::optional<TiffFields> fields(std::uint64_t at) const noexcept {
    std::array<std::uint8_t, 8> count_bytes;
    const auto count_field = std::span(count_bytes).first(offset_size_ == 8 ? 8 : 2);
    if (!bytes_.read(at, count_field)) return std::nullopt;
    const std::uint64_t count = number(count_field);
    const std::uint64_t entry_size = 4 + 2 * offset_size_;  // tag, type, count, value or offset
    const std::uint64_t entries = at + count_field.size();
    // More entries than the file holds cannot be an IFD.
    if (count > bytes_.size() / entry_size) return std::nullopt;
    TiffFields found;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::array<std::uint8_t, 20> entry;
      const auto fields = std::span(entry).first(entry_size);
      if (!bytes_.read(entries + i * entry_size, fields)) return std::nullopt;
      const std::uint64_t tag = number(fields.first(2));
      // Photoshop's image resources, bytes at an offset: those that fit in the entry hold no thumbnail.
      if (tag == 34377 && found.photoshop_size == 0) {
        found.photoshop_size = number(fields.subspan(4, offset_size_));
        found.photoshop_at = number(fields.subspan(4 + offset_size_, offset_size_));
        if (found.photoshop_size <= offset_size_) found.photoshop_size = 0;
        continue;
      }
      std::optional<std::uint64_t>* field = nullptr;
      switch (tag) {
        case 256: field = &found.width; break;
        case 257: field = &found.height; break;
        case 322: field = &found.tile_width; break;
        case 323: field = &found.tile_length; break;
        case 330: field = &found.first_sub_ifd; break;
        case 34665: field = &found.exif; break;
        default: continue;
      }
      if (!field->has_value()) *field = first_value(fields);  // libtiff keeps the first of duplicates
    }
    std::array<std::uint8_t, 8> next;
    const auto next_field = std::span(next).first(offset_size_);
    if (bytes_.read(entries + count * entry_size, next_field)) found.next = number(next_field);  // libtiff: none
    return found;
  }

 private:
  std::uint64_t number(std::span<const std::uint8_t> bytes) const noexcept {
    return little_ ? little_endian(bytes) : big_endian(bytes);
  }

  // An entry's first value: in the entry when all its values fit there, else at its offset.
  std::optional<std::uint64_t> first_value(std::span<const std::uint8_t> entry) const noexcept {
    std::uint64_t size = 0;
    switch (number(entry.subspan(2, 2))) {
      // Unsigned or signed (libtiff takes signed values that are not negative; negative ones
      // read here as too large); LONG, LONG8 or an IFD's offset.
      case 1:
      case 6: size = 1; break;
      case 3:
      case 8: size = 2; break;
      case 4:
      case 9:
      case 13: size = 4; break;
      case 16:
      case 17:
      case 18: size = 8; break;
      default: return std::nullopt;
    }
    const std::uint64_t count = number(entry.subspan(4, offset_size_));
    const auto value = entry.subspan(4 + offset_size_, offset_size_);
    if (count == 0) return std::nullopt;
    std::array<std::uint8_t, 8> first;
    const auto first_field = std::span(first).first(size);
    if (count <= offset_size_ / size) {
      std::copy_n(value.begin(), size, first_field.begin());
    } else if (!bytes_.read(number(value), first_field)) {
      return std::nullopt;
    }
    return number(first_field);
  }

  Bytes bytes_;
  bool little_ = true;
  std::uint64_t offset_size_ = 4;
};

std::uint64_t round_up_to_16(std::uint64_t side) noexcept { return (side + 15) / 16 * 16; }

// Tiles are multiples of 16 pixels a side; FreeImage takes a whole tile's samples at once. A
// tile is no larger than its image rounded up to that multiple, or 1024 a side: encoders write
// tiles of 256 or 512 (up to 1024 for pyramids) whatever the image's size, so a small true
// image may have tiles much larger than itself; a 1024 × 1024 tile takes 4 MiB (16 in floats).
constexpr std::uint64_t k_tile_side_any_image_may_have = 1024;

std::uint64_t largest_tile_side(std::uint64_t image_side) noexcept {
  return std::max(round_up_to_16(image_side), k_tile_side_any_image_may_have);
}

// The tiles of an IFD of `size` pixels, held to the rule above; `what` names the picture.
std::optional<Declared> tiles_beyond(const TiffFields& fields, ImageSize size, std::string_view what) noexcept {
  const std::uint64_t width = fields.tile_width.value_or(0), length = fields.tile_length.value_or(0);
  const std::uint64_t largest_width = largest_tile_side(size.width), largest_length = largest_tile_side(size.height);
  if (width <= largest_width && length <= largest_length) return std::nullopt;
  return Declared::excess("{}tiles of {}x{} pixels; a tile of a {}x{} TIFF {} is at most {}x{} pixels",
                          what == "image" ? "" : "thumbnail ", width, length, size.width, size.height, what,
                          largest_width, largest_length);
}

// Photoshop's image resources: blocks of a signature ("8BIM"), a big-endian id, a name (a
// length byte and that many bytes, padded to an even count) and a big-endian length, the data
// padded to an even count. FreeImage decodes each thumbnail among them (ids 1033 and 1036): raw
// at the width and height its header declares (format 0), or as a JPEG. The first larger than
// `image`, or a JPEG refused for its own claims, if any.
std::optional<Declared> photoshop_thumbnail_beyond(Bytes resources, ImageSize image, const Limits& limits) noexcept {
  std::uint64_t at = 0;
  for (std::array<std::uint8_t, 7> block; resources.read(at, block);) {  // signature, id, name length
    const std::uint64_t id = big_endian(std::span(block).subspan(4, 2));
    const std::uint64_t data_length_at = at + 6 + (block[6] + 2) / 2 * 2;
    std::array<std::uint8_t, 4> length_bytes;
    if (!resources.read(data_length_at, length_bytes)) break;
    const std::uint64_t data = data_length_at + length_bytes.size(), length = big_endian(length_bytes);
    if (id == 1033 || id == 1036) {
      std::array<std::uint8_t, 28> header;  // format, width, height, row bytes, sizes, bits, planes
      std::optional<ImageSize> thumbnail;
      const bool read = resources.read(data, header);
      if (read && big_endian(std::span(header).first(4)) != 1)
        thumbnail = ImageSize{big_endian(std::span(header).subspan(4, 4)), big_endian(std::span(header).subspan(8, 4))};
      if (read && big_endian(std::span(header).first(4)) == 1) {
        const Declared jpeg_thumbnail = jpeg(resources.window(data + header.size(), length - header.size()), limits);
        if (jpeg_thumbnail.kind == Declared::Kind::excess)
          return Declared::excess("a thumbnail with {}", jpeg_thumbnail.excess_text());
        if (jpeg_thumbnail.kind == Declared::Kind::size) thumbnail = jpeg_thumbnail.size;
      }
      if (thumbnail && (thumbnail->width > image.width || thumbnail->height > image.height))
        return Declared::excess("a thumbnail of {}x{} pixels; a thumbnail is no larger than its {}x{} TIFF image",
                                thumbnail->width, thumbnail->height, image.width, image.height);
    }
    at = data + length + (length & 1);
  }
  return std::nullopt;
}

}  // namespace

// FreeImage decodes the first IFD. Even in a header-only load it also decodes in full, as the
// bitmap's thumbnail, the next IFD when the first points to EXIF data, or else the first
// SubIFD, or else a thumbnail among Photoshop's image resources: each is held as a picture, no
// larger than the image it belongs to, an IFD's tiles to the same rule as the image's. One that
// cannot be read leaves no thumbnail and the image loads.
Declared tiff(Bytes bytes, const Limits& limits) noexcept {
  TiffFile file(bytes);
  const std::optional<std::uint64_t> first = file.open();
  if (!first) return Declared::unreadable();
  const std::optional<TiffFields> image = file.fields(*first);
  if (!image || !image->width || !image->height) return Declared::unreadable();
  const ImageSize size{*image->width, *image->height};
  if (!limits.holds(size)) return Declared::of_size(size);
  if (auto excess = tiles_beyond(*image, size, "image")) return *excess;

  for (const std::uint64_t thumbnail_at : {image->exif ? image->next : 0, image->first_sub_ifd.value_or(0)}) {
    if (thumbnail_at == 0) continue;
    const std::optional<TiffFields> thumbnail = file.fields(thumbnail_at);
    if (!thumbnail || !thumbnail->width || !thumbnail->height) continue;
    const ImageSize thumbnail_size{*thumbnail->width, *thumbnail->height};
    if (thumbnail_size.width > size.width || thumbnail_size.height > size.height)
      return Declared::excess("a thumbnail of {}x{} pixels; a thumbnail is no larger than its {}x{} TIFF image",
                              thumbnail_size.width, thumbnail_size.height, size.width, size.height);
    if (auto excess = tiles_beyond(*thumbnail, thumbnail_size, "thumbnail")) return *excess;
  }
  if (auto excess = photoshop_thumbnail_beyond(bytes.window(image->photoshop_at, image->photoshop_size), size, limits))
    return *excess;
  return Declared::of_size(size);
}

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

// The tiles of every level of a tiled part: its offset table has one entry for each.
std::uint64_t exr_tile_count(const ExrPart& part, ImageSize size) noexcept {
  const std::uint64_t levels_x = exr_level_count(size.width, part.rounding);
  const std::uint64_t levels_y = exr_level_count(size.height, part.rounding);
  auto across = [&](std::uint64_t level) {
    return ceil_div(exr_level_size(size.width, level, part.rounding), part.tile_width);
  };
  auto down = [&](std::uint64_t level) {
    return ceil_div(exr_level_size(size.height, level, part.rounding), part.tile_height);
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
                                               : ceil_div(part_size.height, k_exr_lines_per_chunk[part.compression]));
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

// ---- WebP -----------------------------------------------------------------------------------

namespace {

// A VP8 key frame (a frame tag, a start code, then 14-bit width and height) or a lossless
// bitstream (a signature byte, then 14-bit width and height less one).
std::optional<ImageSize> webp_bitstream_size(const std::array<std::uint8_t, 8>& chunk, Bytes data) noexcept {
  std::array<std::uint8_t, 10> header;
  if (std::memcmp(chunk.data(), "VP8L", 4) == 0) {
    if (!data.read(0, std::span(header).first(5)) || header[0] != 0x2F) return std::nullopt;
    const std::uint64_t bits = little_endian(std::span(header).subspan(1, 4));
    return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (!data.read(0, header) || header[3] != 0x9D || header[4] != 0x01 || header[5] != 0x2A) return std::nullopt;
  return ImageSize{little_endian(std::span(header).subspan(6, 2)) & 0x3FFF,
                   little_endian(std::span(header).subspan(8, 2)) & 0x3FFF};
}

std::uint64_t riff_length(const std::array<std::uint8_t, 8>& chunk) noexcept {
  return little_endian(std::span(chunk).subspan(4, 4));
}
std::uint64_t riff_padded(const std::array<std::uint8_t, 8>& chunk) noexcept {
  return (riff_length(chunk) + 1) & ~std::uint64_t{1};
}

bool is_bitstream(const std::array<std::uint8_t, 8>& chunk) noexcept {
  return std::memcmp(chunk.data(), "VP8 ", 4) == 0 || std::memcmp(chunk.data(), "VP8L", 4) == 0;
}

// FreeImage decodes only the first frame, but opening the file takes time that grows with the
// square of its frame count: 50,000 frames take 2 seconds, 200,000 (15 MB) more than 2 minutes.
// 20,000 frames, 11 minutes at 30 a second, open in a third of a second.
constexpr std::uint64_t k_webp_frames = 20'000;

}  // namespace

// A RIFF file of chunks (a type, a little-endian length, data padded to an even length).
// FreeImage decodes the first frame's bitstream, a VP8 or VP8L chunk at the top or inside the
// first animation frame, and the thumbnail in the first EXIF chunk. Frames are counted, and the
// thumbnail held as a JPEG's own are.
Declared webp(Bytes bytes, const Limits& limits) noexcept {
  std::optional<ImageSize> size;
  std::optional<Bytes> exif;
  std::array<std::uint8_t, 8> chunk;  // type, length
  // The first bitstream chunk from `at` on in `within`.
  auto first_bitstream = [&](Bytes within, std::uint64_t at) -> std::optional<ImageSize> {
    for (std::array<std::uint8_t, 8> inner; within.read(at, inner); at += 8 + riff_padded(inner))
      if (is_bitstream(inner)) return webp_bitstream_size(inner, within.window(at + 8, riff_length(inner)));
    return std::nullopt;
  };
  std::uint64_t frames = 0;
  for (std::uint64_t at = 12; bytes.read(at, chunk); at += 8 + riff_padded(chunk)) {
    const Bytes data = bytes.window(at + 8, riff_length(chunk));
    if (std::memcmp(chunk.data(), "ANMF", 4) == 0) ++frames;
    if (!size && (is_bitstream(chunk) || std::memcmp(chunk.data(), "ANMF", 4) == 0)) {
      size = is_bitstream(chunk) ? webp_bitstream_size(chunk, data) : first_bitstream(data, 16);
      if (!size) return Declared::unreadable();
    }
    if (!exif && std::memcmp(chunk.data(), "EXIF", 4) == 0) exif = data;
  }
  if (!size) return Declared::unreadable();
  if (!limits.holds(*size)) return Declared::of_size(*size);
  if (frames > k_webp_frames)
    return Declared::excess("{} animation frames; a WebP has at most {}", frames, k_webp_frames);
  std::array<std::uint8_t, 6> identifier;
  if (!exif || !exif->read(0, identifier) || std::memcmp(identifier.data(), "Exif\0\0", 6) != 0)
    return Declared::of_size(*size);
  const std::expected<Bytes, Declared> thumbnail = exif_thumbnail(exif->window(6));
  if (!thumbnail) return thumbnail.error();
  if (auto refused = jpeg_thumbnail_beside(*thumbnail, *size, limits)) return *refused;
  return Declared::of_size(*size);
}

// ---- JNG ------------------------------------------------------------------------------------

// PNG's chunks under another signature, JHDR first. FreeImage decodes the JPEG that the JDAT
// chunks hold, joined, as a JPEG (its scans and thumbnails included), and an alpha channel at
// JHDR's size. Encoders write the JPEG in one JDAT chunk, and only then can it be read here.
Declared jng(Bytes bytes, const Limits& limits) noexcept {
  std::array<std::uint8_t, 16> header;  // JHDR's length and type, width, height
  if (!bytes.read(8, header) || std::memcmp(header.data() + 4, "JHDR", 4) != 0) return Declared::unreadable();
  const ImageSize declared{big_endian(std::span(header).subspan(8, 4)), big_endian(std::span(header).subspan(12, 4))};
  std::optional<Bytes> jpeg_bytes;
  std::uint64_t jpeg_chunks = 0;
  std::array<std::uint8_t, 8> chunk;  // length, type
  for (std::uint64_t at = 8; bytes.read(at, chunk); at += 12 + big_endian(std::span(chunk).first(4))) {
    if (std::memcmp(chunk.data() + 4, "IEND", 4) == 0) break;
    if (std::memcmp(chunk.data() + 4, "JDAT", 4) != 0) continue;
    if (jpeg_chunks++ == 0) jpeg_bytes = bytes.window(at + 8, big_endian(std::span(chunk).first(4)));
  }
  if (!jpeg_bytes) return Declared::unreadable();
  if (jpeg_chunks > 1) return Declared::excess("a JPEG in {} JDAT chunks; a JNG holds it in one", jpeg_chunks);
  const Declared picture = jpeg(*jpeg_bytes, limits);
  if (picture.kind != Declared::Kind::size || !limits.holds(picture.size)) return picture;
  if (declared.width != picture.size.width || declared.height != picture.size.height)
    return Declared::excess("a header of {}x{} pixels over a JPEG of {}x{}; a JNG's are the same", declared.width,
                            declared.height, picture.size.width, picture.size.height);
  return picture;
}

// ---- PNG ------------------------------------------------------------------------------------

namespace {
// The decoder inflates each compressed text or profile chunk up to 8 MB before it drops what
// is too long: 1,000 such chunks in a 16 MB file take half a minute. A true file has a few
// (ICC profile, XMP, EXIF or IPTC profiles, comments); 64 take 2 seconds at most each time
// FreeImage reads the file (for its header, then for its pixels).
constexpr std::uint64_t k_png_compressed_chunks = 64;
}  // namespace

// A signature, then chunks (a big-endian length, a type, data, a CRC), IHDR first with width
// and height. Every chunk up to IEND is counted, since text after the pixels is read as well.
Declared png(Bytes bytes, const Limits& limits) noexcept {
  std::array<std::uint8_t, 8> chunk;  // length, type
  std::array<std::uint8_t, 8> size;   // IHDR's width and height
  if (!bytes.read(8, chunk) || std::memcmp(chunk.data() + 4, "IHDR", 4) != 0 || !bytes.read(16, size))
    return Declared::unreadable();
  const ImageSize declared{big_endian(std::span(size).first(4)), big_endian(std::span(size).subspan(4, 4))};
  if (!limits.holds(declared)) return Declared::of_size(declared);
  std::uint64_t compressed = 0;
  for (std::uint64_t at = 8; bytes.read(at, chunk); at += 12 + big_endian(std::span(chunk).first(4))) {
    const auto type = std::span(chunk).subspan(4, 4);
    if (std::memcmp(type.data(), "IEND", 4) == 0) break;
    if (std::memcmp(type.data(), "zTXt", 4) == 0 || std::memcmp(type.data(), "iTXt", 4) == 0 ||
        std::memcmp(type.data(), "iCCP", 4) == 0)
      ++compressed;
  }
  if (compressed > k_png_compressed_chunks)
    return Declared::excess("{} compressed text and profile chunks; a PNG has at most {}", compressed,
                            k_png_compressed_chunks);
  return Declared::of_size(declared);
}

// ---- Sun raster -----------------------------------------------------------------------------

// A big-endian header of eight words: magic, width, height, depth, length, type, colour map
// type and length; the colour map, then the pixels, follow it. Run-length data (type 2) codes
// at most 256 bytes in a run of 3 (0x80, count less one, value), so a file shorter than that
// for its rows (each padded to an even length) cannot hold its pixels; FreeImage would spend
// a quarter of a minute decoding past its end at 16384 × 16384.
Declared ras(Bytes bytes, const Limits& limits) noexcept {
  std::array<std::uint8_t, 32> header;
  if (!bytes.read(0, header)) return Declared::unreadable();
  auto word = [&](std::size_t index) { return big_endian(std::span(header).subspan(4 * index, 4)); };
  const ImageSize declared{word(1), word(2)};
  if (!limits.holds(declared) || word(5) != 2) return Declared::of_size(declared);
  const std::uint64_t row = (declared.width * word(3) + 15) / 16 * 2;
  const std::uint64_t pixel_bytes = row * declared.height;
  const std::uint64_t shortest = pixel_bytes / 256 * 3 + (pixel_bytes % 256 != 0 ? 1 : 0);
  const std::uint64_t data = bytes.size() - std::min<std::uint64_t>(bytes.size(), 32 + word(7));
  if (data < shortest)
    return Declared::excess("{} bytes of run-length pixels in {} bytes of data; runs of at most 256 bytes need {}",
                            pixel_bytes, data, shortest);
  return Declared::of_size(declared);
}

}  // namespace vell::qrend::image_header
