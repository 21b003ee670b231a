// CPU images decoded by FreeImage.

#include "qrend/cpu_image.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include <FreeImage.h>
#include <tiny_gltf.h>

#include "gltf.hpp"
#include "log.hpp"
#include "qrend/image_header.hpp"

namespace vell::qrend {

// Taking over the span and the allocator together leaves the source empty, so its destructor
// returns nothing and the block has exactly one owner.
CpuImage::CpuImage(CpuImage&& other) noexcept
    : data(std::exchange(other.data, {})),
      allocator(std::exchange(other.allocator, nullptr)),
      width(std::exchange(other.width, 0)),
      height(std::exchange(other.height, 0)) {}

// The block already held goes back to its own allocator before the other image's block and
// allocator are taken over, so the two images may use different memory resources. Without the self
// check, destroy() would free the very pixels about to be moved.
CpuImage& CpuImage::operator=(CpuImage&& other) noexcept {
  if (this != &other) {
    destroy();
    data = std::exchange(other.data, {});
    allocator = std::exchange(other.allocator, nullptr);
    width = std::exchange(other.width, 0);
    height = std::exchange(other.height, 0);
  }
  return *this;
}

CpuImage::~CpuImage() { destroy(); }

void CpuImage::destroy() noexcept {
  // Size and alignment must match the allocate call in from_freeimage_bitmap; the span counts
  // bytes, so its size is the byte count requested there. An image without area has an allocator
  // but an empty span, and nothing is returned for it.
  if (!data.empty() && allocator != nullptr) allocator->deallocate(data.data(), data.size(), alignof(std::uint32_t));
  // Clearing the span is what makes a second call harmless.
  data = {};
  width = 0;
  height = 0;
}

// ---- Decoding -------------------------------------------------------------------------------

namespace {

// Releases the bitmap in hand on every way out.
struct BitmapHolder {
  FIBITMAP* bitmap;
  ~BitmapHolder() {
    if (bitmap != nullptr) FreeImage_Unload(bitmap);
  }
  // The old bitmap is unloaded first, so the new one must be a separate bitmap, as the FreeImage
  // conversions return.
  void replace(FIBITMAP* next) noexcept {
    if (bitmap != nullptr) FreeImage_Unload(bitmap);
    bitmap = next;
  }
};

std::uint8_t float_to_unorm8(float value) noexcept {
  // Written as a negated comparison because every comparison with NaN is false; a plain value <= 0
  // test would let NaN through to the cast.
  if (!(value > 0.0f)) return 0;  // also NaN
  if (value >= 1.0f) return 255;
  // Adding one half rounds to nearest: 0.5 gives 127.5 + 0.5 = 128. Values just under 1 stay below
  // 255.5 and so still fit in a byte.
  return static_cast<std::uint8_t>(value * 255.0f + 0.5f);
}

// A float RGB(A) bitmap as an 8-bit BGRA bitmap, values clamped to [0, 1] (alpha kept; opaque
// for RGB). Its rows are read where they are: a float copy of a large picture is gigabytes.
template <class Texel>
void float_rows_to_32_bits(FIBITMAP* source, FIBITMAP* result, unsigned width, unsigned height) noexcept {
  for (unsigned y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const Texel*>(FreeImage_GetScanLine(source, static_cast<int>(y)));
    BYTE* dst = FreeImage_GetScanLine(result, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      dst[4 * x + FI_RGBA_RED] = float_to_unorm8(src[x].red);
      dst[4 * x + FI_RGBA_GREEN] = float_to_unorm8(src[x].green);
      dst[4 * x + FI_RGBA_BLUE] = float_to_unorm8(src[x].blue);
      if constexpr (std::is_same_v<Texel, FIRGBAF>)
        dst[4 * x + FI_RGBA_ALPHA] = float_to_unorm8(src[x].alpha);
      else
        dst[4 * x + FI_RGBA_ALPHA] = 255;
    }
  }
}

FIBITMAP* float_to_32_bits(FIBITMAP* source) noexcept {
  const unsigned width = FreeImage_GetWidth(source);
  const unsigned height = FreeImage_GetHeight(source);
  FIBITMAP* result = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 32, FI_RGBA_RED_MASK,
                                        FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK);
  if (result == nullptr) return nullptr;
  if (FreeImage_GetImageType(source) == FIT_RGBAF)
    float_rows_to_32_bits<FIRGBAF>(source, result, width, height);
  else
    float_rows_to_32_bits<FIRGBF>(source, result, width, height);
  return result;
}

// Any bitmap as a 32-bit, 8-bit-per-channel one; null if FreeImage cannot convert it.
FIBITMAP* to_standard_32_bits(FIBITMAP* bitmap) noexcept {
  // Each branch returns a new bitmap and leaves the argument alone, so the caller has both to
  // release.
  switch (FreeImage_GetImageType(bitmap)) {
    case FIT_BITMAP: return FreeImage_ConvertTo32Bits(bitmap);
    case FIT_RGB16:
    case FIT_RGBA16: return FreeImage_ConvertTo32Bits(bitmap);
    case FIT_RGBF:
    case FIT_RGBAF: return float_to_32_bits(bitmap);
    default: {
      // Single-channel 16/32-bit integers, floats, doubles: scaled to 8-bit grey first.
      FIBITMAP* grey = FreeImage_ConvertToStandardType(bitmap, TRUE);
      if (grey == nullptr) return nullptr;
      FIBITMAP* result = FreeImage_ConvertTo32Bits(grey);
      // The intermediate grey bitmap is released whether or not the second conversion worked.
      FreeImage_Unload(grey);
      return result;
    }
  }
}

// ---- Headers read before decoding -----------------------------------------------------------
//
// A header is read before the pixels are decoded, so a small file cannot claim gigabytes or
// minutes: FreeImage reads it alone (a bitmap without pixels) where that is safe; for the
// formats below it is read from the file's bytes here, with the fields beside the size that a
// decoder multiplies (image_header).

using image_header::Declared;
using image_header::EncodedBytes;

// Our reader of a format's header; null where FreeImage's header-only load is used.
image_header::Reader own_header_reader(FREE_IMAGE_FORMAT image_format) noexcept {
  switch (image_format) {
    case FIF_GIF: return image_header::gif;
    case FIF_DDS: return image_header::dds;
    case FIF_SGI: return image_header::sgi;
    // FreeImage's JPEG 2000 plugins do honour a header-only load, although
    // FreeImage_FIFSupportsNoPixels says they cannot; ours also reads what the header claims
    // beside the size, which that load would not.
    case FIF_J2K: return image_header::j2k;
    case FIF_JP2: return image_header::jp2;
    // FreeImage's header-only TIFF load decodes the file's thumbnail in full; ours reads the
    // first IFD's size and tiles and holds the thumbnail to that size.
    case FIF_TIFF: return image_header::tiff;
    // FreeImage's header-only load of a JPEG decodes every scan.
    case FIF_JPEG: return image_header::jpeg;
    // FreeImage's header-only load of a PSD decodes its thumbnails.
    case FIF_PSD: return image_header::psd;
    // Run-length data too short for its pixels is decoded past its end for minutes.
    case FIF_TARGA: return image_header::tga;
    case FIF_RAS: return image_header::ras;
    // FreeImage's header-only load of OpenEXR reads previews and allocates offset tables whole.
    case FIF_EXR: return image_header::exr;
    // WebP and JNG: FreeImage's header-only load decodes an EXIF thumbnail.
    case FIF_WEBP: return image_header::webp;
    case FIF_JNG: return image_header::jng;
    // Each compressed text chunk of a PNG is inflated, however many there are.
    case FIF_PNG: return image_header::png;
    default: return nullptr;
  }
}

// Only a format whose size can be read without decoding it can be checked before decoding.
Result<> check_size_readable(log::SourceLocation where, const ImageOrigin& origin,
                             FREE_IMAGE_FORMAT image_format) noexcept {
  if (FreeImage_FIFSupportsNoPixels(image_format) || own_header_reader(image_format) != nullptr) return {};
  log::err(where, "{} is a {} file, whose size cannot be read before its pixels are decoded", origin,
           FreeImage_GetFormatFromFIF(image_format));
  return fail(Error::CpuImageSizeUnknownBeforeDecoding);
}

// What the image's header declares, read by our reader of its format or else by `load_header`
// (FreeImage's load without pixels, which fails when the header cannot be read; FreeImage
// cannot decode the image then either).
template <class LoadHeader>
Declared read_declared(FREE_IMAGE_FORMAT image_format, EncodedBytes& bytes, std::uint32_t max_dimension,
                       LoadHeader&& load_header) noexcept {
  if (const image_header::Reader read = own_header_reader(image_format))
    return read(bytes.all(), {.max_dimension = max_dimension, .max_pixels = CpuImage::max_pixels});
  BitmapHolder header{load_header()};
  if (header.bitmap == nullptr) return Declared::unreadable();
  return Declared::of_size({FreeImage_GetWidth(header.bitmap), FreeImage_GetHeight(header.bitmap)});
}

// The declared size, refused before any pixel memory is taken: each side 1 to `max_dimension`,
// and fewer than max_pixels in all. Logs at the caller's place.
Result<> check_declared_size(log::SourceLocation where, const ImageOrigin& origin, image_header::ImageSize size,
                             std::uint32_t max_dimension) noexcept {
  const auto [width, height] = size;
  if (width == 0 || height == 0 || width > max_dimension || height > max_dimension) {
    log::err(where, "{} declares {}x{} pixels; each side must be 1 to {} pixels", origin, width, height, max_dimension);
    return fail(Error::CpuImageSizeOutOfRange);
  }
  if (width * height >= CpuImage::max_pixels) {
    log::err(where, "{} declares {}x{} pixels; an image must have fewer than {} in all", origin, width, height,
             CpuImage::max_pixels);
    return fail(Error::CpuImageSizeOutOfRange);
  }
  return {};
}

// A header's claim beside its size, or else its size, refused before decoding. A reader finds
// an excess only once the size holds, and reports no size with it. An unreadable header is the
// caller's load failure.
Result<> check_declared(log::SourceLocation where, const ImageOrigin& origin, const Declared& declared,
                        std::uint32_t max_dimension) noexcept {
  if (declared.kind == Declared::Kind::excess) {
    log::err(where, "{} declares {}", origin, declared.excess_text());
    return fail(Error::CpuImageHeaderOutOfRange);
  }
  return check_declared_size(where, origin, declared.size, max_dimension);
}

// FreeImage's header-only load of an image in memory, over a stream of its own so that the
// decoder's stream is left where it was.
FIBITMAP* load_header_from_memory(FREE_IMAGE_FORMAT image_format, std::span<const std::uint8_t> bytes) noexcept {
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  if (memory == nullptr) return nullptr;
  FIBITMAP* header = FreeImage_LoadFromMemory(image_format, memory, FIF_LOAD_NOPIXELS);
  FreeImage_CloseMemory(memory);
  return header;
}

}  // namespace

Result<CpuImage> CpuImage::load_from_path(std::pmr::memory_resource& allocator, const char* path,
                                          std::uint32_t max_dimension) noexcept {
  const FREE_IMAGE_FORMAT image_format = FreeImage_GetFileType(path, 0);
  if (image_format == FIF_UNKNOWN) {
    LOG_ERR("CpuImage file type unknown, please check image exists at path: {}", path);
    return fail(Error::CpuImageLoadFileTypeUnknown);
  }
  const ImageOrigin origin{.path = path, .gltf_image = -1, .gltf_image_name = {}};
  TRY(check_size_readable(VELL_HERE, origin, image_format));
  EncodedBytes bytes(path);
  const Declared declared = read_declared(image_format, bytes, max_dimension,
                                          [&] { return FreeImage_Load(image_format, path, FIF_LOAD_NOPIXELS); });
  if (declared.kind == Declared::Kind::unreadable) {
    LOG_ERR("Failed to load image at path: {}", path);
    return fail(Error::CpuImageLoadFailure);
  }
  TRY(check_declared(VELL_HERE, origin, declared, max_dimension));

  FIBITMAP* bitmap = FreeImage_Load(image_format, path, 0);
  if (bitmap == nullptr) {
    LOG_ERR("Failed to load image at path: {}", path);
    return fail(Error::CpuImageLoadFailure);
  }
  return from_freeimage_bitmap(allocator, bitmap, Error::CpuImageLoadFailure);
}

Result<CpuImage> CpuImage::load_from_memory(std::pmr::memory_resource& allocator, std::span<const std::uint8_t> bytes,
                                            std::uint32_t max_dimension, const ImageOrigin& origin) noexcept {
  // A FreeImage memory stream takes a 32-bit size.
  if (bytes.size() > std::numeric_limits<DWORD>::max()) {
    LOG_ERR("Failed to open memory");
    return fail(Error::CpuImageFreeImage_OpenMemoryFailure);
  }
  // FreeImage only reads a stream over caller memory; the cast drops const for its C interface.
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  if (memory == nullptr) {
    LOG_ERR("Failed to open memory");
    return fail(Error::CpuImageFreeImage_OpenMemoryFailure);
  }
  struct MemoryHolder {
    FIMEMORY* memory;
    ~MemoryHolder() { FreeImage_CloseMemory(memory); }
  } held_memory{memory};

  const FREE_IMAGE_FORMAT image_format = FreeImage_GetFileTypeFromMemory(memory, 0);
  LOG_TRACE("CpuImage type: {}", static_cast<int>(image_format));
  if (image_format == FIF_UNKNOWN) {  // no decoder reads it
    LOG_ERR("Failed to load image from memory stream");
    return fail(Error::CpuImageLoadFromMemoryFailure);
  }
  TRY(check_size_readable(VELL_HERE, origin, image_format));
  EncodedBytes encoded(bytes);
  const Declared declared =
      read_declared(image_format, encoded, max_dimension, [&] { return load_header_from_memory(image_format, bytes); });
  if (declared.kind == Declared::Kind::unreadable) {
    LOG_ERR("Failed to load image from memory stream");
    return fail(Error::CpuImageLoadFromMemoryFailure);
  }
  TRY(check_declared(VELL_HERE, origin, declared, max_dimension));

  FIBITMAP* bitmap = FreeImage_LoadFromMemory(image_format, memory, 0);
  if (bitmap == nullptr) {
    LOG_ERR("Failed to load image from memory stream");
    return fail(Error::CpuImageLoadFromMemoryFailure);
  }
  return from_freeimage_bitmap(allocator, bitmap, Error::CpuImageLoadFromMemoryFailure);
}

Result<CpuImage> CpuImage::from_freeimage_bitmap(std::pmr::memory_resource& allocator, FIBITMAP* bitmap,
                                                 Error conversion_error) noexcept {
  // Held before the first check, so every return below releases the bitmap.
  BitmapHolder held{bitmap};
  if (held.bitmap == nullptr) return fail(conversion_error);
  // Both tests are needed: a single-channel float bitmap also has 32 bits per pixel, but its bytes
  // are not four colour channels. A 24-bit picture passes the type test and is converted because
  // of its depth.
  if (FreeImage_GetImageType(held.bitmap) != FIT_BITMAP || FreeImage_GetBPP(held.bitmap) != 32) {
    FIBITMAP* converted = to_standard_32_bits(held.bitmap);
    if (converted == nullptr) {
      LOG_ERR("Failed to convert image to 32 bits per pixel");
      return fail(conversion_error);
    }
    held.replace(converted);
  }

  const std::uint64_t width = FreeImage_GetWidth(held.bitmap);
  const std::uint64_t height = FreeImage_GetHeight(held.bitmap);
  const std::uint64_t pixels = width * height;  // both below 2^32: no overflow in 64 bits
  // The limit itself is refused: 32768 x 32768 is exactly 2^30 pixels, whose 4 bytes each would
  // make 2^32. Checking before the allocation keeps the byte count within 32 bits.
  if (pixels >= max_pixels) {
    LOG_ERR("Image of {}x{} pixels is too large", width, height);
    return fail(conversion_error);
  }
  const std::size_t row_bytes = static_cast<std::size_t>(4 * width);
  const std::size_t byte_count = static_cast<std::size_t>(4 * pixels);

  CpuImage image;
  // Set before the pixels are allocated, so that the image's destructor can give them back.
  image.allocator = &allocator;
  if (byte_count > 0) {
    // The function is noexcept, so an escaping bad_alloc would end the program; it becomes an
    // error value here.
    try {
      auto* bytes = static_cast<std::uint8_t*>(allocator.allocate(byte_count, alignof(std::uint32_t)));
      image.data = std::span<std::uint8_t>(bytes, byte_count);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
  }
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);

  // FreeImage keeps the bottom row first and may pad rows (pitch): copy row by row, top first.
  for (std::uint64_t y = 0; y < height; ++y) {
    // With a height of 3, output rows 0, 1 and 2 read scanlines 2, 1 and 0.
    const BYTE* src = FreeImage_GetScanLine(held.bitmap, static_cast<int>(height - 1 - y));
    std::uint8_t* dst = image.data.data() + y * row_bytes;
    for (std::uint64_t x = 0; x < width; ++x) {
      // The FI_RGBA constants give each channel's place in FreeImage's platform-dependent order,
      // while the output order is fixed as red, green, blue, alpha.
      dst[4 * x + 0] = src[4 * x + FI_RGBA_RED];
      dst[4 * x + 1] = src[4 * x + FI_RGBA_GREEN];
      dst[4 * x + 2] = src[4 * x + FI_RGBA_BLUE];
      dst[4 * x + 3] = src[4 * x + FI_RGBA_ALPHA];
    }
  }
  return image;
}

// ---- glTF textures --------------------------------------------------------------------------

Result<CpuImage> CpuImage::load_from_cgltf_texture(std::pmr::memory_resource& allocator, const gltf::Gltf& gltf,
                                                   int texture, std::uint32_t max_dimension) noexcept {
  const tinygltf::Model& model = gltf.model();
  auto in_range = [](int index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; };
  int source = in_range(texture, model.textures.size()) ? model.textures[static_cast<std::size_t>(texture)].source : -1;
  if (!in_range(source, model.images.size())) {
    LOG_ERR("Texture has no image");
    return fail(Error::CpuImageTextureHasNoCpuImage);
  }
  const tinygltf::Image& image = model.images[static_cast<std::size_t>(source)];
  if (!in_range(image.bufferView, model.bufferViews.size())) {
    LOG_ERR("CpuImage has no buffer view");
    return fail(Error::CpuImageCpuImageHasNoBufferView);
  }
  const tinygltf::BufferView& view = model.bufferViews[static_cast<std::size_t>(image.bufferView)];
  if (!in_range(view.buffer, model.buffers.size())) {
    LOG_ERR("Buffer view has no buffer");
    return fail(Error::CpuImageBufferViewHasNoBuffer);
  }
  const std::vector<unsigned char>& buffer_data = model.buffers[static_cast<std::size_t>(view.buffer)].data;
  if (buffer_data.empty()) {
    LOG_ERR("Buffer has no data");
    return fail(Error::CpuImageBufferHasNoData);
  }
  // The document is untrusted: FreeImage only ever sees bytes inside the buffer.
  if (view.byteOffset > buffer_data.size() || view.byteLength > buffer_data.size() - view.byteOffset) {
    LOG_ERR("Buffer view lies outside its buffer");
    return fail(Error::CpuImageBufferViewHasNoBuffer);
  }
  return load_from_memory(allocator, std::span(buffer_data.data() + view.byteOffset, view.byteLength), max_dimension,
                          {.path = gltf.path(), .gltf_image = source, .gltf_image_name = image.name});
}

}  // namespace vell::qrend
