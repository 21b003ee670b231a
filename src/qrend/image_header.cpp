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

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

// ---- WebP -----------------------------------------------------------------------------------

namespace {

// The JPEG thumbnail EXIF data (a TIFF header and directories) holds, as FreeImage finds it:
// JPEGInterchangeFormat and its length in the second directory, lying within the data. Both
// are read as 32-bit words whatever type their entries give, as FreeImage reads them.
std::optional<Bytes> tiff_thumbnail(Bytes tiff) noexcept {
  std::array<std::uint8_t, 1> order;  // "II" or "MM"
  if (!tiff.read(0, order)) return std::nullopt;
  const bool big = order[0] == 'M';
  auto word = [&](std::uint64_t at, std::size_t length) -> std::optional<std::uint64_t> {
    std::array<std::uint8_t, 4> value;
    if (!tiff.read(at, std::span(value).first(length))) return std::nullopt;
    return big ? big_endian(std::span(value).first(length)) : little_endian(std::span(value).first(length));
  };
  const auto first = word(4, 4);
  const auto first_count = first ? word(*first, 2) : std::nullopt;
  const auto second = first_count ? word(*first + 2 + 12 * *first_count, 4) : std::nullopt;
  const auto count = second && *second != 0 ? word(*second, 2) : std::nullopt;
  if (!count) return std::nullopt;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  for (std::uint64_t entry = *second + 2; entry < *second + 2 + 12 * *count; entry += 12) {
    const auto tag = word(entry, 2);
    const auto value = word(entry + 8, 4);
    if (!tag || !value) break;
    if (*tag == 0x0201) offset = *value;
    if (*tag == 0x0202) length = *value;
  }
  if (offset == 0 || length == 0 || offset + length > tiff.size()) return std::nullopt;
  return tiff.window(offset, length);
}

// The same in an EXIF block of a JPEG or a WebP, "Exif\0\0" before it.
std::optional<Bytes> exif_thumbnail(Bytes exif) noexcept {
  std::array<std::uint8_t, 6> header;
  if (!exif.read(0, header) || std::memcmp(header.data(), "Exif\0\0", 6) != 0) return std::nullopt;
  return tiff_thumbnail(exif.window(6));
}

// A JPEG's frame size, from its first SOF marker, and the EXIF blocks before its first scan
// with thumbnails, which FreeImage decodes as well (even for a header-only load). With
// `thumbnails`, the largest thumbnail's size and whether one holds a thumbnail of its own.
struct JpegFrame {
  std::optional<ImageSize> size;
  bool complete = false;  // its markers run to the first scan
  bool has_thumbnail = false;
  std::optional<ImageSize> thumbnail;
  bool nested_thumbnail = false;
};

JpegFrame jpeg_frame(Bytes jpeg, bool thumbnails) noexcept {
  JpegFrame frame;
  std::array<std::uint8_t, 2> marker;
  if (!jpeg.read(0, marker) || marker[0] != 0xFF || marker[1] != 0xD8) return frame;
  for (std::uint64_t at = 2; jpeg.read(at, marker) && marker[0] == 0xFF;) {
    const std::uint8_t code = marker[1];
    if (code == 0xDA || code == 0xD9) {
      frame.complete = true;
      break;
    }
    if (code == 0xFF || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {  // a fill byte, or no length
      at += code == 0xFF ? 1 : 2;
      continue;
    }
    std::array<std::uint8_t, 7> segment;  // length, then a SOF's precision, height and width
    if (!jpeg.read(at + 2, std::span(segment).first(2))) break;
    const std::uint64_t length = big_endian(std::span(segment).first(2));
    if (length < 2) break;
    const bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (sof && !frame.size && jpeg.read(at + 2, segment))
      frame.size =
          ImageSize{big_endian(std::span(segment).subspan(5, 2)), big_endian(std::span(segment).subspan(3, 2))};
    if (code == 0xE1) {
      if (const std::optional<Bytes> thumbnail = exif_thumbnail(jpeg.window(at + 4, length - 2))) {
        frame.has_thumbnail = true;
        const JpegFrame inner = thumbnails ? jpeg_frame(*thumbnail, false) : JpegFrame{};
        if (inner.size && (!frame.thumbnail ||
                           inner.size->width * inner.size->height > frame.thumbnail->width * frame.thumbnail->height))
          frame.thumbnail = inner.size;
        frame.nested_thumbnail = frame.nested_thumbnail || inner.has_thumbnail;
      }
    }
    at += 2 + length;
  }
  return frame;
}

// A thumbnail this small is harmless whatever its image (a camera's is 160 × 120).
constexpr std::uint64_t k_small_thumbnail_pixels = 1024 * 1024;

// An image's EXIF thumbnail has at most as many pixels as the image, or a small thumbnail's,
// and none of its own.
Declared with_thumbnail(ImageSize image, std::optional<ImageSize> thumbnail, bool nested,
                        const Limits& limits) noexcept {
  if (thumbnail) {
    const auto [width, height] = *thumbnail;
    if (width > limits.max_dimension || height > limits.max_dimension ||
        width * height > std::max(image.width * image.height, k_small_thumbnail_pixels))
      return Declared::excess(
          "an EXIF thumbnail of {}x{} pixels; a thumbnail has at most {} pixels, or as many as its {}x{} image", width,
          height, k_small_thumbnail_pixels, image.width, image.height);
  }
  if (nested) return Declared::excess("an EXIF thumbnail holding a thumbnail of its own; a thumbnail has none");
  return Declared::of_size(image);
}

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
// first animation frame, and the thumbnail in the first EXIF chunk. Frames are counted; a
// thumbnail has at most as many pixels as its image, or a small thumbnail's, and none of its own.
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
  if (!exif) return Declared::of_size(*size);
  const std::optional<Bytes> thumbnail = exif_thumbnail(*exif);
  const JpegFrame frame = thumbnail ? jpeg_frame(*thumbnail, false) : JpegFrame{};
  return with_thumbnail(*size, frame.size, frame.has_thumbnail, limits);
}

// ---- JNG ------------------------------------------------------------------------------------

// PNG's chunks under another signature, JHDR first. FreeImage decodes the JPEG that the JDAT
// chunks hold, joined, at that JPEG's size, with its EXIF thumbnails; its markers are read
// from the first JDAT chunk, where encoders write the whole JPEG, whose size JHDR declares too.
Declared jng(Bytes bytes, const Limits& limits) noexcept {
  std::array<std::uint8_t, 16> header;  // JHDR's length and type, width, height
  if (!bytes.read(8, header) || std::memcmp(header.data() + 4, "JHDR", 4) != 0) return Declared::unreadable();
  const ImageSize declared{big_endian(std::span(header).subspan(8, 4)), big_endian(std::span(header).subspan(12, 4))};
  std::array<std::uint8_t, 8> chunk;  // length, type
  for (std::uint64_t at = 8; bytes.read(at, chunk); at += 12 + big_endian(std::span(chunk).first(4))) {
    if (std::memcmp(chunk.data() + 4, "IEND", 4) == 0) break;
    if (std::memcmp(chunk.data() + 4, "JDAT", 4) != 0) continue;
    const JpegFrame frame = jpeg_frame(bytes.window(at + 8, big_endian(std::span(chunk).first(4))), true);
    if (frame.size && !limits.holds(*frame.size)) return Declared::of_size(*frame.size);
    if (!frame.complete)
      return Declared::excess("a JPEG whose header runs past its first JDAT chunk; a JNG holds it in one");
    if (!frame.size) return Declared::unreadable();
    // An alpha channel is decoded at JHDR's size, whatever the JPEG's.
    if (declared.width != frame.size->width || declared.height != frame.size->height)
      return Declared::excess("a header of {}x{} pixels over a JPEG of {}x{}; a JNG's are the same", declared.width,
                              declared.height, frame.size->width, frame.size->height);
    return with_thumbnail(*frame.size, frame.thumbnail, frame.nested_thumbnail, limits);
  }
  return Declared::unreadable();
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
