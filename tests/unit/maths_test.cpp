/*
 * Checks the vector and matrix types, the pixel and UV rectangles and the colour comparison
 * against results worked out by hand or with the standard maths functions. The tests share no
 * state, so they can run in any order or alone. Results that must come out exactly are compared
 * with ==, while the rotation checks against sine and cosine allow a small tolerance.
 */
#include "maths.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "common/colour.hpp"
#include "common/rectangle.hpp"

using namespace vell::maths;
using vell::common::Colour;
using vell::common::PixelRectangle;
using vell::common::UvRectangle;

namespace {

void expect_near(V4f32 actual, V4f32 expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-6f);
  EXPECT_NEAR(actual.y, expected.y, 1e-6f);
  EXPECT_NEAR(actual.z, expected.z, 1e-6f);
  EXPECT_NEAR(actual.w, expected.w, 1e-6f);
}

// Compares with no tolerance. -0.0f equals 0.0f here, so a negated sine of zero still matches the
// identity, and a NaN in either matrix gives false.
bool equal(const M4f32& a, const M4f32& b) {
  auto same = [](V4f32 u, V4f32 v) { return u.x == v.x && u.y == v.y && u.z == v.z && u.w == v.w; };
  return same(a.c0, b.c0) && same(a.c1, b.c1) && same(a.c2, b.c2) && same(a.c3, b.c3);
}

TEST(Maths, RotationsOfTheViewDirectionComeOutAsTheCameraNeeds) {
  // The products dot each stored column with the vector, so rotation_y turns -z toward +x.
  for (float r : {0.0f, 0.3f, -1.2f, 1.5707964f, 3.0f, -6.0f}) {
    SCOPED_TRACE(r);
    const V4f32 ahead{0, 0, -1, 0};
    expect_near(M4f32::rotation_y(r).mult_V4f32(ahead), {std::sin(r), 0, -std::cos(r), 0});
    expect_near(M4f32::rotation_x(r).mult_V4f32(ahead), {0, -std::sin(r), -std::cos(r), 0});
    // For r = 1.5707964 this gives about (-3, 2, 1). y takes no part in the turn, so it must come
    // through unchanged, bit for bit.
    const V3f32 moved = M3f32::rotation_y(r).mult_V3f32({1.0f, 2.0f, 3.0f});
    EXPECT_NEAR(moved.x, std::cos(r) * 1.0f - std::sin(r) * 3.0f, 1e-5f);
    EXPECT_EQ(moved.y, 2.0f);
    EXPECT_NEAR(moved.z, std::sin(r) * 1.0f + std::cos(r) * 3.0f, 1e-5f);
  }
}

TEST(Maths, RotationsByZeroAreTheIdentity) {
  EXPECT_TRUE(equal(M4f32::rotation_x(0), M4f32::IDENTITY));
  EXPECT_TRUE(equal(M4f32::rotation_y(0), M4f32::IDENTITY));
  EXPECT_EQ(M4f32::IDENTITY.c0.x, 1.0f);
  EXPECT_EQ(M4f32::IDENTITY.c3.w, 1.0f);
  EXPECT_EQ(M4f32::IDENTITY.c3.x, 0.0f);
}

TEST(Maths, MatrixMemoryIsColumnMajorWithComponentsInOrder) {
  // The angle must have a non-zero sine: sin 0.5 is about 0.479, so the signs of floats 2 and 8
  // tell this matrix from its transpose. Component row of column c sits at float 4c + row.
  const M4f32 m = M4f32::rotation_y(0.5f);
  float raw[16];
  static_assert(sizeof raw == sizeof m);
  std::memcpy(raw, &m, sizeof raw);
  EXPECT_EQ(raw[0], m.c0.x);
  EXPECT_EQ(raw[2], m.c0.z);  // -sin r
  EXPECT_EQ(raw[8], m.c2.x);  // sin r
  EXPECT_EQ(raw[15], 1.0f);
  EXPECT_LT(raw[2], 0.0f);
  EXPECT_GT(raw[8], 0.0f);

  const M3f32 r3 = M3f32::rotation_y(0.5f);
  float raw3[9];
  static_assert(sizeof raw3 == sizeof r3);
  std::memcpy(raw3, &r3, sizeof raw3);
  EXPECT_EQ(raw3[3], 0.0f);
  EXPECT_EQ(raw3[4], 1.0f);  // c1.y sits at float 4: packed columns
  EXPECT_EQ(raw3[6], std::sin(0.5f));
}

TEST(Maths, VectorOperations) {
  EXPECT_EQ((V2f32{1, 2}.add({3, 4}).x), 4.0f);
  EXPECT_EQ((V3f32{1, 2, 3}.mult_s(2).z), 6.0f);
  EXPECT_EQ((V3f32{1, 2, 3}.dot({4, 5, 6})), 32.0f);
  EXPECT_EQ((V4f32{1, 2, 3, 4}.dot({1, 1, 1, 1})), 10.0f);
  const V2f32 n2 = V2f32{3, 4}.normalise();
  EXPECT_FLOAT_EQ(n2.x, 0.6f);
  EXPECT_FLOAT_EQ(n2.y, 0.8f);
  // The length is 5, and -5 times the float nearest 1/5 rounds to exactly -1, so == holds.
  const V3f32 n3 = V3f32{0, 0, -5}.normalise();
  EXPECT_EQ(n3.z, -1.0f);
  EXPECT_EQ(n3.x, 0.0f);
  // One division, then a multiplication: 1/3 times each component, not each divided by 3.
  const V3f32 n = V3f32{1, 2, 2}.normalise();
  const float inverse = 1.0f / 3.0f;
  EXPECT_EQ(n.x, 1.0f * inverse);
  EXPECT_EQ(n.y, 2.0f * inverse);
}

TEST(Maths, NormalisingZeroGivesNan) {
  // The length is 0, so its inverse is infinite and 0 times infinity is NaN. Code that may hold a
  // zero vector has to test for it before the call.
  const V3f32 n = V3f32{0, 0, 0}.normalise();
  EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.z));
}

TEST(Rectangle, IntersectionWidthHeightAndDimensions) {
  struct Case {
    PixelRectangle a, b, expected;
    int width, height;
  };
  // Edges are listed x0, x1, y0, y1. The result takes the larger lower edge and the smaller upper
  // edge: in the first case x runs from max(0, 5) = 5 to min(10, 20) = 10. A negative width or
  // height therefore means no overlap.
  const Case cases[] = {
      {{0, 10, 0, 10}, {5, 20, 2, 8}, {5, 10, 2, 8}, 5, 6},
      {{0, 10, 0, 10}, {20, 30, 0, 10}, {20, 10, 0, 10}, -10, 10},  // disjoint: not normalised
      {{-5, 5, -5, 5}, {0, 800, 0, 600}, {0, 5, 0, 5}, 5, 5},
  };
  for (const Case& c : cases) {
    const PixelRectangle m = c.a.minimum(c.b);
    EXPECT_EQ(m.x0, c.expected.x0);
    EXPECT_EQ(m.x1, c.expected.x1);
    EXPECT_EQ(m.y0, c.expected.y0);
    EXPECT_EQ(m.y1, c.expected.y1);
    EXPECT_EQ(m.width(), c.width);
    EXPECT_EQ(m.height(), c.height);
    EXPECT_EQ(m.to_PixelDimensions().width, c.width);
    EXPECT_EQ(m.to_PixelDimensions().height, c.height);
  }
}

TEST(Rectangle, UvFromPixelsDividesBySpan) {
  // 16 / 256 = 0.0625 and 32 / 256 = 0.125 are exact in binary, which is why == is enough.
  const UvRectangle uv = UvRectangle::from_PixelRectangle({16, 32, 0, 16}, 256);
  EXPECT_EQ(uv.x0, 0.0625f);
  EXPECT_EQ(uv.x1, 0.125f);
  EXPECT_EQ(uv.y0, 0.0f);
  EXPECT_EQ(uv.y1, 0.0625f);
}

TEST(Colour, EqualsComparesAsFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Comparing the bytes would get the first and last checks wrong: the two zeros differ in their
  // sign bit, and a NaN has the same bytes as itself. There is no tolerance either, so 1e-30f
  // counts as a difference.
  EXPECT_TRUE((Colour{0, 0, 0, 0}.equals({-0.0f, 0, -0.0f, 0})));
  EXPECT_FALSE((Colour{0, 0, 0, 0}.equals({0, 0, 0, 1e-30f})));
  const Colour with_nan{nan, 0, 0, 0};
  EXPECT_FALSE(with_nan.equals(with_nan));
}

}  // namespace
