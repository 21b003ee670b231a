// qui/start_up_tree: the start-up widgets' texts, sizes, names and colours.
#include "qui/start_up_tree.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "qui/premade/container.hpp"
#include "qui/premade/text_widget.hpp"

namespace vell::qui {

namespace {

// One row of the start-up table. The views point at string literals, which meets TextWidget's need
// for text that outlives it.
struct TextLine {
  std::string_view text;
  std::int32_t pixel_size;
  std::string_view name;
  common::Colour colour;
};

// `colour` is the underlay behind the line; the glyphs themselves are white.
constexpr std::array<TextLine, 3> k_text_lines{{
    {"Hello this is text line 1", 30, "text line 1", {0.25f, 0.0f, 0.0f, 1.0f}},
    {"G'day my friends, this is text line 2.", 20, "text line 2", {0.25f, 0.25f, 0.0f, 1.0f}},
    {"Well, I suppose this is text line 3", 10, "text line 3", {0.0f, 0.25f, 0.0f, 1.0f}},
}};

// The widget is created before anything is added, so a metrics failure leaves the store without a
// slot for this line.
Result<WidgetId> add_text_line(Context& qui, const text::FontFace& font_face, const TextLine& line) {
  TextWidget widget = TRY(TextWidget::create(line.text, line.pixel_size, font_face));
  return qui.widget_store.add_widget(qui, widget, start_up_widget_base(line.name, line.colour));
}

}  // namespace

WidgetBase start_up_widget_base(std::string_view name, common::Colour colour) noexcept {
  WidgetBase base;
  base.colour = colour;
  base.name = name;
  // Width comes from the parent and height from the kind: in a parent 800 wide, a text line
  // becomes 800 by its face's line height, and the root as high as its children together.
  base.span_constraints_2d = {ParentWidth{1.0f}, ImplementationDefined{}};
  return base;
}

WidgetBase start_up_code_editor_base() noexcept { return start_up_widget_base("CodeEditor", {0.1f, 0.1f, 0.1f, 1.0f}); }

Result<StartUpTextLines> add_start_up_text_lines(Context& qui, const text::FontFace& font_face) {
  StartUpTextLines lines;
  // One statement per line fixes the order of adding, and with it the slot positions.
  lines.text_line_1 = TRY(add_text_line(qui, font_face, k_text_lines[0]));
  lines.text_line_2 = TRY(add_text_line(qui, font_face, k_text_lines[1]));
  lines.text_line_3 = TRY(add_text_line(qui, font_face, k_text_lines[2]));
  return lines;
}

Result<WidgetId> add_start_up_root(Context& qui, std::pmr::memory_resource& allocator,
                                   std::span<const WidgetId> children) {
  // The handles are copied, so the caller's array need not outlive this call. The container is
  // then moved into the store, which keeps its list on `allocator`; copying a pmr vector would use
  // the default resource instead.
  Container root = TRY(Container::from(allocator, children, WidgetLayoutDirection::Down));
  // On failure `root` still holds its list and releases it here.
  return qui.widget_store.add_widget(qui, std::move(root),
                                     start_up_widget_base("root_widget", {0.2f, 0.2f, 0.2f, 0.0f}));
}

}  // namespace vell::qui
