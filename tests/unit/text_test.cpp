// text without a device: FreeType faces with the real fonts, glyph bitmaps copied from hand-made
// FreeType bitmaps, the narrowing of 26.6 metrics, the atlas's row packing and the PNG dump.

#include "text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <FreeImage.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "support/capture_stderr.hpp"
#include "support/font_fixtures.hpp"
#include "support/log_lines.hpp"

namespace vell::text {
namespace {

const std::string k_roboto = std::string(VELL_RESOURCE_DIR) + "/fonts/Roboto-Regular.ttf";
const std::string k_fira_code = std::string(VELL_RESOURCE_DIR) + "/fonts/FiraCode-Bold.ttf";

// Logging and leak checks around every test.
class TextTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_allocator(&allocator); }
  void TearDown() override {
    log::set_allocator(nullptr);
    EXPECT_FALSE(allocator.deinit()) << "blocks leaked";
  }
  GeneralPurposeAllocator allocator;
};

// ---------------------------------------------------------------------------------------------
// Faces with the real fonts

class FontFaceTest : public TextTest {
 protected:
  void SetUp() override {
    TextTest::SetUp();
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
  }
  void TearDown() override {
    store.reset();  // the faces before the library
    FT_Done_FreeType(library);
    TextTest::TearDown();
  }
  FontFaceStore& faces() {
    if (!store) store.emplace(allocator);
    return *store;
  }
  FT_Library library = nullptr;
  std::optional<FontFaceStore> store;
};

TEST_F(FontFaceTest, FacesTakeTheirLoadPositionAsId) {
  EXPECT_EQ(MUST(faces().add_from_path(k_roboto.c_str(), library)).index, 0u);
  EXPECT_EQ(MUST(faces().add_from_path(k_fira_code.c_str(), library)).index, 1u);
  EXPECT_EQ(faces().get(FontFaceId{1}).id.index, 1u);
  EXPECT_TRUE(faces().contains(FontFaceId{1}));
  EXPECT_FALSE(faces().contains(FontFaceId{2}));
}

TEST_F(FontFaceTest, AMissingFileFailsWithItsPathAndFreeTypesCode) {
  CaptureStderr capture;
  auto id = faces().add_from_path("../resources/fonts/Missing.ttf", library);
  const std::string log = capture.finish();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), Error::Text_FtNewFaceFailure);
  // FreeType's code 1: the resource cannot be opened.
  EXPECT_NE(log.find("text.cpp:create - Failed to load font at path: ../resources/fonts/Missing.ttf, error: 1\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(faces().font_faces.empty());
}

// FreeType opens a font cut short (it reads its tables later, on demand): the face is refused
// at load instead, when a table its directory lists lies past the end of the file. A file cut
// shorter still FreeType refuses itself, as not a font (its code 2).
TEST_F(FontFaceTest, AFileCutShortIsRefusedAtLoad) {
  enum Kept { all_but_one_byte, half, forty_bytes };
  struct Case {
    const std::string& font;
    Kept kept;
    const char* table;  // the table past the end, or none: FreeType's refusal
  } cases[] = {
      {k_roboto, all_but_one_byte, "GSUB"},    {k_roboto, half, "GDEF"},     {k_roboto, forty_bytes, nullptr},
      {k_fira_code, all_but_one_byte, "DSIG"}, {k_fira_code, half, nullptr}, {k_fira_code, forty_bytes, nullptr},
  };
  const fixtures::TempDir dir;
  const std::string cut = dir.file("cut_font.ttf");
  for (const Case& c : cases) {
    std::ifstream in(c.font, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t size = c.kept == all_but_one_byte ? bytes.size() - 1 : c.kept == half ? bytes.size() / 2 : 40;
    SCOPED_TRACE(testing::Message() << c.font << " cut to " << size << " bytes");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    CaptureStderr capture;
    auto id = faces().add_from_path(cut.c_str(), library);
    const std::string log = capture.finish();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), Error::Text_FtNewFaceFailure);
    const std::string message =
        c.table != nullptr
            ? fmt::format("Font file at path: {} is cut short: its '{}' table lies past the end of the file", cut,
                          c.table)
            : fmt::format("Failed to load font at path: {}, error: 2", cut);
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{error_line("text.cpp:create", message)}));
  }
  EXPECT_TRUE(faces().font_faces.empty());
}

TEST_F(FontFaceTest, FaceMetricsAreWholePixels) {
  // References into the store only once it has stopped growing.
  const FontFaceId roboto_id = MUST(faces().add_from_path(k_roboto.c_str(), library));
  const FontFaceId fira_id = MUST(faces().add_from_path(k_fira_code.c_str(), library));
  const FontFace& roboto = faces().get(roboto_id);
  const FontFace& fira = faces().get(fira_id);
  EXPECT_EQ(MUST(roboto.get_metrics(20)), (FontFaceMetrics{FontFaceId{0}, 20, 19, -5, 23, 43}));
  EXPECT_EQ(MUST(fira.get_metrics(20)), (FontFaceMetrics{FontFaceId{1}, 20, 19, -7, 25, 12}));
  // The size is the face's state: asking again at another size changes every value.
  EXPECT_EQ(MUST(roboto.get_metrics(13)), (FontFaceMetrics{FontFaceId{0}, 13, 13, -4, 15, 28}));
}

TEST_F(FontFaceTest, ANegativePixelSizeIsRefused) {
  // FreeType would take it as 65535 pixels.
  const FontFace& roboto = faces().get(MUST(faces().add_from_path(k_roboto.c_str(), library)));
  CaptureStderr capture;
  auto metrics = roboto.get_metrics(-1);
  const std::string log = capture.finish();
  ASSERT_FALSE(metrics.has_value());
  EXPECT_EQ(metrics.error(), Error::Text_FtSetPixelSizesFailure);
  EXPECT_NE(log.find("text.cpp:get_metrics - Failed to set font face size, error: 23\n"), std::string::npos) << log;
}

struct RenderedGlyphCase {
  const char* name;
  bool fira_code;  // else Roboto
  char32_t character;
  std::int32_t bitmap_width, bitmap_height;  // -1: no bitmap
  GlyphMetrics metrics;
};

class RenderGlyphTest : public FontFaceTest, public ::testing::WithParamInterface<RenderedGlyphCase> {};

TEST_P(RenderGlyphTest, HasItsBitmapAndMetricsAt20Pixels) {
  const RenderedGlyphCase& c = GetParam();
  MUST(faces().add_from_path(k_roboto.c_str(), library));
  MUST(faces().add_from_path(k_fira_code.c_str(), library));
  const FontFace& face = faces().get(FontFaceId{c.fira_code ? 1u : 0u});
  // The key's face is not consulted: face 7 does not exist.
  GlyphData glyph = MUST(face.render_glyph(allocator, GlyphKey{FontFaceId{7}, 20, c.character}));
  EXPECT_EQ(glyph.metrics, c.metrics);
  if (c.bitmap_width < 0) {
    EXPECT_FALSE(glyph.bitmap_opt.has_value());
    return;
  }
  ASSERT_TRUE(glyph.bitmap_opt.has_value());
  const GlyphBitmap& bitmap = *glyph.bitmap_opt;
  EXPECT_EQ(bitmap.width, c.bitmap_width);
  EXPECT_EQ(bitmap.height, c.bitmap_height);
  ASSERT_EQ(bitmap.data.size(), static_cast<std::size_t>(c.bitmap_width * c.bitmap_height));
  // Coverage, not a blank: some pixels fully covered, some empty.
  std::uint8_t darkest = 255, brightest = 0;
  for (std::uint8_t v : bitmap.data) {
    darkest = std::min(darkest, v);
    brightest = std::max(brightest, v);
  }
  EXPECT_EQ(darkest, 0);
  EXPECT_EQ(brightest, 255);
  glyph.destroy();
  EXPECT_FALSE(glyph.bitmap_opt.has_value());
}

INSTANTIATE_TEST_SUITE_P(Fonts, RenderGlyphTest,
                         ::testing::Values(
                             // Its top 15 pixels above the baseline: offset_y = -15.
                             RenderedGlyphCase{"RobotoCapitalH", false, U'H', 11, 15, {11, 15, 2, -15, 15}},
                             // Reaches below the baseline; its bearing of -1 pixel moves it left of the pen.
                             RenderedGlyphCase{"RobotoJ", false, U'j', 4, 19, {4, 19, -1, -15, 4}},
                             RenderedGlyphCase{"RobotoSpaceHasOnlyAnAdvance", false, U' ', -1, -1, {0, 0, 0, 0, 5}},
                             RenderedGlyphCase{"FiraCodeCapitalA", true, U'A', 14, 14, {14, 14, -1, -14, 12}},
                             RenderedGlyphCase{"FiraCodeSpaceHasOnlyAnAdvance", true, U' ', -1, -1, {0, 0, 0, 0, 12}}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Each way rendering a glyph can fail, with a real font that fails that way where FreeType
// allows it: a glyph whose outline is overwritten, a bitmap font without the size asked for.
// A glyph loaded with FT_LOAD_RENDER is a bitmap already, so FreeType's render call never fails:
// it is replaced by one that fails for the chosen glyph.
struct GlyphFailureCase {
  const char* name;
  fixtures::GlyphFailure failure;
  GlyphKey failing;    // the key's face is not consulted
  GlyphKey rendering;  // another key the same face renders
  Error error;
  std::string message;
  friend void PrintTo(const GlyphFailureCase& c, std::ostream* os) { *os << c.name; }
};

class GlyphFailureTest : public FontFaceTest, public ::testing::WithParamInterface<GlyphFailureCase> {};

TEST_P(GlyphFailureTest, IsNamedAndLoggedWithItsCodes) {
  const GlyphFailureCase& c = GetParam();
  const fixtures::BrokenFont font(c.failure, k_roboto, U'#');
  ASSERT_TRUE(font.made());
  const FontFace& face = faces().get(MUST(faces().add_from_path(font.path().c_str(), library)));

  CaptureStderr capture;
  auto glyph = face.render_glyph(allocator, c.failing);
  const std::string log = capture.finish();
  ASSERT_FALSE(glyph.has_value());
  EXPECT_EQ(glyph.error(), c.error);
  EXPECT_EQ(log_lines(log), (std::vector<std::string>{error_line("text.cpp:render_glyph", c.message)}));
  if (c.failure == fixtures::GlyphFailure::render) {
    EXPECT_EQ(fixtures::FailingRenderCall::last_mode(), FT_RENDER_MODE_NORMAL);
  }

  // Only that key fails: the face renders others.
  GlyphData other = MUST(face.render_glyph(allocator, c.rendering));
  EXPECT_TRUE(other.bitmap_opt.has_value());
  other.destroy();
}

INSTANTIATE_TEST_SUITE_P(
    BrokenFonts, GlyphFailureTest,
    ::testing::Values(
        GlyphFailureCase{"SizeAFixedSizeFaceLacks", fixtures::GlyphFailure::set_size, GlyphKey{FontFaceId{0}, 20, U'H'},
                         GlyphKey{FontFaceId{0}, fixtures::k_fixed_font_pixel_size, U'H'},
                         Error::Text_FtSetPixelSizesFailure,
                         fmt::format("Failed to set font face size, error: {}", fixtures::k_ft_invalid_pixel_size)},
        GlyphFailureCase{
            "OutlineOverwritten", fixtures::GlyphFailure::load_char, GlyphKey{FontFaceId{0}, 20, U'#'},
            GlyphKey{FontFaceId{0}, 20, U'H'}, Error::Text_FtLoadCharFailure,
            fmt::format("Failed to load character with char_code: 35, error: {}", fixtures::k_ft_invalid_outline)},
        GlyphFailureCase{
            "RenderCallFails", fixtures::GlyphFailure::render, GlyphKey{FontFaceId{0}, 20, U'#'},
            GlyphKey{FontFaceId{0}, 20, U'H'}, Error::Text_FtRenderGlyphFailure,
            fmt::format("Failed to render glyph with char_code: 35, error: {}", fixtures::k_ft_cannot_render_glyph)}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Bitmaps copied from FreeType

struct BitmapCase {
  const char* name;
  unsigned char pixel_mode;
  unsigned int width, rows;
  int pitch;
  std::vector<std::uint8_t> buffer;    // as FreeType would hold it
  std::vector<std::uint8_t> expected;  // tight rows, top first; ignored when refused
  bool refused;
};

class CopyFromFtBitmapTest : public TextTest, public ::testing::WithParamInterface<BitmapCase> {};

TEST_P(CopyFromFtBitmapTest, CopiesRowsByPitchIntoTightRows) {
  const BitmapCase& c = GetParam();
  FT_Bitmap bitmap{};
  bitmap.pixel_mode = c.pixel_mode;
  bitmap.width = c.width;
  bitmap.rows = c.rows;
  bitmap.pitch = c.pitch;
  std::vector<std::uint8_t> buffer = c.buffer;
  bitmap.buffer = buffer.data();
  bitmap.num_grays = 256;

  CaptureStderr capture;
  auto copied = GlyphBitmap::copy_from_ft_bitmap(bitmap, allocator);
  const std::string log = capture.finish();
  if (c.refused) {
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), Error::Text_FtRenderGlyphFailure);
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    return;
  }
  ASSERT_TRUE(copied.has_value()) << log;
  EXPECT_EQ(copied->width, static_cast<std::int32_t>(c.width));
  EXPECT_EQ(copied->height, static_cast<std::int32_t>(c.rows));
  EXPECT_EQ(std::vector<std::uint8_t>(copied->data.begin(), copied->data.end()), c.expected);
}

constexpr std::uint8_t X = 255;  // a set monochrome pixel, expanded

INSTANTIATE_TEST_SUITE_P(
    HandMade, CopyFromFtBitmapTest,
    ::testing::Values(
        // Rows padded to 4 bytes; the padding must not reach the copy.
        BitmapCase{
            "GreyPaddedRows", FT_PIXEL_MODE_GRAY, 3, 2, 4, {1, 2, 3, 99, 4, 5, 6, 99}, {1, 2, 3, 4, 5, 6}, false},
        // A negative pitch stores the bottom row first.
        BitmapCase{
            "GreyNegativePitch", FT_PIXEL_MODE_GRAY, 2, 3, -3, {5, 6, 0, 3, 4, 0, 1, 2, 0}, {1, 2, 3, 4, 5, 6}, false},
        // One bit a pixel, most significant first, 10 pixels in 2 bytes a row: 0/255.
        BitmapCase{"MonochromeExpanded",
                   FT_PIXEL_MODE_MONO,
                   10,
                   2,
                   2,
                   {0b10100000, 0b01000000, 0b00000001, 0b10000000},
                   {X, 0, X, 0, 0, 0, 0, 0, 0, X, 0, 0, 0, 0, 0, 0, 0, X, X, 0},
                   false},
        BitmapCase{"MonochromeNegativePitch",
                   FT_PIXEL_MODE_MONO,
                   3,
                   2,
                   -2,
                   {0b01100000, 0xFF, 0b10000000, 0xFF},
                   {X, 0, 0, 0, X, X},
                   false},
        BitmapCase{"EmptyBitmap", FT_PIXEL_MODE_GRAY, 0, 0, 0, {0}, {}, false},
        BitmapCase{"LcdModeRefused", FT_PIXEL_MODE_LCD, 1, 1, 3, {1, 2, 3}, {}, true},
        BitmapCase{"PitchShorterThanARowRefused", FT_PIXEL_MODE_GRAY, 4, 2, 2, {1, 2, 3, 4}, {}, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(TextTest, ABitmapThatCannotBeAllocatedIsOutOfMemoryAndLeavesNothing) {
  std::uint8_t pixels[4] = {1, 2, 3, 4};
  FT_Bitmap bitmap{};
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  bitmap.width = 2;
  bitmap.rows = 2;
  bitmap.pitch = 2;
  bitmap.buffer = pixels;
  allocator.fail_allocation_after(0);
  auto copied = GlyphBitmap::copy_from_ft_bitmap(bitmap, allocator);
  allocator.fail_allocation_after(-1);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), Error::OutOfMemory);
  EXPECT_EQ(allocator.live_blocks(), 0u);
}

// ---------------------------------------------------------------------------------------------
// 26.6 metrics narrowed to whole pixels

struct SlotMetricsCase {
  const char* name;
  FT_Glyph_Metrics metrics;
  std::optional<GlyphMetrics> expected;  // none: refused
};

class GlyphSlotMetricsTest : public TextTest, public ::testing::WithParamInterface<SlotMetricsCase> {};

TEST_P(GlyphSlotMetricsTest, TruncateTowardZeroOrAreRefused) {
  FT_GlyphSlotRec slot{};
  slot.metrics = GetParam().metrics;  // no bitmap buffer: a glyph without pixels
  CaptureStderr capture;
  auto glyph = GlyphData::copy_from_freetype_glyph(slot, allocator);
  const std::string log = capture.finish();
  if (!GetParam().expected) {
    ASSERT_FALSE(glyph.has_value());
    EXPECT_EQ(glyph.error(), Error::Text_FtRenderGlyphFailure);
    EXPECT_NE(log.find("text.cpp:copy_from_freetype_glyph - Glyph metrics do not fit 32 bits\n"), std::string::npos)
        << log;
    return;
  }
  ASSERT_TRUE(glyph.has_value());
  EXPECT_FALSE(glyph->bitmap_opt.has_value());
  EXPECT_EQ(glyph->metrics, *GetParam().expected);
}

constexpr FT_Pos k_too_big = FT_Pos{std::numeric_limits<std::int32_t>::max()} + 1;

// Fields: width, height, horiBearingX, horiBearingY, horiAdvance, then the vertical ones.
INSTANTIATE_TEST_SUITE_P(
    Slots, GlyphSlotMetricsTest,
    ::testing::Values(
        SlotMetricsCase{"WholePixels", {704, 960, 128, 960, 960, 0, 0, 0}, GlyphMetrics{11, 15, 2, -15, 15}},
        // -1.5 pixels of bearing becomes -1; a top 14.98 pixels up becomes 14, so offset_y -14.
        SlotMetricsCase{
            "FractionsTowardZero", {127, 65, -96, 14 * 64 + 63, 639, 0, 0, 0}, GlyphMetrics{1, 1, -1, -14, 9}},
        SlotMetricsCase{"NegativeFractionsTowardZero", {0, 0, -63, -127, 0, 0, 0, 0}, GlyphMetrics{0, 0, 0, 1, 0}},
        SlotMetricsCase{"AdvancePast32BitsRefused", {0, 0, 0, 0, k_too_big, 0, 0, 0}, std::nullopt},
        SlotMetricsCase{"BearingBelow32BitsRefused", {0, 0, 0, -k_too_big - 1, 0, 0, 0, 0}, std::nullopt}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Atlas packing

// An atlas without its GPU half: packing and the dump touch only the CPU bitmap.
GlyphAtlas cpu_atlas(std::pmr::memory_resource& allocator, std::uint32_t span) {
  GlyphAtlas atlas(allocator);
  atlas.bitmap_data.assign(std::size_t{span} * span, 0);
  atlas.bitmap_span = span;
  return atlas;
}

// w × h bytes, all different from zero and from other glyphs' (by `seed`).
GlyphBitmap bitmap_of(std::pmr::memory_resource& allocator, std::int32_t w, std::int32_t h, std::uint8_t seed) {
  GlyphBitmap bitmap{std::pmr::vector<std::uint8_t>(&allocator), w, h};
  for (std::int32_t i = 0; i < w * h; ++i) bitmap.data.push_back(static_cast<std::uint8_t>(1 + (seed * 37 + i) % 250));
  return bitmap;
}

GlyphKey key_of(std::uint32_t n) { return GlyphKey{FontFaceId{0}, 20, n}; }

struct Placement {
  std::int32_t w, h;
  std::optional<common::PixelRectangle> location;  // none: left out
  Error error = Error::WidthError;                 // when left out
};

struct PackingCase {
  const char* name;
  std::uint32_t span;
  std::vector<Placement> glyphs;
  std::int32_t cursor_x, cursor_y, row_height;  // afterwards
};

class AtlasPackingTest : public TextTest, public ::testing::WithParamInterface<PackingCase> {};

bool same(const common::PixelRectangle& a, const common::PixelRectangle& b) {
  return a.x0 == b.x0 && a.x1 == b.x1 && a.y0 == b.y0 && a.y1 == b.y1;
}

TEST_P(AtlasPackingTest, PlacesRowByRowWithoutGaps) {
  const PackingCase& c = GetParam();
  GlyphAtlas atlas = cpu_atlas(allocator, c.span);
  std::vector<GlyphBitmap> bitmaps;
  for (std::size_t i = 0; i < c.glyphs.size(); ++i) {
    const Placement& p = c.glyphs[i];
    bitmaps.push_back(bitmap_of(allocator, p.w, p.h, static_cast<std::uint8_t>(i)));
    auto added = atlas.add_glyph(key_of(static_cast<std::uint32_t>(i)), bitmaps.back());
    SCOPED_TRACE(testing::Message() << "glyph " << i << " of " << p.w << " x " << p.h);
    if (p.location) {
      ASSERT_TRUE(added.has_value()) << fmt::format("{}", added.error());
    } else {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error(), p.error);
    }
  }
  EXPECT_EQ(atlas.cursor_x, c.cursor_x);
  EXPECT_EQ(atlas.cursor_y, c.cursor_y);
  EXPECT_EQ(atlas.cursor_y_increment_amount, c.row_height);

  std::size_t placed = 0;
  for (std::size_t i = 0; i < c.glyphs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "glyph " << i);
    const common::PixelRectangle* found = atlas.glyph_locations.find(key_of(static_cast<std::uint32_t>(i)));
    if (!c.glyphs[i].location) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ++placed;
    ASSERT_NE(found, nullptr);
    const common::PixelRectangle& at = *found;
    EXPECT_TRUE(same(at, *c.glyphs[i].location)) << at.x0 << " " << at.x1 << " " << at.y0 << " " << at.y1;
    // The bitmap's rows lie inside its location.
    for (std::int32_t y = 0; y < bitmaps[i].height; ++y)
      for (std::int32_t x = 0; x < bitmaps[i].width; ++x)
        ASSERT_EQ(atlas.bitmap_data[static_cast<std::size_t>(at.y0 + y) * c.span + static_cast<std::size_t>(at.x0 + x)],
                  bitmaps[i].data[static_cast<std::size_t>(y * bitmaps[i].width + x)])
            << x << ", " << y;
  }
  EXPECT_EQ(atlas.glyph_locations.size(), placed);
}

using R = common::PixelRectangle;

INSTANTIATE_TEST_SUITE_P(
    Sequences, AtlasPackingTest,
    ::testing::Values(
        PackingCase{"ThreeSideBySide",
                    256,
                    {{10, 12, R{0, 10, 0, 12}}, {10, 12, R{10, 20, 0, 12}}, {10, 12, R{20, 30, 0, 12}}},
                    30,
                    0,
                    12},
        PackingCase{"ExactlyToTheRowsEnd", 32, {{20, 5, R{0, 20, 0, 5}}, {12, 7, R{20, 32, 0, 7}}}, 32, 0, 7},
        // One pixel more starts the next row below the row's tallest bitmap.
        PackingCase{"OnePixelPastTheRowsEnd",
                    32,
                    {{20, 5, R{0, 20, 0, 5}}, {4, 9, R{20, 24, 0, 9}}, {9, 7, R{0, 9, 9, 16}}},
                    9,
                    9,
                    7},
        PackingCase{"ExactlyToTheBottom", 16, {{16, 10, R{0, 16, 0, 10}}, {8, 6, R{0, 8, 10, 16}}}, 8, 10, 6},
        // Left out; the new row stays open, and a shorter bitmap still fits in it.
        PackingCase{"OnePixelPastTheBottom",
                    16,
                    {{16, 10, R{0, 16, 0, 10}}, {8, 7, std::nullopt, Error::HeightError}, {8, 6, R{0, 8, 10, 16}}},
                    8,
                    10,
                    6},
        PackingCase{"TallerThanTheAtlasLeavesTheRowOpen",
                    16,
                    {{4, 3, R{0, 4, 0, 3}}, {2, 17, std::nullopt, Error::HeightError}, {4, 4, R{4, 8, 0, 4}}},
                    8,
                    0,
                    4},
        // Left out, but the row it could not join is closed first.
        PackingCase{"WiderThanTheAtlasClosesTheRow",
                    16,
                    {{4, 3, R{0, 4, 0, 3}}, {17, 2, std::nullopt, Error::WidthError}, {4, 5, R{0, 4, 3, 8}}},
                    4,
                    3,
                    5},
        PackingCase{"ZeroSizedBitmapsTakeNoRoom",
                    16,
                    {{0, 0, R{0, 0, 0, 0}}, {0, 5, R{0, 0, 0, 5}}, {5, 0, R{0, 5, 0, 0}}, {3, 3, R{5, 8, 0, 3}}},
                    8,
                    0,
                    5},
        // Full: nothing more fits, whatever its size, and nothing is evicted.
        PackingCase{
            "FullAtlas",
            8,
            {{8, 8, R{0, 8, 0, 8}}, {1, 1, std::nullopt, Error::HeightError}, {0, 1, std::nullopt, Error::HeightError}},
            0,
            8,
            0}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(TextTest, RebuildsGiveTheSameLocationsAndLeaveStalePixelsOutsideThem) {
  GlyphAtlas atlas = cpu_atlas(allocator, 32);
  const GlyphBitmap a = bitmap_of(allocator, 10, 4, 1);
  const GlyphBitmap b = bitmap_of(allocator, 10, 6, 2);
  const GlyphBitmap c = bitmap_of(allocator, 10, 5, 3);
  auto pack = [&](std::initializer_list<std::pair<GlyphKey, const GlyphBitmap*>> glyphs) {
    atlas.clear();
    for (const auto& [key, bitmap] : glyphs) MUST(atlas.add_glyph(key, *bitmap));
  };
  pack({{key_of('a'), &a}, {key_of('b'), &b}, {key_of('c'), &c}});
  const std::vector<GlyphKey> first_keys(atlas.glyph_locations.keys().begin(), atlas.glyph_locations.keys().end());
  const std::vector<R> first(atlas.glyph_locations.locations().begin(), atlas.glyph_locations.locations().end());
  pack({{key_of('a'), &a}, {key_of('b'), &b}, {key_of('c'), &c}});
  EXPECT_EQ(atlas.glyph_locations.size(), 3u);
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_TRUE(same(*atlas.glyph_locations.find(first_keys[i]), first[i]));

  // Without 'a', 'b' moves to the start over the pixels of 'a'; the old pixels of 'b' and 'c'
  // stay, outside every location.
  pack({{key_of('b'), &b}});
  ASSERT_EQ(atlas.glyph_locations.size(), 1u);
  EXPECT_TRUE(same(*atlas.glyph_locations.find(key_of('b')), R{0, 10, 0, 6}));
  EXPECT_EQ(atlas.cursor_x, 10);
  ASSERT_EQ(first_keys[2], key_of('c'));
  const R old_c = first[2];
  EXPECT_EQ(atlas.bitmap_data[static_cast<std::size_t>(old_c.y0) * 32 + static_cast<std::size_t>(old_c.x0)], c.data[0]);
  EXPECT_EQ(atlas.bitmap_data[32 * 0 + 10], b.data[0]) << "b's old place keeps its first pixel";
}

TEST_F(TextTest, AGlyphWhoseLocationCannotBeRecordedKeepsTheCursors) {
  GlyphAtlas atlas = cpu_atlas(allocator, 16);
  const GlyphBitmap bitmap = bitmap_of(allocator, 3, 3, 0);
  allocator.fail_all_allocations(true);
  auto added = atlas.add_glyph(key_of('x'), bitmap);
  allocator.fail_all_allocations(false);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), Error::OutOfMemory);
  EXPECT_TRUE(atlas.glyph_locations.empty());
  EXPECT_EQ(atlas.cursor_x, 0);
  EXPECT_EQ(atlas.cursor_y_increment_amount, 0);
}

// ---------------------------------------------------------------------------------------------
// The PNG dump (F10)

// Runs in a directory of its own, since the dump goes to the working directory.
class SaveBitmapTest : public TextTest {
 protected:
  void SetUp() override {
    TextTest::SetUp();
    previous_ = std::filesystem::current_path();
    dir_ = (std::filesystem::temp_directory_path() / "vell_text_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
    TextTest::TearDown();
  }
  std::filesystem::path previous_;
  std::string dir_;
};

TEST_F(SaveBitmapTest, WritesAnEightBitGreyPngWithRowZeroAtTheTop) {
  GlyphAtlas atlas = cpu_atlas(allocator, 256);
  const GlyphBitmap tall = bitmap_of(allocator, 7, 200, 1);
  const GlyphBitmap wide = bitmap_of(allocator, 250, 3, 2);
  MUST(atlas.add_glyph(key_of('t'), tall));
  MUST(atlas.add_glyph(key_of('w'), wide));  // starts a row below the tall one
  ASSERT_NE(atlas.glyph_locations.find(key_of('w')), nullptr);
  EXPECT_TRUE(same(*atlas.glyph_locations.find(key_of('w')), R{0, 250, 200, 203}));

  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(atlas.save_bitmap().has_value());
    FIBITMAP* png = FreeImage_Load(FIF_PNG, "GlyphAtlas_bitmap.png", 0);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(png), 256u);
    EXPECT_EQ(FreeImage_GetHeight(png), 256u);
    EXPECT_EQ(FreeImage_GetBPP(png), 8u);
    EXPECT_EQ(FreeImage_GetColorType(png), FIC_MINISBLACK);
    bool equal = true;
    for (unsigned row = 0; row < 256 && equal; ++row) {
      // FreeImage keeps its scan lines bottom first.
      const BYTE* line = FreeImage_GetScanLine(png, static_cast<int>(255 - row));
      for (unsigned x = 0; x < 256 && equal; ++x) {
        equal = line[x] == atlas.bitmap_data[row * 256 + x];
        EXPECT_TRUE(equal) << "pixel " << x << ", " << row;
      }
    }
    FreeImage_Unload(png);
    // The second dump shows the bitmap as it is then.
    atlas.bitmap_data[0] = 17;
  }
}

TEST_F(SaveBitmapTest, FailuresAreNamedAndLogged) {
  const std::vector<std::uint8_t> pixels(16, 7);
  struct Case {
    const char* name;
    std::int32_t width, height;
    const char* path;
    Error error;
    const char* line;
  } cases[] = {
      {"no directory", 4, 4, "missing/dir/out.png", Error::Text_FreeImageSaveFailure,
       "text.cpp:save_u8_bitmap - Failed to save glyph freeimage image\n"},
      {"empty", 0, 4, "out.png", Error::Text_FreeImageAllocateFailure,
       "text.cpp:save_u8_bitmap - Failed to allocate freeimage image\n"},
      {"more pixels than bytes", 5, 4, "out.png", Error::Text_FreeImageAllocateFailure,
       "text.cpp:save_u8_bitmap - Failed to allocate freeimage image\n"},
  };
  for (const Case& c : cases) {
    CaptureStderr capture;
    auto saved = save_u8_bitmap(pixels, c.width, c.height, c.path);
    const std::string log = capture.finish();
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error(), c.error) << c.name;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
    EXPECT_FALSE(std::filesystem::exists("out.png")) << c.name;
  }
}

}  // namespace
}  // namespace vell::text
