// Writes the fuzz harnesses' seeds into the directory given as the first argument, one
// subdirectory per harness, taking the program's generated resources from the second:
//   gltf/       the test character and the iron tile set, and small documents of our own
//               (gltf_seeds.hpp) in both forms (GLB, JSON with a data URI) that reach the
//               readers' other branches
//   image/      the sprites and the floor texture, and one small picture in each of several
//               formats FreeImage reads, those whose headers the loader reads itself among them
//               (GIF, DDS, SGI, JPEG 2000, TIFF, JPEG, TGA)
//   tokeniser/  the editor's initial program and a few lines of every token kind
//   editor/     key and text sequences (editor_input.hpp) through both modes
// Output depends on nothing but this file and the resources: no clock, no randomness.
#include <FreeImage.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "editor_input.hpp"
#include "gltf_seeds.hpp"
#include "gltf_writer.hpp"
#include "support/image_fixtures.hpp"
#include "support/initial_program.hpp"

namespace fs = std::filesystem;
using vell::tools::GltfWriter;

namespace {

// Cleared by write or copy_resource on a failure and never set back to true, so one bad seed does
// not stop the rest from being written. main turns it into the exit code once everything has been
// tried.
bool g_ok = true;

// Empty bytes count as a failure and never reach write_file, so no empty seed is created.
// write_image relies on this to report an encoding failure, and a fixture that returns nothing is
// caught the same way.
void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || !vell::tools::write_file(path.string(), bytes)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    g_ok = false;
  }
}

// Copies the characters by the view's length, not up to a terminator, so bytes outside ASCII and
// invalid UTF-8 reach the file unchanged. Empty text is reported as a failure by write.
void write_text(const fs::path& path, std::string_view text) {
  write(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Takes the error_code overload so that a missing resource is reported and the run goes on, where
// the other overload would throw. Overwriting lets the generator run again over an existing seed
// directory.
void copy_resource(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) {
    std::fprintf(stderr, "cannot copy %s: %s\n", from.c_str(), error.message().c_str());
    g_ok = false;
  }
}

// ---- glTF ----------------------------------------------------------------------------------

void write_gltf_seeds(const fs::path& dir, const fs::path& resources) {
  copy_resource(resources / "models/test_character.glb", dir / "test_character.glb");
  copy_resource(resources / "tile_sets/iron.glb", dir / "iron.glb");
  using namespace vell::fuzz::gltf_seeds;
  // One model feeds both files below, so the GLB and the JSON form describe the same document.
  // They differ in where the buffer lives: in the GLB, or as base64 inside the JSON, which keeps
  // the .gltf a single file with no buffer beside it.
  const GltfWriter model = small_model();
  write(dir / "small_model.glb", model.glb());
  write_text(dir / "small_model.gltf",
             model.gltf_text("data:application/octet-stream;base64," + vell::tools::base64(model.bin)));
  write(dir / "small_tile_set.glb", small_tile_set().glb());
}

// ---- Images --------------------------------------------------------------------------------

// A small picture in `format` at `bpp` bits a pixel (converted from 32), or of `type`.
void write_image(const fs::path& path, FREE_IMAGE_FORMAT format, int bpp, FREE_IMAGE_TYPE type = FIT_BITMAP) {
  // Five pixels a row leave padding at the smaller depths, as FreeImage aligns rows to four bytes:
  // 15 bytes become 16 at 24 bits, and 5 become 8 at 8 bits.
  FIBITMAP* rgba = FreeImage_Allocate(5, 3, 32, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK);
  for (unsigned y = 0; y < 3; ++y) {
    BYTE* row = FreeImage_GetScanLine(rgba, static_cast<int>(y));
    for (unsigned x = 0; x < 5; ++x) {
      // The FI_RGBA constants are byte offsets that follow the platform's channel order, so the
      // channels must be written through them. The factors keep each value within a byte for this
      // size: red ends at 50 × 4 = 200, green at 100 × 2 = 200, alpha at 255 − 160 = 95. A larger
      // picture would need smaller factors.
      row[4 * x + FI_RGBA_RED] = static_cast<BYTE>(50 * x);
      row[4 * x + FI_RGBA_GREEN] = static_cast<BYTE>(100 * y);
      row[4 * x + FI_RGBA_BLUE] = 128;
      row[4 * x + FI_RGBA_ALPHA] = static_cast<BYTE>(255 - 40 * x);
    }
  }
  FIBITMAP* bitmap = nullptr;
  // The type is tested before the depth, so for FIT_RGBF and FIT_RGB16 the bpp argument (96 or 48
  // at the calls) has no effect. Any other depth than 8 or 24 falls through to a plain 32-bit
  // copy.
  if (type == FIT_RGBF)
    bitmap = FreeImage_ConvertToRGBF(rgba);
  else if (type == FIT_RGB16)
    bitmap = FreeImage_ConvertToRGB16(rgba);
  else if (bpp == 8)
    bitmap = FreeImage_ConvertTo8Bits(rgba);
  else if (bpp == 24)
    bitmap = FreeImage_ConvertTo24Bits(rgba);
  else
    bitmap = FreeImage_Clone(rgba);
  // Each branch above makes a new bitmap, the clone included, so the source can go now and
  // `bitmap` is released separately at the end. A failed conversion leaves `bitmap` null, which
  // the save below tests for.
  FreeImage_Unload(rgba);
  // Opened with no buffer, the stream is writable and grows as the encoder fills it.
  FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
  BYTE* data = nullptr;
  DWORD size = 0;
  // AcquireMemory hands out a pointer into the stream's own buffer, not a copy. The bytes must
  // therefore be copied and written before CloseMemory, after which `data` dangles.
  if (bitmap != nullptr && FreeImage_SaveToMemory(format, bitmap, memory, 0) &&
      FreeImage_AcquireMemory(memory, &data, &size))
    write(path, std::vector<std::uint8_t>(data, data + size));
  else
    write(path, {});  // reports the failure
  FreeImage_CloseMemory(memory);
  if (bitmap != nullptr) FreeImage_Unload(bitmap);
}

void write_image_seeds(const fs::path& dir, const fs::path& resources) {
  copy_resource(resources / "sprites/smiley.png", dir / "smiley.png");
  copy_resource(resources / "sprites/frowney.png", dir / "frowney.png");
  copy_resource(resources / "textures/flowers.png", dir / "flowers.png");
  // These pictures are encoded by FreeImage itself. The depth has to be one the format's encoder
  // accepts, such as 8 bits for GIF and 24 for JPEG; otherwise the save fails and the seed is
  // reported as not written.
  write_image(dir / "rgba.png", FIF_PNG, 32);
  write_image(dir / "palette.png", FIF_PNG, 8);
  write_image(dir / "rgb16.png", FIF_PNG, 48, FIT_RGB16);
  write_image(dir / "rgb.bmp", FIF_BMP, 24);
  write_image(dir / "palette.bmp", FIF_BMP, 8);
  write_image(dir / "rgba.tga", FIF_TARGA, 32);
  write_image(dir / "rgb.jpg", FIF_JPEG, 24);
  write_image(dir / "palette.gif", FIF_GIF, 8);
  write_image(dir / "rgba.tif", FIF_TIFF, 32);
  write_image(dir / "rgb.ppm", FIF_PPM, 24);
  write_image(dir / "rgbf.hdr", FIF_HDR, 96, FIT_RGBF);
  write_image(dir / "rgbf.pfm", FIF_PFM, 96, FIT_RGBF);
  // From here on the fixtures build the bytes in memory, which gives control over header fields
  // and layouts that write_image has no parameters for.
  write(dir / "extensions.gif", fixtures::gif_of(fixtures::pattern(5, 3)));
  write(dir / "bgra.dds", fixtures::dds_of(fixtures::pattern(5, 3)));
  write(dir / "rgba.sgi", fixtures::sgi_of(fixtures::pattern(5, 3)));
  write(dir / "codestream.j2k", fixtures::jpeg2000_of(fixtures::pattern(32, 32), false));
  write(dir / "boxes.jp2", fixtures::jpeg2000_of(fixtures::pattern(32, 32), true));
  write(dir / "tiles.j2k",
        fixtures::jpeg2000_codestream(
            {.tile_width = 16, .tile_height = 16, .style = {.levels = 2, .block_x = 4, .block_y = 4}}));
  write(dir / "palette.jp2", fixtures::jp2_of(fixtures::jpeg2000_codestream({.components = 1}), 40, 33, 1, 3));
  // The code-block style sits in a tile-part header, where a COD marker overrides the main
  // header's for that tile. A reader that looks at the main header alone would miss it.
  write(dir / "small_code_blocks_in_a_tile_part.j2k",
        fixtures::jpeg2000_codestream({.width = 16384,
                                       .height = 16384,
                                       .components = 1,
                                       .override = fixtures::Jpeg2000Override::tile_cod,
                                       .override_style = {.levels = 5, .block_x = 2, .block_y = 2}}));
  // TIFF: tiles, strips, both byte orders, BigTIFF, thumbnails; and tiles and a thumbnail that lie.
  write(dir / "tiles.tif", fixtures::tiff_of(fixtures::pattern(40, 33), {.tile = {16, 16}}));
  // Three rows at two a strip make two strips, the last holding a single row.
  write(dir / "strips_big_endian_bigtiff.tif",
        fixtures::tiff_of(fixtures::pattern(5, 3), {.big_endian = true, .big_tiff = true, .rows_per_strip = 2}));
  write(dir / "thumbnail_after_exif.tif",
        fixtures::tiff_of(fixtures::pattern(5, 3), {.thumbnail = fixtures::TiffThumbnail::after_exif}));
  write(
      dir / "sub_ifd_thumbnail.tif",
      fixtures::tiff_of(fixtures::pattern(5, 3), {.big_endian = true, .thumbnail = fixtures::TiffThumbnail::sub_ifd}));
  write(dir / "photoshop_thumbnail.tif",
        fixtures::tiff_of(fixtures::pattern(5, 3), {.thumbnail = fixtures::TiffThumbnail::photoshop_jpeg}));
  // A 16 × 16 picture whose one tile claims 32768 × 32768, or 2^30 pixels: the tile size, not the
  // image size, is what a decoder might allocate by.
  write(dir / "lying_tiles.tif", fixtures::tiff_of(fixtures::pattern(16, 16), {.tile = {32768, 32768}}));
  write(dir / "lying_thumbnail.tif",
        fixtures::tiff_of(fixtures::pattern(16, 16),
                          {.thumbnail = fixtures::TiffThumbnail::after_exif, .thumbnail_size = {16384, 16384}}));
  using fixtures::PsdThumbnail;
  write(dir / "thumbnail_rle.psd",
        fixtures::psd_of(fixtures::pattern(5, 3), {.rle = true, .thumbnail = PsdThumbnail::jpeg}));
  write(dir / "raw_thumbnail.psb",
        fixtures::psd_of(fixtures::pattern(5, 3), {.psb = true, .thumbnail = PsdThumbnail::raw}));
  write(dir / "exif_thumbnail.psd", fixtures::psd_of(fixtures::pattern(5, 3), {.thumbnail = PsdThumbnail::exif}));
  // The declared size and channel count multiply to 16384 × 32767 = 536,854,528 samples, from a
  // file that carries no image data.
  write(dir / "channels.psd",
        fixtures::psd_of(fixtures::pattern(1, 1),
                         {.rle = true, .declared = {1, 16384}, .channels = 32767, .image_data = false}));
  // The image is one pixel, but its thumbnail claims 36000 × 36000 = 1,296,000,000. At three bytes
  // a pixel that is 3,888,000,000 bytes, more than a signed 32-bit integer holds.
  write(dir / "raw_thumbnail_larger_than_its_image.psd",
        fixtures::psd_of(fixtures::pattern(1, 1),
                         {.thumbnail = PsdThumbnail::raw, .thumbnail_declared = {36000, 36000}}));
  write(dir / "jpeg_thumbnail_larger_than_its_image.psd",
        fixtures::psd_of(fixtures::pattern(1, 1),
                         {.thumbnail = PsdThumbnail::jpeg, .thumbnail_declared = {16384, 16384}}));
  write(dir / "scan_lines.exr", fixtures::exr_of(fixtures::pattern(5, 3)));
  // Tiles of 2 × 2 over 5 × 3 pixels give three columns and two rows, with the last column and the
  // last row one pixel wide and high.
  write(dir / "tiles.exr", fixtures::exr_of(fixtures::pattern(5, 3), {.tile_width = 2, .tile_height = 2}));
  write(dir / "preview.exr", fixtures::exr_of(fixtures::pattern(5, 3), {.preview = {4, 2}}));
  write(dir / "two_parts.exr", fixtures::exr_two_parts_of(fixtures::pattern(5, 3), fixtures::pattern(3, 2),
                                                          {.tile_width = 2, .tile_height = 2}));
  // One-pixel tiles over 16384 × 16384 make 2^28 tiles at full size, so the tile table would dwarf
  // the picture; no pixels are written.
  write(dir / "single_pixel_tiles.exr",
        fixtures::exr_of(
            fixtures::pattern(1, 1),
            {.declared = {16384, 16384}, .tile_width = 1, .tile_height = 1, .tile_mode = 2, .pixels = false}));
  // JPEG: progressive, Exif and JFXX thumbnails; and scans, components and a thumbnail that lie.
  using fixtures::JpegThumbnail;
  write(dir / "progressive.jpg", fixtures::jpeg_of(fixtures::pattern(5, 3), JPEG_PROGRESSIVE));
  write(dir / "exif_thumbnail.jpg", fixtures::with_thumbnail(fixtures::jpeg_of(fixtures::pattern(5, 3), 0),
                                                             fixtures::jpeg_of(fixtures::pattern(4, 2), 0)));
  write(dir / "jfxx_thumbnail.jpg",
        fixtures::with_thumbnail(fixtures::empty_jpeg({.width = 5, .height = 3}),
                                 fixtures::empty_jpeg({.width = 4, .height = 2}), JpegThumbnail::jfxx));
  write(dir / "scans_past_the_bound.jpg", fixtures::empty_jpeg({.width = 16384, .height = 16384, .scripts = 4}));
  write(dir / "five_components.jpg", fixtures::empty_jpeg({.width = 16384, .height = 16384, .components = 5}));
  write(dir / "exif_thumbnail_larger_than_its_image.jpg",
        fixtures::with_thumbnail(fixtures::empty_jpeg({}), fixtures::empty_jpeg({.width = 16384, .height = 16384}),
                                 JpegThumbnail::exif_big_endian));
  // TGA: run-length coded, a postage stamp; and run-length data and a postage stamp cut short.
  write(dir / "run_length.tga", fixtures::tga_of(fixtures::pattern(5, 3), {.run_length = true}));
  write(dir / "postage_stamp.tga", fixtures::tga_of(fixtures::pattern(5, 3), {.run_length = true, .stamp = {2, 2}}));
  // The header declares 16384 × 16384 pixels over run-length data that covers 15.
  write(dir / "run_length_too_short.tga",
        fixtures::tga_of(fixtures::pattern(5, 3), {.run_length = true, .declared = {16384, 16384}}));
  // TGA stores each side of a postage stamp in one byte, so 255 × 255 is the largest it can
  // declare: 65,025 pixels, with none of them present.
  write(dir / "postage_stamp_cut_short.tga",
        fixtures::tga_of(fixtures::pattern(1, 1), {.stamp = {255, 255}, .stamp_bytes = 0}));
  write(dir / "exif_thumbnail.webp", fixtures::webp_with_thumbnail_of(fixtures::pattern(8, 8)));
  write(dir / "thumbnail_larger_than_its_image.webp",
        fixtures::webp_with_thumbnail_of(fixtures::pattern(8, 8), {16384, 16384}));
  write(dir / "animation.webp", fixtures::webp_animation_of(fixtures::pattern(5, 3), 3));
  write(dir / "exif_thumbnail.jng", fixtures::jng_with_thumbnail_of(fixtures::pattern(5, 3)));
  write(dir / "alpha.jng", fixtures::jng_with_alpha_of(fixtures::pattern(5, 3)));
  write(dir / "header_larger_than_its_jpeg.jng", fixtures::jng_with_alpha_of(fixtures::pattern(5, 3), {16384, 16384}));
  write(dir / "compressed_text.png", fixtures::png_with_compressed_text_of(fixtures::pattern(5, 3), 2, 1000));
  write(dir / "compressed_text_chunks.png", fixtures::png_with_compressed_text_of(fixtures::pattern(5, 3), 65, 1000));
  write(dir / "run_length.ras", fixtures::ras_of(fixtures::pattern(5, 3)));
  write(dir / "run_length_data_too_short.ras", fixtures::ras_of(fixtures::pattern(5, 3), {16384, 16384}));
}

// ---- Lines and keys ------------------------------------------------------------------------

void write_tokeniser_seeds(const fs::path& dir) {
  // Every line gets a newline, the last one too, so the seed ends with a line break.
  std::string program;
  for (const std::string& line : k_initial_program) program += line + "\n";
  write_text(dir / "initial_program.txt", program);
  write_text(dir / "tokens.txt",
             "label_1:\n  add 1 r_2 # a comment: with :colons\n:jump_target beq\nmov:sub\n_x 9z 0x10 ::a\n#\n");
  // Characters of two, three and four bytes, so each multi-byte length of UTF-8 occurs. In these
  // literals a \x escape swallows every hex digit after it, so the character that follows one must
  // not be 0–9 or a–f.
  write_text(dir / "unicode.txt", "caf\xc3\xa9: mov 1 \xe2\x82\xac\n\xf0\x9f\x98\x80 jmp :\xc3\xa9t\xc3\xa9\n");
  // Each bad line breaks a different rule: a lead byte with no continuation, the surrogate U+D800,
  // U+110000 (one past the last code point), and an overlong two-byte form of '/'.
  write_text(dir / "invalid_utf8.txt", "ok\n\xc3\n\xed\xa0\x80 surrogate\n\xf4\x90\x80\x80 too high\n\xc0\xaf\n");
}

void write_editor_seeds(const fs::path& dir) {
  using namespace vell::fuzz::editor_input;
  auto bytes = [](std::initializer_list<std::uint8_t> list) { return std::vector<std::uint8_t>(list); };
  // Only keys listed in `events` may be used: byte_of returns 0 for any other, which reads back as
  // Backspace. For example, i is entry 14, so it gives 28, or 29 with Shift.
  auto k = [](std::int32_t keycode, bool shift = false) { return byte_of(key(keycode), shift); };

  // Insert mode: typing, a newline in the middle, a tab, backspace across the line start, out.
  std::vector<std::uint8_t> typing = bytes({k(SDLK_j), k(SDLK_l), k(SDLK_i)});
  // The i before this was handled in Normal mode, and text is typed or dropped by the mode its key
  // press was handled in. The b that append_text puts before each piece is what lets the text
  // through. These 21 bytes become six pieces, the last of one byte.
  append_text(typing, "loop: add 2 r3 # more");
  typing.insert(typing.end(), {k(SDLK_RETURN), k(SDLK_TAB), k(SDLK_BACKSPACE), k(SDLK_BACKSPACE), k(SDLK_BACKSPACE),
                               k(SDLK_ESCAPE), k(SDLK_m)});
  write(dir / "typing", typing);

  // Normal mode: moves past every edge, deleting bytes, lines and line ends, opening lines.
  write(dir / "normal_mode",
        bytes({k(SDLK_k),       k(SDLK_h),      k(SDLK_x),       k(SDLK_x),      k(SDLK_l),       k(SDLK_l),
               k(SDLK_l),       k(SDLK_l),      k(SDLK_x),       k(SDLK_x),      k(SDLK_j),       k(SDLK_d, true),
               k(SDLK_DOWN),    k(SDLK_d),      k(SDLK_o),       k(SDLK_ESCAPE), k(SDLK_o, true), k(SDLK_ESCAPE),
               k(SDLK_a, true), k(SDLK_ESCAPE), k(SDLK_i, true), k(SDLK_DELETE), k(SDLK_ESCAPE),  k(SDLK_UP),
               k(SDLK_LEFT),    k(SDLK_RIGHT)}));

  // Every line deleted, then Insert mode makes one again.
  std::vector<std::uint8_t> emptied(16, k(SDLK_d));
  // The parentheses above matter: they give sixteen copies of d, where braces would give the two
  // bytes 16 and d. Sixteen must be no less than the number of lines the editor starts with, or
  // the keys here would not meet an empty editor.
  emptied.insert(emptied.end(), {k(SDLK_x), k(SDLK_BACKSPACE), k(SDLK_m), k(SDLK_o)});
  append_text(emptied, "mov 1 r1");
  emptied.push_back(k(SDLK_ESCAPE));
  write(dir / "emptied", emptied);

  // Multi-byte text split by single-byte deletes, an invalid line and its repair.
  std::vector<std::uint8_t> unicode = bytes({k(SDLK_a, true)});
  // Ten bytes go out as pieces of 4, 4 and 2, which cut through the characters: the first piece
  // ends with the lead byte of the three-byte one, and the four-byte one is split in half. The
  // line is thus invalid UTF-8 between events.
  append_text(unicode, " \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  unicode.insert(unicode.end(), {k(SDLK_BACKSPACE), k(SDLK_ESCAPE), k(SDLK_h), k(SDLK_x), k(SDLK_x), k(SDLK_x)});
  write(dir / "unicode", unicode);

  // The shell's own keys and window sizes around the editor.
  write(dir / "shell",
        bytes({k(SDLK_BACKQUOTE), byte_of(resize(800, 600)), k(SDLK_w), k(SDLK_F10), byte_of(resize(0, 0)),
               k(SDLK_BACKQUOTE), byte_of(resize(320, 24)), k(SDLK_j), k(SDLK_j), byte_of(resize(1, 1)),
               byte_of(resize(100000, 100000)), k(SDLK_UNKNOWN), k(SDLK_LSHIFT), k(SDLK_SPACE)}));
}

}  // namespace

// Exits with 2 on wrong usage, 1 when any seed could not be written or copied, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SEED_DIR RESOURCE_DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path resources = argv[2];
  // Must run before the writers, as neither write nor copy_resource creates a directory here. The
  // names have to match those passed below; directories that already exist are no error.
  for (const char* harness : {"gltf", "image", "tokeniser", "editor"}) fs::create_directories(dir / harness);
  write_gltf_seeds(dir / "gltf", resources);
  write_image_seeds(dir / "image", resources);
  write_tokeniser_seeds(dir / "tokeniser");
  write_editor_seeds(dir / "editor");
  return g_ok ? 0 : 1;
}
