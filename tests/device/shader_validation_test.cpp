// Shader files are validated before the driver sees them: Vulkan requires valid SPIR-V, and a
// driver handed a mutated module may crash. Every mutation of the six shaders either still
// validates (and makes a module) or is refused with one ERROR line naming the file.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qrend/pipeline.hpp"
#include "support/capture_stderr.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;

const char* const k_shaders[] = {"vertex.spv",          "fragment.spv",  "sprite_vertex.spv",
                                 "sprite_fragment.spv", "ui_vertex.spv", "ui_fragment.spv"};

std::vector<std::uint8_t> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void set_word(std::vector<std::uint8_t>& bytes, std::size_t word, std::uint32_t value) {
  std::memcpy(bytes.data() + 4 * word, &value, 4);
}

struct Mutation {
  const char* name;
  void (*apply)(std::vector<std::uint8_t>&);
};

// Each keeps the magic number and a whole number of words, so only validation can refuse it.
const Mutation k_invalid[] = {
    {"unknown version", [](std::vector<std::uint8_t>& b) { set_word(b, 1, 0x00990000); }},
    {"id bound of 1", [](std::vector<std::uint8_t>& b) { set_word(b, 3, 1); }},
    {"first instruction of zero words", [](std::vector<std::uint8_t>& b) { set_word(b, 5, 0); }},
    {"cut in half", [](std::vector<std::uint8_t>& b) { b.resize(b.size() / 8 * 4); }},
    {"header only", [](std::vector<std::uint8_t>& b) { b.resize(20); }},
    {"last instruction cut", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 4); }},
};

class ShaderValidationTest : public test::VkDeviceTest {
 protected:
  void SetUp() override {
    test::VkDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "vell_shader_validation_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    test::VkDeviceTest::TearDown();
  }

  // Writes `bytes` as a shader file and makes a module of it; true if one was made.
  bool try_module(const std::string& name, const std::vector<std::uint8_t>& bytes, std::string& log) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    CaptureStderr capture;
    auto module = pipeline::create_shader_module_from_spv_file(gpu_device().device, path, allocator());
    log = capture.finish();
    if (module) {
      vkDestroyShaderModule(gpu_device().device, *module, nullptr);
      return true;
    }
    EXPECT_EQ(module.error(), Error::ShaderModuleCreationFailure) << name;
    EXPECT_NE(log.find("] qrend/pipeline.cpp:create_shader_module_from_spv_file - Invalid SPIR-V in shader file " +
                       path + ": "),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    return false;
  }

  std::filesystem::path dir_;
};

TEST_F(ShaderValidationTest, TheCompiledShadersValidate) {
  for (const char* shader : k_shaders) {
    SCOPED_TRACE(shader);
    std::vector<std::uint8_t> bytes = read(std::string(VELL_RESOURCE_DIR "/shaders/") + shader);
    ASSERT_GT(bytes.size(), 20u);
    std::string message;
    EXPECT_TRUE(pipeline::validate_spirv(std::as_bytes(std::span(bytes)), message)) << message;
  }
}

TEST_F(ShaderValidationTest, InvalidModulesNeverReachTheDriver) {
  for (const char* shader : k_shaders) {
    const std::vector<std::uint8_t> original = read(std::string(VELL_RESOURCE_DIR "/shaders/") + shader);
    ASSERT_GT(original.size(), 40u) << shader;
    for (const Mutation& m : k_invalid) {
      SCOPED_TRACE(std::string(shader) + ": " + m.name);
      std::vector<std::uint8_t> bytes = original;
      m.apply(bytes);
      std::string log;
      EXPECT_FALSE(try_module(shader, bytes, log));
    }
  }
}

TEST_F(ShaderValidationTest, ByteFlipsEitherValidateOrAreRefused) {
  // Flips past the magic number at positions a fixed generator picks, many per shader.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  };
  int refused = 0;
  for (const char* shader : k_shaders) {
    const std::vector<std::uint8_t> original = read(std::string(VELL_RESOURCE_DIR "/shaders/") + shader);
    ASSERT_GT(original.size(), 40u) << shader;
    for (int i = 0; i < 40; ++i) {
      std::vector<std::uint8_t> bytes = original;
      const std::size_t at = 4 + next() % (bytes.size() - 4);
      bytes[at] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      SCOPED_TRACE(std::string(shader) + ": byte " + std::to_string(at));
      std::string log;
      if (!try_module(shader, bytes, log)) ++refused;
    }
  }
  EXPECT_GT(refused, 0);  // the flips did reach the validator
}

}  // namespace
