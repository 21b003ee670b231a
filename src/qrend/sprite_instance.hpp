#pragma once
// The GPU record of one sprite: 96 bytes, read by the sprite shaders through the instance
// buffer's device address. Layout is fixed; the static_asserts below hold it in place.

#include <cstddef>
#include <cstdint>

#include "maths.hpp"

namespace vell::qrend {

struct SpriteInstance {
  maths::M4f32 transform;       // column-major: translation * rotation * scale, NDC
  maths::V4f32 uv_rectangle;    // always (0, 0, 1, 1)
  std::uint32_t texture_index;  // GpuImageId index of the sprite's texture
  std::uint32_t reserved[3];    // always zero
};

static_assert(sizeof(SpriteInstance) == 96);
static_assert(offsetof(SpriteInstance, transform) == 0);
static_assert(offsetof(SpriteInstance, uv_rectangle) == 64);
static_assert(offsetof(SpriteInstance, texture_index) == 80);
static_assert(offsetof(SpriteInstance, reserved) == 84);

}  // namespace vell::qrend
