/*
 * Computes rectangle overlaps and texture coordinates edge by edge.
 */
#include "common/rectangle.hpp"

#include <algorithm>

namespace vell::common {

PixelRectangle PixelRectangle::minimum(PixelRectangle other) const noexcept {
  // Spans 0..4 and 6..9 give 6..4, so width -2 marks no overlap.
  return {std::max(x0, other.x0), std::min(x1, other.x1), std::max(y0, other.y0), std::min(y1, other.y1)};
}

UvRectangle UvRectangle::from_PixelRectangle(PixelRectangle pixel_rectangle, std::int32_t span) noexcept {
  // Integer division would turn 16 / 64 into 0, not 0.25.
  const auto s = static_cast<float>(span);
  return {static_cast<float>(pixel_rectangle.x0) / s, static_cast<float>(pixel_rectangle.x1) / s,
          static_cast<float>(pixel_rectangle.y0) / s, static_cast<float>(pixel_rectangle.y1) / s};
}

}  // namespace vell::common
