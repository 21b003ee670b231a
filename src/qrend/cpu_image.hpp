#pragma once
// A decoded picture in main memory: 8-bit RGBA, 4 bytes a pixel (red, green, blue, alpha),
// rows from the top of the picture down, tightly packed (each row exactly 4 × width bytes),
// ready to be copied byte for byte into an R8G8B8A8 GPU image.
//
// Decoding is FreeImage's; anything that is not an 8-bit-per-channel bitmap (16-bit, float,
// HDR) is converted to one first, and a failed conversion is a load failure.
//
// A file's header is believed only after it is checked, before any pixel memory is taken, so a
// small file can claim neither gigabytes nor minutes: its width and height (read by FreeImage
// without the pixels, or from its bytes by image_header for the formats whose headers claim more
// than their size) must each lie in 1 to max_dimension (the device's largest 2D image), and
// nothing else it declares may make a decoder take more than that picture needs. A format whose
// size cannot be read before decoding (IFF, MNG, PICT, XBM, Koala) is refused.
//
// Call order: load_from_path / load_from_memory (or from_freeimage_bitmap) → read `data`
// → destroy() (the destructor calls it too; it is idempotent). Move-only.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "errors.hpp"

struct FIBITMAP;  // FreeImage's bitmap
namespace vell::gltf {
class Gltf;  // a parsed glTF document
}

namespace vell::qrend {

// Where an image comes from, as a refusal names it: a file of its own, an image of a glTF file,
// or bytes in memory.
struct ImageOrigin {
  std::string_view path;             // the image file, or the glTF file that holds the image
  int gltf_image = -1;               // the image's index in that glTF file; -1: a file of its own
  std::string_view gltf_image_name;  // may be empty
};

struct CpuImage {
  std::span<std::uint8_t> data;                    // owned; 4 × width × height bytes, empty owns nothing
  std::pmr::memory_resource* allocator = nullptr;  // `data` was taken from it; destroy gives it back
  std::uint32_t width = 0;                         // pixels
  std::uint32_t height = 0;                        // pixels

  // Pictures of this many pixels or more are refused (keeps 4 × width × height below 2^32).
  static constexpr std::uint64_t max_pixels = std::uint64_t{1} << 30;
  // The largest side where no device tells its own (the fuzzing harnesses, device-free loads).
  static constexpr std::uint32_t default_max_dimension = 16384;

  CpuImage() = default;
  CpuImage(const CpuImage&) = delete;
  CpuImage& operator=(const CpuImage&) = delete;
  CpuImage(CpuImage&& other) noexcept;
  CpuImage& operator=(CpuImage&& other) noexcept;
  ~CpuImage();

  // A file on disk (zero-terminated path, relative to the working directory), each side at most
  // `max_dimension` pixels. Errors: CpuImageLoadFileTypeUnknown (also for a missing file),
  // CpuImageSizeUnknownBeforeDecoding, CpuImageSizeOutOfRange, CpuImageHeaderOutOfRange,
  // CpuImageLoadFailure, OutOfMemory.
  static Result<CpuImage> load_from_path(std::pmr::memory_resource& allocator, const char* path,
                                         std::uint32_t max_dimension) noexcept;

  // An encoded image file held in memory (not kept after the call); `origin` is what a refusal
  // names. Errors: CpuImageFreeImage_OpenMemoryFailure, CpuImageSizeUnknownBeforeDecoding,
  // CpuImageSizeOutOfRange, CpuImageHeaderOutOfRange, CpuImageLoadFromMemoryFailure, OutOfMemory.
  static Result<CpuImage> load_from_memory(std::pmr::memory_resource& allocator, std::span<const std::uint8_t> bytes,
                                           std::uint32_t max_dimension, const ImageOrigin& origin = {}) noexcept;

  // Takes ownership of `bitmap` and releases it on every path.
  // Errors: OutOfMemory; a bitmap that cannot be converted to 8-bit RGBA, or is too large,
  // fails as `conversion_error` (CpuImageLoadFailure unless the caller says otherwise).
  static Result<CpuImage> from_freeimage_bitmap(std::pmr::memory_resource& allocator, FIBITMAP* bitmap,
                                                Error conversion_error = Error::CpuImageLoadFailure) noexcept;

  // ---- glTF textures ------------------------------------------------------------------------
  // The image of texture `texture` of a loaded glTF document, embedded in a buffer view (an
  // image given by URI is not read). The byte range is checked against the buffer first.
  // Errors: CpuImageTextureHasNoCpuImage, CpuImageCpuImageHasNoBufferView,
  // CpuImageBufferViewHasNoBuffer, CpuImageBufferHasNoData, or those of load_from_memory.
  static Result<CpuImage> load_from_cgltf_texture(std::pmr::memory_resource& allocator, const gltf::Gltf& gltf,
                                                  int texture, std::uint32_t max_dimension) noexcept;

  // Gives `data` back to `allocator`; afterwards the image is empty (0 × 0).
  void destroy() noexcept;
};

}  // namespace vell::qrend

// "Image at path: a.png", "Image 2 (skin) of glTF file at path: m.glb", "Image in memory".
template <>
struct fmt::formatter<vell::qrend::ImageOrigin> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vell::qrend::ImageOrigin& origin, Ctx& ctx) const {
    if (origin.gltf_image < 0)
      return origin.path.empty() ? fmt::format_to(ctx.out(), "Image in memory")
                                 : fmt::format_to(ctx.out(), "Image at path: {}", origin.path);
    if (origin.gltf_image_name.empty())
      return fmt::format_to(ctx.out(), "Image {} of glTF file at path: {}", origin.gltf_image, origin.path);
    return fmt::format_to(ctx.out(), "Image {} ({}) of glTF file at path: {}", origin.gltf_image,
                          origin.gltf_image_name, origin.path);
  }
};
