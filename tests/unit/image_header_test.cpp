// Image headers read from their bytes: the byte windows, and each format's reader at the edges
// of its rules (the last value a true file may hold, and the first refused).

#include "qrend/image_header.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"

namespace {

using namespace vell::qrend::image_header;

// Each reader below is given this one bound. It sets the edge cases: a picture past it, such as
// the 16385x1 JPEG, still comes back as a size for the caller to refuse, while a JPEG or WebP
// thumbnail or an EXR preview with a side of 16385 is an excess found by the reader itself.
// Changing the value means changing those rows and the texts that quote 16384.
constexpr Limits k_limits{.max_dimension = 16384};

// Offsets given to a window count from the window's own start, so its two ends have to be checked
// apart from the source's. The ten bytes hold their own positions, which makes a wrong offset show
// up as a wrong value.
TEST(ImageHeaderBytes, AWindowNeverReadsPastItsEndNorItsSource) {
  const std::vector<std::uint8_t> file{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A span does not own its bytes, so the vector is declared first and has to outlive the source
  // and its windows.
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  const Bytes all = source.all();
  ASSERT_EQ(all.size(), 10u);
  const Bytes middle = all.window(2, 5);  // bytes 2 to 6
  std::array<std::uint8_t, 5> five{};
  ASSERT_TRUE(middle.read(0, five));
  EXPECT_EQ(five, (std::array<std::uint8_t, 5>{2, 3, 4, 5, 6}));
  std::array<std::uint8_t, 2> two{};
  // Offsets 3 and 4 of the window are bytes 5 and 6, its last two, so this read ends exactly at
  // the window's end. The next one begins a byte later and must fail even though the source still
  // has byte 7.
  EXPECT_TRUE(middle.read(3, two));
  EXPECT_FALSE(middle.read(4, two));                    // would take byte 7
  // With two bytes wanted, an end worked out as offset plus size would wrap round to 1 and seem to
  // lie within the five. The check has to compare without that addition.
  EXPECT_FALSE(middle.read(UINT64_MAX, two));           // no wrap-around
  EXPECT_EQ(all.window(8, 100).size(), 2u);             // clamped to the source
  // The source has ten bytes, so a start of 11 lies beyond even its end position. The bytes left
  // must come out as zero, not as a negative count turned into a huge unsigned one.
  EXPECT_EQ(all.window(11).size(), 0u);                 // past the end: empty
  // The first window drops byte 2 and leaves bytes 3 to 6; the second starts one further on and
  // takes bytes 4 and 5. Offsets therefore add up through nested windows.
  EXPECT_EQ(middle.window(1).window(1, 2).size(), 2u);  // windows of windows
  EXPECT_FALSE(Bytes().read(0, two));
}

// A file that cannot be opened is not reported by the constructor: it shows as a source of size 0
// whose reads return false. A throw here would fail the test.
TEST(ImageHeaderBytes, AMissingFileHasNoBytes) {
  EncodedBytes source("/nonexistent/vell/image.png");
  std::array<std::uint8_t, 1> one{};
  EXPECT_EQ(source.all().size(), 0u);
  EXPECT_FALSE(source.all().read(0, one));
}

// The text is formatted into the result itself, which has room for 200 characters. The second case
// shows that a longer text is cut there and is neither dropped nor written past the buffer.
TEST(ImageHeaderDeclared, AnExcessKeepsItsTextWithinItsBuffer) {
  const Declared d = Declared::excess("{} components; a JPEG 2000 image has at most {}", 64, 4);
  EXPECT_EQ(d.kind, Declared::Kind::excess);
  EXPECT_EQ(d.excess_text(), "64 components; a JPEG 2000 image has at most 4");
  const Declared long_text = Declared::excess("{}", std::string(1000, 'x'));
  EXPECT_EQ(long_text.excess_text(), std::string(200, 'x'));
}

// ---- JPEG 2000 ------------------------------------------------------------------------------

Declared read_as(Reader reader, const std::vector<std::uint8_t>& file) {
  // The source ends with this call, so what a test compares afterwards (kind, size and text) has
  // to be held by the returned value.
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return reader(source.all(), k_limits);
}

// Each rule's last accepted value, then its first refused; the files are headers alone, with
// no more than the rule needs.
TEST(ImageHeaderJpeg2000, EachRuleAcceptsUpToItsBoundAndRefusesPastIt) {
  using fixtures::Jpeg2000Codestream;
  using fixtures::Jpeg2000Override;
  using fixtures::Jpeg2000Style;
  // The argument is a copy, so a row can pass a temporary. Leaving out the packets keeps even a
  // 16384x16384 picture to a few headers, which is enough because these rules are decided from the
  // headers and the length of the file.
  auto codestream = [](Jpeg2000Codestream c) {
    c.packets = false;
    return fixtures::jpeg2000_codestream(c);
  };
  // Sets the exact length of a codestream, with zeros for filling. The headers must be shorter
  // than the size asked for, or the resize would cut them. At 14 bytes a tile-part, 3584 bytes
  // have room for 256 tiles, while 3583 have room for 255 whole ones.
  auto padded_to = [](std::vector<std::uint8_t> file, std::size_t size) {
    file.resize(size, 0);
    return file;
  };
  // A 4096² grid in 256 tiles needs 256 tile-parts, of at least 14 bytes each.
  const std::vector<std::uint8_t> no_tile_parts =
      codestream({.width = 4096, .height = 4096, .tile_width = 256, .tile_height = 256, .every_tile_part = false});
  // Block sides are given as powers of two, so 4 stands for 16. At 16384x16384 the bound is 2^28 /
  // 128 = 2097152: blocks of 16x16 need about half of it, but blocks of 8x16 cover just 128 pixels
  // and reach it by themselves, so the blocks of the lower resolutions and the precincts take the
  // estimate past it, to 2106198.
  const Jpeg2000Style blocks_16x16{.levels = 5, .block_x = 4, .block_y = 4};
  const Jpeg2000Style blocks_8x16{.levels = 5, .block_x = 3, .block_y = 4};
  const Jpeg2000Style blocks_4x4{.levels = 5, .block_x = 2, .block_y = 2};
  // Five levels give six resolutions, hence six entries. In an entry the low four bits are the
  // exponent of the width and the high four that of the height, so 0x66 is 64x64. The packets
  // follow from it: 65 x 65 precincts at 6 resolutions are 25350 a layer; 661 layers make
  // 16756350, within 4096 x 4096 = 16777216, and 662 make 16781700.
  const Jpeg2000Style precincts_64{.precincts = std::vector<std::uint8_t>(6, 0x66)};
  // The refused rows sit just past their bounds. In tiles of 16x16, a 256x257 picture takes 16
  // columns by 17 rows, 272, and its pixels allow only 32, so the floor of 256 applies. In tiles
  // of 64x32, a 4096x4097 picture takes 64 by 129, 8256, where its pixels allow 4096 x 4097 / 2048
  // = 8194.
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
  // The whole text is compared, so a change to a reader's wording or to a count it quotes has to
  // be made in the table too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Declared declared = read_as(c.reader, c.file);
    // For an accepted row the reader's text is printed on failure, which tells the rule that
    // refused it. There is no text to compare after that, so the loop moves on.
    if (c.excess == nullptr) {
      EXPECT_EQ(declared.kind, Declared::Kind::size) << declared.excess_text();
      continue;
    }
    EXPECT_EQ(declared.kind, Declared::Kind::excess);
    EXPECT_EQ(declared.excess_text(), c.excess);
  }
}

// ---- PSD and PSB ----------------------------------------------------------------------------

// Each rule at its edge, and the headers FreeImage fails on. Offsets in a file of no colour
// data: resources from byte 34, the first one's data from 46 (its thumbnail's JPEG from 74).
TEST(ImageHeaderPsd, EachRuleHoldsUpToItsLastTrueValue) {
  using fixtures::PsdThumbnail;
  // On a 1x1 image the rule that a thumbnail may be as large as its image allows next to nothing,
  // so these rows test the limit of 160 pixels a side alone.
  const vell::tools::RgbaImage one = fixtures::pattern(1, 1);
  vell::tools::RgbaImage small = fixtures::pattern(3, 2);  // opaque: three channels
  // Pixels are four bytes, RGBA, so alpha lies at 3, 7, 11 and so on. With alpha at 255
  // throughout, the file gets three channels, and the RLE rows count on it: 3 channels of 2 rows
  // make 6 table entries. A fourth channel would move their edges.
  for (std::size_t i = 3; i < small.pixels.size(); i += 4) small.pixels[i] = 255;
  // One image exactly at the limit on both sides, then one a pixel past it in width and one in
  // height, so that a check of one side only would be noticed.
  const vell::tools::RgbaImage side = fixtures::pattern(160, 160);
  const vell::tools::RgbaImage wide = fixtures::pattern(161, 160);
  const vell::tools::RgbaImage tall = fixtures::pattern(160, 161);
  // Both sides are over 160, so a thumbnail of this size is accepted only for matching its image,
  // and the one a column wider has neither rule on its side.
  const vell::tools::RgbaImage picture = fixtures::pattern(200, 170);
  const vell::tools::RgbaImage wider = fixtures::pattern(201, 170);
  auto cut = [](std::vector<std::uint8_t> file, std::size_t size) {
    file.resize(size);
    return file;
  };
  // Overwrites bytes in place, so the length of the file and the offsets after them stay as they
  // were. The copy is not bounds-checked: the position plus the new bytes must fit in the file.
  auto with = [](std::vector<std::uint8_t> file, std::size_t at, std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(at));
    return file;
  };
  // An entry of the table is 2 bytes in a PSD and 4 in a PSB, so the six entries take 12 and 24
  // bytes. The PSB's table also starts 4 bytes later, because the layer section's length before it
  // is 8 bytes wide instead of 4.
  const std::vector<std::uint8_t> rle = fixtures::psd_of(small, {.rle = true});                   // table from byte 40
  const std::vector<std::uint8_t> rle_psb = fixtures::psd_of(small, {.psb = true, .rle = true});  // from 44
  // This 3x2 thumbnail is the base for the patched rows. Its pixels take 9 bytes a row, padded to
  // 12, so two rows are 24 bytes. Counted from byte 46, the row length is at 12 and the bits a
  // pixel at 24; the resource's own length is in the file at 42, just before its data.
  const std::vector<std::uint8_t> raw =
      fixtures::psd_of(one, {.thumbnail = PsdThumbnail::raw, .thumbnail_image = &small});
  const std::vector<std::uint8_t> jpeg = fixtures::psd_of(one, {.thumbnail = PsdThumbnail::jpeg});
  // The Exif block: TIFF header, an empty directory, then one of two entries whose second holds
  // the thumbnail's length (at 36), the JPEG from 44.
  const std::vector<std::uint8_t> exif = fixtures::psd_of(one, {.thumbnail = PsdThumbnail::exif});
  // The resource's length is a big-endian number at bytes 42 to 45, and only its low half is read
  // here, so the block has to stay under 65536 bytes. Resource data is padded to an even length:
  // 101 gives 102 / 2 * 2 = 102, and 100 stays 100.
  const unsigned exif_block = ((exif[44] << 8 | exif[45]) + 1) / 2 * 2;  // its size, rounded up to even
  // The JPEG starts at 44 in the block, so a length of the block's size less 44 ends it exactly at
  // the block's end, and this is one more. In a block of 1000 bytes, 956 would fit and 957 would
  // not. The wrapping row uses 0xFFFFFFF0 instead: with 44 added, that is 28 in 32 bits, which
  // seems to lie inside.
  const unsigned one_past = exif_block - 44 + 1;
  // The row with a declared width of 20000 and 60000 channels settles the order of the checks: a
  // size past the limits is returned before the channel rule is looked at. Without that order the
  // caller would get the wrong refusal.
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    Declared::Kind kind;
    ImageSize size;           // for a size
    const char* excess_text;  // its start, for an excess
  } cases[] = {
      {"56 channels", fixtures::psd_of(small, {.channels = 56}), Declared::Kind::size, {3, 2}, nullptr},
      {"57 channels",
       fixtures::psd_of(small, {.channels = 57}),
       Declared::Kind::excess,
       {},
       "57 channels; a PSD image has at most 56"},
      {"size out of range: rules not read",
       fixtures::psd_of(small, {.declared = {20000, 1}, .channels = 60000}),
       Declared::Kind::size,
       {20000, 1},
       nullptr},
      {"PSB as wide as it may be",
       fixtures::psd_of(small, {.psb = true, .declared = {300000, 1}}),
       Declared::Kind::size,
       {300000, 1},
       nullptr},
      {"RLE table ending the file", cut(rle, 40 + 3 * 2 * 2), Declared::Kind::size, {3, 2}, nullptr},
      {"RLE table a byte past it",
       cut(rle, 40 + 3 * 2 * 2 - 1),
       Declared::Kind::excess,
       {},
       "an RLE table of 12 bytes (3 channels of 2 rows) where 11 remain; the table must be in the file"},
      {"PSB RLE table ending the file", cut(rle_psb, 44 + 3 * 2 * 4), Declared::Kind::size, {3, 2}, nullptr},
      {"PSB RLE table a byte past it",
       cut(rle_psb, 44 + 3 * 2 * 4 - 1),
       Declared::Kind::excess,
       {},
       "an RLE table of 24 bytes (3 channels of 2 rows) where 23 remain"},
      // Thumbnails: 160 pixels a side on a small image, or the image's own size.
      {"raw thumbnail of 160x160 on 1x1",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::raw, .thumbnail_image = &side}),
       Declared::Kind::size,
       {1, 1},
       nullptr},
      {"raw thumbnail of 161x160 on 1x1",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::raw, .thumbnail_image = &wide}),
       Declared::Kind::excess,
       {},
       "a raw thumbnail of 161x160 pixels on an image of 1x1; a thumbnail is at most 160 pixels a side or its image's "
       "size"},
      {"raw thumbnail of its image's size",
       fixtures::psd_of(picture, {.thumbnail = PsdThumbnail::raw}),
       Declared::Kind::size,
       {200, 170},
       nullptr},
      {"raw thumbnail wider than its image",
       fixtures::psd_of(picture, {.thumbnail = PsdThumbnail::raw, .thumbnail_image = &wider}),
       Declared::Kind::excess,
       {},
       "a raw thumbnail of 201x170 pixels on an image of 200x170"},
      {"JPEG thumbnail of 160x160 on 1x1",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::jpeg, .thumbnail_image = &side}),
       Declared::Kind::size,
       {1, 1},
       nullptr},
      {"JPEG thumbnail of 161x160 on 1x1",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::jpeg, .thumbnail_image = &wide}),
       Declared::Kind::excess,
       {},
       "a JPEG thumbnail of 161x160 pixels on an image of 1x1"},
      {"Exif thumbnail of 160x160 on 1x1",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::exif, .thumbnail_image = &side}),
       Declared::Kind::size,
       {1, 1},
       nullptr},
      {"Exif thumbnail of 160x161 on 1x1",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::exif, .thumbnail_image = &tall}),
       Declared::Kind::excess,
       {},
       "an Exif thumbnail of 160x161 pixels on an image of 1x1"},
      // A raw thumbnail's rows: Photoshop's, and in its resource.
      {"raw thumbnail a row past its resource",
       fixtures::psd_of(one, {.thumbnail = PsdThumbnail::raw, .thumbnail_image = &small, .thumbnail_declared = {3, 3}}),
       Declared::Kind::excess,
       {},
       "a raw thumbnail of 36 bytes in 24; its pixels must be in its resource"},
      {"raw thumbnail of 32 bits",
       with(raw, 46 + 24, {0, 32}),
       Declared::Kind::excess,
       {},
       "a raw thumbnail of 32 bits a pixel; a raw thumbnail has 24"},
      {"raw thumbnail of unpadded rows",
       with(raw, 46 + 12, {0, 0, 0, 9}),
       Declared::Kind::excess,
       {},
       "a raw thumbnail 3 pixels wide in rows of 9 bytes; its rows take 12"},
      {"thumbnail resource shorter than its header",
       with(raw, 42, {0, 0, 0, 26}),
       Declared::Kind::excess,
       {},
       "a thumbnail resource of 26 bytes; a thumbnail takes at least 28"},
      // A JPEG FreeImage cannot decode is left out; an Exif thumbnail past its block is skipped,
      // unless its end wraps in 32 bits.
      {"broken JPEG thumbnail", with(jpeg, 74, {0}), Declared::Kind::size, {1, 1}, nullptr},
      {"Exif thumbnail a byte past its block",
       with(exif, 46 + 36, {0, 0, static_cast<std::uint8_t>(one_past >> 8), static_cast<std::uint8_t>(one_past)}),
       Declared::Kind::size,
       {1, 1},
       nullptr},
      {"Exif thumbnail wrapping past its block",
       with(exif, 46 + 36, {0xFF, 0xFF, 0xFF, 0xF0}),
       Declared::Kind::excess,
       {},
       "an Exif thumbnail of 4294967280 bytes at 44, past its block of"},
      // What FreeImage fails on.
      {"cut header", cut(rle, 25), Declared::Kind::unreadable, {}, nullptr},
      {"version 3", with(rle, 5, {3}), Declared::Kind::unreadable, {}, nullptr},
      {"ZIP compression", with(rle, 39, {2}), Declared::Kind::unreadable, {}, nullptr},
      {"cut in a resource", cut(raw, 50), Declared::Kind::unreadable, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedBytes source{std::span<const std::uint8_t>(c.file)};
    const Declared declared = psd(source.all(), k_limits);
    EXPECT_EQ(declared.kind, c.kind) << declared.excess_text();
    // The size and the text mean something only for their own kind, so a row with the wrong kind
    // stops here, after its failure has been recorded, and the other rows still run.
    if (declared.kind != c.kind) continue;
    if (c.kind == Declared::Kind::size) {
      EXPECT_EQ(declared.size.width, c.size.width);
      EXPECT_EQ(declared.size.height, c.size.height);
    } else if (c.kind == Declared::Kind::excess) {
      // Only the start is compared, because some texts go on with more than the row states. The
      // row for the wrapping Exif thumbnail has to stop before the size of the block, which
      // depends on how its JPEG was encoded.
      EXPECT_TRUE(declared.excess_text().starts_with(c.excess_text)) << declared.excess_text();
    }
  }
}

// ---- JPEG -----------------------------------------------------------------------------------

Declared read_jpeg(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return jpeg(source.all(), k_limits);
}

// What a reader found, as one line to compare: "WxH", "unreadable", or the excess text.
std::string found(const Declared& d) {
  // There is no default branch, so a compiler that warns of unhandled enumerators can point here
  // when a kind is added.
  switch (d.kind) {
    case Declared::Kind::size: return fmt::format("{}x{}", d.size.width, d.size.height);
    case Declared::Kind::unreadable: return "unreadable";
    case Declared::Kind::excess: return std::string(d.excess_text());
  }
  // Reached only with a kind that is none of the three. The empty string equals no expected line
  // in these tables, so such a result fails its comparison.
  return {};
}

// Scans, components, pixels, sides and nesting have separate limits. The rows are built so that
// only one of them is near its edge at a time; otherwise a row could pass on the strength of
// another rule.
TEST(ImageHeaderJpeg, ComponentsScansAndThumbnailsJustWithinAndJustPastTheirBounds) {
  using fixtures::empty_jpeg;
  using fixtures::JpegThumbnail;
  using fixtures::with_thumbnail;
  // A small JPEG that declares the size wanted. With a single component it adds few component
  // scans, so the rows about pixels and nesting stay well clear of the limit of 64.
  const auto thumbnail = [](std::uint32_t width, std::uint32_t height) {
    return empty_jpeg({.width = width, .height = height, .components = 1});
  };
  const auto nested = [&](int depth) {  // a thumbnail holding one, `depth` in all
    // Built from the innermost outwards: the first file holds nothing, and each turn wraps what
    // there is in one more. A depth of 4 wraps three times. At one pixel a thumbnail the pixel
    // total stays tiny, so depth alone decides.
    std::vector<std::uint8_t> file = thumbnail(1, 1);
    while (--depth > 0) file = with_thumbnail(thumbnail(1, 1), file, JpegThumbnail::jfxx);
    return file;
  };
  // A script comes to 6 scans for a component: 10 x 6 + 4 = 64 with one component, and 2 x 24 + 16
  // = 64 with four. Pixels are added up over the thumbnails: 1024 x 512 and 1024 x 513 give
  // 1049600, past 1048576. The 16385x1 thumbnail is far below its image's 1048576 pixels, so only
  // the limit on a side can refuse it.
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* expected;
  } cases[] = {
      {"64 component scans", empty_jpeg({.width = 16, .height = 16, .components = 1, .scripts = 10, .extra_scans = 4}),
       "16x16"},
      {"65 component scans", empty_jpeg({.width = 16, .height = 16, .components = 1, .scripts = 10, .extra_scans = 5}),
       "more than 64 component scans; a JPEG image has at most 64"},
      // A scan of four components counts four: 40 scans here.
      {"64 in scans of four", empty_jpeg({.width = 16, .height = 16, .components = 4, .scripts = 2, .extra_scans = 16}),
       "16x16"},
      {"65 in scans of four", empty_jpeg({.width = 16, .height = 16, .components = 4, .scripts = 2, .extra_scans = 17}),
       "more than 64 component scans; a JPEG image has at most 64"},
      {"four components", empty_jpeg({.width = 16, .height = 16, .components = 4}), "16x16"},
      {"five components", empty_jpeg({.width = 16, .height = 16, .components = 5}),
       "5 components; a JPEG image has at most 4"},
      // The size comes first: the caller refuses it with its own line.
      {"five components, too wide", empty_jpeg({.width = 16385, .height = 1, .components = 5}), "16385x1"},
      {"no height: it would come after the scan", empty_jpeg({.width = 16, .height = 0}), "16x0"},
      // Thumbnails together: as many pixels as the image, or 1024 × 1024.
      {"a thumbnail of 1024 x 1024", with_thumbnail(empty_jpeg({}), thumbnail(1024, 1024)), "1x1"},
      {"a thumbnail of 1025 x 1024", with_thumbnail(empty_jpeg({}), thumbnail(1025, 1024)),
       "thumbnails of 1049600 pixels; an image of 1x1 may hold at most 1048576"},
      {"a thumbnail as large as its image",
       with_thumbnail(empty_jpeg({.width = 2000, .height = 1000}), thumbnail(2000, 1000),
                      JpegThumbnail::exif_big_endian),
       "2000x1000"},
      {"a thumbnail larger than its image",
       with_thumbnail(empty_jpeg({.width = 2000, .height = 999}), thumbnail(2000, 1000),
                      JpegThumbnail::exif_big_endian),
       "thumbnails of 2000000 pixels; an image of 2000x999 may hold at most 1998000"},
      {"Exif and JFXX thumbnails within",
       with_thumbnail(with_thumbnail(empty_jpeg({}), thumbnail(1024, 512)), thumbnail(1024, 512), JpegThumbnail::jfxx),
       "1x1"},
      {"Exif and JFXX thumbnails past",
       with_thumbnail(with_thumbnail(empty_jpeg({}), thumbnail(1024, 512)), thumbnail(1024, 513), JpegThumbnail::jfxx),
       "thumbnails of 1049600 pixels; an image of 1x1 may hold at most 1048576"},
      {"a thumbnail's thumbnail within",
       with_thumbnail(empty_jpeg({}), with_thumbnail(thumbnail(512, 1024), thumbnail(512, 1024))), "1x1"},
      {"a thumbnail's thumbnail past",
       with_thumbnail(empty_jpeg({}), with_thumbnail(thumbnail(512, 1024), thumbnail(513, 1024))),
       "thumbnails of 1049600 pixels; an image of 1x1 may hold at most 1048576"},
      {"a thumbnail past the bound, on a wide image",
       with_thumbnail(empty_jpeg({.width = 16384, .height = 64}), thumbnail(16385, 1)),
       "a thumbnail of 16385x1 pixels; each side must be at most 16384 pixels"},
      {"a thumbnail's own scans",
       with_thumbnail(empty_jpeg({}), empty_jpeg({.width = 8, .height = 8, .components = 1, .scripts = 11})),
       "a thumbnail with more than 64 component scans; a JPEG image has at most 64"},
      {"thumbnails nested 4 deep", with_thumbnail(empty_jpeg({}), nested(4)), "1x1"},
      {"thumbnails nested 5 deep", with_thumbnail(empty_jpeg({}), nested(5)),
       "a thumbnail with thumbnails nested more than 4 deep; a JPEG image holds them at most 4 deep"},
      // One FreeImage cannot read costs nothing.
      {"an unreadable thumbnail", with_thumbnail(empty_jpeg({}), {0xFF, 0xD8, 0xFF}), "1x1"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(read_jpeg(c.file)), c.expected) << c.name;
}

// Scans are counted past their entropy-coded data, as the decoder finds the next marker: not at
// a stuffed zero, a restart marker or a fill byte, and across the reader's chunks of 16 KiB.
TEST(ImageHeaderJpeg, ScansAreCountedPastEntropyCodedData) {
  // Puts entropy-coded bytes after the first scan's header and leaves the rest of the file as it
  // was, so the number of scans is the same with and without them.
  const auto with_coded_data = [](std::vector<std::uint8_t> file) {
    // Starts past SOI and looks for the bytes of an SOS marker. The search has no end check, so
    // the file must have a scan, and those two bytes must not occur together in an earlier
    // segment.
    std::size_t at = 2;
    while (!(file[at] == 0xFF && file[at + 1] == 0xDA)) ++at;
    // A segment's length is big-endian and counts its own two bytes but not the marker's, hence
    // the extra 2. For a scan of one component the length is 8, and the position moves on by 10.
    at += 2 + (file[at + 2] << 8 | file[at + 3]);  // the end of the first scan's header
    std::vector<std::uint8_t> data;
    // Three cases that look like markers but start no segment: FF 00 is a coded 0xFF, FF D3 and FF
    // D7 are restart markers, and FF FF 00 is a fill byte before a stuffed zero. A counter that
    // took one of them for a segment would read a false length and lose its place.
    constexpr std::array<std::uint8_t, 12> coded{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3,
                                                 0x56, 0xFF, 0xFF, 0x00, 0xFF, 0xD7};
    while (data.size() < 16384 - 2) data.insert(data.end(), coded.begin(), coded.end());
    // The loop stops at 1366 copies, 16392 bytes, and this cuts them to 16382. The cut falls after
    // 0x12 0xFF, so the data ends in a 0xFF of its own. With the fill byte below there are 16383
    // bytes, and one place is left in the chunk.
    data.resize(16384 - 2);
    data.push_back(0xFF);  // a fill byte; the next marker's 0xFF ends the first chunk, its code opens the next
    file.insert(file.begin() + static_cast<long>(at), data.begin(), data.end());
    return file;
  };
  using fixtures::empty_jpeg;
  EXPECT_EQ(found(read_jpeg(with_coded_data(
                empty_jpeg({.width = 16, .height = 16, .components = 1, .scripts = 10, .extra_scans = 4})))),
            "16x16");
  // This is the case that shows a lost marker: if the scan after the chunk's edge were missed,
  // only 64 would be counted and the file would be accepted.
  EXPECT_EQ(found(read_jpeg(with_coded_data(
                empty_jpeg({.width = 16, .height = 16, .components = 1, .scripts = 10, .extra_scans = 5})))),
            "more than 64 component scans; a JPEG image has at most 64");
}

// Until the frame header has been read whole there is no size to give. Once it has, a file that
// stops early still has one, and the scans counted up to that point stand.
TEST(ImageHeaderJpeg, ACutOrBrokenFrameIsUnreadableAndACutScanEndsTheFile) {
  const std::vector<std::uint8_t> file = fixtures::empty_jpeg({.width = 16, .height = 16});
  // The table's segment is 69 bytes: 2 for the marker, then a length of 67 that covers itself, a
  // byte for the table's number and precision, and 64 values. The patches below use this position,
  // so it has to follow the fixture's layout.
  const std::size_t frame = 2 + 69;  // SOI, then the quantisation table's segment
  auto cut = [&](std::size_t size) {
    return std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<long>(size));
  };
  std::vector<std::uint8_t> no_soi = file;
  // The second byte becomes that of EOI, so the file no longer opens with SOI.
  no_soi[1] = 0xD9;
  std::vector<std::uint8_t> scan_before_frame = file;
  // As a comment the segment keeps its length and can be skipped, so the reader arrives at a scan
  // without having seen a size.
  scan_before_frame[frame + 1] = 0xFE;  // the frame header becomes a comment
  std::vector<std::uint8_t> zero_length = file;
  // The high byte is already 0, as the length of a frame of three components is 17, so this makes
  // it 0. A length counts its own two bytes and cannot be below 2; a reader that added 0 and went
  // on would not move past it properly.
  zero_length[frame + 3] = 0;
  EXPECT_EQ(found(read_jpeg(cut(1))), "unreadable");
  EXPECT_EQ(found(read_jpeg(no_soi)), "unreadable");
  EXPECT_EQ(found(read_jpeg(cut(frame))), "unreadable");
  EXPECT_EQ(found(read_jpeg(cut(frame + 9))), "unreadable");  // in the frame header
  EXPECT_EQ(found(read_jpeg(scan_before_frame)), "unreadable");
  EXPECT_EQ(found(read_jpeg(zero_length)), "unreadable");
  // The frame header is 19 bytes for three components: the marker, then 17 bytes. This is the
  // shortest cut that leaves it whole.
  EXPECT_EQ(found(read_jpeg(cut(frame + 19))), "16x16");       // the frame is whole; the decoder stops at the end
  EXPECT_EQ(found(read_jpeg(cut(file.size() - 5))), "16x16");  // in the last scan's header
}

// ---- TIFF -----------------------------------------------------------------------------------

Declared tiff_declares(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return tiff(source.all(), k_limits);
}

// Classic and BigTIFF, each in both byte orders.
constexpr std::pair<bool, bool> k_tiff_forms[] = {{false, false}, {true, false}, {false, true}, {true, true}};

TEST(ImageHeaderTiff, ATileMayReachItsImageRoundedUpToSixteenOr1024AndNoFurther) {
  // A side may reach 1024 or the image's side rounded up to a multiple of 16, whichever is more:
  // 1500 becomes 1504 and 1100 becomes 1104. Refused sides are the next multiple up, 1040, 1520
  // and 1120, since TIFF tiles come in multiples of 16. Width and height are refused in separate
  // rows.
  const struct {
    std::uint32_t width, height;
    fixtures::Declared tile;
    const char* refusal;  // null: the size is read
  } cases[] = {
      {40, 33, {1024, 1024}, nullptr},
      {40, 33, {1040, 16}, "tiles of 1040x16 pixels; a tile of a 40x33 TIFF image is at most 1024x1024 pixels"},
      {40, 33, {16, 1040}, "tiles of 16x1040 pixels; a tile of a 40x33 TIFF image is at most 1024x1024 pixels"},
      {1500, 1100, {1504, 1104}, nullptr},
      {1500,
       1100,
       {1520, 1104},
       "tiles of 1520x1104 pixels; a tile of a 1500x1100 TIFF image is at most 1504x1104 pixels"},
      {1500,
       1100,
       {1504, 1120},
       "tiles of 1504x1120 pixels; a tile of a 1500x1100 TIFF image is at most 1504x1104 pixels"},
      {2048, 1040, {2048, 1040}, nullptr},
  };
  // Byte order and the width of offsets change how the same tags are read, so the rows are run in
  // the four forms and must give the same text in each.
  for (const auto& [big_endian, big_tiff] : k_tiff_forms)
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " in tiles of " << c.tile.width << "x"
                                        << c.tile.height << (big_endian ? ", big-endian" : "")
                                        << (big_tiff ? ", BigTIFF" : ""));
      const Declared d = tiff_declares(fixtures::tiff_of(
          fixtures::pattern(c.width, c.height), {.big_endian = big_endian, .big_tiff = big_tiff, .tile = c.tile}));
      if (c.refusal != nullptr) {
        EXPECT_EQ(d.kind, Declared::Kind::excess);
        EXPECT_EQ(d.excess_text(), c.refusal);
        continue;
      }
      // Stops the test here, since a size read from a result of another kind would only add
      // misleading failures.
      ASSERT_EQ(d.kind, Declared::Kind::size);
      EXPECT_EQ(d.size.width, c.width);
      EXPECT_EQ(d.size.height, c.height);
    }
}

// The places in which a thumbnail can be stored, with the words that name them in a failure's
// trace. A place added here is run with the rows below in the four forms; if it cannot hold tiles,
// the skip in the loop must name it too.
constexpr std::pair<fixtures::TiffThumbnail, const char*> k_thumbnail_places[] = {
    {fixtures::TiffThumbnail::after_exif, " after EXIF"},
    {fixtures::TiffThumbnail::sub_ifd, " in a SubIFD"},
    {fixtures::TiffThumbnail::photoshop_raw, " raw in Photoshop's resources"},
    {fixtures::TiffThumbnail::photoshop_jpeg, " JPEG in Photoshop's resources"},
};

TEST(ImageHeaderTiff, AThumbnailFreeImageDecodesIsNoLargerThanItsImageNorTiledBeyondIt) {
  // Unlike a JPEG's thumbnails, these are held to their image's sides and not to a pixel total, so
  // 41x33 and 40x34 are both refused on 40x33. The tile limit goes by the thumbnail's own size: 8
  // rounds up to 16, so 1024 applies.
  const struct {
    fixtures::Declared size, tile;
    const char* refusal;  // null: the image's size is read
  } cases[] = {
      {{40, 33}, {}, nullptr},
      {{41, 33}, {}, "a thumbnail of 41x33 pixels; a thumbnail is no larger than its 40x33 TIFF image"},
      {{40, 34}, {}, "a thumbnail of 40x34 pixels; a thumbnail is no larger than its 40x33 TIFF image"},
      {{8, 8}, {1024, 1024}, nullptr},
      {{8, 8},
       {1024, 1040},
       "thumbnail tiles of 1024x1040 pixels; a tile of a 8x8 TIFF thumbnail is at most 1024x1024 pixels"},
  };
  for (const auto& [big_endian, big_tiff] : k_tiff_forms)
    for (const auto& [place, where] : k_thumbnail_places)
      for (const auto& c : cases) {
        // A tile width of 0 means the row has no tiles, and such rows run in the four places. The
        // rows with tiles run only after EXIF and in a SubIFD.
        if (c.tile.width != 0 &&
            (place == fixtures::TiffThumbnail::photoshop_raw || place == fixtures::TiffThumbnail::photoshop_jpeg))
          continue;  // Photoshop's thumbnails have no tiles
        SCOPED_TRACE(::testing::Message() << "thumbnail of " << c.size.width << "x" << c.size.height << where
                                          << (big_endian ? ", big-endian" : "") << (big_tiff ? ", BigTIFF" : ""));
        const Declared d = tiff_declares(fixtures::tiff_of(fixtures::pattern(40, 33), {.big_endian = big_endian,
                                                                                       .big_tiff = big_tiff,
                                                                                       .thumbnail = place,
                                                                                       .thumbnail_size = c.size,
                                                                                       .thumbnail_tile = c.tile}));
        if (c.refusal != nullptr) {
          EXPECT_EQ(d.kind, Declared::Kind::excess);
          EXPECT_EQ(d.excess_text(), c.refusal);
          continue;
        }
        ASSERT_EQ(d.kind, Declared::Kind::size);
        // The size must be that of the 40x33 image and never the thumbnail's, which is 8x8 in one
        // of the accepted rows.
        EXPECT_EQ(d.size.width, 40u);
        EXPECT_EQ(d.size.height, 33u);
      }
}

// A size past the limits is returned as it is, for the size check to refuse, whatever its
// tiles; a file cut in its header or IFD is unreadable, as it is to FreeImage.
TEST(ImageHeaderTiff, ASizeOutOfRangeIsReturnedAndACutHeaderIsUnreadable) {
  // Tiles of 32768 would be refused beside a 20000x1 image if the tile rule came first. Getting
  // the size back shows that the limits are checked before it.
  const Declared wide_declared =
      tiff_declares(fixtures::tiff_of(fixtures::pattern(20000, 1), {.tile = {32768, 32768}}));
  EXPECT_EQ(wide_declared.kind, Declared::Kind::size);
  EXPECT_EQ(wide_declared.size.width, 20000u);

  const std::vector<std::uint8_t> file = fixtures::tiff_of(fixtures::pattern(5, 3), {.big_tiff = true});
  // The header of a BigTIFF file is 16 bytes, so 15 is one short of it, and 7 is one short even of
  // the classic 8. The cut at 40 leaves the header whole and breaks what follows it.
  for (const std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{15}, std::size_t{40}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(tiff_declares({file.begin(), file.begin() + static_cast<long>(size)}).kind, Declared::Kind::unreadable);
  }
  std::vector<std::uint8_t> mixed_order = file;
  // The two bytes must be alike, II or MM. Changing only the second checks that the reader
  // compares both of them.
  mixed_order[1] = 'M';  // "IM" is no byte order
  EXPECT_EQ(tiff_declares(mixed_order).kind, Declared::Kind::unreadable);
}

// ---- OpenEXR --------------------------------------------------------------------------------

Declared exr_declares(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return exr(source.all(), k_limits);
}

// The second file has a 3x2 part after the 5x3 one, so a reader that took the last part, or joined
// the windows, would give another size.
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
  // In tiles of 2x2, a 5x3 level takes 3 x 2 = 6. Rounding down adds the levels 2x1 and 1x1 with
  // one each, 8; rounding up adds 3x2 with two, then 2x1 and 1x1, 10. A ripmap pairs every width
  // with every height: rounded down, (3 + 1 + 1) x (2 + 1) = 15, and rounded up, (3 + 2 + 1 + 1) x
  // (2 + 1 + 1) = 28. For lines the count is 33 divided by those in a chunk, rounded up.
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
    // Without pixel data the file ends with its header, and the zeros added next are the only room
    // for the table. An entry is 8 bytes, so 6 chunks need exactly 48.
    layout.pixels = false;
    layout.zeros_after = 8 * c.chunks;
    EXPECT_EQ(exr_declares(fixtures::exr_of(fixtures::pattern(5, c.height), layout)).kind, Declared::Kind::size);
    // One byte less, and the last entry no longer fits. For 6 chunks the text then speaks of 48
    // bytes needed and 47 remaining.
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
  // The attribute states a size but carries no value, and no pixels follow. All that remains after
  // it is the single zero byte that ends the header, so a size of 1 is just within the file and 2
  // is just past it.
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
  // The limit is for a side, not for the area, so a preview one pixel wide is refused for its
  // height as well as the other way round.
  for (const fixtures::Declared preview : {fixtures::Declared{16385, 1}, fixtures::Declared{1, 16385}}) {
    const Declared d = exr_declares(fixtures::exr_of(pixel, {.preview = preview}));
    EXPECT_EQ(d.kind, Declared::Kind::excess);
    EXPECT_EQ(d.excess_text(), fmt::format("a preview of {}x{} pixels; each side must be 1 to 16384 pixels",
                                           preview.width, preview.height));
  }
  // A preview whose attribute is larger or smaller than its pixels: OpenEXR fails to read it.
  const std::vector<std::uint8_t> one_by_one{1, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9, 9};
  // The value holds a width and a height of 1 as little-endian numbers of 4 bytes, then 4 bytes
  // for its one pixel: 12 in all. The attribute states 13, and all of them are in the file, so it
  // is the mismatch that makes the header unreadable and not a cut.
  EXPECT_EQ(exr_declares(
                fixtures::exr_of(pixel, {.attribute = fixtures::exr_attribute("preview", "preview", 13, one_by_one)}))
                .kind,
            Declared::Kind::unreadable);
}

// A block of lines or a tile decodes to as much as the picture as FreeImage keeps it (16 bytes a
// pixel) or 256 MiB, whichever is more; here channels of 4 bytes, 4 of them RGBA.
TEST(ImageHeaderExr, ABlockDecodesToNoMoreThanThePictureNeeds) {
  // The channel counts reach the bound exactly. A line of 16384 pixels x 8192 channels x 4 bytes
  // is 536870912 bytes, the same as 16384 x 2048 pixels of 16. For DWAB, 16 pixels x 256 lines x
  // 16384 channels x 4 bytes is 268435456, or 256 MiB: the block counts with its full 256 lines
  // although the picture has one.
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
    // The table's room has to be there, or the file would be refused for its missing table before
    // or instead of the size of its blocks.
    layout.zeros_after = c.zeros_after;
    // The layout counts channels beyond RGBA, so the four are taken off; adding one below gives
    // the first count past the bound.
    layout.extra_channels = c.last_channels - 4;
    const Declared last = exr_declares(fixtures::exr_of(fixtures::pattern(1, 1), layout));
    EXPECT_EQ(last.kind, Declared::Kind::size) << last.excess_text();
    layout.extra_channels += 1;
    const Declared past = exr_declares(fixtures::exr_of(fixtures::pattern(1, 1), layout));
    EXPECT_EQ(past.kind, Declared::Kind::excess);
  }
  // One row more than the accepted tile: 4096 x 4097 pixels x 4 channels x 4 bytes is 268500992.
  // This case also pins the text, which the loop above leaves open.
  fixtures::ExrLayout taller_tile{
      .declared = {1, 1}, .tile_width = 4096, .tile_height = 4097, .pixels = false, .zeros_after = 8};
  EXPECT_EQ(exr_declares(fixtures::exr_of(fixtures::pattern(1, 1), taller_tile)).excess_text(),
            "tiles of 268500992 bytes each to decode; an image of 1x1 may take 268435456");
}

TEST(ImageHeaderExr, AHeaderOpenEXRCannotReadIsUnreadable) {
  const vell::tools::RgbaImage image = fixtures::pattern(5, 3);
  // One above the number used for DWAB in the table of compressions, and not one the reader knows.
  std::vector<std::uint8_t> unknown_compression = fixtures::exr_of(image, {.compression = 10});
  std::vector<std::uint8_t> no_magic = fixtures::exr_of(image);
  // The first byte of the magic number is 0x76, so a change of one is enough to spoil it.
  no_magic[0] = 0x77;
  std::vector<std::uint8_t> cut = fixtures::exr_of(image);
  // The magic number and the version take 8 bytes, so four bytes of the name are left, without the
  // zero that would end it.
  cut.resize(12);  // in the first attribute's name
  for (const auto& file : {unknown_compression, no_magic, cut})
    EXPECT_EQ(exr_declares(file).kind, Declared::Kind::unreadable);
}

// ---- TGA ------------------------------------------------------------------------------------

Declared read_tga(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return tga(source.all(), k_limits);
}

// 300 × 2 pixels take at least five packets, each a count byte and one pixel.
TEST(ImageHeaderTga, RunLengthDataJustAsLongAsItsPixelsNeedAndOneByteShort) {
  // A packet covers at most 128 pixels, so 600 need five. A pixel takes its bits rounded up to
  // bytes: 2 for 15 or 16 bits, which makes 5 x 3 = 15. Some rows put an identifier or a colour
  // map before the data; those bytes must not be counted as run-length data.
  const struct {
    std::uint8_t type, bits, id_length, map_type;
    std::uint16_t map_length;
    std::uint8_t map_bits;
    std::size_t needed;
  } cases[] = {
      {10, 24, 0, 0, 0, 0, 5 * 4},  {10, 16, 0, 0, 0, 0, 5 * 3}, {10, 32, 3, 0, 0, 0, 5 * 5},
      {9, 8, 7, 1, 256, 24, 5 * 2}, {11, 8, 0, 0, 0, 0, 5 * 2},  {10, 15, 0, 1, 16, 15, 5 * 3},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> file{c.id_length, c.map_type, c.type, 0, 0};
    // The rest of the 18-byte header: the map's length and entry size, two origins of 0, then the
    // width and height in little-endian order (0x012C is 300), the bits a pixel and the
    // descriptor, whose 0x20 puts the first row at the top.
    file.insert(file.end(), {static_cast<std::uint8_t>(c.map_length), static_cast<std::uint8_t>(c.map_length >> 8),
                             c.map_bits, 0, 0, 0, 0, 0x2C, 0x01, 2, 0, c.bits, 0x20});
    // Map entries are rounded up to whole bytes too: 256 entries of 24 bits take 768 bytes, and 16
    // of 15 bits take 32. Without a map the length field does not count.
    const std::size_t map_bytes = c.map_type == 1 ? std::size_t{c.map_length} * ((c.map_bits + 7) / 8) : 0;
    // Read as a packet, 0x7F announces 128 uncoded pixels, more than these few bytes hold. The
    // size is still returned, so the reader goes by the number of bytes and does not walk the
    // packets.
    file.resize(file.size() + c.id_length + map_bytes + c.needed, 0x7F);
    EXPECT_EQ(found(read_tga(file)), "300x2") << int{c.type} << " " << int{c.bits};
    file.pop_back();
    EXPECT_EQ(found(read_tga(file)), fmt::format("{} bytes of run-length data for 300x2 pixels; they need at least {}",
                                                 c.needed - 1, c.needed))
        << int{c.type} << " " << int{c.bits};
  }
  // Uncoded pixels cut short decode as far as they go, at no more than their size.
  const std::vector<std::uint8_t> uncoded{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0x01, 2, 0, 24, 0x20};
  // Only the header is there, without a single pixel, and the size is still returned. One byte
  // less cuts the header itself, and then there is no size to give.
  EXPECT_EQ(found(read_tga(uncoded)), "300x2");
  EXPECT_EQ(found(read_tga({uncoded.begin(), uncoded.end() - 1})), "unreadable");
}

// The stamp's pixels (4 bytes each here) must end by the file's end, which the extension area
// (495 bytes) and footer (26) follow in these files.
TEST(ImageHeaderTga, APostageStampEndingAtTheFilesEndAndOneBytePast) {
  const auto image = fixtures::pattern(2, 2);
  EXPECT_EQ(found(read_tga(fixtures::tga_of(image, {.stamp = {16, 16}, .stamp_bytes = 1024}))), "2x2");
  // A 16x16 stamp needs 1024 bytes. With 503 of its own, the 521 bytes of extension area and
  // footer behind it make up the rest, and its pixels end exactly where the file does.
  EXPECT_EQ(found(read_tga(fixtures::tga_of(image, {.stamp = {16, 16}, .stamp_bytes = 1024 - 521}))), "2x2");
  // The stamp's pixels start at 36, after 18 bytes of header, 16 of pixels and 2 for the stamp's
  // sides. The file ends at 36 + 502 + 521 = 1059, and the pixels would end at 1060.
  EXPECT_EQ(found(read_tga(fixtures::tga_of(image, {.stamp = {16, 16}, .stamp_bytes = 1024 - 522}))),
            "a postage stamp of 16x16 pixels in 1024 bytes from byte 36; the file ends at byte 1059");
  // A stamp of no pixels holds none.
  EXPECT_EQ(found(read_tga(fixtures::tga_of(image, {.stamp = {0, 200}, .stamp_bytes = 0}))), "2x2");
}

// ---- WebP -----------------------------------------------------------------------------------

Declared webp_of_bytes(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return webp(source.all(), k_limits);
}

TEST(ImageHeaderWebp, ThumbnailsHaveAtMostAMillionPixelsInAllOrAsManyAsTheirImage) {
  using fixtures::webp_with_thumbnail_of;
  const vell::tools::RgbaImage small = fixtures::pattern(8, 8);
  const vell::tools::RgbaImage large = fixtures::pattern(1100, 1000);  // more than a million pixels
  // The small image gets the fixed allowance of 1048576 pixels, the large one its own 1100000.
  // Swapped sides, 1000x1100 in 1100x1000, show that the total counts and not the sides. In the
  // nested rows 2 x 512 x 1024 is exactly the allowance, and 1025 rows make 1049600. The 16385x1
  // row is refused for its side alone.
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    ImageSize image;
    Declared::Kind kind;
  } cases[] = {
      {"a million pixels", webp_with_thumbnail_of(small, {1024, 1024}), {8, 8}, Declared::Kind::size},
      {"a row more", webp_with_thumbnail_of(small, {1024, 1025}), {8, 8}, Declared::Kind::excess},
      {"as many as its image", webp_with_thumbnail_of(large, {1000, 1100}), {1100, 1000}, Declared::Kind::size},
      {"a row more than its image", webp_with_thumbnail_of(large, {1000, 1101}), {1100, 1000}, Declared::Kind::excess},
      {"wider than the bound", webp_with_thumbnail_of(small, {16385, 1}), {8, 8}, Declared::Kind::excess},
      // A thumbnail's own thumbnail (here the same again) counts with it.
      {"with a thumbnail of its own", webp_with_thumbnail_of(small, {512, 1024}, true), {8, 8}, Declared::Kind::size},
      {"and each a row more", webp_with_thumbnail_of(small, {512, 1025}, true), {8, 8}, Declared::Kind::excess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops if the fixture made no file, before a result about no bytes could be taken for one
    // about thumbnails.
    ASSERT_FALSE(c.file.empty());
    const Declared d = webp_of_bytes(c.file);
    EXPECT_EQ(d.kind, c.kind) << d.excess_text();
    if (c.kind == Declared::Kind::size) {
      EXPECT_EQ(d.size.width, c.image.width);
      EXPECT_EQ(d.size.height, c.image.height);
    }
  }
}

TEST(ImageHeaderWebp, AnAnimationHasAtMost20000Frames) {
  const vell::tools::RgbaImage image = fixtures::pattern(1, 1);
  // The two counts lie on either side of the limit. The frames are of one pixel, so their number
  // is the only thing that could be refused.
  for (const auto& [frames, kind] :
       {std::pair{20'000, Declared::Kind::size}, std::pair{20'001, Declared::Kind::excess}}) {
    SCOPED_TRACE(frames);
    const Declared d = webp_of_bytes(fixtures::webp_animation_of(image, frames));
    EXPECT_EQ(d.kind, kind) << d.excess_text();
  }
}

TEST(ImageHeaderWebp, AFileWithoutABitstreamIsUnreadable) {
  std::vector<std::uint8_t> file = fixtures::webp_with_thumbnail_of(fixtures::pattern(8, 8));
  // The lines below write at 30 and copy the first 20 bytes, so the file must be longer than that.
  ASSERT_GT(file.size(), 40u);
  // RIFF, the file's length and WEBP take 12 bytes, and VP8X another 18, which puts the next
  // chunk's type at 30. Its length is left alone, so the chunk can still be passed over, but it is
  // no longer one that holds a picture.
  file[30] = 'X';  // the bitstream chunk's type, after RIFF, WEBP and VP8X's 18 bytes
  EXPECT_EQ(webp_of_bytes(file).kind, Declared::Kind::unreadable);
  // Cut after VP8X's type and length, before the first byte of its data.
  EXPECT_EQ(webp_of_bytes({file.begin(), file.begin() + 20}).kind, Declared::Kind::unreadable);
}

// ---- JNG ------------------------------------------------------------------------------------

// The JPEG of a JNG split over two JDAT chunks at `at` bytes into its data (CRCs left zero:
// the reader does not check them).
std::vector<std::uint8_t> with_split_jdat(const std::vector<std::uint8_t>& file, std::size_t at) {
  const char* type = "JDAT";
  // Finds the first place where the four letters occur and steps back over the length to the
  // chunk's start. The file must have such a chunk: without one the search gives the end of the
  // file, and the position would be meaningless.
  const auto chunk = static_cast<std::size_t>(std::search(file.begin(), file.end(), type, type + 4) - file.begin()) - 4;
  const std::size_t length = std::size_t{file[chunk]} << 24 | std::size_t{file[chunk + 1]} << 16 |
                             std::size_t{file[chunk + 2]} << 8 | file[chunk + 3];
  std::vector<std::uint8_t> out(file.begin(), file.begin() + static_cast<long>(chunk));
  // The two pieces cover the data without gap or overlap: 100 bytes split at 40 give 0 to 39 and
  // 40 to 99. The split must not lie past the chunk's length, as the second count is unsigned and
  // would wrap.
  for (const auto& [from, count] : {std::pair{std::size_t{0}, at}, std::pair{at, length - at}}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(count >> shift));
    out.insert(out.end(), type, type + 4);
    const auto data = file.begin() + static_cast<long>(chunk + 8 + from);
    out.insert(out.end(), data, data + static_cast<long>(count));
    out.insert(out.end(), 4, 0);
  }
  // Carries on behind the old chunk, whose length, type and CRC are the 12 bytes beyond its data.
  // The new file is 12 bytes longer than the old one, for the second chunk's own length, type and
  // CRC.
  out.insert(out.end(), file.begin() + static_cast<long>(chunk + 12 + length), file.end());
  return out;
}

TEST(ImageHeaderJng, ItsJpegIsReadFromItsOneJdatChunkWithTheJpegsRules) {
  const vell::tools::RgbaImage image = fixtures::pattern(8, 8);
  auto read = [](const std::vector<std::uint8_t>& file) {
    EncodedBytes source{std::span<const std::uint8_t>(file)};
    return jng(source.all(), k_limits);
  };
  // The allowance is that of a JPEG read by itself: 1024 x 1024 pixels on an 8x8 picture pass, one
  // row more does not, and a thumbnail inside a thumbnail counts with it.
  const Declared plain = read(fixtures::jng_with_thumbnail_of(image, {1024, 1024}));
  EXPECT_EQ(plain.kind, Declared::Kind::size);
  EXPECT_EQ(plain.size.width, 8u);
  EXPECT_EQ(read(fixtures::jng_with_thumbnail_of(image, {1024, 1025})).kind, Declared::Kind::excess);
  EXPECT_EQ(read(fixtures::jng_with_thumbnail_of(image, {512, 1024}, true)).kind, Declared::Kind::size);
  EXPECT_EQ(read(fixtures::jng_with_thumbnail_of(image, {512, 1025}, true)).kind, Declared::Kind::excess);
  // JHDR declares the JPEG's own size: an alpha channel is decoded at JHDR's.
  EXPECT_EQ(read(fixtures::jng_with_alpha_of(image)).kind, Declared::Kind::size);
  // The alpha channel is declared one row and then one column off the picture. A difference in
  // either side must be refused.
  EXPECT_EQ(read(fixtures::jng_with_alpha_of(image, {8, 9})).kind, Declared::Kind::excess);
  EXPECT_EQ(read(fixtures::jng_with_alpha_of(image, {9, 8})).kind, Declared::Kind::excess);
  // A JPEG in two chunks could hide scans or thumbnails from a reader of the first, wherever
  // it is split: before its frame, or in its entropy-coded data.
  const std::vector<std::uint8_t> whole = fixtures::jng_with_thumbnail_of(image);
  // Both positions count from the start of the JDAT data, so the second, worked out from the
  // length of the whole file, relies on the data reaching that far.
  for (const std::size_t at : {std::size_t{40}, whole.size() - 100}) {
    const Declared split = read(with_split_jdat(whole, at));
    EXPECT_EQ(split.kind, Declared::Kind::excess) << at;
    EXPECT_EQ(split.excess_text(), "a JPEG in 2 JDAT chunks; a JNG holds it in one");
  }
  // A JDAT chunk that ends inside the JPEG's header cannot be read.
  std::vector<std::uint8_t> cut = whole;
  ASSERT_GT(cut.size(), 40u);
  // The signature takes 8 bytes and JHDR 28, so JDAT's length is at 36 to 39. Set to 40, it leaves
  // the rest of the JPEG outside the chunk, and the reader must not go on into it.
  cut[36] = cut[37] = 0, cut[38] = 0, cut[39] = 40;  // JDAT's length, past SOI and into APP1
  EXPECT_EQ(read(cut).kind, Declared::Kind::unreadable);
}

// ---- PNG ------------------------------------------------------------------------------------

TEST(ImageHeaderPng, AtMost64CompressedTextAndProfileChunks) {
  const vell::tools::RgbaImage image = fixtures::pattern(4, 2);
  // The two files differ only in the number of chunks, so the count is what turns the second into
  // an excess.
  for (const auto& [chunks, kind] : {std::pair{64, Declared::Kind::size}, std::pair{65, Declared::Kind::excess}}) {
    SCOPED_TRACE(chunks);
    const std::vector<std::uint8_t> file = fixtures::png_with_compressed_text_of(image, chunks, 1000);
    EncodedBytes source{std::span<const std::uint8_t>(file)};
    const Declared d = png(source.all(), k_limits);
    EXPECT_EQ(d.kind, kind) << d.excess_text();
    if (kind == Declared::Kind::size) {
      EXPECT_EQ(d.size.width, 4u);
    }
  }
}

// ---- Sun raster -----------------------------------------------------------------------------

TEST(ImageHeaderRas, RunLengthDataHasThreeBytesForEvery256BytesOfPixels) {
  // 512 rows of 1,536 bytes: 786,432 bytes, at least 9,216 of runs.
  std::vector<std::uint8_t> file = fixtures::ras_of(fixtures::pattern(4, 2), {512, 512});
  // The row of figures works out as 786432 / 256 = 3072 runs, of 3 bytes each: 9216. The second
  // turn takes away the last of these bytes.
  for (const auto& [data, kind] : {std::pair{9216u, Declared::Kind::size}, std::pair{9215u, Declared::Kind::excess}}) {
    SCOPED_TRACE(data);
    // Keeps the 32 bytes of header and sets the length of the data behind them, filling with zeros
    // where the fixture's own data is shorter.
    file.resize(32 + data);
    EncodedBytes source{std::span<const std::uint8_t>(file)};
    const Declared d = ras(source.all(), k_limits);
    EXPECT_EQ(d.kind, kind) << d.excess_text();
    if (kind == Declared::Kind::size) {
      EXPECT_EQ(d.size.height, 512u);
    }
  }
}

}  // namespace
