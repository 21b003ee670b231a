// qui/premade/text_widget: creation, minimum size, glyph keys and emission of one text line.
#include "qui/premade/text_widget.hpp"

#include "common/utf8.hpp"
#include "log.hpp"

namespace vell::qui {

// Slot 1 must hold the address of default_place_recursively itself: the toolkit compares that
// address, so a wrapper around it would not be recognised.
const WidgetInterfaceVTable TextWidget::vtable{
    &TextWidget::calculate_minimum_dimensions,
    &WidgetInterfaceVTable::default_place_recursively,
    &TextWidget::emit_primitives,
    &TextWidget::collect_glyph_keys,
    &TextWidget::destroy,
};

Result<TextWidget> TextWidget::create(std::string_view utf8_text, std::int32_t text_size_pixels,
                                      const text::FontFace& font_face) {
  // Metrics depend on the pixel size, so a widget keeps the pair it was created with. If reading
  // them fails, no widget is made.
  const text::FontFaceMetrics metrics = TRY(font_face.get_metrics(text_size_pixels));
  LOG_INFO("font_face_metrics for pixel size: {}, {}", text_size_pixels, metrics);
  return TextWidget{utf8_text, font_face.id, metrics, text_size_pixels};
}

common::PixelDimensions TextWidget::calculate_minimum_dimensions(const void* data,
                                                                 common::PixelDimensions parent_dimensions) {
  const auto& self = *static_cast<const TextWidget*>(data);
  // The text itself is not measured: the width is whatever the parent offers, and the height is
  // one line however long the text is.
  return {parent_dimensions.width, self.font_face_metrics.height};
}

void TextWidget::emit_primitives(const void* data, const WidgetBase& base_widget,
                                 std::pmr::vector<Primitive>& destination, const text::GlyphCache& glyph_cache,
                                 common::PixelRectangle widget_clip_rectangle) {
  const auto& self = *static_cast<const TextWidget*>(data);
  const std::string_view text = self.utf8_text;
  // Needs the placement pass to have run first. With y downwards, adding the ascender gives the
  // baseline: a top at 36 and an ascender of 28 put the pen at y 64.
  TextCursor pen{base_widget.cached_placement.x0,
                 add_saturated(base_widget.cached_placement.y0, self.font_face_metrics.ascender)};
  // The whole text is checked before the first glyph, so a bad sequence near the end does not
  // leave half a line drawn.
  if (!utf8::validate(text)) {
    LOG_ERR("attempting to decode invalid utf8, error: {}, string: '{}'", Error::InvalidUtf8, text);
    return;
  }
  // `at` counts bytes, not characters: for a one-byte character followed by a two-byte one it goes
  // 0, 1, 3.
  for (std::size_t at = 0; at < text.size();) {
    const utf8::CodePoint code_point = utf8::decode(text, at);
    at += code_point.length;
    // Built by the same glyph_key as in collect_glyph_keys; if the two differed, the lookup would
    // miss the glyphs that were asked for.
    const text::GlyphKey key = self.glyph_key(code_point.value);
    if (!emit_glyph(destination, glyph_cache, key, k_text_colour, widget_clip_rectangle, pen))
      LOG_ERR("Could not find glyph: {} in glyph cache", key);
  }
}

void TextWidget::collect_glyph_keys(const void* data, GlyphKeySet& destination) {
  const auto& self = *static_cast<const TextWidget*>(data);
  if (!utf8::validate(self.utf8_text)) {
    LOG_ERR("Invalid utf8 string: {}", self.utf8_text);
    return;
  }
  // The set drops repeats, so "Hello" contributes four keys, not five.
  utf8::for_each_code_point(self.utf8_text, [&](std::uint32_t code_point, std::size_t) {
    static_cast<void>(destination.insert(self.glyph_key(code_point)));  // a key without room is left out
  });
}

void TextWidget::destroy(void* data, std::pmr::memory_resource& allocator) {
  release_record<TextWidget>(data, allocator);
}

}  // namespace vell::qui
