// Image headers read from their bytes: the byte windows, and each format's reader at the edges
// of its rules (the last value a true file may hold, and the first refused).

#include "qrend/image_header.hpp"

#include <string>
#include <utility>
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

Declared tiff_declares(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return tiff(source.all(), k_limits);
}

// Classic and BigTIFF, each in both byte orders.
constexpr std::pair<bool, bool> k_tiff_forms[] = {{false, false}, {true, false}, {false, true}, {true, true}};

TEST(ImageHeaderTiff, ATileMayReachItsImageRoundedUpToSixteenOr1024AndNoFurther) {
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
      ASSERT_EQ(d.kind, Declared::Kind::size);
      EXPECT_EQ(d.size.width, c.width);
      EXPECT_EQ(d.size.height, c.height);
    }
}

constexpr std::pair<fixtures::TiffThumbnail, const char*> k_thumbnail_places[] = {
    {fixtures::TiffThumbnail::after_exif, " after EXIF"},
    {fixtures::TiffThumbnail::sub_ifd, " in a SubIFD"},
    {fixtures::TiffThumbnail::photoshop_raw, " raw in Photoshop's resources"},
    {fixtures::TiffThumbnail::photoshop_jpeg, " JPEG in Photoshop's resources"},
};

TEST(ImageHeaderTiff, AThumbnailFreeImageDecodesIsNoLargerThanItsImageNorTiledBeyondIt) {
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
        EXPECT_EQ(d.size.width, 40u);
        EXPECT_EQ(d.size.height, 33u);
      }
}

// A size past the limits is returned as it is, for the size check to refuse, whatever its
// tiles; a file cut in its header or IFD is unreadable, as it is to FreeImage.
TEST(ImageHeaderTiff, ASizeOutOfRangeIsReturnedAndACutHeaderIsUnreadable) {
  const Declared wide_declared =
      tiff_declares(fixtures::tiff_of(fixtures::pattern(20000, 1), {.tile = {32768, 32768}}));
  EXPECT_EQ(wide_declared.kind, Declared::Kind::size);
  EXPECT_EQ(wide_declared.size.width, 20000u);

  const std::vector<std::uint8_t> file = fixtures::tiff_of(fixtures::pattern(5, 3), {.big_tiff = true});
  for (const std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{15}, std::size_t{40}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(tiff_declares({file.begin(), file.begin() + static_cast<long>(size)}).kind, Declared::Kind::unreadable);
  }
  std::vector<std::uint8_t> mixed_order = file;
  mixed_order[1] = 'M';  // "IM" is no byte order
  EXPECT_EQ(tiff_declares(mixed_order).kind, Declared::Kind::unreadable);
}

// ---- OpenEXR --------------------------------------------------------------------------------

// ---- TGA ------------------------------------------------------------------------------------

}  // namespace
