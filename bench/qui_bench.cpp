// The widget toolkit's share of a frame: collecting the glyph keys, placing the tree and
// emitting the primitives, for the start-up tree (three text lines and a stand-in for the code
// editor with its initial program) and for larger trees; and the key set on its own.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "allocator.hpp"
#include "code_editor_widget.hpp"
#include "common/utf8.hpp"
#include "log.hpp"
#include "qui.hpp"
#include "qui/premade/container.hpp"
#include "qui/premade/text_widget.hpp"
#include "qui/start_up_tree.hpp"
#include "text.hpp"

namespace {

using namespace vell;

// Does the code editor's per-frame work: one key insert per character of every line and one
// glyph per character, a line height apart, in face 1 at 18 pixels.
struct EditorStandIn {
  std::span<const std::string_view> lines;

  static const qui::WidgetInterfaceVTable vtable;

  static common::PixelDimensions calculate_minimum_dimensions(const void* data, common::PixelDimensions parent) {
    const auto& self = *static_cast<const EditorStandIn*>(data);
    return {parent.width, static_cast<std::int32_t>(self.lines.size() + 1) * 22};
  }
  static void emit_primitives(const void* data, const qui::WidgetBase& base, std::pmr::vector<qui::Primitive>& out,
                              const text::GlyphCache& cache, common::PixelRectangle clip) {
    const auto& self = *static_cast<const EditorStandIn*>(data);
    const common::PixelRectangle editor_clip = base.cached_placement.minimum(clip);
    std::int32_t y = base.cached_placement.y0 + 22 + 17;
    for (std::string_view line : self.lines) {
      qui::TextCursor pen{base.cached_placement.x0, y};
      utf8::for_each_code_point(line, [&](std::uint32_t c, std::size_t) {
        qui::emit_glyph(out, cache, {text::FontFaceId{1}, 18, c}, {1, 1, 0, 1}, editor_clip, pen);
      });
      y += 22;
    }
  }
  static void collect_glyph_keys(const void* data, qui::GlyphKeySet& out) {
    for (std::string_view line : static_cast<const EditorStandIn*>(data)->lines)
      utf8::for_each_code_point(line, [&](std::uint32_t c, std::size_t) {
        static_cast<void>(out.insert({text::FontFaceId{1}, 18, c}));
      });
  }
  static void destroy(void* data, std::pmr::memory_resource& allocator) {
    qui::release_record<EditorStandIn>(data, allocator);
  }
};

const qui::WidgetInterfaceVTable EditorStandIn::vtable{
    &EditorStandIn::calculate_minimum_dimensions, &qui::WidgetInterfaceVTable::default_place_recursively,
    &EditorStandIn::emit_primitives, &EditorStandIn::collect_glyph_keys, &EditorStandIn::destroy};

// Printable ASCII in both faces at every size the program draws.
void fill_glyph_cache(text::GlyphCache& cache) {
  for (std::uint64_t face : {0u, 1u})
    for (std::uint32_t size : {10u, 18u, 20u, 30u})
      for (std::uint32_t c = ' '; c <= '~'; ++c) {
        const auto s = static_cast<std::int32_t>(size);
        cache.glyphs.emplace(text::GlyphKey{text::FontFaceId{face}, size, c},
                             text::GlyphData{std::nullopt, {s / 2, s, 1, -s, s / 2 + 1}});
      }
}

qui::TextWidget text_line(std::string_view text, std::int32_t size) {
  return {text, text::FontFaceId{0},
          text::FontFaceMetrics{text::FontFaceId{0}, size, size, -size / 4, size + size / 6, size * 2}, size};
}

qui::WidgetBase base_of(qui::SpanConstraint width, qui::SpanConstraint height) {
  qui::WidgetBase base;
  base.span_constraints_2d = {width, height};
  base.colour = {0.1f, 0.1f, 0.1f, 1.0f};
  return base;
}

qui::WidgetId add_text_line(qui::Context& qui, std::string_view text, std::int32_t size) {
  return MUST(qui.widget_store.add_widget(qui, text_line(text, size), qui::start_up_widget_base("line", {0, 0, 0, 1})));
}

// The start-up tree's shape with the made-up faces; `overlay` 1 switches the names on.
void build_start_up_tree(qui::Context& qui, std::pmr::memory_resource& allocator, std::int64_t overlay) {
  const std::array children{add_text_line(qui, "Hello this is text line 1", 30),
                            add_text_line(qui, "G'day my friends, this is text line 2.", 20),
                            add_text_line(qui, "Well, I suppose this is text line 3", 10),
                            MUST(qui.widget_store.add_widget(qui, EditorStandIn{code_editor_widget::initial_program},
                                                             qui::start_up_code_editor_base()))};
  qui.widget_store.set_root_widget(MUST(qui::add_start_up_root(qui, allocator, children)));
  qui.widget_store.debug_enabled = overlay != 0;
}

// `rows` rows from top to bottom, each a Right container of eight text widgets.
void build_grid(qui::Context& qui, std::pmr::memory_resource& allocator, std::int64_t rows) {
  std::vector<qui::WidgetId> row_ids;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::array<qui::WidgetId, 8> cells;
    for (qui::WidgetId& cell : cells) {
      cell = MUST(qui.widget_store.add_widget(qui, text_line("cell 0123", 18),
                                              base_of(qui::Pixels{100}, qui::ImplementationDefined{})));
    }
    qui::Container row = MUST(qui::Container::from(allocator, cells, qui::WidgetLayoutDirection::Right));
    row_ids.push_back(
        MUST(qui.widget_store.add_widget(qui, std::move(row), qui::start_up_widget_base("row", {0, 0, 0, 0}))));
  }
  qui.widget_store.set_root_widget(MUST(qui::add_start_up_root(qui, allocator, row_ids)));
}

using BuildTree = void (*)(qui::Context& qui, std::pmr::memory_resource& allocator, std::int64_t argument);

// The toolkit's frames over the tree `build` makes: keys, placement, primitives.
void run_frames(benchmark::State& state, BuildTree build) {
  GeneralPurposeAllocator allocator;
  text::GlyphCache cache(allocator);
  fill_glyph_cache(cache);
  {
    qui::Context qui(allocator);
    build(qui, allocator, state.range(0));
    qui.resize_viewport({1600, 900});
    std::size_t keys = 0;
    std::size_t primitives = 0;
    for (auto _ : state) {
      keys = qui.collect_glyph_keys().size();
      qui.place_widgets();
      const std::span<const qui::Primitive> emitted = qui.widget_store.emit_primitives(cache, {1600, 900});
      primitives = emitted.size();
      benchmark::DoNotOptimize(emitted.data());
    }
    state.counters["widgets"] = static_cast<double>(qui.widget_store.widgets.size());
    state.counters["keys"] = static_cast<double>(keys);
    state.counters["primitives"] = static_cast<double>(primitives);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(primitives));
  }
  cache.destroy();
}

void BM_QuiStartUpTreeFrame(benchmark::State& state) { run_frames(state, build_start_up_tree); }
BENCHMARK(BM_QuiStartUpTreeFrame)->ArgName("overlay")->Arg(0)->Arg(1);

void BM_QuiGridFrame(benchmark::State& state) { run_frames(state, build_grid); }
BENCHMARK(BM_QuiGridFrame)->ArgName("rows")->Arg(16)->Arg(128);

// Inserts as the editor makes them: one per character, few distinct keys; or all distinct.
void BM_GlyphKeySetInsert(benchmark::State& state) {
  GeneralPurposeAllocator allocator;
  qui::GlyphKeySet set(allocator);
  const bool distinct = state.range(0) != 0;
  constexpr std::uint32_t k_inserts = 5000;
  for (auto _ : state) {
    set.clear();
    for (std::uint32_t i = 0; i < k_inserts; ++i) {
      const std::uint32_t code = distinct ? i : ' ' + i % 60;
      static_cast<void>(set.insert({text::FontFaceId{1}, 18, code}));
    }
    benchmark::DoNotOptimize(set.items().data());
  }
  state.SetItemsProcessed(state.iterations() * k_inserts);
}
BENCHMARK(BM_GlyphKeySetInsert)->ArgName("distinct")->Arg(0)->Arg(1);

}  // namespace
