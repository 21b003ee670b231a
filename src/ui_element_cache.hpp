#pragma once
// ui_element_cache: the frame's UI primitives as UI elements (rectangles in window pixels,
// glyphs with their texture rectangle in the glyph atlas), packed into the UI pipeline's
// 128-byte instance records in device coordinates and uploaded into one host-visible buffer
// for the one instanced UI draw.
//
// Sections: elements · device coordinates · cache.
//
// It does not clip, sort or batch: the records keep the primitives' order and the shaders clip.
// Call order, once a frame:
//   auto cache = TRY(UiElementCache::create(allocator, gpu_device));
//   after TextManager::update and the emission: TRY(cache.convert_primitives(primitives, glyph_atlas));
//   before the frame is recorded:               TRY(cache.update(viewport_dimensions, gpu_device));
//   draw with cache.gpu_buffer;
//   cache.destroy();  (or the destructor), before the renderer context goes
// update overwrites, and when it grows re-creates, the buffer the previous frame's draw read:
// that frame must have finished first.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "common/colour.hpp"
#include "common/rectangle.hpp"
#include "errors.hpp"
#include "maths.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_resizable_buffer.hpp"
#include "qrend/ui_pipeline.hpp"
#include "qui.hpp"
#include "text.hpp"

namespace vell::ui_element_cache {

// ---------------------------------------------------------------------------------------------
// Elements

enum class UiElementMode : std::uint32_t {
  Colour = 0,  // a rectangle of flat colour
  Glyph = 1,   // a rectangle textured from the glyph atlas
};

struct UiElement {
  common::PixelRectangle placement;       // window pixels, y downwards
  common::UvRectangle uv_rectangle;       // u0, u1, v0, v1 in the element's image
  common::Colour colour;                  // RGBA
  common::PixelRectangle clip_rectangle;  // window pixels
  UiElementMode mode = UiElementMode::Colour;
  std::uint32_t texture_index = 0;  // bindless image element; 0 for colour elements

  // The record in device coordinates for a viewport of that many pixels. A viewport side of
  // zero gives infinite or NaN transforms: UiElementCache::update makes no records then.
  qrend::UiElementInstance to_UiElementInstance(maths::V2i32 viewport_dimensions) const noexcept;

  // Column-major: scales the square with corners (+-0.5, +-0.5) by `dimensions`, rotates it by
  // `rotation` (0 here; its products with the zero sine are signed zeros) and moves it to `origin`.
  static maths::M4f32 ui_element_instance_transform(float rotation, maths::V2f32 origin,
                                                    maths::V2f32 dimensions) noexcept;
};

// ---------------------------------------------------------------------------------------------
// Device coordinates

// A rectangle in normalised device coordinates: x from -1 (left edge) to +1 (right edge), y
// from -1 (top) to +1 (bottom), like pixel y.
struct NdcRectangle {
  float x0, y0;  // the corner of the placement's (x0, y0)
  float x1, y1;  // the corner of the placement's (x1, y1)

  // Nothing is clamped or made positive.
  static NdcRectangle from_PixelRectangle(common::PixelRectangle pixel_rectangle,
                                          maths::V2i32 viewport_dimensions) noexcept;
  // (p / extent) × 2 − 1 on each axis, in single precision.
  static maths::V2f32 pixel_x_ordinate_to_normalised_device_coordinates(maths::V2i32 pixel_corner,
                                                                        maths::V2f32 viewport_dimensions) noexcept;

  maths::V2f32 origin() const noexcept;      // the centre
  maths::V2f32 dimensions() const noexcept;  // x1 − x0, y1 − y0; negative for a flipped placement
};

// ---------------------------------------------------------------------------------------------
// Cache

struct UiElementCache {
  std::pmr::vector<UiElement> ui_elements;                          // this frame's, in primitive order
  std::pmr::vector<qrend::UiElementInstance> ui_element_instances;  // the same, packed by update
  qrend::GpuResizableBuffer<qrend::UiElementInstance> gpu_buffer;   // what the UI pipeline draws

  UiElementCache(std::pmr::memory_resource& allocator, qrend::GpuResizableBuffer<qrend::UiElementInstance> buffer);
  UiElementCache(UiElementCache&&) noexcept = default;
  UiElementCache& operator=(UiElementCache&&) noexcept = default;
  UiElementCache(const UiElementCache&) = delete;
  UiElementCache& operator=(const UiElementCache&) = delete;
  ~UiElementCache() { destroy(); }

  // Both arrays empty, the instance buffer made for 100 records. Errors: VmaCreateBufferError.
  static Result<UiElementCache> create(std::pmr::memory_resource& allocator, const qrend::GpuDevice& gpu_device);

  // ui_elements becomes one element per primitive, in order: a colour as it is, a glyph with
  // its atlas location as texture rectangle (location / span) and the atlas image. A glyph
  // the atlas did not place this frame (no pixels, or no room) is dropped without a message.
  // Errors: OutOfMemory.
  Result<> convert_primitives(std::span<const qui::Primitive> primitives, const text::GlyphAtlas& glyph_atlas);

  // Packs ui_elements for a viewport of that many pixels and uploads the records; a viewport
  // with a zero side gives none. Errors: OutOfMemory, GpuResizableBufferUploadFailure and the
  // re-allocation's VmaCreateBufferError.
  Result<> update(maths::V2i32 viewport_dimensions, const qrend::GpuDevice& gpu_device);

  // The elements, the records, then the buffer. Idempotent.
  void destroy() noexcept;
};

}  // namespace vell::ui_element_cache
