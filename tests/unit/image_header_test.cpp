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

// ---- TGA ------------------------------------------------------------------------------------

// ---- WebP -----------------------------------------------------------------------------------

Declared webp_of_bytes(const std::vector<std::uint8_t>& file) {
  EncodedBytes source{std::span<const std::uint8_t>(file)};
  return webp(source.all(), k_limits);
}

TEST(ImageHeaderWebp, AThumbnailHasAtMostAMillionPixelsOrAsManyAsItsImageAndNoThumbnailOfItsOwn) {
  using fixtures::webp_with_thumbnail_of;
  const vell::tools::RgbaImage small = fixtures::pattern(8, 8);
  const vell::tools::RgbaImage large = fixtures::pattern(1100, 1000);  // more than a million pixels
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
      {"with a thumbnail of its own", webp_with_thumbnail_of(small, {}, true), {8, 8}, Declared::Kind::excess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
  for (const auto& [frames, kind] :
       {std::pair{20'000, Declared::Kind::size}, std::pair{20'001, Declared::Kind::excess}}) {
    SCOPED_TRACE(frames);
    const Declared d = webp_of_bytes(fixtures::webp_animation_of(image, frames));
    EXPECT_EQ(d.kind, kind) << d.excess_text();
  }
}

TEST(ImageHeaderWebp, AFileWithoutABitstreamIsUnreadable) {
  std::vector<std::uint8_t> file = fixtures::webp_with_thumbnail_of(fixtures::pattern(8, 8));
  ASSERT_GT(file.size(), 40u);
  file[30] = 'X';  // the bitstream chunk's type, after RIFF, WEBP and VP8X's 18 bytes
  EXPECT_EQ(webp_of_bytes(file).kind, Declared::Kind::unreadable);
  EXPECT_EQ(webp_of_bytes({file.begin(), file.begin() + 20}).kind, Declared::Kind::unreadable);
}

// ---- JNG ------------------------------------------------------------------------------------

TEST(ImageHeaderJng, TheJpegsSizeAndThumbnailAreReadFromTheFirstJdatChunk) {
  const vell::tools::RgbaImage image = fixtures::pattern(8, 8);
  auto read = [](const std::vector<std::uint8_t>& file) {
    EncodedBytes source{std::span<const std::uint8_t>(file)};
    return jng(source.all(), k_limits);
  };
  const Declared plain = read(fixtures::jng_with_thumbnail_of(image, {1024, 1024}));
  EXPECT_EQ(plain.kind, Declared::Kind::size);
  EXPECT_EQ(plain.size.width, 8u);
  EXPECT_EQ(read(fixtures::jng_with_thumbnail_of(image, {1024, 1025})).kind, Declared::Kind::excess);
  EXPECT_EQ(read(fixtures::jng_with_thumbnail_of(image, {}, true)).kind, Declared::Kind::excess);
  // JHDR declares the JPEG's own size: an alpha channel is decoded at JHDR's.
  EXPECT_EQ(read(fixtures::jng_with_alpha_of(image)).kind, Declared::Kind::size);
  EXPECT_EQ(read(fixtures::jng_with_alpha_of(image, {8, 9})).kind, Declared::Kind::excess);
  EXPECT_EQ(read(fixtures::jng_with_alpha_of(image, {9, 8})).kind, Declared::Kind::excess);
  // A JDAT chunk that ends before the JPEG's first scan: its header would run on in the next.
  std::vector<std::uint8_t> split = fixtures::jng_with_thumbnail_of(image);
  ASSERT_GT(split.size(), 40u);
  split[36] = split[37] = 0, split[38] = 0, split[39] = 40;  // JDAT's length, past SOI and into APP1
  EXPECT_EQ(read(split).kind, Declared::Kind::excess);
}

// ---- PNG ------------------------------------------------------------------------------------

TEST(ImageHeaderPng, AtMost64CompressedTextAndProfileChunks) {
  const vell::tools::RgbaImage image = fixtures::pattern(4, 2);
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
  for (const auto& [data, kind] : {std::pair{9216u, Declared::Kind::size}, std::pair{9215u, Declared::Kind::excess}}) {
    SCOPED_TRACE(data);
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
