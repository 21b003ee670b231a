// The sprite instance buffer on lavapipe: growth on the first upload of the sprite field,
// none afterwards, and the records landing in the buffer's memory.

#include "qrend/gpu_sprite_instances.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "qrend/gpu_memory.hpp"
#include "sprite_manager.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;

// Sends two frames of sprite records from a SpriteManager to a GpuSpriteInstances, calling update
// before each upload, and checks the buffer's size, address and contents after both.
class GpuSpriteInstancesTest : public test::VkDeviceTest {};

// An unmapped buffer counts as a mismatch. Only the bytes of the given records are compared, so
// spare capacity behind them may hold anything.
bool buffer_holds(const GpuSpriteInstances& instances, std::span<const SpriteInstance> records) {
  const void* mapped = instances.sprite_instances_buffer.allocation_info.mapped_data;
  return mapped != nullptr && std::memcmp(mapped, records.data(), records.size_bytes()) == 0;
}

TEST_F(GpuSpriteInstancesTest, FirstUploadOfTheFieldGrowsTheBufferOnce) {
  auto manager = MUST(sprite_manager::SpriteManager::create(allocator(), 0, 1));
  GpuSpriteInstances instances = MUST(GpuSpriteInstances::create(gpu_device()));
  // A reference, so the checks after each upload see the current buffer even when growing has
  // replaced it.
  const auto& buffer = instances.sprite_instances_buffer;
  EXPECT_EQ(buffer.capacity, 100u);
  EXPECT_EQ(buffer.elements_used, 0u);
  EXPECT_NE(buffer.device_address, 0u);
  const VkDeviceAddress first_address = buffer.device_address;

  MUST(manager.update());
  MUST(instances.upload_instances(gpu_device(), manager.sprite_instances));
  // The 1000 records exceed the first capacity of 100. The new capacity leaves 501 elements spare,
  // so the next frame's 1000 fit without growing.
  EXPECT_EQ(buffer.capacity, 1501u);
  EXPECT_EQ(buffer.elements_used, 1000u);
  EXPECT_NE(buffer.device_address, first_address);
  EXPECT_TRUE(buffer_holds(instances, manager.sprite_instances));

  // The next frame fits: same buffer, same address, new contents.
  const VkBuffer grown = buffer.buffer;
  const VkDeviceAddress grown_address = buffer.device_address;
  MUST(manager.update());
  MUST(instances.upload_instances(gpu_device(), manager.sprite_instances));
  EXPECT_EQ(buffer.buffer, grown);
  EXPECT_EQ(buffer.device_address, grown_address);
  EXPECT_EQ(buffer.capacity, 1501u);
  EXPECT_EQ(buffer.elements_used, 1000u);
  EXPECT_TRUE(buffer_holds(instances, manager.sprite_instances));

  instances.destroy();
  // Zero also shows that the first buffer, replaced when the field grew, was released.
  EXPECT_EQ(gpu_memory::live_allocation_count(gpu_device().vma_allocator), 0u);
}

}  // namespace
