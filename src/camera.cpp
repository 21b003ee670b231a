/*
 * Turns mouse angles and held keys into the view and projection matrices for the shaders. pan
 * changes the angles and derives forward from them, while local movement is rotated by yaw and
 * added to position. Neither touches the constants: update_gpu_constants must follow for the view
 * to catch up, and the projection changes only through update_projection.
 */
#include "camera.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <SDL2/SDL_keycode.h>

#include "input_manager.hpp"

namespace vell::camera {

using maths::M3f32;
using maths::M4f32;
using maths::V3f32;
using maths::V4f32;

namespace {
V3f32 cross(V3f32 a, V3f32 b) noexcept { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
}  // namespace

Camera Camera::create() noexcept {
  Camera camera{
      .position = {0.0f, 1.75f, 1.0f},
      .forward = {0.0f, 0.0f, -1.0f},
      .gpu_constants = {},
      .pitch_radians = 0.0f,
      .yaw_radians = 0.0f,
      .fov_radians = 1.91986f,
      .aspect_ratio = 800.0f / 600.0f,
  };
  camera.update_projection();
  camera.update_gpu_constants();
  return camera;
}

void Camera::pan(float around_local_x_radians, float around_local_y_radians) noexcept {
  // fmod keeps the sign, so left turns stay negative; wrapping stops a growing angle from losing
  // float precision.
  yaw_radians = std::fmod(yaw_radians + around_local_y_radians, two_pi);
  pitch_radians = std::clamp(pitch_radians + around_local_x_radians, -pitch_limit_radians, pitch_limit_radians);
  const V4f32 ahead{0.0f, 0.0f, -1.0f, 0.0f};
  // Pitch is applied before yaw, so the tilt is about the camera's own sideways axis whichever way
  // it faces. Starting from the fixed -z direction each time keeps rounding errors from building
  // up in forward.
  const V4f32 turned = M4f32::rotation_y(yaw_radians).mult_V4f32(M4f32::rotation_x(pitch_radians).mult_V4f32(ahead));
  forward = V3f32{turned.x, turned.y, turned.z}.normalise();
}

void Camera::apply_local_movement(V3f32 local_movement) noexcept {
  position = position.add(M3f32::rotation_y(yaw_radians).mult_V3f32(local_movement));
}

void Camera::set_aspect_ratio(float aspect) noexcept {
  aspect_ratio = aspect;
  update_projection();
}

void Camera::update_projection() noexcept { gpu_constants.projection = projection_matrix(fov_radians, aspect_ratio); }

const CameraConstants& Camera::update_gpu_constants() noexcept {
  gpu_constants.view = view_matrix(position, forward);
  gpu_constants.position = position;
  return gpu_constants;
}

// Looking along -z, w becomes -z, and depth runs from 0 at the near plane to 1 at the far plane.
// The negated f flips y because Vulkan's clip space points down. The aspect ratio must not be
// zero.
M4f32 projection_matrix(float fov_radians, float aspect_ratio) noexcept {
  const float f = 1.0f / std::tan(fov_radians / 2.0f);
  return {
      {f / aspect_ratio, 0.0f, 0.0f, 0.0f},
      {0.0f, -f, 0.0f, 0.0f},
      {0.0f, 0.0f, far_plane / (near_plane - far_plane), -1.0f},
      {0.0f, 0.0f, near_plane * far_plane / (near_plane - far_plane), 0.0f},
  };
}

M4f32 view_matrix(V3f32 position, V3f32 forward) noexcept {
  const V3f32 f = forward.normalise();
  // Needs a forward that isn't vertical, or this cross product is zero and has no direction; the
  // pitch limit in pan ensures that.
  const V3f32 s = cross(f, V3f32{0.0f, 1.0f, 0.0f}).normalise();
  const V3f32 u = cross(s, f);
  // The last column moves the camera to the origin: from the start position (0, 1.75, 1) it is (0,
  // -1.75, -1, 1).
  return {
      {s.x, u.x, -f.x, 0.0f},
      {s.y, u.y, -f.y, 0.0f},
      {s.z, u.z, -f.z, 0.0f},
      {-s.dot(position), -u.dot(position), f.dot(position), 1.0f},
  };
}

V3f32 local_movement_from_held_keys(const input_manager::InputManager& keys) noexcept {
  struct Binding {
    SDL_Keycode key;
    V3f32 direction;
  };
  static constexpr std::array<Binding, 6> bindings{{
      {SDLK_w, {0, 0, -1}},
      {SDLK_s, {0, 0, 1}},
      {SDLK_a, {-1, 0, 0}},
      {SDLK_d, {1, 0, 0}},
      {SDLK_q, {0, -1, 0}},
      {SDLK_e, {0, 1, 0}},
  }};
  // Only the left Shift counts.
  const float movement_scale = keys.is_held(SDLK_LSHIFT) ? 0.03f : 0.01f;
  V3f32 movement{0, 0, 0};
  for (const Binding& binding : bindings) {
    // W and D together give (0.01, 0, -0.01), so diagonal movement is about 1.4 times as fast.
    if (keys.is_held(binding.key)) movement = movement.add(binding.direction.mult_s(movement_scale));
  }
  return movement;
}

}  // namespace vell::camera
