#include "support/image_fixtures.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>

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

namespace {

void put_name(Bytes& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text) + 1); }
void put_float(Bytes& out, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  put_le(out, bits, 4);
}
void put_le64(Bytes& out, std::uint64_t value) {
  put_le(out, static_cast<std::uint32_t>(value), 4);
  put_le(out, static_cast<std::uint32_t>(value >> 32), 4);
}
Bytes exr_box(std::uint32_t width, std::uint32_t height) {
  Bytes box;
  for (std::uint32_t value : {0u, 0u, width - 1, height - 1}) put_le(box, value, 4);
  return box;
}

// A fixture's channels as a file lists them (by name), each with the byte of an RGBA pixel it
// holds (4: none, an extra channel of zeros).
std::vector<std::pair<std::string, int>> exr_channels(const ExrLayout& layout) {
  std::vector<std::pair<std::string, int>> channels{{"A", 3}, {"B", 2}, {"G", 1}, {"R", 0}};
  for (std::uint32_t i = 0; i < layout.extra_channels; ++i) {
    std::string name = std::to_string(i);
    channels.emplace_back("z" + std::string(5 - std::min<std::size_t>(5, name.size()), '0') + name, 4);
  }
  return channels;
}

// One part's header, with its closing null byte; `part` names the part of a file of several,
// whose parts share one display window.
Bytes exr_header(const vell::tools::RgbaImage& image, const ExrLayout& layout, const char* part,
                 std::uint32_t chunk_count, std::uint32_t display_width, std::uint32_t display_height) {
  const std::uint32_t width = or_own(layout.declared.width, image.width);
  const std::uint32_t height = or_own(layout.declared.height, image.height);
  Bytes out;
  auto attribute = [&](const char* name, const char* type, const Bytes& value) {
    const Bytes whole = exr_attribute(name, type, static_cast<std::uint32_t>(value.size()), value);
    out.insert(out.end(), whole.begin(), whole.end());
  };
  Bytes channels;
  for (const auto& [name, byte] : exr_channels(layout)) {
    put_name(channels, name.c_str());
    put_le(channels, 2, 4);  // floats
    put_le(channels, 0, 4);  // not linear; reserved
    put_le(channels, 1, 4);  // sampled at every pixel across
    put_le(channels, 1, 4);  // and down
  }
  channels.push_back(0);
  attribute("channels", "chlist", channels);
  attribute("compression", "compression", {layout.compression});
  attribute("dataWindow", "box2i", exr_box(width, height));
  attribute("displayWindow", "box2i", exr_box(display_width, display_height));
  attribute("lineOrder", "lineOrder", {0});  // increasing y
  Bytes one, centre;
  put_float(one, 1.0f);
  put_float(centre, 0.0f);
  put_float(centre, 0.0f);
  attribute("pixelAspectRatio", "float", one);
  attribute("screenWindowCenter", "v2f", centre);
  attribute("screenWindowWidth", "float", one);
  if (layout.tile_width != 0) {
    Bytes tiles;
    put_le(tiles, layout.tile_width, 4);
    put_le(tiles, layout.tile_height, 4);
    tiles.push_back(layout.tile_mode);
    attribute("tiles", "tiledesc", tiles);
  }
  if (layout.preview.width != 0) {
    Bytes preview;
    put_le(preview, layout.preview.width, 4);
    put_le(preview, layout.preview.height, 4);
    const std::uint32_t pixel_bytes = 4 * layout.preview.width * layout.preview.height;
    if (layout.preview_pixels)
      for (std::uint32_t i = 0; i < pixel_bytes; ++i) preview.push_back(static_cast<std::uint8_t>(37 * i));
    const Bytes whole = exr_attribute("preview", "preview", 8 + pixel_bytes, preview);
    out.insert(out.end(), whole.begin(), whole.end());
  }
  if (part != nullptr) {
    attribute("name", "string", Bytes(part, part + std::strlen(part)));
    const char* type = layout.tile_width != 0 ? "tiledimage" : "scanlineimage";
    attribute("type", "string", Bytes(type, type + std::strlen(type)));
    Bytes count;
    put_le(count, chunk_count, 4);
    attribute("chunkCount", "int", count);
  }
  out.insert(out.end(), layout.attribute.begin(), layout.attribute.end());
  out.push_back(0);
  return out;
}

// A part's chunks: lines, or the tiles of its first level (rows of tiles top first), each
// opening with its part's number in a file of several (`part` >= 0).
std::vector<Bytes> exr_chunks(const vell::tools::RgbaImage& image, const ExrLayout& layout, int part) {
  const std::uint32_t tile_width = layout.tile_width != 0 ? layout.tile_width : image.width;
  const std::uint32_t tile_height = layout.tile_width != 0 ? layout.tile_height : 1;
  const auto channels = exr_channels(layout);
  std::vector<Bytes> chunks;
  for (std::uint32_t top = 0; top < image.height; top += tile_height) {
    for (std::uint32_t left = 0; left < image.width; left += tile_width) {
      Bytes data;
      for (std::uint32_t y = top; y < std::min(top + tile_height, image.height); ++y)
        for (const auto& [name, byte] : channels)
          for (std::uint32_t x = left; x < std::min(left + tile_width, image.width); ++x)
            put_float(data, byte < 4
                                ? image.pixels[4 * (y * image.width + x) + static_cast<std::uint32_t>(byte)] / 255.0f
                                : 0.0f);
      Bytes chunk;
      if (part >= 0) put_le(chunk, static_cast<std::uint32_t>(part), 4);
      if (layout.tile_width != 0) {
        put_le(chunk, left / tile_width, 4);
        put_le(chunk, top / tile_height, 4);
        put_le(chunk, 0, 4);  // level 0 across
        put_le(chunk, 0, 4);  // and down
      } else {
        put_le(chunk, top, 4);
      }
      put_le(chunk, static_cast<std::uint32_t>(data.size()), 4);
      chunk.insert(chunk.end(), data.begin(), data.end());
      chunks.push_back(std::move(chunk));
    }
  }
  return chunks;
}

// The offset tables of the chunks that follow them, then the chunks.
void put_chunks(Bytes& out, const std::vector<Bytes>& chunks) {
  std::uint64_t at = out.size() + 8 * chunks.size();
  for (const Bytes& chunk : chunks) put_le64(out, std::exchange(at, at + chunk.size()));
  for (const Bytes& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
}

bool declares_pixels(const ExrLayout& layout) {
  return layout.pixels && layout.declared.width == 0 && layout.declared.height == 0;
}

}  // namespace

std::vector<std::uint8_t> exr_attribute(const char* name, const char* type, std::uint32_t size,
                                        const std::vector<std::uint8_t>& value) {
  Bytes out;
  put_name(out, name);
  put_name(out, type);
  put_le(out, size, 4);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::vector<std::uint8_t> exr_of(const vell::tools::RgbaImage& image, const ExrLayout& layout) {
  const std::uint8_t tiled = layout.tile_width != 0 ? 0x02 : 0x00;  // the flag 0x200
  Bytes out{0x76, 0x2F, 0x31, 0x01, 2, tiled, 0, 0};
  const Bytes header = exr_header(image, layout, nullptr, 0, or_own(layout.declared.width, image.width),
                                  or_own(layout.declared.height, image.height));
  out.insert(out.end(), header.begin(), header.end());
  if (declares_pixels(layout))
    put_chunks(out, exr_chunks(image, layout, -1));
  else
    out.resize(out.size() + layout.zeros_after, 0);
  return out;
}

std::vector<std::uint8_t> exr_two_parts_of(const vell::tools::RgbaImage& image, const vell::tools::RgbaImage& second,
                                           const ExrLayout& second_layout) {
  Bytes out{0x76, 0x2F, 0x31, 0x01, 2, 0x10, 0, 0};  // the flag 0x1000: several parts
  std::vector<Bytes> chunks = exr_chunks(image, {}, 0);
  const std::vector<Bytes> second_chunks = exr_chunks(second, second_layout, 1);
  for (const Bytes& header :
       {exr_header(image, {}, "first", static_cast<std::uint32_t>(chunks.size()), image.width, image.height),
        exr_header(second, second_layout, "second", static_cast<std::uint32_t>(second_chunks.size()), image.width,
                   image.height)})
    out.insert(out.end(), header.begin(), header.end());
  out.push_back(0);  // no more parts
  if (!declares_pixels(second_layout)) return out;
  chunks.insert(chunks.end(), second_chunks.begin(), second_chunks.end());
  put_chunks(out, chunks);
  return out;
}

// ---- TGA ------------------------------------------------------------------------------------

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
