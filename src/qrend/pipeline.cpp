// The pipeline builder and the SPIR-V file loader.
//
// Sections: file loading, shader modules, Pipeline, PipelineBuilder::build.

#include "qrend/pipeline.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <limits>
#include <new>
#include <utility>

#include <fcntl.h>
#include <spirv-tools/libspirv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.hpp"

namespace vell::qrend::pipeline {

// ---- file loading ---------------------------------------------------------------------------

FileBytes::FileBytes(FileBytes&& other) noexcept
    : allocator_(std::exchange(other.allocator_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The old block goes back first, while allocator_ and capacity_ still describe it. Without the
// self check, release would throw away the very bytes being moved.
FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    release();
    allocator_ = std::exchange(other.allocator_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void FileBytes::release() noexcept {
  // A memory resource must get back the size and alignment it was asked for, so this passes
  // capacity_, not size_; allocate, grow and release have to use the same alignment.
  if (data_ != nullptr) allocator_->deallocate(data_, capacity_, alignof(std::uint32_t));
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// Folds related codes into one error: ENOTDIR means a parent in the path is not a directory, so
// for the caller the file is simply not found. A code without a case becomes Unexpected.
Error file_error_from_errno(int error_number) noexcept {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR: return Error::FileNotFound;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case EISDIR: return Error::IsDir;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM:
    case ENOBUFS: return Error::SystemResources;
    case EIO: return Error::InputOutput;
    case EFBIG:
    case EOVERFLOW: return Error::FileTooBig;
    default: return Error::Unexpected;
  }
}

namespace {

// Closes the descriptor on every return from the reader. Copying is deleted because two owners
// would close the same number twice, and by then the number may belong to another open file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The reading itself, without the log line.
Result<FileBytes> read_whole_file(std::pmr::memory_resource& allocator, std::string_view path) {
  // The path needs a terminating zero; no file name can hold a zero byte.
  std::array<char, PATH_MAX> terminated{};
  // The array starts zero-filled, so a path of at most PATH_MAX - 1 bytes keeps a zero after it.
  // An empty path passes and open reports it as ENOENT, hence FileNotFound.
  if (path.size() >= terminated.size()) return fail(Error::NameTooLong);
  // open stops at the first zero byte, so without this check a path with one inside would open a
  // different, shorter name.
  if (path.find('\0') != std::string_view::npos) return fail(Error::FileNotFound);
  std::memcpy(terminated.data(), path.data(), path.size());

  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started by exec meanwhile. A signal can
    // interrupt a blocking open, such as one on a pipe, and that is retried rather than reported.
    fd = ::open(terminated.data(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(file_error_from_errno(errno));
  FileDescriptor file(fd);

  struct stat status {};
  // errno is turned into an error before file's destructor runs, since close may overwrite it.
  if (::fstat(file.get(), &status) != 0) return fail(file_error_from_errno(errno));
  // Opening a directory read-only succeeds, so it has to be caught here.
  if (S_ISDIR(status.st_mode)) return fail(Error::IsDir);
  // The sign is tested before the cast, which would turn a negative size into a huge one. The
  // upper limit also keeps the + 1 below from overflowing.
  if (status.st_size < 0 ||
      static_cast<std::uintmax_t>(status.st_size) >= std::numeric_limits<std::size_t>::max() / 2) {
    return fail(Error::FileTooBig);
  }

  // One spare byte, so the end of a regular file is seen without growing; files whose size
  // fstat does not tell (pipes, /proc) grow as they are read.
  std::size_t capacity = static_cast<std::size_t>(status.st_size) + 1;
  // A pipe reporting size 0 would otherwise start with 1 byte. A regular file of 100 bytes gets
  // 101: the first read may fill 100, and the next, with 1 byte of room, returns 0 and ends the
  // loop.
  if (capacity < 4096 && !S_ISREG(status.st_mode)) capacity = 4096;
  FileBytes bytes = TRY(FileBytes::allocate(allocator, capacity));

  for (;;) {
    // Room is made before reading because a read of zero bytes also returns 0, which would look
    // like the end of the file and cut the contents short.
    if (bytes.size() == bytes.capacity()) {
      // Checked before doubling, so the multiplication cannot wrap round to a smaller capacity.
      if (bytes.capacity() > std::numeric_limits<std::size_t>::max() / 4) return fail(Error::FileTooBig);
      TRY(bytes.grow(bytes.capacity() * 2));
    }
    // A read may deliver less than asked for; each pass appends after the bytes already held, and
    // only a result of 0 ends the loop.
    ssize_t got = ::read(file.get(), bytes.data() + bytes.size(), bytes.capacity() - bytes.size());
    if (got < 0) {
      // Nothing was read when a signal interrupts, so size is unchanged and the same request is
      // made again.
      if (errno == EINTR) continue;
      return fail(file_error_from_errno(errno));
    }
    if (got == 0) break;
    bytes.set_size(bytes.size() + static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

Result<FileBytes> FileBytes::allocate(std::pmr::memory_resource& allocator, std::size_t capacity) noexcept {
  // At least one byte keeps data_ non-null and lets a caller grow by doubling, which would never
  // get away from 0.
  if (capacity == 0) capacity = 1;
  FileBytes made;
  try {
    made.data_ = static_cast<std::byte*>(allocator.allocate(capacity, alignof(std::uint32_t)));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // Set only once the block exists: on failure made owns nothing and its destructor has nothing to
  // return. The size stays 0 until the caller calls set_size.
  made.allocator_ = &allocator;
  made.capacity_ = capacity;
  return made;
}

// Needs a buffer that came from allocate, since a default or moved-from one has no allocator. A
// request that is not larger than the present capacity succeeds without doing anything, so this
// never shrinks.
Result<> FileBytes::grow(std::size_t new_capacity) noexcept {
  if (new_capacity <= capacity_) return {};
  std::byte* grown;
  try {
    grown = static_cast<std::byte*>(allocator_->allocate(new_capacity, alignof(std::uint32_t)));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  if (size_ > 0) std::memcpy(grown, data_, size_);
  // The old block is returned only after the new one is allocated and filled, which is why a
  // failed allocation leaves the buffer usable. Pointers and spans taken from data or bytes before
  // this are now dangling.
  allocator_->deallocate(data_, capacity_, alignof(std::uint32_t));
  data_ = grown;
  capacity_ = new_capacity;
  return {};
}

// Wraps read_whole_file so that its many failure exits share one log line; callers need not log
// the failure again.
Result<FileBytes> load_file_u8(std::pmr::memory_resource& allocator, std::string_view path) {
  auto bytes = read_whole_file(allocator, path);
  if (!bytes) {
    LOG_ERR("Failed to open file {} with error: {}", path, bytes.error());
    return fail(bytes.error());
  }
  return bytes;
}

// ---- shader modules -------------------------------------------------------------------------

bool is_plausible_spirv(std::span<const std::byte> code) noexcept {
  // A file cut to 10 bytes is refused here, as 10 % 4 leaves 2. This also guarantees the four
  // bytes that the copy below reads.
  if (code.empty() || code.size() % sizeof(std::uint32_t) != 0) return false;
  std::uint32_t first_word;
  // Copied rather than read through a cast, so code needs no particular alignment here. On a
  // little-endian host the file must begin with the bytes 03 02 23 07; a module in the opposite
  // byte order is refused.
  std::memcpy(&first_word, code.data(), sizeof first_word);
  return first_word == spirv_magic_number;
}

bool validate_spirv(std::span<const std::byte> code, std::string& message) {
  spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_3);
  spv_validator_options options = spvValidatorOptionsCreate();
  // The device enables scalar block layout, which the shaders' buffer records use.
  spvValidatorOptionsSetScalarBlockLayout(options, true);
  // The validator counts words, not bytes, so 1024 bytes become 256. The cast relies on a 4-byte
  // aligned block and a whole number of words, so is_plausible_spirv has to come first.
  spv_const_binary_t binary{reinterpret_cast<const std::uint32_t*>(code.data()), code.size() / sizeof(std::uint32_t)};
  spv_diagnostic diagnostic = nullptr;
  const spv_result_t result = spvValidateWithOptions(context, options, &binary, &diagnostic);
  if (result != SPV_SUCCESS) {
    // Copying the text can throw. Catching it here lets the three destroy calls below run and
    // keeps the verdict; the caller then gets false with an empty message.
    try {
      message = diagnostic != nullptr && diagnostic->error != nullptr ? diagnostic->error : "no diagnostic";
      // The validator quotes the offending instruction on further lines: one log line holds it all.
      for (char& c : message)
        if (c == '\n') c = ' ';
      while (!message.empty() && message.back() == ' ') message.pop_back();
    } catch (...) {
      message.clear();
    }
  }
  // The diagnostic is still null when validation had nothing to report, and destroying null does
  // nothing. The context goes last, after what was used with it.
  spvDiagnosticDestroy(diagnostic);
  spvValidatorOptionsDestroy(options);
  spvContextDestroy(context);
  return result == SPV_SUCCESS;
}

// Loads, checks and hands over the code in that order, each step relying on the one before. The
// caller owns the returned module and must destroy it; build does so through ShaderModules.
Result<VkShaderModule> create_shader_module_from_spv_file(VkDevice vk_device, std::string_view path,
                                                          std::pmr::memory_resource& allocator) {
  VkShaderModule module = VK_NULL_HANDLE;
  // Declared outside the block so that the outcome survives it. The file's bytes are freed at the
  // closing brace, which is allowed because Vulkan does not need pCode after the call returns.
  VkResult result;
  {
    FileBytes code = TRY(load_file_u8(allocator, path));
    // The driver is not asked to judge what cannot be SPIR-V at all.
    if (!is_plausible_spirv(code.bytes())) {
      LOG_ERR("Shader file {} is not SPIR-V", path);
      return fail(Error::ShaderModuleCreationFailure);
    }
    if (std::string message; !validate_spirv(code.bytes(), message)) {
      LOG_ERR("Invalid SPIR-V in shader file {}: {}", path, message);
      return fail(Error::ShaderModuleCreationFailure);
    }

    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.flags = 0;
    // In bytes, although pCode points at words.
    info.codeSize = code.size();
    info.pCode = reinterpret_cast<const std::uint32_t*>(code.data());  // 4-byte aligned block
    result = vkCreateShaderModule(vk_device, &info, nullptr, &module);
  }
  if (result != VK_SUCCESS) return fail(Error::ShaderModuleCreationFailure);
  return module;
}

}  // namespace vell::qrend::pipeline

namespace vell::qrend {

// ---- Pipeline -------------------------------------------------------------------------------

Pipeline::Pipeline(Pipeline&& other) noexcept
    : pipeline(std::exchange(other.pipeline, VK_NULL_HANDLE)),
      pipeline_layout(std::exchange(other.pipeline_layout, VK_NULL_HANDLE)),
      device(std::exchange(other.device, VK_NULL_HANDLE)) {}

// Destroys the pipeline held so far, so the GPU must have finished with it before another is
// assigned over it.
Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
  if (this != &other) {
    destroy();
    pipeline = std::exchange(other.pipeline, VK_NULL_HANDLE);
    pipeline_layout = std::exchange(other.pipeline_layout, VK_NULL_HANDLE);
    device = std::exchange(other.device, VK_NULL_HANDLE);
  }
  return *this;
}

void Pipeline::destroy() noexcept {
  // A null device marks an object that owns nothing. Clearing it at the end lets the destructor
  // run harmlessly after an explicit destroy.
  if (device == VK_NULL_HANDLE) return;
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
  if (pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  pipeline = VK_NULL_HANDLE;
  pipeline_layout = VK_NULL_HANDLE;
  device = VK_NULL_HANDLE;
}

// ---- PipelineBuilder::build -----------------------------------------------------------------

namespace {

// Destroys the shader modules of one build on every way out.
struct ShaderModules {
  // Borrowed from build's caller, and must outlive this guard.
  VkDevice device;
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule fragment = VK_NULL_HANDLE;

  explicit ShaderModules(VkDevice device_) noexcept : device(device_) {}
  ShaderModules(const ShaderModules&) = delete;
  ShaderModules& operator=(const ShaderModules&) = delete;
  ~ShaderModules() {
    // Null when loading failed before this module was made, for instance the fragment module after
    // a bad vertex file.
    if (vertex != VK_NULL_HANDLE) vkDestroyShaderModule(device, vertex, nullptr);
    if (fragment != VK_NULL_HANDLE) vkDestroyShaderModule(device, fragment, nullptr);
  }
};

// Must equal the format of the depth attachment used when rendering. It has no stencil part, which
// is why the stencil format in build is undefined.
constexpr VkFormat depth_attachment_format = VK_FORMAT_D32_SFLOAT;

}  // namespace

// Loads the shaders, fills the fixed state, then makes the layout and finally the pipeline. Inputs
// are checked on the way, so a missing fragment path is reported only after the vertex shader has
// loaded. The create-info records are locals that point at one another and must all live until
// vkCreateGraphicsPipelines returns. The builder itself is not changed and can build again.
Result<Pipeline> PipelineBuilder::build(VkDevice device, std::pmr::memory_resource& allocator,
                                        VkExtent2D swapchain_extent) const {
  if (!vertex_shader_path) return fail(Error::VertexShaderPathNotSpecified);
  ShaderModules modules{device};
  modules.vertex = TRY(pipeline::create_shader_module_from_spv_file(device, *vertex_shader_path, allocator));
  if (!fragment_shader_path) return fail(Error::FragmentShaderPathNotSpecified);
  modules.fragment = TRY(pipeline::create_shader_module_from_spv_file(device, *fragment_shader_path, allocator));
  if (!colour_attachment_format) return fail(Error::ColourAttachmentFormatNotSpecified);

  std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = modules.vertex;
  // Both shader files must have an entry point of this name for their stage.
  stages[0].pName = "main";
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = modules.fragment;
  stages[1].pName = "main";

  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;

  VkPipelineInputAssemblyStateCreateInfo input_assembly{};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  // The cast is right only while the enumerators keep Vulkan's numbers.
  input_assembly.topology = static_cast<VkPrimitiveTopology>(assembly_topology);
  input_assembly.primitiveRestartEnable = VK_FALSE;

  // Both are dynamic and set again by every frame; these values only fill the record.
  VkViewport viewport{};
  viewport.width = static_cast<float>(swapchain_extent.width);
  viewport.height = static_cast<float>(swapchain_extent.height);
  viewport.minDepth = 0.0f;
  viewport.maxDepth = 1.0f;
  VkRect2D scissor{};
  scissor.extent = swapchain_extent;
  VkPipelineViewportStateCreateInfo viewport_state{};
  viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // The counts stay fixed at one even though the contents are dynamic, so a frame must set exactly
  // one viewport and one scissor before drawing.
  viewport_state.viewportCount = 1;
  viewport_state.pViewports = &viewport;
  viewport_state.scissorCount = 1;
  viewport_state.pScissors = &scissor;

  VkPipelineRasterizationStateCreateInfo rasterisation{};
  rasterisation.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterisation.depthClampEnable = VK_FALSE;
  rasterisation.rasterizerDiscardEnable = VK_FALSE;
  rasterisation.polygonMode = VK_POLYGON_MODE_FILL;
  rasterisation.cullMode = VK_CULL_MODE_BACK_BIT;
  // Triangles that appear clockwise on the framebuffer are culled without any error. Flipping y in
  // the projection or the viewport reverses the winding, so this has to change along with it.
  rasterisation.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rasterisation.depthBiasEnable = VK_FALSE;
  rasterisation.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisampling{};
  multisampling.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // One sample per pixel has to match the images rendered into.
  multisampling.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  multisampling.sampleShadingEnable = VK_FALSE;
  multisampling.minSampleShading = 1.0f;
  multisampling.alphaToCoverageEnable = VK_FALSE;
  multisampling.alphaToOneEnable = VK_FALSE;

  VkPipelineColorBlendAttachmentState blend_attachment{};
  blend_attachment.blendEnable = VK_TRUE;
  // With source alpha 0.25, a source red of 1.0 over a stored 0.2 gives 0.25 * 1.0 + 0.75 * 0.2 =
  // 0.4. The result depends on what was drawn before, so overlapping translucent surfaces need
  // drawing from back to front.
  blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend_attachment.colorBlendOp = VK_BLEND_OP_ADD;
  // Alpha is replaced, not blended: the same fragment stores 0.25 whatever was there.
  blend_attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend_attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
  blend_attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  blend_attachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo colour_blending{};
  colour_blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  colour_blending.logicOpEnable = VK_FALSE;
  colour_blending.logicOp = VK_LOGIC_OP_COPY;
  colour_blending.attachmentCount = 1;
  colour_blending.pAttachments = &blend_attachment;
  colour_blending.blendConstants[0] = 1.0f;
  colour_blending.blendConstants[1] = 1.0f;
  colour_blending.blendConstants[2] = 1.0f;
  colour_blending.blendConstants[3] = 1.0f;

  std::array<VkDynamicState, 2> dynamic_states{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic_state{};
  dynamic_state.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic_state.dynamicStateCount = static_cast<std::uint32_t>(dynamic_states.size());
  dynamic_state.pDynamicStates = dynamic_states.data();

  VkPipelineDepthStencilStateCreateInfo depth_stencil{};
  depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  depth_stencil.depthBoundsTestEnable = VK_FALSE;
  depth_stencil.stencilTestEnable = VK_FALSE;
  depth_stencil.minDepthBounds = 0.0f;
  depth_stencil.maxDepthBounds = 0.0f;
  if (depth_test_enabled) {
    depth_stencil.depthTestEnable = VK_TRUE;
    depth_stencil.depthWriteEnable = VK_TRUE;
    // Smaller depth is nearer, and equality fails: over a stored 0.5, a fragment at 0.5 is dropped
    // and one at 0.49 wins. The depth image therefore has to be cleared to a far value such as
    // 1.0.
    depth_stencil.depthCompareOp = VK_COMPARE_OP_LESS;
  } else {
    depth_stencil.depthTestEnable = VK_FALSE;
    depth_stencil.depthWriteEnable = VK_FALSE;
    // Not consulted while the test is disabled, so fragments still pass; enabling the test without
    // changing this would reject them all.
    depth_stencil.depthCompareOp = VK_COMPARE_OP_NEVER;
  }

  // Vulkan needs a push-constant size that is a positive multiple of 4 in 32 bits; anything
  // else is a mistake of ours, refused here rather than left to the driver.
  VkPushConstantRange push_constant_range{};
  bool has_push_constants = push_constants_size.has_value();
  if (has_push_constants) {
    std::uint64_t size = *push_constants_size;
    // Tested in 64 bits before narrowing: 4294967300 is a multiple of 4 but would shrink to 4 in
    // the cast. A size of 160 passes, 162 does not.
    if (size == 0 || size % 4 != 0 || size > std::numeric_limits<std::uint32_t>::max()) {
      return fail(Error::PipelineLayoutCreationFailure);
    }
    // vkCmdPushConstants calls using this layout must name both stages for these bytes.
    push_constant_range.stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    push_constant_range.offset = 0;
    push_constant_range.size = static_cast<std::uint32_t>(size);
  }
  if (descriptor_set_layouts.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(Error::PipelineLayoutCreationFailure);
  }
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = static_cast<std::uint32_t>(descriptor_set_layouts.size());
  layout_info.pSetLayouts = descriptor_set_layouts.data();
  layout_info.pushConstantRangeCount = has_push_constants ? 1 : 0;
  layout_info.pPushConstantRanges = has_push_constants ? &push_constant_range : nullptr;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  // From here until the Pipeline takes it, layout is a bare handle without a guard: an early
  // return added in between must destroy it.
  if (vkCreatePipelineLayout(device, &layout_info, nullptr, &layout) != VK_SUCCESS) {
    return fail(Error::PipelineLayoutCreationFailure);
  }

  VkFormat colour_format = *colour_attachment_format;
  VkPipelineRenderingCreateInfo rendering_info{};
  rendering_info.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  rendering_info.viewMask = 0;
  rendering_info.colorAttachmentCount = 1;
  // The attachments given to vkCmdBeginRendering must have these formats, so a swapchain with a
  // new image format needs a new pipeline, while a new size does not.
  rendering_info.pColorAttachmentFormats = &colour_format;
  rendering_info.depthAttachmentFormat = depth_attachment_format;
  rendering_info.stencilAttachmentFormat = VK_FORMAT_UNDEFINED;

  VkGraphicsPipelineCreateInfo pipeline_info{};
  pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  // With a null renderPass, this chained record is how the driver learns the attachment formats.
  pipeline_info.pNext = &rendering_info;
  pipeline_info.flags = 0;
  pipeline_info.stageCount = static_cast<std::uint32_t>(stages.size());
  pipeline_info.pStages = stages.data();
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  pipeline_info.pViewportState = &viewport_state;
  pipeline_info.pRasterizationState = &rasterisation;
  pipeline_info.pMultisampleState = &multisampling;
  pipeline_info.pDepthStencilState = &depth_stencil;
  pipeline_info.pColorBlendState = &colour_blending;
  pipeline_info.pDynamicState = &dynamic_state;
  pipeline_info.layout = layout;
  pipeline_info.renderPass = VK_NULL_HANDLE;
  pipeline_info.subpass = 0;
  pipeline_info.basePipelineHandle = VK_NULL_HANDLE;
  pipeline_info.basePipelineIndex = -1;

  VkPipeline made = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &made) != VK_SUCCESS) {
    vkDestroyPipelineLayout(device, layout, nullptr);
    return fail(Error::GraphicsPipelineCreationFailure);
  }
  // Ownership of both handles passes to the returned object. The shader modules are destroyed on
  // the way out, which Vulkan permits once the pipeline has been created.
  return Pipeline(made, layout, device);
}

}  // namespace vell::qrend
