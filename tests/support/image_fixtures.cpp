#include "support/image_fixtures.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include <FreeImage.h>

namespace fixtures {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_le(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_be(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void set_be32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
std::uint32_t or_own(std::uint32_t declared, std::uint32_t own) { return declared != 0 ? declared : own; }

// Codes of `width` bits, packed from the lowest bit up, as GIF's LZW data is.
class CodeWriter {
 public:
  void put(std::uint32_t code, int width) {
    bits_ |= code << count_;
    for (count_ += width; count_ >= 8; count_ -= 8, bits_ >>= 8) bytes.push_back(static_cast<std::uint8_t>(bits_));
  }
  void flush() {
    if (count_ > 0) bytes.push_back(static_cast<std::uint8_t>(bits_));
    count_ = 0;
  }
  Bytes bytes;

 private:
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

}  // namespace

std::vector<std::uint8_t> gif_of(const vell::tools::RgbaImage& image, Declared frame, Declared screen,
                                 GifExtensions extensions) {
  // The palette: colours in order of first use.
  std::vector<std::array<std::uint8_t, 3>> colours;
  std::map<std::array<std::uint8_t, 3>, std::uint8_t> index_of;
  std::vector<std::uint8_t> indices;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const std::array<std::uint8_t, 3> rgb{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
    auto [it, added] = index_of.try_emplace(rgb, static_cast<std::uint8_t>(colours.size()));
    if (added) colours.push_back(rgb);
    indices.push_back(it->second);
  }
  int table_bits = 1;
  while ((std::size_t{1} << table_bits) < colours.size()) ++table_bits;
  colours.resize(std::size_t{1} << table_bits);

  Bytes out{'G', 'I', 'F', '8', '9', 'a'};
  put_le(out, or_own(screen.width, image.width), 2);
  put_le(out, or_own(screen.height, image.height), 2);
  out.push_back(static_cast<std::uint8_t>(0x80 | (table_bits - 1)));  // a global table of 2^table_bits
  out.insert(out.end(), {0, 0});                                      // background colour, aspect ratio
  for (const auto& rgb : colours) out.insert(out.end(), rgb.begin(), rgb.end());
  if (extensions == GifExtensions::before_the_frame) {
    out.insert(out.end(), {0x21, 0xFE, 3, 'o', 'n', 'e', 2, 't', 'o', 0});  // comment, two sub-blocks
    out.insert(out.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});                  // graphic control
  }
  out.push_back(0x2C);
  put_le(out, 0, 2);  // left
  put_le(out, 0, 2);  // top
  put_le(out, or_own(frame.width, image.width), 2);
  put_le(out, or_own(frame.height, image.height), 2);
  out.push_back(0);  // no local table, not interlaced

  // One code a pixel, with a clear code often enough that codes stay 9 bits wide.
  constexpr std::uint32_t clear = 256, end = 257;
  out.push_back(8);  // LZW minimum code size
  CodeWriter codes;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i % 200 == 0) codes.put(clear, 9);
    codes.put(indices[i], 9);
  }
  codes.put(end, 9);
  codes.flush();
  for (std::size_t at = 0; at < codes.bytes.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, codes.bytes.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), codes.bytes.begin() + static_cast<long>(at), codes.bytes.begin() + static_cast<long>(at + n));
  }
  out.push_back(0);     // end of the frame's data
  out.push_back(0x3B);  // trailer
  return out;
}

std::vector<std::uint8_t> dds_of(const vell::tools::RgbaImage& image, Declared declared) {
  Bytes out{'D', 'D', 'S', ' '};
  put_le(out, 124, 4);     // header size
  put_le(out, 0x100F, 4);  // caps, height, width, pitch, pixel format
  put_le(out, or_own(declared.height, image.height), 4);
  put_le(out, or_own(declared.width, image.width), 4);
  put_le(out, 4 * image.width, 4);  // pitch
  put_le(out, 0, 4);                // depth
  put_le(out, 0, 4);                // mipmaps
  for (int i = 0; i < 11; ++i) put_le(out, 0, 4);
  put_le(out, 32, 4);    // pixel format: its size,
  put_le(out, 0x41, 4);  // RGB with alpha,
  put_le(out, 0, 4);     // no four-character code,
  put_le(out, 32, 4);    // 32 bits a pixel, and the masks
  for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put_le(out, mask, 4);
  put_le(out, 0x1000, 4);  // caps: a texture
  for (int i = 0; i < 4; ++i) put_le(out, 0, 4);
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4)
    out.insert(out.end(), {image.pixels[i + 2], image.pixels[i + 1], image.pixels[i], image.pixels[i + 3]});
  return out;
}

std::vector<std::uint8_t> sgi_of(const vell::tools::RgbaImage& image, Declared declared, std::uint16_t dimensions) {
  Bytes out;
  put_be(out, 474, 2);  // magic
  out.push_back(0);     // verbatim
  out.push_back(1);     // a byte a channel
  put_be(out, dimensions, 2);
  put_be(out, or_own(declared.width, image.width), 2);
  put_be(out, or_own(declared.height, image.height), 2);
  put_be(out, 4, 2);    // channels
  put_be(out, 0, 4);    // smallest value
  put_be(out, 255, 4);  // largest value
  out.resize(512, 0);
  for (std::uint32_t channel = 0; channel < 4; ++channel)
    for (std::uint32_t row = image.height; row-- > 0;)
      for (std::uint32_t x = 0; x < image.width; ++x)
        out.push_back(image.pixels[4 * (row * image.width + x) + channel]);
  return out;
}

std::vector<std::uint8_t> jpeg2000_of(const vell::tools::RgbaImage& image, bool jp2, Declared declared) {
  FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(image.width), static_cast<int>(image.height), 32);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(image.height - 1 - y));
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.pixels[4 * (y * image.width + x)];
      row[4 * x + FI_RGBA_RED] = p[0];
      row[4 * x + FI_RGBA_GREEN] = p[1];
      row[4 * x + FI_RGBA_BLUE] = p[2];
      row[4 * x + FI_RGBA_ALPHA] = p[3];
    }
  }
  FIMEMORY* memory = FreeImage_OpenMemory();
  Bytes out;
  constexpr int lossless = 1;  // a compression ratio of 1:1
  if (FreeImage_SaveToMemory(jp2 ? FIF_JP2 : FIF_J2K, bitmap, memory, lossless)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    out.assign(data, data + size);
  }
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(bitmap);
  if (out.empty() || (declared.width == 0 && declared.height == 0)) return out;

  const std::uint32_t width = or_own(declared.width, image.width);
  const std::uint32_t height = or_own(declared.height, image.height);
  auto find = [&](const char* type) {
    return static_cast<std::size_t>(std::search(out.begin(), out.end(), type, type + 4) - out.begin());
  };
  std::size_t codestream = 0;
  if (jp2) {
    const std::size_t header = find("ihdr") + 4;  // height, then width
    set_be32(out, header, height);
    set_be32(out, header + 4, width);
    codestream = find("jp2c") + 4;
  }
  // SOC, SIZ, its length and capabilities, then the grid's right and bottom edges; the
  // offsets FreeImage writes are 0.
  set_be32(out, codestream + 8, width);
  set_be32(out, codestream + 12, height);
  return out;
}

// ---- JPEG 2000 ------------------------------------------------------------------------------

// ---- PSD and PSB ----------------------------------------------------------------------------

// ---- JPEG -----------------------------------------------------------------------------------

// ---- TIFF -----------------------------------------------------------------------------------

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

// ---- WebP -----------------------------------------------------------------------------------

namespace {

// `image`'s colours as a 24-bit bitmap, encoded by FreeImage in `format`.
Bytes encoded_24_bits(const vell::tools::RgbaImage& image, FREE_IMAGE_FORMAT format, int flags) {
  FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(image.width), static_cast<int>(image.height), 24);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(image.height - 1 - y));
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.pixels[4 * (y * image.width + x)];
      row[3 * x + FI_RGBA_RED] = p[0];
      row[3 * x + FI_RGBA_GREEN] = p[1];
      row[3 * x + FI_RGBA_BLUE] = p[2];
    }
  }
  FIMEMORY* memory = FreeImage_OpenMemory();
  Bytes out;
  if (FreeImage_SaveToMemory(format, bitmap, memory, flags)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    out.assign(data, data + size);
  }
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(bitmap);
  return out;
}

// An EXIF block, little-endian: a first directory of one entry (orientation), then a second
// one pointing at `thumbnail`, which follows it.
Bytes exif_with_thumbnail(const Bytes& thumbnail) {
  Bytes out{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0};
  put_le(out, 8, 4);
  put_le(out, 1, 2);
  put_le(out, 0x0112, 2), put_le(out, 3, 2), put_le(out, 1, 4), put_le(out, 1, 4);
  put_le(out, 26, 4);  // the second directory, after the first's 18 bytes
  put_le(out, 2, 2);
  put_le(out, 0x0201, 2), put_le(out, 4, 2), put_le(out, 1, 4), put_le(out, 26 + 2 + 24 + 4, 4);
  put_le(out, 0x0202, 2), put_le(out, 4, 2), put_le(out, 1, 4),
      put_le(out, static_cast<std::uint32_t>(thumbnail.size()), 4);
  put_le(out, 0, 4);
  out.insert(out.end(), thumbnail.begin(), thumbnail.end());
  return out;
}

void put_riff_chunk(Bytes& out, const char* type, const Bytes& data) {
  out.insert(out.end(), type, type + 4);
  put_le(out, static_cast<std::uint32_t>(data.size()), 4);
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) out.push_back(0);
}

// `exif` as an APP1 segment of `jpeg`, after its start marker.
void with_exif_block(Bytes& jpeg, const Bytes& exif) {
  Bytes app1{0xFF, 0xE1};
  put_be(app1, static_cast<std::uint32_t>(exif.size() + 2), 2);
  app1.insert(app1.end(), exif.begin(), exif.end());
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
}

// An 8 × 8 JPEG thumbnail (FreeImage's encoder) whose frame header declares `declared`, holding
// the same thumbnail in an EXIF block of its own when `nested`.
Bytes thumbnail_jpeg(Declared declared, bool nested) {
  Bytes jpeg = encoded_24_bits(pattern(8, 8), FIF_JPEG, JPEG_QUALITYGOOD);
  constexpr std::array<std::uint8_t, 2> frame_marker{0xFF, 0xC0};
  const auto sof = static_cast<std::size_t>(
      std::search(jpeg.begin(), jpeg.end(), frame_marker.begin(), frame_marker.end()) - jpeg.begin());
  if (sof + 9 > jpeg.size()) return {};
  const std::uint32_t height = or_own(declared.height, 8);
  const std::uint32_t width = or_own(declared.width, 8);
  jpeg[sof + 5] = static_cast<std::uint8_t>(height >> 8);
  jpeg[sof + 6] = static_cast<std::uint8_t>(height);
  jpeg[sof + 7] = static_cast<std::uint8_t>(width >> 8);
  jpeg[sof + 8] = static_cast<std::uint8_t>(width);
  if (nested) with_exif_block(jpeg, exif_with_thumbnail(jpeg));
  return jpeg;
}

}  // namespace

std::vector<std::uint8_t> webp_with_thumbnail_of(const vell::tools::RgbaImage& image, Declared thumbnail, bool nested) {
  const Bytes simple = encoded_24_bits(image, FIF_WEBP, WEBP_LOSSLESS);
  const Bytes jpeg = thumbnail_jpeg(thumbnail, nested);
  if (simple.size() < 12 || jpeg.empty()) return {};
  Bytes extended{0x08, 0, 0, 0};  // EXIF
  put_le(extended, image.width - 1, 3);
  put_le(extended, image.height - 1, 3);
  Bytes chunks{'W', 'E', 'B', 'P'};
  put_riff_chunk(chunks, "VP8X", extended);
  chunks.insert(chunks.end(), simple.begin() + 12, simple.end());  // the bitstream chunk
  put_riff_chunk(chunks, "EXIF", exif_with_thumbnail(jpeg));
  Bytes out{'R', 'I', 'F', 'F'};
  put_le(out, static_cast<std::uint32_t>(chunks.size()), 4);
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

std::vector<std::uint8_t> webp_animation_of(const vell::tools::RgbaImage& image, int frames) {
  const Bytes simple = encoded_24_bits(image, FIF_WEBP, WEBP_LOSSLESS);
  if (simple.size() < 12) return {};
  Bytes extended{0x02, 0, 0, 0};  // animation
  put_le(extended, image.width - 1, 3);
  put_le(extended, image.height - 1, 3);
  Bytes frame(6, 0);  // left and top
  put_le(frame, image.width - 1, 3);
  put_le(frame, image.height - 1, 3);
  put_le(frame, 100, 3);  // milliseconds
  frame.push_back(0);
  frame.insert(frame.end(), simple.begin() + 12, simple.end());  // the bitstream chunk
  Bytes chunks{'W', 'E', 'B', 'P'};
  put_riff_chunk(chunks, "VP8X", extended);
  put_riff_chunk(chunks, "ANIM", Bytes{0, 0, 0, 0, 0, 0});  // background, loops
  for (int i = 0; i < frames; ++i) put_riff_chunk(chunks, "ANMF", frame);
  Bytes out{'R', 'I', 'F', 'F'};
  put_le(out, static_cast<std::uint32_t>(chunks.size()), 4);
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

// ---- JNG ------------------------------------------------------------------------------------

std::vector<std::uint8_t> jng_with_thumbnail_of(const vell::tools::RgbaImage& image, Declared thumbnail, bool nested) {
  const Bytes jng = encoded_24_bits(image, FIF_JNG, 0);
  const Bytes jpeg_thumbnail = thumbnail_jpeg(thumbnail, nested);
  constexpr std::size_t header = 8 + 12 + 16;  // the signature and JHDR
  if (jng.size() < header + 12 || jpeg_thumbnail.empty() ||
      !std::equal(jng.begin() + header + 4, jng.begin() + header + 8, "JDAT"))
    return {};
  const std::size_t length = (std::size_t{jng[header]} << 24) | (std::size_t{jng[header + 1]} << 16) |
                             (std::size_t{jng[header + 2]} << 8) | jng[header + 3];
  Bytes jpeg(jng.begin() + header + 8, jng.begin() + static_cast<std::ptrdiff_t>(header + 8 + length));
  with_exif_block(jpeg, exif_with_thumbnail(jpeg_thumbnail));
  Bytes out(jng.begin(), jng.begin() + header);
  Bytes chunk;
  put_be(chunk, static_cast<std::uint32_t>(jpeg.size()), 4);
  chunk.insert(chunk.end(), {'J', 'D', 'A', 'T'});
  chunk.insert(chunk.end(), jpeg.begin(), jpeg.end());
  put_be(chunk,
         static_cast<std::uint32_t>(FreeImage_ZLibCRC32(0, chunk.data() + 4, static_cast<DWORD>(chunk.size() - 4))), 4);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), jng.begin() + static_cast<std::ptrdiff_t>(header + 12 + length), jng.end());  // IEND
  return out;
}

std::vector<std::uint8_t> jng_with_alpha_of(const vell::tools::RgbaImage& image, Declared header) {
  Bytes jng = encoded_24_bits(image, FIF_JNG, 0);
  if (jng.size() < 8 + 12 + 16 + 12) return {};
  // JHDR: width, height, colour and alpha (14), 8-bit samples, baseline, 8-bit alpha in IDAT.
  Bytes jhdr{'J', 'H', 'D', 'R'};
  put_be(jhdr, or_own(header.width, image.width), 4);
  put_be(jhdr, or_own(header.height, image.height), 4);
  jhdr.insert(jhdr.end(), {14, 8, 8, 0, 8, 0, 0, 0});
  put_be(jhdr, static_cast<std::uint32_t>(FreeImage_ZLibCRC32(0, jhdr.data(), static_cast<DWORD>(jhdr.size()))), 4);
  std::copy(jhdr.begin(), jhdr.end(), jng.begin() + 12);
  // The alpha rows of the image's own size, opaque, each after its filter byte.
  Bytes rows;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), image.width, 255);
  }
  Bytes packed(rows.size() + 64);
  const DWORD packed_size = FreeImage_ZLibCompress(packed.data(), static_cast<DWORD>(packed.size()), rows.data(),
                                                   static_cast<DWORD>(rows.size()));
  if (packed_size == 0) return {};
  Bytes idat;
  put_be(idat, packed_size, 4);
  idat.insert(idat.end(), {'I', 'D', 'A', 'T'});
  idat.insert(idat.end(), packed.begin(), packed.begin() + packed_size);
  put_be(idat, static_cast<std::uint32_t>(FreeImage_ZLibCRC32(0, idat.data() + 4, static_cast<DWORD>(idat.size() - 4))),
         4);
  jng.insert(jng.end() - 12, idat.begin(), idat.end());  // before IEND
  return jng;
}

// ---- PNG ------------------------------------------------------------------------------------

std::vector<std::uint8_t> png_with_compressed_text_of(const vell::tools::RgbaImage& image, int chunks,
                                                      std::uint32_t inflated) {
  Bytes png = vell::tools::encode_png(image);
  const Bytes zeros(inflated, 0);
  Bytes text(inflated / 100 + 64);
  const DWORD packed = FreeImage_ZLibCompress(text.data(), static_cast<DWORD>(text.size()),
                                              const_cast<BYTE*>(zeros.data()), static_cast<DWORD>(zeros.size()));
  if (png.size() < 33 || packed == 0) return {};
  text.resize(packed);
  const std::string keyword = "Comment";
  Bytes chunk;
  put_be(chunk, static_cast<std::uint32_t>(keyword.size() + 2 + text.size()), 4);
  chunk.insert(chunk.end(), {'z', 'T', 'X', 't'});
  chunk.insert(chunk.end(), keyword.begin(), keyword.end());
  chunk.insert(chunk.end(), {0, 0});  // the keyword's end, deflate
  chunk.insert(chunk.end(), text.begin(), text.end());
  put_be(chunk,
         static_cast<std::uint32_t>(FreeImage_ZLibCRC32(0, chunk.data() + 4, static_cast<DWORD>(chunk.size() - 4))), 4);
  Bytes all;
  for (int i = 0; i < chunks; ++i) all.insert(all.end(), chunk.begin(), chunk.end());
  png.insert(png.begin() + 33, all.begin(), all.end());  // after the signature and IHDR
  return png;
}

// ---- Sun raster -----------------------------------------------------------------------------

std::vector<std::uint8_t> ras_of(const vell::tools::RgbaImage& image, Declared declared) {
  Bytes data;
  auto put_run = [&](std::uint8_t value, std::size_t count) {
    if (count == 1 && value != 0x80) return data.push_back(value);
    data.insert(data.end(), {0x80, static_cast<std::uint8_t>(count - 1), value});
  };
  Bytes pixels;  // blue, green, red; rows padded to an even length
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x)
      for (int channel = 2; channel >= 0; --channel)
        pixels.push_back(image.pixels[4 * (y * image.width + x) + static_cast<std::size_t>(channel)]);
    if (3 * image.width % 2 != 0) pixels.push_back(0);
  }
  for (std::size_t i = 0; i < pixels.size();) {
    std::size_t run = 1;
    while (i + run < pixels.size() && run < 256 && pixels[i + run] == pixels[i]) ++run;
    put_run(pixels[i], run);
    i += run;
  }
  Bytes out;
  for (const std::uint32_t word :
       {0x59A66A95u, or_own(declared.width, image.width), or_own(declared.height, image.height), 24u,
        static_cast<std::uint32_t>(data.size()), 2u, 0u, 0u})
    put_be(out, word, 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// ---- Pixels ---------------------------------------------------------------------------------

vell::tools::RgbaImage pattern(std::uint32_t width, std::uint32_t height) {
  vell::tools::RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      image.pixels.insert(image.pixels.end(),
                          {static_cast<std::uint8_t>(40 * x + 3 * y), static_cast<std::uint8_t>(90 * y + 7 * x),
                           static_cast<std::uint8_t>(200 - 20 * x - 30 * y), static_cast<std::uint8_t>(255 - 16 * x)});
  return image;
}

}  // namespace fixtures
