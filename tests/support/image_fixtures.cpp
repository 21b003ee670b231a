#include "support/image_fixtures.hpp"

#include <algorithm>
#include <array>
#include <map>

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

namespace {

// A marker segment: the marker, then a length counting itself and the body.
void put_segment(Bytes& out, std::uint16_t marker, const Bytes& body) {
  put_be(out, marker, 2);
  put_be(out, static_cast<std::uint32_t>(body.size() + 2), 2);
  out.insert(out.end(), body.begin(), body.end());
}

// SPcod or SPcoc: levels, code-block exponents less 2, no code-block style, the reversible
// transform, the precincts.
void put_style(Bytes& out, const Jpeg2000Style& style) {
  out.insert(out.end(), {style.levels, static_cast<std::uint8_t>(style.block_x - 2),
                         static_cast<std::uint8_t>(style.block_y - 2), 0, 1});
  out.insert(out.end(), style.precincts.begin(), style.precincts.end());
}
Bytes cod(const Jpeg2000Style& style, std::uint16_t layers) {
  Bytes body{static_cast<std::uint8_t>(style.precincts.empty() ? 0 : 1), 0};  // Scod, layer first
  put_be(body, layers, 2);
  body.push_back(0);  // no colour transform
  put_style(body, style);
  return body;
}
Bytes coc(std::uint8_t component, const Jpeg2000Style& style) {
  Bytes body{component, static_cast<std::uint8_t>(style.precincts.empty() ? 0 : 1)};
  put_style(body, style);
  return body;
}

}  // namespace

std::vector<std::uint8_t> jpeg2000_codestream(const Jpeg2000Codestream& c) {
  const std::uint32_t tile_width = or_own(c.tile_width, c.width);
  const std::uint32_t tile_height = or_own(c.tile_height, c.height);
  Bytes siz;
  put_be(siz, 0, 2);  // capabilities
  for (std::uint32_t word : {c.width, c.height, c.left, c.top, tile_width, tile_height, 0u, 0u}) put_be(siz, word, 4);
  put_be(siz, c.components, 2);
  for (std::uint16_t i = 0; i < c.components; ++i) siz.insert(siz.end(), {7, 1, 1});  // 8 bits unsigned, whole
  Bytes qcd{0x40};  // no quantisation, 2 guard bits; an exponent of 9 for each sub-band
  qcd.insert(qcd.end(), 3 * std::max(c.style.levels, c.override_style.levels) + 1u, 9 << 3);
  const auto last = static_cast<std::uint8_t>(c.components - 1);

  Bytes out{0xFF, 0x4F};
  put_segment(out, 0xFF51, siz);
  put_segment(out, 0xFF52, cod(c.style, c.layers));
  if (c.override == Jpeg2000Override::main_coc) put_segment(out, 0xFF53, coc(last, c.override_style));
  put_segment(out, 0xFF5C, qcd);
  const std::uint32_t tiles_x = (c.width - 1) / tile_width + 1, tiles_y = (c.height - 1) / tile_height + 1;
  const std::uint32_t tiles = c.every_tile_part ? tiles_x * tiles_y : 1;
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    const bool to_the_end = tile + 1 == tiles;
    Bytes header;
    if (to_the_end && c.override == Jpeg2000Override::tile_cod)
      put_segment(header, 0xFF52, cod(c.override_style, c.layers));
    if (to_the_end && c.override == Jpeg2000Override::tile_coc)
      put_segment(header, 0xFF53, coc(last, c.override_style));
    const std::size_t packets = c.packets ? std::size_t{c.style.levels + 1u} * c.components * c.layers : 0;
    put_be(out, 0xFF90, 2);
    put_be(out, 10, 2);
    put_be(out, tile, 2);
    put_be(out, to_the_end ? 0 : static_cast<std::uint32_t>(12 + header.size() + 2 + packets), 4);
    out.insert(out.end(), {0, 1});  // the tile's first tile-part of one
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), {0xFF, 0x93});
    out.insert(out.end(), packets, 0);  // empty packets
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

namespace {
void put_box(Bytes& out, const char* type, const Bytes& contents) {
  put_be(out, static_cast<std::uint32_t>(contents.size() + 8), 4);
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), contents.begin(), contents.end());
}
}  // namespace

std::vector<std::uint8_t> jp2_of(const std::vector<std::uint8_t>& codestream, std::uint32_t width, std::uint32_t height,
                                 std::uint16_t components, std::uint8_t palette_columns) {
  Bytes header;
  Bytes ihdr;
  put_be(ihdr, height, 4);
  put_be(ihdr, width, 4);
  put_be(ihdr, components, 2);
  ihdr.insert(ihdr.end(), {7, 7, 0, 0});  // 8 bits, wavelet compression, colours known, no rights
  put_box(header, "ihdr", ihdr);
  put_box(header, "colr", {1, 0, 0, 0, 0, 0, 16});  // an enumerated space: sRGB
  if (palette_columns != 0) {
    Bytes pclr;
    put_be(pclr, 256, 2);
    pclr.push_back(palette_columns);
    pclr.insert(pclr.end(), palette_columns, 7);  // 8 bits a column
    for (std::uint32_t entry = 0; entry < 256; ++entry)
      for (std::uint32_t column = 0; column < palette_columns; ++column)
        pclr.push_back(static_cast<std::uint8_t>(7 * entry + 50 * column));
    put_box(header, "pclr", pclr);
    Bytes cmap;  // every channel a column of the palette, indexed by component 0
    for (std::uint8_t column = 0; column < palette_columns; ++column) cmap.insert(cmap.end(), {0, 0, 1, column});
    put_box(header, "cmap", cmap);
  }
  Bytes out;
  put_box(out, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
  put_box(out, "ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
  put_box(out, "jp2h", header);
  put_box(out, "jp2c", codestream);
  return out;
}

std::vector<std::uint8_t> jp2_with_codestream_box(const std::vector<std::uint8_t>& jp2, BoxLength form,
                                                  bool empty_box_first) {
  const char* type = "jp2c";
  const auto box = static_cast<std::size_t>(std::search(jp2.begin(), jp2.end(), type, type + 4) - jp2.begin()) - 4;
  Bytes out(jp2.begin(), jp2.begin() + static_cast<long>(box));
  if (empty_box_first) out.insert(out.end(), {0, 0, 0, 0, 'f', 'r', 'e', 'e'});
  const Bytes codestream(jp2.begin() + static_cast<long>(box + 8), jp2.end());
  switch (form) {
    case BoxLength::short_form: put_be(out, static_cast<std::uint32_t>(codestream.size() + 8), 4); break;
    case BoxLength::long_form: put_be(out, 1, 4); break;
    case BoxLength::to_the_end: put_be(out, 0, 4); break;
  }
  out.insert(out.end(), type, type + 4);
  if (form == BoxLength::long_form) {
    put_be(out, 0, 4);
    put_be(out, static_cast<std::uint32_t>(codestream.size() + 16), 4);
  }
  out.insert(out.end(), codestream.begin(), codestream.end());
  return out;
}

// ---- PSD and PSB ----------------------------------------------------------------------------

// ---- JPEG -----------------------------------------------------------------------------------

// ---- TIFF -----------------------------------------------------------------------------------

// ---- OpenEXR --------------------------------------------------------------------------------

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
