// text: faces, glyphs, the glyph cache, the glyph atlas and the text manager.
//
// Sections: narrowing · glyphs · faces · glyph cache.
#include "text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <limits>
#include <utility>

namespace vell::text {

// ---------------------------------------------------------------------------------------------
// Narrowing

namespace {

// A 26.6 value in whole pixels, truncated toward zero; none if it does not fit 32 bits.
std::optional<std::int32_t> whole_pixels(FT_Pos value) noexcept {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value) / FREE_TYPE_UNITS_PER_PIXEL;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Glyphs

Result<GlyphBitmap> GlyphBitmap::copy_from_ft_bitmap(const FT_Bitmap_& bitmap, std::pmr::memory_resource& allocator) {
  constexpr std::uint64_t max_side = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t width = bitmap.width;
  const std::uint64_t rows = bitmap.rows;
  if (width > max_side || rows > max_side || width * rows > max_side) {
    LOG_ERR("Glyph bitmap of {} x {} pixels is too large", width, rows);
    return fail(Error::Text_FtRenderGlyphFailure);
  }
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.pixel_mode != FT_PIXEL_MODE_MONO) {
    LOG_ERR("Unsupported glyph bitmap pixel mode: {}", bitmap.pixel_mode);
    return fail(Error::Text_FtRenderGlyphFailure);
  }
  // Each row must hold its pixels: a grey row `width` bytes, a monochrome row one bit a pixel.
  const std::uint64_t row_bytes = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY ? width : (width + 7) / 8;
  const std::int64_t pitch = bitmap.pitch;
  const std::uint64_t stride = pitch < 0 ? static_cast<std::uint64_t>(-pitch) : static_cast<std::uint64_t>(pitch);
  if (rows > 0 && stride < row_bytes) {
    LOG_ERR("Glyph bitmap pitch {} is shorter than its rows", pitch);
    return fail(Error::Text_FtRenderGlyphFailure);
  }

  GlyphBitmap copy{std::pmr::vector<std::uint8_t>(&allocator), static_cast<std::int32_t>(width),
                   static_cast<std::int32_t>(rows)};
  TRY(catch_oom([&] { copy.data.resize(width * rows); }));
  for (std::uint64_t r = 0; r < rows; ++r) {
    // A negative pitch stores the bottom row first: row r of the image is row rows-1-r in memory.
    const std::uint64_t memory_row = pitch < 0 ? rows - 1 - r : r;
    const unsigned char* source = bitmap.buffer + memory_row * stride;
    std::uint8_t* destination = copy.data.data() + r * width;
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
      if (width > 0) std::memcpy(destination, source, width);
    } else {
      for (std::uint64_t x = 0; x < width; ++x) destination[x] = (source[x / 8] & (0x80u >> (x % 8))) != 0 ? 255 : 0;
    }
  }
  return copy;
}

void GlyphBitmap::destroy() noexcept {
  data = std::pmr::vector<std::uint8_t>(data.get_allocator());
  width = 0;
  height = 0;
}

Result<GlyphData> GlyphData::copy_from_freetype_glyph(const FT_GlyphSlotRec_& glyph_slot,
                                                      std::pmr::memory_resource& allocator) {
  const FT_Glyph_Metrics& m = glyph_slot.metrics;
  const auto width = whole_pixels(m.width);
  const auto height = whole_pixels(m.height);
  const auto offset_x = whole_pixels(m.horiBearingX);
  const auto bearing_y = whole_pixels(m.horiBearingY);
  const auto advance_x = whole_pixels(m.horiAdvance);
  if (!width || !height || !offset_x || !bearing_y || !advance_x) {
    LOG_ERR("Glyph metrics do not fit 32 bits");
    return fail(Error::Text_FtRenderGlyphFailure);
  }
  GlyphData glyph{std::nullopt, GlyphMetrics{*width, *height, *offset_x, -*bearing_y, *advance_x}};
  if (glyph_slot.bitmap.buffer != nullptr)
    glyph.bitmap_opt = TRY(GlyphBitmap::copy_from_ft_bitmap(glyph_slot.bitmap, allocator));
  return glyph;
}

void GlyphData::destroy() noexcept {
  if (bitmap_opt) bitmap_opt->destroy();
  bitmap_opt.reset();
}

// ---------------------------------------------------------------------------------------------
// Faces

FontFace::FontFace(FontFace&& other) noexcept : id(other.id), face(std::exchange(other.face, nullptr)) {}

FontFace& FontFace::operator=(FontFace&& other) noexcept {
  if (this != &other) {
    destroy();
    id = other.id;
    face = std::exchange(other.face, nullptr);
  }
  return *this;
}

Result<FontFace> FontFace::create(const char* path, FT_LibraryRec_* ft_library, FontFaceId id) {
  FT_Face face = nullptr;
  if (const FT_Error error = FT_New_Face(ft_library, path, 0, &face); error != 0) {
    LOG_ERR("Failed to load font at path: {}, error: {}", path, error);
    return fail(Error::Text_FtNewFaceFailure);
  }
  return FontFace(id, face);
}

Result<FontFaceMetrics> FontFace::get_metrics(std::int32_t pixel_size) const {
  // A negative size would reach FreeType as a huge unsigned one; FreeType refuses it.
  if (const FT_Error error =
          FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(pixel_size), static_cast<FT_UInt>(pixel_size));
      error != 0) {
    LOG_ERR("Failed to set font face size, error: {}", error);
    return fail(Error::Text_FtSetPixelSizesFailure);
  }
  const FT_Size_Metrics& size = face->size->metrics;
  const auto height = whole_pixels(size.height);
  const auto ascender = whole_pixels(size.ascender);
  const auto descender = whole_pixels(size.descender);
  const auto max_advance = whole_pixels(size.max_advance);
  if (!height || !ascender || !descender || !max_advance) {
    LOG_ERR("Font face metrics do not fit 32 bits");
    return fail(Error::Text_FtSetPixelSizesFailure);
  }
  return FontFaceMetrics{id, pixel_size, *ascender, *descender, *height, *max_advance};
}

Result<GlyphData> FontFace::render_glyph(std::pmr::memory_resource& allocator, GlyphKey glyph_key) const {
  if (const FT_Error error = FT_Set_Pixel_Sizes(face, glyph_key.pixel_height, glyph_key.pixel_height); error != 0) {
    LOG_ERR("Failed to set font face size, error: {}", error);
    return fail(Error::Text_FtSetPixelSizesFailure);
  }
  if (const FT_Error error = FT_Load_Char(face, glyph_key.char_code, FT_LOAD_RENDER); error != 0) {
    LOG_ERR("Failed to load character with char_code: {}, error: {}", glyph_key.char_code, error);
    return fail(Error::Text_FtLoadCharFailure);
  }
  if (const FT_Error error = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL); error != 0) {
    LOG_ERR("Failed to render glyph with char_code: {}, error: {}", glyph_key.char_code, error);
    return fail(Error::Text_FtRenderGlyphFailure);
  }
  return GlyphData::copy_from_freetype_glyph(*face->glyph, allocator);
}

void FontFace::destroy() noexcept {
  if (face != nullptr) FT_Done_Face(std::exchange(face, nullptr));
}

Result<FontFaceId> FontFaceStore::add_from_path(const char* path, FT_LibraryRec_* ft_library) {
  const FontFaceId id{font_faces.size()};
  FontFace face = TRY(FontFace::create(path, ft_library, id));
  // On failure the face is closed here at once rather than left to the library's end.
  TRY(catch_oom([&] { font_faces.push_back(std::move(face)); }));
  return id;
}

void FontFaceStore::destroy() noexcept {
  for (FontFace& face : font_faces) face.destroy();
  font_faces = std::pmr::vector<FontFace>(font_faces.get_allocator());
}

// ---------------------------------------------------------------------------------------------
// Glyph cache

void GlyphCache::destroy() noexcept {
  for (auto& [key, glyph] : glyphs) glyph.destroy();
  glyphs = decltype(glyphs)(glyphs.get_allocator());
}

}  // namespace vell::text
