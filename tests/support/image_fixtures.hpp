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

// Where a TIFF file keeps a thumbnail FreeImage decodes with its image: the IFD after the first
// when the first points to EXIF data, the first IFD's SubIFDs, or Photoshop's image resources
// (raw RGB, or a JPEG whose frame declares the thumbnail's size). A second page without EXIF
// data is no thumbnail: FreeImage leaves it.
enum class TiffThumbnail : std::uint8_t { none, after_exif, sub_ifd, photoshop_raw, photoshop_jpeg, second_page };

struct TiffLayout {
  bool big_endian = false;
  bool big_tiff = false;             // offsets and counts of 8 bytes
  Declared tile{};                   // 0 × 0: strips
  std::uint32_t rows_per_strip = 0;  // 0: one strip for the whole image
  TiffThumbnail thumbnail = TiffThumbnail::none;
  Declared thumbnail_size{};  // 0 for a side: half the image's
  Declared thumbnail_tile{};  // 0 × 0: one strip (an IFD's thumbnail)
};

// Uncompressed 8-bit RGBA (alpha unassociated), in strips or tiles. Tiles over the image's edge
// are padded. Tiles or a thumbnail too large to write (over 4 MiB) are written as 16 bytes
// each, as a lying file writes them.
std::vector<std::uint8_t> tiff_of(const vell::tools::RgbaImage& image, const TiffLayout& layout = {});

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

// ---- Pixels ---------------------------------------------------------------------------------

// An image of `width` × `height` whose colour and alpha change from pixel to pixel.
vell::tools::RgbaImage pattern(std::uint32_t width, std::uint32_t height);

}  // namespace fixtures
