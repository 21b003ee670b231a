#pragma once
// text: TrueType faces through FreeType, glyphs rasterised into 8-bit coverage bitmaps, the
// cache of every glyph rendered so far, and the one-byte glyph atlas that is re-packed from the
// frame's glyph keys and uploaded whole every frame.
//
// Sections: metrics and keys · glyphs · faces · glyph cache · glyph atlas · text manager.
//
// Every metric that leaves this module is in whole pixels (FreeType's 26.6 values divided by
// 64, truncated toward zero). The atlas evicts nothing and packs once: a glyph that does not
// fit is left out of that frame. Its upload blocks until the GPU has finished every command
// submitted before it, the frame in flight included. Call order:
//   auto text_manager = TRY(TextManager::create(allocator, 256, gpu_device, gpu_image_manager));
//   auto face = TRY(text_manager.font_face_store.add_from_path("font.ttf", text_manager.ft_library));
//   every frame: TRY(text_manager.update(glyph_keys, gpu_device, gpu_image_manager));
//   on F10:      TRY(text_manager.glyph_atlas.save_bitmap());
//   text_manager.destroy();   (or the destructor), before the renderer context goes

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/key_index.hpp"
#include "common/rectangle.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "qrend/gpu_buffer.hpp"
#include "qrend/gpu_image_id.hpp"

// FreeType's handles, declared as FreeType declares them, so users of this header need not
// include FreeType.
struct FT_LibraryRec_;
struct FT_FaceRec_;
struct FT_GlyphSlotRec_;
struct FT_Bitmap_;

namespace vell::qrend {
struct GpuDevice;
struct GpuImage;
struct GpuImageManager;
}  // namespace vell::qrend

namespace vell::text {

// ---------------------------------------------------------------------------------------------
// Metrics and keys

inline constexpr std::int32_t FREE_TYPE_UNITS_PER_PIXEL = 64;

// A face's position in the face store, in load order.
struct FontFaceId {
  std::uint64_t index = 0;
  friend bool operator==(FontFaceId, FontFaceId) = default;
};

// One face at one pixel size, whole pixels.
struct FontFaceMetrics {
  FontFaceId font_face_id;
  std::int32_t pixel_size = 0;
  std::int32_t ascender = 0;     // above the baseline, positive
  std::int32_t descender = 0;    // below the baseline, negative
  std::int32_t height = 0;       // baseline to baseline
  std::int32_t max_advance = 0;  // widest horizontal advance
  friend bool operator==(const FontFaceMetrics&, const FontFaceMetrics&) = default;
};

// The identity of one rasterised glyph.
struct GlyphKey {
  FontFaceId font_face_id;
  std::uint32_t pixel_height = 0;  // FreeType's pixel size, both axes
  std::uint32_t char_code = 0;     // a Unicode code point
  friend bool operator==(const GlyphKey&, const GlyphKey&) = default;
};

struct GlyphKeyHash {
  std::size_t operator()(const GlyphKey& key) const noexcept {
    std::uint64_t h = key.font_face_id.index * 0x9E3779B97F4A7C15ull;
    h ^= (std::uint64_t{key.pixel_height} << 32 | key.char_code) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

// ---------------------------------------------------------------------------------------------
// Glyphs

// 8-bit coverage, `height` rows of exactly `width` bytes, top row first, no padding.
struct GlyphBitmap {
  std::pmr::vector<std::uint8_t> data;  // width × height bytes; the vector holds its allocator
  std::int32_t width = 0;
  std::int32_t height = 0;

  // A FreeType bitmap copied row by row by its pitch (negative: rows stored bottom first) into
  // tight rows; a monochrome bitmap expands to 0/255, a grey one is copied as it is. Any other
  // pixel mode, or a size that does not fit, fails as Text_FtRenderGlyphFailure.
  // Errors: OutOfMemory, Text_FtRenderGlyphFailure.
  static Result<GlyphBitmap> copy_from_ft_bitmap(const FT_Bitmap_& bitmap, std::pmr::memory_resource& allocator);

  void destroy() noexcept;
};

// Whole pixels; y grows downwards.
struct GlyphMetrics {
  std::int32_t width = 0;  // the glyph's box
  std::int32_t height = 0;
  std::int32_t offset_x = 0;   // pen to the box's left edge (horiBearingX)
  std::int32_t offset_y = 0;   // baseline to the box's top edge (−horiBearingY)
  std::int32_t advance_x = 0;  // how far the pen moves (horiAdvance)
  friend bool operator==(const GlyphMetrics&, const GlyphMetrics&) = default;
};

struct GlyphData {
  std::optional<GlyphBitmap> bitmap_opt;  // absent for a glyph without pixels (a space)
  GlyphMetrics metrics;

  // The slot's bitmap and metrics. Errors: OutOfMemory, Text_FtRenderGlyphFailure (a bitmap
  // that cannot be copied, a 26.6 metric that does not fit 32 bits).
  static Result<GlyphData> copy_from_freetype_glyph(const FT_GlyphSlotRec_& glyph_slot,
                                                    std::pmr::memory_resource& allocator);

  void destroy() noexcept;
};

// ---------------------------------------------------------------------------------------------
// Faces

// What render_glyph renders the loaded glyph slot with: FT_Render_Glyph (the mode as an int).
// The glyph is loaded with FT_LOAD_RENDER and so is a bitmap already, which FreeType's call
// leaves as it is without failing; tests put a failing call here to reach that error path.
using FtRenderGlyph = int (*)(FT_GlyphSlotRec_* glyph_slot, int render_mode);
extern FtRenderGlyph ft_render_glyph;

struct FontFace {
  FontFaceId id;
  FT_FaceRec_* face = nullptr;  // owned; FT_Done_Face in destroy

  FontFace() = default;
  FontFace(FontFaceId id_, FT_FaceRec_* face_) noexcept : id(id_), face(face_) {}
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
  FontFace(FontFace&& other) noexcept;
  FontFace& operator=(FontFace&& other) noexcept;
  ~FontFace() { destroy(); }

  // FT_New_Face of face 0 of the file. Errors: Text_FtNewFaceFailure (ERROR line).
  static Result<FontFace> create(const char* path, FT_LibraryRec_* ft_library, FontFaceId id);

  // Errors: Text_FtSetPixelSizesFailure (ERROR line), and Text_FtSetPixelSizesFailure for a
  // size metric that does not fit 32 bits.
  Result<FontFaceMetrics> get_metrics(std::int32_t pixel_size) const;

  // Renders one glyph at the key's pixel height (the key's face is not consulted: this face is
  // used). The caller owns the result. Errors: Text_FtSetPixelSizesFailure,
  // Text_FtLoadCharFailure, Text_FtRenderGlyphFailure (each with its ERROR line), OutOfMemory.
  Result<GlyphData> render_glyph(std::pmr::memory_resource& allocator, GlyphKey glyph_key) const;

  void destroy() noexcept;
};

struct FontFaceStore {
  std::pmr::vector<FontFace> font_faces;  // element i has id.index == i

  explicit FontFaceStore(std::pmr::memory_resource& allocator) : font_faces(&allocator) {}

  // Errors: Text_FtNewFaceFailure, OutOfMemory.
  Result<FontFaceId> add_from_path(const char* path, FT_LibraryRec_* ft_library);
  // `id` must come from add_from_path. The reference lasts until the next add_from_path.
  const FontFace& get(FontFaceId id) const { return font_faces[id.index]; }
  bool contains(FontFaceId id) const noexcept { return id.index < font_faces.size(); }

  void destroy() noexcept;
};

// ---------------------------------------------------------------------------------------------
// Glyph cache

// Every glyph rendered so far; entries are only added.
struct GlyphCache {
  std::pmr::unordered_map<GlyphKey, GlyphData, GlyphKeyHash> glyphs;

  explicit GlyphCache(std::pmr::memory_resource& allocator) : glyphs(&allocator) {}
  static GlyphCache create(std::pmr::memory_resource& allocator) { return GlyphCache(allocator); }

  const GlyphData* find(const GlyphKey& key) const {
    auto it = glyphs.find(key);
    return it == glyphs.end() ? nullptr : &it->second;
  }

  void destroy() noexcept;
};

// ---------------------------------------------------------------------------------------------
// Glyph atlas

// Where each glyph packed in this frame lies in the atlas. Emptying it keeps its room, so a
// frame that packs no more glyphs than an earlier one allocates nothing.
class GlyphLocations {
 public:
  explicit GlyphLocations(std::pmr::memory_resource& allocator) noexcept
      : keys_(&allocator), locations_(&allocator), index_(allocator) {}

  // A later location of the same key replaces the earlier. Errors: OutOfMemory (unchanged).
  Result<> insert_or_assign(const GlyphKey& key, common::PixelRectangle location) noexcept;
  const common::PixelRectangle* find(const GlyphKey& key) const noexcept;
  bool contains(const GlyphKey& key) const noexcept { return find(key) != nullptr; }
  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  // In the order of first insertion; locations()[i] is that of keys()[i].
  std::span<const GlyphKey> keys() const noexcept { return keys_; }
  std::span<const common::PixelRectangle> locations() const noexcept { return locations_; }

  void clear() noexcept;
  void destroy() noexcept;

 private:
  std::pmr::vector<GlyphKey> keys_;
  std::pmr::vector<common::PixelRectangle> locations_;
  common::KeyIndex<GlyphKey, GlyphKeyHash> index_;
};

struct GlyphAtlas {
  std::pmr::vector<std::uint8_t> bitmap_data;  // span × span, row 0 at the top; never cleared
  GlyphLocations glyph_locations;              // this frame's
  std::pmr::memory_resource* allocator = nullptr;
  qrend::GpuBuffer<std::uint8_t> staging_buffer;  // span × span bytes, transfer source
  qrend::GpuImageId gpu_image_id{0};              // R8_UNORM, in the image manager
  std::uint32_t bitmap_span = 0;
  std::int32_t cursor_x = 0;
  std::int32_t cursor_y = 0;
  std::int32_t cursor_y_increment_amount = 0;

  explicit GlyphAtlas(std::pmr::memory_resource& allocator_)
      : bitmap_data(&allocator_), glyph_locations(allocator_), allocator(&allocator_) {}

  // A zero-filled bitmap, its R8_UNORM image registered in the image manager (which keeps it
  // from then on) and the staging buffer. Errors: OutOfMemory, GpuImageAllocationFailure,
  // ImageManagerFull, VmaCreateBufferError.
  static Result<GlyphAtlas> create(std::pmr::memory_resource& allocator, std::uint32_t span,
                                   qrend::GpuDevice& gpu_device, qrend::GpuImageManager& gpu_image_manager);
  // span × span, transfer destination and sampled. Errors: GpuImageAllocationFailure.
  static Result<qrend::GpuImage> create_image(const qrend::GpuDevice& gpu_device, std::uint32_t span);
  // span × span bytes of host memory, transfer source. Errors: VmaCreateBufferError.
  static Result<qrend::GpuBuffer<std::uint8_t>> allocate_staging_buffer(const qrend::GpuDevice& gpu_device,
                                                                        std::uint32_t span);

  // Forgets this frame's locations and cursors; the pixels stay.
  void clear() noexcept;
  // Row packing without padding: at the cursor, or once at the start of the next row when the
  // bitmap does not fit the current one. Errors: WidthError, HeightError (left out of this
  // frame; the cursors stay), OutOfMemory (the pixels are in, the location is not).
  Result<> add_glyph(GlyphKey glyph_key, const GlyphBitmap& glyph_bitmap);
  // The bitmap's rows into bitmap_data with its top-left corner at (dst_x, dst_y).
  // Errors: WidthError, HeightError (it does not fit; nothing is copied).
  Result<> blit_bitmap(const GlyphBitmap& glyph_bitmap, std::int32_t dst_x, std::int32_t dst_y);
  // The whole bitmap into the atlas image, blocking. The upload's first barrier waits for all
  // earlier work on the queue, so the frame in flight, which may still sample the image, ends
  // first. Errors: VerticesCopyFailure, the immediate command buffer's.
  Result<> upload(qrend::GpuDevice& gpu_device, qrend::GpuImageManager& gpu_image_manager);
  Result<> copy_to_gpu_image(qrend::GpuImage& gpu_image, qrend::GpuDevice& gpu_device);
  // "GlyphAtlas_bitmap.png" in the working directory, 8-bit grey.
  // Errors: Text_FreeImageAllocateFailure, Text_FreeImageSaveFailure.
  Result<> save_bitmap() const;

  void destroy() noexcept;
};

// An 8-bit grey PNG of `data` (`height` rows of `width` bytes, top row first) at `path`.
// Errors: Text_FreeImageAllocateFailure, Text_FreeImageSaveFailure.
Result<> save_u8_bitmap(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height, const char* path);

// ---------------------------------------------------------------------------------------------
// Text manager

struct TextManager {
  FT_LibraryRec_* ft_library = nullptr;  // owned
  FontFaceStore font_face_store;
  std::pmr::memory_resource* allocator = nullptr;  // also for cached glyph bitmaps
  GlyphCache glyph_cache;
  GlyphAtlas glyph_atlas;

  // Errors: Text_FtInitFailure, OutOfMemory, GpuImageAllocationFailure, ImageManagerFull,
  // VmaCreateBufferError.
  static Result<TextManager> create(std::pmr::memory_resource& allocator, std::uint32_t atlas_initial_span,
                                    qrend::GpuDevice& gpu_device, qrend::GpuImageManager& gpu_image_manager);

  // Renders the keys never seen, re-packs the atlas from `glyph_keys` in their order and
  // uploads it. A key that cannot be rendered (its face not loaded included: ERROR line) or
  // placed is skipped for this frame. Errors: OutOfMemory (the cache cannot grow),
  // VerticesCopyFailure, the immediate command buffer's.
  Result<> update(std::span<const GlyphKey> glyph_keys, qrend::GpuDevice& gpu_device,
                  qrend::GpuImageManager& gpu_image_manager);

  TextManager(TextManager&& other) noexcept;
  TextManager& operator=(TextManager&&) = delete;
  TextManager(const TextManager&) = delete;
  TextManager& operator=(const TextManager&) = delete;
  ~TextManager() { destroy(); }

  // Cache, atlas, faces, then the library. Idempotent.
  void destroy() noexcept;

 private:
  TextManager(FT_LibraryRec_* library, std::pmr::memory_resource& allocator_, GlyphAtlas atlas);
};

}  // namespace vell::text

// Records in messages: "text.GlyphKey{ .font_face_id = text.FontFaceId{ .index = 0 }, ... }".
template <>
struct fmt::formatter<vell::text::FontFaceId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vell::text::FontFaceId id, Ctx& ctx) const {
    return vell::log::format_record(ctx.out(), "text.FontFaceId", "index", id.index);
  }
};
template <>
struct fmt::formatter<vell::text::GlyphKey> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vell::text::GlyphKey& key, Ctx& ctx) const {
    return vell::log::format_record(ctx.out(), "text.GlyphKey", "font_face_id", key.font_face_id, "pixel_height",
                                    key.pixel_height, "char_code", key.char_code);
  }
};
template <>
struct fmt::formatter<vell::text::FontFaceMetrics> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vell::text::FontFaceMetrics& m, Ctx& ctx) const {
    return vell::log::format_record(ctx.out(), "text.FontFaceMetrics", "font_face_id", m.font_face_id, "pixel_size",
                                    m.pixel_size, "ascender", m.ascender, "descender", m.descender, "height", m.height,
                                    "max_advance", m.max_advance);
  }
};
