#pragma once
// Graphics pipelines for dynamic rendering, all built by one PipelineBuilder: no vertex
// input (shaders fetch records through device addresses in push constants), the bindless
// image set as set 0, one colour attachment blended by source alpha, a D32_SFLOAT depth
// attachment, dynamic viewport and scissor (so a swapchain re-creation needs no rebuild).
//
//   PipelineBuilder builder;  builder.vertex_shader_path = "..."; ... ;
//   Pipeline pipeline = TRY(builder.with_push_constants(160).build(device, allocator, extent));
//   ... bind pipeline.pipeline / pipeline.pipeline_layout while recording ...
//   pipeline.destroy();  (or let the destructor do it; the pipeline keeps its device)
//
// Shader modules live only inside build. Shader files are SPIR-V, read whole relative to the
// working directory; a file that cannot be a SPIR-V module (empty, a length that is not a
// multiple of 4, no SPIR-V magic number) is refused before it reaches the driver.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include <vulkan/vulkan.h>

#include "errors.hpp"

namespace vell::qrend {

// Vulkan's primitive topologies, same values (passed through unchanged).
enum class AssemblyTopology : std::uint32_t {
  PointList = 0,
  LineList = 1,
  LineStrip = 2,
  TriangleList = 3,
  TriangleStrip = 4,
  TriangleFan = 5,
  LineListWithAdjacency = 6,
  LineStripWithAdjacency = 7,
  TriangleListWithAdjacency = 8,
  TriangleStripWithAdjacency = 9,
  PatchList = 10,
};

// A built pipeline and its layout. Move-only; keeps the device it was built on so that the
// destructor can release it. A default or moved-from Pipeline owns nothing.
struct Pipeline {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;  // not owned

  Pipeline() = default;
  Pipeline(VkPipeline pipeline_, VkPipelineLayout pipeline_layout_, VkDevice device_) noexcept
      : pipeline(pipeline_), pipeline_layout(pipeline_layout_), device(device_) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  Pipeline(Pipeline&& other) noexcept;
  Pipeline& operator=(Pipeline&& other) noexcept;
  ~Pipeline() { destroy(); }

  // The pipeline, then the layout. Idempotent.
  void destroy() noexcept;
};

struct PipelineBuilder {
  std::optional<std::string_view> vertex_shader_path;             // SPIR-V file, relative to the working directory
  std::optional<std::string_view> fragment_shader_path;           // SPIR-V file
  std::span<const VkDescriptorSetLayout> descriptor_set_layouts;  // in set order; must outlive build
  std::optional<std::uint64_t> push_constants_size;  // bytes of the one range (vertex + fragment); absent: none
  AssemblyTopology assembly_topology = AssemblyTopology::TriangleList;
  std::optional<VkFormat> colour_attachment_format;
  bool depth_test_enabled = false;  // on: test and write, LESS; off: neither

  PipelineBuilder with_push_constants(std::uint64_t size) const noexcept {
    PipelineBuilder copy = *this;
    copy.push_constants_size = size;
    return copy;
  }

  // Errors: VertexShaderPathNotSpecified, FragmentShaderPathNotSpecified,
  // ColourAttachmentFormatNotSpecified, PipelineLayoutCreationFailure (also for a push-constant
  // size of 0, not a multiple of 4, or beyond 32 bits, and for more set layouts than 32 bits
  // count), GraphicsPipelineCreationFailure, and the errors of create_shader_module_from_spv_file.
  // No line of its own; a failure releases every module and layout it made.
  Result<Pipeline> build(VkDevice device, std::pmr::memory_resource& allocator, VkExtent2D swapchain_extent) const;
};

}  // namespace vell::qrend

namespace vell::qrend::pipeline {

inline constexpr std::uint32_t spirv_magic_number = 0x07230203;

// The whole contents of a file, in a block from `allocator` aligned to 4 bytes, released by the
// destructor. Move-only.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  ~FileBytes() { release(); }

  // An empty buffer with room for `capacity` bytes (at least 1). Errors: OutOfMemory.
  static Result<FileBytes> allocate(std::pmr::memory_resource& allocator, std::size_t capacity) noexcept;
  // More room, keeping the bytes. Errors: OutOfMemory (the buffer is then unchanged).
  Result<> grow(std::size_t new_capacity) noexcept;

  const std::byte* data() const noexcept { return data_; }
  std::byte* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  void set_size(std::size_t size) noexcept { size_ = size <= capacity_ ? size : capacity_; }
  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  void release() noexcept;

 private:
  std::pmr::memory_resource* allocator_ = nullptr;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads the whole file at `path` (relative to the working directory, no size limit). On
// failure logs ERROR "Failed to open file <path> with error: error.<Name>" and returns that
// error: FileNotFound, AccessDenied, IsDir, NameTooLong, SymLinkLoop, ProcessFdQuotaExceeded,
// SystemFdQuotaExceeded, SystemResources, InputOutput, FileTooBig, Unexpected or OutOfMemory.
Result<FileBytes> load_file_u8(std::pmr::memory_resource& allocator, std::string_view path);

// The file error an errno value from open, fstat or read stands for.
Error file_error_from_errno(int error_number) noexcept;

// Whether `code` can be handed to the driver as a SPIR-V module: not empty, a whole number of
// 32-bit words, starting with the SPIR-V magic number (host byte order, as Vulkan requires).
bool is_plausible_spirv(std::span<const std::byte> code) noexcept;

// Whether `code` (plausible SPIR-V) is a valid module for Vulkan 1.3 with the device's
// features. If not, `message` gets the validator's words.
bool validate_spirv(std::span<const std::byte> code, std::string& message);

// Errors: those of load_file_u8; ShaderModuleCreationFailure when the file is not plausible
// SPIR-V (an ERROR line naming the file), when the validator refuses it (an ERROR line naming
// the file and the validator's message: the driver is never handed invalid SPIR-V, which it
// may crash on) or when the driver refuses it (no line). The file's bytes are released before
// returning.
Result<VkShaderModule> create_shader_module_from_spv_file(VkDevice vk_device, std::string_view path,
                                                          std::pmr::memory_resource& allocator);

}  // namespace vell::qrend::pipeline
