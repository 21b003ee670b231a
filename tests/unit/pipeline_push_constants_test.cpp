// The push-constant blocks as bytes: what the shaders read at each offset, and that nothing
// unwritten goes to the GPU.

#include <array>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "camera.hpp"
#include "qrend/mesh_pipeline.hpp"
#include "qrend/ui_pipeline.hpp"

namespace {

using namespace vell;

template <class T>
std::array<std::uint8_t, sizeof(T)> bytes_of(const T& value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

float float_at(const std::uint8_t* bytes, std::size_t offset) {
  float value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

TEST(MeshPushConstants, CarryTheAddressThenTheCameraBlockAndZeroesElsewhere) {
  camera::CameraConstants constants{};
  // Distinct values everywhere, so a shifted copy shows.
  float* floats = reinterpret_cast<float*>(&constants);
  for (int i = 0; i < 35; ++i) floats[i] = static_cast<float>(i + 1) * 0.5f;
  // Garbage in the spare word must not travel.
  constants.unused = 123.0f;

  auto block = qrend::mesh_pipeline::PushConstants::make(0x1122334455667788ull, constants);
  auto bytes = bytes_of(block);
  std::uint64_t address;
  std::memcpy(&address, bytes.data(), 8);
  EXPECT_EQ(address, 0x1122334455667788ull);
  for (int i = 0; i < 35; ++i) {
    // projection 8-71, view 72-135, position 136-147
    EXPECT_EQ(float_at(bytes.data(), 8 + 4 * static_cast<std::size_t>(i)), static_cast<float>(i + 1) * 0.5f) << i;
  }
  for (std::size_t offset = 148; offset < 160; ++offset) EXPECT_EQ(bytes[offset], 0) << offset;
}

TEST(MeshPushConstants, StartCameraPositionLandsWhereTheShaderReadsIt) {
  camera::Camera start = camera::Camera::create();
  const camera::CameraConstants& constants = start.update_gpu_constants();
  auto bytes = bytes_of(qrend::mesh_pipeline::PushConstants::make(0, constants));
  EXPECT_EQ(float_at(bytes.data(), 136), 0.0f);
  EXPECT_EQ(float_at(bytes.data(), 140), 1.75f);
  EXPECT_EQ(float_at(bytes.data(), 144), 1.0f);
  // Projection c1.y is -f (y flipped), at column 1 row 1 of the matrix at byte 8.
  EXPECT_FLOAT_EQ(float_at(bytes.data(), 8 + 16 + 4), -0.70020914f);
}

TEST(UiPushConstants, CarryTheAddressAndAspectRatioAndZeroesElsewhere) {
  auto bytes = bytes_of(qrend::ui_pipeline::PushConstants::make(0xfeedface12345678ull, 800.0f / 600.0f));
  std::uint64_t address;
  std::memcpy(&address, bytes.data(), 8);
  EXPECT_EQ(address, 0xfeedface12345678ull);
  EXPECT_EQ(float_at(bytes.data(), 8), 800.0f / 600.0f);
  for (std::size_t offset = 12; offset < 16; ++offset) EXPECT_EQ(bytes[offset], 0) << offset;
}

}  // namespace
