// The sprite instance buffer: one resizable host-visible buffer of SpriteInstance records.

#include "qrend/gpu_sprite_instances.hpp"

namespace vell::qrend {

Result<GpuSpriteInstances> GpuSpriteInstances::create(const GpuDevice& gpu_device) noexcept {
  constexpr auto create_info = GpuResizableBufferCreateInfo<SpriteInstance>::instance_buffer();
  GpuSpriteInstances instances;
  // On failure the error is returned and the still empty instances has nothing to release.
  instances.sprite_instances_buffer = TRY(create_info.allocate(gpu_device));
  return instances;
}

Result<> GpuSpriteInstances::upload_instances(const GpuDevice& gpu_device,
                                              std::span<const SpriteInstance> sprite_instances) noexcept {
  // May replace the buffer, so read its device_address after this call. An empty span keeps the
  // buffer and sets elements_used to 0.
  return sprite_instances_buffer.upload(gpu_device, sprite_instances);
}

}  // namespace vell::qrend
