// Blocking one-off submissions: a normal round trip, a submission that outlives the
// one-second wait, and what end makes of each result of its fence waits (scripted).

#include "qrend/immediate_command_buffer.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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

TEST_F(ImmediateCommandBufferTest, ASubmissionOutlivingTheOneSecondWaitSucceedsWhenItFinishes) {
  VkEventCreateInfo event_info{};
  event_info.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
  VkEvent event = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateEvent(device().device(), &event_info, nullptr, &event), VK_SUCCESS);

  // The submission waits for an event the host sets only after the first one-second wait is over.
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

  EXPECT_TRUE(ended.has_value()) << fmt::format("{}", ended.error());
  EXPECT_EQ(log, "") << "a slow submission is no failure";
  EXPECT_EQ(fence_status, VK_SUCCESS) << "end returned while the GPU still ran the submission";

  // The next pair works normally.
  fill_and_check(0x55AA55AAu);
  vkDestroyEvent(vk_device, event, nullptr);
}

// The results end's fence waits give, one a call; VK_SUCCESS stands for a real wait, as does
// every call past the script.
std::vector<VkResult> g_wait_script;
std::size_t g_wait_calls = 0;

VKAPI_ATTR VkResult VKAPI_CALL scripted_wait(VkDevice device, std::uint32_t count, const VkFence* fences,
                                             VkBool32 wait_all, std::uint64_t timeout) {
  const std::size_t call = g_wait_calls++;
  if (call < g_wait_script.size() && g_wait_script[call] != VK_SUCCESS) return g_wait_script[call];
  return vkWaitForFences(device, count, fences, wait_all, timeout);
}

TEST_F(ImmediateCommandBufferTest, EndWaitsThroughTimeOutsAndFailsOnlyOnAnErrorOfTheWait) {
  struct Case {
    const char* name;
    std::vector<VkResult> waits;
    bool succeeds;
    std::size_t calls;  // waits end makes
    bool left_pending;  // the work not seen finished: the next begin waits for it
  };
  const Case cases[] = {
      {"time-outs, then done", {VK_TIMEOUT, VK_TIMEOUT, VK_TIMEOUT, VK_SUCCESS}, true, 4, false},
      // After the error, one more wait so the caller may free what the GPU reads.
      {"a time-out, then a lost device", {VK_TIMEOUT, VK_ERROR_DEVICE_LOST}, false, 3, false},
      {"every wait fails", {VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_DEVICE_LOST}, false, 2, true},
  };
  std::uint32_t value = 0x10203040u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = GpuBuffer<std::uint32_t>::allocate(
        gpu_device().vma_allocator, 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
        gm::MemoryUsage::GPU_ONLY);
    ASSERT_TRUE(buffer.has_value());
    ImmediateCommandBuffer& immediate = gpu_device().immediate_command_buffer;
    ASSERT_TRUE(immediate.begin(device().device()).has_value());
    vkCmdFillBuffer(immediate.command_buffer, buffer->buffer, 0, 16, ++value);

    g_wait_script = c.waits;
    g_wait_calls = 0;
    CaptureStderr capture;
    Result<> ended = immediate.end(device().device(), device().graphics_queue(), scripted_wait);
    const std::string log = capture.finish();

    EXPECT_EQ(g_wait_calls, c.calls);
    EXPECT_EQ(immediate.submission_pending, c.left_pending);
    if (c.succeeds) {
      EXPECT_TRUE(ended.has_value()) << fmt::format("{}", ended.error());
      EXPECT_EQ(log, "");
      EXPECT_EQ(vkGetFenceStatus(device().device(), immediate.fence), VK_SUCCESS);
    } else {
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error(), Error::ImmediateCommandbufferVkWaitForFencesFailure);
      EXPECT_NE(log.find("qrend/immediate_command_buffer.cpp:end - Failed to wait for immediate fence\n"),
                std::string::npos)
          << log;
    }
    // Whatever end said, the next pair waits for what is still running and works.
    fill_and_check(value);
    std::vector<std::uint8_t> back = device().read_buffer(buffer->buffer, 16);
    ASSERT_EQ(back.size(), 16u);
    std::uint32_t word = 0;
    std::memcpy(&word, back.data(), 4);
    EXPECT_EQ(word, value) << "the scripted submission ran";
  }
}

}  // namespace
