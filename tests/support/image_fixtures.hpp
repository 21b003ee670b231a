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

// A thumbnail as Photoshop writes it (resource 1036): raw RGB rows, or a JFIF JPEG; or a JPEG
// thumbnail in an Exif block (resource 1058).
enum class PsdThumbnail : std::uint8_t { none, raw, jpeg, exif };

struct Psd {
  bool psb = false;  // version 2: 8-byte layer section length, 4-byte RLE row lengths
  bool rle = false;
  // What the header may claim instead of the truth.
  Declared declared{};         // its size
  std::uint16_t channels = 0;  // its channels; 0: 4 if any pixel is not opaque, else 3
  PsdThumbnail thumbnail = PsdThumbnail::none;
  const vell::tools::RgbaImage* thumbnail_image = nullptr;  // the thumbnail's picture; null: the image
  Declared thumbnail_declared{};  // a raw thumbnail's header, or a JPEG thumbnail's frame header
  bool image_data = true;         // false: the file ends after the compression
};

// An RGB image, 8 bits a channel, planar; a fourth channel holds alpha.
std::vector<std::uint8_t> psd_of(const vell::tools::RgbaImage& image, const Psd& psd = {});

// ---- JPEG -----------------------------------------------------------------------------------

// A JPEG as FreeImage's encoder writes it, `flags` as FreeImage_Save takes them
// (JPEG_PROGRESSIVE...); alpha is dropped.
std::vector<std::uint8_t> jpeg_of(const vell::tools::RgbaImage& image, int flags);

// A JPEG written marker by marker, arithmetic-coded with its coded data left out (the decoder
// reads zeros, a grey picture): a few hundred bytes declare any size, components and scans.
// Progressive, with the script encoders write (two scans of every component, four of each one:
// six a component) `scripts` times over, then `extra_scans` scans of the first component.
struct EmptyJpeg {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t components = 3;
  unsigned scripts = 1;
  unsigned extra_scans = 0;
};
std::vector<std::uint8_t> empty_jpeg(const EmptyJpeg& jpeg);

enum class JpegThumbnail : std::uint8_t { exif_little_endian, exif_big_endian, jfxx };

// `jpeg` with `thumbnail` (a JPEG) in a segment after its SOI: an Exif segment whose second IFD
// points to it, or a JFXX extension segment.
std::vector<std::uint8_t> with_thumbnail(std::vector<std::uint8_t> jpeg, const std::vector<std::uint8_t>& thumbnail,
                                         JpegThumbnail kind = JpegThumbnail::exif_little_endian);

// The pixels FreeImage's own decoder gives for `file`, top row first: what a lossy file holds.
vell::tools::RgbaImage decoded_by_freeimage(const std::vector<std::uint8_t>& file);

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

// A TGA of 32-bit BGRA pixels, top row first, uncoded (type 2) or run-length coded (type 10:
// runs of equal pixels as run packets, the rest as raw ones, none across a row). With a
// postage stamp, a version 2 footer and extension area point to it; its pixels are the
// image's format, zeros here.
struct Tga {
  bool run_length = false;
  Declared declared = {};              // the header's width and height
  std::size_t data_bytes = SIZE_MAX;   // the pixel data cut to as many bytes
  Declared stamp = {};                 // the postage stamp's width and height; none if 0 × 0
  std::size_t stamp_bytes = SIZE_MAX;  // its pixels cut to as many bytes
};
std::vector<std::uint8_t> tga_of(const vell::tools::RgbaImage& image, const Tga& tga = {});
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
