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

// ---- TGA ------------------------------------------------------------------------------------

// ---- WebP -----------------------------------------------------------------------------------

// A lossless WebP of `image`'s colours (FreeImage's encoder), in the extended form with an EXIF
// block whose thumbnail is an 8 × 8 JPEG (FreeImage's encoder; its frame header declaring
// `thumbnail`), itself holding the same thumbnail again when `nested`.
std::vector<std::uint8_t> webp_with_thumbnail_of(const vell::tools::RgbaImage& image, Declared thumbnail = {},
                                                 bool nested = false);

// A lossless WebP animation of `frames` frames, each `image` (FreeImage's encoder).
std::vector<std::uint8_t> webp_animation_of(const vell::tools::RgbaImage& image, int frames);

// ---- JNG ------------------------------------------------------------------------------------

// A JNG of `image` (FreeImage's encoder) whose JPEG holds an EXIF block with the thumbnail
// webp_with_thumbnail_of holds.
std::vector<std::uint8_t> jng_with_thumbnail_of(const vell::tools::RgbaImage& image, Declared thumbnail = {},
                                                bool nested = false);

// A JNG of `image` (FreeImage's encoder) given an opaque 8-bit alpha channel, its JHDR declaring
// `header`.
std::vector<std::uint8_t> jng_with_alpha_of(const vell::tools::RgbaImage& image, Declared header = {});

// ---- PNG ------------------------------------------------------------------------------------

// `image` as a PNG with `chunks` zTXt chunks before its pixels, each inflating to `inflated`
// bytes of zeros.
std::vector<std::uint8_t> png_with_compressed_text_of(const vell::tools::RgbaImage& image, int chunks,
                                                      std::uint32_t inflated);

// ---- Sun raster -----------------------------------------------------------------------------

// A run-length Sun raster image of `image`'s colours, 24-bit, its header declaring `declared`.
std::vector<std::uint8_t> ras_of(const vell::tools::RgbaImage& image, Declared declared = {});

// ---- Pixels ---------------------------------------------------------------------------------

// An image of `width` × `height` whose colour and alpha change from pixel to pixel.
vell::tools::RgbaImage pattern(std::uint32_t width, std::uint32_t height);

}  // namespace fixtures
