#pragma once
// A decoded picture in main memory: 8-bit RGBA, 4 bytes a pixel (red, green, blue, alpha),
// rows from the top of the picture down, tightly packed (each row exactly 4 × width bytes),
// ready to be copied byte for byte into an R8G8B8A8 GPU image.
//
// Decoding is FreeImage's; anything that is not an 8-bit-per-channel bitmap (16-bit, float,
// HDR) is converted to one first, and a failed conversion is a load failure.
//
// Call order: load_from_path / load_from_memory (or from_freeimage_bitmap) → read `data`
// → destroy() (the destructor calls it too; it is idempotent). Move-only.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>

#include "errors.hpp"

struct FIBITMAP;  // FreeImage's bitmap
namespace tinygltf {
class Model;  // a parsed glTF document
}

namespace vell::qrend {

struct CpuImage {
  std::span<std::uint8_t> data;                    // owned; 4 × width × height bytes, empty owns nothing
  std::pmr::memory_resource* allocator = nullptr;  // `data` was taken from it; destroy gives it back
  std::uint32_t width = 0;                         // pixels
  std::uint32_t height = 0;                        // pixels

  // Pictures of this many pixels or more are refused (keeps 4 × width × height below 2^32).
  static constexpr std::uint64_t max_pixels = std::uint64_t{1} << 30;

  CpuImage() = default;
  CpuImage(const CpuImage&) = delete;
  CpuImage& operator=(const CpuImage&) = delete;
  CpuImage(CpuImage&& other) noexcept;
  CpuImage& operator=(CpuImage&& other) noexcept;
  ~CpuImage();

  // A file on disk (zero-terminated path, relative to the working directory).
  // Errors: CpuImageLoadFileTypeUnknown (also for a missing file), CpuImageLoadFailure, OutOfMemory.
  static Result<CpuImage> load_from_path(std::pmr::memory_resource& allocator, const char* path) noexcept;

  // An encoded image file held in memory (not kept after the call).
  // Errors: CpuImageFreeImage_OpenMemoryFailure, CpuImageLoadFromMemoryFailure, OutOfMemory.
  static Result<CpuImage> load_from_memory(std::pmr::memory_resource& allocator,
                                           std::span<const std::uint8_t> bytes) noexcept;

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
  static Result<CpuImage> load_from_cgltf_texture(std::pmr::memory_resource& allocator, const tinygltf::Model& model,
                                                  int texture) noexcept;

  // Gives `data` back to `allocator`; afterwards the image is empty (0 × 0).
  void destroy() noexcept;
};

}  // namespace vell::qrend
