#pragma once
// What an encoded image's header declares, read from its bytes before any decoder sees them:
// its width and height, and the fields that multiply what a decoder takes (components,
// channels, tiles, thumbnails, previews, tables, scans), held against what the declared picture
// needs. A small file can then claim neither gigabytes nor minutes.
//
// Pure functions, one a format; no decoder is called and nothing is logged (CpuImage logs, at
// its own place). Each reads only within the bytes it is given.
//
//   image_header::EncodedBytes source(path);                   // or a span of memory
//   image_header::Declared d = image_header::jpeg(source.all(), {.max_dimension = 16384});
//   d.kind == Declared::Kind::excess  →  "{origin} declares " + d.excess_text()

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace vell::qrend::image_header {

struct ImageSize {
  std::uint64_t width = 0;   // pixels
  std::uint64_t height = 0;  // pixels
};

// What a picture may be: each side 1 to max_dimension, and fewer than max_pixels in all.
struct Limits {
  std::uint32_t max_dimension = 0;
  std::uint64_t max_pixels = std::uint64_t{1} << 30;

  bool holds(ImageSize size) const noexcept {
    return size.width >= 1 && size.height >= 1 && size.width <= max_dimension && size.height <= max_dimension &&
           size.width * size.height < max_pixels;
  }
};

class Bytes;

// The bytes of an encoded image, from memory or from a file (opened at the first read, since
// for some formats the decoder reads the header itself).
class EncodedBytes {
 public:
  explicit EncodedBytes(std::span<const std::uint8_t> memory) noexcept;
  explicit EncodedBytes(const char* path) noexcept;
  EncodedBytes(const EncodedBytes&) = delete;
  EncodedBytes& operator=(const EncodedBytes&) = delete;
  ~EncodedBytes();

  Bytes all() noexcept;  // every byte

 private:
  friend class Bytes;
  bool open() noexcept;
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;

  std::span<const std::uint8_t> memory_;
  const char* path_ = nullptr;  // null for memory
  std::FILE* file_ = nullptr;
  bool failed_ = false;  // the file could not be opened or sized
  std::uint64_t size_ = 0;
  std::uint64_t file_position_ = 0;
};

// A window on an image's bytes, offsets counted from its start: the whole file, or a part
// embedded in it (a thumbnail, a box). Copied freely; it never reads past its end.
class Bytes {
 public:
  Bytes() = default;
  std::uint64_t size() const noexcept { return size_; }
  // Fills `out` with the bytes from `at` on; false if the window ends first.
  bool read(std::uint64_t at, std::span<std::uint8_t> out) const noexcept;
  // The bytes from `at` on, at most `length` of them (fewer where the window ends first).
  Bytes window(std::uint64_t at, std::uint64_t length = UINT64_MAX) const noexcept;

 private:
  friend class EncodedBytes;
  Bytes(EncodedBytes* source, std::uint64_t offset, std::uint64_t size) noexcept
      : source_(source), offset_(offset), size_(size) {}
  EncodedBytes* source_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

// What one reader found.
class Declared {
 public:
  enum class Kind : std::uint8_t {
    size,        // `size`, and nothing else the header claims is beyond what it needs
    unreadable,  // the header is cut short or broken where its decoder would fail as well
    excess,      // the header declares more than its picture needs: `excess_text`
  };

  static Declared of_size(ImageSize size) noexcept { return Declared(Kind::size, size); }
  static Declared unreadable() noexcept { return Declared(Kind::unreadable, {}); }
  // `text` reads after "{origin} declares ": "{what it declares}; {the limit}", as in
  // "64 components; a JPEG 2000 image has at most 4".
  template <class... Args>
  static Declared excess(fmt::format_string<Args...> text, Args&&... args) noexcept {
    Declared declared(Kind::excess, {});
    const auto written =
        fmt::format_to_n(declared.text_.data(), declared.text_.size(), text, static_cast<Args&&>(args)...);
    declared.text_size_ = written.size < declared.text_.size() ? written.size : declared.text_.size();
    return declared;
  }

  Kind kind;
  ImageSize size;  // for `size`
  std::string_view excess_text() const noexcept { return {text_.data(), text_size_}; }

 private:
  Declared(Kind k, ImageSize s) noexcept : kind(k), size(s) {}
  std::array<char, 200> text_{};
  std::size_t text_size_ = 0;
};

using Reader = Declared (*)(Bytes bytes, const Limits& limits) noexcept;

// ---- Readers, one a format -----------------------------------------------------------------
// Each returns the size its format's decoder will take, unless the header is unreadable or
// claims more than that picture needs; rules that multiply sizes are held only once `limits`
// holds the size (a size out of range is returned as it is, for the caller to refuse).

Declared gif(Bytes bytes, const Limits& limits) noexcept;
Declared dds(Bytes bytes, const Limits& limits) noexcept;
Declared sgi(Bytes bytes, const Limits& limits) noexcept;
Declared j2k(Bytes bytes, const Limits& limits) noexcept;
Declared jp2(Bytes bytes, const Limits& limits) noexcept;

// ---- JPEG -----------------------------------------------------------------------------------

// The frame header's size; its components, its scans (the decoder reads every one before the
// first row comes out) and its Exif and JFXX thumbnails (FreeImage decodes each) are bounded.
Declared jpeg(Bytes bytes, const Limits& limits) noexcept;

// ---- PSD and PSB ----------------------------------------------------------------------------

// Channels (at most 56), the RLE row table (in the file) and the thumbnails FreeImage decodes
// with the image (pictures no larger than it, or than Photoshop's own).
Declared psd(Bytes bytes, const Limits& limits) noexcept;

// ---- TIFF -----------------------------------------------------------------------------------

// The first IFD (the page FreeImage decodes), classic or BigTIFF, of either byte order: its
// size, its tiles, and the thumbnails FreeImage would also decode (an IFD, or Photoshop's).
Declared tiff(Bytes bytes, const Limits& limits) noexcept;

// ---- OpenEXR --------------------------------------------------------------------------------

// The data window's size, from a header whose attributes all lie within the file, whose preview
// is a picture within `limits` held in its own attribute, whose offset tables (one entry a chunk
// of every level, in every part) lie within the file, and whose blocks of lines or tiles decode
// to no more than the picture needs.
Declared exr(Bytes bytes, const Limits& limits) noexcept;

// ---- TGA ------------------------------------------------------------------------------------

// The header's size; run-length data at least as long as its pixels need, and a postage stamp
// whose pixels are in the file.
Declared tga(Bytes bytes, const Limits& limits) noexcept;
// ---- WebP -----------------------------------------------------------------------------------

// The first frame's bitstream size; animation frames are not too many to list, and an EXIF
// thumbnail (a JPEG, which FreeImage decodes even for a header-only load) is held to a JPEG's
// rules for its own thumbnails.
Declared webp(Bytes bytes, const Limits& limits) noexcept;

// ---- JNG ------------------------------------------------------------------------------------

// The size of the JPEG it holds in one JDAT chunk, read by the JPEG reader with its rules, and
// the same in its header.
Declared jng(Bytes bytes, const Limits& limits) noexcept;

// ---- PNG ------------------------------------------------------------------------------------

// The IHDR size; compressed text and colour-profile chunks, each inflated up to 8 MB by the
// decoder however small it is, are few.
Declared png(Bytes bytes, const Limits& limits) noexcept;

// ---- Sun raster -----------------------------------------------------------------------------

// The header's size; run-length data is long enough for its pixels at the longest run.
Declared ras(Bytes bytes, const Limits& limits) noexcept;

}  // namespace vell::qrend::image_header
