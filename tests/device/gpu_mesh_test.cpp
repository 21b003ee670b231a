// GPU meshes on lavapipe: staging layout and log lines, vertex packing read back from the
// vertex buffer, image slots, refusals that leave nothing allocated.

#include "qrend/gpu_mesh.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qrend/cpu_mesh.hpp"
#include "qrend/gpu_image_manager.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/vulkan.hpp"
#include "support/capture_stderr.hpp"
#include "support/vk_test_device.hpp"

namespace {

using namespace vell;
using namespace vell::qrend;

// Builds small CPU meshes from known numbers, turns them into GPU meshes, and compares the
// buffers, log text, barriers and allocation counts with values worked out by hand. The fixture
// supplies the input and copies out the vertex buffer, which float_at and u32_at then decode at
// fixed byte offsets. The refusal cases share one parameterised test that takes its counts just
// before the call and compares them afterwards. BarrierRecorder swaps an entry of a global
// function table, so it must live only around the call it watches.
class GpuMeshTest : public test::VkImageManagerTest {
 protected:
  // Tests compare this with a count taken beforehand rather than with zero, since the fixture's
  // image manager may hold allocations on the same device.
  std::size_t live_gpu_allocations() { return gpu_memory::live_allocation_count(gpu_device().vma_allocator); }

  // A mesh of `vertex_count` vertices, every vertex in slot 0, with the given resources.
  CpuMesh make_mesh(std::size_t vertex_count, std::vector<std::uint32_t> indices, std::vector<GpuImageId> ids) {
    CpuMesh mesh(allocator());
    for (std::size_t i = 0; i < vertex_count; ++i) {
      const float f = static_cast<float>(i);
      // The position depends on the vertex number, so vertex 2 sits at (2, 2.5, -2) and a swapped
      // or repeated record shows up. The values have exact float representations, which lets the
      // tests compare with plain equality.
      mesh.vertices.push_back(
          CpuMeshVertex{{f, f + 0.5f, -f}, {0.0f, 1.0f, 0.0f}, {1.0f, 0.5f, 0.25f, 1.0f}, {0.25f, 0.75f}, 0});
    }
    mesh.indices.assign(indices.begin(), indices.end());
    // Slot n of the mesh holds ids[n], already as a GpuImageId, so these slots carry no pixels to
    // upload.
    for (GpuImageId id : ids) mesh.image_resources.emplace_back(id);
    return mesh;
  }

  // A 2 × 2 picture owned by the mesh until its upload.
  CpuImage make_image() {
    CpuImage image;
    // The image records the allocator its bytes come from, so whoever ends up owning the pixels
    // can give them back to the right one.
    image.allocator = &allocator();
    image.width = 2;
    image.height = 2;
    // 2 × 2 pixels at 4 bytes each give the 16 bytes.
    auto* bytes = static_cast<std::uint8_t*>(allocator().allocate(16, 1));
    std::memset(bytes, 0x80, 16);
    image.data = {bytes, 16};
    return image;
  }

  // The vertex buffer is host-visible, so its records can be read straight from its memory.
  std::vector<std::uint8_t> vertex_bytes(const GpuMesh& mesh) {
    const auto* mapped = static_cast<const std::uint8_t*>(mesh.vertex_buffer.allocation_info.mapped_data);
    EXPECT_NE(mapped, nullptr);
    // An ASSERT cannot be used in a function that returns a value, so a missing mapping gives an
    // empty vector. Callers assert the size before decoding, which stops the test there.
    if (mapped == nullptr) return {};
    return {mapped, mapped + mesh.vertex_buffer.byte_size()};
  }
};

// Copying the four bytes out avoids alignment and aliasing trouble with a cast pointer. There is
// no bounds check: offset + 4 must not exceed the vector's size.
static float float_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  float value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}
static std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

TEST_F(GpuMeshTest, ThreeVerticesStageThroughOneBufferOf204Bytes) {
  // The indices are out of order, so the readback at the end can tell a true copy from a zeroed or
  // sorted one.
  CpuMesh cpu = make_mesh(3, {2, 0, 1}, {GpuImageId{0}});
  CaptureStderr capture;
  auto mesh = GpuMesh::create(allocator(), gpu_device(), *image_manager, cpu);
  const std::string log = capture.finish();
  ASSERT_TRUE(mesh.has_value()) << fmt::format("{}", mesh.error()) << log;

  EXPECT_EQ(mesh->vertex_buffer.num_elements, 3u);
  EXPECT_EQ(mesh->index_buffer.num_elements, 3u);
  EXPECT_NE(mesh->vertex_buffer_address, 0u);
  // Asks the driver again for the address, so a stale or foreign address stored in the mesh would
  // not match.
  EXPECT_EQ(mesh->vertex_buffer_address,
            vulkan::get_buffer_device_address(gpu_device().device, mesh->vertex_buffer.buffer));

  // Built after the mesh exists because one line contains the address this run was given.
  const std::string expected_lines[] = {
      "qrend/gpu_buffer.cpp:allocate - Allocating GPU buffer of type: qrend.gpu_mesh.GpuMeshVertex, "
      "element size: 64, elements: 3\n",
      fmt::format("qrend/gpu_mesh.cpp:allocate - vertex buffer gpu address: {}\n", mesh->vertex_buffer_address),
      "qrend/gpu_buffer.cpp:allocate - Allocating GPU buffer of type: u32, element size: 4, elements: 3\n",
      // The staging buffer: 3 × 64 bytes of vertices, then 3 × 4 bytes of indices from byte 192.
      "qrend/gpu_buffer.cpp:allocate - Allocating GPU buffer of type: u8, element size: 1, elements: 204\n",
      "qrend/gpu_mesh.cpp:upload - vert, index elements: 3, 3\n",
      "qrend/gpu_mesh.cpp:upload - vert, index buffer size: 192, 12\n",
  };
  // Each search starts where the last match ended, so the lines must appear in this order, though
  // others may stand between them. A staging line logged before the index buffer's line would not
  // be found.
  std::size_t at = 0;
  for (const std::string& line : expected_lines) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "in:\n" << log;
    at = found + line.size();
  }
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  // The index region of the staging buffer landed in the index buffer unchanged. On lavapipe
  // the index buffer's memory is host-visible too; elsewhere this part cannot be read.
  const auto* indices = static_cast<const std::uint32_t*>(mesh->index_buffer.allocation_info.mapped_data);
  if (indices != nullptr) {
    EXPECT_EQ(indices[0], 2u);
    EXPECT_EQ(indices[1], 0u);
    EXPECT_EQ(indices[2], 1u);
  }
}

// Every memory barrier recorded through the dynamic vkCmdPipelineBarrier2 entry point while
// it is alive; the calls still reach the driver.
class BarrierRecorder {
 public:
  // active_ is set before the table entry is replaced, because record dereferences it on the first
  // call that arrives.
  BarrierRecorder() : real_(vulkan::dynamic_function_table.vkCmdPipelineBarrier2) {
    active_ = this;
    // The table stores untyped function pointers, so record is cast here and the saved entry is
    // cast back to its real type before it is called. Only calls made through this table are seen.
    vulkan::dynamic_function_table.vkCmdPipelineBarrier2 = reinterpret_cast<PFN_vkVoidFunction>(&record);
  }
  // A copy would restore the table entry a second time, while active_ can point at one recorder
  // only.
  BarrierRecorder(const BarrierRecorder&) = delete;
  BarrierRecorder& operator=(const BarrierRecorder&) = delete;
  // Restores the real entry before clearing active_, so a later call cannot reach record with a
  // null recorder. This also runs when an ASSERT leaves the scope early.
  ~BarrierRecorder() {
    vulkan::dynamic_function_table.vkCmdPipelineBarrier2 = real_;
    active_ = nullptr;
  }
  const std::vector<VkMemoryBarrier2>& memory_barriers() const { return memory_barriers_; }

 private:
  // Static because a Vulkan entry point has no room for an object pointer; the recorder is found
  // through active_. Buffer and image barriers in the same call are forwarded but not recorded.
  static void VKAPI_CALL record(VkCommandBuffer command_buffer, const VkDependencyInfo* info) {
    // The structs are copied because the caller's array need not outlive the call.
    for (std::uint32_t i = 0; i < info->memoryBarrierCount; ++i)
      active_->memory_barriers_.push_back(info->pMemoryBarriers[i]);
    reinterpret_cast<PFN_vkCmdPipelineBarrier2KHR>(active_->real_)(command_buffer, info);
  }

  // Holds one recorder at a time: a nested one would take over this pointer, and its destructor
  // would leave it null for the outer one.
  static inline BarrierRecorder* active_ = nullptr;
  PFN_vkVoidFunction real_;
  std::vector<VkMemoryBarrier2> memory_barriers_;
};

TEST_F(GpuMeshTest, CopiesAreMadeVisibleToTheIndexFetchAndVertexShaderOfLaterDraws) {
  CpuMesh cpu = make_mesh(3, {0, 1, 2}, {GpuImageId{0}});
  std::vector<VkMemoryBarrier2> barriers;
  {
    BarrierRecorder recorder;
    ASSERT_TRUE(GpuMesh::create(allocator(), gpu_device(), *image_manager, cpu).has_value());
    // Copied out because the recorder, and the vector it returns by reference, end with this
    // scope.
    barriers = recorder.memory_barriers();
  }
  // One shared bit is enough. A source stage of COPY alone passes, as does ALL_TRANSFER alone or
  // the wider ALL_COMMANDS.
  auto covers = [](VkFlags64 mask, VkFlags64 wanted, VkFlags64 wider) { return (mask & (wanted | wider)) != 0; };
  struct Reader {
    const char* name;
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 access;
  };
  // The vertex entry asks for a storage read, not a vertex attribute read, which goes with a mesh
  // that hands out its vertex buffer as a device address.
  const Reader readers[] = {
      {"index fetch", VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT, VK_ACCESS_2_INDEX_READ_BIT},
      {"vertex shader", VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT},
  };
  for (const Reader& reader : readers) {
    bool made_visible = false;
    // All four conditions must hold within a single barrier; two barriers that each supply half do
    // not add up. A transfer-write barrier aimed only at the index input satisfies the first
    // reader and leaves the second failing.
    for (const VkMemoryBarrier2& b : barriers) {
      made_visible |= covers(b.srcStageMask, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                             VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT) &&
                      covers(b.srcAccessMask, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT) &&
                      covers(b.dstStageMask, reader.stage, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT) &&
                      covers(b.dstAccessMask, reader.access, VK_ACCESS_2_MEMORY_READ_BIT);
    }
    EXPECT_TRUE(made_visible) << "no barrier makes the copies visible to the " << reader.name;
  }
}

TEST_F(GpuMeshTest, VerticesArePackedInto64ByteRecords) {
  CpuMesh cpu = make_mesh(2, {0, 1, 0}, {GpuImageId{3}});
  GpuMesh mesh = MUST(GpuMesh::create(allocator(), gpu_device(), *image_manager, cpu));
  const std::vector<std::uint8_t> bytes = vertex_bytes(mesh);
  ASSERT_EQ(bytes.size(), 128u);

  for (std::size_t v = 0; v < 2; ++v) {
    const std::size_t base = 64 * v;
    const float f = static_cast<float>(v);
    // Each record is four 16-byte rows: position and u, the second triple and v, the colour, then
    // the image index. For vertex 1 the base is 64, so bytes 64, 68 and 72 hold 1, 1.5 and -1.
    EXPECT_EQ(float_at(bytes, base + 0), f);
    EXPECT_EQ(float_at(bytes, base + 4), f + 0.5f);
    // For vertex 0 this compares with -0.0f, which equals 0.0f, so the sign of zero is not
    // checked.
    EXPECT_EQ(float_at(bytes, base + 8), -f);
    EXPECT_EQ(float_at(bytes, base + 12), 0.25f);  // u
    EXPECT_EQ(float_at(bytes, base + 16), 0.0f);
    EXPECT_EQ(float_at(bytes, base + 20), 1.0f);
    EXPECT_EQ(float_at(bytes, base + 24), 0.0f);
    EXPECT_EQ(float_at(bytes, base + 28), 0.75f);  // v
    EXPECT_EQ(float_at(bytes, base + 32), 1.0f);
    EXPECT_EQ(float_at(bytes, base + 36), 0.5f);
    EXPECT_EQ(float_at(bytes, base + 40), 0.25f);
    EXPECT_EQ(float_at(bytes, base + 44), 1.0f);
    // Slot 0 holds id 3, so finding 0 here would mean the slot number was stored instead of the
    // id.
    EXPECT_EQ(u32_at(bytes, base + 48), 3u);
    // The last 12 bytes are padding and must be written as zero, so leftover memory contents fail
    // the test.
    for (std::size_t k = 52; k < 64; ++k) EXPECT_EQ(bytes[base + k], 0) << "vertex " << v << " byte " << k;
  }
}

TEST_F(GpuMeshTest, ImageIndexIsTheIdInTheVertexSlot) {
  // The ids 2 and 5 differ from their slots 0 and 1, so a record that kept the slot number cannot
  // pass.
  CpuMesh cpu = make_mesh(3, {0, 1, 2}, {GpuImageId{2}, GpuImageId{5}});
  cpu.vertices[1].image_resource_index = 1;
  GpuMesh mesh = MUST(GpuMesh::create(allocator(), gpu_device(), *image_manager, cpu));
  const std::vector<std::uint8_t> bytes = vertex_bytes(mesh);
  ASSERT_EQ(bytes.size(), 192u);
  EXPECT_EQ(u32_at(bytes, 0 * 64 + 48), 2u);
  EXPECT_EQ(u32_at(bytes, 1 * 64 + 48), 5u);
  EXPECT_EQ(u32_at(bytes, 2 * 64 + 48), 2u);
}

TEST_F(GpuMeshTest, ImagesOfTheMeshAreUploadedAndTheirSlotsBecomeIds) {
  // Slot 0 is an id already and slot 1 gets pixels, so one mesh covers both kinds of resource.
  // Vertex 0 keeps slot 0 and vertex 2 is moved to slot 1.
  CpuMesh cpu = make_mesh(3, {0, 1, 2}, {GpuImageId{7}});
  cpu.image_resources.emplace_back(make_image());
  cpu.vertices[2].image_resource_index = 1;
  const std::size_t images_before = image_manager->image_count();

  GpuMesh mesh = MUST(GpuMesh::create(allocator(), gpu_device(), *image_manager, cpu));
  EXPECT_EQ(image_manager->image_count(), images_before + 1);
  // create changes the CPU mesh it is given: the slot that held pixels now holds the id of the
  // uploaded image.
  ASSERT_TRUE(std::holds_alternative<GpuImageId>(cpu.image_resources[1]));
  const GpuImageId uploaded = std::get<GpuImageId>(cpu.image_resources[1]);
  EXPECT_EQ(std::get<GpuImageId>(cpu.image_resources[0]), GpuImageId{7});  // left as it was

  const std::vector<std::uint8_t> bytes = vertex_bytes(mesh);
  ASSERT_EQ(bytes.size(), 192u);
  EXPECT_EQ(u32_at(bytes, 0 * 64 + 48), 7u);
  EXPECT_EQ(u32_at(bytes, 2 * 64 + 48), uploaded.index);
}

// ---- Refusals -------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::size_t vertices;
  std::vector<std::uint32_t> indices;
  std::size_t image_ids;  // resources 0..n-1, GpuImageIds
  bool with_cpu_image;    // one more resource holding pixels
  // Overwrites the slot 0 that make_mesh gives the first vertex; it has no effect in a case
  // without vertices.
  std::uint32_t slot_of_vertex_0;
  Error error;
  const char* log_text;  // in an ERROR line
};
// Test names carry the case name; gtest would otherwise print the raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class GpuMeshRefusalTest : public GpuMeshTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GpuMeshRefusalTest, LeavesNoBufferAndUploadsNothing) {
  const RefusalCase& c = GetParam();
  std::vector<GpuImageId> ids;
  for (std::size_t i = 0; i < c.image_ids; ++i) ids.push_back(GpuImageId{i});
  CpuMesh cpu = make_mesh(c.vertices, c.indices, ids);
  // Added after the ids, so the picture is the last resource, which is where the final check looks
  // for it.
  if (c.with_cpu_image) cpu.image_resources.emplace_back(make_image());
  if (c.vertices > 0) cpu.vertices[0].image_resource_index = c.slot_of_vertex_0;
  const std::size_t allocations_before = live_gpu_allocations();
  const std::size_t images_before = image_manager->image_count();

  CaptureStderr capture;
  auto mesh = GpuMesh::create(allocator(), gpu_device(), *image_manager, cpu);
  const std::string log = capture.finish();

  ASSERT_FALSE(mesh.has_value());
  EXPECT_EQ(mesh.error(), c.error);
  EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find("vert, index elements"), std::string::npos) << log;  // never staged
  EXPECT_EQ(live_gpu_allocations(), allocations_before);
  EXPECT_EQ(image_manager->image_count(), images_before);
  if (c.with_cpu_image) {
    // The slot still holds the pixels and not an id, so a refused mesh keeps its picture.
    EXPECT_TRUE(std::holds_alternative<CpuImage>(cpu.image_resources.back()));
  }
}

// The bad slots and indices sit exactly one past the limit. One id plus one picture make two
// resources, so slot 2 is the first invalid one; three vertices allow indices 0 to 2, so 3 is
// refused. The case name becomes part of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GpuMeshRefusalTest,
                         ::testing::Values(
                             // Every primitive skipped by the reader: the empty vertex buffer cannot be made.
                             RefusalCase{"no_vertices", 0, {}, 1, false, 0, Error::VmaCreateBufferError, "GPU buffer"},
                             RefusalCase{"no_indices", 3, {}, 1, false, 0, Error::VmaCreateBufferError, "GPU buffer"},
                             // A slot past the mesh's images: refused before its images go anywhere.
                             RefusalCase{"slot_past_images",
                                         3,
                                         {0, 1, 2},
                                         1,
                                         true,
                                         2,
                                         Error::GpuMeshInvalidImageResource,
                                         "names image resource 2, but the mesh has 2"},
                             RefusalCase{"no_images_at_all",
                                         3,
                                         {0, 1, 2},
                                         0,
                                         false,
                                         0,
                                         Error::GpuMeshInvalidImageResource,
                                         "names image resource 0, but the mesh has 0"},
                             // An index past the vertices would make the shader read past the vertex buffer.
                             RefusalCase{"index_past_vertices",
                                         3,
                                         {0, 1, 3},
                                         1,
                                         true,
                                         0,
                                         Error::ModelLoaderIndexOutOfRange,
                                         "Index 2 is 3, but the mesh has 3 vertices"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GpuMeshTest, NoMemoryForThePackedVerticesFailsWithOutOfMemory) {
  CpuMesh cpu = make_mesh(3, {0, 1, 2}, {GpuImageId{0}});
  const std::size_t allocations_before = live_gpu_allocations();
  // Only the allocator handed to create fails. The mesh itself came from the fixture's allocator,
  // so the input is complete and valid.
  GeneralPurposeAllocator exhausted;
  exhausted.fail_all_allocations(true);
  auto mesh = GpuMesh::create(exhausted, gpu_device(), *image_manager, cpu);
  ASSERT_FALSE(mesh.has_value());
  EXPECT_EQ(mesh.error(), Error::OutOfMemory);
  EXPECT_EQ(live_gpu_allocations(), allocations_before);
  exhausted.fail_all_allocations(false);
  EXPECT_FALSE(exhausted.deinit());
}

TEST_F(GpuMeshTest, UploadRefusesAMeshLargerThanItsBuffers) {
  // Room for 2 vertices and 3 indices against a mesh of 3 and 3: the indices fit, so the vertex
  // count alone causes the refusal.
  GpuMesh mesh = MUST(GpuMesh::allocate(gpu_device(), 2, 3));
  CpuMesh cpu = make_mesh(3, {0, 1, 2}, {GpuImageId{0}});
  CaptureStderr capture;
  auto uploaded = mesh.upload(allocator(), gpu_device(), *image_manager, cpu);
  const std::string log = capture.finish();
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_EQ(uploaded.error(), Error::VerticesCopyFailure);
  EXPECT_NE(log.find("does not fit buffers of 2 and 3"), std::string::npos) << log;
}

TEST_F(GpuMeshTest, DestroyReleasesBothBuffersOnce) {
  CpuMesh cpu = make_mesh(3, {0, 1, 2}, {GpuImageId{0}});
  const std::size_t allocations_before = live_gpu_allocations();
  GpuMesh mesh = MUST(GpuMesh::create(allocator(), gpu_device(), *image_manager, cpu));
  // The two that remain are the vertex buffer and the index buffer.
  EXPECT_EQ(live_gpu_allocations(), allocations_before + 2);  // staging already gone
  GpuMesh moved = std::move(mesh);
  mesh.destroy();  // the moved-from mesh owns nothing
  // Had the move left the handles behind in the source, destroying it would have lowered this
  // count and released buffers that moved still uses.
  EXPECT_EQ(live_gpu_allocations(), allocations_before + 2);
  moved.destroy();
  // The second call must find nothing left to release.
  moved.destroy();
  EXPECT_EQ(live_gpu_allocations(), allocations_before);
}

}  // namespace
