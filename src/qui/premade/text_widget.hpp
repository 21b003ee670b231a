#pragma once
// qui/premade/text_widget: a widget kind that draws one line of text in one face at one pixel
// size, glyph by glyph from the glyph cache, in white.
//
// The face's metrics are read once, at creation; each frame the widget only asks for its keys
// and looks its glyphs up. Nothing stops the text at the widget's right edge: only the clip
// rectangle does.
//
//   qui::TextWidget line = TRY(qui::TextWidget::create("Hello", 30, face));
//   qui::WidgetId id = TRY(qui_context.widget_store.add_widget(qui_context, line, base));

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "qui.hpp"
#include "text.hpp"

namespace vell::qui {

struct TextWidget {
  std::string_view utf8_text;  // borrowed static text that outlives the widget
  text::FontFaceId font_face_id;
  text::FontFaceMetrics font_face_metrics;  // at text_size_pixels
  std::int32_t text_size_pixels = 0;        // the glyphs' pixel height; not negative

  // Reads the face's metrics at the size and logs them (INFO).
  // Errors: the face's metrics error (Text_FtSetPixelSizesFailure).
  static Result<TextWidget> create(std::string_view utf8_text, std::int32_t text_size_pixels,
                                   const text::FontFace& font_face);

  static const WidgetInterfaceVTable vtable;

  // (the parent's width, the face's line height)
  static common::PixelDimensions calculate_minimum_dimensions(const void* data,
                                                              common::PixelDimensions parent_dimensions);
  // One glyph primitive per code point, the pen from the placement's left edge on the baseline
  // an ascender below its top. A glyph missing from the cache logs ERROR and the pen stays;
  // invalid UTF-8 logs ERROR and draws nothing.
  static void emit_primitives(const void* data, const WidgetBase& base_widget, std::pmr::vector<Primitive>& destination,
                              const text::GlyphCache& glyph_cache, common::PixelRectangle widget_clip_rectangle);
  // One key per code point; invalid UTF-8 logs ERROR and gives none.
  static void collect_glyph_keys(const void* data, GlyphKeySet& destination);
  // The record; the text is not owned.
  static void destroy(void* data, std::pmr::memory_resource& allocator);

  text::GlyphKey glyph_key(std::uint32_t code_point) const noexcept {
    return {font_face_id, static_cast<std::uint32_t>(text_size_pixels), code_point};
  }
};

}  // namespace vell::qui
