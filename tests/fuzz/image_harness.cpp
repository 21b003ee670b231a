// An image file through CpuImage from memory, as the loaders hand it embedded images: its size
// read from the header and checked, FreeImage's decoding, then the conversion to top-down 8-bit
// RGBA. A decoded image holds exactly its pixels, within the bound, and nothing leaks.
#include "harness.hpp"
#include "qrend/cpu_image.hpp"

using namespace vell;
using qrend::CpuImage;

void vell::fuzz::run_one(const char*, std::span<const std::uint8_t> bytes) {
  GeneralPurposeAllocator gpa;
  {
    Result<CpuImage> image = CpuImage::load_from_memory(gpa, bytes, CpuImage::default_max_dimension);
    if (image) {
      VELL_FUZZ_CHECK(image->allocator == &gpa || image->data.empty());
      VELL_FUZZ_CHECK(image->data.size() == std::size_t{4} * image->width * image->height);
      VELL_FUZZ_CHECK(image->width <= CpuImage::default_max_dimension);
      VELL_FUZZ_CHECK(image->height <= CpuImage::default_max_dimension);
    } else {
      fuzz::check_not_out_of_memory(image.error());
    }
  }
  check_allocator(gpa);
}
