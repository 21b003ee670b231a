#pragma once
// Widget toolkit fixtures: a probe widget kind that counts the calls of its operations and
// answers a fixed size, a glyph cache of made-up metrics, widget bases, the log lines of a
// captured standard error without their timestamps, and a test fixture holding a context on a
// tracking allocator (the logger on one of its own, so failure injection only hits the
// toolkit) that checks for leaks at the end.

#include <cstdint>
#include <memory_resource>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "qui.hpp"
#include "text.hpp"

namespace vell::common {
inline bool operator==(const PixelRectangle& a, const PixelRectangle& b) {
  return a.x0 == b.x0 && a.x1 == b.x1 && a.y0 == b.y0 && a.y1 == b.y1;
}
inline bool operator==(const PixelDimensions& a, const PixelDimensions& b) {
  return a.width == b.width && a.height == b.height;
}
inline void PrintTo(const PixelRectangle& r, std::ostream* out) {
  *out << "[" << r.x0 << ", " << r.x1 << "] x [" << r.y0 << ", " << r.y1 << "]";
}
inline void PrintTo(const PixelDimensions& d, std::ostream* out) { *out << "(" << d.width << ", " << d.height << ")"; }
}  // namespace vell::common

namespace fixtures {

// How often each operation of the probes sharing it ran.
struct ProbeCalls {
  int minimum = 0;
  int emit = 0;
  int collect = 0;
  int destroy = 0;
};

// A kind placed by the toolkit (default placement). It emits one colour primitive over its
// placement whose red component is `marker`, and collects the key {face 1, 12 px, marker}.
struct Probe {
  vell::common::PixelDimensions answer{7, 42};  // its implementation-defined size
  ProbeCalls* calls = nullptr;
  std::uint32_t marker = 0;

  static const vell::qui::WidgetInterfaceVTable vtable;

  static vell::common::PixelDimensions calculate_minimum_dimensions(const void* data, vell::common::PixelDimensions) {
    const auto& self = *static_cast<const Probe*>(data);
    ++self.calls->minimum;
    return self.answer;
  }
  static void emit_primitives(const void* data, const vell::qui::WidgetBase& base,
                              std::pmr::vector<vell::qui::Primitive>& destination, const vell::text::GlyphCache&,
                              vell::common::PixelRectangle clip) {
    const auto& self = *static_cast<const Probe*>(data);
    ++self.calls->emit;
    destination.push_back({base.cached_placement, marker_colour(self.marker), clip});
  }
  static void collect_glyph_keys(const void* data, vell::qui::GlyphKeySet& destination) {
    const auto& self = *static_cast<const Probe*>(data);
    ++self.calls->collect;
    static_cast<void>(destination.insert(marker_key(self.marker)));
  }
  static void destroy(void* data, std::pmr::memory_resource& allocator) {
    ++static_cast<Probe*>(data)->calls->destroy;
    vell::qui::release_record<Probe>(data, allocator);
  }

  static vell::common::Colour marker_colour(std::uint32_t marker) {
    return {static_cast<float>(marker), 0.0f, 0.0f, 1.0f};
  }
  static vell::text::GlyphKey marker_key(std::uint32_t marker) { return {vell::text::FontFaceId{1}, 12, marker}; }
};

inline const vell::qui::WidgetInterfaceVTable Probe::vtable{
    &Probe::calculate_minimum_dimensions, &vell::qui::WidgetInterfaceVTable::default_place_recursively,
    &Probe::emit_primitives, &Probe::collect_glyph_keys, &Probe::destroy};

inline vell::qui::WidgetBase base_of(vell::qui::SpanConstraint width, vell::qui::SpanConstraint height,
                                     std::string_view name = "", vell::common::Colour colour = {0, 0, 0, 0}) {
  vell::qui::WidgetBase base;
  base.span_constraints_2d = {width, height};
  base.name = name;
  base.colour = colour;
  return base;
}

// A glyph without a bitmap, with the given metrics.
inline void add_glyph(vell::text::GlyphCache& cache, vell::text::GlyphKey key, vell::text::GlyphMetrics metrics) {
  cache.glyphs.emplace(key, vell::text::GlyphData{std::nullopt, metrics});
}

// Each log line as "<tag> <file>:<function> - <message>", the timestamp and colours dropped.
inline std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t open = line.find(" [");
    if (open == std::string::npos) continue;
    std::string rest = line.substr(open + 1);
    for (std::string_view colour : {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[36m", "\x1b[0m"})
      for (std::size_t at; (at = rest.find(colour)) != std::string::npos;) rest.erase(at, colour.size());
    lines.push_back(rest);
  }
  return lines;
}

inline std::string error_line(std::string_view file, std::string_view function, std::string_view message) {
  return "[ERROR] " + std::string(file) + ":" + std::string(function) + " - " + std::string(message);
}

class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override { vell::log::set_allocator(&log_gpa); }
  void TearDown() override {
    qui.destroy();
    glyph_cache.destroy();
    vell::log::set_allocator(nullptr);
    EXPECT_FALSE(gpa.deinit());
    EXPECT_FALSE(log_gpa.deinit());
  }

  vell::qui::WidgetId add_probe(const vell::qui::WidgetBase& base, std::uint32_t marker = 0,
                                vell::common::PixelDimensions answer = {7, 42}) {
    return MUST(qui.widget_store.add_widget(qui, Probe{answer, &calls, marker}, base));
  }
  vell::qui::WidgetInterface& widget(vell::qui::WidgetId id) { return *MUST(id.get()); }

  vell::GeneralPurposeAllocator gpa;      // the toolkit's
  vell::GeneralPurposeAllocator log_gpa;  // the logger's
  vell::qui::Context qui{gpa};
  vell::text::GlyphCache glyph_cache{gpa};
  ProbeCalls calls;
};

}  // namespace fixtures
