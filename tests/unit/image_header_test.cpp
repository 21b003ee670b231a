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

Declared read_as(Reader reader, const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return reader(source.all(), k_limits);
}

// Each rule's last accepted value, then its first refused; the files are headers alone, with
// no more than the rule needs.
TEST(ImageHeaderJpeg2000, EachRuleAcceptsUpToItsBoundAndRefusesPastIt) {
  using fixtures::Jpeg2000Codestream;
  using fixtures::Jpeg2000Override;
  using fixtures::Jpeg2000Style;
  auto codestream = [](Jpeg2000Codestream c) {
    c.packets = false;
    return fixtures::jpeg2000_codestream(c);
  };
  auto padded_to = [](std::vector<std::uint8_t> file, std::size_t size) {
    file.resize(size, 0);
    return file;
  };
  // A 4096² grid in 256 tiles needs 256 tile-parts, of at least 14 bytes each.
  const std::vector<std::uint8_t> no_tile_parts =
      codestream({.width = 4096, .height = 4096, .tile_width = 256, .tile_height = 256, .every_tile_part = false});
  const Jpeg2000Style blocks_16x16{.levels = 5, .block_x = 4, .block_y = 4};
  const Jpeg2000Style blocks_8x16{.levels = 5, .block_x = 3, .block_y = 4};
  const Jpeg2000Style blocks_4x4{.levels = 5, .block_x = 2, .block_y = 2};
  const Jpeg2000Style precincts_64{.precincts = std::vector<std::uint8_t>(6, 0x66)};
  const struct {
    const char* name;
    Reader reader;
    std::vector<std::uint8_t> file;
    const char* excess;  // null: read as its grid's size
  } cases[] = {
      {"4 components", j2k, codestream({.components = 4}), nullptr},
      {"5 components", j2k, codestream({.components = 5}), "5 components; a JPEG 2000 image has at most 4"},
      {"5 components in a JP2 file", jp2, fixtures::jp2_of(codestream({.components = 5}), 40, 33, 5),
       "5 components; a JPEG 2000 image has at most 4"},
      {"a palette of 4 columns", jp2, fixtures::jp2_of(codestream({.components = 1}), 40, 33, 1, 4), nullptr},
      {"a palette of 5 columns", jp2, fixtures::jp2_of(codestream({.components = 1}), 40, 33, 1, 5),
       "a palette of 5 columns; a JPEG 2000 image has at most 4 channels"},
      // Tiles: 256 whatever the picture, or one for every 2048 pixels.
      {"256 tiles of 16x16", j2k, codestream({.width = 256, .height = 256, .tile_width = 16, .tile_height = 16}),
       nullptr},
      {"272 tiles of 16x16", j2k, codestream({.width = 256, .height = 257, .tile_width = 16, .tile_height = 16}),
       "272 tiles; a 256x257 image may have at most 256"},
      {"8192 tiles of 64x32", j2k, codestream({.width = 4096, .height = 4096, .tile_width = 64, .tile_height = 32}),
       nullptr},
      {"8256 tiles of 64x32", j2k, codestream({.width = 4096, .height = 4097, .tile_width = 64, .tile_height = 32}),
       "8256 tiles; a 4096x4097 image may have at most 8194"},
      {"a tile-part's room for every tile", j2k, padded_to(no_tile_parts, 256 * 14), nullptr},
      {"a byte short of it", j2k, padded_to(no_tile_parts, 256 * 14 - 1),
       "256 tiles; a codestream of 3583 bytes holds at most 255"},
      // Code-blocks and precincts: one for every 128 pixels, or 2^17 in any picture.
      {"16x16 code-blocks at 16384x16384", j2k, codestream({.width = 16384, .height = 16384, .style = blocks_16x16}),
       nullptr},
      {"8x16 code-blocks at 16384x16384", j2k, codestream({.width = 16384, .height = 16384, .style = blocks_8x16}),
       "about 2106198 code-blocks and precincts a component; a 16384x16384 image may have at most 2097152"},
      {"4x4 code-blocks at 1439x1439", j2k, codestream({.width = 1439, .height = 1439, .style = blocks_4x4}), nullptr},
      {"4x4 code-blocks at 1440x1440", j2k, codestream({.width = 1440, .height = 1440, .style = blocks_4x4}),
       "about 131643 code-blocks and precincts a component; a 1440x1440 image may have at most 131072"},
      // Precincts of 2^5 make 64 × 64 code-blocks 16 × 16 in every sub-band but the lowest;
      // those of 2^4, 8 × 8.
      {"precincts of 32x32", j2k,
       codestream({.width = 16384, .height = 16384, .style = {.precincts = std::vector<std::uint8_t>(6, 0x55)}}),
       nullptr},
      {"precincts of 16x16", j2k,
       codestream({.width = 16384, .height = 16384, .style = {.precincts = std::vector<std::uint8_t>(6, 0x44)}}),
       "about 5605014 code-blocks and precincts a component; a 16384x16384 image may have at most 2097152"},
      // Packets: a layer's, in the largest resolution's precincts at every resolution, for each
      // layer; one a pixel, or 2^22 in any picture. 6 resolutions in 65² precincts of 64 × 64
      // at 4096²: 25350 packets a layer.
      {"661 layers", j2k,
       codestream({.width = 4096, .height = 4096, .components = 1, .layers = 661, .style = precincts_64}), nullptr},
      {"662 layers", j2k,
       codestream({.width = 4096, .height = 4096, .components = 1, .layers = 662, .style = precincts_64}),
       "662 layers of up to 25350 packets; a 4096x4096 image may have at most 16777216 packets"},
      {"65535 layers of 4 components at 64x64", j2k,
       codestream({.width = 64, .height = 64, .components = 4, .layers = 65535}), nullptr},
      // OpenJPEG's encoder, given precincts of 32 × 32, halves them at each lower resolution.
      {"precincts of 32x32 down to 1x1 at 2048x2048", j2k,
       codestream({.width = 2048,
                   .height = 2048,
                   .style = {.block_x = 4, .block_y = 4, .precincts = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}}),
       nullptr},
      // A COC, or a tile-part's COD or COC, overrides the main header's COD.
      {"4x4 code-blocks in the main header's COC", j2k,
       codestream(
           {.width = 16384, .height = 16384, .override = Jpeg2000Override::main_coc, .override_style = blocks_4x4}),
       "about 16801302 code-blocks and precincts a component; a 16384x16384 image may have at most 2097152"},
      {"4x4 code-blocks in a tile-part's COD", j2k,
       codestream(
           {.width = 16384, .height = 16384, .override = Jpeg2000Override::tile_cod, .override_style = blocks_4x4}),
       "about 16801302 code-blocks and precincts a component; a 16384x16384 image may have at most 2097152"},
      {"4x4 code-blocks in the last tile-part's COC", j2k,
       codestream({.width = 16384,
                   .height = 16384,
                   .tile_width = 8192,
                   .override = Jpeg2000Override::tile_coc,
                   .override_style = blocks_4x4}),
       "about 16801302 code-blocks and precincts a component; a 16384x16384 image may have at most 2097152"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Declared declared = read_as(c.reader, c.file);
    if (c.excess == nullptr) {
      EXPECT_EQ(declared.kind, Declared::Kind::size) << declared.excess_text();
      continue;
    }
    EXPECT_EQ(declared.kind, Declared::Kind::excess);
    EXPECT_EQ(declared.excess_text(), c.excess);
  }
}

// ---- PSD and PSB ----------------------------------------------------------------------------

// ---- JPEG -----------------------------------------------------------------------------------

// ---- TIFF -----------------------------------------------------------------------------------

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

}  // namespace
