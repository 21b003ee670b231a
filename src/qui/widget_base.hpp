#pragma once
// qui/widget_base: the state every widget shares, held in its store slot (placement, underlay
// colour, name, span constraints, cached sizes), and what the store draws for any widget by
// itself: the underlay and, while the debug overlay is on, the widget's name in place of its
// content.
//
// The store calls these in its per-frame passes, slot by slot: collect_glyph_keys (names, only
// while the overlay is on), then emit_primitives_underlay and either the kind's own content or
// emit_name_text_primitives. Nothing here allocates but the appends to the frame's lists.

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <variant>
#include <vector>

#include "common/colour.hpp"
#include "common/dimensions.hpp"
#include "common/rectangle.hpp"

namespace vell::text {
struct GlyphCache;
}  // namespace vell::text

namespace vell::qui {

struct Primitive;
class GlyphKeySet;

// ---------------------------------------------------------------------------------------------
// Span constraints: how one axis of a widget is sized

struct Pixels {
  std::int32_t pixels = 0;
};
// A fraction of the parent's width (or height), truncated toward zero. Either axis may use
// either measure.
struct ParentWidth {
  float fraction = 0.0f;
};
struct ParentHeight {
  float fraction = 0.0f;
};
// Whatever the widget kind's calculate_minimum_dimensions answers for that axis.
struct ImplementationDefined {};

using SpanConstraint = std::variant<Pixels, ParentWidth, ParentHeight, ImplementationDefined>;

struct SpanConstraints2d {
  SpanConstraint width;
  SpanConstraint height;
};

// ---------------------------------------------------------------------------------------------
// Widget base

// The name overlay draws in face 0 at this pixel height, with the baseline this far below the
// widget's top edge.
inline constexpr std::int32_t k_name_pixel_height = 20;

struct WidgetBase {
  common::PixelRectangle cached_placement{0, 0, 0, 0};  // window pixels, from the last placement
  common::Colour colour{0.0f, 0.0f, 0.0f, 0.0f};        // underlay; all four 0: none
  std::string_view name;                                // borrowed static text, for the overlay
  SpanConstraints2d span_constraints_2d;
  common::PixelDimensions cached_minimum_dimensions{0, 0};  // written by a kind's own placement
  common::PixelDimensions cached_dimensions{0, 0};          // kept for the kinds; unused here

  // One key per code point of the name (face 0, 20 pixels). An invalid name logs ERROR and
  // gives none; a key that cannot be inserted for want of memory is left out.
  void collect_glyph_keys(GlyphKeySet& destination) const;

  // A rectangle of `colour` over the placement, clipped to it and the viewport; none for the
  // colour (0, 0, 0, 0). A primitive that cannot be appended is dropped.
  void emit_primitives_underlay(std::pmr::vector<Primitive>& destination,
                                common::PixelRectangle viewport_clip_rectangle) const;

  // The name in white glyphs from the placement's top-left corner, clipped to the placement and
  // the viewport. A glyph missing from the cache is skipped without a message; an invalid name
  // logs ERROR and draws nothing.
  void emit_name_text_primitives(std::pmr::vector<Primitive>& destination, const text::GlyphCache& glyph_cache,
                                 common::PixelRectangle viewport_clip_rectangle) const;
};

}  // namespace vell::qui
