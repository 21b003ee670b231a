// qui: primitives, layout arithmetic, the glyph key set, widget operations, the widget store
// and the context.
//
// Sections: primitives · layout · glyph key set · widget operations · widget store · context.
#include "qui.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "log.hpp"

namespace vell::qui {

// ---------------------------------------------------------------------------------------------
// Primitives

Result<> append_primitive(std::pmr::vector<Primitive>& destination, const Primitive& primitive) noexcept {
  // catch_oom turns a failed allocation into an error result, which keeps the exception from
  // leaving this noexcept function.
  return catch_oom([&] { destination.push_back(primitive); });
}

// Returns false only when the cache lacks the key; a failed append still returns true but leaves
// the pen where it was. With the pen at (10, 20), offsets (1, -8), size 6 by 9 and advance 7, the
// rectangle spans x 11 to 17 and y 12 to 21, and pen.x becomes 17.
bool emit_glyph(std::pmr::vector<Primitive>& destination, const text::GlyphCache& glyph_cache, text::GlyphKey key,
                common::Colour colour, common::PixelRectangle clip_rectangle, TextCursor& pen) noexcept {
  const text::GlyphData* glyph = glyph_cache.find(key);
  if (glyph == nullptr) return false;
  const text::GlyphMetrics& metrics = glyph->metrics;
  const std::int32_t x0 = add_saturated(pen.x, metrics.offset_x);
  const std::int32_t y0 = add_saturated(pen.y, metrics.offset_y);
  const common::PixelRectangle rectangle{x0, add_saturated(x0, metrics.width), y0, add_saturated(y0, metrics.height)};
  if (append_primitive(destination, {rectangle, PrimitiveGlyph{colour, key}, clip_rectangle}))
    pen.x = add_saturated(pen.x, metrics.advance_x);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Layout

namespace {

// Callers compute in 64 bits, where the sum or difference of two int32 values cannot overflow, and
// the clamp brings the result back into range before the cast.
std::int32_t saturate(std::int64_t value) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// `fraction` of a parent measure in single precision, truncated toward zero. Converting a
// float outside the int32 range is undefined, so such a product stops at the range's end and
// NaN gives 0.
std::int32_t fraction_of(float fraction, std::int32_t measure) noexcept {
  // Half of 101 is 50.5 and gives 50; half of -101 gives -50. A float holds 24 significant bits,
  // so measures above 16777216 may already be rounded here.
  const float product = static_cast<float>(measure) * fraction;
  if (std::isnan(product)) return 0;
  // The bound is 2^31 because the int32 maximum, 2147483647, has no exact float; the largest float
  // below 2^31 still converts.
  if (product >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (product <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(product);
}

// Either axis may refer to either parent measure, so a height can follow the parent's width.
// Pixels are returned unchanged, negative values included.
std::int32_t axis_size(const SpanConstraint& constraint, common::PixelDimensions parent,
                       std::int32_t implementation_defined) noexcept {
  struct Size {
    common::PixelDimensions parent;
    std::int32_t implementation_defined;
    std::int32_t operator()(Pixels c) const noexcept { return c.pixels; }
    std::int32_t operator()(ParentWidth c) const noexcept { return fraction_of(c.fraction, parent.width); }
    std::int32_t operator()(ParentHeight c) const noexcept { return fraction_of(c.fraction, parent.height); }
    std::int32_t operator()(ImplementationDefined) const noexcept { return implementation_defined; }
  };
  return std::visit(Size{parent, implementation_defined}, constraint);
}

}  // namespace

// 2147483647 + 1 stays at 2147483647 instead of overflowing, which would be undefined for signed
// integers.
std::int32_t add_saturated(std::int32_t a, std::int32_t b) noexcept { return saturate(std::int64_t{a} + b); }
std::int32_t subtract_saturated(std::int32_t a, std::int32_t b) noexcept { return saturate(std::int64_t{a} - b); }

// A rectangle whose x1 lies left of x0 gives a negative width, since nothing is clamped to zero.
common::PixelDimensions dimensions_of(common::PixelRectangle rectangle) noexcept {
  return {subtract_saturated(rectangle.x1, rectangle.x0), subtract_saturated(rectangle.y1, rectangle.y0)};
}

// The cursor is the corner the rectangle grows away from. For a 30 by 10 widget at (100, 200),
// Down and Right give x 100 to 130, y 200 to 210; Up gives y 190 to 200; Left gives x 70 to 100.
// The cursor itself does not move, so advancing it is up to the caller.
common::PixelRectangle PlacementCursor::place(common::PixelDimensions dimensions) const noexcept {
  const std::int32_t right = add_saturated(x, dimensions.width);
  const std::int32_t bottom = add_saturated(y, dimensions.height);
  if (direction == WidgetLayoutDirection::Up) return {x, right, subtract_saturated(y, dimensions.height), y};
  if (direction == WidgetLayoutDirection::Left) return {subtract_saturated(x, dimensions.width), x, y, bottom};
  return {x, right, y, bottom};  // Down, Right
}

// ---------------------------------------------------------------------------------------------
// Glyph key set

bool GlyphKeySet::contains(const text::GlyphKey& key) const noexcept { return index_.find(keys_, key).has_value(); }

// A key already present succeeds without change. The index gets its room before the key is stored,
// so a failure in either step returns before index_.add and leaves no key in the list that the
// index does not know.
Result<> GlyphKeySet::insert(const text::GlyphKey& key) noexcept {
  if (contains(key)) return {};
  TRY(index_.reserve_for(keys_, keys_.size() + 1));
  TRY(catch_oom([&] { keys_.push_back(key); }));
  index_.add(keys_, keys_.size() - 1);
  return {};
}

// The two must be emptied together, because the index is searched against the positions in keys_.
void GlyphKeySet::clear() noexcept {
  keys_.clear();
  index_.clear();
}

// Unlike clear, this gives the key storage back. The new vector takes the same allocator, so the
// move can replace the old buffer outright.
void GlyphKeySet::destroy() noexcept {
  keys_ = std::pmr::vector<text::GlyphKey>(keys_.get_allocator());
  index_.destroy();
}

// ---------------------------------------------------------------------------------------------
// Widget operations

Result<WidgetInterface*> WidgetId::get() const noexcept {
  // The pointer refers to an element inside the store's vector, so it is valid only until that
  // vector reallocates or the slot is reset.
  if (qui == nullptr) return fail(Error::WidgetIsNull);
  auto& widgets = qui->widget_store.widgets;
  if (index >= widgets.size() || !widgets[index].has_value()) return fail(Error::WidgetIsNull);
  return &*widgets[index];
}

// Its address also serves as a marker: WidgetInterface::place_recursively compares against it and
// handles such widgets itself without calling it.
common::PixelDimensions WidgetInterfaceVTable::default_place_recursively(void*, WidgetBase&, PlacementCursor,
                                                                         common::PixelRectangle) noexcept {
  return {0, 0};
}

common::PixelDimensions WidgetInterface::impl_calculate_minimum_dimensions(
    common::PixelDimensions parent_dimensions) const {
  return vtable->calculate_minimum_dimensions_fn(data, parent_dimensions);
}

// With an 800 by 600 parent, a width of ParentWidth 0.5 and an ImplementationDefined height whose
// kind reports 24, the result is 400 by 24.
common::PixelDimensions WidgetInterface::calculate_minimum_dimensions(common::PixelDimensions parent_dimensions) const {
  const SpanConstraints2d& constraints = base.span_constraints_2d;
  const bool asks_kind = std::holds_alternative<ImplementationDefined>(constraints.width) ||
                         std::holds_alternative<ImplementationDefined>(constraints.height);
  // The kind is measured only if an axis needs it. Otherwise the zeros are never read, as
  // axis_size uses them for ImplementationDefined alone.
  const common::PixelDimensions own =
      asks_kind ? impl_calculate_minimum_dimensions(parent_dimensions) : common::PixelDimensions{0, 0};
  return {axis_size(constraints.width, parent_dimensions, own.width),
          axis_size(constraints.height, parent_dimensions, own.height)};
}

common::PixelDimensions WidgetInterface::place_recursively(PlacementCursor widget_placement_cursor,
                                                           common::PixelRectangle parent_placement) {
  // A widget without its own placement function is measured against the parent's size and its
  // rectangle is stored in the base. One with its own function gets the base and must do its own
  // caching.
  if (vtable->place_recursively_fn == &WidgetInterfaceVTable::default_place_recursively) {
    const common::PixelDimensions minimum = calculate_minimum_dimensions(dimensions_of(parent_placement));
    base.cached_placement = widget_placement_cursor.place(minimum);
    return minimum;
  }
  return vtable->place_recursively_fn(data, base, widget_placement_cursor, parent_placement);
}

void WidgetInterface::emit_primitives(std::pmr::vector<Primitive>& destination, const text::GlyphCache& glyph_cache,
                                      common::PixelRectangle clip_rectangle) const {
  vtable->emit_primitives_fn(data, base, destination, glyph_cache, clip_rectangle);
}

void WidgetInterface::collect_glyph_keys(GlyphKeySet& destination) const {
  vtable->collect_glyph_keys_fn(data, destination);
}

// ---------------------------------------------------------------------------------------------
// Widget store

Result<> WidgetStore::reserve_slot() noexcept {
  // Must succeed before append_slot, which is noexcept and would end the process if its
  // emplace_back failed to allocate. Capacity grows 8, 16, 32; growth moves the widgets, so
  // pointers from WidgetId::get no longer hold.
  if (widgets.size() < widgets.capacity()) return {};
  return catch_oom([&] { widgets.reserve(std::max<std::size_t>(8, widgets.capacity() * 2)); });
}

WidgetId WidgetStore::append_slot(Context& qui, const WidgetBase& base, void* data,
                                  const WidgetInterfaceVTable& vtable) noexcept {
  // The size before the append is the new slot's index. From here the store is responsible for
  // data and releases it through the vtable in destroy.
  const WidgetId id{&qui, widgets.size(), next_id};
  widgets.emplace_back(WidgetInterface{base, id, data, &vtable});  // within the reserved room
  next_id += 1;
  return id;
}

// Only the root is placed directly; other widgets are reached only if their container's placement
// function passes the call on.
void WidgetStore::place_widgets(common::PixelDimensions viewport_dimensions) {
  if (!root_widget_id) {
    LOG_ERR("Attempted print with no root widget");
    return;
  }
  const Result<WidgetInterface*> root = root_widget_id->get();
  if (!root) {
    LOG_ERR("Failed to get root widget");
    return;
  }
  const common::PixelRectangle viewport{0, viewport_dimensions.width, 0, viewport_dimensions.height};
  (*root)->place_recursively(PlacementCursor{0, 0, WidgetLayoutDirection::Down}, viewport);
}

// The span views primitives_cache, so it holds until the next call or destroy. Widgets are emitted
// in slot order, the order they were appended.
std::span<const Primitive> WidgetStore::emit_primitives(const text::GlyphCache& glyph_cache,
                                                        common::PixelDimensions viewport_dimensions) {
  const common::PixelRectangle viewport_clip_rectangle{0, viewport_dimensions.width, 0, viewport_dimensions.height};
  primitives_cache.clear();
  // Each widget's content once, here: a container draws nothing for its children.
  for (const std::optional<WidgetInterface>& slot : widgets) {
    if (!slot) continue;
    slot->base.emit_primitives_underlay(primitives_cache, viewport_clip_rectangle);
    // Debug mode swaps a widget's content for its name text; the underlay is emitted either way.
    if (debug_enabled)
      slot->base.emit_name_text_primitives(primitives_cache, glyph_cache, viewport_clip_rectangle);
    else
      slot->emit_primitives(primitives_cache, glyph_cache, viewport_clip_rectangle);
  }
  return primitives_cache;
}

void WidgetStore::destroy() noexcept {
  for (std::optional<WidgetInterface>& slot : widgets) {
    if (!slot) continue;
    // Runs before the reset, while the slot still holds the data pointer and vtable. Since slots
    // are emptied afterwards, a second destroy finds none and releases nothing twice.
    slot->vtable->destroy_fn(slot->data, *allocator);
    slot.reset();
  }
  widgets = std::pmr::vector<std::optional<WidgetInterface>>(allocator);
  primitives_cache = std::pmr::vector<Primitive>(allocator);
  root_widget_id.reset();
  next_id = 0;
}

// ---------------------------------------------------------------------------------------------
// Context

std::span<const text::GlyphKey> Context::collect_glyph_keys() {
  // The set drops duplicates, so a glyph used by many widgets is listed once. The returned span
  // holds until the set next changes.
  glyph_keys.clear();
  for (const std::optional<WidgetInterface>& slot : widget_store.widgets) {
    if (!slot) continue;
    slot->collect_glyph_keys(glyph_keys);
    // Debug mode also draws widget names, and emit_glyph finds nothing for keys absent from the
    // cache, so the base's keys are added to the content's.
    if (widget_store.debug_enabled) slot->base.collect_glyph_keys(glyph_keys);
  }
  return glyph_keys.items();
}

void Context::destroy() noexcept {
  widget_store.destroy();
  glyph_keys.destroy();
}

}  // namespace vell::qui
