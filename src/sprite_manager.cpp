// The sprite field: fixed-state generator, creation, per-frame movement and instance records.

#include "sprite_manager.hpp"

#include <bit>
#include <cmath>

namespace vell::sprite_manager {

// ---- Generator ------------------------------------------------------------------------------

Xoshiro256::Xoshiro256(const std::uint64_t (&state)[4]) noexcept : s_{state[0], state[1], state[2], state[3]} {}

// The output is computed from the old state before the state advances, so the return value must
// stay the first step.
std::uint64_t Xoshiro256::next() noexcept {
  const std::uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
  // Taken before s_[1] changes below; the xor lines also read each other's results, so reordering
  // them would give a different sequence and different sprites.
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

// ---- Records --------------------------------------------------------------------------------

maths::M4f32 sprite_transform(float rotation) noexcept {
  const float c = std::cos(rotation);
  const float n = std::sin(rotation);
  maths::M4f32 m = maths::M4f32::IDENTITY;
  // With c0 = (cos, -sin), a quarter turn sends the x axis to (0, -1): a growing angle turns +x
  // towards -y.
  m.c0 = maths::V4f32{c, -n, 0.0f, 0.0f};
  m.c1 = maths::V4f32{n, c, 0.0f, 0.0f};
  return m;
}

qrend::SpriteInstance sprite_instance(const Sprite& sprite) noexcept {
  // translation(position) * sprite_transform(rotation) * scaling(sx, sy), written out.
  const maths::M4f32 rotation = sprite_transform(sprite.rotation);
  const float sx = sprite.scale.x;
  const float sy = sprite.scale.y;
  qrend::SpriteInstance instance{};
  // Scaling applies before rotation, so each factor multiplies a whole column: sx the first, sy
  // the second. At rotation 0 and scale 0.15 this column is (0.15, 0, 0, 0).
  instance.transform.c0 = maths::V4f32{sx * rotation.c0.x, sx * rotation.c0.y, 0.0f, 0.0f};
  instance.transform.c1 = maths::V4f32{sy * rotation.c1.x, sy * rotation.c1.y, 0.0f, 0.0f};
  instance.transform.c2 = maths::V4f32{0.0f, 0.0f, 1.0f, 0.0f};
  instance.transform.c3 = maths::V4f32{sprite.position.x, sprite.position.y, 0.0f, 1.0f};
  // The full 0 to 1 range in both directions, so a sprite shows its whole texture.
  instance.uv_rectangle = maths::V4f32{0.0f, 0.0f, 1.0f, 1.0f};
  instance.texture_index = sprite.texture_index;
  return instance;
}

// ---- SpriteManager --------------------------------------------------------------------------

SpriteManager::SpriteManager(std::pmr::memory_resource& allocator)
    : sprites(&allocator), sprite_instances(&allocator) {}

Result<SpriteManager> SpriteManager::create(std::pmr::memory_resource& allocator, std::uint32_t smiley_texture_index,
                                            std::uint32_t frowney_texture_index) {
  SpriteManager manager(allocator);
  // Reserving up front puts the one allocation under catch_oom, so the push_back in the loop has
  // no growth to fail.
  TRY(catch_oom([&] { manager.sprites.reserve(sprite_count); }));

  // The order of draws below is part of the result: adding, removing or swapping one changes the
  // values that follow, for this sprite and the later ones.
  Xoshiro256 random(sprite_generator_state);
  constexpr float pi = 3.1415927f;
  for (std::size_t i = 0; i < sprite_count; ++i) {
    Sprite sprite{};
    const float r1 = draw_float(random);
    // Maps [0, 1) to [-1, 1) and then halves it, so centres start in the middle half of each axis:
    // a draw of 0.75 gives 0.25.
    sprite.position.x = ((r1 + r1) + (-1.0f)) * 0.5f;
    const float r2 = draw_float(random);
    sprite.position.y = ((r2 + r2) + (-1.0f)) * 0.5f;
    const float r3 = draw_float(random);
    // Sides run from about 0.1 to 0.2, so a sprite starting at most 0.5 from the centre begins
    // well inside the edges.
    sprite.scale.x = r3 * 0.1f + 0.1f;
    sprite.scale.y = sprite.scale.x;
    const float r4 = draw_float(random);
    sprite.rotation = (r4 + r4) * pi;
    const float r5 = draw_float(random);
    const float vx = (r5 + r5) + (-1.0f);
    const float r6 = draw_float(random);
    const float vy = (r6 + r6) + (-1.0f);
    // Dividing by the length leaves only the direction, so sprites share a speed of 0.001 per
    // frame: (0.6, 0.8) becomes (0.0006, 0.0008).
    const float inverse_length = 1.0f / std::sqrt(vx * vx + vy * vy);
    sprite.velocity.x = vx * inverse_length * 0.001f;
    sprite.velocity.y = vy * inverse_length * 0.001f;
    const bool frowney = (random.next() >> 63) != 0;
    sprite.texture_index = frowney ? frowney_texture_index : smiley_texture_index;
    manager.sprites.push_back(sprite);  // within the reserved capacity
  }
  return manager;
}

Result<> SpriteManager::update() {
  for (Sprite& sprite : sprites) {
    sprite.rotation += 0.001f;
    sprite.position.x += sprite.velocity.x;
    sprite.position.y += sprite.velocity.y;
    // Only the velocity turns; the position is left past the edge for one frame.
    if (sprite.position.x + sprite.scale.x * 0.5f > 1.0f || sprite.position.x - sprite.scale.x * 0.5f < -1.0f) {
      // The test uses the unrotated half side: with scale 0.2, a centre at 0.9005 reaches 1.0005
      // and turns back. The reversed step has the same size, so the next frame undoes the
      // overshoot.
      sprite.velocity.x = -sprite.velocity.x;
    }
    if (sprite.position.y + sprite.scale.y * 0.5f > 1.0f || sprite.position.y - sprite.scale.y * 0.5f < -1.0f) {
      sprite.velocity.y = -sprite.velocity.y;
    }
  }
  sprite_instances.clear();
  // By now the sprites have moved, so a failure here leaves them advanced and the instance list
  // empty. After one success the capacity is enough for later frames.
  TRY(catch_oom([&] { sprite_instances.reserve(sprites.size()); }));
  for (const Sprite& sprite : sprites) sprite_instances.push_back(sprite_instance(sprite));
  return {};
}

}  // namespace vell::sprite_manager
