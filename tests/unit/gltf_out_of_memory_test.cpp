// The glTF parser allocates from the C++ heap, not from the program allocator, so this test
// replaces the global operator new to make one large allocation of a load fail at a time
// (the file's bytes, the buffer's data, ...). Small ones are left alone: the JSON library's
// destructors allocate, and a failure there ends any process, whatever its caller does.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "gltf.hpp"
#include "log.hpp"
#include "support/capture_stderr.hpp"
#include "support/gltf_fixtures.hpp"

namespace {

// -1: no failure; n: the large allocation n large allocations from now fails, once.
std::atomic<long> g_fail_after{-1};
constexpr std::size_t k_large = 4096;

bool should_fail(std::size_t size) noexcept {
  if (size < k_large) return false;
  long n = g_fail_after.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (g_fail_after.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 0;
  }
  return false;
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (should_fail(size)) throw std::bad_alloc();
  void* p = alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

TEST(GltfOutOfMemory, EveryFailedAllocationOfALoadReadsAsOutOfMemory) {
  fixtures::TempDir dir;
  vell::tools::GltfWriter w;
  auto a = fixtures::add_primitive_data(w, 3, {0, 1, 2});
  // Noise, so the embedded PNG stays large.
  vell::tools::RgbaImage noise{128, 128, {}};
  std::uint32_t state = 1;
  for (std::uint32_t i = 0; i < 128 * 128 * 4; ++i) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    noise.pixels.push_back(static_cast<std::uint8_t>(state));
  }
  int texture = w.add_texture(w.add_image_png(noise));
  w.add_mesh("m", {fixtures::primitive(a, w.add_material("mat", texture))});
  w.add_node("n", 0);
  const std::string path = dir.file("small.glb");
  ASSERT_TRUE(w.write_glb(path));

  vell::GeneralPurposeAllocator gpa;
  vell::log::set_allocator(&gpa);
  const std::string expected =
      "gltf.cpp:load_from_path - Failed to load file at path: " + path + ", error: out_of_memory\n";
  bool loaded = false;
  long n = 0;
  for (; !loaded && n < 100000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    CaptureStderr capture;
    g_fail_after = n;
    auto gltf = vell::gltf::Gltf::load_from_path(path.c_str());
    g_fail_after = -1;
    const std::string text = capture.finish();
    loaded = gltf.has_value();
    if (loaded) break;
    EXPECT_EQ(gltf.error(), vell::Error::Gltf_CgltfParseFileFailure);
    // The line itself may be the allocation that failed; then nothing is written.
    if (!text.empty()) {
      EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(loaded);
  EXPECT_GE(n, 2);  // the file and its buffer: the failures above were exercised
  vell::log::set_allocator(nullptr);
  EXPECT_FALSE(gpa.deinit());
}

}  // namespace
