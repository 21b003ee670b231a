// Image headers read from their bytes: the byte windows, and each format's reader at the edges
// of its rules (the last value a true file may hold, and the first refused).

#include "qrend/image_header.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"

namespace {

using namespace vell::qrend::image_header;

constexpr Limits k_limits{.max_dimension = 16384};

TEST(ImageHeaderBytes, AWindowNeverReadsPastItsEndNorItsSource) {
  const std::vector<std::uint8_t> file{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  const Bytes all = source.all();
  ASSERT_EQ(all.size(), 10u);
  const Bytes middle = all.window(2, 5);  // bytes 2 to 6
  std::array<std::uint8_t, 5> five{};
  ASSERT_TRUE(middle.read(0, five));
  EXPECT_EQ(five, (std::array<std::uint8_t, 5>{2, 3, 4, 5, 6}));
  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(middle.read(3, two));
  EXPECT_FALSE(middle.read(4, two));                    // would take byte 7
  EXPECT_FALSE(middle.read(UINT64_MAX, two));           // no wrap-around
  EXPECT_EQ(all.window(8, 100).size(), 2u);             // clamped to the source
  EXPECT_EQ(all.window(11).size(), 0u);                 // past the end: empty
  EXPECT_EQ(middle.window(1).window(1, 2).size(), 2u);  // windows of windows
  EXPECT_FALSE(Bytes().read(0, two));
}

TEST(ImageHeaderBytes, AMissingFileHasNoBytes) {
  EncodedBytes source("/nonexistent/vell/image.png");
  std::array<std::uint8_t, 1> one{};
  EXPECT_EQ(source.all().size(), 0u);
  EXPECT_FALSE(source.all().read(0, one));
}

TEST(ImageHeaderDeclared, AnExcessKeepsItsTextWithinItsBuffer) {
  const Declared d = Declared::excess("{} components; a JPEG 2000 image has at most {}", 64, 4);
  EXPECT_EQ(d.kind, Declared::Kind::excess);
  EXPECT_EQ(d.excess_text(), "64 components; a JPEG 2000 image has at most 4");
  const Declared long_text = Declared::excess("{}", std::string(1000, 'x'));
  EXPECT_EQ(long_text.excess_text(), std::string(200, 'x'));
}

// ---- JPEG 2000 ------------------------------------------------------------------------------

// ---- PSD and PSB ----------------------------------------------------------------------------

// ---- JPEG -----------------------------------------------------------------------------------

// ---- TIFF -----------------------------------------------------------------------------------

// ---- OpenEXR --------------------------------------------------------------------------------

Declared exr_declares(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return exr(source.all(), k_limits);
}

TEST(ImageHeaderExr, TheSizeIsTheFirstPartsDataWindow) {
  const vell::tools::RgbaImage image = fixtures::pattern(5, 3);
  for (const auto& file : {fixtures::exr_of(image), fixtures::exr_two_parts_of(image, fixtures::pattern(3, 2), {})}) {
    const Declared d = exr_declares(file);
    ASSERT_EQ(d.kind, Declared::Kind::size) << d.excess_text();
    EXPECT_EQ(d.size.width, 5u);
    EXPECT_EQ(d.size.height, 3u);
  }
}

// One entry a chunk: the lines a chunk holds by compression, and the tiles of every level as
// OpenEXR counts them. A table that just fits is read; one byte fewer is refused.
TEST(ImageHeaderExr, AnOffsetTableMustLieWithinTheFile) {
  const struct {
    const char* name;
    std::uint32_t height;
    fixtures::ExrLayout layout;
    std::uint32_t chunks;
  } cases[] = {
      {"one level of 2 x 2 tiles", 3, {.tile_width = 2, .tile_height = 2}, 6},
      {"mipmap rounded down: 5x3, 2x1, 1x1", 3, {.tile_width = 2, .tile_height = 2, .tile_mode = 0x01}, 8},
      {"mipmap rounded up: 5x3, 3x2, 2x1, 1x1", 3, {.tile_width = 2, .tile_height = 2, .tile_mode = 0x11}, 10},
      {"ripmap rounded down: widths 5, 2, 1 by heights 3, 1",
       3,
       {.tile_width = 2, .tile_height = 2, .tile_mode = 0x02},
       15},
      {"ripmap rounded up: widths 5, 3, 2, 1 by heights 3, 2, 1",
       3,
       {.tile_width = 2, .tile_height = 2, .tile_mode = 0x12},
       28},
      {"uncompressed lines", 33, {}, 33},
      {"ZIP, 16 lines", 33, {.compression = 3}, 3},
      {"PIZ, 32 lines", 33, {.compression = 4}, 2},
      {"DWAB, 256 lines", 33, {.compression = 9}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ExrLayout layout = c.layout;
    layout.pixels = false;
    layout.zeros_after = 8 * c.chunks;
    EXPECT_EQ(exr_declares(fixtures::exr_of(fixtures::pattern(5, c.height), layout)).kind, Declared::Kind::size);
    layout.zeros_after -= 1;
    const Declared d = exr_declares(fixtures::exr_of(fixtures::pattern(5, c.height), layout));
    EXPECT_EQ(d.kind, Declared::Kind::excess);
    EXPECT_EQ(d.excess_text(), "an offset table of " + std::to_string(c.chunks) + " chunks (" +
                                   std::to_string(8 * c.chunks) + " bytes); only " +
                                   std::to_string(layout.zeros_after) + " bytes of the file remain for it");
  }
}

// An attribute that ends where the file does leaves a cut header; one that claims more than
// the file holds is refused before it is read.
TEST(ImageHeaderExr, AnAttributeMustLieWithinTheFile) {
  const vell::tools::RgbaImage pixel = fixtures::pattern(1, 1);
  auto with_attribute = [&](std::uint32_t size) {
    return fixtures::exr_of(pixel,
                            {.attribute = fixtures::exr_attribute("notes", "opaque", size, {}), .pixels = false});
  };
  EXPECT_EQ(exr_declares(with_attribute(1)).kind, Declared::Kind::unreadable);  // takes the header's last byte
  const Declared d = exr_declares(with_attribute(2));
  EXPECT_EQ(d.kind, Declared::Kind::excess);
  EXPECT_EQ(d.excess_text(), "an attribute of 2 bytes; only 1 bytes of the file remain for it");
}

TEST(ImageHeaderExr, APreviewIsAPictureWithinTheBoundHeldByItsAttribute) {
  const vell::tools::RgbaImage pixel = fixtures::pattern(1, 1);
  EXPECT_EQ(exr_declares(fixtures::exr_of(pixel, {.preview = {16384, 1}})).kind, Declared::Kind::size);
  EXPECT_EQ(exr_declares(fixtures::exr_of(pixel, {.preview = {1, 16384}})).kind, Declared::Kind::size);
  for (const fixtures::Declared preview : {fixtures::Declared{16385, 1}, fixtures::Declared{1, 16385}}) {
    const Declared d = exr_declares(fixtures::exr_of(pixel, {.preview = preview}));
    EXPECT_EQ(d.kind, Declared::Kind::excess);
    EXPECT_EQ(d.excess_text(), fmt::format("a preview of {}x{} pixels; each side must be 1 to 16384 pixels",
                                           preview.width, preview.height));
  }
  // A preview whose attribute is larger or smaller than its pixels: OpenEXR fails to read it.
  const std::vector<std::uint8_t> one_by_one{1, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9, 9};
  EXPECT_EQ(exr_declares(
                fixtures::exr_of(pixel, {.attribute = fixtures::exr_attribute("preview", "preview", 13, one_by_one)}))
                .kind,
            Declared::Kind::unreadable);
}

// A block of lines or a tile decodes to as much as the picture as FreeImage keeps it (16 bytes a
// pixel) or 256 MiB, whichever is more; here channels of 4 bytes, 4 of them RGBA.
TEST(ImageHeaderExr, ABlockDecodesToNoMoreThanThePictureNeeds) {
  const struct {
    const char* name;
    fixtures::ExrLayout layout;  // a data window, and blocks of it
    std::uint32_t zeros_after;   // its (empty) offset table
    std::uint32_t last_channels;
  } cases[] = {
      {"16384 x 2048 in single lines: the picture", {.declared = {16384, 2048}}, 8 * 2048, 8192},
      {"16 x 1 in DWAB's 256 lines: 256 MiB", {.declared = {16, 1}, .compression = 9}, 8, 16384},
      {"1 x 1 in a tile of 4096 x 4096: 256 MiB", {.declared = {1, 1}, .tile_width = 4096, .tile_height = 4096}, 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ExrLayout layout = c.layout;
    layout.pixels = false;
    layout.zeros_after = c.zeros_after;
    layout.extra_channels = c.last_channels - 4;
    const Declared last = exr_declares(fixtures::exr_of(fixtures::pattern(1, 1), layout));
    EXPECT_EQ(last.kind, Declared::Kind::size) << last.excess_text();
    layout.extra_channels += 1;
    const Declared past = exr_declares(fixtures::exr_of(fixtures::pattern(1, 1), layout));
    EXPECT_EQ(past.kind, Declared::Kind::excess);
  }
  fixtures::ExrLayout taller_tile{
      .declared = {1, 1}, .tile_width = 4096, .tile_height = 4097, .pixels = false, .zeros_after = 8};
  EXPECT_EQ(exr_declares(fixtures::exr_of(fixtures::pattern(1, 1), taller_tile)).excess_text(),
            "tiles of 268500992 bytes each to decode; an image of 1x1 may take 268435456");
}

TEST(ImageHeaderExr, AHeaderOpenEXRCannotReadIsUnreadable) {
  const vell::tools::RgbaImage image = fixtures::pattern(5, 3);
  std::vector<std::uint8_t> unknown_compression = fixtures::exr_of(image, {.compression = 10});
  std::vector<std::uint8_t> no_magic = fixtures::exr_of(image);
  no_magic[0] = 0x77;
  std::vector<std::uint8_t> cut = fixtures::exr_of(image);
  cut.resize(12);  // in the first attribute's name
  for (const auto& file : {unknown_compression, no_magic, cut})
    EXPECT_EQ(exr_declares(file).kind, Declared::Kind::unreadable);
}

// ---- TGA ------------------------------------------------------------------------------------

}  // namespace
