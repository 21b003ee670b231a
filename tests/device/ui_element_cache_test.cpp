// The UI element cache's instance buffer on lavapipe: what reaches the GPU, how the buffer grows,
// and a viewport with a zero side.

#include "ui_element_cache.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qrend/gpu_memory.hpp"
#include "support/capture_stderr.hpp"
#include "support/vk_test_device.hpp"

namespace vell::ui_element_cache {
namespace {

// Each test gets a cache of its own on the test device. The cache is built in SetUp and destroyed
// in TearDown while the device still exists, because its buffer lives in that device's memory.
class UiElementCacheTest : public test::VkDeviceTest {
 protected:
  void SetUp() override {
    test::VkDeviceTest::SetUp();
    // An ASSERT that fails in the base SetUp only returns from that function, so without this
    // check creation would go on without a usable device.
    if (HasFatalFailure()) return;
    CaptureStderr capture;
    auto made = UiElementCache::create(allocator(), gpu_device());
    creation_log = capture.finish();
    ASSERT_TRUE(made.has_value()) << fmt::format("{}", made.error());
    cache.emplace(std::move(*made));
  }
  void TearDown() override {
    // The cache has to go before the count is taken, or its own buffer would show up as a live
    // allocation.
    cache.reset();
    EXPECT_EQ(qrend::gpu_memory::live_allocation_count(gpu_device().vma_allocator), 0u);
    test::VkDeviceTest::TearDown();
  }

  // `n` colour elements, each one pixel further right.
  void fill(std::size_t n) {
    // Clearing first makes n the total, so a test can call this repeatedly. Only the CPU-side list
    // changes; the buffer follows at the next update.
    cache->ui_elements.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<std::int32_t>(i);
      cache->ui_elements.push_back(
          {{x, x + 10, 0, 10}, {0, 1, 0, 1}, {1, 0, 0, 1}, {0, 800, 0, 600}, UiElementMode::Colour, 0});
    }
  }

  std::optional<UiElementCache> cache;
  std::string creation_log;
};

TEST_F(UiElementCacheTest, UploadsExactlyThePackedRecords) {
  // Creation already reserves room for 100 records of 128 bytes each, which gives the 12800.
  EXPECT_NE(creation_log.find("qrend/gpu_resizable_buffer.cpp:allocate - allocating GpuResizableBuffer capacity: 100, "
                              "size: 12800\n"),
            std::string::npos)
      << creation_log;
  cache->ui_elements.push_back(
      {{0, 400, 0, 300}, {0, 1, 0, 1}, {0.25f, 0.5f, 0.75f, 1}, {0, 800, 0, 600}, UiElementMode::Colour, 0});
  cache->ui_elements.push_back({{10, 20, 30, 45},
                                {0.0390625f, 0.078125f, 0.0f, 0.046875f},
                                {1, 1, 1, 1},
                                {0, 800, 0, 600},
                                UiElementMode::Glyph,
                                3});
  ASSERT_TRUE(cache->update({800, 600}, gpu_device()).has_value());
  ASSERT_EQ(cache->ui_element_instances.size(), 2u);
  EXPECT_EQ(cache->gpu_buffer.elements_used, 2u);

  const std::vector<std::uint8_t> bytes = device().read_buffer(cache->gpu_buffer.buffer, 2 * 128);
  ASSERT_EQ(bytes.size(), 256u);
  // The expected record comes from the same conversion, so this checks the copy to the GPU and its
  // 128-byte spacing, not the conversion's arithmetic. memcmp compares every byte, any padding
  // included.
  for (std::size_t i = 0; i < 2; ++i) {
    const qrend::UiElementInstance expected = cache->ui_elements[i].to_UiElementInstance({800, 600});
    EXPECT_EQ(std::memcmp(bytes.data() + 128 * i, &expected, 128), 0) << "record " << i;
  }
}

TEST_F(UiElementCacheTest, GrowsByHalfAgainOnOneMoreThanTheCount) {
  // The steps share one cache, so each starts from the capacity the last one left. A count that
  // just fits allocates nothing; one more gives (count + 1) * 3 / 2, rounded down: 101 gives 153
  // and 154 gives 232. Sizes are 128 times that, 19584 and 29696.
  const struct {
    std::size_t elements;
    std::uint32_t capacity;
    const char* trace;  // the re-allocation's line, if any
  } steps[] = {
      {100, 100, nullptr}, {101, 153, "allocating GpuResizableBuffer capacity: 153, size: 19584\n"},
      {153, 153, nullptr}, {154, 232, "allocating GpuResizableBuffer capacity: 232, size: 29696\n"},
      {0, 232, nullptr},  // never shrinks
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.elements << " elements");
    fill(step.elements);
    // Taken before the update, so that a replaced buffer can be told from one that was kept.
    const VkDeviceAddress before = cache->gpu_buffer.device_address;
    CaptureStderr capture;
    ASSERT_TRUE(cache->update({800, 600}, gpu_device()).has_value());
    const std::string log = capture.finish();
    EXPECT_EQ(cache->gpu_buffer.capacity, step.capacity);
    EXPECT_EQ(cache->gpu_buffer.elements_used, step.elements);
    if (step.trace != nullptr) {
      EXPECT_NE(log.find(step.trace), std::string::npos) << log;
      EXPECT_NE(cache->gpu_buffer.device_address, before) << "a new buffer";
    } else {
      EXPECT_EQ(log.find("allocating"), std::string::npos) << log;
      EXPECT_EQ(cache->gpu_buffer.device_address, before);
    }
  }
}

TEST_F(UiElementCacheTest, AViewportWithAZeroSideGivesNoRecords) {
  const maths::V2i32 viewports[] = {{0, 600}, {800, 0}, {0, 0}};
  for (const maths::V2i32 viewport : viewports) {
    SCOPED_TRACE(testing::Message() << viewport.x << " x " << viewport.y);
    fill(3);
    // A normal update first puts the count at 3, so the zero checked below must come from the
    // zero-sided viewport.
    ASSERT_TRUE(cache->update({800, 600}, gpu_device()).has_value());
    ASSERT_EQ(cache->gpu_buffer.elements_used, 3u);
    ASSERT_TRUE(cache->update(viewport, gpu_device()).has_value());
    EXPECT_TRUE(cache->ui_element_instances.empty());
    EXPECT_EQ(cache->gpu_buffer.elements_used, 0u) << "the draw has no instances";
    EXPECT_EQ(cache->ui_elements.size(), 3u) << "the elements stay for a later viewport";
  }
}

TEST_F(UiElementCacheTest, RecordsThatCannotBeAllocatedAreOutOfMemory) {
  // Filled before allocations start to fail, so the failure falls inside update. Two records fit
  // the initial capacity of 100, so the GPU buffer has no need to grow.
  fill(2);
  allocator().fail_all_allocations(true);
  auto updated = cache->update({800, 600}, gpu_device());
  // Switched back before the assertions, since a failing ASSERT returns at once and would leave
  // the allocator refusing during TearDown.
  allocator().fail_all_allocations(false);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace vell::ui_element_cache
