#pragma once
// A size in pixels.

#include <cstddef>
#include <cstdint>

namespace vell::common {

struct PixelDimensions {
  std::int32_t width;
  std::int32_t height;
};

static_assert(sizeof(PixelDimensions) == 8 && offsetof(PixelDimensions, height) == 4);

}  // namespace vell::common
