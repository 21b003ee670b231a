// The widget toolkit's core: span constraints and minimum sizes, the placement cursor, handles,
// adding widgets (and running out of memory doing it), placing from the root, the glyph key
// set, the three passes (each widget once, underlays, the name overlay) and destruction.
#include "qui.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "allocator.hpp"
#include "log.hpp"
#include "support/capture_stderr.hpp"
#include "support/qui_fixtures.hpp"

using namespace vell;
using common::Colour;
using common::PixelDimensions;
using common::PixelRectangle;
using fixtures::Probe;
using qui::ImplementationDefined;
using qui::ParentHeight;
using qui::ParentWidth;
using qui::Pixels;
using qui::SpanConstraint;
using qui::WidgetId;
using qui::WidgetLayoutDirection;

// The ends of the 32-bit pixel range. Cases below expect arithmetic that leaves the range to stop
// at one of these values instead of wrapping round.
constexpr std::int32_t k_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t k_min = std::numeric_limits<std::int32_t>::min();

namespace {

// Shared fixture for the tests that need a live toolkit. Its helpers work on one toolkit, one
// counting allocator and one set of call counters, so a count read at the end of a test covers the
// probes added before it.
class QuiTest : public fixtures::ToolkitTest {
 protected:
  using ToolkitTest::add_probe;
  // Shorthand for tests where only the marker matters. Declaring it hides the inherited overloads
  // of the same name, so the using-declaration above is what keeps the calls that pass a base
  // compiling.
  WidgetId add_probe(std::uint32_t marker) { return add_probe(fixtures::base_of(Pixels{1}, Pixels{1}), marker); }
};

// ---------------------------------------------------------------------------------------------
// Minimum sizes from span constraints

struct MinimumCase {
  // Used both as the printed value and as the generated test's name, so it must be unique in the
  // suite and made of characters GoogleTest accepts in a name.
  const char* name;
  SpanConstraint width;
  SpanConstraint height;
  // The size that fractional constraints are multiplied by. Either axis may refer to either side
  // of it, so cases that mix the axes use unequal sides to show which one was read.
  PixelDimensions parent;
  PixelDimensions expected;
  int kind_asked;  // calls of slot 0
};

// GoogleTest finds this by argument-dependent lookup when it reports a parameter. Without it a
// failing case would be shown as raw bytes.
void PrintTo(const MinimumCase& c, std::ostream* out) { *out << c.name; }

class MinimumDimensions : public QuiTest, public ::testing::WithParamInterface<MinimumCase> {};

// Adds one probe with the case's two constraints and asks it for its minimum size. The second
// check matters as much as the first: the kind must not be consulted when both axes are settled by
// pixels or fractions, and only once when either or both are left to it.
TEST_P(MinimumDimensions, FollowEachAxisConstraint) {
  const MinimumCase& c = GetParam();
  const WidgetId id = add_probe(fixtures::base_of(c.width, c.height));  // the kind answers (7, 42)
  EXPECT_EQ(widget(id).calculate_minimum_dimensions(c.parent), c.expected);
  EXPECT_EQ(calls.minimum, c.kind_asked);
}

// Converting a NaN or an out-of-range float to an integer is undefined in C++, so the cases using
// these two constants pin down results that a bare cast would not guarantee.
constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_infinity = std::numeric_limits<float>::infinity();

// Fractions are cut toward zero, not rounded or floored: 801 * 0.5 = 400.5 gives 400, and 801 *
// -0.5 gives -400. In the k_max case the nearest float to 2147483647 is 2147483648, one past the
// range, yet k_max is expected. Infinity times a parent width of 0 is NaN, so it lands on 0 and
// not on k_max.
INSTANTIATE_TEST_SUITE_P(
    Qui, MinimumDimensions,
    ::testing::Values(
        MinimumCase{"PixelsWhateverTheParent", Pixels{120}, Pixels{5}, {800, 600}, {120, 5}, 0},
        MinimumCase{"WholeParentWidth", ParentWidth{1.0f}, Pixels{5}, {800, 600}, {800, 5}, 0},
        MinimumCase{"HalfParentWidthTruncates", ParentWidth{0.5f}, Pixels{5}, {801, 600}, {400, 5}, 0},
        MinimumCase{"HalfParentHeightTruncates", Pixels{5}, ParentHeight{0.5f}, {800, 75}, {5, 37}, 0},
        MinimumCase{"WidthFromParentHeight", ParentHeight{0.5f}, Pixels{5}, {800, 75}, {37, 5}, 0},
        MinimumCase{"HeightFromParentWidth", Pixels{5}, ParentWidth{0.25f}, {800, 75}, {5, 200}, 0},
        MinimumCase{"NegativeFractionTruncatesTowardZero", ParentWidth{-0.5f}, Pixels{5}, {801, 600}, {-400, 5}, 0},
        MinimumCase{"ImplementationDefinedHeight", Pixels{100}, ImplementationDefined{}, {800, 600}, {100, 42}, 1},
        MinimumCase{"ImplementationDefinedWidth", ImplementationDefined{}, ParentHeight{0.5f}, {800, 75}, {7, 37}, 1},
        MinimumCase{
            "BothImplementationDefinedAskOnce", ImplementationDefined{}, ImplementationDefined{}, {0, 0}, {7, 42}, 1},
        MinimumCase{"ProductAtTheTopOfTheRange", ParentWidth{1.0f}, Pixels{5}, {k_max, 0}, {k_max, 5}, 0},
        MinimumCase{"HugeProductSaturates", ParentWidth{1e30f}, ParentHeight{-1e30f}, {800, 600}, {k_max, k_min}, 0},
        MinimumCase{
            "InfiniteFractionSaturates", ParentWidth{k_infinity}, ParentHeight{-k_infinity}, {1, 1}, {k_max, k_min}, 0},
        MinimumCase{"NanFractionGivesZero", ParentWidth{k_nan}, ParentHeight{k_nan}, {800, 600}, {0, 0}, 0},
        MinimumCase{"InfinityTimesZeroGivesZero", ParentWidth{k_infinity}, Pixels{5}, {0, 600}, {0, 5}, 0}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---------------------------------------------------------------------------------------------
// The placement cursor

TEST(PlacementCursor, PutsTheRectangleOnTheSideOfItsDirection) {
  struct Case {
    const char* name;
    // A point and a direction. The point is the corner the rectangle grows away from: for Up its y
    // becomes the bottom edge, for Left its x becomes the right edge, and for Down and Right it is
    // the top left corner.
    qui::PlacementCursor cursor;
    PixelDimensions size;
    // Edges are in the order left, right, top, bottom. Placing 30 by 20 Up from (10, 50) gives x
    // from 10 to 40 and y from 50 - 20 = 30 to 50.
    PixelRectangle expected;
  };
  // In the last case both far edges overflow: k_max - 5 + 30 stops at k_max and k_min + 5 - 20
  // stops at k_min, while the edges at the cursor keep their exact values.
  const Case cases[] = {
      {"Up", {10, 50, WidgetLayoutDirection::Up}, {30, 20}, {10, 40, 30, 50}},
      {"Down", {10, 50, WidgetLayoutDirection::Down}, {30, 20}, {10, 40, 50, 70}},
      {"Left", {10, 50, WidgetLayoutDirection::Left}, {30, 20}, {-20, 10, 50, 70}},
      {"Right", {10, 50, WidgetLayoutDirection::Right}, {30, 20}, {10, 40, 50, 70}},
      {"Empty", {10, 50, WidgetLayoutDirection::Up}, {0, 0}, {10, 10, 50, 50}},
      {"SaturatesAtTheEnds",
       {k_max - 5, k_min + 5, WidgetLayoutDirection::Up},
       {30, 20},
       {k_max - 5, k_max, k_min, k_min + 5}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since all the cases share the same check.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cursor.place(c.size), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Handles and adding

TEST_F(QuiTest, HandlesNameTheirSlotAndTheSerialNumber) {
  const WidgetId a = add_probe(10);
  const WidgetId b = add_probe(11);
  EXPECT_EQ(a, (WidgetId{&qui, 0, 0}));
  EXPECT_EQ(b, (WidgetId{&qui, 1, 1}));
  // The next serial number is already 2, so a third widget would not reuse a number handed out
  // here.
  EXPECT_EQ(qui.widget_store.next_id, 2u);
  qui::WidgetInterface& slot = widget(b);
  // Comparing addresses shows that looking up a handle reaches the record in the store itself.
  // Other tests rely on this when they write a placement or read one back through widget().
  EXPECT_EQ(&slot, &*qui.widget_store.widgets[1]);
  EXPECT_EQ(slot.id, b);
  EXPECT_EQ(slot.vtable, &Probe::vtable);
  EXPECT_EQ(slot.downcast<Probe>().marker, 11u);
}

TEST_F(QuiTest, AHandleWithoutAWidgetIsNull) {
  const WidgetId a = add_probe(10);
  add_probe(11);
  // Nothing empties a slot; a test has to, releasing the record as the store would.
  std::optional<qui::WidgetInterface>& slot = qui.widget_store.widgets[a.index];
  // The record has to be released before the slot is reset, because the pointer to its data is
  // held in the slot.
  slot->vtable->destroy_fn(slot->data, gpa);
  // Only the optional is emptied. The list keeps its length, so the second widget stays at index
  // 1.
  slot.reset();
  EXPECT_EQ(a.get(), fail(Error::WidgetIsNull));
  EXPECT_EQ((WidgetId{&qui, 2, 2}.get()), fail(Error::WidgetIsNull)) << "past the store";
  EXPECT_EQ((WidgetId{&qui, std::numeric_limits<std::uint64_t>::max(), 0}.get()), fail(Error::WidgetIsNull));
  EXPECT_EQ(WidgetId{}.get(), fail(Error::WidgetIsNull)) << "no context";

  // Every pass steps over the empty slot.
  EXPECT_EQ(qui.collect_glyph_keys().size(), 1u);
  // One primitive, because the remaining probe has no background colour and so yields only its
  // content.
  EXPECT_EQ(qui.widget_store.emit_primitives(glyph_cache, {800, 600}).size(), 1u);
  EXPECT_EQ(calls.collect, 1);
  EXPECT_EQ(calls.emit, 1);
  qui.destroy();
  // One call was made by hand above and one by the toolkit for the remaining widget. A third would
  // mean the empty slot had been released again.
  EXPECT_EQ(calls.destroy, 2);
}

TEST_F(QuiTest, AddingWithoutMemoryLeavesTheStoreAsItWas) {
  add_probe(1);
  // Eight widgets fill the slot list and the ninth makes it grow: fail each allocation of
  // adding in turn.
  for (int i = 0; i < 7; ++i) add_probe(2);
  // The loop has no bound of its own. Each turn lets one more allocation through, and it ends at
  // the first n for which adding needs no further allocation.
  for (std::int64_t n = 0;; ++n) {
    const std::size_t slots = qui.widget_store.widgets.size();
    // Taken before the failure is armed, so a block left behind by a half-finished add shows up as
    // a difference.
    const std::size_t blocks = gpa.live_blocks();
    gpa.fail_allocation_after(n);
    Result<WidgetId> added =
        qui.widget_store.add_widget(qui, Probe{{7, 42}, &calls, 3}, fixtures::base_of(Pixels{1}, Pixels{1}));
    // Switched off before anything is checked, so that the armed failure cannot hit a later
    // allocation.
    gpa.fail_allocation_after(-1);
    if (added) {
      // The ninth widget gets index 8 and serial number 8 however many attempts failed before it,
      // so a failed attempt uses up neither.
      EXPECT_EQ(added->index, slots);
      EXPECT_EQ(added->id, slots);
      break;
    }
    SCOPED_TRACE(n);
    EXPECT_EQ(added.error(), Error::OutOfMemory);
    EXPECT_EQ(qui.widget_store.widgets.size(), slots);
    EXPECT_EQ(qui.widget_store.next_id, slots);
    EXPECT_EQ(gpa.live_blocks(), blocks);
    // Blocks taken by the failed attempt are given back without a destroy call being counted, so
    // the total below stays at one for each widget that was really added.
    EXPECT_EQ(calls.destroy, 0);
  }
  qui.destroy();
  // One probe, then seven, then the one that finally fitted.
  EXPECT_EQ(calls.destroy, 9);
  EXPECT_EQ(gpa.live_blocks(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Placing from the root

TEST_F(QuiTest, TheRootIsPlacedAtItsMinimumSizeFromTheTopLeft) {
  // With a viewport of 801 by 600 the width is 801 * 0.5 cut to 400, and the height is the probe's
  // own answer of 42.
  const WidgetId root = add_probe(fixtures::base_of(ParentWidth{0.5f}, ImplementationDefined{}));
  const WidgetId other = add_probe(fixtures::base_of(Pixels{5}, Pixels{5}));
  qui.widget_store.set_root_widget(root);
  // The viewport acts as the root's parent, so its size has to be set before placing for the
  // fraction to have something to work on.
  qui.resize_viewport({801, 600});
  qui.place_widgets();
  EXPECT_EQ(widget(root).base.cached_placement, (PixelRectangle{0, 400, 0, 42}));
  EXPECT_EQ(calls.minimum, 1);
  // Being in the store is not enough to be placed. This widget is never linked to the root, so it
  // keeps its all-zero rectangle.
  EXPECT_EQ(widget(other).base.cached_placement, (PixelRectangle{0, 0, 0, 0})) << "not reached from the root";
}

TEST_F(QuiTest, WithoutARootWidgetNothingIsPlacedAndEachFrameSaysSo) {
  const WidgetId probe = add_probe(fixtures::base_of(Pixels{5}, Pixels{5}));
  struct Case {
    const char* name;
    // Either no handle at all or one that names index 1 in a store holding a single widget. The
    // two are reported with different messages.
    std::optional<WidgetId> root;
    const char* message;
  };
  const Case cases[] = {
      {"NoRoot", std::nullopt, "Attempted print with no root widget"},
      {"PastTheStore", WidgetId{&qui, 1, 1}, "Failed to get root widget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written directly to the field so that the empty value can be stored too.
    qui.widget_store.root_widget_id = c.root;
    CaptureStderr capture;
    qui.place_widgets();
    // The second call shows that the error is logged again on each frame and not just the first
    // time, hence two equal lines below.
    qui.place_widgets();
    const std::string line = fixtures::error_line("qui.cpp", "place_widgets", c.message);
    EXPECT_EQ(fixtures::log_lines(capture.finish()), (std::vector<std::string>{line, line}));
    EXPECT_EQ(widget(probe).base.cached_placement, (PixelRectangle{0, 0, 0, 0}));
    // The pass gives up before asking any widget for its size.
    EXPECT_EQ(calls.minimum, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Glyph key set

text::GlyphKey key_of(std::uint64_t face, std::uint32_t height, std::uint32_t code) {
  return {text::FontFaceId{face}, height, code};
}

// Fills a set with 6000 distinct keys, 3000 characters at two heights, and checks its order and
// lookups, then reuses its storage. Repeated inserts must report success without adding anything.
TEST_F(QuiTest, TheKeySetKeepsFirstInsertionOrderWithoutRepeats) {
  qui::GlyphKeySet set(gpa);
  // Thousands of keys, each inserted three times, one character at several sizes and faces.
  std::vector<text::GlyphKey> expected;
  for (std::uint32_t code = 0; code < 3000; ++code)
    for (std::uint32_t height : {10u, 20u}) expected.push_back(key_of(code % 2, height, code));
  for (int round = 0; round < 3; ++round)
    for (const text::GlyphKey& key : expected) ASSERT_TRUE(set.insert(key));
  EXPECT_EQ(std::vector(set.items().begin(), set.items().end()), expected);
  // Character 2999 is odd, so it was inserted with face 1 only. The two lookups that fail differ
  // from a stored key in just the face or just the height, so every part of the key has to be
  // compared.
  EXPECT_TRUE(set.contains(key_of(1, 20, 2999)));
  EXPECT_FALSE(set.contains(key_of(0, 20, 2999)));
  EXPECT_FALSE(set.contains(key_of(1, 30, 1)));

  // Emptied, it takes as many keys again without allocating.
  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(expected[0]));
  gpa.fail_all_allocations(true);
  // Inserting in reverse makes the new order differ from the old one, so entries left over from
  // before the clear would be noticed: the first item must now be the last of the expected list.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) ASSERT_TRUE(set.insert(*it));
  gpa.fail_all_allocations(false);
  EXPECT_EQ(set.items().front(), expected.back());
  EXPECT_EQ(set.size(), expected.size());
  set.destroy();
  EXPECT_EQ(gpa.live_blocks(), 0u);
}

TEST_F(QuiTest, AKeyWithoutRoomLeavesTheSetAsItWas) {
  qui::GlyphKeySet set(gpa);
  // After 0, 1 and 32 keys the next one grows the index, the list or both (64 slots hold 32
  // keys): fail each allocation of the insert in turn.
  for (std::uint32_t count : {0u, 1u, 32u}) {
    SCOPED_TRACE(count);
    // Clearing keeps the storage, so the counts have to rise. Had 32 come first, the smaller
    // counts would find room already there and no allocation would be left to fail.
    set.clear();
    for (std::uint32_t code = 0; code < count; ++code) ASSERT_TRUE(set.insert(key_of(0, 10, code)));
    for (std::int64_t n = 0;; ++n) {
      // An insert makes at most two allocations, one for the index and one for the list, so it
      // must succeed by n = 2. This also keeps the loop from running on.
      ASSERT_LT(n, 3);
      gpa.fail_allocation_after(n);
      // Character 1000 is beyond the codes 0 to 31 inserted above, so this is always a new key and
      // never a repeat.
      const Result<> inserted = set.insert(key_of(0, 10, 1000));
      gpa.fail_allocation_after(-1);
      if (inserted) break;
      EXPECT_EQ(inserted.error(), Error::OutOfMemory);
      EXPECT_EQ(set.size(), count);
      EXPECT_FALSE(set.contains(key_of(0, 10, 1000)));
      // The old keys must still be found after a failed growth, which rules out replacing the
      // index before the new one is complete.
      for (std::uint32_t code = 0; code < count; ++code) ASSERT_TRUE(set.contains(key_of(0, 10, code)));
    }
    EXPECT_TRUE(set.contains(key_of(0, 10, 1000)));
    EXPECT_EQ(set.items().back(), key_of(0, 10, 1000));
  }
}

// ---------------------------------------------------------------------------------------------
// The passes

TEST_F(QuiTest, EachWidgetIsAskedAndDrawnOnceAFrameInSlotOrder) {
  const Colour red{0.5f, 0.0f, 0.0f, 1.0f};
  // The first and third probes share marker 5, so they ask for the same glyph key. It should be
  // collected once, while both widgets are still drawn.
  const WidgetId a = add_probe(fixtures::base_of(Pixels{1}, Pixels{1}, "", red), 5);
  const WidgetId b = add_probe(fixtures::base_of(Pixels{1}, Pixels{1}), 3);
  const WidgetId c = add_probe(fixtures::base_of(Pixels{1}, Pixels{1}, "", red), 5);
  add_probe(fixtures::base_of(Pixels{1}, Pixels{1}), 9);
  // Placements are set by hand, without the placing pass, so that two of them can stick out of the
  // viewport.
  widget(a).base.cached_placement = {0, 801, 0, 42};
  widget(b).base.cached_placement = {0, 10, 42, 52};
  widget(c).base.cached_placement = {-5, 10, 590, 610};
  const PixelRectangle viewport{0, 800, 0, 600};

  // The second frame must match the first. If the lists were not emptied between frames, it would
  // show twelve primitives and not six.
  for (int frame = 1; frame <= 2; ++frame) {
    SCOPED_TRACE(frame);
    const std::span<const text::GlyphKey> keys = qui.collect_glyph_keys();
    EXPECT_EQ(std::vector(keys.begin(), keys.end()),
              (std::vector{Probe::marker_key(5), Probe::marker_key(3), Probe::marker_key(9)}));
    const std::span<const qui::Primitive> primitives = qui.widget_store.emit_primitives(glyph_cache, {800, 600});
    // Four contents plus an underlay for each of the two red widgets. An underlay comes directly
    // before its own widget's content.
    ASSERT_EQ(primitives.size(), 6u);
    const PixelRectangle rectangles[] = {{0, 801, 0, 42},    {0, 801, 0, 42},    {0, 10, 42, 52},
                                         {-5, 10, 590, 610}, {-5, 10, 590, 610}, {0, 0, 0, 0}};
    // Underlays clip to the placement and the viewport; content gets the viewport clip.
    const PixelRectangle clips[] = {{0, 800, 0, 42}, viewport, viewport, {0, 10, 590, 600}, viewport, viewport};
    const Colour colours[] = {red, Probe::marker_colour(5), Probe::marker_colour(3),
                              red, Probe::marker_colour(5), Probe::marker_colour(9)};
    for (std::size_t i = 0; i < primitives.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(primitives[i].rectangle, rectangles[i]);
      EXPECT_EQ(primitives[i].clip_rectangle, clips[i]);
      // The content is a variant, so it is checked to hold a colour before it is read.
      const Colour* colour = std::get_if<Colour>(&primitives[i].content);
      ASSERT_NE(colour, nullptr);
      EXPECT_TRUE(colour->equals(colours[i]));
    }
    // The counters run on across frames, so 4 and then 8 means one call for each widget in each
    // frame.
    EXPECT_EQ(calls.collect, 4 * frame);
    EXPECT_EQ(calls.emit, 4 * frame);
  }
}

// The underlay is left out only when all four components equal zero. Zero alpha alone does not
// suppress it, and negative zero counts as zero, which a comparison of bytes would get wrong.
TEST_F(QuiTest, OnlyAColourOfFourZerosHasNoUnderlay) {
  struct Case {
    const char* name;
    Colour colour;
    bool underlay;
  };
  const Case cases[] = {
      {"AllZero", {0.0f, 0.0f, 0.0f, 0.0f}, false},
      {"NegativeZero", {-0.0f, 0.0f, -0.0f, 0.0f}, false},
      {"ClearButColoured", {0.2f, 0.2f, 0.2f, 0.0f}, true},
      {"OpaqueBlack", {0.0f, 0.0f, 0.0f, 1.0f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the store so that each case sees just its own probe. It also shows that widgets can
    // be added again after destroy.
    qui.destroy();
    add_probe(fixtures::base_of(Pixels{1}, Pixels{1}, "", c.colour));
    const std::span<const qui::Primitive> primitives = qui.widget_store.emit_primitives(glyph_cache, {800, 600});
    ASSERT_EQ(primitives.size(), c.underlay ? 2u : 1u);
    if (c.underlay) {
      EXPECT_TRUE(std::get<Colour>(primitives[0].content).equals(c.colour));
    }
  }
}

// With the overlay on, a widget's name is drawn as glyphs where its content would be. The three
// probes have a usable name, an empty one and one that is not valid UTF-8. The last is logged once
// by each pass and draws nothing, and the empty one is passed over silently.
TEST_F(QuiTest, TheOverlayDrawsEachNameInPlaceOfTheContent) {
  // Face 0 at 20 pixels holds 'a' but not 'b'.
  fixtures::add_glyph(glyph_cache, key_of(0, 20, 'a'), {8, 10, 1, -10, 9});
  const Colour grey{0.2f, 0.2f, 0.2f, 1.0f};
  const WidgetId named = add_probe(fixtures::base_of(Pixels{1}, Pixels{1}, "aba", grey), 1);
  add_probe(fixtures::base_of(Pixels{1}, Pixels{1}, ""), 2);
  add_probe(fixtures::base_of(Pixels{1}, Pixels{1}, "\xFF"), 3);
  widget(named).base.cached_placement = {100, 900, 50, 80};
  qui.widget_store.debug_enabled = true;

  // Started before both passes, because the collecting and the emitting pass each log the bad
  // name.
  CaptureStderr capture;
  const std::span<const text::GlyphKey> keys = qui.collect_glyph_keys();
  EXPECT_EQ(std::vector(keys.begin(), keys.end()),
            (std::vector{Probe::marker_key(1), key_of(0, 20, 'a'), key_of(0, 20, 'b'), Probe::marker_key(2),
                         Probe::marker_key(3)}))
      << "each widget's own keys, then its name's";
  // Three primitives result: the grey underlay and two glyphs. The other two probes have neither a
  // colour nor a name that can be drawn.
  const std::span<const qui::Primitive> primitives = qui.widget_store.emit_primitives(glyph_cache, {800, 600});
  EXPECT_EQ(fixtures::log_lines(capture.finish()),
            (std::vector<std::string>{
                fixtures::error_line("qui/widget_base.cpp", "collect_glyph_keys", "Invalid utf8 string: \xFF"),
                fixtures::error_line("qui/widget_base.cpp", "emit_name_text_primitives",
                                     "attempting to decode invalid utf8, error: error.InvalidUtf8, string: '\xFF'")}));

  EXPECT_EQ(calls.emit, 0) << "no content while the overlay is on";
  ASSERT_EQ(primitives.size(), 3u);
  EXPECT_TRUE(std::get<Colour>(primitives[0].content).equals(grey));
  // The pen starts at (100, 70); the missing 'b' is skipped and the second 'a' takes its place.
  const PixelRectangle clip{100, 800, 50, 80};
  // The baseline is the top edge 50 plus the text height 20. The glyph is 8 by 10, drawn 1 right
  // of and 10 above the pen, giving 101 to 109 and 60 to 70. The pen then moves on by 9 to 109, so
  // the next box starts at 110. The missing glyph does not move it.
  const PixelRectangle glyph_boxes[] = {{101, 109, 60, 70}, {110, 118, 60, 70}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const qui::Primitive& glyph = primitives[1 + i];
    EXPECT_EQ(glyph.rectangle, glyph_boxes[i]);
    EXPECT_EQ(glyph.clip_rectangle, clip);
    const auto* content = std::get_if<qui::PrimitiveGlyph>(&glyph.content);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->key, key_of(0, 20, 'a'));
    EXPECT_TRUE(content->colour.equals(qui::k_text_colour));
  }

  qui.widget_store.debug_enabled = false;  // back to the content, and no name keys
  EXPECT_EQ(qui.collect_glyph_keys().size(), 3u);
  // The grey underlay and the three contents.
  EXPECT_EQ(qui.widget_store.emit_primitives(glyph_cache, {800, 600}).size(), 4u);
}

// Each mode runs one frame to let the buffers grow, then repeats it with every allocation failing.
// Equal counts show that the second frame was complete and not cut short.
TEST_F(QuiTest, AFrameLikeAnEarlierOneAllocatesNothing) {
  fixtures::add_glyph(glyph_cache, key_of(0, 20, 'n'), {8, 10, 1, -10, 9});
  const WidgetId root = add_probe(fixtures::base_of(ParentWidth{1.0f}, ImplementationDefined{}, "nn", {1, 1, 1, 1}), 4);
  qui.widget_store.set_root_widget(root);
  qui.resize_viewport({800, 600});
  for (bool overlay : {false, true}) {
    // Set before the first of the two frames, since the overlay needs more room: one more key for
    // the name, and two glyphs where the content was one primitive.
    qui.widget_store.debug_enabled = overlay;
    const std::size_t keys = qui.collect_glyph_keys().size();
    qui.place_widgets();
    const std::size_t primitives = qui.widget_store.emit_primitives(glyph_cache, {800, 600}).size();
    gpa.fail_all_allocations(true);
    EXPECT_EQ(qui.collect_glyph_keys().size(), keys);
    qui.place_widgets();
    EXPECT_EQ(qui.widget_store.emit_primitives(glyph_cache, {800, 600}).size(), primitives);
    gpa.fail_all_allocations(false);
  }
}

TEST_F(QuiTest, DestroyReleasesEveryRecordOnce) {
  for (std::uint32_t i = 0; i < 5; ++i) add_probe(i);
  // Running both passes first gives the key set and the primitive list storage of their own, so
  // the block count below covers them as well as the records.
  qui.collect_glyph_keys();
  qui.widget_store.emit_primitives(glyph_cache, {800, 600});
  qui.destroy();
  EXPECT_EQ(calls.destroy, 5);
  EXPECT_EQ(gpa.live_blocks(), 0u);
  // Destroying twice is allowed: the second call finds an empty store and releases nothing again.
  qui.destroy();
  EXPECT_EQ(calls.destroy, 5);
  EXPECT_TRUE(qui.widget_store.widgets.empty());
  EXPECT_TRUE(qui.glyph_keys.items().empty());
}

}  // namespace
