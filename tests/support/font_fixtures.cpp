/*
 * Makes fonts that fail at a chosen step of glyph rendering. BrokenFont picks the method: it
 * writes a font with one fixed size, writes a copy of a TrueType font with one glyph's outline
 * spoilt, or leaves the font alone and swaps the render function pointer. The spoilt copy is made
 * by walking the font's tables by hand, with FreeType used only to map the character to a glyph
 * index. Failures come back as false or an empty path, not as exceptions from parsing.
 */
#include "support/font_fixtures.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace fixtures {

// The header spells these codes as plain numbers; a FreeType that numbers them differently stops
// the build here.
static_assert(k_ft_invalid_outline == FT_Err_Invalid_Outline);
static_assert(k_ft_cannot_render_glyph == FT_Err_Cannot_Render_Glyph);
static_assert(k_ft_invalid_pixel_size == FT_Err_Invalid_Pixel_Size);

namespace {

// Each step shifts the earlier bytes up by eight bits: 0x01, 0x02 gives 0x0102, 258. Reading past
// the end throws, which the font writer turns into false.
std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes.at(at + static_cast<std::size_t>(i));
  return value;
}

struct Table {
  std::size_t offset, length;
};

// The table count is at byte 4 and the 16-byte records start at byte 12, so record 2 is at 44, its
// offset field at 52 and its length at 56.
std::optional<Table> find_table(const std::vector<std::uint8_t>& bytes, std::string_view tag) {
  for (std::uint32_t i = 0, count = big_endian(bytes, 4, 2); i < count; ++i) {
    const std::size_t record = 12 + 16 * std::size_t{i};
    if (std::string_view(reinterpret_cast<const char*>(bytes.data() + record), 4) == tag)
      return Table{big_endian(bytes, record + 8, 4), big_endian(bytes, record + 12, 4)};
  }
  return std::nullopt;
}

// FreeType returns index 0 for an unmapped character, so that too becomes nullopt.
std::optional<unsigned> glyph_index(const std::string& font, char32_t character) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::nullopt;
  std::optional<unsigned> index;
  FT_Face face = nullptr;
  if (FT_New_Face(library, font.c_str(), 0, &face) == 0) {
    if (const FT_UInt found = FT_Get_Char_Index(face, character); found != 0) index = found;
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return index;
}

bool write(const std::string& path, const char* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(data, static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

}  // namespace

bool write_font_with_broken_outline(const std::string& font, char32_t character, const std::string& path) {
  try {
    const std::optional<unsigned> glyph = glyph_index(font, character);
    std::ifstream in(font, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto head = find_table(bytes, "head");
    const auto loca = find_table(bytes, "loca");
    const auto glyf = find_table(bytes, "glyf");
    if (!glyph || !head || !loca || !glyf) return false;
    // 'loca' holds offsets into 'glyf': 32-bit ones, or 16-bit ones counting words.
    const bool long_offsets = big_endian(bytes, head->offset + 50, 2) != 0;
    // A 16-bit entry of 100 means byte 200 in 'glyf'; a 32-bit entry is used as it is.
    auto offset = [&](unsigned i) -> std::size_t {
      return long_offsets ? big_endian(bytes, loca->offset + 4 * std::size_t{i}, 4)
                          : 2 * std::size_t{big_endian(bytes, loca->offset + 2 * std::size_t{i}, 2)};
    };
    const std::size_t begin = glyf->offset + offset(*glyph);
    // 'loca' has one entry more than there are glyphs, so this works for the last glyph too.
    const std::size_t end = glyf->offset + offset(*glyph + 1);
    // A simple glyph: a positive contour count, then the box (10 bytes of header in all) and
    // the contours' end points.
    constexpr std::size_t header = 10;
    const auto contours = static_cast<std::int16_t>(big_endian(bytes, begin, 2));
    // Composite glyphs have a negative count. An empty glyph has begin equal to end, so its count
    // came from other data, and the length test rejects it. Two contours need at least 14 bytes.
    if (contours <= 0 || end > bytes.size() || end < begin + header + 2 * static_cast<std::size_t>(contours))
      return false;
    // The header stays, so the glyph still reads as a simple one, and no byte moves, so the other
    // tables' offsets still hold.
    for (std::size_t at = begin + header; at < end; ++at) bytes[at] = 0xFF;
    return write(path, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (...) {
    return false;
  }
}

// The hook is a plain function pointer without user data, so its state is static and only one
// instance should live at a time. Index 0 stands for not found.
FailingRenderCall::FailingRenderCall(const std::string& font, char32_t character)
    : previous_(vell::text::ft_render_glyph) {
  glyph_index_ = glyph_index(font, character).value_or(0);
  last_mode_ = -1;
  vell::text::ft_render_glyph = render;
}

FailingRenderCall::~FailingRenderCall() {
  vell::text::ft_render_glyph = previous_;
  glyph_index_ = 0;
}

int FailingRenderCall::render(FT_GlyphSlotRec_* glyph_slot, int render_mode) {
  // Recorded before the test, so failing calls count as well.
  last_mode_ = render_mode;
  if (glyph_slot->glyph_index == glyph_index_) return k_ft_cannot_render_glyph;
  return FT_Render_Glyph(glyph_slot, static_cast<FT_Render_Mode>(render_mode));
}

bool write_fixed_size_font(const std::string& path) {
  static constexpr std::string_view bdf =
      "STARTFONT 2.1\n"
      "FONT -vell-test-medium-r-normal--8-80-75-75-c-80-iso10646-1\n"
      "SIZE 8 75 75\n"
      "FONTBOUNDINGBOX 8 8 0 0\n"
      "STARTPROPERTIES 2\n"
      "FONT_ASCENT 8\n"
      "FONT_DESCENT 0\n"
      "ENDPROPERTIES\n"
      "CHARS 1\n"
      "STARTCHAR H\n"
      "ENCODING 72\n"
      "SWIDTH 1000 0\n"
      "DWIDTH 8 0\n"
      "BBX 8 8 0 0\n"
      "BITMAP\n"
      "81\n81\n81\nFF\n81\n81\n81\n81\n"
      "ENDCHAR\n"
      "ENDFONT\n";
  return write(path, bdf.data(), bdf.size());
}

// The path stays empty when the font could not be prepared, which is what made() tests.
BrokenFont::BrokenFont(GlyphFailure failure, const std::string& font, char32_t character) {
  const std::string path = dir_.file("broken_font");
  switch (failure) {
    case GlyphFailure::set_size:
      if (write_fixed_size_font(path)) path_ = path;
      break;
    case GlyphFailure::load_char:
      if (write_font_with_broken_outline(font, character, path)) path_ = path;
      break;
    case GlyphFailure::render:
      failing_render_.emplace(font, character);
      if (failing_render_->found()) path_ = font;
      break;
  }
}

}  // namespace fixtures
