// The pipeline builder on a device: the three pipelines build from the compiled shaders, and
// every failure returns its error with nothing left behind (the validation layer reports any
// shader module or layout still alive when the device goes).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qrend/gpu_image_manager.hpp"
#include "qrend/mesh_pipeline.hpp"
#include "qrend/pipeline.hpp"
#include "qrend/sprite_pipeline.hpp"
#include "qrend/ui_pipeline.hpp"
#include "support/capture_stderr.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;

// Builds the mesh, sprite and UI pipelines against one descriptor set layout, then drives
// PipelineBuilder through a table of faulty settings. The fixture owns the image manager that
// provides the layout and a temporary directory for broken shader files. Each faulty case starts
// as a copy of one complete builder with a single setting changed, so the error it returns can be
// put down to that setting. Captured stderr is checked along with the error.
constexpr VkExtent2D extent{800, 600};
constexpr VkFormat format = VK_FORMAT_B8G8R8A8_SRGB;

class PipelineBuilderTest : public test::VkDeviceTest {
 protected:
  void SetUp() override {
    test::VkDeviceTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code below would go on without a usable device.
    if (HasFatalFailure()) return;
    auto manager = GpuImageManager::create(gpu_device().device, allocator());
    ASSERT_TRUE(manager.has_value());
    image_manager_.emplace(std::move(*manager));
    // mkdtemp replaces the six X characters in place with a unique ending, so it needs a writable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vell_pipeline_builder_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Set only once the directory exists, so TearDown never removes a path that was not created.
    dir_ = pattern;
  }
  // The image manager was created from the device, so it has to go before the base class takes the
  // device down.
  void TearDown() override {
    image_manager_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    test::VkDeviceTest::TearDown();
  }

  // The layout belongs to the image manager and is valid only while that lives.
  VkDescriptorSetLayout set_layout() const { return image_manager_->descriptor_set_layout; }

  std::optional<GpuImageManager> image_manager_;
  std::filesystem::path dir_;
};

TEST_F(PipelineBuilderTest, TheThreePipelinesBuildFromTheCompiledShaders) {
  auto mesh = MeshPipeline::create(gpu_device().device, allocator(), extent, format, set_layout());
  ASSERT_TRUE(mesh.has_value()) << fmt::format("{}", mesh.error());
  auto sprite = SpritePipeline::create(gpu_device().device, allocator(), extent, format, set_layout());
  ASSERT_TRUE(sprite.has_value()) << fmt::format("{}", sprite.error());
  auto ui = UiPipeline::create(gpu_device().device, allocator(), extent, format, set_layout());
  ASSERT_TRUE(ui.has_value()) << fmt::format("{}", ui.error());
  EXPECT_NE(mesh->pipeline.pipeline, VK_NULL_HANDLE);
  EXPECT_NE(mesh->pipeline.pipeline_layout, VK_NULL_HANDLE);
  // The shader files' bytes are given back once the modules exist.
  EXPECT_EQ(allocator().live_blocks(), image_manager_->image_count());

  mesh->destroy();
  mesh->destroy();  // idempotent
  EXPECT_EQ(mesh->pipeline.pipeline, VK_NULL_HANDLE);
}

TEST_F(PipelineBuilderTest, EveryFailureReturnsItsErrorAndReleasesWhatItMade) {
  std::string not_spirv = (dir_ / "three_bytes.spv").string();
  // SPIR-V is a stream of 4-byte words, so three bytes cannot be a module. The temporary stream
  // closes at the end of this statement, which puts the bytes on disk before a build reads them.
  std::ofstream(not_spirv, std::ios::binary) << "abc";
  std::string missing = (dir_ / "missing.spv").string();

  VkDescriptorSetLayout layouts[] = {set_layout()};
  // Valid in every setting the cases touch; an error here would hide behind the one a case means
  // to provoke.
  PipelineBuilder complete;
  complete.vertex_shader_path = mesh_vertex_shader_path;
  complete.fragment_shader_path = mesh_fragment_shader_path;
  complete.descriptor_set_layouts = layouts;
  complete.push_constants_size = 160;
  complete.colour_attachment_format = format;
  complete.depth_test_enabled = true;

  // The one line a failure writes, if any: the file's.
  const std::string missing_line = "Failed to open file " + missing + " with error: error.FileNotFound\n";
  const std::string not_spirv_line = "Shader file " + not_spirv + " is not SPIR-V\n";
  struct Case {
    const char* name;
    PipelineBuilder builder;
    Error error;
    std::string line;  // empty: none
  };
  std::vector<Case> cases;
  // Copies the complete builder, lets the case alter its copy and stores it, so no change leaks
  // into the next case.
  auto with = [&](const char* name, Error error, const std::string& line, auto change) {
    PipelineBuilder builder = complete;
    change(builder);
    cases.push_back({name, builder, error, line});
  };
  with("no vertex path", Error::VertexShaderPathNotSpecified, "",
       [](PipelineBuilder& b) { b.vertex_shader_path.reset(); });
  with("missing vertex file", Error::FileNotFound, missing_line,
       [&](PipelineBuilder& b) { b.vertex_shader_path = missing; });
  with("vertex file not SPIR-V", Error::ShaderModuleCreationFailure, not_spirv_line,
       [&](PipelineBuilder& b) { b.vertex_shader_path = not_spirv; });
  with("no fragment path", Error::FragmentShaderPathNotSpecified, "",
       [](PipelineBuilder& b) { b.fragment_shader_path.reset(); });
  with("missing fragment file", Error::FileNotFound, missing_line,
       [&](PipelineBuilder& b) { b.fragment_shader_path = missing; });
  with("fragment file not SPIR-V", Error::ShaderModuleCreationFailure, not_spirv_line,
       [&](PipelineBuilder& b) { b.fragment_shader_path = not_spirv; });
  with("no colour format", Error::ColourAttachmentFormatNotSpecified, "",
       [](PipelineBuilder& b) { b.colour_attachment_format.reset(); });
  // Vulkan requires a push constant size that is a multiple of 4, and 6 is not.
  with("push constants not whole words", Error::PipelineLayoutCreationFailure, "",
       [](PipelineBuilder& b) { b.push_constants_size = 6; });
  with("push constants empty", Error::PipelineLayoutCreationFailure, "",
       [](PipelineBuilder& b) { b.push_constants_size = 0; });
  // 2^32 + 16 cut down to 32 bits would be 16, an acceptable size, so the range has to be checked
  // on the 64-bit value.
  with("push constants beyond 32 bits", Error::PipelineLayoutCreationFailure, "",
       [](PipelineBuilder& b) { b.push_constants_size = (std::uint64_t{1} << 32) + 16; });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr capture;
    auto pipeline = c.builder.build(gpu_device().device, allocator(), extent);
    std::string text = capture.finish();
    ASSERT_FALSE(pipeline.has_value());
    EXPECT_EQ(pipeline.error(), c.error);
    if (!c.line.empty()) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
      // A single newline means that the expected line is the only one written.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    } else {
      // Cases without an expected line may still print something, as long as it contains no ERROR.
      EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    }
  }
  // Modules and layouts left alive would be reported by the validation layer at teardown.
}

}  // namespace
