#pragma once
// qui: the widget toolkit that lays out and draws the user interface over the world.
//
// Sections: primitives.

#include <variant>

#include "common/colour.hpp"
#include "common/rectangle.hpp"
#include "text.hpp"

namespace vell::qui {

// ---------------------------------------------------------------------------------------------
// Primitives: what the widgets draw, in window pixels (y downwards)

// The glyph of `key`, tinted `colour`.
struct PrimitiveGlyph {
  common::Colour colour;
  text::GlyphKey key;
};

// A filled rectangle (alternative 0) or a glyph (alternative 1).
using PrimitiveContent = std::variant<common::Colour, PrimitiveGlyph>;

struct Primitive {
  common::PixelRectangle rectangle;       // where it lies
  PrimitiveContent content;               // what it shows
  common::PixelRectangle clip_rectangle;  // only the part inside is drawn
};

}  // namespace vell::qui
