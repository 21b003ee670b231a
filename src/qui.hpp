#pragma once
// qui: the widget toolkit that lays out and draws the user interface over the world.
//
// Sections: primitives · layout · glyph key set · widget operations · widget store · context.
//
// Every widget lives in one flat store of slots inside the qui::Context; a widget kind plugs in
// through a hand-made table of five operations and an untyped pointer to its own record, not
// through inheritance. Each frame runs three passes over the slots, in slot order, and each
// widget takes part in each pass once (a container lays out its children but draws and asks
// for nothing on their behalf). WidgetBase and the span constraints it holds are in
// qui/widget_base.hpp; the premade kinds in qui/premade/, the start-up tree in
// qui/start_up_tree.hpp.
//
//   qui::Context qui_context(allocator);                  // in place: handles point at it
//   qui::WidgetId id = TRY(qui_context.widget_store.add_widget(qui_context, record, base));
//   qui_context.widget_store.set_root_widget(root);
//   on a window size change:  qui_context.resize_viewport({w, h});
//   every frame:  keys = qui_context.collect_glyph_keys();  (the text manager renders them)
//                 qui_context.place_widgets();
//                 primitives = qui_context.widget_store.emit_primitives(glyph_cache, {W, H});
//   qui_context.destroy();  (or the destructor): every widget through its own destroy

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/colour.hpp"
#include "common/dimensions.hpp"
#include "common/key_index.hpp"
#include "common/rectangle.hpp"
#include "errors.hpp"
#include "qui/widget_base.hpp"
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

// Appends to a frame's list. OutOfMemory: the primitive is not in the list.
Result<> append_primitive(std::pmr::vector<Primitive>& destination, const Primitive& primitive) noexcept;

// Text and widget names are drawn in white; the underlay alone takes a widget's colour.
inline constexpr common::Colour k_text_colour{1.0f, 1.0f, 1.0f, 1.0f};

// The pen of a glyph run: x at the left of the next glyph's advance box, y on the baseline.
struct TextCursor {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Appends the glyph primitive of `key` at the pen (the box of the glyph's metrics, offset from
// the pen) and moves the pen by the glyph's advance. A glyph missing from the cache, or one
// that cannot be appended, leaves the pen where it is. Answers whether the glyph was in the
// cache, so the caller can report a missing one.
bool emit_glyph(std::pmr::vector<Primitive>& destination, const text::GlyphCache& glyph_cache, text::GlyphKey key,
                common::Colour colour, common::PixelRectangle clip_rectangle, TextCursor& pen) noexcept;

// ---------------------------------------------------------------------------------------------
// Layout

// Pixel arithmetic of the layout: a result past the 32-bit signed range stops at its end.
std::int32_t add_saturated(std::int32_t a, std::int32_t b) noexcept;
std::int32_t subtract_saturated(std::int32_t a, std::int32_t b) noexcept;
// (x1 − x0, y1 − y0), saturated.
common::PixelDimensions dimensions_of(common::PixelRectangle rectangle) noexcept;

enum class WidgetLayoutDirection : std::uint8_t { Up = 0, Down = 1, Left = 2, Right = 3 };

// The point a widget is placed from, and which corner of it that point is.
struct PlacementCursor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  WidgetLayoutDirection direction = WidgetLayoutDirection::Down;

  // The rectangle of that size at the cursor: Up puts the cursor at its bottom-left corner,
  // Left at its top-right, Down and Right at its top-left. The cursor does not move.
  common::PixelRectangle place(common::PixelDimensions dimensions) const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Glyph key set

// The glyph keys a frame draws: distinct keys in the order of their first insertion. A hash
// index over the list makes an insert cost O(1), since the code editor inserts one key per
// character every frame; clear keeps the room of both, so a frame allocates only when it needs
// more keys than any frame before.
class GlyphKeySet {
 public:
  explicit GlyphKeySet(std::pmr::memory_resource& allocator) noexcept : keys_(&allocator), index_(allocator) {}

  // Appends `key` unless it is there already. OutOfMemory: the set is unchanged.
  Result<> insert(const text::GlyphKey& key) noexcept;
  bool contains(const text::GlyphKey& key) const noexcept;
  std::span<const text::GlyphKey> items() const noexcept { return keys_; }
  std::size_t size() const noexcept { return keys_.size(); }

  // Empties the set, keeping its room.
  void clear() noexcept;
  // Gives the memory back; the set is empty and usable afterwards.
  void destroy() noexcept;

 private:
  std::pmr::vector<text::GlyphKey> keys_;  // in the order of first insertion
  common::KeyIndex<text::GlyphKey, text::GlyphKeyHash> index_;
};

// ---------------------------------------------------------------------------------------------
// Widget operations

class Context;
struct WidgetInterface;

// A widget's handle, copied freely. Lookups go by `index` alone.
struct WidgetId {
  Context* qui = nullptr;   // the context whose store holds the widget
  std::uint64_t index = 0;  // slot position
  std::uint64_t id = 0;     // serial number given when the widget was added

  // The widget in its slot. The pointer holds until the next add_widget.
  // Errors: WidgetIsNull (an empty slot, an index past the store, or no context).
  Result<WidgetInterface*> get() const noexcept;

  friend bool operator==(const WidgetId&, const WidgetId&) = default;
};

// A widget kind's five operations, in slot order. `data` is the kind's own record. Every kind
// fills all five.
struct WidgetInterfaceVTable {
  // The kind's own size, for the axes constrained ImplementationDefined.
  using CalculateMinimumDimensionsFn = common::PixelDimensions (*)(const void* data,
                                                                   common::PixelDimensions parent_dimensions);
  // Sizes and places the widget (and what it holds); answers the size it took.
  using PlaceRecursivelyFn = common::PixelDimensions (*)(void* data, WidgetBase& base,
                                                         PlacementCursor widget_placement_cursor,
                                                         common::PixelRectangle parent_placement);
  // Appends the widget's own content, clipped to `clip_rectangle`.
  using EmitPrimitivesFn = void (*)(const void* data, const WidgetBase& base, std::pmr::vector<Primitive>& destination,
                                    const text::GlyphCache& glyph_cache, common::PixelRectangle clip_rectangle);
  // Inserts the glyph keys the content will draw.
  using CollectGlyphKeysFn = void (*)(const void* data, GlyphKeySet& destination);
  // Releases the record and everything it owns (release_record does the record).
  using DestroyFn = void (*)(void* data, std::pmr::memory_resource& allocator);

  CalculateMinimumDimensionsFn calculate_minimum_dimensions_fn;
  PlaceRecursivelyFn place_recursively_fn;
  EmitPrimitivesFn emit_primitives_fn;
  CollectGlyphKeysFn collect_glyph_keys_fn;
  DestroyFn destroy_fn;

  // Slot 1 of a kind without a placement of its own. It is recognised by its address and
  // never called: the toolkit then places the widget at its minimum size itself.
  static common::PixelDimensions default_place_recursively(void* data, WidgetBase& base,
                                                           PlacementCursor widget_placement_cursor,
                                                           common::PixelRectangle parent_placement) noexcept;
};

// Gives a record made by WidgetStore::add_widget back: the kinds' destroy operations end with it.
template <class Kind>
void release_record(void* data, std::pmr::memory_resource& allocator) noexcept {
  static_cast<Kind*>(data)->~Kind();
  allocator.deallocate(data, sizeof(Kind), alignof(Kind));
}

// One store slot.
struct WidgetInterface {
  WidgetBase base;
  WidgetId id;                                    // its own handle
  void* data = nullptr;                           // the kind's record, owned by the store
  const WidgetInterfaceVTable* vtable = nullptr;  // the kind's static table

  // The record as `Kind`, unchecked: the caller knows the kind.
  template <class Kind>
  Kind& downcast() noexcept {
    return *static_cast<Kind*>(data);
  }

  // Per axis: Pixels as given; ParentWidth and ParentHeight as that fraction of the parent's
  // measure, truncated toward zero (saturated at the 32-bit range, NaN gives 0);
  // ImplementationDefined as the kind answers. The kind is asked once, and only when an axis
  // needs it.
  common::PixelDimensions calculate_minimum_dimensions(common::PixelDimensions parent_dimensions) const;
  // Slot 0 as it is.
  common::PixelDimensions impl_calculate_minimum_dimensions(common::PixelDimensions parent_dimensions) const;
  // A kind with default_place_recursively is placed at its minimum size (parent: the size of
  // `parent_placement`); any other kind places itself. Answers the size taken.
  common::PixelDimensions place_recursively(PlacementCursor widget_placement_cursor,
                                            common::PixelRectangle parent_placement);
  void emit_primitives(std::pmr::vector<Primitive>& destination, const text::GlyphCache& glyph_cache,
                       common::PixelRectangle clip_rectangle) const;
  void collect_glyph_keys(GlyphKeySet& destination) const;
};

// ---------------------------------------------------------------------------------------------
// Widget store

// Every widget, in the order of adding; a slot's position is its widget's index for good.
// Widgets are never removed. The store owns every record and releases each once, in destroy.
struct WidgetStore {
  std::pmr::memory_resource* allocator;  // records and lists
  std::pmr::vector<std::optional<WidgetInterface>> widgets;
  std::optional<WidgetId> root_widget_id;  // what place_widgets places
  std::uint64_t next_id = 0;
  std::pmr::vector<Primitive> primitives_cache;  // the last emission's output
  bool debug_enabled = false;                    // the name overlay; the shell toggles it

  explicit WidgetStore(std::pmr::memory_resource& allocator_) noexcept
      : allocator(&allocator_), widgets(&allocator_), primitives_cache(&allocator_) {}
  WidgetStore(const WidgetStore&) = delete;
  WidgetStore& operator=(const WidgetStore&) = delete;
  ~WidgetStore() { destroy(); }

  // Copies `widget_impl` into a record of the store's and puts it in a new slot with `base`
  // and Kind::vtable. Errors: OutOfMemory (the store is as it was).
  template <class Kind>
  Result<WidgetId> add_widget(Context& qui, Kind widget_impl, const WidgetBase& base) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<Kind>, "records are moved into the store");
    const WidgetInterfaceVTable& vtable = Kind::vtable;
    // Room for the slot first, so that nothing can fail once the record exists.
    TRY(reserve_slot());
    void* data = nullptr;
    try {
      data = allocator->allocate(sizeof(Kind), alignof(Kind));
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    ::new (data) Kind(std::move(widget_impl));
    return append_slot(qui, base, data, vtable);
  }

  void set_root_widget(WidgetId root) noexcept { root_widget_id = root; }

  // Places the tree from the root at (0, 0) downwards in [0, width] × [0, height]. No root,
  // or an empty root slot: an ERROR line and nothing is placed.
  void place_widgets(common::PixelDimensions viewport_dimensions);

  // The frame's primitives, slot by slot: the underlay (if any), then the widget's content,
  // or its name while the overlay is on. Clipped to [0, width] × [0, height] of the shell's
  // viewport. Valid until the next call.
  std::span<const Primitive> emit_primitives(const text::GlyphCache& glyph_cache,
                                             common::PixelDimensions viewport_dimensions);

  // Every widget through its own destroy, in slot order, then the lists. Idempotent.
  void destroy() noexcept;

 private:
  Result<> reserve_slot() noexcept;
  WidgetId append_slot(Context& qui, const WidgetBase& base, void* data, const WidgetInterfaceVTable& vtable) noexcept;
};

// ---------------------------------------------------------------------------------------------
// Context

// The toolkit's root object, one per program. Handles point at it: build it in place.
class Context {
 public:
  WidgetStore widget_store;
  GlyphKeySet glyph_keys;  // the last collection's keys
  // The layout viewport: the root is placed in [0, width] × [0, height]. 0 × 0 until the
  // first resize_viewport.
  common::PixelDimensions viewport_dimensions{0, 0};

  // An empty store and key set; allocates nothing.
  explicit Context(std::pmr::memory_resource& allocator) noexcept : widget_store(allocator), glyph_keys(allocator) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { destroy(); }

  // On every window size change, with the event's window size.
  void resize_viewport(common::PixelDimensions dimensions) noexcept { viewport_dimensions = dimensions; }

  // The keys this frame draws, in the order of first insertion: each widget's own, then its
  // name's while the overlay is on, slot by slot. Valid until the next call.
  std::span<const text::GlyphKey> collect_glyph_keys();

  // WidgetStore::place_widgets in the layout viewport.
  void place_widgets() { widget_store.place_widgets(viewport_dimensions); }

  // The store (every widget), then the key set. Idempotent.
  void destroy() noexcept;
};

}  // namespace vell::qui
