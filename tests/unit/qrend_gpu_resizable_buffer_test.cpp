// The growth rule of resizable instance buffers.

#include "qrend/gpu_resizable_buffer.hpp"

#include <gtest/gtest.h>

namespace {

using vell::qrend::resizable_buffer_grown_capacity;

TEST(ResizableBufferGrowth, OneAndAHalfTimesOneMoreThanAsked) {
  const struct {
    std::uint32_t n;
    std::uint32_t capacity;
  } cases[] = {{0, 1}, {1, 3}, {2, 4}, {100, 151}, {101, 153}, {1000, 1501}, {1001, 1503}, {16536, 24805}};
  for (const auto& c : cases) EXPECT_EQ(resizable_buffer_grown_capacity(c.n), c.capacity) << c.n;
}

TEST(ResizableBufferGrowth, CountsWhoseGrowthLeaves32BitsAreRefused) {
  EXPECT_EQ(resizable_buffer_grown_capacity(0xFFFFFFFFu), std::nullopt);
  EXPECT_EQ(resizable_buffer_grown_capacity(3'000'000'000u), std::nullopt);
  // Just inside: 2^31 records grow to a little under 2^32 (float-rounded).
  EXPECT_TRUE(resizable_buffer_grown_capacity(2'000'000'000u).has_value());
}

}  // namespace
