// text: faces, glyphs, the glyph cache, the glyph atlas and the text manager.
//
// Sections: narrowing · glyphs · faces · glyph cache · glyph atlas · bitmap files · text manager.
#include "text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <FreeImage.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>

#include "common/byte_order.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_image.hpp"
#include "qrend/gpu_image_manager.hpp"
#include "qrend/gpu_memory.hpp"

namespace vell::text {

// ---------------------------------------------------------------------------------------------
// Narrowing

namespace {

// A 26.6 value in whole pixels, truncated toward zero; none if it does not fit 32 bits.
std::optional<std::int32_t> whole_pixels(FT_Pos value) noexcept {
  // The test is on the raw 26.6 value before the division, so the cast below cannot lose bits
  // where FT_Pos is 64 bits wide. It also refuses values whose quotient would have fitted.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  // Division truncates toward zero on both sides: at 64 units to the pixel, 100 gives 1 and -100
  // gives -1, not -2.
  return static_cast<std::int32_t>(value) / FREE_TYPE_UNITS_PER_PIXEL;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Glyphs

Result<GlyphBitmap> GlyphBitmap::copy_from_ft_bitmap(const FT_Bitmap_& bitmap, std::pmr::memory_resource& allocator) {
  // Both sides are tested before their product is formed, so the 64-bit multiplication cannot
  // wrap, and the later casts of width and rows to 32-bit signed keep their values.
  constexpr std::uint64_t max_side = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t width = bitmap.width;
  const std::uint64_t rows = bitmap.rows;
  if (width > max_side || rows > max_side || width * rows > max_side) {
    LOG_ERR("Glyph bitmap of {} x {} pixels is too large", width, rows);
    return fail(Error::Text_FtRenderGlyphFailure);
  }
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.pixel_mode != FT_PIXEL_MODE_MONO) {
    LOG_ERR("Unsupported glyph bitmap pixel mode: {}", bitmap.pixel_mode);
    return fail(Error::Text_FtRenderGlyphFailure);
  }
  // Each row must hold its pixels: a grey row `width` bytes, a monochrome row one bit a pixel.
  const std::uint64_t row_bytes = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY ? width : (width + 7) / 8;
  // Widened before it is negated, because the negative of the smallest 32-bit pitch does not fit
  // 32 bits.
  const std::int64_t pitch = bitmap.pitch;
  const std::uint64_t stride = pitch < 0 ? static_cast<std::uint64_t>(-pitch) : static_cast<std::uint64_t>(pitch);
  // A bitmap without rows passes whatever its pitch is, since no row of it is read.
  if (rows > 0 && stride < row_bytes) {
    LOG_ERR("Glyph bitmap pitch {} is shorter than its rows", pitch);
    return fail(Error::Text_FtRenderGlyphFailure);
  }

  GlyphBitmap copy{std::pmr::vector<std::uint8_t>(&allocator), static_cast<std::int32_t>(width),
                   static_cast<std::int32_t>(rows)};
  // The output is tightly packed at one byte per pixel, with no padding between rows: pixel (x, r)
  // is at r * width + x. FreeType's pitch does not survive the copy, and blit_bitmap and
  // save_u8_bitmap rely on that.
  TRY(catch_oom([&] { copy.data.resize(width * rows); }));
  for (std::uint64_t r = 0; r < rows; ++r) {
    // A negative pitch stores the bottom row first: row r of the image is row rows-1-r in memory.
    const std::uint64_t memory_row = pitch < 0 ? rows - 1 - r : r;
    // With 3 rows and a pitch of -4, image row 0 is read from memory row 2, at byte 8 of the
    // buffer, and image row 2 from byte 0.
    const unsigned char* source = bitmap.buffer + memory_row * stride;
    std::uint8_t* destination = copy.data.data() + r * width;
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
      // With a width of 0 the vector may hold a null pointer, which memcpy must not be given even
      // for zero bytes.
      if (width > 0) std::memcpy(destination, source, width);
    } else {
      // The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 with the mask 0x20.
      // Set bits become 255, so a monochrome glyph ends up in the same form as a grey one with
      // full coverage.
      for (std::uint64_t x = 0; x < width; ++x) destination[x] = (source[x / 8] & (0x80u >> (x % 8))) != 0 ? 255 : 0;
    }
  }
  return copy;
}

// Assigning a fresh vector on the same allocator gives the memory back, which clear() would not
// do. The sizes go to 0 with it, so that they still describe the data.
void GlyphBitmap::destroy() noexcept {
  data = std::pmr::vector<std::uint8_t>(data.get_allocator());
  width = 0;
  height = 0;
}

Result<GlyphData> GlyphData::copy_from_freetype_glyph(const FT_GlyphSlotRec_& glyph_slot,
                                                      std::pmr::memory_resource& allocator) {
  // The metrics come in 26.6 units and are stored in whole pixels. One that does not fit refuses
  // the whole glyph, before any bitmap memory is allocated.
  const FT_Glyph_Metrics& m = glyph_slot.metrics;
  const auto width = whole_pixels(m.width);
  const auto height = whole_pixels(m.height);
  const auto offset_x = whole_pixels(m.horiBearingX);
  const auto bearing_y = whole_pixels(m.horiBearingY);
  const auto advance_x = whole_pixels(m.horiAdvance);
  if (!width || !height || !offset_x || !bearing_y || !advance_x) {
    LOG_ERR("Glyph metrics do not fit 32 bits");
    return fail(Error::Text_FtRenderGlyphFailure);
  }
  // FreeType measures the top bearing upwards from the baseline while window pixels run downwards,
  // hence the sign change: a bearing of 1280 units is 20 pixels and is stored as -20. The negation
  // cannot overflow, as the value has already been divided.
  GlyphData glyph{std::nullopt, GlyphMetrics{*width, *height, *offset_x, -*bearing_y, *advance_x}};
  // A slot without a buffer gives a glyph of metrics alone. It still has an advance to move the
  // pen by, and TextManager::update gives it no place in the atlas.
  if (glyph_slot.bitmap.buffer != nullptr)
    glyph.bitmap_opt = TRY(GlyphBitmap::copy_from_ft_bitmap(glyph_slot.bitmap, allocator));
  return glyph;
}

void GlyphData::destroy() noexcept {
  if (bitmap_opt) bitmap_opt->destroy();
  bitmap_opt.reset();
}

// ---------------------------------------------------------------------------------------------
// Faces

namespace {

// Adapts FT_Render_Glyph to a signature with a plain int for the mode, so that it can be held in
// the ft_render_glyph pointer below.
int freetype_render_glyph(FT_GlyphSlotRec_* glyph_slot, int render_mode) {
  return FT_Render_Glyph(glyph_slot, static_cast<FT_Render_Mode>(render_mode));
}

}  // namespace

// FontFace::render_glyph calls FreeType's renderer through this pointer, so assigning another
// function of the same signature changes the rendering of every face.
FtRenderGlyph ft_render_glyph = freetype_render_glyph;

// The source is left with a null face, so that one object alone closes the FreeType handle.
FontFace::FontFace(FontFace&& other) noexcept : id(other.id), face(std::exchange(other.face, nullptr)) {}

// The face held so far is closed before the new one is taken over. Without the self-test, an
// assignment to itself would close the very face it is meant to keep.
FontFace& FontFace::operator=(FontFace&& other) noexcept {
  if (this != &other) {
    destroy();
    id = other.id;
    face = std::exchange(other.face, nullptr);
  }
  return *this;
}

namespace {

using common::big_endian;

// FreeType opens a TrueType or OpenType file reading only the tables it needs at once, so a
// file cut short opens and then fails glyph by glyph. Every table its directory lists must lie
// inside the file. Answers what of it does not (its header, its directory or the first table
// that does not), or nothing.
std::optional<std::string> table_past_the_end(const char* path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[12];
  // The header is 12 bytes, and the 16-byte table records follow it directly, so the reads below
  // carry on through the stream without seeking.
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return "header";
  const std::uint64_t version = big_endian(std::span(header).first(4));
  if (version != 0x00010000 && version != 0x4F54544F && version != 0x74727565) return std::nullopt;  // not one face
  // The error_code overload reports a failure as a value instead of throwing. An unknown size
  // cannot vouch for any table, so it counts as a failed check.
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return "header";
  // The number of tables is the two-byte field at offset 4 of the header.
  for (std::uint64_t i = 0, tables = big_endian(std::span(header).subspan(4, 2)); i < tables; ++i) {
    unsigned char record[16];
    if (!in.read(reinterpret_cast<char*>(record), sizeof record)) return "table directory";
    // A record holds the table's tag in its first 4 bytes, its offset at byte 8 and its length at
    // byte 12. A table may end exactly at the end of the file: offset 5000 and length 200 pass in
    // a file of 5200 bytes, length 201 does not.
    if (big_endian(std::span(record).subspan(8, 4)) + big_endian(std::span(record).subspan(12, 4)) > size)
      return "'" + std::string(reinterpret_cast<const char*>(record), 4) + "' table";
  }
  return std::nullopt;
}

}  // namespace

// FreeType opens the file first, so one it cannot read at all is reported with FreeType's own
// error. The table check then refuses files that open but are incomplete. Both cases answer
// Text_FtNewFaceFailure, and the log tells them apart.
Result<FontFace> FontFace::create(const char* path, FT_LibraryRec_* ft_library, FontFaceId id) {
  FT_Face face = nullptr;
  if (const FT_Error error = FT_New_Face(ft_library, path, 0, &face); error != 0) {
    LOG_ERR("Failed to load font at path: {}, error: {}", path, error);
    return fail(Error::Text_FtNewFaceFailure);
  }
  // `made` takes the handle before the table check, so the failure return below does not have to
  // close the face itself.
  FontFace made(id, face);
  std::optional<std::string> table;
  try {
    table = table_past_the_end(path);
  } catch (...) {
    // An exception during the check, such as no memory for the table's name, is turned into a
    // refusal of the font here and does not leave create.
    table = "table directory";
  }
  if (table) {
    LOG_ERR("Font file at path: {} is cut short: its {} lies past the end of the file", path, *table);
    return fail(Error::Text_FtNewFaceFailure);
  }
  return made;
}

Result<FontFaceMetrics> FontFace::get_metrics(std::int32_t pixel_size) const {
  // A negative size would reach FreeType as a huge unsigned one, which it clamps to 65535
  // pixels instead of refusing: refuse it here as FreeType refuses an invalid size.
  if (const FT_Error error =
          pixel_size < 0 ? FT_Err_Invalid_Pixel_Size
                         : FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(pixel_size), static_cast<FT_UInt>(pixel_size));
      error != 0) {
    LOG_ERR("Failed to set font face size, error: {}", error);
    return fail(Error::Text_FtSetPixelSizesFailure);
  }
  // These metrics belong to the size set just above. The size is state of the FreeType face, so
  // this const method changes what the face is set to; render_glyph is not disturbed, because it
  // sets its own size first.
  const FT_Size_Metrics& size = face->size->metrics;
  const auto height = whole_pixels(size.height);
  const auto ascender = whole_pixels(size.ascender);
  const auto descender = whole_pixels(size.descender);
  const auto max_advance = whole_pixels(size.max_advance);
  if (!height || !ascender || !descender || !max_advance) {
    LOG_ERR("Font face metrics do not fit 32 bits");
    return fail(Error::Text_FtSetPixelSizesFailure);
  }
  // The descender is normally negative, as it lies below the baseline, and truncation shortens it:
  // -6.5 pixels are stored as -6.
  return FontFaceMetrics{id, pixel_size, *ascender, *descender, *height, *max_advance};
}

Result<GlyphData> FontFace::render_glyph(std::pmr::memory_resource& allocator, GlyphKey glyph_key) const {
  // One face serves keys of several pixel heights and remembers only the last size set, so the
  // size is set again for each glyph.
  if (const FT_Error error = FT_Set_Pixel_Sizes(face, glyph_key.pixel_height, glyph_key.pixel_height); error != 0) {
    LOG_ERR("Failed to set font face size, error: {}", error);
    return fail(Error::Text_FtSetPixelSizesFailure);
  }
  // A character the font does not have is no error here: FreeType loads glyph 0, the font's
  // missing-character glyph, and that is what gets cached under the key.
  if (const FT_Error error = FT_Load_Char(face, glyph_key.char_code, FT_LOAD_RENDER); error != 0) {
    LOG_ERR("Failed to load character with char_code: {}, error: {}", glyph_key.char_code, error);
    return fail(Error::Text_FtLoadCharFailure);
  }
  // FT_LOAD_RENDER has already left a bitmap in the slot, and FT_Render_Glyph accepts such a slot
  // without rendering it again.
  if (const FT_Error error = ft_render_glyph(face->glyph, FT_RENDER_MODE_NORMAL); error != 0) {
    LOG_ERR("Failed to render glyph with char_code: {}, error: {}", glyph_key.char_code, error);
    return fail(Error::Text_FtRenderGlyphFailure);
  }
  // The face has a single glyph slot, which the next load overwrites, so the pixels and metrics
  // must be copied out before returning.
  return GlyphData::copy_from_freetype_glyph(*face->glyph, allocator);
}

void FontFace::destroy() noexcept {
  // The handle is nulled as it is closed, so a second destroy does nothing.
  if (face != nullptr) FT_Done_Face(std::exchange(face, nullptr));
}

Result<FontFaceId> FontFaceStore::add_from_path(const char* path, FT_LibraryRec_* ft_library) {
  // The id is the position the face is about to take in font_faces, so faces must be appended in
  // this order and not removed singly, or later ids would name the wrong face.
  const FontFaceId id{font_faces.size()};
  FontFace face = TRY(FontFace::create(path, ft_library, id));
  // On failure the face is closed here at once rather than left to the library's end.
  TRY(catch_oom([&] { font_faces.push_back(std::move(face)); }));
  return id;
}

void FontFaceStore::destroy() noexcept {
  for (FontFace& face : font_faces) face.destroy();
  font_faces = std::pmr::vector<FontFace>(font_faces.get_allocator());
}

// ---------------------------------------------------------------------------------------------
// Glyph cache

void GlyphCache::destroy() noexcept {
  // The glyphs release their bitmaps first; then the map itself is replaced on the same allocator.
  // Glyph pointers obtained from the cache are invalid from here on.
  for (auto& [key, glyph] : glyphs) glyph.destroy();
  glyphs = decltype(glyphs)(glyphs.get_allocator());
}

// ---------------------------------------------------------------------------------------------
// Glyph atlas

Result<> GlyphLocations::insert_or_assign(const GlyphKey& key, common::PixelRectangle location) noexcept {
  // keys_ and locations_ run in parallel, and the index maps a key to its position in both. A key
  // that is already there only has its rectangle replaced, which needs no memory.
  if (const auto at = index_.find(keys_, key)) {
    locations_[*at] = location;
    return {};
  }
  // All three structures get their room before any of them changes, so running out of memory
  // leaves the entries as they were and the lists equally long.
  TRY(index_.reserve_for(keys_, keys_.size() + 1));
  TRY(catch_oom([&] {
    keys_.reserve(keys_.size() + 1);
    locations_.reserve(keys_.size() + 1);
  }));
  keys_.push_back(key);  // reserved: cannot throw
  locations_.push_back(location);
  index_.add(keys_, keys_.size() - 1);
  return {};
}

// Null means the key has no place in the atlas. The pointer leads into locations_, so it must not
// be kept across an insertion, a clear or a destroy.
const common::PixelRectangle* GlyphLocations::find(const GlyphKey& key) const noexcept {
  const auto at = index_.find(keys_, key);
  return at ? &locations_[*at] : nullptr;
}

void GlyphLocations::clear() noexcept {
  keys_.clear();
  locations_.clear();
  index_.clear();
}

void GlyphLocations::destroy() noexcept {
  keys_ = std::pmr::vector<GlyphKey>(keys_.get_allocator());
  locations_ = std::pmr::vector<common::PixelRectangle>(locations_.get_allocator());
  index_.destroy();
}

Result<GlyphAtlas> GlyphAtlas::create(std::pmr::memory_resource& allocator, std::uint32_t span,
                                      qrend::GpuDevice& gpu_device, qrend::GpuImageManager& gpu_image_manager) {
  // On a failure below, `atlas` frees what it holds; a registered image stays with the manager.
  GlyphAtlas atlas(allocator);
  // The multiplication is done in std::size_t: in 32 bits a span of 65536 would wrap to 0 bytes.
  TRY(catch_oom([&] { atlas.bitmap_data.assign(std::size_t{span} * span, 0); }));
  qrend::GpuImage image = TRY(create_image(gpu_device, span));
  // The manager takes over the image and the atlas keeps only its id, which is why destroy does
  // not release an image.
  atlas.gpu_image_id = TRY(gpu_image_manager.add_image(gpu_device.device, std::move(image)));
  atlas.staging_buffer = TRY(allocate_staging_buffer(gpu_device, span));
  atlas.bitmap_span = span;
  return atlas;
}

Result<qrend::GpuImage> GlyphAtlas::create_image(const qrend::GpuDevice& gpu_device, std::uint32_t span) {
  // One 8-bit channel per texel matches the one byte per pixel of bitmap_data. The two usages let
  // the image be filled by a transfer and then sampled.
  return qrend::GpuImage::create(gpu_device, VK_FORMAT_R8_UNORM, VkExtent2D{span, span},
                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT);
}

Result<qrend::GpuBuffer<std::uint8_t>> GlyphAtlas::allocate_staging_buffer(const qrend::GpuDevice& gpu_device,
                                                                           std::uint32_t span) {
  return qrend::GpuBuffer<std::uint8_t>::allocate(gpu_device.vma_allocator, std::uint64_t{span} * span,
                                                  VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                  qrend::gpu_memory::MemoryUsage::CPU_ONLY);
}

// The pixels in bitmap_data stay as they are. Glyphs added later overwrite their own rectangles,
// and a stale one can no longer be found once its location is gone.
void GlyphAtlas::clear() noexcept {
  cursor_x = 0;
  cursor_y = 0;
  cursor_y_increment_amount = 0;
  glyph_locations.clear();
}

Result<> GlyphAtlas::blit_bitmap(const GlyphBitmap& glyph_bitmap, std::int32_t dst_x, std::int32_t dst_y) {
  // Compared as unsigned: a negative size or position can never fit. 64 bits: no sum wraps.
  const std::uint64_t span = bitmap_span;
  const std::uint64_t w = static_cast<std::uint32_t>(glyph_bitmap.width);
  const std::uint64_t h = static_cast<std::uint32_t>(glyph_bitmap.height);
  const std::uint64_t x = static_cast<std::uint32_t>(dst_x);
  const std::uint64_t y = static_cast<std::uint32_t>(dst_y);
  // The width is tested before the height, and add_glyph depends on the two errors being distinct.
  // At a span of 256, a bitmap 10 wide at x = 250 would end at 260 and answers WidthError; at x =
  // 246 it just fits.
  if (w > span || x + w > span) return fail(Error::WidthError);
  if (h > span || y + h > span) return fail(Error::HeightError);
  if (w == 0 || h == 0) return {};
  // Source rows are w bytes apart, atlas rows span bytes: with a span of 256, row 1 of a glyph at
  // (10, 2) starts at byte 3 * 256 + 10 = 778.
  for (std::uint64_t r = 0; r < h; ++r)
    std::memcpy(bitmap_data.data() + (y + r) * span + x, glyph_bitmap.data.data() + r * w, w);
  return {};
}

Result<> GlyphAtlas::add_glyph(GlyphKey glyph_key, const GlyphBitmap& glyph_bitmap) {
  // Glyphs are packed in rows from left to right, in the order they are added. The cursor is the
  // top-left corner of the next free place in the open row.
  Result<> blitted = blit_bitmap(glyph_bitmap, cursor_x, cursor_y);
  // Only a lack of width is worth a second try. A HeightError would remain one further down, so it
  // is passed on with the cursor unmoved.
  if (!blitted && blitted.error() == Error::WidthError) {
    // The row is full: close it, whether or not the bitmap can fit anywhere, and try once more.
    cursor_x = 0;
    // The next row starts below the tallest glyph of the closed one: after heights 12, 20 and 15
    // it lies 20 pixels lower.
    cursor_y += cursor_y_increment_amount;
    cursor_y_increment_amount = 0;
    blitted = blit_bitmap(glyph_bitmap, cursor_x, cursor_y);
  }
  if (!blitted) return fail(blitted.error());

  // The members are x0, x1, y0, y1, with the ends exclusive: an 8 x 12 glyph at (30, 20) gets {30,
  // 38, 20, 32}.
  const common::PixelRectangle location{cursor_x, cursor_x + glyph_bitmap.width, cursor_y,
                                        cursor_y + glyph_bitmap.height};
  // The cursor moves only after the location is stored. If that fails, the pixels just written lie
  // in space still counted as free, and the next glyph overwrites them.
  TRY(glyph_locations.insert_or_assign(glyph_key, location));
  cursor_x += glyph_bitmap.width;
  cursor_y_increment_amount = std::max(cursor_y_increment_amount, glyph_bitmap.height);
  return {};
}

Result<> GlyphAtlas::upload(qrend::GpuDevice& gpu_device, qrend::GpuImageManager& gpu_image_manager) {
  return copy_to_gpu_image(gpu_image_manager.gpu_images[gpu_image_id.index], gpu_device);
}

Result<> GlyphAtlas::copy_to_gpu_image(qrend::GpuImage& gpu_image, qrend::GpuDevice& gpu_device) {
  // The full square is copied on each upload, however few glyphs it holds, so the size must equal
  // that of both the staging buffer and bitmap_data.
  const std::uint64_t image_size = std::uint64_t{bitmap_span} * bitmap_span;
  if (qrend::gpu_memory::copy_memory_to_allocation(gpu_device.vma_allocator, bitmap_data.data(),
                                                   staging_buffer.allocation, 0, image_size) != VK_SUCCESS) {
    LOG_ERR("Failed to copy the glyph atlas into its staging buffer");
    return fail(Error::VerticesCopyFailure);
  }
  // The staging buffer is filled before the command is recorded, since the image is uploaded from
  // that buffer and not from bitmap_data.
  TRY(gpu_device.begin_immediate_command_buffer());
  gpu_image.record_upload(gpu_device.immediate_command_buffer.command_buffer, staging_buffer.buffer);
  return gpu_device.end_immediate_command_buffer();
}

Result<> GlyphAtlas::save_bitmap() const {
  // save_u8_bitmap takes signed sides, so a span beyond their range is refused before the cast.
  if (bitmap_span > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    LOG_ERR("Glyph atlas of span {} is too large to save", bitmap_span);
    return fail(Error::Text_FreeImageAllocateFailure);
  }
  const auto span = static_cast<std::int32_t>(bitmap_span);
  // The path is relative, so the file lands in the working directory and replaces the one from an
  // earlier save.
  return save_u8_bitmap(bitmap_data, span, span, "GlyphAtlas_bitmap.png");
}

void GlyphAtlas::destroy() noexcept {
  staging_buffer.destroy();
  glyph_locations.destroy();
  bitmap_data = std::pmr::vector<std::uint8_t>(bitmap_data.get_allocator());
}

// ---------------------------------------------------------------------------------------------
// Bitmap files

Result<> save_u8_bitmap(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height, const char* path) {
  // FreeImage reads width × height bytes: a shorter span would be read past its end.
  FIBITMAP* fi_bitmap = nullptr;
  // Sizes that are not positive and data that is too short leave fi_bitmap null, and so share the
  // error of a failed FreeImage allocation. The width is also passed as the pitch because the rows
  // are unpadded, and TRUE marks the first row as the top one.
  if (width > 0 && height > 0 &&
      data.size() >= std::uint64_t{static_cast<std::uint32_t>(width)} * static_cast<std::uint32_t>(height)) {
    // FreeImage takes the bytes as mutable but only reads them.
    fi_bitmap =
        FreeImage_ConvertFromRawBits(const_cast<BYTE*>(data.data()), width, height, width, 8, 0xFF, 0xFF, 0xFF, TRUE);
  }
  if (fi_bitmap == nullptr) {
    LOG_ERR("Failed to allocate freeimage image");
    return fail(Error::Text_FreeImageAllocateFailure);
  }
  // The result is kept until the bitmap has been unloaded, so a failed save releases it as well.
  const BOOL saved = FreeImage_Save(FIF_PNG, fi_bitmap, path, 0);
  FreeImage_Unload(fi_bitmap);
  if (!saved) {
    LOG_ERR("Failed to save glyph freeimage image");
    return fail(Error::Text_FreeImageSaveFailure);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Text manager

TextManager::TextManager(FT_LibraryRec_* library, std::pmr::memory_resource& allocator_, GlyphAtlas atlas)
    : ft_library(library),
      font_face_store(allocator_),
      allocator(&allocator_),
      glyph_cache(allocator_),
      glyph_atlas(std::move(atlas)) {}

// The source's library handle becomes null, so destroying the moved-from manager does not shut
// down the library that the moved faces still need.
TextManager::TextManager(TextManager&& other) noexcept
    : ft_library(std::exchange(other.ft_library, nullptr)),
      font_face_store(std::move(other.font_face_store)),
      allocator(other.allocator),
      glyph_cache(std::move(other.glyph_cache)),
      glyph_atlas(std::move(other.glyph_atlas)) {}

Result<TextManager> TextManager::create(std::pmr::memory_resource& allocator, std::uint32_t atlas_initial_span,
                                        qrend::GpuDevice& gpu_device, qrend::GpuImageManager& gpu_image_manager) {
  FT_Library library = nullptr;
  if (const FT_Error error = FT_Init_FreeType(&library); error != 0) {
    LOG_ERR("Failed to initialise freetype, error: {}", error);
    return fail(Error::Text_FtInitFailure);
  }
  // No TextManager owns the library yet, so a failure here has to close it by hand; a plain TRY
  // would return without doing so.
  auto atlas = GlyphAtlas::create(allocator, atlas_initial_span, gpu_device, gpu_image_manager);
  if (!atlas) {
    FT_Done_FreeType(library);
    return fail(atlas.error());
  }
  return TextManager(library, allocator, std::move(*atlas));
}

Result<> TextManager::update(std::span<const GlyphKey> glyph_keys, qrend::GpuDevice& gpu_device,
                             qrend::GpuImageManager& gpu_image_manager) {
  // The atlas is packed anew on each call from the keys given, so a glyph's location holds for one
  // frame only. The rendered bitmaps persist in glyph_cache, which means FreeType is normally
  // asked once per key.
  glyph_atlas.clear();
  for (const GlyphKey& key : glyph_keys) {
    // The cache holds glyphs without a bitmap too, so a key with nothing to draw is found here the
    // next time and not rendered again.
    const GlyphData* glyph = glyph_cache.find(key);
    if (glyph == nullptr) {
      if (!font_face_store.contains(key.font_face_id)) {
        LOG_ERR("No font face is loaded for glyph key: {}", key);
        // A key that cannot be served is skipped and does not end the update, so the remaining
        // glyphs still reach the atlas.
        continue;
      }
      // A failure was logged where it happened; the key is tried again next frame.
      auto rendered = font_face_store.get(key.font_face_id).render_glyph(*allocator, key);
      if (!rendered) continue;
      // If the cache cannot grow, `rendered` still holds the glyph and releases it.
      glyph = TRY(catch_oom([&] { return &glyph_cache.glyphs.try_emplace(key, std::move(*rendered)).first->second; }));
    }
    // A glyph that does not fit has no location this frame, and its primitives are dropped.
    if (glyph->bitmap_opt) (void)glyph_atlas.add_glyph(key, *glyph->bitmap_opt);
  }
  // The upload takes place even when glyph_keys is empty or no glyph is new, because the packing
  // may differ from the previous frame's.
  return glyph_atlas.upload(gpu_device, gpu_image_manager);
}

// The faces must be closed before the library: FT_Done_FreeType closes any face still open, and
// closing one again afterwards would use freed memory. The null test lets destroy run twice or on
// a moved-from manager.
void TextManager::destroy() noexcept {
  glyph_cache.destroy();
  glyph_atlas.destroy();
  font_face_store.destroy();
  if (ft_library != nullptr) FT_Done_FreeType(std::exchange(ft_library, nullptr));
}

}  // namespace vell::text
