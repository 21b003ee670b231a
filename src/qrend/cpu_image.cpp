// CPU images decoded by FreeImage.

#include "qrend/cpu_image.hpp"

#include <utility>

namespace vell::qrend {

CpuImage::CpuImage(CpuImage&& other) noexcept
    : data(std::exchange(other.data, {})),
      allocator(std::exchange(other.allocator, nullptr)),
      width(std::exchange(other.width, 0)),
      height(std::exchange(other.height, 0)) {}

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
  if (!data.empty() && allocator != nullptr) allocator->deallocate(data.data(), data.size(), alignof(std::uint32_t));
  data = {};
  width = 0;
  height = 0;
}

}  // namespace vell::qrend
