#pragma once
// A lavapipe device for the benchmarks: no window and no validation layer, as the program
// runs; the renderer's features and extensions, its dynamic function table, a GpuDevice and,
// on request, an image manager.
//
//   bench::HeadlessDevice device(allocator);
//   if (!device.ready()) { state.SkipWithError("no lavapipe device"); return; }
//   ... device.gpu_device(), device.image_manager() ...

#include <optional>

#include <vulkan/vulkan.h>

#include "allocator.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_image_manager.hpp"

namespace vell::bench {

class HeadlessDevice {
 public:
  // With an image manager on `allocator`, or none.
  explicit HeadlessDevice(GeneralPurposeAllocator* image_allocator = nullptr);
  ~HeadlessDevice();
  HeadlessDevice(const HeadlessDevice&) = delete;
  HeadlessDevice& operator=(const HeadlessDevice&) = delete;

  bool ready() const noexcept { return ready_; }
  qrend::GpuDevice& gpu_device() noexcept { return *gpu_device_; }
  qrend::GpuImageManager& image_manager() noexcept { return *image_manager_; }

 private:
  VkInstance instance_ = VK_NULL_HANDLE;
  std::optional<qrend::GpuDevice> gpu_device_;
  std::optional<qrend::GpuImageManager> image_manager_;
  bool ready_ = false;
};

}  // namespace vell::bench
