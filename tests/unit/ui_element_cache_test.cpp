// UI elements without a device: primitives turned into elements against a hand-made atlas, and
// the 128-byte instance records they pack into, bit for bit.

#include "ui_element_cache.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocator.hpp"

namespace vell::ui_element_cache {
namespace {

using common::Colour;
using common::PixelRectangle;
using common::UvRectangle;
using qrend::UiElementInstance;

// ---------------------------------------------------------------------------------------------
// Instance records

struct InstanceCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the suite and hold
  // only characters that GoogleTest accepts there.
  const char* name;
  maths::V2i32 viewport;
  // Rectangles are written x0, x1, y0, y1, not as corner pairs; the placement comes first and the
  // clip rectangle after the colour.
  UiElement element;
  UiElementInstance expected;
};

class InstanceBytesTest : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(InstanceBytesTest, PacksBitForBit) {
  const InstanceCase& c = GetParam();
  const UiElementInstance actual = c.element.to_UiElementInstance(c.viewport);
  // 32 words are the full 128 bytes: 16 for the transform, 4 each for the UV rectangle, colour and
  // clip rectangle, one each for the texture index and mode, and 2 of padding. Compared as
  // integers, -0.0f and 0.0f differ, which a float comparison would let pass.
  std::uint32_t got[32];
  std::uint32_t want[32];
  std::memcpy(got, &actual, sizeof got);
  std::memcpy(want, &c.expected, sizeof want);
  // Word by word, so a sign of zero or the padding shows where it differs.
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(got[i], want[i]) << "word " << i << ": " << std::bit_cast<float>(got[i]) << " instead of "
                               << std::bit_cast<float>(want[i]);
}

constexpr UvRectangle k_whole_image{0.0f, 1.0f, 0.0f, 1.0f};
constexpr Colour k_teal{0.25f, 0.5f, 0.75f, 1.0f};

// The record as written out by hand; the padding is zero.
UiElementInstance record(maths::M4f32 transform, UvRectangle uv, Colour colour, UiElementInstance::ClipRectangle clip,
                         std::uint32_t texture_index, std::uint32_t mode) {
  // The braces zero whatever no line below assigns, and the test compares those words too.
  UiElementInstance r{};
  r.transform = transform;
  r.uv_rectangle = uv;
  r.colour = colour;
  r.clip_rectangle = clip;
  r.texture_index = texture_index;
  r.mode = mode;
  return r;
}

// Each transform is listed column by column: the size on the diagonal, the centre in the last
// column. In the last case x runs from 2 * -400 / 800 - 1 = -2 to 2 * 1200 / 800 - 1 = 2, so size
// 4 and centre 0; y runs from -0.5 to 1, so size 1.5 and centre 0.25. The two numbers that end a
// record are the texture index and the mode, 0 for Colour and 1 for Glyph.
INSTANTIATE_TEST_SUITE_P(
    Records, InstanceBytesTest,
    ::testing::Values(
        // Corners (-1, -1) and (0, 0): centre (-0.5, -0.5), size (1, 1); the zero sine's
        // products are -0 in column 0 and +0 in column 1.
        InstanceCase{"WorkedExample",
                     {800, 600},
                     {{0, 400, 0, 300}, k_whole_image, k_teal, {0, 800, 0, 600}, UiElementMode::Colour, 0},
                     record({{1.0f, -0.0f, 0, 0}, {0.0f, 1.0f, 0, 0}, {0, 0, 1, 0}, {-0.5f, -0.5f, 0, 1}},
                            k_whole_image, k_teal, {0.0f, 800.0f, 0.0f, 600.0f}, 0, 0)},
        InstanceCase{
            "WholeWindowGlyph",
            {800, 600},
            {{0, 800, 0, 600},
             {0.0390625f, 0.078125f, 0.0f, 0.046875f},
             {1, 1, 1, 1},
             {0, 800, 0, 600},
             UiElementMode::Glyph,
             5},
            record({{2.0f, -0.0f, 0, 0}, {0.0f, 2.0f, 0, 0}, {0, 0, 1, 0}, {0.0f, 0.0f, 0, 1}},
                   {0.0390625f, 0.078125f, 0.0f, 0.046875f}, {1, 1, 1, 1}, {0.0f, 800.0f, 0.0f, 600.0f}, 5, 1)},
        // x1 < x0 and y1 < y0: negative sizes, and the zero products change sign with them.
        InstanceCase{"FlippedPlacement",
                     {800, 600},
                     {{400, 0, 300, 0}, k_whole_image, k_teal, {0, 800, 0, 600}, UiElementMode::Colour, 0},
                     record({{-1.0f, 0.0f, 0, 0}, {-0.0f, -1.0f, 0, 0}, {0, 0, 1, 0}, {-0.5f, -0.5f, 0, 1}},
                            k_whole_image, k_teal, {0.0f, 800.0f, 0.0f, 600.0f}, 0, 0)},
        // Nothing is clamped: outside the viewport lies outside [-1, 1]; clip integers as they are.
        InstanceCase{"OutsideTheViewport",
                     {800, 600},
                     {{-400, 1200, 150, 600}, k_whole_image, k_teal, {-5, 805, 10, 20}, UiElementMode::Colour, 0},
                     record({{4.0f, -0.0f, 0, 0}, {0.0f, 1.5f, 0, 0}, {0, 0, 1, 0}, {0.0f, 0.25f, 0, 1}}, k_whole_image,
                            k_teal, {-5.0f, 805.0f, 10.0f, 20.0f}, 0, 0)}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Pixel 200 of 800 maps to 2 * 200 / 800 - 1 = -0.5, and y keeps growing downwards, so pixel row 0
// is -1. origin() is the centre of the rectangle, not a corner. The expected values are exact in
// binary, so no tolerance is needed.
TEST(NdcRectangleTest, CornersCentreAndSizeFollowPixelY) {
  const NdcRectangle ndc = NdcRectangle::from_PixelRectangle({200, 600, 0, 150}, {800, 600});
  EXPECT_EQ(ndc.x0, -0.5f);
  EXPECT_EQ(ndc.y0, -1.0f);  // the top edge
  EXPECT_EQ(ndc.x1, 0.5f);
  EXPECT_EQ(ndc.y1, -0.5f);
  EXPECT_EQ(ndc.origin().x, 0.0f);
  EXPECT_EQ(ndc.origin().y, -0.75f);
  EXPECT_EQ(ndc.dimensions().x, 1.0f);
  EXPECT_EQ(ndc.dimensions().y, 0.5f);
}

// ---------------------------------------------------------------------------------------------
// Primitives to elements

class ConvertPrimitivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Atlas locations are divided by this span to give UV coordinates. A power of two keeps the
    // quotients exact, which the comparison with == relies on.
    atlas_.bitmap_span = 256;
    // A made-up id that no device has issued; glyph elements must carry it as their texture index.
    atlas_.gpu_image_id = qrend::GpuImageId{7};
    MUST(atlas_.glyph_locations.insert_or_assign(key('A'), PixelRectangle{10, 20, 0, 12}));
    MUST(atlas_.glyph_locations.insert_or_assign(key('B'), PixelRectangle{0, 7, 12, 30}));
  }
  // The members' destructors run only after TearDown, so the cache and atlas must give back their
  // blocks here, before deinit() reports whether any are left.
  void TearDown() override {
    cache_.destroy();
    atlas_.destroy();
    EXPECT_FALSE(allocator_.deinit()) << "blocks leaked";
  }
  // Atlas entries and glyph primitives both get their keys here, so they match whenever the
  // character is the same.
  static text::GlyphKey key(char32_t c) { return text::GlyphKey{text::FontFaceId{0}, 20, c}; }
  // The rectangle is the place on screen, not in the atlas; the clip rectangle is the same for
  // every glyph made here.
  static qui::Primitive glyph(char32_t c, PixelRectangle at, Colour colour) {
    return qui::Primitive{at, qui::PrimitiveGlyph{colour, key(c)}, {0, 800, 0, 600}};
  }

  // Declared first because the atlas and cache are constructed with it, and so destroyed after
  // them.
  GeneralPurposeAllocator allocator_;
  text::GlyphAtlas atlas_{allocator_};
  UiElementCache cache_{allocator_, {}};  // no buffer: conversion does not touch it
};

bool same(const PixelRectangle& a, const PixelRectangle& b) {
  return a.x0 == b.x0 && a.x1 == b.x1 && a.y0 == b.y0 && a.y1 == b.y1;
}
bool same(const UvRectangle& a, const UvRectangle& b) {
  return a.x0 == b.x0 && a.x1 == b.x1 && a.y0 == b.y0 && a.y1 == b.y1;
}

// Six primitives give five elements in the same order, since the space has no atlas entry. The
// first glyph is placed at 11 by 15 pixels although its atlas location is 10 by 12: placement
// passes through unchanged and only the UV rectangle comes from the atlas.
TEST_F(ConvertPrimitivesTest, GlyphsTakeTheirAtlasLocationAndUnplacedOnesAreDropped) {
  const Colour red{1, 0, 0, 1};
  const Colour white{1, 1, 1, 0.5f};
  const std::vector<qui::Primitive> primitives = {
      {{0, 100, 0, 50}, red, {0, 90, 0, 40}},  glyph('A', {5, 16, 3, 18}, white),
      glyph(' ', {16, 16, 18, 18}, white),                                        // a space: no pixels, no location
      glyph('B', {21, 28, 0, 18}, red),        glyph('A', {40, 51, 3, 18}, red),  // the same glyph again, elsewhere
      {{1, 2, 3, 4}, white, {0, 800, 0, 600}},
  };
  ASSERT_TRUE(cache_.convert_primitives(primitives, atlas_).has_value());

  struct Expected {
    PixelRectangle placement;
    UvRectangle uv;
    Colour colour;
    PixelRectangle clip;
    UiElementMode mode;
    // 7 is the atlas image id set in SetUp; plain rectangles get 0 along with the whole-image UV
    // rectangle.
    std::uint32_t texture_index;
  } expected[] = {
      {{0, 100, 0, 50}, {0, 1, 0, 1}, red, {0, 90, 0, 40}, UiElementMode::Colour, 0},
      // Location / 256: 10, 20, 0 and 12 pixels.
      {{5, 16, 3, 18}, {0.0390625f, 0.078125f, 0.0f, 0.046875f}, white, {0, 800, 0, 600}, UiElementMode::Glyph, 7},
      {{21, 28, 0, 18}, {0.0f, 0.02734375f, 0.046875f, 0.1171875f}, red, {0, 800, 0, 600}, UiElementMode::Glyph, 7},
      {{40, 51, 3, 18}, {0.0390625f, 0.078125f, 0.0f, 0.046875f}, red, {0, 800, 0, 600}, UiElementMode::Glyph, 7},
      {{1, 2, 3, 4}, {0, 1, 0, 1}, white, {0, 800, 0, 600}, UiElementMode::Colour, 0},
  };
  // Stops the test on a wrong count, as the loop below indexes both lists by the same position.
  ASSERT_EQ(cache_.ui_elements.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(testing::Message() << "element " << i);
    const UiElement& e = cache_.ui_elements[i];
    EXPECT_TRUE(same(e.placement, expected[i].placement));
    EXPECT_TRUE(same(e.uv_rectangle, expected[i].uv));
    EXPECT_TRUE(e.colour.equals(expected[i].colour));
    EXPECT_TRUE(same(e.clip_rectangle, expected[i].clip));
    EXPECT_EQ(e.mode, expected[i].mode);
    EXPECT_EQ(e.texture_index, expected[i].texture_index);
  }

  // The next frame starts from nothing.
  ASSERT_TRUE(cache_.convert_primitives({}, atlas_).has_value());
  EXPECT_TRUE(cache_.ui_elements.empty());
}

TEST_F(ConvertPrimitivesTest, AnElementThatCannotBeAppendedIsOutOfMemory) {
  // The glyph must be one the atlas holds: an unplaced one would be dropped and nothing appended.
  // This vector uses the standard allocator, so the failure switch does not reach it.
  const std::vector<qui::Primitive> primitives = {glyph('A', {0, 1, 0, 1}, {1, 1, 1, 1})};
  allocator_.fail_all_allocations(true);
  auto converted = cache_.convert_primitives(primitives, atlas_);
  // Switched back before the assertions, so that an early return from one cannot leave the
  // allocator failing.
  allocator_.fail_all_allocations(false);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace vell::ui_element_cache
