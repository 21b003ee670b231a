// ui_element_cache: primitives to UI elements, elements to GPU instance records.
//
// Sections: elements · device coordinates · cache.
#include "ui_element_cache.hpp"

#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

namespace vell::ui_element_cache {

// ---------------------------------------------------------------------------------------------
// Elements

qrend::UiElementInstance UiElement::to_UiElementInstance(maths::V2i32 viewport_dimensions) const noexcept {
  // Divides by both viewport sides, so neither may be zero; UiElementCache::update checks that
  // before calling.
  const NdcRectangle ndc = NdcRectangle::from_PixelRectangle(placement, viewport_dimensions);
  qrend::UiElementInstance instance{};  // the padding stays zero
  // The translation is the rectangle's centre and the scale its full size, so local corners at
  // -0.5 and 0.5 land on the rectangle's edges.
  instance.transform = ui_element_instance_transform(0.0f, ndc.origin(), ndc.dimensions());
  instance.uv_rectangle = uv_rectangle;
  instance.colour = colour;
  // Clipping stays in whole-pixel units, unlike the placement, and is ordered x0, x1, y0, y1,
  // whereas NdcRectangle puts x0, y0 first.
  instance.clip_rectangle = {static_cast<float>(clip_rectangle.x0), static_cast<float>(clip_rectangle.x1),
                             static_cast<float>(clip_rectangle.y0), static_cast<float>(clip_rectangle.y1)};
  instance.texture_index = texture_index;
  instance.mode = static_cast<std::uint32_t>(mode);
  return instance;
}

maths::M4f32 UiElement::ui_element_instance_transform(float rotation, maths::V2f32 origin,
                                                      maths::V2f32 dimensions) noexcept {
  // At rotation 0, which to_UiElementInstance passes, cosine is 1 and sine 0, leaving a plain
  // scale and translation. Any other angle is in radians and turns the quad about its centre.
  const float cosine = std::cos(rotation);
  const float sine = std::sin(rotation);
  return maths::M4f32{{cosine * dimensions.x, -sine * dimensions.x, 0.0f, 0.0f},
                      {sine * dimensions.y, cosine * dimensions.y, 0.0f, 0.0f},
                      {0.0f, 0.0f, 1.0f, 0.0f},
                      {origin.x, origin.y, 0.0f, 1.0f}};
}

// ---------------------------------------------------------------------------------------------
// Device coordinates

NdcRectangle NdcRectangle::from_PixelRectangle(common::PixelRectangle pixel_rectangle,
                                               maths::V2i32 viewport_dimensions) noexcept {
  // Converted to float before dividing: integer division would turn each coordinate inside the
  // viewport into 0.
  const maths::V2f32 viewport{static_cast<float>(viewport_dimensions.x), static_cast<float>(viewport_dimensions.y)};
  const maths::V2f32 corner0 =
      pixel_x_ordinate_to_normalised_device_coordinates({pixel_rectangle.x0, pixel_rectangle.y0}, viewport);
  const maths::V2f32 corner1 =
      pixel_x_ordinate_to_normalised_device_coordinates({pixel_rectangle.x1, pixel_rectangle.y1}, viewport);
  return {corner0.x, corner0.y, corner1.x, corner1.y};
}

maths::V2f32 NdcRectangle::pixel_x_ordinate_to_normalised_device_coordinates(
    maths::V2i32 pixel_corner, maths::V2f32 viewport_dimensions) noexcept {
  // Both axes map 0..size to -1..1: in a viewport 800 wide, x = 200 gives -0.5 and x = 600 gives
  // 0.5. The y axis is not flipped, so pixel row 0 lands at -1.
  return {(static_cast<float>(pixel_corner.x) / viewport_dimensions.x) * 2.0f - 1.0f,
          (static_cast<float>(pixel_corner.y) / viewport_dimensions.y) * 2.0f - 1.0f};
}

// The midpoint, not a corner: x from -0.5 to 0.5 gives 0.
maths::V2f32 NdcRectangle::origin() const noexcept { return {(x0 + x1) * 0.5f, (y0 + y1) * 0.5f}; }

// Full extents rather than half: a rectangle covering the whole viewport measures 2 by 2.
maths::V2f32 NdcRectangle::dimensions() const noexcept { return {x1 - x0, y1 - y0}; }

// ---------------------------------------------------------------------------------------------
// Cache

namespace {

// None for a glyph without a location in this frame's atlas.
std::optional<UiElement> to_UiElement(const qui::Primitive& primitive, const text::GlyphAtlas& glyph_atlas) {
  return std::visit(
      [&](const auto& content) -> std::optional<UiElement> {
        // Whatever is not a Colour takes the glyph branch, so a further content type must offer
        // `key` and `colour` or get its own case here.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(content)>, common::Colour>) {
          return UiElement{primitive.rectangle,      {0.0f, 1.0f, 0.0f, 1.0f}, content,
                           primitive.clip_rectangle, UiElementMode::Colour,    0};
        } else {
          // Locations are rebuilt whenever the atlas is re-packed, so the elements must be
          // converted again after that; older texture coordinates could point at another glyph's
          // pixels.
          const common::PixelRectangle* location = glyph_atlas.glyph_locations.find(content.key);
          if (location == nullptr) return std::nullopt;
          // Pixel position over atlas side: in an atlas of span 256, an edge at pixel 64 becomes
          // 0.25.
          const common::UvRectangle uv =
              common::UvRectangle::from_PixelRectangle(*location, static_cast<std::int32_t>(glyph_atlas.bitmap_span));
          return UiElement{primitive.rectangle,  uv,
                           content.colour,       primitive.clip_rectangle,
                           UiElementMode::Glyph, static_cast<std::uint32_t>(glyph_atlas.gpu_image_id.index)};
        }
      },
      primitive.content);
}

}  // namespace

UiElementCache::UiElementCache(std::pmr::memory_resource& allocator,
                               qrend::GpuResizableBuffer<qrend::UiElementInstance> buffer)
    : ui_elements(&allocator), ui_element_instances(&allocator), gpu_buffer(std::move(buffer)) {}

Result<UiElementCache> UiElementCache::create(std::pmr::memory_resource& allocator,
                                              const qrend::GpuDevice& gpu_device) {
  // The buffer comes first, so a failed allocation returns before there is a cache to undo.
  auto buffer =
      TRY(qrend::GpuResizableBufferCreateInfo<qrend::UiElementInstance>::instance_buffer().allocate(gpu_device));
  return UiElementCache(allocator, std::move(buffer));
}

Result<> UiElementCache::convert_primitives(std::span<const qui::Primitive> primitives,
                                            const text::GlyphAtlas& glyph_atlas) {
  // Clearing keeps the capacity for reuse by later frames. Elements then follow the primitives'
  // order, and a glyph without a location leaves no gap. Running out of memory midway keeps those
  // already added.
  ui_elements.clear();
  return catch_oom([&] {
    for (const qui::Primitive& primitive : primitives)
      if (std::optional<UiElement> element = to_UiElement(primitive, glyph_atlas)) ui_elements.push_back(*element);
  });
}

// Uses the elements left by the last convert_primitives, so that call comes first. Elements hold
// pixels, so a resized viewport needs only this step repeated.
Result<> UiElementCache::update(maths::V2i32 viewport_dimensions, const qrend::GpuDevice& gpu_device) {
  ui_element_instances.clear();
  // A zero side would divide by zero: no records rather than infinite or NaN transforms.
  if (viewport_dimensions.x != 0 && viewport_dimensions.y != 0) {
    TRY(catch_oom([&] {
      // Reserving the full count up front means memory can run out only here, before a record is
      // added, and the loop never reallocates.
      ui_element_instances.reserve(ui_elements.size());
      for (const UiElement& element : ui_elements)
        ui_element_instances.push_back(element.to_UiElementInstance(viewport_dimensions));
    }));
  }
  // Runs for an empty list too, so a zero-sided viewport passes on no records instead of the
  // previous ones.
  return gpu_buffer.upload(gpu_device, ui_element_instances);
}

void UiElementCache::destroy() noexcept {
  // Assigning an empty vector gives the storage back, which clear() would not. Reusing the same
  // allocator lets the move swap storage rather than copy elements, and the vectors remain usable.
  ui_elements = std::pmr::vector<UiElement>(ui_elements.get_allocator());
  ui_element_instances = std::pmr::vector<qrend::UiElementInstance>(ui_element_instances.get_allocator());
  gpu_buffer.destroy();
}

}  // namespace vell::ui_element_cache
