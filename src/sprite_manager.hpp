#pragma once
// The field of 1000 drifting 2-D sprites the renderer owns, and their GPU instance records.
//
// Every run makes the same sprites: the generator starts from a fixed state.
// Call order: SpriteManager::create -> update (every frame; rebuilds sprite_instances) ->
// destructor releases both arrays. Nothing here touches the GPU; GpuSpriteInstances uploads.

#include <bit>
#include <cstdint>
#include <memory_resource>
#include <vector>

#include "errors.hpp"
#include "maths.hpp"
#include "qrend/sprite_instance.hpp"

namespace vell::sprite_manager {

struct Sprite {
  maths::V2f32 position;        // centre, normalised device coordinates
  maths::V2f32 scale;           // width and height (equal)
  maths::V2f32 velocity;        // displacement per frame
  std::uint32_t texture_index;  // GpuImageId index of the texture
  float rotation;               // radians, grows without bound
};

// xoshiro256++ (Blackman and Vigna) with its state set directly.
class Xoshiro256 {
 public:
  explicit Xoshiro256(const std::uint64_t (&state)[4]) noexcept;
  std::uint64_t next() noexcept;

 private:
  std::uint64_t s_[4];
};

// A float in [0, 1) from a source of 64-bit outputs: 23 random mantissa bits, the exponent
// from the leading zeros of one, two or three outputs, so small values keep full precision.
template <class Source>
float draw_float(Source& source) noexcept {
  const std::uint64_t x = source.next();
  std::uint32_t zeros = static_cast<std::uint32_t>(std::countl_zero(x));
  if (zeros >= 41) {
    const std::uint64_t second = source.next();
    zeros = 41 + static_cast<std::uint32_t>(std::countl_zero(second));
    if (second == 0) {
      const std::uint32_t low = static_cast<std::uint32_t>(source.next()) | 0x7FFu;
      zeros += static_cast<std::uint32_t>(std::countl_zero(low));
    }
  }
  const std::uint32_t bits = ((126u - zeros) << 23) | static_cast<std::uint32_t>(x & 0x7FFFFFu);
  return std::bit_cast<float>(bits);
}

// The fixed start state of the sprite generator.
inline constexpr std::uint64_t sprite_generator_state[4] = {0x42291ce8eb09bdcbULL, 0x2136b717f039666fULL,
                                                            0xed6465726c20246fULL, 0x3b6d96b4153e576cULL};

inline constexpr std::size_t sprite_count = 1000;

// Column-major rotation: c0 = (cos, -sin, 0, 0), c1 = (sin, cos, 0, 0), identity otherwise.
maths::M4f32 sprite_transform(float rotation) noexcept;

// The GPU record of one sprite.
qrend::SpriteInstance sprite_instance(const Sprite& sprite) noexcept;

class SpriteManager {
 public:
  static Result<SpriteManager> create(std::pmr::memory_resource& allocator, std::uint32_t smiley_texture_index,
                                      std::uint32_t frowney_texture_index);

  SpriteManager(SpriteManager&&) noexcept = default;
  SpriteManager& operator=(SpriteManager&&) = default;
  SpriteManager(const SpriteManager&) = delete;
  SpriteManager& operator=(const SpriteManager&) = delete;
  ~SpriteManager() = default;

  // Moves, turns and bounces every sprite, then rebuilds sprite_instances (keeping its
  // capacity). OutOfMemory only if the instance array cannot grow.
  Result<> update();

  std::pmr::vector<Sprite> sprites;                          // sprite_count, never resized
  std::pmr::vector<qrend::SpriteInstance> sprite_instances;  // one per sprite after update

 private:
  explicit SpriteManager(std::pmr::memory_resource& allocator);
};

}  // namespace vell::sprite_manager
