#pragma once
// Rectangles in window pixels (y downward, right and bottom edges exclusive) and in texture
// coordinates, both with their components in the order x0, x1, y0, y1.

#include <cstddef>
#include <cstdint>

#include "common/dimensions.hpp"

namespace vell::common {

struct PixelRectangle {
  std::int32_t x0, x1, y0, y1;

  constexpr std::int32_t width() const noexcept { return x1 - x0; }
  constexpr std::int32_t height() const noexcept { return y1 - y0; }
  // The intersection, not normalised: disjoint rectangles give a negative width or height.
  PixelRectangle minimum(PixelRectangle other) const noexcept;
  constexpr PixelDimensions to_PixelDimensions() const noexcept { return {width(), height()}; }
};

struct UvRectangle {
  float x0, x1, y0, y1;

  // Each pixel coordinate divided by the side of the square texture.
  static UvRectangle from_PixelRectangle(PixelRectangle pixel_rectangle, std::int32_t span) noexcept;
};

static_assert(sizeof(PixelRectangle) == 16 && offsetof(PixelRectangle, x1) == 4 && offsetof(PixelRectangle, y0) == 8 &&
              offsetof(PixelRectangle, y1) == 12);
static_assert(sizeof(UvRectangle) == 16 && offsetof(UvRectangle, x1) == 4 && offsetof(UvRectangle, y0) == 8 &&
              offsetof(UvRectangle, y1) == 12);

}  // namespace vell::common
