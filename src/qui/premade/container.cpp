// qui/premade/container: minimum size, placement of the children, destruction.
#include "qui/premade/container.hpp"

#include <algorithm>

namespace vell::qui {

namespace {

// Tells which axis the children are summed along: width for Left and Right, height for Up and
// Down. The other axis takes the largest child.
bool is_horizontal(WidgetLayoutDirection direction) noexcept {
  return direction == WidgetLayoutDirection::Left || direction == WidgetLayoutDirection::Right;
}

// Where the first child goes: the edge of `placement` that the direction starts from.
PlacementCursor first_child_cursor(common::PixelRectangle placement, WidgetLayoutDirection direction) noexcept {
  switch (direction) {
    // PlacementCursor::place treats an Up cursor as the bottom-left corner, so starting at y1 puts
    // the first child's bottom on the container's bottom edge.
    case WidgetLayoutDirection::Up: return {placement.x0, placement.y1, direction};
    case WidgetLayoutDirection::Left: return {placement.x1, placement.y0, direction};
    case WidgetLayoutDirection::Down:
    case WidgetLayoutDirection::Right: break;
  }
  return {placement.x0, placement.y0, direction};
}

// Moves the cursor past a child by the size it took, along the direction only, so all children
// share the same cross-axis edge. Going Down from y 0, children 36 and 24 high leave y at 36, then
// 60; going Up from 60 they leave 24, then 0.
void advance(PlacementCursor& cursor, common::PixelDimensions size) noexcept {
  switch (cursor.direction) {
    case WidgetLayoutDirection::Up: cursor.y = subtract_saturated(cursor.y, size.height); break;
    case WidgetLayoutDirection::Down: cursor.y = add_saturated(cursor.y, size.height); break;
    case WidgetLayoutDirection::Left: cursor.x = subtract_saturated(cursor.x, size.width); break;
    case WidgetLayoutDirection::Right: cursor.x = add_saturated(cursor.x, size.width); break;
  }
}

}  // namespace

// The initialisers are positional and must keep the slot order of WidgetInterfaceVTable. Slot 1 is
// the container's own function because default_place_recursively would size the container without
// placing its children.
const WidgetInterfaceVTable Container::vtable{
    &Container::calculate_minimum_dimensions, &Container::place_recursively, &Container::emit_primitives,
    &Container::collect_glyph_keys,           &Container::destroy,
};

Result<Container> Container::from(std::pmr::memory_resource& allocator, std::span<const WidgetId> children,
                                  WidgetLayoutDirection children_layout_direction) {
  Container container{std::pmr::vector<WidgetId>(&allocator), children_layout_direction};
  // The vector is made empty on `allocator` first, so the only allocation happens inside catch_oom
  // and a failure comes back as an error.
  TRY(catch_oom([&] { container.children.assign(children.begin(), children.end()); }));
  return container;
}

common::PixelDimensions Container::calculate_minimum_dimensions(const void* data,
                                                                common::PixelDimensions parent_dimensions) {
  const auto& self = *static_cast<const Container*>(data);
  const bool horizontal = is_horizontal(self.children_layout_direction);
  common::PixelDimensions total{0, 0};
  // Each child is measured against the full parent size, not what earlier children left over.
  // Going Down in a parent 800 wide, three children as wide as the parent and 36, 24 and 12 high
  // give 800 × 72.
  for (const WidgetId& child_id : self.children) {
    const Result<WidgetInterface*> child = child_id.get();
    if (!child) continue;
    const common::PixelDimensions size = (*child)->calculate_minimum_dimensions(parent_dimensions);
    if (horizontal) {
      total.width = add_saturated(total.width, size.width);
      total.height = std::max(total.height, size.height);
    } else {
      total.height = add_saturated(total.height, size.height);
      total.width = std::max(total.width, size.width);
    }
  }
  return total;
}

common::PixelDimensions Container::place_recursively(void* data, WidgetBase& base,
                                                     PlacementCursor widget_placement_cursor,
                                                     common::PixelRectangle parent_placement) {
  const auto& self = *static_cast<const Container*>(data);
  // The size is measured against the parent's rectangle, while the children are then placed
  // against the container's own.
  const common::PixelDimensions minimum = calculate_minimum_dimensions(data, dimensions_of(parent_placement));
  base.cached_minimum_dimensions = minimum;
  const common::PixelRectangle placement = widget_placement_cursor.place(minimum);
  // Emission is a later pass that reads positions from the base, so the result has to be stored
  // there.
  base.cached_placement = placement;
  PlacementCursor cursor = first_child_cursor(placement, self.children_layout_direction);
  // Nested containers recurse through here, so the handles must form a tree: a container reachable
  // from itself would never finish.
  for (const WidgetId& child_id : self.children) {
    const Result<WidgetInterface*> child = child_id.get();
    if (!child) continue;
    // The cursor moves by the size the child reports having taken, so the next child starts
    // exactly where this one ends.
    advance(cursor, (*child)->place_recursively(cursor, placement));
  }
  return minimum;
}

// The slot has to be filled, but forwarding to the children here would draw them twice, as each
// has its own slot in the store.
void Container::emit_primitives(const void*, const WidgetBase&, std::pmr::vector<Primitive>&, const text::GlyphCache&,
                                common::PixelRectangle) {}

void Container::collect_glyph_keys(const void*, GlyphKeySet&) {}

void Container::destroy(void* data, std::pmr::memory_resource& allocator) {
  release_record<Container>(data, allocator);  // the list goes back to its own allocator
}

}  // namespace vell::qui
