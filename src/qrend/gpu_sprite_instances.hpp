#pragma once
// GpuSpriteInstances: the host-visible buffer the sprite records are uploaded into every frame.
//
// Call order: create(gpu_device) (capacity 100; the first upload of 1000 sprites grows it to
// 1501 once) → upload_instances(gpu_device, sprite_manager.sprite_instances) each frame,
// after the previous frame's commands are done → destroy() (or the destructor). Move-only.
// No draw reads it yet.

#include <span>

#include "errors.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_resizable_buffer.hpp"
#include "qrend/sprite_instance.hpp"

namespace vell::qrend {

struct GpuSpriteInstances {
  GpuResizableBuffer<SpriteInstance> sprite_instances_buffer;

  // Errors: VmaCreateBufferError.
  static Result<GpuSpriteInstances> create(const GpuDevice& gpu_device) noexcept;

  // Errors of GpuResizableBuffer::upload; a failure leaves the buffer as it was.
  Result<> upload_instances(const GpuDevice& gpu_device, std::span<const SpriteInstance> sprite_instances) noexcept;

  void destroy() noexcept { sprite_instances_buffer.destroy(); }
};

}  // namespace vell::qrend
