#pragma once
// Value types of vectors and matrices, with the exact layouts the shaders read.
//
// All plain values: no allocation, no failure. Matrices are stored by columns; a product of
// a matrix with a vector dots each stored column with the vector (so it computes the
// transpose of the column-major matrix times the vector, which the camera's formulas assume).
// Vectors are built by aggregate initialisation in component order: V3f32{x, y, z}.

#include <cstddef>
#include <cstdint>

namespace vell::maths {

struct V2f32 {
  float x, y;

  V2f32 add(V2f32 other) const noexcept { return {x + other.x, y + other.y}; }
  V2f32 mult_s(float scalar) const noexcept { return {x * scalar, y * scalar}; }
  float dot(V2f32 other) const noexcept { return x * other.x + y * other.y; }
  V2f32 normalise() const noexcept;
};

// On its own or in an ordinary record a V3f32 takes a 16-byte slot (the last 4 bytes carry
// nothing). Packed records (M3f32, the camera's GPU block) hold PackedV3f32 instead.
struct alignas(16) V3f32 {
  float x, y, z;

  V3f32 add(V3f32 other) const noexcept { return {x + other.x, y + other.y, z + other.z}; }
  V3f32 mult_s(float scalar) const noexcept { return {x * scalar, y * scalar, z * scalar}; }
  float dot(V3f32 other) const noexcept { return x * other.x + y * other.y + z * other.z; }
  V3f32 normalise() const noexcept;
};

// A V3f32 at exactly its 12 bytes, for packed records.
struct PackedV3f32 {
  float x, y, z;

  constexpr PackedV3f32() noexcept : x(0), y(0), z(0) {}
  constexpr PackedV3f32(float x_, float y_, float z_) noexcept : x(x_), y(y_), z(z_) {}
  constexpr PackedV3f32(V3f32 v) noexcept : x(v.x), y(v.y), z(v.z) {}
  constexpr V3f32 unpacked() const noexcept { return {x, y, z}; }
};

struct V4f32 {
  float x, y, z, w;

  float dot(V4f32 other) const noexcept { return x * other.x + y * other.y + z * other.z + w * other.w; }
};

struct V2i32 {
  std::int32_t x, y;
};

struct M3f32 {
  PackedV3f32 c0, c1, c2;

  static M3f32 rotation_y(float radians) noexcept;
  V3f32 mult_V3f32(V3f32 other) const noexcept;
};

struct M4f32 {
  V4f32 c0, c1, c2, c3;

  static const M4f32 IDENTITY;

  static M4f32 rotation_x(float radians) noexcept;
  static M4f32 rotation_y(float radians) noexcept;
  V4f32 mult_V4f32(V4f32 other) const noexcept;
};

inline constexpr M4f32 M4f32::IDENTITY{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

static_assert(sizeof(V2f32) == 8 && offsetof(V2f32, y) == 4);
static_assert(sizeof(V3f32) == 16 && alignof(V3f32) == 16);
static_assert(offsetof(V3f32, x) == 0 && offsetof(V3f32, y) == 4 && offsetof(V3f32, z) == 8);
static_assert(sizeof(PackedV3f32) == 12 && alignof(PackedV3f32) == 4);
static_assert(sizeof(V4f32) == 16 && offsetof(V4f32, w) == 12);
static_assert(sizeof(V2i32) == 8 && offsetof(V2i32, y) == 4);
static_assert(sizeof(M3f32) == 36 && offsetof(M3f32, c1) == 12 && offsetof(M3f32, c2) == 24);
static_assert(sizeof(M4f32) == 64 && offsetof(M4f32, c1) == 16 && offsetof(M4f32, c2) == 32 &&
              offsetof(M4f32, c3) == 48);

}  // namespace vell::maths
