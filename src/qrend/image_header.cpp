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

// ---- PSD and PSB ----------------------------------------------------------------------------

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

// The size a JPEG stream's frame header declares: the first SOF marker's, after SOI and any
// segments before it.
std::optional<ImageSize> jpeg_frame_size(Bytes jpeg) noexcept {
  std::array<std::uint8_t, 2> start;
  if (!jpeg.read(0, start) || start[0] != 0xFF || start[1] != 0xD8) return std::nullopt;
  std::uint64_t at = start.size();
  for (std::array<std::uint8_t, 4> marker; jpeg.read(at, marker);) {  // FF, type, length
    if (marker[0] != 0xFF) return std::nullopt;
    const std::uint8_t type = marker[1];
    if (type == 0xFF) {  // a fill byte
      ++at;
    } else if (type == 0x01 || (type >= 0xD0 && type <= 0xD7)) {  // markers without a length
      at += 2;
    } else if (type == 0xD9 || type == 0xDA) {  // the end, or a scan before any frame
      return std::nullopt;
    } else if (type >= 0xC0 && type <= 0xCF && type != 0xC4 && type != 0xC8 && type != 0xCC) {
      std::array<std::uint8_t, 5> frame;  // precision, height, width
      if (!jpeg.read(at + 4, frame)) return std::nullopt;
      return ImageSize{big_endian(std::span(frame).subspan(3, 2)), big_endian(std::span(frame).subspan(1, 2))};
    } else {
      at += 2 + big_endian(std::span(marker).subspan(2, 2));
    }
  }
  return std::nullopt;
}

// Photoshop's image resources: blocks of a signature ("8BIM"), a big-endian id, a name (a
// length byte and that many bytes, padded to an even count) and a big-endian length, the data
// padded to an even count. FreeImage decodes each thumbnail among them (ids 1033 and 1036): raw
// at the width and height its header declares (format 0), or a JPEG at its frame's size. The
// first larger than `image`, if any.
std::optional<ImageSize> photoshop_thumbnail_beyond(Bytes resources, ImageSize image) noexcept {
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
      if (resources.read(data, header))
        thumbnail =
            big_endian(std::span(header).first(4)) == 1
                ? jpeg_frame_size(resources.window(data + header.size(), length - header.size()))
                : ImageSize{big_endian(std::span(header).subspan(4, 4)), big_endian(std::span(header).subspan(8, 4))};
      if (thumbnail && (thumbnail->width > image.width || thumbnail->height > image.height)) return thumbnail;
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
  if (const auto thumbnail = photoshop_thumbnail_beyond(bytes.window(image->photoshop_at, image->photoshop_size), size))
    return Declared::excess("a thumbnail of {}x{} pixels; a thumbnail is no larger than its {}x{} TIFF image",
                            thumbnail->width, thumbnail->height, size.width, size.height);
  return Declared::of_size(size);
}

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

}  // namespace vell::qrend::image_header
