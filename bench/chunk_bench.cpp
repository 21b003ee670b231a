// The chunk mesh, built once at start-up: its CPU build over the generated iron tile set, and
// its upload (packing, staging and one blocking copy) on lavapipe, without validation.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h>

#include "allocator.hpp"
#include "chunk.hpp"
#include "log.hpp"
#include "qrend.hpp"
#include "qrend/gpu_image_manager.hpp"
#include "qrend/gpu_mesh.hpp"
#include "qrend/vulkan.hpp"
#include "tile_store.hpp"

namespace {

using namespace vell;

// Standard error goes to /dev/null while alive: the loader's dump and the upload's log lines.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)), null_(::open("/dev/null", O_WRONLY)) { ::dup2(null_, STDERR_FILENO); }
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(null_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
  int null_;
};

// The iron tile kind read from the generated file without a device: image resource 0 of every
// tile gets an id by hand, as the upload would give it.
tile_store::TileStore iron_tile_store(std::pmr::memory_resource& allocator) {
  std::pmr::vector<qrend::CpuMesh> meshes =
      MUST(qrend::CpuMesh::load_from_path_by_nodes(allocator, VELL_RESOURCE_DIR "/tile_sets/iron.glb"));
  tile_store::TileSet tile_set = tile_store::TileSet::generate([&](std::size_t i) {
    qrend::CpuMesh* tile = tile_store::TileSet::find_mesh(meshes, tile_store::tile_names[i]);
    if (tile == nullptr) std::abort();
    tile->image_resources.at(0).emplace<qrend::GpuImageId>(qrend::GpuImageId{0});
    return std::move(*tile);
  });
  tile_store::TileStore store = tile_store::TileStore::create(allocator);
  MUST(store.push(tile_store::TileBase{"Iron Tile", std::move(tile_set)}));
  return store;
}

// A lavapipe device without a window and without validation, with an image manager.
class HeadlessDevice {
 public:
  explicit HeadlessDevice(GeneralPurposeAllocator& allocator) {
    const char* extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME};  // the swapchain device extension needs it
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &application;
    instance_info.enabledExtensionCount = 1;
    instance_info.ppEnabledExtensionNames = extensions;
    if (vkCreateInstance(&instance_info, nullptr, &instance_) != VK_SUCCESS) return;

    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    for (VkPhysicalDevice candidate : devices) {
      VkPhysicalDeviceProperties properties{};
      vkGetPhysicalDeviceProperties(candidate, &properties);
      if (std::string_view(properties.deviceName).find("llvmpipe") != std::string_view::npos) physical = candidate;
    }
    if (physical == VK_NULL_HANDLE) return;
    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    std::uint32_t family = 0;
    while (family < family_count && (families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) ++family;
    if (family == family_count) return;

    Result<VkDevice> device = qrend::create_logical_device(physical, {family, family});
    if (!device) return;
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(*device, family, 0, &queue);
    gpu_device_.emplace(*device, queue, qrend::ImmediateCommandBuffer{}, nullptr);
    if (!qrend::VulkanDynamicFunctionTable::create(instance_, *device)) return;
    Result<qrend::ImmediateCommandBuffer> immediate = qrend::ImmediateCommandBuffer::create(*device, family);
    if (!immediate) return;
    gpu_device_->immediate_command_buffer = *immediate;
    qrend::gpu_memory::AllocatorCreateInfo memory_info{};
    memory_info.flags = qrend::gpu_memory::ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
    memory_info.physical_device = physical;
    memory_info.device = *device;
    memory_info.instance = instance_;
    if (qrend::gpu_memory::create_allocator(memory_info, &gpu_device_->vma_allocator) != VK_SUCCESS) return;
    Result<qrend::GpuImageManager> manager = qrend::GpuImageManager::create(*device, allocator);
    if (manager) image_manager_.emplace(std::move(*manager));
  }
  ~HeadlessDevice() {
    if (gpu_device_) vkDeviceWaitIdle(gpu_device_->device);
    image_manager_.reset();
    gpu_device_.reset();
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
  }
  HeadlessDevice(const HeadlessDevice&) = delete;
  HeadlessDevice& operator=(const HeadlessDevice&) = delete;

  bool ready() const noexcept { return image_manager_.has_value(); }
  qrend::GpuDevice& gpu_device() noexcept { return *gpu_device_; }
  qrend::GpuImageManager& image_manager() noexcept { return *image_manager_; }

 private:
  VkInstance instance_ = VK_NULL_HANDLE;
  std::optional<qrend::GpuDevice> gpu_device_;
  std::optional<qrend::GpuImageManager> image_manager_;
};

void BM_ChunkCpuMesh(benchmark::State& state) {
  GeneralPurposeAllocator allocator;
  log::set_allocator(&allocator);
  std::optional<tile_store::TileStore> store;
  {
    QuietStderr quiet;
    store.emplace(iron_tile_store(allocator));
  }
  const chunk::Chunk chunk = chunk::Chunk::create();
  std::size_t vertices = 0;
  for (auto _ : state) {
    qrend::CpuMesh mesh = MUST(chunk.create_cpu_mesh(allocator, qrend::GpuImageId{1}, *store));
    vertices = mesh.vertices.size();
    benchmark::DoNotOptimize(mesh.vertices.data());
  }
  state.counters["vertices"] = static_cast<double>(vertices);
  store.reset();
  log::set_allocator(nullptr);
}
BENCHMARK(BM_ChunkCpuMesh)->Unit(benchmark::kMicrosecond);

void BM_ChunkGpuMeshUpload(benchmark::State& state) {
  GeneralPurposeAllocator allocator;
  log::set_allocator(&allocator);
  qrend::set_allocator(&allocator);
  {
    QuietStderr quiet;
    HeadlessDevice device(allocator);
    if (!device.ready()) {
      state.SkipWithError("no lavapipe device");
    } else {
      tile_store::TileStore store = iron_tile_store(allocator);
      qrend::CpuMesh cpu_mesh = MUST(chunk::Chunk::create().create_cpu_mesh(allocator, qrend::GpuImageId{1}, store));
      for (auto _ : state) {
        qrend::GpuMesh mesh =
            MUST(qrend::GpuMesh::create(allocator, device.gpu_device(), device.image_manager(), cpu_mesh));
        benchmark::DoNotOptimize(mesh.vertex_buffer_address);
        state.PauseTiming();
        mesh.destroy();
        state.ResumeTiming();
      }
      state.SetBytesProcessed(state.iterations() *
                              static_cast<std::int64_t>(cpu_mesh.vertices.size() * sizeof(qrend::GpuMeshVertex) +
                                                        cpu_mesh.indices.size() * sizeof(std::uint32_t)));
    }
  }
  qrend::set_allocator(nullptr);
  log::set_allocator(nullptr);
}
BENCHMARK(BM_ChunkGpuMeshUpload)->Unit(benchmark::kMillisecond);

}  // namespace
