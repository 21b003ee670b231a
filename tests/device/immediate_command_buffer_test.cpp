// Blocking one-off submissions: a normal round trip, and a submission that outlives the
// one-second wait.

#include "qrend/immediate_command_buffer.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qrend/gpu_buffer.hpp"
#include "support/capture_stderr.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;
namespace gm = vell::qrend::gpu_memory;

class ImmediateCommandBufferTest : public test::VkDeviceTest {
 protected:
  // Fills a new 16-byte buffer with `value` in one submission and reads it back.
  void fill_and_check(std::uint32_t value) {
    auto buffer = GpuBuffer<std::uint32_t>::allocate(
        gpu_device().vma_allocator, 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
        gm::MemoryUsage::GPU_ONLY);
    ASSERT_TRUE(buffer.has_value());
    ASSERT_TRUE(gpu_device().begin_immediate_command_buffer().has_value());
    vkCmdFillBuffer(gpu_device().immediate_command_buffer.command_buffer, buffer->buffer, 0, 16, value);
    ASSERT_TRUE(gpu_device().end_immediate_command_buffer().has_value());
    EXPECT_EQ(vkGetFenceStatus(device().device(), gpu_device().immediate_command_buffer.fence), VK_SUCCESS);
    std::vector<std::uint8_t> back = device().read_buffer(buffer->buffer, 16);
    ASSERT_EQ(back.size(), 16u);
    for (int i = 0; i < 4; ++i) {
      std::uint32_t word = 0;
      std::memcpy(&word, back.data() + 4 * i, 4);
      EXPECT_EQ(word, value);
    }
  }
};

TEST_F(ImmediateCommandBufferTest, SubmissionsRunOneAfterAnother) {
  EXPECT_EQ(vkGetFenceStatus(device().device(), gpu_device().immediate_command_buffer.fence), VK_SUCCESS)
      << "created signalled";
  for (std::uint32_t value : {0x01020304u, 0xDEADBEEFu, 0u}) fill_and_check(value);
}

TEST_F(ImmediateCommandBufferTest, ATimedOutSubmissionIsWaitedForBeforeTheErrorReturns) {
  VkEventCreateInfo event_info{};
  event_info.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
  VkEvent event = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateEvent(device().device(), &event_info, nullptr, &event), VK_SUCCESS);

  // The submission waits for an event the host sets only after the one-second wait is over.
  ASSERT_TRUE(gpu_device().begin_immediate_command_buffer().has_value());
  vkCmdWaitEvents(gpu_device().immediate_command_buffer.command_buffer, 1, &event, VK_PIPELINE_STAGE_HOST_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, 0, nullptr, 0, nullptr, 0, nullptr);
  VkDevice vk_device = device().device();
  std::thread setter([vk_device, event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    vkSetEvent(vk_device, event);
  });
  CaptureStderr capture;
  auto ended = gpu_device().end_immediate_command_buffer();
  // Sampled before joining: if end had returned early, the work would still be waiting.
  const VkResult fence_status = vkGetFenceStatus(vk_device, gpu_device().immediate_command_buffer.fence);
  const std::string log = capture.finish();
  setter.join();

  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), Error::ImmediateCommandbufferVkWaitForFencesFailure);
  EXPECT_NE(log.find("qrend/immediate_command_buffer.cpp:end - Failed to wait for immediate fence\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(fence_status, VK_SUCCESS) << "end returned while the GPU still ran the submission";

  // The next pair works normally.
  fill_and_check(0x55AA55AAu);
  vkDestroyEvent(vk_device, event, nullptr);
}

}  // namespace
