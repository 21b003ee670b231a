/*
 * Checks the camera's start values, the matrices it hands to the shaders, its turning limits and
 * its movement from held keys. pan() takes pitch first and yaw second and updates forward at once;
 * apply_local_movement() shifts the position according to the yaw; update_gpu_constants() then
 * returns the block with the view and position. Values are compared exactly where single-precision
 * results are fixed, and with a tolerance where sines, cosines or long sums round. The movement
 * tests go through a real InputManager, so they cover the path from key press to position.
 */
#include "camera.hpp"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include <SDL2/SDL_keycode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "allocator.hpp"
#include "input_manager.hpp"

using namespace vell;
using maths::M4f32;
using maths::V3f32;
using maths::V4f32;

namespace {

// The block as the shaders read it: 36 little-endian floats.
struct RawConstants {
  // As the tests index it: 0 to 15 the projection, 16 to 31 the view, both column by column, and
  // 32 to 34 the position.
  float f[36];
};
// Copies 36 * 4 = 144 bytes, so CameraConstants must be at least that large. Copying avoids
// reading the struct through a pointer of another type.
RawConstants raw(const camera::CameraConstants& c) {
  RawConstants r{};
  std::memcpy(r.f, &c, sizeof r.f);
  return r;
}

// The column-major matrix times (v, 1), the way a shader applies the view matrix.
V4f32 apply(const M4f32& m, V3f32 v) {
  const V4f32 c[4] = {m.c0, m.c1, m.c2, m.c3};
  // Row i takes component i of each column. The fourth column is added unscaled because the
  // vector's w is 1.
  auto row = [&](int i) {
    auto at = [&](const V4f32& col) { return i == 0 ? col.x : i == 1 ? col.y : i == 2 ? col.z : col.w; };
    return at(c[0]) * v.x + at(c[1]) * v.y + at(c[2]) * v.z + at(c[3]);
  };
  return {row(0), row(1), row(2), row(3)};
}

TEST(Camera, StartValuesProjectionAndView) {
  camera::Camera cam = camera::Camera::create();
  EXPECT_EQ(cam.position.x, 0.0f);
  EXPECT_EQ(cam.position.y, 1.75f);
  EXPECT_EQ(cam.position.z, 1.0f);
  EXPECT_EQ(cam.forward.z, -1.0f);
  EXPECT_EQ(cam.aspect_ratio, 1.3333334f);
  EXPECT_EQ(cam.fov_radians, 1.91986f);

  const RawConstants r = raw(cam.update_gpu_constants());
  // Exactly the single-precision results of the formulas, which print as the decimals the
  // camera's definition gives (0.5251569 is f / 1.3333334 rounded for print, not a float literal).
  const float f = 0.70020914f;
  // Listed column by column. f is 1 / tan(1.91986 / 2), and -f flips y for Vulkan's downward clip
  // space. With near 0.1 and far 100, a point at z = -0.1 gets depth 0 and one at z = -100 gets
  // clip z 100 over w 100, depth 1.
  const float projection[16] = {f / 1.3333334f,
                                0,
                                0,
                                0,
                                0,
                                -f,
                                0,
                                0,
                                0,
                                0,
                                100.0f / (0.1f - 100.0f),
                                -1,
                                0,
                                0,
                                0.1f * 100.0f / (0.1f - 100.0f),
                                0};
  EXPECT_EQ(fmt::format("{:.7}", projection[0]), "0.5251569");
  EXPECT_EQ(fmt::format("{:.7}", projection[10]), "-1.001001");
  // With no input the view is a translation by (0, -1.75, -1).
  const float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1.75f, -1, 1};
  // EXPECT_EQ compares floats by value, so a negative zero in either matrix still matches 0.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.f[i], projection[i]);
    EXPECT_EQ(r.f[16 + i], view[i]);
  }
  EXPECT_EQ(r.f[32], 0.0f);
  EXPECT_EQ(r.f[33], 1.75f);
  EXPECT_EQ(r.f[34], 1.0f);
}

TEST(Camera, ResizeRebuildsOnlyTheFirstColumn) {
  camera::Camera cam = camera::Camera::create();
  const RawConstants before = raw(cam.gpu_constants);
  cam.set_aspect_ratio(1600.0f / 900.0f);
  EXPECT_EQ(cam.aspect_ratio, 1.7777778f);
  // Read without update_gpu_constants(): set_aspect_ratio() itself must write the new projection
  // into the block.
  const RawConstants after = raw(cam.gpu_constants);
  // 0.70020914 / 1.7777778.
  EXPECT_EQ(after.f[0], 0.39386764f);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(after.f[i], before.f[i]) << i;
}

TEST(Camera, PitchIsClampedAndYawStaysWithinATurn) {
  camera::Camera cam = camera::Camera::create();
  cam.pan(10000 * 0.002f, 0);  // mouse down 10,000 pixels
  // The 20 radians asked for stop at about pi/2 - 0.025, just short of looking straight down.
  EXPECT_EQ(cam.pitch_radians, 1.5457964f);
  EXPECT_LT(cam.forward.y, 0.0f);  // looking down
  cam.pan(-40000 * 0.002f, 0);
  EXPECT_EQ(cam.pitch_radians, -1.5457964f);

  // The steps add up to 900 radians one way and then 1300 the other, starting from the yaw the
  // first run left, so both ends of the range are passed many times.
  for (float step : {0.9f, -1.3f}) {
    for (int i = 0; i < 1000; ++i) {
      cam.pan(0, step);
      ASSERT_GT(cam.yaw_radians, -camera::two_pi);
      ASSERT_LT(cam.yaw_radians, camera::two_pi);
    }
  }
}

TEST(Camera, PanPointsForwardByYawAndPitch) {
  struct Case {
    float x, y;  // pan arguments from the start
  };
  // The pitches lie inside the clamp and the yaws within one turn, so pan() keeps the arguments as
  // they are and the formulas below can use them directly.
  for (Case c : {Case{0, 0.5f}, Case{0.3f, 0}, Case{-0.7f, 2.0f}, Case{1.2f, -3.0f}}) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    camera::Camera cam = camera::Camera::create();
    cam.pan(c.x, c.y);
    const float yaw = c.y, pitch = c.x;
    // From the start direction (0, 0, -1), a yaw of 0.5 alone gives about (0.479, 0, -0.878), and
    // a pitch of 0.3 alone about (0, -0.296, -0.955).
    EXPECT_NEAR(cam.forward.x, std::sin(yaw) * std::cos(pitch), 1e-6f);
    EXPECT_NEAR(cam.forward.y, -std::sin(pitch), 1e-6f);
    EXPECT_NEAR(cam.forward.z, -std::cos(yaw) * std::cos(pitch), 1e-6f);
  }
  camera::Camera cam = camera::Camera::create();
  cam.pan(0, 0.5f);
  EXPECT_GT(cam.forward.x, 0.0f);  // positive yaw turns right
}

TEST(Camera, ViewPutsTheEyeAtTheOriginLookingAlongMinusZ) {
  camera::Camera cam = camera::Camera::create();
  cam.pan(0.4f, 2.5f);
  // Moves away from the start, so that the view has to combine a rotation with a new position. The
  // turn comes first because the movement follows the yaw.
  cam.apply_local_movement({0.3f, -0.2f, -1.5f});
  const camera::CameraConstants& c = cam.update_gpu_constants();
  const V4f32 eye = apply(c.view, cam.position);
  EXPECT_NEAR(eye.x, 0, 1e-5f);
  EXPECT_NEAR(eye.y, 0, 1e-5f);
  EXPECT_NEAR(eye.z, 0, 1e-5f);
  EXPECT_EQ(eye.w, 1.0f);
  // One unit along forward must land at exactly that distance on -z, so the view may rotate but
  // not scale.
  const V4f32 ahead = apply(c.view, cam.position.add(cam.forward));
  EXPECT_NEAR(ahead.x, 0, 1e-5f);
  EXPECT_NEAR(ahead.y, 0, 1e-5f);
  EXPECT_NEAR(ahead.z, -1, 1e-5f);
  // Up in the world stays up on screen (before the projection's flip).
  const V4f32 above = apply(c.view, cam.position.add({0, 1, 0}));
  EXPECT_GT(above.y, 0.0f);
  EXPECT_EQ(c.position.x, cam.position.x);
  EXPECT_EQ(c.position.z, cam.position.z);
}

class CameraMovement : public testing::Test {
 protected:
  // Declared before keys, which is built from it, and so destroyed after it.
  GeneralPurposeAllocator gpa;
  input_manager::InputManager keys = input_manager::InputManager::create(gpa);

  void hold(std::initializer_list<SDL_Keycode> held) {
    // A failed ASSERT only returns from hold(); the calling test would carry on with fewer keys
    // held.
    for (SDL_Keycode k : held) ASSERT_TRUE(keys.key_pushed(k).has_value());
  }
};

TEST_F(CameraMovement, HeldKeysGiveTheLocalMovement) {
  struct Case {
    std::initializer_list<SDL_Keycode> held;
    V3f32 expected;
  };
  // Each key adds 0.01 per call along its axis, left Shift triples that, and opposite keys cancel.
  // W with E keeps both full steps, a length of about 0.0141.
  const Case cases[] = {
      {{}, {0, 0, 0}},
      {{SDLK_w}, {0, 0, -0.01f}},
      {{SDLK_s}, {0, 0, 0.01f}},
      {{SDLK_a}, {-0.01f, 0, 0}},
      {{SDLK_d}, {0.01f, 0, 0}},
      {{SDLK_q}, {0, -0.01f, 0}},
      {{SDLK_e}, {0, 0.01f, 0}},
      {{SDLK_w, SDLK_LSHIFT}, {0, 0, -0.03f}},
      {{SDLK_w, SDLK_RSHIFT}, {0, 0, -0.01f}},  // only the left Shift counts
      {{SDLK_w, SDLK_s}, {0, 0, 0}},
      {{SDLK_w, SDLK_e}, {0, 0.01f, -0.01f}},  // not normalised
      {{SDLK_x, SDLK_SPACE}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A new manager holds no keys, so those of the previous case don't carry over.
    keys = input_manager::InputManager::create(gpa);
    hold(c.held);
    const V3f32 m = camera::local_movement_from_held_keys(keys);
    SCOPED_TRACE(testing::Message() << "held " << c.held.size());
    EXPECT_FLOAT_EQ(m.x, c.expected.x);
    EXPECT_FLOAT_EQ(m.y, c.expected.y);
    EXPECT_FLOAT_EQ(m.z, c.expected.z);
  }
}

TEST_F(CameraMovement, HundredFramesOfForwardMoveAboutOneUnitAlongTheView) {
  struct Case {
    std::initializer_list<SDL_Keycode> held;
    float yaw;
    float distance;
  };
  for (const Case& c :
       {Case{{SDLK_w}, 0.0f, 1.0f}, Case{{SDLK_w, SDLK_LSHIFT}, 1.5707964f, 3.0f}, Case{{SDLK_w}, -2.0f, 1.0f}}) {
    keys = input_manager::InputManager::create(gpa);
    hold(c.held);
    camera::Camera cam = camera::Camera::create();
    cam.pan(0.6f, c.yaw);  // pitch must not make the camera climb or sink
    const V3f32 start = cam.position;
    // Key events came only once, in hold(); the keys count as held for all 100 frames. That gives
    // 100 * 0.01 = 1 unit, or 3 with Shift.
    for (int i = 0; i < 100; ++i) cam.apply_local_movement(camera::local_movement_from_held_keys(keys));
    // Pitch is left out on purpose: at 0.6 radians the ground distance stays whole instead of
    // shrinking to cos(0.6), about 0.83 of it. In the Shift case a quarter turn sends the 3 units
    // along +x.
    EXPECT_NEAR(cam.position.x - start.x, std::sin(c.yaw) * c.distance, 1e-4f);
    EXPECT_EQ(cam.position.y, start.y);
    EXPECT_NEAR(cam.position.z - start.z, -std::cos(c.yaw) * c.distance, 1e-4f);
  }
}

TEST_F(CameraMovement, DownMovesStraightDownWhateverThePitch) {
  hold({SDLK_q});
  camera::Camera cam = camera::Camera::create();
  cam.pan(-1.0f, 0.8f);
  const V3f32 start = cam.position;
  for (int i = 0; i < 10; ++i) cam.apply_local_movement(camera::local_movement_from_held_keys(keys));
  // Exact, because the local movement has no x or z part; y is the sum of ten rounded steps of
  // 0.01 and needs a tolerance.
  EXPECT_EQ(cam.position.x, start.x);
  EXPECT_EQ(cam.position.z, start.z);
  EXPECT_NEAR(cam.position.y, start.y - 0.1f, 1e-5f);
}

}  // namespace
