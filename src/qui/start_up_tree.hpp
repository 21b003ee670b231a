#pragma once
// qui/start_up_tree: the widget tree the shell builds at start-up: three text lines in face 0
// and the code editor, stacked from top to bottom in a root container, every widget as wide as
// its parent and as high as its kind asks.
//
// Call order, right after the UI context is made (slot positions follow the order of adding):
//   auto lines = TRY(qui::add_start_up_text_lines(qui_context, face_0));       // slots 0, 1, 2
//   qui::WidgetId editor = TRY(qui_context.widget_store.add_widget(
//       qui_context, std::move(editor_record), qui::start_up_code_editor_base()));   // slot 3
//   const std::array children{lines.text_line_1, lines.text_line_2, lines.text_line_3, editor};
//   qui::WidgetId root = TRY(qui::add_start_up_root(qui_context, allocator, children));  // slot 4
//   qui_context.widget_store.set_root_widget(root);

#include <memory_resource>
#include <span>
#include <string_view>

#include "common/colour.hpp"
#include "errors.hpp"
#include "qui.hpp"
#include "text.hpp"

namespace vell::qui {

struct StartUpTextLines {
  WidgetId text_line_1;
  WidgetId text_line_2;
  WidgetId text_line_3;
};

// A base as every widget of the tree has it: ParentWidth 1.0 wide, ImplementationDefined high,
// nothing placed yet.
WidgetBase start_up_widget_base(std::string_view name, common::Colour colour) noexcept;

// The code editor's base: "CodeEditor", underlay (0.1, 0.1, 0.1, 1).
WidgetBase start_up_code_editor_base() noexcept;

// "Hello this is text line 1" at 30 pixels, "G'day my friends, this is text line 2." at 20 and
// "Well, I suppose this is text line 3" at 10, all in `font_face` (face 0), added in this order.
// Errors: Text_FtSetPixelSizesFailure, OutOfMemory; lines added before the failure stay in the
// store, which releases them.
Result<StartUpTextLines> add_start_up_text_lines(Context& qui, const text::FontFace& font_face);

// "root_widget": a Down container over `children` in this order, underlay (0.2, 0.2, 0.2, 0).
// Not yet the root: set_root_widget makes it so. Errors: OutOfMemory (nothing added).
Result<WidgetId> add_start_up_root(Context& qui, std::pmr::memory_resource& allocator,
                                   std::span<const WidgetId> children);

}  // namespace vell::qui
