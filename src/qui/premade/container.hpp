#pragma once
// qui/premade/container: a widget kind that lays its children out one after another in one
// direction, at the size they need; the kind of the root widget.
//
// The container owns only its list of handles: its children are widgets of the store in their
// own right, drawn, asked for glyph keys and destroyed by the store's passes, once each. So
// the container itself draws nothing and asks for no glyphs.
//
//   qui::Container container = TRY(qui::Container::from(allocator, children, qui::WidgetLayoutDirection::Down));
//   qui::WidgetId id = TRY(qui_context.widget_store.add_widget(qui_context, std::move(container), base));

#include <memory_resource>
#include <span>
#include <vector>

#include "errors.hpp"
#include "qui.hpp"

namespace vell::qui {

struct Container {
  std::pmr::vector<WidgetId> children;  // in layout order; widgets of the same store
  WidgetLayoutDirection children_layout_direction = WidgetLayoutDirection::Down;

  // A container over a copy of `children`. Errors: OutOfMemory.
  static Result<Container> from(std::pmr::memory_resource& allocator, std::span<const WidgetId> children,
                                WidgetLayoutDirection children_layout_direction);

  static const WidgetInterfaceVTable vtable;

  // The children's minimum sizes (each with the container's own parent dimensions) summed
  // along the direction; across it, the largest. An empty child slot is skipped.
  static common::PixelDimensions calculate_minimum_dimensions(const void* data,
                                                              common::PixelDimensions parent_dimensions);
  // Takes its minimum size at the cursor, whatever its span constraints, and places the
  // children from the edge the direction starts at, each with the container as its parent.
  static common::PixelDimensions place_recursively(void* data, WidgetBase& base,
                                                   PlacementCursor widget_placement_cursor,
                                                   common::PixelRectangle parent_placement);
  // Nothing: the store's pass draws the underlay and each child.
  static void emit_primitives(const void* data, const WidgetBase& base_widget, std::pmr::vector<Primitive>& destination,
                              const text::GlyphCache& glyph_cache, common::PixelRectangle parent_clip_rectangle);
  // Nothing: the store's pass asks each child.
  static void collect_glyph_keys(const void* data, GlyphKeySet& destination);
  // The list and the record; the children stay.
  static void destroy(void* data, std::pmr::memory_resource& allocator);
};

}  // namespace vell::qui
