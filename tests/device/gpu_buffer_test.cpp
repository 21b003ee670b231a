// Fixed and resizable GPU buffers on lavapipe, with read-back.

#include "qrend/gpu_buffer.hpp"

#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qrend/gpu_resizable_buffer.hpp"
#include "support/capture_stderr.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;
namespace gm = vell::qrend::gpu_memory;

// A per-instance record of the sprite buffer's size.
struct Record {
  // Twenty-four words of 4 bytes give 96 bytes with no padding, so a byte comparison of two
  // records never meets undefined bytes.
  std::uint32_t words[24];
};
// The expected trace relies on this size: 100 records of 96 bytes are the 9600 bytes that
// StartsWithTheCreatorsValues looks for.
static_assert(sizeof(Record) == 96);

// Word w of record i is seed × 1,000,000 + 24i + w, so a misplaced record or stale data from
// another seed shows up in a comparison. With seed 1, record 2 starts at 1,000,048. Two seeds
// share no values while 24n stays at or below 1,000,000; the tests here go up to 1000 records,
// which is 24,000 words.
std::vector<Record> records(std::size_t n, std::uint32_t seed) {
  std::vector<Record> out(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint32_t w = 0; w < 24; ++w)
      out[i].words[w] = seed * 1'000'000u + static_cast<std::uint32_t>(i) * 24u + w;
  return out;
}

std::vector<std::uint8_t> bytes_of(const std::vector<Record>& rs) {
  std::vector<std::uint8_t> out(rs.size() * sizeof(Record));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), rs.data(), out.size());
  return out;
}

class GpuBufferTest : public test::VkDeviceTest {
 protected:
  // Tests count live allocations on this same allocator and expect exact totals, so they rely on
  // the device fixture holding none of its own when a test starts.
  gm::Allocator memory() { return gpu_device().vma_allocator; }
};

TEST_F(GpuBufferTest, AllocatesEachInstanceWithItsTraceLine) {
  // Capturing spans just the two allocations below; the staging buffer made later in the test
  // leaves no trace in this log.
  CaptureStderr capture;
  auto staging =
      GpuBuffer<std::uint8_t>::allocate(memory(), 37, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gm::MemoryUsage::CPU_ONLY);
  // The transfer-destination usage is for the copy recorded below and the transfer-source usage
  // for the read-back at the end.
  auto indices = GpuBuffer<std::uint32_t>::allocate(
      memory(), 16,
      VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
      gm::MemoryUsage::GPU_ONLY);
  const std::string log = capture.finish();
  ASSERT_TRUE(staging.has_value());
  ASSERT_TRUE(indices.has_value());
  EXPECT_NE(
      log.find("qrend/gpu_buffer.cpp:allocate - Allocating GPU buffer of type: u8, element size: 1, elements: 37\n"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("qrend/gpu_buffer.cpp:allocate - Allocating GPU buffer of type: u32, element size: 4, elements: 16\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(staging->num_elements, 37u);
  // 16 elements of 4 bytes: byte_size counts bytes, while num_elements counts elements.
  EXPECT_EQ(indices->byte_size(), 64u);
  EXPECT_EQ(staging->allocator, memory());
  EXPECT_EQ(gm::live_allocation_count(memory()), 2u);

  // Host bytes through the staging buffer, a transfer into the index buffer, read back.
  std::array<std::uint32_t, 16> values{};
  // The values run from 1000 to 1015, so neither zeroed memory nor a shifted copy can compare
  // equal.
  std::iota(values.begin(), values.end(), 1000u);
  // The first staging buffer holds 37 bytes and the 16 indices need 64, hence a second one.
  auto staging_words =
      GpuBuffer<std::uint8_t>::allocate(memory(), 64, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gm::MemoryUsage::CPU_ONLY);
  ASSERT_TRUE(staging_words.has_value());
  ASSERT_EQ(gm::copy_memory_to_allocation(memory(), values.data(), staging_words->allocation, 0, 64), VK_SUCCESS);
  // The copy has to be recorded between begin and end, and the read-back after end relies on it
  // having been carried out by then.
  ASSERT_TRUE(gpu_device().begin_immediate_command_buffer().has_value());
  VkBufferCopy region{0, 0, 64};
  vkCmdCopyBuffer(gpu_device().immediate_command_buffer.command_buffer, staging_words->buffer, indices->buffer, 1,
                  &region);
  ASSERT_TRUE(gpu_device().end_immediate_command_buffer().has_value());
  std::vector<std::uint8_t> back = device().read_buffer(indices->buffer, 64);
  ASSERT_EQ(back.size(), 64u);
  EXPECT_EQ(std::memcmp(back.data(), values.data(), 64), 0);

  // The buffers are released by hand so that the count can be checked inside the test, before the
  // locals go out of scope.
  staging->destroy();
  indices->destroy();
  staging_words->destroy();
  EXPECT_EQ(gm::live_allocation_count(memory()), 0u);
}

TEST_F(GpuBufferTest, ZeroElementsFailAndLeaveNothing) {
  CaptureStderr capture;
  auto buffer =
      GpuBuffer<std::uint8_t>::allocate(memory(), 0, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gm::MemoryUsage::CPU_ONLY);
  const std::string log = capture.finish();
  ASSERT_FALSE(buffer.has_value());
  EXPECT_EQ(buffer.error(), Error::VmaCreateBufferError);
  // The trace line is expected for a refused request too, followed up by an ERROR line in the same
  // log.
  EXPECT_NE(log.find("elements: 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(gm::live_allocation_count(memory()), 0u);
}

class GpuResizableBufferTest : public GpuBufferTest {
 protected:
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  GpuResizableBuffer<Record> make() {
    auto buffer = GpuResizableBufferCreateInfo<Record>::instance_buffer().allocate(gpu_device());
    EXPECT_TRUE(buffer.has_value());
    return std::move(*buffer);
  }
  std::vector<std::uint8_t> contents(const GpuResizableBuffer<Record>& buffer) {
    // Reads the used records, not the whole capacity. The count is widened to VkDeviceSize before
    // the multiplication, so the product is formed in 64 bits.
    return device().read_buffer(buffer.buffer, VkDeviceSize{buffer.elements_used} * sizeof(Record));
  }
};

TEST_F(GpuResizableBufferTest, StartsWithTheCreatorsValues) {
  CaptureStderr capture;
  GpuResizableBuffer<Record> buffer = make();
  const std::string log = capture.finish();
  EXPECT_NE(
      log.find("qrend/gpu_resizable_buffer.cpp:allocate - allocating GpuResizableBuffer capacity: 100, size: 9600\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(buffer.capacity, 100u);
  EXPECT_EQ(buffer.elements_used, 0u);
  // A non-zero address depends on the device-address usage flag checked next.
  EXPECT_NE(buffer.device_address, 0u);
  EXPECT_EQ(buffer.vk_buffer_usage_flags,
            VkBufferUsageFlags{VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                               VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT});
  EXPECT_EQ(buffer.allocator, memory());
}

TEST_F(GpuResizableBufferTest, GrowsOnlyWhenTheRecordsDoNotFit) {
  // The boundary is inclusive: 100 records still fit in 100. The grown capacities fit 1.5 times
  // the count, rounded up, plus one: 101 gives 151.5, then 152, then 153; 1000 gives 1501.
  const struct {
    std::size_t first;       // records uploaded into a new buffer (capacity 100)
    std::uint32_t capacity;  // capacity after the upload
    bool recreated;
  } cases[] = {{0, 100, false}, {99, 100, false}, {100, 100, false}, {101, 153, true}, {1000, 1501, true}};
  for (const auto& c : cases) {
    // A new buffer for each case, so that growth starts from capacity 100 and not from what the
    // previous case left.
    GpuResizableBuffer<Record> buffer = make();
    const VkBuffer old_buffer = buffer.buffer;
    const VkDeviceAddress old_address = buffer.device_address;
    const std::vector<Record> data = records(c.first, 1);
    ASSERT_TRUE(buffer.upload(gpu_device(), data).has_value()) << c.first;
    EXPECT_EQ(buffer.capacity, c.capacity) << c.first;
    EXPECT_EQ(buffer.elements_used, c.first);
    // Different handles prove a re-creation only if the new buffer is made while the old one still
    // exists; otherwise the driver could hand out the same value again.
    EXPECT_EQ(buffer.buffer != old_buffer, c.recreated) << c.first;
    EXPECT_EQ(buffer.device_address != old_address, c.recreated) << c.first;
    EXPECT_NE(buffer.device_address, 0u);
    // With no records there is nothing to read, and a zero-sized read-back is avoided.
    if (c.first > 0) {
      EXPECT_EQ(contents(buffer), bytes_of(data)) << c.first;
    }
    EXPECT_EQ(gm::live_allocation_count(memory()), 1u) << "the old buffer is released";
  }
  // The buffer of each case was released by its destructor at the end of the loop body.
  EXPECT_EQ(gm::live_allocation_count(memory()), 0u);
}

TEST_F(GpuResizableBufferTest, ARepeatedCountKeepsBufferAndAddress) {
  GpuResizableBuffer<Record> buffer = make();
  ASSERT_TRUE(buffer.upload(gpu_device(), records(1000, 1)).has_value());
  const VkBuffer grown = buffer.buffer;
  const VkDeviceAddress address = buffer.device_address;
  // Same count, other seed: the contents must change while handle, address and capacity stay.
  const std::vector<Record> second = records(1000, 2);
  ASSERT_TRUE(buffer.upload(gpu_device(), second).has_value());
  EXPECT_EQ(buffer.buffer, grown);
  EXPECT_EQ(buffer.device_address, address);
  EXPECT_EQ(buffer.capacity, 1501u);
  EXPECT_EQ(contents(buffer), bytes_of(second));
  // Zero records: nothing copied, capacity kept.
  ASSERT_TRUE(buffer.upload(gpu_device(), std::span<const Record>()).has_value());
  EXPECT_EQ(buffer.elements_used, 0u);
  EXPECT_EQ(buffer.capacity, 1501u);
  EXPECT_EQ(buffer.buffer, grown);
}

TEST_F(GpuResizableBufferTest, AFailedGrowthKeepsTheOldBufferUsable) {
  GpuResizableBuffer<Record> buffer = make();
  const std::vector<Record> first = records(50, 3);
  // 50 records fit in the initial 100, so this upload leaves the buffer in place and gives the
  // failed growth something to preserve.
  ASSERT_TRUE(buffer.upload(gpu_device(), first).has_value());
  const VkBuffer old_buffer = buffer.buffer;
  const VkDeviceAddress old_address = buffer.device_address;

  // No memory type is protected here: the re-creation cannot find memory.
  const gm::AllocationCreateInfo saved = buffer.vma_allocation_create_info;
  // The change works because growing uses the create info stored in the buffer itself.
  buffer.vma_allocation_create_info.required_flags |= VK_MEMORY_PROPERTY_PROTECTED_BIT;
  CaptureStderr capture;
  auto failed = buffer.upload(gpu_device(), records(200, 4));
  const std::string log = capture.finish();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::VmaCreateBufferError);
  // 200 × 1.5 + 1 = 301: the larger capacity is traced although the attempt fails, and must not be
  // stored in the buffer.
  EXPECT_NE(log.find("capacity: 301"), std::string::npos) << log;
  EXPECT_EQ(buffer.buffer, old_buffer);
  EXPECT_EQ(buffer.device_address, old_address);
  EXPECT_EQ(buffer.capacity, 100u);
  // The count must still describe the old contents: with 200 here, contents would read past the
  // 100 records the buffer holds.
  EXPECT_EQ(buffer.elements_used, 50u);
  EXPECT_EQ(contents(buffer), bytes_of(first));
  EXPECT_EQ(gm::live_allocation_count(memory()), 1u);

  // Without restoring the create info the retry would fail in the same way.
  buffer.vma_allocation_create_info = saved;
  const std::vector<Record> retry = records(200, 5);
  ASSERT_TRUE(buffer.upload(gpu_device(), retry).has_value());
  // The same 301 as in the failed attempt: that failure left no mark on the capacity calculation.
  EXPECT_EQ(buffer.capacity, 301u);
  EXPECT_EQ(contents(buffer), bytes_of(retry));
}

}  // namespace
