#pragma once
// An RGBA colour, four floats from 0 to 1, in the order the UI shaders read.

#include <cstddef>

namespace vell::common {

struct Colour {
  float r, g, b, a;

  // Float comparison: +0 equals -0, and a NaN equals nothing (itself included).
  constexpr bool equals(Colour other) const noexcept {
    return r == other.r && g == other.g && b == other.b && a == other.a;
  }
};

static_assert(sizeof(Colour) == 16 && offsetof(Colour, g) == 4 && offsetof(Colour, b) == 8 &&
              offsetof(Colour, a) == 12);

}  // namespace vell::common
