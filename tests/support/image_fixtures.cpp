/*
 * Builds image files in memory for tests, byte by byte or by patching what FreeImage encodes, and
 * decodes a file back into RGBA. Each builder takes its picture, or the sizes to claim, and
 * returns the whole file as a byte vector; several return an empty one when an encoder fails.
 * Sizes bound for headers mostly pass through or_own, so a file can claim other dimensions than
 * the pixels it holds. Fields go out through the little-endian and big-endian put helpers, and the
 * patching builders rely on the layout FreeImage's encoders produce. The functions keep no state
 * of their own between calls.
 */
#include "support/image_fixtures.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <string>
#include <utility>
#include <string>

#include <FreeImage.h>

namespace fixtures {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `bytes` bytes of `value`, lowest first: 0x0102 in 2 bytes gives 02 01. Higher
// bits are dropped silently, so a size of 70000 put into 2 bytes becomes 4464. `bytes` must not
// exceed 8, the width of `value`.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// The same as put_le with the highest kept byte first: 474 in 2 bytes gives 01 DA. It truncates in
// the same way.
void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// Overwrites four bytes in place, for patching a finished file; `at + 3` must already lie inside
// `out`, as the vector does not grow here.
void set_be32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
// A declared dimension of 0 stands for "not declared" and yields the picture's own. Width and
// height are resolved one by one, so a caller may misstate just one of them; a size of 0 cannot be
// requested this way.
std::uint32_t or_own(std::uint32_t declared, std::uint32_t own) { return declared != 0 ? declared : own; }

// `image` as FreeImage's own encoder writes it in `format`, from a bitmap of `bpp` bits a pixel
// (24, or 32 with alpha), with the encoder's `flags`; empty if it fails.
Bytes encoded_by_freeimage(const vell::tools::RgbaImage& image, FREE_IMAGE_FORMAT format, int bpp, int flags) {
  const unsigned bytes = static_cast<unsigned>(bpp) / 8;
  FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(image.width), static_cast<int>(image.height), bpp);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(image.height - 1 - y));
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.pixels[4 * (y * image.width + x)];
      // The FI_RGBA constants give each channel's place within a FreeImage pixel, which depends on
      // the platform's byte order, so the offsets must not be written as plain 0, 1, 2.
      row[bytes * x + FI_RGBA_RED] = p[0];
      row[bytes * x + FI_RGBA_GREEN] = p[1];
      row[bytes * x + FI_RGBA_BLUE] = p[2];
      if (bytes == 4) row[bytes * x + FI_RGBA_ALPHA] = p[3];
    }
  }
  FIMEMORY* memory = FreeImage_OpenMemory();
  Bytes out;
  if (FreeImage_SaveToMemory(format, bitmap, memory, flags)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    // The pointer leads into the stream's own buffer, so the bytes are copied out before the
    // stream is closed.
    FreeImage_AcquireMemory(memory, &data, &size);
    out.assign(data, data + size);
  }
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(bitmap);
  return out;
}

// Codes of `width` bits, packed from the lowest bit up, as GIF's LZW data is.
class CodeWriter {
 public:
  // Adds the code above the bits still pending and moves out whole bytes. With 9-bit codes, 256
  // followed by 0 first emits 00 and keeps one bit set, then emits 01 and keeps two zero bits. A
  // code must have no bits at or above `width`, or they would run into the next code.
  void put(std::uint32_t code, int width) {
    bits_ |= code << count_;
    for (count_ += width; count_ >= 8; count_ -= 8, bits_ >>= 8) bytes.push_back(static_cast<std::uint8_t>(bits_));
  }
  // Writes the remaining bits as a last byte, filled up with zeros at the top. It belongs after
  // the final code, because bits_ is not cleared and a later put would merge with what is left
  // there.
  void flush() {
    if (count_ > 0) bytes.push_back(static_cast<std::uint8_t>(bits_));
    count_ = 0;
  }
  Bytes bytes;

 private:
  // Bits not yet written, the oldest lowest; count_ of them count. Fewer than 8 remain between
  // calls, so a 9-bit code needs at most 16 bits here.
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

}  // namespace

// Writes one frame with a global palette. Alpha is ignored, and the picture must have at most 256
// distinct colours, as a pixel's palette index is one byte. `frame` and `screen` change only the
// size fields: the pixel data always cover the picture's own size.
std::vector<std::uint8_t> gif_of(const vell::tools::RgbaImage& image, Declared frame, Declared screen,
                                 GifExtensions extensions) {
  // The palette: colours in order of first use.
  std::vector<std::array<std::uint8_t, 3>> colours;
  std::map<std::array<std::uint8_t, 3>, std::uint8_t> index_of;
  std::vector<std::uint8_t> indices;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const std::array<std::uint8_t, 3> rgb{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
    // A new colour takes the index it is about to have in `colours`, so the map and the table stay
    // in step only if the push follows each successful insertion at once.
    auto [it, added] = index_of.try_emplace(rgb, static_cast<std::uint8_t>(colours.size()));
    if (added) colours.push_back(rgb);
    indices.push_back(it->second);
  }
  // The table's length must be a power of two, and the smallest has 2 entries. Three colours need
  // 2 bits, hence 4 entries, the last one left black.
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
  // Fixed at 8 whatever the palette's size, which makes 256 and 257 the clear and end codes and 9
  // bits the first code width.
  out.push_back(8);  // LZW minimum code size
  CodeWriter codes;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // A decoder adds a table entry for each code after the first following a clear, starting at
    // 258. After 200 codes it has reached about 457, below the 512 at which codes would grow to 10
    // bits, so each code can be written with the fixed width.
    if (i % 200 == 0) codes.put(clear, 9);
    codes.put(indices[i], 9);
  }
  codes.put(end, 9);
  codes.flush();
  // GIF data come in sub-blocks with a one-byte length, so 255 is the most each can hold: 600
  // bytes are split into 255, 255 and 90. An empty block then ends the frame.
  for (std::size_t at = 0; at < codes.bytes.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, codes.bytes.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), codes.bytes.begin() + static_cast<long>(at), codes.bytes.begin() + static_cast<long>(at + n));
  }
  out.push_back(0);     // end of the frame's data
  out.push_back(0x3B);  // trailer
  return out;
}

// An uncompressed 32-bit texture: the 4-byte magic, a header of 124 bytes, then the rows, top
// first. `declared` alters the height and width fields alone.
std::vector<std::uint8_t> dds_of(const vell::tools::RgbaImage& image, Declared declared) {
  Bytes out{'D', 'D', 'S', ' '};
  put_le(out, 124, 4);     // header size
  put_le(out, 0x100F, 4);  // caps, height, width, pitch, pixel format
  put_le(out, or_own(declared.height, image.height), 4);
  put_le(out, or_own(declared.width, image.width), 4);
  // The pitch keeps to the real width even when another width is declared, so it describes the
  // rows that actually follow.
  put_le(out, 4 * image.width, 4);  // pitch
  put_le(out, 0, 4);                // depth
  put_le(out, 0, 4);                // mipmaps
  for (int i = 0; i < 11; ++i) put_le(out, 0, 4);
  put_le(out, 32, 4);    // pixel format: its size,
  put_le(out, 0x41, 4);  // RGB with alpha,
  put_le(out, 0, 4);     // no four-character code,
  put_le(out, 32, 4);    // 32 bits a pixel, and the masks
  // The masks in order of red, green, blue and alpha. They apply to a little-endian word, so red
  // at 0x00FF0000 is the third byte of a pixel; the loop below therefore writes blue, green, red,
  // alpha.
  for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put_le(out, mask, 4);
  put_le(out, 0x1000, 4);  // caps: a texture
  for (int i = 0; i < 4; ++i) put_le(out, 0, 4);
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4)
    out.insert(out.end(), {image.pixels[i + 2], image.pixels[i + 1], image.pixels[i], image.pixels[i + 3]});
  return out;
}

// Writes the four channels one after the other as separate planes, not interleaved. `dimensions`
// goes into the header as given, whatever the layout of the data, which always has four channels.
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
  // The header takes a fixed 512 bytes and the fields above fill only 20, so the rest, with name
  // and colour map fields, stays zero.
  out.resize(512, 0);
  // Each plane holds the whole picture in one channel with its bottom row first, as SGI files
  // store rows from the bottom up. The inner row loop tests before it decrements, so a height of 0
  // writes nothing in spite of the unsigned counter.
  for (std::uint32_t channel = 0; channel < 4; ++channel)
    for (std::uint32_t row = image.height; row-- > 0;)
      for (std::uint32_t x = 0; x < image.width; ++x)
        out.push_back(image.pixels[4 * (row * image.width + x) + channel]);
  return out;
}

// Encodes the picture without loss, as a JP2 file or a bare codestream, then overwrites the size
// fields if another size is declared. The compressed data stay those of the real picture.
std::vector<std::uint8_t> jpeg2000_of(const vell::tools::RgbaImage& image, bool jp2, Declared declared) {
  constexpr int lossless = 1;  // a compression ratio of 1:1
  Bytes out = encoded_by_freeimage(image, jp2 ? FIF_JP2 : FIF_J2K, 32, lossless);
  if (out.empty() || (declared.width == 0 && declared.height == 0)) return out;

  const std::uint32_t width = or_own(declared.width, image.width);
  const std::uint32_t height = or_own(declared.height, image.height);
  // Gives the position of the first match of a four-letter box type. It looks through the raw
  // bytes, not box by box, and both types looked for below must be present.
  auto find = [&](const char* type) {
    return static_cast<std::size_t>(std::search(out.begin(), out.end(), type, type + 4) - out.begin());
  };
  // A bare codestream begins at offset 0, while in a JP2 it begins right after the "jp2c" type.
  // Its right edge lies 8 bytes in: two each for the start marker, the size marker, the length and
  // the capabilities.
  std::size_t codestream = 0;
  if (jp2) {
    // In a JP2 the size stands twice, in the image header box and in the codestream; both are
    // changed so that the two agree on the declared size.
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
  // A body of 13 bytes gets the length 15, as the marker itself is not counted. The body can be at
  // most 65533 bytes for the length to fit its two bytes.
  put_be(out, marker, 2);
  put_be(out, static_cast<std::uint32_t>(body.size() + 2), 2);
  out.insert(out.end(), body.begin(), body.end());
}

// SPcod or SPcoc: levels, code-block exponents less 2, no code-block style, the reversible
// transform, the precincts.
void put_style(Bytes& out, const Jpeg2000Style& style) {
  // The exponents must be at least 2: blocks of 64 samples have the exponent 6, stored as 4.
  out.insert(out.end(), {style.levels, static_cast<std::uint8_t>(style.block_x - 2),
                         static_cast<std::uint8_t>(style.block_y - 2), 0, 1});
  out.insert(out.end(), style.precincts.begin(), style.precincts.end());
}
// The body of a COD segment. The first bit of Scod says that precinct sizes follow, so it is
// derived from whether the style lists them; when it does, a decoder expects one byte for each
// resolution, that is levels + 1.
Bytes cod(const Jpeg2000Style& style, std::uint16_t layers) {
  Bytes body{static_cast<std::uint8_t>(style.precincts.empty() ? 0 : 1), 0};  // Scod, layer first
  put_be(body, layers, 2);
  body.push_back(0);  // no colour transform
  put_style(body, style);
  return body;
}
// The body of a COC segment, which replaces the style for one component. The component number
// takes one byte, the form for images of fewer than 257 components. Layers and progression stay
// those of the COD segment.
Bytes coc(std::uint8_t component, const Jpeg2000Style& style) {
  Bytes body{component, static_cast<std::uint8_t>(style.precincts.empty() ? 0 : 1)};
  put_style(body, style);
  return body;
}

}  // namespace

// Writes a codestream whose headers are complete but whose packets are empty, so its structure can
// be shaped freely without an encoder. The main header comes first, then a tile-part for the first
// tile or for every tile, then the end marker. Width and height must be at least 1, as the tile
// count subtracts 1 from them.
std::vector<std::uint8_t> jpeg2000_codestream(const Jpeg2000Codestream& c) {
  const std::uint32_t tile_width = or_own(c.tile_width, c.width);
  const std::uint32_t tile_height = or_own(c.tile_height, c.height);
  Bytes siz;
  put_be(siz, 0, 2);  // capabilities
  // Width and height are the right and bottom edges of the reference grid, with left and top as
  // the picture's offset in it: a width of 100 with a left of 20 leaves 80 columns. The last two
  // words put the tile grid's origin at 0.
  for (std::uint32_t word : {c.width, c.height, c.left, c.top, tile_width, tile_height, 0u, 0u}) put_be(siz, word, 4);
  put_be(siz, c.components, 2);
  for (std::uint16_t i = 0; i < c.components; ++i) siz.insert(siz.end(), {7, 1, 1});  // 8 bits unsigned, whole
  Bytes qcd{0x40};  // no quantisation, 2 guard bits; an exponent of 9 for each sub-band
  // A wavelet of n levels has 3n + 1 sub-bands, so 5 levels need 16 exponents. The larger of the
  // two level counts is used because this one segment serves the override style too. The exponent
  // sits in the upper five bits of its byte, hence the shift.
  qcd.insert(qcd.end(), 3 * std::max(c.style.levels, c.override_style.levels) + 1u, 9 << 3);
  // A component override applies to the last component, leaving the others with the main style;
  // with one component that is the only one.
  const auto last = static_cast<std::uint8_t>(c.components - 1);

  Bytes out{0xFF, 0x4F};
  put_segment(out, 0xFF51, siz);
  put_segment(out, 0xFF52, cod(c.style, c.layers));
  if (c.override == Jpeg2000Override::main_coc) put_segment(out, 0xFF53, coc(last, c.override_style));
  put_segment(out, 0xFF5C, qcd);
  // Rounded up without a sum that could overflow: a width of 100 with tiles of 64 gives 99 / 64 +
  // 1 = 2 tiles across.
  const std::uint32_t tiles_x = (c.width - 1) / tile_width + 1, tiles_y = (c.height - 1) / tile_height + 1;
  const std::uint32_t tiles = c.every_tile_part ? tiles_x * tiles_y : 1;
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    // True for the last tile written, which alone carries a tile header override; when only one
    // tile-part is written, that is tile 0.
    const bool to_the_end = tile + 1 == tiles;
    Bytes header;
    if (to_the_end && c.override == Jpeg2000Override::tile_cod)
      put_segment(header, 0xFF52, cod(c.override_style, c.layers));
    if (to_the_end && c.override == Jpeg2000Override::tile_coc)
      put_segment(header, 0xFF53, coc(last, c.override_style));
    // A packet that holds nothing is a single zero byte. There is one for each resolution,
    // component and layer: 5 levels, 3 components and 2 layers make 6 × 3 × 2 = 36 bytes.
    const std::size_t packets = c.packets ? std::size_t{c.style.levels + 1u} * c.components * c.layers : 0;
    put_be(out, 0xFF90, 2);
    put_be(out, 10, 2);
    put_be(out, tile, 2);
    // The tile-part's length counts from its own marker: 12 bytes of this segment, the tile
    // header, 2 for the start-of-data marker and the packets, so 50 with 36 packets and no tile
    // header. The last one states 0, which means that it runs to the end marker.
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
// The length counts the 8 bytes of length and type as well, so 4 bytes of contents make a box of
// 12. `type` must have at least four characters; further ones are ignored.
void put_box(Bytes& out, const char* type, const Bytes& contents) {
  put_be(out, static_cast<std::uint32_t>(contents.size() + 8), 4);
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), contents.begin(), contents.end());
}
}  // namespace

// Wraps any codestream in the JP2 boxes. Size and component count are taken from the arguments and
// not read from the codestream, so the boxes can contradict it. With `palette_columns` at 0 no
// palette or channel mapping is written.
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
    // Entries run through the columns first and wrap at 256: entry 100 in column 1 is 700 + 50 =
    // 750, stored as 238. The offset of 50 keeps neighbouring columns distinguishable.
    for (std::uint32_t entry = 0; entry < 256; ++entry)
      for (std::uint32_t column = 0; column < palette_columns; ++column)
        pclr.push_back(static_cast<std::uint8_t>(7 * entry + 50 * column));
    put_box(header, "pclr", pclr);
    Bytes cmap;  // every channel a column of the palette, indexed by component 0
    for (std::uint8_t column = 0; column < palette_columns; ++column) cmap.insert(cmap.end(), {0, 0, 1, column});
    put_box(header, "cmap", cmap);
  }
  Bytes out;
  // The signature and file type boxes must come first, in this order, and the header box before
  // the codestream, for a reader to take the file as JP2.
  put_box(out, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
  put_box(out, "ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
  put_box(out, "jp2h", header);
  put_box(out, "jp2c", codestream);
  return out;
}

// Rewrites the header of the codestream box in one of the three ways a box can state its length.
// The box must be the last in `jp2` and have a plain 8-byte header, since everything after that
// header is taken as the codestream.
std::vector<std::uint8_t> jp2_with_codestream_box(const std::vector<std::uint8_t>& jp2, BoxLength form,
                                                  bool empty_box_first) {
  const char* type = "jp2c";
  const auto box = static_cast<std::size_t>(std::search(jp2.begin(), jp2.end(), type, type + 4) - jp2.begin()) - 4;
  Bytes out(jp2.begin(), jp2.begin() + static_cast<long>(box));
  // This box has 0 in its length field, the same value that `to_the_end` writes for the codestream
  // box below.
  if (empty_box_first) out.insert(out.end(), {0, 0, 0, 0, 'f', 'r', 'e', 'e'});
  const Bytes codestream(jp2.begin() + static_cast<long>(box + 8), jp2.end());
  switch (form) {
    // For a codestream of 100 bytes the short form states 108. The long form states 1 here and
    // puts 116 after the type, and the last form states 0, meaning up to the end of the file.
    case BoxLength::short_form: put_be(out, static_cast<std::uint32_t>(codestream.size() + 8), 4); break;
    case BoxLength::long_form: put_be(out, 1, 4); break;
    case BoxLength::to_the_end: put_be(out, 0, 4); break;
  }
  out.insert(out.end(), type, type + 4);
  // The eight-byte length comes after the type, which makes the box header 16 bytes instead of 8.
  // Its upper half is 0 because the size is cast to 32 bits.
  if (form == BoxLength::long_form) {
    put_be(out, 0, 4);
    put_be(out, static_cast<std::uint32_t>(codestream.size() + 16), 4);
  }
  out.insert(out.end(), codestream.begin(), codestream.end());
  return out;
}

// ---- PSD and PSB ----------------------------------------------------------------------------

namespace {

// A baseline JPEG of `image` as FreeImage encodes it, with a JFIF marker as Photoshop's
// thumbnails have, and the frame header's size set to `declared`.
Bytes jfif_of(const vell::tools::RgbaImage& image, Declared declared) {
  Bytes out = jpeg_of(image, JPEG_QUALITYGOOD | JPEG_BASELINE);
  if (out.size() < 2) return {};
  // A whole APP0 segment, inserted right after the two-byte start marker. The search compares only
  // its identifier "JFIF" with the closing zero, so an encoder that already wrote one does not get
  // a second.
  const Bytes jfif{0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 72, 0, 72, 0, 0};
  if (std::search(out.begin(), out.end(), jfif.begin() + 4, jfif.begin() + 9) == out.end())
    out.insert(out.begin() + 2, jfif.begin(), jfif.end());
  // FF C0 marks a baseline frame, which is why the encoder is asked for baseline above: a
  // progressive file has another marker and would end in an empty result. The height follows the
  // marker, the length and the precision, 2 + 2 + 1 = 5 bytes on.
  const std::array<std::uint8_t, 2> sof{0xFF, 0xC0};
  const auto frame = std::search(out.begin(), out.end(), sof.begin(), sof.end());
  if (frame == out.end()) return {};
  const std::size_t at = static_cast<std::size_t>(frame - out.begin()) + 5;  // height, then width
  const std::uint32_t width = or_own(declared.width, image.width);
  const std::uint32_t height = or_own(declared.height, image.height);
  out[at] = static_cast<std::uint8_t>(height >> 8), out[at + 1] = static_cast<std::uint8_t>(height);
  out[at + 2] = static_cast<std::uint8_t>(width >> 8), out[at + 3] = static_cast<std::uint8_t>(width);
  return out;
}

// A thumbnail resource's data: format, width, height, bytes a row, both sizes, 24 bits a
// pixel and one plane, then the raw rows (RGB, padded to 4 bytes) or the JPEG.
Bytes psd_thumbnail(const vell::tools::RgbaImage& image, bool jpeg, Declared declared) {
  // A declared size goes where a reader would meet it: for raw pixels into this resource's own
  // fields, for a JPEG into the frame header through jfif_of, while the resource keeps the
  // picture's true size.
  const std::uint32_t width = jpeg ? image.width : or_own(declared.width, image.width);
  const std::uint32_t height = jpeg ? image.height : or_own(declared.height, image.height);
  // Rounds up to a multiple of 4: a width of 5 takes 15 bytes, padded to 16.
  const std::uint32_t row = (3 * width + 3) / 4 * 4;
  Bytes pixels;
  if (jpeg) {
    pixels = jfif_of(image, declared);
  } else {
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x)
        pixels.insert(pixels.end(), &image.pixels[4 * (y * image.width + x)],
                      &image.pixels[4 * (y * image.width + x)] + 3);
      // The padding follows from the real width, since these are the real rows: 15 bytes get 1
      // more, and 12 bytes get none thanks to the outer remainder.
      pixels.resize(pixels.size() + (4 - 3 * image.width % 4) % 4, 0);
    }
  }
  Bytes out;
  put_be(out, jpeg ? 1 : 0, 4);
  put_be(out, width, 4);
  put_be(out, height, 4);
  put_be(out, row, 4);
  // The size of the unpacked rows, then the size of the data that follow. For raw pixels with no
  // declared size the two are equal; for a JPEG the second is the length of the compressed file.
  put_be(out, row * height, 4);
  put_be(out, static_cast<std::uint32_t>(pixels.size()), 4);
  put_be(out, 24, 2);
  put_be(out, 1, 2);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

// An Exif block, big-endian: an empty first directory, and a second that points at a JPEG.
Bytes exif_with_thumbnail(const Bytes& jpeg) {
  // Offsets count from the first byte of this block. The first directory at 8 takes 2 bytes for
  // its count and 4 for the link to the next, which puts the second at 14.
  Bytes out{'M', 'M', 0, 42};
  put_be(out, 8, 4);   // the first directory
  put_be(out, 0, 2);   // no entries,
  put_be(out, 14, 4);  // then the second
  // The JPEG comes straight after the second directory: its start at 14, a count of 2 bytes, two
  // entries of 12 and a closing link of 4 give 44.
  const std::uint32_t thumbnail = 14 + 2 + 2 * 12 + 4;
  put_be(out, 2, 2);
  // The tags 0x201 and 0x202 hold the offset and the length of the thumbnail's JPEG, each as a
  // single LONG that fits in its entry.
  for (const auto& [tag, value] :
       {std::pair<std::uint32_t, std::uint32_t>{0x201, thumbnail}, {0x202, static_cast<std::uint32_t>(jpeg.size())}}) {
    put_be(out, tag, 2);
    put_be(out, 4, 2);  // LONG
    put_be(out, 1, 4);
    put_be(out, value, 4);
  }
  put_be(out, 0, 4);  // no third directory
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  return out;
}

// The length leaves out the padding byte: 7 bytes of data state 7 but take up 8. A reader needs
// the even length to find the next resource.
void put_resource(Bytes& out, std::uint16_t id, const Bytes& data) {
  out.insert(out.end(), {'8', 'B', 'I', 'M'});
  put_be(out, id, 2);
  put_be(out, 0, 2);  // an empty name, padded to even
  put_be(out, static_cast<std::uint32_t>(data.size()), 4);
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) out.push_back(0);
}

// PackBits: a run of 2 to 128 equal bytes as 1 - n and the byte, others as n - 1 and n bytes.
Bytes pack_bits(const std::uint8_t* row, std::size_t size) {
  // The row 5 5 5 7 8 8 becomes FE 05, 00 07, FF 08: a run of three, one single byte and a run of
  // two. Runs and literals stop at 128, so the count bytes range over 81 to FF and 00 to 7F, and
  // 80, which PackBits gives no data, never appears.
  Bytes out;
  for (std::size_t at = 0; at < size;) {
    std::size_t run = 1;
    while (at + run < size && run < 128 && row[at + run] == row[at]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(run)));
      out.push_back(row[at]);
      at += run;
      continue;
    }
    // A literal stretch ends just before two equal bytes, so that the next round starts on them
    // and writes them as a run.
    std::size_t literal = 1;
    while (at + literal < size && literal < 128 &&
           !(at + literal + 1 < size && row[at + literal] == row[at + literal + 1]))
      ++literal;
    out.push_back(static_cast<std::uint8_t>(literal - 1));
    out.insert(out.end(), row + at, row + at + literal);
    at += literal;
  }
  return out;
}

}  // namespace

// Writes the sections in the order the format fixes: header, colour mode data, image resources,
// layers, then the merged picture. `declared` and `channels` affect the header only, and the pixel
// rows follow the picture itself.
std::vector<std::uint8_t> psd_of(const vell::tools::RgbaImage& image, const Psd& psd) {
  bool opaque = true;
  // A fourth channel is written only if some pixel is not fully opaque. A picture without pixels
  // counts as opaque.
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) opaque = opaque && image.pixels[i] == 255;
  const std::uint32_t channels = opaque ? 3 : 4;
  Bytes out{'8', 'B', 'P', 'S'};
  put_be(out, psd.psb ? 2 : 1, 2);
  out.resize(out.size() + 6, 0);  // reserved
  put_be(out, psd.channels != 0 ? psd.channels : channels, 2);
  put_be(out, or_own(psd.declared.height, image.height), 4);
  put_be(out, or_own(psd.declared.width, image.width), 4);
  put_be(out, 8, 2);  // bits a channel
  put_be(out, 3, 2);  // RGB
  put_be(out, 0, 4);  // no colour mode data

  Bytes resources;
  // The thumbnail can come from a picture of its own, and otherwise shows the main one at full
  // size. Raw and JPEG thumbnails go into their resource directly, while the third kind is wrapped
  // in an Exif block first.
  const vell::tools::RgbaImage& thumbnail = psd.thumbnail_image != nullptr ? *psd.thumbnail_image : image;
  if (psd.thumbnail == PsdThumbnail::raw || psd.thumbnail == PsdThumbnail::jpeg)
    put_resource(resources, 1036,
                 psd_thumbnail(thumbnail, psd.thumbnail == PsdThumbnail::jpeg, psd.thumbnail_declared));
  if (psd.thumbnail == PsdThumbnail::exif)
    put_resource(resources, 1058, exif_with_thumbnail(jfif_of(thumbnail, psd.thumbnail_declared)));
  put_be(out, static_cast<std::uint32_t>(resources.size()), 4);
  out.insert(out.end(), resources.begin(), resources.end());
  // PSB widens this length to 8 bytes, and the packed row lengths further down from 2 to 4. A
  // reader picks the widths from the version in the header, so all three have to change together.
  put_be(out, 0, psd.psb ? 8 : 4);  // no layers
  put_be(out, psd.rle ? 1 : 0, 2);
  if (!psd.image_data) return out;

  // Each channel's rows, top first.
  std::vector<Bytes> rows;
  // The rows are collected before they are written, because in a packed file the lengths of all
  // rows of all channels stand in one table ahead of the first row's data.
  for (std::uint32_t channel = 0; channel < channels; ++channel)
    for (std::uint32_t y = 0; y < image.height; ++y) {
      Bytes row;
      for (std::uint32_t x = 0; x < image.width; ++x) row.push_back(image.pixels[4 * (y * image.width + x) + channel]);
      rows.push_back(psd.rle ? pack_bits(row.data(), row.size()) : row);
    }
  if (psd.rle)
    for (const Bytes& row : rows) put_be(out, static_cast<std::uint32_t>(row.size()), psd.psb ? 4 : 2);
  for (const Bytes& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// ---- JPEG -----------------------------------------------------------------------------------

namespace {

// The length includes its own two bytes but not the marker, so the payload may hold at most 65533
// bytes.
void put_jpeg_segment(Bytes& out, std::uint8_t code, const Bytes& payload) {
  out.insert(out.end(), {0xFF, code});
  put_be(out, static_cast<std::uint32_t>(payload.size() + 2), 2);
  out.insert(out.end(), payload.begin(), payload.end());
}

// A scan of `components` (ids from 1) with a spectral band and successive approximation bits.
void put_jpeg_scan(Bytes& out, std::uint8_t first, std::uint8_t count, std::uint8_t start, std::uint8_t end,
                   std::uint8_t high, std::uint8_t low) {
  // Writes the scan's header alone, with no coded data after it. Every component refers to table
  // 0, and the two approximation bit positions share one byte: high 2 and low 1 give 0x21.
  Bytes sos{count};
  for (std::uint8_t c = 0; c < count; ++c) sos.insert(sos.end(), {static_cast<std::uint8_t>(first + c), 0});
  sos.insert(sos.end(), {start, end, static_cast<std::uint8_t>(high << 4 | low)});
  put_jpeg_segment(out, 0xDA, sos);
}

}  // namespace

// The 24-bit bitmap has no alpha, so the picture's alpha is lost. `flags` are FreeImage's JPEG
// encoder options, and the result is empty if encoding fails.
std::vector<std::uint8_t> jpeg_of(const vell::tools::RgbaImage& image, int flags) {
  return encoded_by_freeimage(image, FIF_JPEG, 24, flags);
}

// Writes a progressive JPEG that consists of headers only, so a file of few bytes can state a
// large picture and a great number of scans.
std::vector<std::uint8_t> empty_jpeg(const EmptyJpeg& jpeg) {
  Bytes out{0xFF, 0xD8};
  // One byte names the table and 64 steps of 1 follow, 65 bytes in all.
  Bytes dqt{0};  // table 0, 8-bit
  dqt.resize(65, 1);
  put_jpeg_segment(out, 0xDB, dqt);
  Bytes sof{8};  // precision
  put_be(sof, jpeg.height, 2);
  put_be(sof, jpeg.width, 2);
  sof.push_back(jpeg.components);
  for (std::uint8_t c = 1; c <= jpeg.components; ++c) sof.insert(sof.end(), {c, 0x11, 0});  // 1 × 1, table 0
  put_jpeg_segment(out, 0xCA, sof);  // progressive, arithmetic-coded
  const auto dc = [&](std::uint8_t high, std::uint8_t low) {
    // Scans may hold up to four components, so six are split into 1 to 4 and 5 to 6, the second
    // count being min(4, 6 - 5 + 1) = 2.
    for (std::uint8_t first = 1; first <= jpeg.components; first += 4)  // at most four a scan
      put_jpeg_scan(out, first, static_cast<std::uint8_t>(std::min(4, jpeg.components - first + 1)), 0, 0, high, low);
  };
  const auto ac = [&](std::uint8_t start, std::uint8_t end, std::uint8_t high, std::uint8_t low) {
    // In a progressive JPEG a scan of AC coefficients may hold one component only, hence one scan
    // for each of them.
    for (std::uint8_t c = 1; c <= jpeg.components; ++c) put_jpeg_scan(out, c, 1, start, end, high, low);
  };
  // Each script refines the coefficients step by step: DC down to bit 1 and then bit 0, AC down to
  // bit 2 in two bands, then bits 1 and 0. With three components that makes 1 + 3 + 3 + 3 + 1 + 3
  // = 14 scans.
  for (unsigned i = 0; i < jpeg.scripts; ++i) {
    dc(0, 1);
    ac(1, 5, 0, 2);
    ac(6, 63, 0, 2);
    ac(1, 63, 2, 1);
    dc(1, 0);
    ac(1, 63, 1, 0);
  }
  for (unsigned i = 0; i < jpeg.extra_scans; ++i) put_jpeg_scan(out, 1, 1, 1, 63, 0, 0);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// Puts an APP0 or APP1 segment holding the thumbnail directly after the start marker, so `jpeg`
// needs at least two bytes. Thumbnail and directories share one segment and must stay within its
// 65533 bytes of payload.
std::vector<std::uint8_t> with_thumbnail(std::vector<std::uint8_t> jpeg, const std::vector<std::uint8_t>& thumbnail,
                                         JpegThumbnail kind) {
  Bytes segment;
  std::uint8_t code = 0xE0;
  if (kind == JpegThumbnail::jfxx) {
    // The code 0x10 says that the thumbnail is itself a JPEG.
    segment = {'J', 'F', 'X', 'X', 0, 0x10};
  } else {
    code = 0xE1;
    const bool big = kind == JpegThumbnail::exif_big_endian;
    const auto put = [&](std::uint32_t value, int bytes) {
      big ? put_be(segment, value, bytes) : put_le(segment, value, bytes);
    };
    // The offsets below count from the byte-order letters that come next, not from this
    // identifier.
    segment = {'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(),
                   big ? std::initializer_list<std::uint8_t>{'M', 'M'} : std::initializer_list<std::uint8_t>{'I', 'I'});
    put(42, 2);
    put(8, 4);  // the first IFD
    put(1, 2);  // one entry: the orientation, a short
    put(0x112, 2), put(3, 2), put(1, 4), put(1, 2), put(0, 2);
    // The first directory starts at 8 and takes 2 + 12 + 4 bytes, so the second starts at 26. That
    // one takes 2 + 24 + 4 bytes, which puts the thumbnail at 56. Adding an entry to either means
    // moving these numbers.
    put(26, 4);  // the second IFD: two entries, longs; no third
    put(2, 2);
    put(0x201, 2), put(4, 2), put(1, 4), put(56, 4);  // the thumbnail, after this IFD
    put(0x202, 2), put(4, 2), put(1, 4), put(static_cast<std::uint32_t>(thumbnail.size()), 4);
    put(0, 4);
  }
  segment.insert(segment.end(), thumbnail.begin(), thumbnail.end());
  Bytes marker;
  put_jpeg_segment(marker, code, segment);
  jpeg.insert(jpeg.begin() + 2, marker.begin(), marker.end());
  return jpeg;
}

// Gives the picture with its top row first, or an empty one when FreeImage cannot read the file.
// The format is recognised from the bytes, so no file name is needed.
vell::tools::RgbaImage decoded_by_freeimage(const std::vector<std::uint8_t>& file) {
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(file.data()), static_cast<DWORD>(file.size()));
  FIBITMAP* decoded = FreeImage_LoadFromMemory(FreeImage_GetFileTypeFromMemory(memory, 0), memory, 0);
  FreeImage_CloseMemory(memory);
  vell::tools::RgbaImage image;
  if (decoded == nullptr) return image;
  // The conversion makes a new bitmap, which brings greyscale, palette and 24-bit files to the
  // same four bytes a pixel. Both bitmaps are owned here and each has to be unloaded.
  FIBITMAP* bitmap = FreeImage_ConvertTo32Bits(decoded);
  FreeImage_Unload(decoded);
  image.width = FreeImage_GetWidth(bitmap);
  image.height = FreeImage_GetHeight(bitmap);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(image.height - 1 - y));
    for (std::uint32_t x = 0; x < image.width; ++x)
      image.pixels.insert(image.pixels.end(), {row[4 * x + FI_RGBA_RED], row[4 * x + FI_RGBA_GREEN],
                                               row[4 * x + FI_RGBA_BLUE], row[4 * x + FI_RGBA_ALPHA]});
  }
  FreeImage_Unload(bitmap);
  return image;
}

// ---- TIFF -----------------------------------------------------------------------------------

namespace {

// One directory entry before it is laid out. The values are kept as plain numbers and get their
// width from `type` when written, so a block of bytes of type 7 has one value for each byte.
struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;  // 3 SHORT, 4 LONG, 16 LONG8, 7 bytes
  std::vector<std::uint64_t> values;
};

// Writes the parts of a TIFF that depend on byte order and on the classic or BigTIFF form, so that
// the code above it can deal in tags and numbers. It stores only these two choices, and its
// methods return or append bytes without changing it.
class TiffWriter {
 public:
  TiffWriter(bool big_endian, bool big_tiff) : big_endian_(big_endian), big_tiff_(big_tiff) {}

  void put(Bytes& out, std::uint64_t value, std::size_t bytes) const {
    for (std::size_t i = 0; i < bytes; ++i) {
      // The value 0x0102 in two bytes is shifted by 8 and then 0 in a big-endian file, giving 01
      // 02, and by 0 and then 8 otherwise, giving 02 01.
      const std::size_t shift = 8 * (big_endian_ ? bytes - 1 - i : i);
      out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  std::size_t offset_size() const { return big_tiff_ ? 8 : 4; }
  // The type for offsets and byte counts, LONG8 or LONG. It has to match offset_size(), or an
  // entry would state another width than its values are written with.
  std::uint16_t offset_type() const { return big_tiff_ ? 16 : 4; }

  // Takes 8 bytes in classic form. BigTIFF takes 16, with the width of its offsets and a zero word
  // ahead of the first directory's offset.
  Bytes header(std::uint64_t first_ifd) const {
    Bytes out{static_cast<std::uint8_t>(big_endian_ ? 'M' : 'I'), static_cast<std::uint8_t>(big_endian_ ? 'M' : 'I')};
    put(out, big_tiff_ ? 43 : 42, 2);
    if (big_tiff_) put(out, 8, 2), put(out, 0, 2);
    put(out, first_ifd, offset_size());
    return out;
  }

  // An IFD written at `at`, values that do not fit in their entry right after it. Its length
  // depends on its entries' types and counts only.
  Bytes ifd(std::vector<TiffEntry> entries, std::uint64_t at, std::uint64_t next) const {
    // TIFF wants the tags in ascending order; sorting a copy here lets the callers append entries
    // in any order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
    // Tag and type take 2 bytes each, the count and the value field one offset width each: 12
    // bytes in classic form, 20 in BigTIFF.
    const std::size_t entry_size = 4 + 2 * offset_size();
    Bytes out, outside;
    put(out, entries.size(), big_tiff_ ? 8 : 2);
    // Only the count is in `out` at this moment, and the sum relies on that. A classic directory
    // at 8 with 10 entries has its outside values at 8 + 2 + 120 + 4 = 134.
    const std::uint64_t outside_at = at + out.size() + entries.size() * entry_size + offset_size();
    for (const TiffEntry& entry : entries) {
      const std::size_t size = entry.type == 3 ? 2 : entry.type == 4 ? 4 : entry.type == 16 ? 8 : 1;
      Bytes values;
      for (std::uint64_t value : entry.values) put(values, value, size);
      put(out, entry.tag, 2);
      put(out, entry.type, 2);
      put(out, entry.values.size(), offset_size());
      // Four SHORTs take 8 bytes, so they lie outside the entry in a classic file and inside it in
      // BigTIFF. The field then holds either the values themselves or the offset at which they are
      // found.
      if (values.size() <= offset_size()) {
        values.resize(offset_size(), 0);  // left-justified in either byte order
        out.insert(out.end(), values.begin(), values.end());
      } else {
        put(out, outside_at + outside.size(), offset_size());
        outside.insert(outside.end(), values.begin(), values.end());
      }
    }
    put(out, next, offset_size());
    out.insert(out.end(), outside.begin(), outside.end());
    return out;
  }

 private:
  bool big_endian_;
  bool big_tiff_;
};

// In bytes of raw RGBA, so 1024 × 1024 pixels are still written in full. Anything larger gets 16
// zero bytes in place of its data, which lets a test declare a huge picture without building it.
constexpr std::uint64_t k_largest_written_tiff_part = 4 << 20;

// An RGBA picture's entries, and its data in strips or tiles, the data placed at `data_at`.
struct TiffPicture {
  std::vector<TiffEntry> entries;
  Bytes data;
};

TiffPicture tiff_picture(const TiffWriter& writer, const vell::tools::RgbaImage& image, Declared tile,
                         std::uint32_t rows_per_strip, std::uint64_t data_at) {
  // The sizes are widened to 64 bits so that the products below do not wrap for large declared
  // pictures.
  const std::uint64_t width = image.width, height = image.height;
  TiffPicture picture;
  picture.entries = {
      {256, 3, {width}},                                          // a SHORT and a LONG, as encoders write either
      {257, 4, {height}}, {258, 3, {8, 8, 8, 8}}, {259, 3, {1}},  // uncompressed
      {262, 3, {2}},                                              // RGB
      {277, 3, {4}},      {284, 3, {1}},                          // samples interleaved
      {338, 3, {2}},                                              // the fourth sample is unassociated alpha
  };
  // Reads zero outside the picture, which fills the tiles that reach over its right and bottom
  // edges, and everywhere when the picture has a size but no pixels.
  auto sample = [&](std::uint64_t x, std::uint64_t y, std::uint64_t channel) -> std::uint8_t {
    return x < width && y < height && !image.pixels.empty() ? image.pixels[4 * (y * width + x) + channel] : 0;
  };
  std::vector<std::uint64_t> offsets, counts;
  if (tile.width != 0) {
    // Partly covered tiles count in full: a width of 100 with tiles of 64 gives 163 / 64 = 2
    // across.
    const std::uint64_t across = (width + tile.width - 1) / tile.width, down = (height + tile.height - 1) / tile.height;
    const std::uint64_t tile_bytes = std::uint64_t{4} * tile.width * tile.height;
    for (std::uint64_t ty = 0; ty < down; ++ty)
      for (std::uint64_t tx = 0; tx < across; ++tx) {
        offsets.push_back(data_at + picture.data.size());
        if (tile_bytes > k_largest_written_tiff_part) {
          picture.data.resize(picture.data.size() + 16, 0);
        } else {
          for (std::uint64_t y = ty * tile.height; y < (ty + 1) * tile.height; ++y)
            for (std::uint64_t x = tx * tile.width; x < (tx + 1) * tile.width; ++x)
              for (std::uint64_t channel = 0; channel < 4; ++channel) picture.data.push_back(sample(x, y, channel));
        }
        // The bytes added since this tile's offset was noted, so an oversized tile is listed with
        // the 16 bytes it really has.
        counts.push_back(data_at + picture.data.size() - offsets.back());
      }
    picture.entries.push_back({322, writer.offset_type() == 16 ? std::uint16_t{16} : std::uint16_t{3}, {tile.width}});
    picture.entries.push_back({323, 4, {tile.height}});
    picture.entries.push_back({324, writer.offset_type(), offsets});
    picture.entries.push_back({325, writer.offset_type(), counts});
    return picture;
  }
  // With no strip height asked for, the whole picture is a single strip. Otherwise the last one
  // may be shorter: 10 rows in strips of 4 make 4, 4 and 2.
  const std::uint64_t rows = rows_per_strip != 0 ? rows_per_strip : height;
  if (4 * width * height > k_largest_written_tiff_part) {  // a lying size: one short strip
    offsets.push_back(data_at);
    counts.push_back(16);
    picture.data.resize(16, 0);
  } else {
    for (std::uint64_t top = 0; top < height; top += rows) {
      offsets.push_back(data_at + picture.data.size());
      for (std::uint64_t y = top; y < std::min(top + rows, height); ++y)
        for (std::uint64_t x = 0; x < width; ++x)
          for (std::uint64_t channel = 0; channel < 4; ++channel) picture.data.push_back(sample(x, y, channel));
      counts.push_back(data_at + picture.data.size() - offsets.back());
    }
  }
  picture.entries.push_back({273, writer.offset_type(), offsets});
  picture.entries.push_back({278, 4, {rows}});
  picture.entries.push_back({279, writer.offset_type(), counts});
  return picture;
}

// A JPEG of `image` (its pixels, or 8 × 8 of them when it has none) whose frame declares the
// image's size, as FreeImage encodes it.
Bytes jpeg_declaring(const vell::tools::RgbaImage& image) {
  // Without pixels there is nothing to encode at the stated size, so a small pattern is encoded
  // and its frame header rewritten. With pixels the encoder states the true size already, and the
  // loop below does not run.
  const bool lying = image.pixels.empty();
  const vell::tools::RgbaImage coded = lying ? pattern(8, 8) : image;
  Bytes out = jpeg_of(coded, 0);
  // Segments after SOI up to the frame header (FF C0: length, precision, height, width).
  for (std::size_t at = 2; lying && at + 9 <= out.size(); at += 2 + (out[at + 2] << 8 | out[at + 3])) {
    // Skips a segment through the loop's step, which adds the marker's 2 bytes to the length read
    // from the segment. Walking this way keeps bytes inside a segment from being mistaken for the
    // frame marker.
    if (out[at + 1] != 0xC0) continue;
    out[at + 5] = static_cast<std::uint8_t>(image.height >> 8), out[at + 6] = static_cast<std::uint8_t>(image.height);
    out[at + 7] = static_cast<std::uint8_t>(image.width >> 8), out[at + 8] = static_cast<std::uint8_t>(image.width);
    break;
  }
  return out;
}

// Photoshop's image resources holding one thumbnail (id 1036) of `image`: raw RGB rows padded
// to 4 bytes (format 0), or a JPEG (format 1). Raw pixels too many to write are left out.
Bytes photoshop_thumbnail(const vell::tools::RgbaImage& image, bool jpeg) {
  const std::uint32_t row_bytes = (3 * image.width + 3) / 4 * 4;
  Bytes data;
  if (jpeg) {
    data = jpeg_declaring(image);
  } else if (!image.pixels.empty()) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x)
        data.insert(data.end(), &image.pixels[4 * (y * image.width + x)], &image.pixels[4 * (y * image.width + x)] + 3);
      data.resize(data.size() + row_bytes - 3 * image.width, 0);
    }
  }
  Bytes header;
  // The sizes describe the picture even if its raw pixels were left out, while the last number is
  // the size of the data really present, which is then 0.
  for (std::uint32_t value : {jpeg ? 1u : 0u, image.width, image.height, row_bytes, row_bytes * image.height,
                              static_cast<std::uint32_t>(data.size())})
    put_be(header, value, 4);
  put_be(header, 24, 2);  // bits a pixel
  put_be(header, 1, 2);   // planes
  Bytes out{'8', 'B', 'I', 'M'};
  put_be(out, 1036, 2);
  out.insert(out.end(), {0, 0});  // an empty name, padded
  put_be(out, static_cast<std::uint32_t>(header.size() + data.size()), 4);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  if (out.size() % 2 != 0) out.push_back(0);
  return out;
}

}  // namespace

// Lays out one main picture and, if asked, a thumbnail in one of several places: the next
// directory in the chain, a sub-directory, or Photoshop's resources. Main picture and directory
// thumbnail both come from tiff_picture; the resource kind becomes a single byte-valued entry of
// the main directory.
std::vector<std::uint8_t> tiff_of(const vell::tools::RgbaImage& image, const TiffLayout& layout) {
  const TiffWriter writer(layout.big_endian, layout.big_tiff);
  const bool thumbnail = layout.thumbnail == TiffThumbnail::after_exif || layout.thumbnail == TiffThumbnail::sub_ifd ||
                         layout.thumbnail == TiffThumbnail::second_page;
  // These two kinds are reached through the first directory's link to the next one. The
  // sub-directory kind leaves that link at 0 and is reached through its own tag.
  const bool chained = layout.thumbnail == TiffThumbnail::after_exif || layout.thumbnail == TiffThumbnail::second_page;
  const bool photoshop =
      layout.thumbnail == TiffThumbnail::photoshop_raw || layout.thumbnail == TiffThumbnail::photoshop_jpeg;
  vell::tools::RgbaImage small{
      or_own(layout.thumbnail_size.width, image.width / 2), or_own(layout.thumbnail_size.height, image.height / 2), {}};
  if (std::uint64_t{4} * small.width * small.height <= k_largest_written_tiff_part)
    small = pattern(small.width, small.height);
  const Bytes resources =
      photoshop ? photoshop_thumbnail(small, layout.thumbnail == TiffThumbnail::photoshop_jpeg) : Bytes{};
  // Each part's length is known before its offsets: lay them out once with zero offsets, then
  // again where they fall. Header, first IFD, EXIF IFD, thumbnail IFD, then the pixels.
  std::uint64_t exif_at = 0, thumbnail_at = 0, data_at = 0, thumbnail_data_at = 0;
  Bytes out;
  // The first round's bytes are thrown away; it only finds out where each part falls. The second
  // can use those places because changing an offset's value never changes a length: its type and
  // count stay the same.
  for (int pass = 0; pass < 2; ++pass) {
    TiffPicture main = tiff_picture(writer, image, layout.tile, layout.rows_per_strip, data_at);
    TiffPicture thumb =
        thumbnail ? tiff_picture(writer, small, layout.thumbnail_tile, 0, thumbnail_data_at) : TiffPicture{};
    if (layout.thumbnail == TiffThumbnail::after_exif) main.entries.push_back({34665, writer.offset_type(), {exif_at}});
    if (layout.thumbnail == TiffThumbnail::sub_ifd)  // two SubIFDs, so that their offsets lie outside the entry
      main.entries.push_back({330, writer.offset_type(), {thumbnail_at, thumbnail_at}});
    if (photoshop) main.entries.push_back({34377, 7, {resources.begin(), resources.end()}});
    // Written first just for its length, 8 or 16 bytes, which is also where the first directory
    // begins; the real header then points there.
    out = writer.header(0);
    const std::uint64_t first_at = out.size();
    out = writer.header(first_at);
    const Bytes first = writer.ifd(main.entries, first_at, chained ? thumbnail_at : 0);
    out.insert(out.end(), first.begin(), first.end());
    if (layout.thumbnail == TiffThumbnail::after_exif) {
      exif_at = out.size();
      const Bytes exif = writer.ifd({{40961, 3, {1}}}, exif_at, 0);  // a colour space: sRGB
      out.insert(out.end(), exif.begin(), exif.end());
    }
    if (thumbnail) {
      thumbnail_at = out.size();
      const Bytes ifd = writer.ifd(thumb.entries, thumbnail_at, 0);
      out.insert(out.end(), ifd.begin(), ifd.end());
    }
    // The pixels come after all directories, the main picture's before the thumbnail's. Each start
    // is noted just before its data are appended, for use in the next round.
    data_at = out.size();
    out.insert(out.end(), main.data.begin(), main.data.end());
    thumbnail_data_at = out.size();
    out.insert(out.end(), thumb.data.begin(), thumb.data.end());
  }
  return out;
}

// ---- OpenEXR --------------------------------------------------------------------------------

namespace {

// Names in OpenEXR end with a null byte, which the + 1 copies along.
void put_name(Bytes& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text) + 1); }
// Copies the float's bits into an integer so that they are written low byte first on every host.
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
  // The box holds its smallest and largest coordinates, both inclusive, so a width of 640 is
  // written as 0 to 639.
  for (std::uint32_t value : {0u, 0u, width - 1, height - 1}) put_le(box, value, 4);
  return box;
}

// A fixture's channels as a file lists them (by name), each with the byte of an RGBA pixel it
// holds (4: none, an extra channel of zeros).
std::vector<std::pair<std::string, int>> exr_channels(const ExrLayout& layout) {
  // Samples are stored in the order of this list, and the format wants it sorted by name, so alpha
  // comes first and red last of the four.
  std::vector<std::pair<std::string, int>> channels{{"A", 3}, {"B", 2}, {"G", 1}, {"R", 0}};
  for (std::uint32_t i = 0; i < layout.extra_channels; ++i) {
    // Padding the number to five digits keeps the names in numeric order when sorted as text: 7
    // becomes z00007 and 12 becomes z00012, and the lower-case z places them after R. The min
    // keeps longer numbers from making the padding length wrap.
    std::string name = std::to_string(i);
    channels.emplace_back("z" + std::string(5 - std::min<std::size_t>(5, name.size()), '0') + name, 4);
  }
  return channels;
}

// One part's header, with its closing null byte; `part` names the part of a file of several,
// whose parts share one display window.
Bytes exr_header(const vell::tools::RgbaImage& image, const ExrLayout& layout, const char* part,
                 std::uint32_t chunk_count, std::uint32_t display_width, std::uint32_t display_height) {
  // A declared size goes into the data window here. The display window is passed in separately,
  // since the parts of one file have to agree on it.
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
    // The attribute always states 8 bytes of dimensions plus the full pixel size: a preview of 10
    // × 10 states 408. With `preview_pixels` off only the 8 bytes follow, so the attribute
    // promises more than it holds.
    const std::uint32_t pixel_bytes = 4 * layout.preview.width * layout.preview.height;
    if (layout.preview_pixels)
      for (std::uint32_t i = 0; i < pixel_bytes; ++i) preview.push_back(static_cast<std::uint8_t>(37 * i));
    const Bytes whole = exr_attribute("preview", "preview", 8 + pixel_bytes, preview);
    out.insert(out.end(), whole.begin(), whole.end());
  }
  // A file of several parts needs a name, a type and a chunk count in each header. A single part
  // leaves them out, and its caller passes a null name and a count of 0.
  if (part != nullptr) {
    attribute("name", "string", Bytes(part, part + std::strlen(part)));
    const char* type = layout.tile_width != 0 ? "tiledimage" : "scanlineimage";
    attribute("type", "string", Bytes(type, type + std::strlen(type)));
    Bytes count;
    put_le(count, chunk_count, 4);
    attribute("chunkCount", "int", count);
  }
  // Added as raw bytes after the regular attributes, so that a test can supply one with a size of
  // its own choosing through exr_attribute. The zero byte after it is an empty name, which ends
  // the header.
  out.insert(out.end(), layout.attribute.begin(), layout.attribute.end());
  out.push_back(0);
  return out;
}

// A part's chunks: lines, or the tiles of its first level (rows of tiles top first), each
// opening with its part's number in a file of several (`part` >= 0).
std::vector<Bytes> exr_chunks(const vell::tools::RgbaImage& image, const ExrLayout& layout, int part) {
  // A picture without tiles is treated as tiles one line high and as wide as the picture, so one
  // loop serves both forms and yields one chunk a line.
  const std::uint32_t tile_width = layout.tile_width != 0 ? layout.tile_width : image.width;
  const std::uint32_t tile_height = layout.tile_width != 0 ? layout.tile_height : 1;
  const auto channels = exr_channels(layout);
  std::vector<Bytes> chunks;
  for (std::uint32_t top = 0; top < image.height; top += tile_height) {
    for (std::uint32_t left = 0; left < image.width; left += tile_width) {
      Bytes data;
      // Within a chunk each line holds all its samples of one channel, then those of the next, in
      // the order of the header's list. Bytes become floats from 0 to 1, so 51 is written as 0.2;
      // extra channels are 0.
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
  // Offsets count from the start of the file, so `out` must already hold everything that comes
  // before the table. With 400 bytes in `out` and two chunks of 120, the table takes 16 bytes and
  // holds 416 and 536.
  std::uint64_t at = out.size() + 8 * chunks.size();
  for (const Bytes& chunk : chunks) put_le64(out, std::exchange(at, at + chunk.size()));
  for (const Bytes& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
}

// Pixels are written only if the layout asks for them and the stated size is the real one, since
// the chunks are cut from the real picture.
bool declares_pixels(const ExrLayout& layout) {
  return layout.pixels && layout.declared.width == 0 && layout.declared.height == 0;
}

}  // namespace

// `size` is written as given and not derived from `value`, which lets an attribute state more or
// fewer bytes than it has.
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
  // The version field is a little-endian word with the version 2 in its lowest byte, so the flag
  // 0x200 is 0x02 in the second byte.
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
  // The first part always has the default layout, and only the second can be varied. The numbers 0
  // and 1 open every chunk and must match the order of the headers below.
  std::vector<Bytes> chunks = exr_chunks(image, {}, 0);
  const std::vector<Bytes> second_chunks = exr_chunks(second, second_layout, 1);
  for (const Bytes& header :
       {exr_header(image, {}, "first", static_cast<std::uint32_t>(chunks.size()), image.width, image.height),
        exr_header(second, second_layout, "second", static_cast<std::uint32_t>(second_chunks.size()), image.width,
                   image.height)})
    out.insert(out.end(), header.begin(), header.end());
  out.push_back(0);  // no more parts
  if (!declares_pixels(second_layout)) return out;
  // Joining the lists yields the layout the format asks for: the first part's offsets, the second
  // part's right after them, and then the chunks of both.
  chunks.insert(chunks.end(), second_chunks.begin(), second_chunks.end());
  put_chunks(out, chunks);
  return out;
}

// ---- TGA ------------------------------------------------------------------------------------

std::vector<std::uint8_t> tga_of(const vell::tools::RgbaImage& image, const Tga& tga) {
  // The fields up to the alpha bits make up the fixed 18-byte header, and the pixels start
  // straight after it because there is neither an ID nor a colour map.
  Bytes out{0, 0, static_cast<std::uint8_t>(tga.run_length ? 10 : 2)};  // no ID, no colour map
  put_le(out, 0, 5);                                                    // colour map fields
  put_le(out, 0, 4);                                                    // origin
  put_le(out, or_own(tga.declared.width, image.width), 2);
  put_le(out, or_own(tga.declared.height, image.height), 2);
  out.insert(out.end(), {32, 0x28});  // bits a pixel; top row first, 8 bits of alpha
  Bytes data;
  const auto bgra = [&](std::uint32_t i) {
    const std::uint8_t* p = &image.pixels[4 * i];
    return std::array<std::uint8_t, 4>{p[2], p[1], p[0], p[3]};
  };
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint32_t row = y * image.width;
    // Every packet ends with its row at the latest, because `x` and the packet lengths are bounded
    // by the width.
    for (std::uint32_t x = 0; x < image.width;) {
      std::uint32_t n = 1;
      if (!tga.run_length) {
        const auto pixel = bgra(row + x);
        data.insert(data.end(), pixel.begin(), pixel.end());
      } else if (x + 1 < image.width && bgra(row + x) == bgra(row + x + 1)) {
        while (n < 128 && x + n < image.width && bgra(row + x + n) == bgra(row + x)) ++n;
        // The top bit marks a run, and the length is stored less 1: three equal pixels become 0x82
        // and the pixel once. The 7 bits left limit a packet to 128 pixels.
        data.push_back(static_cast<std::uint8_t>(0x80 | (n - 1)));
        const auto pixel = bgra(row + x);
        data.insert(data.end(), pixel.begin(), pixel.end());
      } else {
        while (n < 128 && x + n < image.width &&
               (x + n + 1 == image.width || bgra(row + x + n) != bgra(row + x + n + 1)))
          ++n;
        // A raw packet stops ahead of two equal pixels, so they can open a run. The row A A A B C
        // C becomes 82 A, 00 B, 81 C.
        data.push_back(static_cast<std::uint8_t>(n - 1));
        for (std::uint32_t i = 0; i < n; ++i) {
          const auto pixel = bgra(row + x + i);
          data.insert(data.end(), pixel.begin(), pixel.end());
        }
      }
      x += n;
    }
  }
  // Cuts the pixel data at `data_bytes`, possibly inside a packet; the header still states the
  // full size.
  data.resize(std::min(data.size(), tga.data_bytes));
  out.insert(out.end(), data.begin(), data.end());
  if (tga.stamp.width == 0 && tga.stamp.height == 0) return out;

  // The thumbnail sits between the pixels and the extension area, and its position is noted for
  // the field that points to it.
  const auto stamp_at = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), {static_cast<std::uint8_t>(tga.stamp.width), static_cast<std::uint8_t>(tga.stamp.height)});
  // The two bytes before state the thumbnail's size, and at most `stamp_bytes` zero bytes of its
  // pixels follow, so the file can stop short of that size.
  out.resize(out.size() + std::min<std::size_t>(std::size_t{4} * tga.stamp.width * tga.stamp.height, tga.stamp_bytes));
  const auto extension_at = static_cast<std::uint32_t>(out.size());
  Bytes extension;
  put_le(extension, 495, 2);  // its size; then names, dates and the like
  // The offset of the thumbnail has its place at byte 486 of the extension area, so everything
  // before it is filled with zeros first, and the area is then brought to its full 495.
  extension.resize(486, 0);
  put_le(extension, stamp_at, 4);
  extension.resize(495, 0);
  out.insert(out.end(), extension.begin(), extension.end());
  // The footer takes the last 26 bytes: two offsets, the signature text with its full stop, and a
  // zero. Readers look for it at the very end of the file, so nothing may be appended after it.
  put_le(out, extension_at, 4);
  put_le(out, 0, 4);  // no developer directory
  for (const char c : std::string_view("TRUEVISION-XFILE.")) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0);
  return out;
}

// ---- WebP -----------------------------------------------------------------------------------

namespace {

// An EXIF block as WebP and JPEG hold it: "Exif", two zeros, then the directories.
Bytes exif_block_with_thumbnail(const Bytes& thumbnail) {
  Bytes out{'E', 'x', 'i', 'f', 0, 0};
  const Bytes directories = exif_with_thumbnail(thumbnail);
  out.insert(out.end(), directories.begin(), directories.end());
  return out;
}

// RIFF states the length without the padding byte, which only keeps the next chunk on an even
// offset.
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
  Bytes jpeg = encoded_by_freeimage(pattern(8, 8), FIF_JPEG, 24, JPEG_QUALITYGOOD);
  constexpr std::array<std::uint8_t, 2> frame_marker{0xFF, 0xC0};
  const auto sof = static_cast<std::size_t>(
      std::search(jpeg.begin(), jpeg.end(), frame_marker.begin(), frame_marker.end()) - jpeg.begin());
  // Also covers a missing frame marker: the search then gives the file's size, and adding 9 goes
  // beyond it.
  if (sof + 9 > jpeg.size()) return {};
  const std::uint32_t height = or_own(declared.height, 8);
  const std::uint32_t width = or_own(declared.width, 8);
  jpeg[sof + 5] = static_cast<std::uint8_t>(height >> 8);
  jpeg[sof + 6] = static_cast<std::uint8_t>(height);
  jpeg[sof + 7] = static_cast<std::uint8_t>(width >> 8);
  jpeg[sof + 8] = static_cast<std::uint8_t>(width);
  // The block is built from the finished thumbnail before it is inserted, so the inner copy
  // declares the same size as the outer one and has no thumbnail of its own.
  if (nested) with_exif_block(jpeg, exif_block_with_thumbnail(jpeg));
  return jpeg;
}

}  // namespace

std::vector<std::uint8_t> webp_with_thumbnail_of(const vell::tools::RgbaImage& image, Declared thumbnail, bool nested) {
  const Bytes simple = encoded_by_freeimage(image, FIF_WEBP, 24, WEBP_LOSSLESS);
  const Bytes jpeg = thumbnail_jpeg(thumbnail, nested);
  if (simple.size() < 12 || jpeg.empty()) return {};
  Bytes extended{0x08, 0, 0, 0};  // EXIF
  // The canvas size is stored less 1 in three bytes: 640 becomes 639, written 7F 02 00.
  put_le(extended, image.width - 1, 3);
  put_le(extended, image.height - 1, 3);
  // The form type belongs to the RIFF contents, so it opens this buffer and is counted in the
  // length written at the end.
  Bytes chunks{'W', 'E', 'B', 'P'};
  put_riff_chunk(chunks, "VP8X", extended);
  // FreeImage's file opens with 12 bytes of RIFF header, which are replaced here; its picture
  // chunk is taken over unchanged, between the extended header and the metadata.
  chunks.insert(chunks.end(), simple.begin() + 12, simple.end());  // the bitstream chunk
  put_riff_chunk(chunks, "EXIF", exif_block_with_thumbnail(jpeg));
  Bytes out{'R', 'I', 'F', 'F'};
  put_le(out, static_cast<std::uint32_t>(chunks.size()), 4);
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

// Repeats one picture as every frame, so the number of frames can grow without encoding again.
// Zero frames leave an animation with its headers only.
std::vector<std::uint8_t> webp_animation_of(const vell::tools::RgbaImage& image, int frames) {
  const Bytes simple = encoded_by_freeimage(image, FIF_WEBP, 24, WEBP_LOSSLESS);
  if (simple.size() < 12) return {};
  Bytes extended{0x02, 0, 0, 0};  // animation
  put_le(extended, image.width - 1, 3);
  put_le(extended, image.height - 1, 3);
  // A frame's own header is 16 bytes: position, size less 1 and duration in three bytes each, then
  // a byte of flags. The whole picture chunk follows inside it.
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
  const Bytes jng = encoded_by_freeimage(image, FIF_JNG, 24, 0);
  const Bytes jpeg_thumbnail = thumbnail_jpeg(thumbnail, nested);
  // A chunk has 12 bytes of length, type and checksum around its data, and JHDR has 16 bytes of
  // data, so the next chunk starts at 36. It must be JDAT, which is checked before its length is
  // used.
  constexpr std::size_t header = 8 + 12 + 16;  // the signature and JHDR
  if (jng.size() < header + 12 || jpeg_thumbnail.empty() ||
      !std::equal(jng.begin() + header + 4, jng.begin() + header + 8, "JDAT"))
    return {};
  const std::size_t length = (std::size_t{jng[header]} << 24) | (std::size_t{jng[header + 1]} << 16) |
                             (std::size_t{jng[header + 2]} << 8) | jng[header + 3];
  // The embedded JPEG is taken out, given the Exif segment and wrapped in a new chunk, because a
  // longer chunk needs a new length and checksum. Everything before and after it is kept as
  // encoded.
  Bytes jpeg(jng.begin() + header + 8, jng.begin() + static_cast<std::ptrdiff_t>(header + 8 + length));
  with_exif_block(jpeg, exif_block_with_thumbnail(jpeg_thumbnail));
  Bytes out(jng.begin(), jng.begin() + header);
  Bytes chunk;
  put_be(chunk, static_cast<std::uint32_t>(jpeg.size()), 4);
  chunk.insert(chunk.end(), {'J', 'D', 'A', 'T'});
  chunk.insert(chunk.end(), jpeg.begin(), jpeg.end());
  // The checksum covers type and data but not the length, so it starts 4 bytes into the chunk. It
  // has to be computed once the data are in place.
  put_be(chunk,
         static_cast<std::uint32_t>(FreeImage_ZLibCRC32(0, chunk.data() + 4, static_cast<DWORD>(chunk.size() - 4))), 4);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), jng.begin() + static_cast<std::ptrdiff_t>(header + 12 + length), jng.end());  // IEND
  return out;
}

std::vector<std::uint8_t> jng_with_alpha_of(const vell::tools::RgbaImage& image, Declared header) {
  Bytes jng = encoded_by_freeimage(image, FIF_JNG, 24, 0);
  if (jng.size() < 8 + 12 + 16 + 12) return {};
  // JHDR: width, height, colour and alpha (14), 8-bit samples, baseline, 8-bit alpha in IDAT.
  Bytes jhdr{'J', 'H', 'D', 'R'};
  put_be(jhdr, or_own(header.width, image.width), 4);
  put_be(jhdr, or_own(header.height, image.height), 4);
  jhdr.insert(jhdr.end(), {14, 8, 8, 0, 8, 0, 0, 0});
  put_be(jhdr, static_cast<std::uint32_t>(FreeImage_ZLibCRC32(0, jhdr.data(), static_cast<DWORD>(jhdr.size()))), 4);
  // Type, 16 bytes of data and checksum replace the old ones from byte 12, after the signature and
  // the chunk's length. That length still holds, so it is left alone.
  std::copy(jhdr.begin(), jhdr.end(), jng.begin() + 12);
  // The alpha rows of the image's own size, opaque, each after its filter byte.
  Bytes rows;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), image.width, 255);
  }
  // The packed rows are normally far smaller; the extra room covers zlib's own overhead for tiny
  // pictures. A failed compression returns 0 and ends in an empty result.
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
  // IEND has no data and therefore takes exactly the last 12 bytes of the file.
  jng.insert(jng.end() - 12, idat.begin(), idat.end());  // before IEND
  return jng;
}

// ---- PNG ------------------------------------------------------------------------------------

std::vector<std::uint8_t> png_with_compressed_text_of(const vell::tools::RgbaImage& image, int chunks,
                                                      std::uint32_t inflated) {
  Bytes png = vell::tools::encode_png(image);
  const Bytes zeros(inflated, 0);
  // Zlib packs long stretches of zeros by a factor of up to about a thousand, so a hundredth of
  // the size plus 64 bytes is ample: 1 MiB gets 10549 bytes.
  Bytes text(inflated / 100 + 64);
  const DWORD packed = FreeImage_ZLibCompress(text.data(), static_cast<DWORD>(text.size()),
                                              const_cast<BYTE*>(zeros.data()), static_cast<DWORD>(zeros.size()));
  if (png.size() < 33 || packed == 0) return {};
  text.resize(packed);
  const std::string keyword = "Comment";
  Bytes chunk;
  // Counts the keyword, its closing zero, the byte for the compression method and the packed text.
  // Type and checksum are not part of a chunk's length.
  put_be(chunk, static_cast<std::uint32_t>(keyword.size() + 2 + text.size()), 4);
  chunk.insert(chunk.end(), {'z', 'T', 'X', 't'});
  chunk.insert(chunk.end(), keyword.begin(), keyword.end());
  chunk.insert(chunk.end(), {0, 0});  // the keyword's end, deflate
  chunk.insert(chunk.end(), text.begin(), text.end());
  put_be(chunk,
         static_cast<std::uint32_t>(FreeImage_ZLibCRC32(0, chunk.data() + 4, static_cast<DWORD>(chunk.size() - 4))), 4);
  Bytes all;
  // The same finished chunk is repeated, so the file grows by its small packed size each time
  // while a reader that unpacks them all gets `inflated` bytes from each.
  for (int i = 0; i < chunks; ++i) all.insert(all.end(), chunk.begin(), chunk.end());
  png.insert(png.begin() + 33, all.begin(), all.end());  // after the signature and IHDR
  return png;
}

// ---- Sun raster -----------------------------------------------------------------------------

std::vector<std::uint8_t> ras_of(const vell::tools::RgbaImage& image, Declared declared) {
  Bytes data;
  auto put_run = [&](std::uint8_t value, std::size_t count) {
    if (count == 1 && value != 0x80) return data.push_back(value);
    // The count is stored less 1, so a run of 256 still fits its byte: five bytes of 7 become 80
    // 04 07.
    data.insert(data.end(), {0x80, static_cast<std::uint8_t>(count - 1), value});
  };
  Bytes pixels;  // blue, green, red; rows padded to an even length
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x)
      for (int channel = 2; channel >= 0; --channel)
        pixels.push_back(image.pixels[4 * (y * image.width + x) + static_cast<std::size_t>(channel)]);
    // A width of 5 gives rows of 15 bytes, filled up to 16; even rows get nothing.
    if (3 * image.width % 2 != 0) pixels.push_back(0);
  }
  // The rows are packed as one stream, so a run may go on from the end of one row into the next.
  for (std::size_t i = 0; i < pixels.size();) {
    std::size_t run = 1;
    while (i + run < pixels.size() && run < 256 && pixels[i + run] == pixels[i]) ++run;
    put_run(pixels[i], run);
    i += run;
  }
  // The header is eight big-endian words. The length is that of the packed data, which is why they
  // are built first, and the 2 after it marks them as run-length encoded.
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
  // Every value is cut to its low 8 bits, so large pictures repeat instead of failing. The pixel
  // at (3, 2) is 126, 201, 80, 207; at (10, 1) blue is -30, stored as 226. Each channel has slopes
  // of its own, so mixed-up channels, rows or columns show. Alpha drops from 255 after the first
  // column, so a pattern wider than one pixel is not opaque.
  vell::tools::RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      image.pixels.insert(image.pixels.end(),
                          {static_cast<std::uint8_t>(40 * x + 3 * y), static_cast<std::uint8_t>(90 * y + 7 * x),
                           static_cast<std::uint8_t>(200 - 20 * x - 30 * y), static_cast<std::uint8_t>(255 - 16 * x)});
  return image;
}

}  // namespace fixtures
