#pragma once
// Small image files in the formats whose size the image loader reads from their headers itself
// (GIF, DDS, SGI, JPEG 2000), each written byte by byte here (JPEG 2000 by FreeImage's encoder),
// and able to declare a size other than the pixels they hold, as a damaged or hostile file does.
//
//   fixtures::gif_of(image);                                   // a true GIF
//   fixtures::gif_of(image, {60000, 60000});                   // its first frame lies
//   fixtures::dds_of(image, {60000, 60000});                   // its header lies

#include <cstdint>
#include <vector>

#include "gltf_writer.hpp"

namespace fixtures {

// A size a header declares; 0 for a side: the image's own.
struct Declared {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class GifExtensions : bool { none, before_the_frame };  // a comment and a graphic control

// A GIF of one frame with a global colour table. Colours are kept (at most 256 of them), alpha
// is not; pixels are LZW codes of 9 bits.
std::vector<std::uint8_t> gif_of(const vell::tools::RgbaImage& image, Declared frame = {}, Declared screen = {},
                                 GifExtensions extensions = GifExtensions::before_the_frame);

// Uncompressed 32-bit BGRA, top row first.
std::vector<std::uint8_t> dds_of(const vell::tools::RgbaImage& image, Declared declared = {});

// Uncompressed, four channels of one byte, planar, bottom row first. With fewer than three
// `dimensions` a reader takes only the first channel, and with one only the bottom row.
std::vector<std::uint8_t> sgi_of(const vell::tools::RgbaImage& image, Declared declared = {},
                                 std::uint16_t dimensions = 3);

// A JPEG 2000 codestream (`jp2` false) or JP2 file, lossless, as FreeImage encodes it (which
// takes at least 32 × 32 pixels); a declared size is written into the codestream's SIZ marker
// and, in a JP2 file, its image header box as well.
std::vector<std::uint8_t> jpeg2000_of(const vell::tools::RgbaImage& image, bool jp2, Declared declared = {});

// ---- JPEG 2000 ------------------------------------------------------------------------------

// How a component is cut up: decomposition levels, code-block exponents (64 × 64 is 6, 6) and,
// when given, a precinct exponent pair for each resolution (x in the low nibble).
struct Jpeg2000Style {
  std::uint8_t levels = 5;
  std::uint8_t block_x = 6;
  std::uint8_t block_y = 6;
  std::vector<std::uint8_t> precincts = {};
};

// Where a second coding style is written, over the main header's COD: a COC for the last
// component in the main header, or a COD or COC in the last tile's tile-part header.
enum class Jpeg2000Override { none, main_coc, tile_cod, tile_coc };

// A codestream written marker by marker: SIZ, COD, QCD (reversible, no quantisation), then a
// tile-part a tile (in order, the last one's length 0: to the end) and EOC. Every packet is
// empty, one byte each (with default precincts), so a decoder gives every 8-bit sample
// the level shift, 128: a flat mid-grey. A lying file leaves out packets, or the tile-parts of
// all tiles but the first.
struct Jpeg2000Codestream {
  std::uint32_t width = 40;  // the grid's right and bottom edges
  std::uint32_t height = 33;
  std::uint32_t left = 0;  // its offsets
  std::uint32_t top = 0;
  std::uint16_t components = 3;
  std::uint32_t tile_width = 0;  // 0: one tile
  std::uint32_t tile_height = 0;
  std::uint16_t layers = 1;
  Jpeg2000Style style = {};
  Jpeg2000Override override = Jpeg2000Override::none;
  Jpeg2000Style override_style = {};
  bool every_tile_part = true;
  bool packets = true;
};
std::vector<std::uint8_t> jpeg2000_codestream(const Jpeg2000Codestream& codestream);

// A JP2 file around `codestream` of `width` × `height` and `components`: signature, file type,
// a header box (image header, sRGB colour and, with `palette_columns`, a palette of 256 entries,
// entry i column c being 7i + 50c, and its component mapping), then the codestream box.
std::vector<std::uint8_t> jp2_of(const std::vector<std::uint8_t>& codestream, std::uint32_t width, std::uint32_t height,
                                 std::uint16_t components, std::uint8_t palette_columns = 0);

// A JP2 file's codestream box written in the form of its length: 32 bits, 64 bits (a length of
// 1, then the 64-bit one), or 0 (to the end of the file). Before it, `empty_box_first` writes a
// box of length 0, which leaves no room for the codestream.
enum class BoxLength { short_form, long_form, to_the_end };
std::vector<std::uint8_t> jp2_with_codestream_box(const std::vector<std::uint8_t>& jp2, BoxLength form,
                                                  bool empty_box_first = false);

// ---- PSD and PSB ----------------------------------------------------------------------------

// ---- JPEG -----------------------------------------------------------------------------------

// ---- TIFF -----------------------------------------------------------------------------------

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

// ---- Pixels ---------------------------------------------------------------------------------

// An image of `width` × `height` whose colour and alpha change from pixel to pixel.
vell::tools::RgbaImage pattern(std::uint32_t width, std::uint32_t height);

}  // namespace fixtures
