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

}  // namespace
