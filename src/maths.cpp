/*
 * Normalises vectors and builds and applies rotation matrices, all as pure functions on
 * single-precision values, with angles in radians.
 */
#include "maths.hpp"

#include <cmath>

namespace vell::maths {

namespace {
struct SinCos {
  float sin, cos;
};
// Both in single precision, from the same angle.
SinCos sin_cos(float radians) noexcept { return {std::sin(radians), std::cos(radians)}; }

float dot3(PackedV3f32 a, V3f32 b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }
}  // namespace

// One division, then a multiplication per component.
V2f32 V2f32::normalise() const noexcept { return mult_s(1.0f / std::sqrt(dot(*this))); }
// Needs a non-zero vector: at length 0 the factor is infinite and the components become NaN.
V3f32 V3f32::normalise() const noexcept { return mult_s(1.0f / std::sqrt(dot(*this))); }

// Applied by mult_V3f32 it gives (c*x - s*z, y, s*x + c*z), so a quarter turn takes (0, 0, 1) to
// (-1, 0, 0).
M3f32 M3f32::rotation_y(float radians) noexcept {
  auto [s, c] = sin_cos(radians);
  return {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
}

V3f32 M3f32::mult_V3f32(V3f32 other) const noexcept { return {dot3(c0, other), dot3(c1, other), dot3(c2, other)}; }

M4f32 M4f32::rotation_x(float radians) noexcept {
  auto [s, c] = sin_cos(radians);
  return {{1, 0, 0, 0}, {0, c, s, 0}, {0, -s, c, 0}, {0, 0, 0, 1}};
}

M4f32 M4f32::rotation_y(float radians) noexcept {
  auto [s, c] = sin_cos(radians);
  return {{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {0, 0, 0, 1}};
}

V4f32 M4f32::mult_V4f32(V4f32 other) const noexcept {
  return {c0.dot(other), c1.dot(other), c2.dot(other), c3.dot(other)};
}

}  // namespace vell::maths
