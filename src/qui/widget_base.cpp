// qui/widget_base: the name's glyph keys, the underlay and the name overlay.
#include "qui/widget_base.hpp"

#include "common/utf8.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "qui.hpp"
#include "text.hpp"

namespace vell::qui {

namespace {

// Collecting and drawing both build their keys here, so the key looked up in the glyph cache
// matches the one requested earlier in the frame. A different height or face in one of them would
// make the lookup miss.
text::GlyphKey name_glyph_key(std::uint32_t code_point) noexcept {
  return {text::FontFaceId{0}, static_cast<std::uint32_t>(k_name_pixel_height), code_point};
}

}  // namespace

void WidgetBase::collect_glyph_keys(GlyphKeySet& destination) const {
  // The whole name is checked before any of it is decoded, so a bad byte near the end yields no
  // keys at all rather than a partial set.
  if (!utf8::validate(name)) {
    LOG_ERR("Invalid utf8 string: {}", name);
    return;
  }
  utf8::for_each_code_point(name, [&](std::uint32_t code_point, std::size_t) {
    static_cast<void>(destination.insert(name_glyph_key(code_point)));  // a key without room is left out
  });
}

void WidgetBase::emit_primitives_underlay(std::pmr::vector<Primitive>& destination,
                                          common::PixelRectangle viewport_clip_rectangle) const {
  // Only all four components at zero mean no underlay; opaque black, (0, 0, 0, 1), is still drawn.
  if (colour.equals({0.0f, 0.0f, 0.0f, 0.0f})) return;
  static_cast<void>(
      append_primitive(destination, {cached_placement, colour, cached_placement.minimum(viewport_clip_rectangle)}));
}

void WidgetBase::emit_name_text_primitives(std::pmr::vector<Primitive>& destination,
                                           const text::GlyphCache& glyph_cache,
                                           common::PixelRectangle viewport_clip_rectangle) const {
  const common::PixelRectangle clip_rectangle = cached_placement.minimum(viewport_clip_rectangle);
  if (!utf8::validate(name)) {
    LOG_ERR("attempting to decode invalid utf8, error: {}, string: '{}'", Error::InvalidUtf8, name);
    return;
  }
  // The pen starts on the baseline, not the top edge: a widget with y0 = 100 gets 120. The
  // saturating sum keeps a placement near the integer limit from wrapping.
  TextCursor pen{cached_placement.x0, add_saturated(cached_placement.y0, k_name_pixel_height)};
  utf8::for_each_code_point(name, [&](std::uint32_t code_point, std::size_t) {
    // A missing name glyph is skipped without a message.
    static_cast<void>(
        emit_glyph(destination, glyph_cache, name_glyph_key(code_point), k_text_colour, clip_rectangle, pen));
  });
}

}  // namespace vell::qui
