// The CPU work every frame repeats: the sprite field's update, the camera's constants, and a
// log line (the fps counter writes one a second; failures write more).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "allocator.hpp"
#include "camera.hpp"
#include "log.hpp"
#include "sprite_manager.hpp"

namespace {

void BM_SpriteManagerUpdate(benchmark::State& state) {
  vell::GeneralPurposeAllocator allocator;
  auto manager = MUST(vell::sprite_manager::SpriteManager::create(allocator, 0, 1));
  for (auto _ : state) {
    MUST(manager.update());
    benchmark::DoNotOptimize(manager.sprite_instances.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(manager.sprites.size()));
}
BENCHMARK(BM_SpriteManagerUpdate);

void BM_CameraPanAndConstants(benchmark::State& state) {
  vell::camera::Camera camera = vell::camera::Camera::create();
  for (auto _ : state) {
    camera.pan(0.001f, 0.002f);
    camera.apply_local_movement({0.0f, 0.0f, -0.01f});
    benchmark::DoNotOptimize(camera.update_gpu_constants());
  }
}
BENCHMARK(BM_CameraPanAndConstants);

void BM_LogLine(benchmark::State& state) {
  vell::GeneralPurposeAllocator allocator;
  vell::log::set_allocator(&allocator);
  // The line is written to /dev/null: the cost measured is formatting, three allocations and
  // the locked write call.
  int saved = ::dup(STDERR_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDERR_FILENO);
  for (auto _ : state) LOG_TRACE("fps: {}", state.iterations());
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null_fd);
  vell::log::set_allocator(nullptr);
}
BENCHMARK(BM_LogLine);

}  // namespace
