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
#include "bench_device.hpp"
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
  tile_store::TileSet tile_set = MUST(tile_store::TileSet::load_from_path(
      allocator, VELL_RESOURCE_DIR "/tile_sets/iron.glb", qrend::CpuImage::default_max_dimension));
  for (qrend::CpuMesh& tile : tile_set.tile_meshes) tile.image_resources.at(0).emplace<qrend::GpuImageId>(0u);
  tile_store::TileStore store = tile_store::TileStore::create(allocator);
  MUST(store.push(tile_store::TileBase{"Iron Tile", std::move(tile_set)}));
  return store;
}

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
    bench::HeadlessDevice device(&allocator);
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
