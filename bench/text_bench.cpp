// The per-frame text and UI work: the text manager's update (re-pack the atlas from the frame's
// glyph keys and upload it whole, on lavapipe), the atlas re-pack alone, the conversion of the
// frame's primitives into UI elements, and the UI element cache's update (pack and upload).
// The device is made here without the validation layer, as the program runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h>

#include "allocator.hpp"
#include "bench_device.hpp"
#include "common/utf8.hpp"
#include "qrend.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_image_manager.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/immediate_command_buffer.hpp"
#include "qrend/vulkan.hpp"
#include "qui.hpp"
#include "text.hpp"
#include "ui_element_cache.hpp"

namespace {

using namespace vell;

// ---- The program's text -----------------------------------------------------------------------

const std::string k_fonts = std::string(VELL_RESOURCE_DIR) + "/fonts/";

struct Run {
  std::string_view text;
  std::uint64_t face;
  std::uint32_t pixels;
};

// The three text lines and the code editor's initial program with its mode name.
constexpr Run k_runs[] = {
    {"Hello this is text line 1", 0, 30},
    {"G'day my friends, this is text line 2.", 0, 20},
    {"Well, I suppose this is text line 3", 0, 10},
    {"start:  mov 5 r1# This is my explanation for looploop:  add 1 r1  beq r1 10 :display  jmp loop"
     "display:  mov 100 r1  slp 1  jmp startNORMAL",
     1, 18},
};

// Each key once, in first-insertion order, as the UI context collects them.
std::vector<text::GlyphKey> frame_keys() {
  std::vector<text::GlyphKey> keys;
  for (const Run& run : k_runs) {
    utf8::for_each_code_point(run.text, [&](std::uint32_t c, std::size_t) {
      const text::GlyphKey key{text::FontFaceId{run.face}, run.pixels, c};
      for (const text::GlyphKey& k : keys)
        if (k == key) return;
      keys.push_back(key);
    });
  }
  return keys;
}

struct TextFixture {
  GeneralPurposeAllocator allocator;
  bench::HeadlessDevice device;
  std::optional<qrend::GpuImageManager> image_manager;
  std::optional<text::TextManager> text_manager;
  std::vector<text::GlyphKey> keys = frame_keys();

  // False, with the benchmark skipped, when there is no device or a font is missing.
  bool create(benchmark::State& state) {
    if (make()) return true;
    state.SkipWithError("no lavapipe device or fonts");
    return false;
  }
  bool make() {
    if (!device.ready()) return false;
    auto manager = qrend::GpuImageManager::create(device.gpu_device().device, allocator);
    if (!manager) return false;
    image_manager.emplace(std::move(*manager));
    auto made = text::TextManager::create(allocator, 256, device.gpu_device(), *image_manager);
    if (!made) return false;
    text_manager.emplace(std::move(*made));
    for (const char* font : {"Roboto-Regular.ttf", "FiraCode-Bold.ttf"})
      if (!text_manager->font_face_store.add_from_path((k_fonts + font).c_str(), text_manager->ft_library))
        return false;
    // The first frame renders every glyph; the measured ones find them cached.
    return text_manager->update(keys, device.gpu_device(), *image_manager).has_value();
  }
  ~TextFixture() {
    text_manager.reset();
    image_manager.reset();
  }
};

// ---- Benchmarks -------------------------------------------------------------------------------

void BM_TextManagerUpdate(benchmark::State& state) {
  TextFixture f;
  if (!f.create(state)) return;
  for (auto _ : state) MUST(f.text_manager->update(f.keys, f.device.gpu_device(), *f.image_manager));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.keys.size()));
  state.counters["keys"] = static_cast<double>(f.keys.size());
}
BENCHMARK(BM_TextManagerUpdate)->Unit(benchmark::kMicrosecond);

// The CPU half of the update: clear and re-pack every cached glyph.
void BM_GlyphAtlasRepack(benchmark::State& state) {
  TextFixture f;
  if (!f.create(state)) return;
  text::GlyphAtlas& atlas = f.text_manager->glyph_atlas;
  for (auto _ : state) {
    atlas.clear();
    for (const text::GlyphKey& key : f.keys) {
      const text::GlyphData* glyph = f.text_manager->glyph_cache.find(key);
      if (glyph != nullptr && glyph->bitmap_opt) (void)atlas.add_glyph(key, *glyph->bitmap_opt);
    }
    benchmark::DoNotOptimize(atlas.bitmap_data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.keys.size()));
}
BENCHMARK(BM_GlyphAtlasRepack)->Unit(benchmark::kMicrosecond);

// The frame's primitives: an underlay per widget and one glyph per character, laid out in rows.
std::vector<qui::Primitive> frame_primitives(const text::TextManager& text_manager, std::size_t repeat) {
  std::vector<qui::Primitive> primitives;
  const common::PixelRectangle screen{0, 800, 0, 600};
  std::int32_t y = 0;
  for (std::size_t r = 0; r < repeat; ++r) {
    for (const Run& run : k_runs) {
      primitives.push_back(
          {{0, 800, y, y + static_cast<std::int32_t>(run.pixels)}, common::Colour{0.2f, 0.2f, 0.2f, 1}, screen});
      std::int32_t pen = 0;
      utf8::for_each_code_point(run.text, [&](std::uint32_t c, std::size_t) {
        const text::GlyphKey key{text::FontFaceId{run.face}, run.pixels, c};
        const text::GlyphData* glyph = text_manager.glyph_cache.find(key);
        if (glyph == nullptr) return;
        const text::GlyphMetrics& m = glyph->metrics;
        primitives.push_back({{pen + m.offset_x, pen + m.offset_x + m.width, y + m.offset_y, y + m.offset_y + m.height},
                              qui::PrimitiveGlyph{{1, 1, 1, 1}, key},
                              screen});
        pen += m.advance_x;
      });
      y += static_cast<std::int32_t>(run.pixels);
    }
  }
  return primitives;
}

void BM_ConvertPrimitives(benchmark::State& state) {
  TextFixture f;
  if (!f.create(state)) return;
  auto cache = MUST(ui_element_cache::UiElementCache::create(f.allocator, f.device.gpu_device()));
  const std::vector<qui::Primitive> primitives =
      frame_primitives(*f.text_manager, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    MUST(cache.convert_primitives(primitives, f.text_manager->glyph_atlas));
    benchmark::DoNotOptimize(cache.ui_elements.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(primitives.size()));
  state.counters["primitives"] = static_cast<double>(primitives.size());
}
// 1: the start-up tree; 8: a screenful of editor text.
BENCHMARK(BM_ConvertPrimitives)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_UiElementCacheUpdate(benchmark::State& state) {
  TextFixture f;
  if (!f.create(state)) return;
  auto cache = MUST(ui_element_cache::UiElementCache::create(f.allocator, f.device.gpu_device()));
  MUST(cache.convert_primitives(frame_primitives(*f.text_manager, static_cast<std::size_t>(state.range(0))),
                                f.text_manager->glyph_atlas));
  for (auto _ : state) MUST(cache.update({800, 600}, f.device.gpu_device()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cache.ui_elements.size()));
  state.counters["elements"] = static_cast<double>(cache.ui_elements.size());
}
BENCHMARK(BM_UiElementCacheUpdate)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
