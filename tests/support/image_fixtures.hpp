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

// ---- PSD and PSB ----------------------------------------------------------------------------

// ---- JPEG -----------------------------------------------------------------------------------

// ---- TIFF -----------------------------------------------------------------------------------

// ---- OpenEXR --------------------------------------------------------------------------------

// How an OpenEXR fixture is laid out, and what its header may claim beyond its pixels. Its
// channels are A, B, G, R and `extra_channels` more, of floats (the pixels' bytes / 255; the
// extra ones 0), stored uncompressed one line a chunk or in tiles of one level.
struct ExrLayout {
  Declared declared{};            // a data window other than the image's (and no pixels)
  std::uint32_t tile_width = 0;   // 0: scan lines
  std::uint32_t tile_height = 0;  //
  std::uint8_t tile_mode = 0;     // the level mode (one level, mipmap, ripmap) + 16 × rounding (down, up)
  Declared preview{};             // a preview of this size, its pixels in the file unless...
  bool preview_pixels = true;     // ...false: its size alone, as if the file were cut there
  std::uint8_t compression = 0;   // declared; the pixels are written uncompressed (use with no pixels)
  std::uint32_t extra_channels = 0;
  std::vector<std::uint8_t> attribute{};  // one more attribute, its bytes as given
  bool pixels = true;                     // false: the header alone...
  std::uint32_t zeros_after = 0;          // ...then this many zero bytes (an empty offset table)
};

// A single-part file.
std::vector<std::uint8_t> exr_of(const vell::tools::RgbaImage& image, const ExrLayout& layout = {});

// A file of two parts: `image` as a scan-line part, then one of `second`'s layout (and image,
// whose pixels are written unless it declares another size).
std::vector<std::uint8_t> exr_two_parts_of(const vell::tools::RgbaImage& image, const vell::tools::RgbaImage& second,
                                           const ExrLayout& second_layout);

// An attribute: its name, type, size and value.
std::vector<std::uint8_t> exr_attribute(const char* name, const char* type, std::uint32_t size,
                                        const std::vector<std::uint8_t>& value);

// ---- TGA ------------------------------------------------------------------------------------

// ---- Pixels ---------------------------------------------------------------------------------

// An image of `width` × `height` whose colour and alpha change from pixel to pixel.
vell::tools::RgbaImage pattern(std::uint32_t width, std::uint32_t height);

}  // namespace fixtures
