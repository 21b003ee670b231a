#pragma once
// Fonts that FreeType opens but cannot render every glyph of, for the tests of the failures of
// glyph rendering, written into a private temporary directory (tests run in parallel).
//   fixtures::BrokenFont broken(fixtures::GlyphFailure::load_char, roboto_path, U'#');
//   ASSERT_TRUE(broken.made());  ...add_from_path(broken.path().c_str(), ...)...

#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "text.hpp"

namespace fixtures {

// FreeType's codes for the failures these fonts and the failing render call give.
inline constexpr int k_ft_invalid_outline = 20;
inline constexpr int k_ft_cannot_render_glyph = 19;
inline constexpr int k_ft_invalid_pixel_size = 23;

// A copy of the TrueType font at `font` in which the outline of the glyph `character` maps to
// is overwritten after its header: its contour end points become 0xFFFF, more points than the
// glyph holds, so loading that character fails with Invalid_Outline while every other glyph
// loads as before. False if the font has no simple glyph for `character` or cannot be read.
bool write_font_with_broken_outline(const std::string& font, char32_t character, const std::string& path);

// A bitmap font with one strike of 8 pixels holding 'H' (8 × 8 pixels): setting any other pixel
// size fails with Invalid_Pixel_Size. False if the file cannot be written.
bool write_fixed_size_font(const std::string& path);
inline constexpr unsigned k_fixed_font_pixel_size = 8;

// While alive, text::ft_render_glyph fails with Cannot_Render_Glyph for the glyph `character`
// maps to in the font at `font` (in any face whose glyph of that index is loaded) and renders
// every other glyph with FreeType. Remembers the render mode of the last call.
class FailingRenderCall {
 public:
  FailingRenderCall(const std::string& font, char32_t character);
  ~FailingRenderCall();
  FailingRenderCall(const FailingRenderCall&) = delete;
  FailingRenderCall& operator=(const FailingRenderCall&) = delete;
  bool found() const { return glyph_index_ != 0; }  // the font maps `character` to a glyph
  static int last_mode() { return last_mode_; }

 private:
  static int render(FT_GlyphSlotRec_* glyph_slot, int render_mode);
  static inline unsigned glyph_index_ = 0;
  static inline int last_mode_ = -1;
  vell::text::FtRenderGlyph previous_;
};

// The steps of rendering a glyph that can fail.
enum class GlyphFailure { set_size, load_char, render };

// A font that fails at `failure` for one key:
//   set_size:  the fixed-size font: 'H' at any size but 8 pixels;
//   load_char: a copy of `font` with the outline of `character` overwritten;
//   render:    `font` itself, with the render call failing for `character` while this lives.
class BrokenFont {
 public:
  BrokenFont(GlyphFailure failure, const std::string& font, char32_t character);
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  std::optional<FailingRenderCall> failing_render_;
};

}  // namespace fixtures
