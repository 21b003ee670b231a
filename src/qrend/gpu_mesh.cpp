// GPU meshes: allocation of the vertex and index buffers, packing of the CPU vertices and the
// staged upload.

#include "qrend/gpu_mesh.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <vulkan/vulkan.h>

#include "log.hpp"
#include "qrend/cpu_mesh.hpp"
#include "qrend/gpu_device.hpp"
#include "qrend/gpu_memory.hpp"
#include "qrend/vulkan.hpp"

namespace vell::qrend {

namespace {

// The temporary packed records, 16-byte aligned, given back on every way out.
class PackedVertices {
 public:
  // With a count of 0 nothing is requested and data_ stays null. Otherwise allocate may throw, in
  // which case the object never exists and its destructor does not run; upload wraps the
  // construction in catch_oom for that reason.
  PackedVertices(std::pmr::memory_resource& allocator, std::size_t count) : allocator_(allocator), count_(count) {
    if (count_ > 0) data_ = static_cast<GpuMeshVertex*>(allocator_.allocate(bytes(), alignment));
  }
  // A copy would hold the same block, and both destructors would hand it back.
  PackedVertices(const PackedVertices&) = delete;
  PackedVertices& operator=(const PackedVertices&) = delete;
  // A memory_resource must get a block back with the size and alignment it was requested with.
  // bytes() gives the same value both times because count_ does not change after construction.
  ~PackedVertices() {
    if (data_ != nullptr) allocator_.deallocate(data_, bytes(), alignment);
  }

  GpuMeshVertex* data() const noexcept { return data_; }
  std::size_t bytes() const noexcept { return count_ * sizeof(GpuMeshVertex); }

 private:
  static constexpr std::size_t alignment = 16;
  // Held by reference, so the resource must outlive this object.
  std::pmr::memory_resource& allocator_;
  std::size_t count_;
  GpuMeshVertex* data_ = nullptr;
};

// image_index is the slot in the image manager, already translated by the caller;
// vertex.image_resource_index counts within the mesh's own image_resources and would select the
// wrong image here. Each 12-byte vector is followed by one 4-byte uv half, so the two pairs fill
// 16 bytes each.
GpuMeshVertex pack_vertex(const CpuMeshVertex& vertex, std::uint32_t image_index) noexcept {
  GpuMeshVertex packed{};
  packed.position = maths::PackedV3f32(vertex.position);
  packed.uv_x = vertex.uv.x;
  packed.normal = maths::PackedV3f32(vertex.normal);
  packed.uv_y = vertex.uv.y;
  packed.colour = vertex.colour;
  packed.image_index = image_index;
  return packed;  // reserved stays zero
}

}  // namespace

// ---- Lifetime -------------------------------------------------------------------------------

GpuMesh& GpuMesh::operator=(GpuMesh&& other) noexcept {
  // Without this test a self-assignment would destroy the buffers it is about to keep.
  if (this != &other) {
    destroy();
    vertex_buffer = std::move(other.vertex_buffer);
    index_buffer = std::move(other.index_buffer);
    vertex_buffer_address = std::exchange(other.vertex_buffer_address, 0);
  }
  return *this;
}

// Vulkan forbids destroying a buffer that submitted commands still use, so draws of this mesh must
// have finished. The address is cleared along with the buffer it pointed into.
void GpuMesh::destroy() noexcept {
  vertex_buffer.destroy();
  index_buffer.destroy();
  vertex_buffer_address = 0;
}

// ---- Creation -------------------------------------------------------------------------------

Result<GpuMesh> GpuMesh::create(std::pmr::memory_resource& allocator, GpuDevice& gpu_device,
                                GpuImageManager& gpu_image_manager, CpuMesh& cpu_mesh) {
  GpuMesh mesh = TRY(allocate(gpu_device, cpu_mesh.vertices.size(), cpu_mesh.indices.size()));
  // If the upload fails, the early return destroys mesh, and its destructor releases both buffers.
  TRY(mesh.upload(allocator, gpu_device, gpu_image_manager, cpu_mesh));
  return mesh;
}

// Sizes the buffers to exactly these counts, which upload later compares with the CPU mesh. The
// contents are undefined until upload succeeds. If the index buffer cannot be made, the destructor
// of mesh releases the vertex buffer.
Result<GpuMesh> GpuMesh::allocate(GpuDevice& gpu_device, std::uint64_t num_vertices, std::uint64_t num_indices) {
  GpuMesh mesh;
  mesh.vertex_buffer = TRY(GpuBuffer<GpuMeshVertex>::allocate(
      gpu_device.vma_allocator, num_vertices,
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
      gpu_memory::MemoryUsage::CPU_ONLY));
  // The address can be queried only once the buffer has memory bound, and only with the
  // device-address usage bit set above.
  mesh.vertex_buffer_address = vulkan::get_buffer_device_address(gpu_device.device, mesh.vertex_buffer.buffer);
  LOG_TRACE("vertex buffer gpu address: {}", mesh.vertex_buffer_address);
  // GPU_ONLY memory need not be host-visible, so the indices have to arrive by a GPU copy, hence
  // the transfer-destination bit. The buffer is not read through an address and so does not ask
  // for one.
  mesh.index_buffer = TRY(GpuBuffer<std::uint32_t>::allocate(
      gpu_device.vma_allocator, num_indices, VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      gpu_memory::MemoryUsage::GPU_ONLY));
  return mesh;
}

// Works in a fixed order: check sizes and references, upload the images, pack the vertices with
// the resulting image ids, fill one staging buffer, then record and submit the two copies. The
// vertex and index buffers are written only by that last submission, so an error before it leaves
// their contents alone.
Result<> GpuMesh::upload(std::pmr::memory_resource& allocator, GpuDevice& gpu_device,
                         GpuImageManager& gpu_image_manager, CpuMesh& cpu_mesh) {
  const std::size_t num_vertices = cpu_mesh.vertices.size();
  const std::size_t num_indices = cpu_mesh.indices.size();
  // The copies below are sized by the mesh; buffers of another size would be overrun.
  if (num_vertices != vertex_buffer.num_elements || num_indices != index_buffer.num_elements) {
    LOG_ERR("Mesh of {} vertices and {} indices does not fit buffers of {} and {}", num_vertices, num_indices,
            vertex_buffer.num_elements, index_buffer.num_elements);
    return fail(Error::VerticesCopyFailure);
  }

  // A vertex naming a missing image slot would make us read past image_resources, and an
  // index past the vertices would make the shader read past the vertex buffer: refuse both
  // before anything is uploaded.
  const std::size_t num_image_resources = cpu_mesh.image_resources.size();
  // With 2 image resources, slots 0 and 1 pass and slot 2 is refused. With none, the first vertex
  // already fails.
  for (std::size_t i = 0; i < num_vertices; ++i) {
    const std::uint32_t slot = cpu_mesh.vertices[i].image_resource_index;
    if (slot >= num_image_resources) {
      LOG_ERR("Vertex {} names image resource {}, but the mesh has {}", i, slot, num_image_resources);
      return fail(Error::GpuMeshInvalidImageResource);
    }
  }
  // With 4 vertices, index 3 passes and index 4 is refused.
  for (std::size_t i = 0; i < num_indices; ++i) {
    if (cpu_mesh.indices[i] >= num_vertices) {
      LOG_ERR("Index {} is {}, but the mesh has {} vertices", i, cpu_mesh.indices[i], num_vertices);
      return fail(Error::ModelLoaderIndexOutOfRange);
    }
  }

  // Must come before the packing, which expects each slot a vertex names to hold a GpuImageId by
  // then.
  TRY(cpu_mesh.upload_images(gpu_device, gpu_image_manager));

  // The optional lets the object be constructed inside the lambda, where a throw can be caught,
  // and still live until the end of the function.
  std::optional<PackedVertices> packed_storage;
  TRY(catch_oom([&] { packed_storage.emplace(allocator, num_vertices); }));
  const PackedVertices& packed = *packed_storage;
  for (std::size_t i = 0; i < num_vertices; ++i) {
    const CpuMeshVertex& vertex = cpu_mesh.vertices[i];
    // get_if yields null when the slot holds something other than a GpuImageId. The slot number
    // itself was range-checked above.
    const auto* id = std::get_if<GpuImageId>(&cpu_mesh.image_resources[vertex.image_resource_index]);
    // The GPU record has 32 bits for the index; a larger one would be cut down by the cast and
    // name a different image.
    if (id == nullptr || id->index > std::numeric_limits<std::uint32_t>::max()) {
      LOG_ERR("Image resource {} of vertex {} is not an uploaded image", vertex.image_resource_index, i);
      return fail(Error::GpuMeshInvalidImageResource);
    }
    packed.data()[i] = pack_vertex(vertex, static_cast<std::uint32_t>(id->index));
  }

  // Vertices come first in the staging buffer and indices follow directly. For 4 vertices and 6
  // indices that is 4 × 64 = 256 bytes plus 6 × 4 = 24, so 280 in all, with the indices starting
  // at byte 256.
  const VkDeviceSize vertex_bytes = num_vertices * sizeof(GpuMeshVertex);
  const VkDeviceSize index_bytes = num_indices * sizeof(std::uint32_t);
  // CPU_ONLY memory is host-coherent, so the writes below need no flush before the submission. The
  // buffer must stay alive until end_immediate_command_buffer has returned, because the GPU reads
  // from it until then.
  GpuBuffer<std::uint8_t> staging =
      TRY(GpuBuffer<std::uint8_t>::allocate(gpu_device.vma_allocator, vertex_bytes + index_bytes,
                                            VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gpu_memory::MemoryUsage::CPU_ONLY));

  LOG_INFO("vert, index elements: {}, {}", num_vertices, num_indices);
  LOG_INFO("vert, index buffer size: {}, {}", vertex_bytes, index_bytes);

  if (gpu_memory::copy_memory_to_allocation(gpu_device.vma_allocator, packed.data(), staging.allocation, 0,
                                            vertex_bytes) != VK_SUCCESS) {
    LOG_ERR("Failed to copy vertices to staging buffer");
    return fail(Error::VerticesCopyFailure);
  }
  if (gpu_memory::copy_memory_to_allocation(gpu_device.vma_allocator, cpu_mesh.indices.data(), staging.allocation,
                                            vertex_bytes, index_bytes) != VK_SUCCESS) {
    return fail(Error::VerticesCopyFailure);
  }

  // Begun only after the staging buffer is filled, so the failures above leave no half-recorded
  // command buffer behind.
  TRY(gpu_device.begin_immediate_command_buffer());
  VkCommandBuffer command_buffer = gpu_device.immediate_command_buffer.command_buffer;
  const VkBufferCopy vertex_region{0, 0, vertex_bytes};
  vkCmdCopyBuffer(command_buffer, staging.buffer, vertex_buffer.buffer, 1, &vertex_region);
  // The fields are source offset, destination offset and size: the indices are read from behind
  // the vertices but land at the start of their own buffer.
  const VkBufferCopy index_region{vertex_bytes, 0, index_bytes};
  vkCmdCopyBuffer(command_buffer, staging.buffer, index_buffer.buffer, 1, &index_region);
  // The fence wait makes the copies finish, not their writes visible to the draws of later
  // submissions: the index fetch and the vertex shader's reads need this barrier.
  VkMemoryBarrier2 copied{};
  copied.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
  copied.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
  copied.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  // These stages must cover each use of the two buffers. If another stage, such as the fragment
  // shader, starts reading the vertex records, it has to be added here.
  copied.dstStageMask = VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
  // Reads through a buffer device address count as storage reads, although no descriptor is bound
  // for them.
  copied.dstAccessMask = VK_ACCESS_2_INDEX_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
  VkDependencyInfo dependency{};
  dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &copied;
  // Recorded after both copies, because a barrier covers only the writes of commands that come
  // before it. One global memory barrier serves both buffers.
  vulkan::cmd_pipeline_barrier2(command_buffer, &dependency);
  // Even after a time-out, end returns only once the copies are done: the buffers can go.
  TRY(gpu_device.end_immediate_command_buffer());
  return {};
}

}  // namespace vell::qrend
