// The premade widgets and the start-up tree: containers in every direction, text drawn glyph
// by glyph from a made-up glyph cache, text widgets made from the real font, and the tree the
// shell builds, laid out before and after the first window size change.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "allocator.hpp"
#include "log.hpp"
#include "qui.hpp"
#include "qui/premade/container.hpp"
#include "qui/premade/text_widget.hpp"
#include "qui/start_up_tree.hpp"
#include "support/capture_stderr.hpp"
#include "support/qui_fixtures.hpp"

using namespace vell;
using common::Colour;
using common::PixelDimensions;
using common::PixelRectangle;
using fixtures::Probe;
using qui::Container;
using qui::ImplementationDefined;
using qui::ParentHeight;
using qui::ParentWidth;
using qui::Pixels;
using qui::TextWidget;
using qui::WidgetId;
using qui::WidgetLayoutDirection;

namespace {

// The face is fixed at 0, so in these tests two keys differ by pixel height or code point alone.
text::GlyphKey key_of(std::uint32_t height, std::uint32_t code) { return {text::FontFaceId{0}, height, code}; }

// A text widget of face 0 at `size` pixels with a made-up ascender and line height.
TextWidget made_up_text(std::string_view text, std::int32_t size, std::int32_t ascender, std::int32_t height) {
  // The size goes into the metrics and the widget alike, so the two agree as they would for a real
  // face. The metrics not passed in are constants that the expectations below do not depend on.
  return TextWidget{text, text::FontFaceId{0},
                    text::FontFaceMetrics{text::FontFaceId{0}, size, ascender, -2, height, 20}, size};
}

// Adds short ways to put probes and containers into the toolkit's widget store and to read back
// the layout stored in each widget.
class PremadeTest : public fixtures::ToolkitTest {
 protected:
  WidgetId add_probe(qui::SpanConstraint width, qui::SpanConstraint height) {
    // The qualified name is needed: this overload hides the inherited one, which takes a whole
    // WidgetBase.
    return ToolkitTest::add_probe(fixtures::base_of(width, height));
  }
  // By default a container is as wide as its parent and leaves its height to what it works out
  // from the children.
  WidgetId add_container(std::span<const WidgetId> children, WidgetLayoutDirection direction,
                         const qui::WidgetBase& base = fixtures::base_of(ParentWidth{1.0f}, ImplementationDefined{})) {
    // The container is made first and then moved into the store, which hands back the handle used
    // from there on. Children have to be added before their container because their handles are
    // its input.
    Container container = MUST(Container::from(gpa, children, direction));
    return MUST(qui.widget_store.add_widget(qui, std::move(container), base));
  }
  const qui::WidgetBase& base(WidgetId id) { return widget(id).base; }
  // Written by place_widgets, so it says something useful only after a layout pass.
  PixelRectangle placement(WidgetId id) { return base(id).cached_placement; }
};

// ---------------------------------------------------------------------------------------------
// Containers

struct ChildSpec {
  qui::SpanConstraint width;
  qui::SpanConstraint height;
};

struct ContainerCase {
  // Also becomes the suffix of the generated test's name, so it has to be unique and made of
  // characters GoogleTest accepts in a name.
  const char* name;
  WidgetLayoutDirection direction;
  std::vector<ChildSpec> children;
  PixelRectangle expected;  // the container, the root of an 800 × 600 viewport
  // In the order of children, whichever direction they are laid out in.
  std::vector<PixelRectangle> expected_children;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ContainerCase. Failures then show the case's name instead of its raw bytes.
void PrintTo(const ContainerCase& c, std::ostream* out) { *out << c.name; }

class ContainerLayout : public PremadeTest, public ::testing::WithParamInterface<ContainerCase> {};

// The steps keep the order a layout needs: children, the container that holds their handles, the
// root, the viewport size, then the placement that reads them all.
TEST_P(ContainerLayout, PlacesTheChildrenOneAfterAnother) {
  const ContainerCase& c = GetParam();
  std::vector<WidgetId> children;
  for (const ChildSpec& child : c.children) children.push_back(add_probe(child.width, child.height));
  const WidgetId root = add_container(children, c.direction);
  qui.widget_store.set_root_widget(root);
  qui.resize_viewport({800, 600});
  qui.place_widgets();
  EXPECT_EQ(placement(root), c.expected);
  // A root takes just its minimum and does not fill the viewport, so the size of its placement
  // equals the cached minimum.
  EXPECT_EQ(base(root).cached_minimum_dimensions, qui::dimensions_of(c.expected));
  // A case with too few expected rectangles stops here instead of being read past its end.
  ASSERT_EQ(children.size(), c.expected_children.size());
  for (std::size_t i = 0; i < children.size(); ++i) EXPECT_EQ(placement(children[i]), c.expected_children[i]) << i;
}

// Three different heights, 71 together, so children placed in the wrong order cannot give the
// right edges.
const ChildSpec k_line_35{ParentWidth{1.0f}, Pixels{35}};
const ChildSpec k_line_24{ParentWidth{1.0f}, Pixels{24}};
const ChildSpec k_line_12{ParentWidth{1.0f}, Pixels{12}};

// Rectangles are x0, x1, y0, y1. Going up, the first child ends at the bottom edge: 71 - 35 = 36,
// then 36 - 24 = 12, then 0. Going left, the first starts at 50 - 30 = 20. The probe with an
// ImplementationDefined height comes out 42 high, from 5 to 47. In
// "ChildrenArePlacedInTheContainer" the halves apply twice: half of 800 × 600 sizes the container
// at 400 × 300, and half of that places the child at 200 × 150.
INSTANTIATE_TEST_SUITE_P(
    Qui, ContainerLayout,
    ::testing::Values(ContainerCase{"DownFromTheTopEdge",
                                    WidgetLayoutDirection::Down,
                                    {k_line_35, k_line_24, k_line_12},
                                    {0, 800, 0, 71},
                                    {{0, 800, 0, 35}, {0, 800, 35, 59}, {0, 800, 59, 71}}},
                      ContainerCase{"UpFromTheBottomEdge",
                                    WidgetLayoutDirection::Up,
                                    {k_line_35, k_line_24, k_line_12},
                                    {0, 800, 0, 71},
                                    {{0, 800, 36, 71}, {0, 800, 12, 36}, {0, 800, 0, 12}}},
                      ContainerCase{"RightFromTheLeftEdge",
                                    WidgetLayoutDirection::Right,
                                    {{Pixels{30}, Pixels{10}}, {Pixels{20}, Pixels{10}}},
                                    {0, 50, 0, 10},
                                    {{0, 30, 0, 10}, {30, 50, 0, 10}}},
                      ContainerCase{"LeftFromTheRightEdge",
                                    WidgetLayoutDirection::Left,
                                    {{Pixels{30}, Pixels{10}}, {Pixels{20}, Pixels{10}}},
                                    {0, 50, 0, 10},
                                    {{20, 50, 0, 10}, {0, 20, 0, 10}}},
                      ContainerCase{"AcrossTheDirectionTheLargestChild",
                                    WidgetLayoutDirection::Down,
                                    {{Pixels{30}, Pixels{5}}, {Pixels{50}, ImplementationDefined{}}},
                                    {0, 50, 0, 47},
                                    {{0, 30, 0, 5}, {0, 50, 5, 47}}},
                      ContainerCase{"ChildrenArePlacedInTheContainer",
                                    WidgetLayoutDirection::Right,
                                    {{ParentWidth{0.5f}, ParentHeight{0.5f}}},
                                    {0, 400, 0, 300},
                                    {{0, 200, 0, 150}}},
                      ContainerCase{"WithoutChildren", WidgetLayoutDirection::Down, {}, {0, 0, 0, 0}, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(PremadeTest, ANestedContainerTakesWhatItsChildrenNeed) {
  const WidgetId line = add_probe(ParentWidth{1.0f}, Pixels{10});
  const std::array row_children{add_probe(Pixels{30}, Pixels{5}), add_probe(Pixels{20}, Pixels{8})};
  const WidgetId row = add_container(row_children, WidgetLayoutDirection::Right);
  const std::array root_children{line, row};
  const WidgetId root = add_container(root_children, WidgetLayoutDirection::Down);
  qui.widget_store.set_root_widget(root);
  qui.resize_viewport({800, 600});
  qui.place_widgets();
  // The root measures the row by the row's constraints (as wide as the root's parent); the row
  // then takes only what its children need.
  EXPECT_EQ(placement(root), (PixelRectangle{0, 800, 0, 18}));
  EXPECT_EQ(placement(line), (PixelRectangle{0, 800, 0, 10}));
  // 30 + 20 wide and as high as the taller child, 8, starting below the 10-pixel line.
  EXPECT_EQ(placement(row), (PixelRectangle{0, 50, 10, 18}));
  // The shorter child keeps its height of 5 and sits at the row's top edge; children are not
  // stretched across the direction.
  EXPECT_EQ(placement(row_children[0]), (PixelRectangle{0, 30, 10, 15}));
  EXPECT_EQ(placement(row_children[1]), (PixelRectangle{30, 50, 10, 18}));
}

TEST_F(PremadeTest, AChildHandleWithoutAWidgetIsSkippedWithoutAMessage) {
  // Index 99 is far beyond the slots in use, so looking this handle up must fail in each of the
  // passes below.
  const std::array children{add_probe(ParentWidth{1.0f}, Pixels{10}), WidgetId{&qui, 99, 99},
                            add_probe(ParentWidth{1.0f}, Pixels{20})};
  const WidgetId root = add_container(children, WidgetLayoutDirection::Down);
  qui.widget_store.set_root_widget(root);
  qui.resize_viewport({800, 600});
  // The capture covers placing, collecting keys and emitting, since each pass walks the children
  // and could complain.
  CaptureStderr capture;
  qui.place_widgets();
  qui.collect_glyph_keys();
  qui.widget_store.emit_primitives(glyph_cache, {800, 600});
  EXPECT_EQ(capture.finish(), "");
  // 10 + 20: the dead handle takes no room, and the third child starts right where the first ends.
  EXPECT_EQ(placement(root), (PixelRectangle{0, 800, 0, 30}));
  EXPECT_EQ(placement(children[2]), (PixelRectangle{0, 800, 10, 30}));
}

TEST_F(PremadeTest, AContainerWithoutMemoryIsNotMade) {
  const std::array children{add_probe(Pixels{1}, Pixels{1}), add_probe(Pixels{1}, Pixels{1})};
  // The handles need memory of the container's own, so with every allocation failing the call
  // returns an error instead of a container.
  gpa.fail_all_allocations(true);
  EXPECT_EQ(Container::from(gpa, children, WidgetLayoutDirection::Down).error(), Error::OutOfMemory);
  gpa.fail_all_allocations(false);
  const Container made = MUST(Container::from(gpa, children, WidgetLayoutDirection::Left));
  // The children keep the order given even for Left; the direction matters at layout and does not
  // reorder the list.
  EXPECT_EQ(std::vector(made.children.begin(), made.children.end()), std::vector(children.begin(), children.end()));
  EXPECT_EQ(made.children_layout_direction, WidgetLayoutDirection::Left);
}

// ---------------------------------------------------------------------------------------------
// Each widget once

TEST_F(PremadeTest, EveryWidgetInsideAContainerIsDrawnAndAskedOnce) {
  // A glyph's numbers are width, height, offset from the pen, offset from the baseline and
  // advance. Here each glyph is 6 × 8, stands on the baseline and moves the pen by 7.
  for (char c : std::string_view("ABC")) fixtures::add_glyph(glyph_cache, key_of(10, c), {6, 8, 0, -8, 7});
  const Colour red{0.25f, 0.0f, 0.0f, 1.0f};
  const Colour green{0.0f, 0.25f, 0.0f, 1.0f};
  // Alpha is 0, yet an underlay is still expected for the root, so a transparent colour does not
  // suppress the primitive.
  const Colour clear_grey{0.2f, 0.2f, 0.2f, 0.0f};
  const qui::WidgetBase line_base = fixtures::base_of(ParentWidth{1.0f}, ImplementationDefined{});
  // Takes the base by value, so the shared line_base stays as it was.
  auto with_colour = [](qui::WidgetBase base, Colour colour) {
    base.colour = colour;
    return base;
  };
  const std::array children{
      MUST(qui.widget_store.add_widget(qui, made_up_text("AB", 10, 8, 12), with_colour(line_base, red))),
      MUST(qui.widget_store.add_widget(qui, made_up_text("BC", 10, 8, 12), with_colour(line_base, green)))};
  const WidgetId root = add_container(children, WidgetLayoutDirection::Down, with_colour(line_base, clear_grey));
  qui.widget_store.set_root_widget(root);
  qui.resize_viewport({800, 600});

  const std::span<const text::GlyphKey> keys = qui.collect_glyph_keys();
  // B occurs in both texts but is listed once, at the place where it was first met.
  EXPECT_EQ(std::vector(keys.begin(), keys.end()), (std::vector{key_of(10, 'A'), key_of(10, 'B'), key_of(10, 'C')}));
  qui.place_widgets();
  const std::span<const qui::Primitive> primitives = qui.widget_store.emit_primitives(glyph_cache, {800, 600});

  // Slot by slot: each underlay and then that widget's glyphs, once; the root's underlay last.
  struct Expected {
    PixelRectangle rectangle;
    std::optional<std::uint32_t> glyph;  // otherwise an underlay
  };
  // With an ascender of 8 the first baseline is y = 8 and its glyphs span 0 to 8. The second line
  // starts at 12, so its baseline is 20 and its glyphs span 12 to 20. The second glyph of each
  // line starts at the advance, 7. The container was added last and therefore has the last slot.
  const Expected expected[] = {{{0, 800, 0, 12}, std::nullopt},  {{0, 6, 0, 8}, 'A'},   {{7, 13, 0, 8}, 'B'},
                               {{0, 800, 12, 24}, std::nullopt}, {{0, 6, 12, 20}, 'B'}, {{7, 13, 12, 20}, 'C'},
                               {{0, 800, 0, 24}, std::nullopt}};
  ASSERT_EQ(primitives.size(), std::size(expected));
  for (std::size_t i = 0; i < primitives.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(primitives[i].rectangle, expected[i].rectangle);
    const auto* glyph = std::get_if<qui::PrimitiveGlyph>(&primitives[i].content);
    // Stops on an underlay where a glyph is due, or the reverse, before either is read.
    ASSERT_EQ(glyph != nullptr, expected[i].glyph.has_value());
    if (glyph != nullptr) {
      EXPECT_EQ(glyph->key, key_of(10, *expected[i].glyph));
      // Glyphs carry the screen rectangle passed to emit_primitives as their clip, not the
      // rectangle of their widget.
      EXPECT_EQ(primitives[i].clip_rectangle, (PixelRectangle{0, 800, 0, 600}));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Text widgets with a made-up glyph cache

class TextEmission : public PremadeTest {
 protected:
  void SetUp() override {
    PremadeTest::SetUp();
    // In the order width, height, x offset, y offset, advance. The j has a negative x offset and
    // reaches 27 - 21 = 6 below the baseline; the space has no box but an advance of 7.
    fixtures::add_glyph(glyph_cache, key_of(30, 'A'), {18, 21, 0, -21, 18});
    fixtures::add_glyph(glyph_cache, key_of(30, 'j'), {6, 27, -2, -21, 8});
    fixtures::add_glyph(glyph_cache, key_of(30, ' '), {0, 0, 0, 0, 7});
    fixtures::add_glyph(glyph_cache, key_of(30, 0xE9), {14, 23, 1, -23, 16});  // é
    // Set by hand because no layout runs: x from 100 to 900, y from 200 to 235, which is one line
    // of height 35.
    base.cached_placement = {100, 900, 200, 235};
  }

  // The primitives are first collected in a list on gpa and then copied out, so the result no
  // longer depends on that allocator.
  std::vector<qui::Primitive> emit(const TextWidget& widget) {
    std::pmr::vector<qui::Primitive> out(&gpa);
    TextWidget::emit_primitives(&widget, base, out, glyph_cache, clip);
    return {out.begin(), out.end()};
  }

  // Hides PremadeTest::base(), so in this class the name means this record.
  qui::WidgetBase base;
  const PixelRectangle clip{10, 20, 30, 40};  // passed on unchanged, whatever the placement
};

TEST_F(TextEmission, ThePenAdvancesGlyphByGlyphFromTheBaseline) {
  // The baseline lies an ascender (28) below the placement's top: y = 228.
  const std::vector<qui::Primitive> out = emit(made_up_text("Aj é", 30, 28, 35));
  // The pen starts at 100 and moves by 18, 8 and 7 to 118, 126 and 133. The j starts at 118 - 2 =
  // 116, and é at 133 + 1 = 134. Tops follow from the baseline: 228 - 21 = 207 and 228 - 23 = 205.
  const PixelRectangle expected[] = {
      {100, 118, 207, 228},  // A at the pen
      {116, 122, 207, 234},  // j: 2 left of the pen, below the baseline
      {126, 126, 228, 228},  // the space: an empty box that still advances the pen
      {134, 148, 205, 228},  // é, one code point of two bytes
  };
  // Keys are made from code points and not bytes, so the two-byte é is the single code 0xE9.
  const std::uint32_t codes[] = {'A', 'j', ' ', 0xE9};
  ASSERT_EQ(out.size(), std::size(expected));
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].rectangle, expected[i]);
    EXPECT_EQ(out[i].clip_rectangle, clip);
    const auto& glyph = std::get<qui::PrimitiveGlyph>(out[i].content);
    EXPECT_EQ(glyph.key, key_of(30, codes[i]));
    EXPECT_TRUE(glyph.colour.equals({1.0f, 1.0f, 1.0f, 1.0f}));
  }
}

// H has no entry in the cache, so its advance is unknown and the pen stays at 118. The j then
// starts at 116, exactly where it would directly after the A. The message names the full key, with
// H as 72.
TEST_F(TextEmission, AMissingGlyphIsReportedAndTheNextTakesItsPlace) {
  CaptureStderr capture;
  const std::vector<qui::Primitive> out = emit(made_up_text("AHj", 30, 28, 35));
  EXPECT_EQ(fixtures::log_lines(capture.finish()),
            (std::vector<std::string>{fixtures::error_line(
                "qui/premade/text_widget.cpp", "emit_primitives",
                "Could not find glyph: text.GlyphKey{ .font_face_id = text.FontFaceId{ .index = 0 }, .pixel_height "
                "= 30, .char_code = 72 } in glyph cache")}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].rectangle, (PixelRectangle{116, 122, 207, 234}));
}

TEST_F(TextEmission, AGlyphThatCannotBeAppendedDoesNotMoveThePen) {
  // Two equal letters, so a pen that moved despite the dropped glyph would put the j at 134
  // instead of 116.
  const TextWidget widget = made_up_text("AAj", 30, 28, 35);
  std::pmr::vector<qui::Primitive> out(&gpa);
  // The list grows to hold 1, then 2 primitives: the second growth fails, so the second A is
  // dropped and j stands where it would have.
  gpa.fail_allocation_after(1);
  CaptureStderr capture;
  TextWidget::emit_primitives(&widget, base, out, glyph_cache, clip);
  // Running out of memory here is silent, unlike a missing glyph.
  EXPECT_EQ(capture.finish(), "");
  gpa.fail_allocation_after(-1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<qui::PrimitiveGlyph>(out[1].content).key, key_of(30, 'j'));
  EXPECT_EQ(out[1].rectangle, (PixelRectangle{116, 122, 207, 234}));
}

TEST_F(TextEmission, InvalidUtf8DrawsNothingAndNeedsNoGlyphs) {
  // 0xC3 opens a two-byte sequence, but "(" is not a continuation byte. The text is refused as a
  // whole: even the valid A before it is neither drawn nor asked for.
  const TextWidget widget = made_up_text("A\xC3(", 30, 28, 35);
  qui::GlyphKeySet keys(gpa);
  CaptureStderr capture;
  const std::vector<qui::Primitive> out = emit(widget);
  TextWidget::collect_glyph_keys(&widget, keys);
  // Both functions decode the text for themselves, so each logs a line of its own, with different
  // wording.
  EXPECT_EQ(
      fixtures::log_lines(capture.finish()),
      (std::vector<std::string>{
          fixtures::error_line("qui/premade/text_widget.cpp", "emit_primitives",
                               "attempting to decode invalid utf8, error: error.InvalidUtf8, string: 'A\xC3('"),
          fixtures::error_line("qui/premade/text_widget.cpp", "collect_glyph_keys", "Invalid utf8 string: A\xC3(")}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(keys.size(), 0u);
}

TEST_F(TextEmission, KeysFollowTheTextWithoutRepeats) {
  const TextWidget widget = made_up_text("abba \xE2\x82\xAC a", 20, 18, 24);
  qui::GlyphKeySet keys(gpa);
  TextWidget::collect_glyph_keys(&widget, keys);
  // Order of first appearance: a, b, the space, then the euro sign, whose three bytes form the one
  // code 0x20AC. The second b and the later letters and space add nothing.
  EXPECT_EQ(std::vector(keys.items().begin(), keys.items().end()),
            (std::vector{key_of(20, 'a'), key_of(20, 'b'), key_of(20, ' '), key_of(20, 0x20AC)}));
  // Without room the keys are left out, silently.
  qui::GlyphKeySet empty(gpa);
  gpa.fail_all_allocations(true);
  CaptureStderr capture;
  TextWidget::collect_glyph_keys(&widget, empty);
  EXPECT_EQ(capture.finish(), "");
  gpa.fail_all_allocations(false);
  EXPECT_EQ(empty.size(), 0u);
}

TEST_F(TextEmission, TheMinimumIsTheParentWidthWhateverTheText) {
  const TextWidget long_text = made_up_text("a text far longer than the widget is wide", 30, 28, 35);
  // The width is the parent's and the height one line, 35, however long the text. The parent's
  // height plays no part, and even a parent of 0 × 0 leaves a full line height.
  EXPECT_EQ(TextWidget::calculate_minimum_dimensions(&long_text, {5, 600}), (PixelDimensions{5, 35}));
  EXPECT_EQ(TextWidget::calculate_minimum_dimensions(&long_text, {0, 0}), (PixelDimensions{0, 35}));
}

// ---------------------------------------------------------------------------------------------
// The real font and the start-up tree

class RealFont : public PremadeTest {
 protected:
  void SetUp() override {
    PremadeTest::SetUp();
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    face = MUST(text::FontFace::create(VELL_RESOURCE_DIR "/fonts/Roboto-Regular.ttf", library, text::FontFaceId{0}));
  }
  void TearDown() override {
    // The face goes before the library: FreeType frees the faces still open when the library is
    // closed, so destroying one afterwards would touch freed memory.
    face.destroy();
    // The pointer is still null when SetUp failed before the library came up, and TearDown runs
    // all the same.
    if (library != nullptr) FT_Done_FreeType(library);
    PremadeTest::TearDown();
  }

  FT_Library library = nullptr;
  text::FontFace face;
};

TEST_F(RealFont, ATextWidgetReadsAndLogsTheFaceMetricsOnce) {
  // Read before the capture starts, so the captured text holds just what create() writes.
  const text::FontFaceMetrics metrics = MUST(face.get_metrics(30));
  CaptureStderr capture;
  const TextWidget widget = MUST(TextWidget::create("Hello this is text line 1", 30, face));
  EXPECT_EQ(
      fixtures::log_lines(capture.finish()),
      (std::vector<std::string>{"[INFO] qui/premade/text_widget.cpp:create - font_face_metrics for pixel size: 30, " +
                                fmt::format("{}", metrics)}));
  EXPECT_EQ(widget.utf8_text, "Hello this is text line 1");
  EXPECT_EQ(widget.font_face_id, text::FontFaceId{0});
  EXPECT_EQ(widget.font_face_metrics, metrics);
  EXPECT_EQ(widget.text_size_pixels, 30);
  // Plausibility checks on the real font: the line is taller than its ascender, and the descender
  // is negative because it is measured upwards from the baseline.
  EXPECT_GT(metrics.height, metrics.ascender);
  EXPECT_GT(metrics.ascender, 0);
  EXPECT_LT(metrics.descender, 0);
}

// The start-up tree with a stand-in for the code editor as its fourth child.
class StartUpTree : public RealFont {
 protected:
  // The order of adding decides the slots: three lines, the editor, then the root, giving slots 0
  // to 4. The root must come last in any case, since it is built from the handles of the others.
  void SetUp() override {
    RealFont::SetUp();
    // The same sizes, in the same order, as the three start-up lines, so entry i is the height of
    // line i + 1.
    for (std::int32_t size : {30, 20, 10}) line_heights.push_back(MUST(face.get_metrics(size)).height);
    lines = MUST(qui::add_start_up_text_lines(qui, face));
    // The probe asks for no width of its own and a fixed height, and it reports its calls through
    // calls. The base is the one the start-up code gives the editor, so its name, colour and
    // constraints are tested too.
    editor =
        MUST(qui.widget_store.add_widget(qui, Probe{{0, editor_height}, &calls, 0}, qui::start_up_code_editor_base()));
    const std::array children{lines.text_line_1, lines.text_line_2, lines.text_line_3, editor};
    root = MUST(qui::add_start_up_root(qui, gpa, children));
    qui.widget_store.set_root_widget(root);
  }

  // The placements of the four children, stacked from y = 0, `width` wide.
  std::vector<PixelRectangle> stacked(std::int32_t width) const {
    std::vector<PixelRectangle> out;
    std::int32_t y = 0;
    // Each rectangle starts at the y where the previous one ended, so the list has neither gaps
    // nor overlaps.
    for (std::int32_t height : {line_heights[0], line_heights[1], line_heights[2], editor_height}) {
      out.push_back({0, width, y, y + height});
      y += height;
    }
    return out;
  }

  static constexpr std::int32_t editor_height = 300;
  std::vector<std::int32_t> line_heights;
  qui::StartUpTextLines lines;
  WidgetId editor;
  WidgetId root;
};

TEST_F(StartUpTree, HoldsTheLinesTheEditorAndTheRootInSlotOrder) {
  struct Slot {
    const char* name;
    Colour colour;
  };
  const Slot slots[] = {{"text line 1", {0.25f, 0.0f, 0.0f, 1.0f}},
                        {"text line 2", {0.25f, 0.25f, 0.0f, 1.0f}},
                        {"text line 3", {0.0f, 0.25f, 0.0f, 1.0f}},
                        {"CodeEditor", {0.1f, 0.1f, 0.1f, 1.0f}},
                        {"root_widget", {0.2f, 0.2f, 0.2f, 0.0f}}};
  ASSERT_EQ(qui.widget_store.widgets.size(), std::size(slots));
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    SCOPED_TRACE(slots[i].name);
    const qui::WidgetInterface& w = *qui.widget_store.widgets[i];
    // In a fresh store both numbers of a handle equal the slot index, so this also checks the
    // order in which the widgets were added.
    EXPECT_EQ(w.id, (WidgetId{&qui, i, i}));
    EXPECT_EQ(w.base.name, slots[i].name);
    EXPECT_TRUE(w.base.colour.equals(slots[i].colour));
    EXPECT_TRUE(std::holds_alternative<ParentWidth>(w.base.span_constraints_2d.width));
    EXPECT_EQ(std::get<ParentWidth>(w.base.span_constraints_2d.width).fraction, 1.0f);
    EXPECT_TRUE(std::holds_alternative<ImplementationDefined>(w.base.span_constraints_2d.height));
    // Adding a widget does not lay it out; the placement stays empty until place_widgets runs.
    EXPECT_EQ(w.base.cached_placement, (PixelRectangle{0, 0, 0, 0}));
  }
  struct Line {
    WidgetId id;
    const char* text;
    std::int32_t size;
  };
  for (const Line& line : {Line{lines.text_line_1, "Hello this is text line 1", 30},
                           Line{lines.text_line_2, "G'day my friends, this is text line 2.", 20},
                           Line{lines.text_line_3, "Well, I suppose this is text line 3", 10}}) {
    const qui::WidgetInterface& w = *MUST(line.id.get());
    // The vtable shows which type stands behind data, which is what makes the cast below right.
    EXPECT_EQ(w.vtable, &TextWidget::vtable);
    const TextWidget& record = *static_cast<const TextWidget*>(w.data);
    EXPECT_EQ(record.utf8_text, line.text);
    EXPECT_EQ(record.text_size_pixels, line.size);
    EXPECT_EQ(record.font_face_id, text::FontFaceId{0});
  }
  const qui::WidgetInterface& root_widget = *MUST(root.get());
  EXPECT_EQ(root_widget.vtable, &Container::vtable);
  const Container& container = *static_cast<const Container*>(root_widget.data);
  // The array that SetUp passed in is gone by now, so these handles are the container's own
  // copies.
  EXPECT_EQ(std::vector(container.children.begin(), container.children.end()),
            (std::vector{lines.text_line_1, lines.text_line_2, lines.text_line_3, editor}));
  EXPECT_EQ(container.children_layout_direction, WidgetLayoutDirection::Down);
}

TEST_F(StartUpTree, IsLaidOutZeroWideUntilTheFirstResizeThenAsWideAsTheViewport) {
  const std::array children{lines.text_line_1, lines.text_line_2, lines.text_line_3, editor};
  const std::int32_t total = line_heights[0] + line_heights[1] + line_heights[2] + editor_height;
  struct Case {
    const char* name;
    std::optional<PixelDimensions> resize;
    std::int32_t width;
  };
  // The cases run in order on one tree, so each layout must replace the one before. The first has
  // no resize and sees a viewport of zero width.
  for (const Case& c : {Case{"BeforeTheFirstResize", std::nullopt, 0}, Case{"After", PixelDimensions{800, 600}, 800},
                        Case{"Narrower", PixelDimensions{320, 200}, 320}}) {
    SCOPED_TRACE(c.name);
    if (c.resize) qui.resize_viewport(*c.resize);
    qui.place_widgets();
    // The height is the sum of the children in all three cases. At 320 × 200 the editor alone is
    // 300 high, so the root extends past the viewport instead of being cut to it.
    EXPECT_EQ(placement(root), (PixelRectangle{0, c.width, 0, total}));
    const std::vector<PixelRectangle> expected = stacked(c.width);
    for (std::size_t i = 0; i < children.size(); ++i) EXPECT_EQ(placement(children[i]), expected[i]) << i;
  }
}

TEST_F(StartUpTree, BeforeTheFirstResizeTheUnderlaysAreEmptyAndTheTextRunsOnToTheRight) {
  // Covers the printable ASCII range at all three sizes, so each character of the start-up lines
  // is found and no missing-glyph message is due.
  for (std::uint32_t size : {30u, 20u, 10u})
    for (std::uint32_t code = ' '; code <= '~'; ++code)
      fixtures::add_glyph(glyph_cache, key_of(size, code), {5, 5, 1, -5, 6});
  qui.collect_glyph_keys();
  qui.place_widgets();
  // The screen size is passed in here although the toolkit has seen no resize: the layout is zero
  // wide while glyphs are clipped to 800 × 600.
  const std::span<const qui::Primitive> primitives = qui.widget_store.emit_primitives(glyph_cache, {800, 600});
  ASSERT_FALSE(primitives.empty());
  // Line 1's underlay, then its glyphs from x = 0 onwards under the screen clip.
  EXPECT_EQ(primitives[0].rectangle, (PixelRectangle{0, 0, 0, line_heights[0]}));
  // An underlay is clipped to its own rectangle, so at zero width nothing of it shows.
  EXPECT_EQ(primitives[0].clip_rectangle, (PixelRectangle{0, 0, 0, line_heights[0]}));
  const std::string_view text = "Hello this is text line 1";
  for (std::size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    // Index 0 is the underlay, so character i of the text is primitive 1 + i.
    const qui::Primitive& glyph = primitives[1 + i];
    EXPECT_EQ(std::get<qui::PrimitiveGlyph>(glyph.content).key, key_of(30, static_cast<unsigned char>(text[i])));
    // An offset of 1 plus an advance of 6 per character: 1, 7, 13 and so on. The text neither
    // wraps nor stops at the widget's zero width.
    EXPECT_EQ(glyph.rectangle.x0, static_cast<std::int32_t>(1 + 6 * i));
    EXPECT_EQ(glyph.clip_rectangle, (PixelRectangle{0, 800, 0, 600}));
  }
  EXPECT_EQ(calls.emit, 1) << "the editor's place";
  // The root's underlay comes last and covers the four children.
  EXPECT_EQ(primitives.back().rectangle, placement(root));
}

TEST_F(RealFont, BuildingTheTreeWithoutMemoryLeavesNothingBehind) {
  // Round n lets n allocations succeed and fails the next, so each allocation of the build fails
  // in its turn until one round gets through.
  for (std::int64_t n = 0;; ++n) {
    // Ends the test if the build never succeeds, since the loop has no other bound.
    ASSERT_LT(n, 100);
    gpa.fail_allocation_after(n);
    Result<qui::StartUpTextLines> lines = qui::add_start_up_text_lines(qui, face);
    // Starts out as the error, so a round in which the lines already failed is handled like one in
    // which the root failed.
    Result<WidgetId> root = fail(Error::OutOfMemory);
    // Counted after the lines and before the root, so the check below concerns the root's slot
    // alone.
    const std::size_t slots = qui.widget_store.widgets.size();
    if (lines) {
      const std::array children{lines->text_line_1, lines->text_line_2, lines->text_line_3};
      root = qui::add_start_up_root(qui, gpa, children);
    }
    // Switched off before the checks and the clean-up, which must not meet the failure themselves.
    gpa.fail_allocation_after(-1);
    if (root) break;
    SCOPED_TRACE(n);
    EXPECT_EQ(root.error(), Error::OutOfMemory);
    EXPECT_EQ(qui.widget_store.widgets.size(), slots) << "a root that was not added left no slot";
    // Widgets added before the failure are still in the store, and destroying the toolkit must
    // give back each block. The next round then builds on the same object.
    qui.destroy();
    EXPECT_EQ(gpa.live_blocks(), 0u);
  }
  // Three lines and the root; no editor is added in this test.
  EXPECT_EQ(qui.widget_store.widgets.size(), 4u);
}

}  // namespace
