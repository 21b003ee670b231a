#pragma once
// The first-person camera and the block of matrices it hands to the mesh shaders.
//
//   Camera camera = Camera::create();                 // start values
//   on mouse motion:   camera.pan(yrel * 0.002f, xrel * 0.002f);
//   on a size change:  camera.set_aspect_ratio(w / h);  // rebuilds the projection
//   each frame:        camera.apply_local_movement(local_movement_from_held_keys(keys));
//                      const CameraConstants& constants = camera.update_gpu_constants();
//
// Movement is per frame, not per unit of time. Pitch never moves the camera up or down.

#include <cstddef>

#include "maths.hpp"

namespace vell::input_manager {
class InputManager;
}

namespace vell::camera {

// Pushed to the mesh shaders as it is: projection, view, position, 4 bytes of nothing.
struct CameraConstants {
  maths::M4f32 projection;      // column 0 first, each column x, y, z, w
  maths::M4f32 view;            // same layout
  maths::PackedV3f32 position;  // world units
  float unused = 0;             // never written by the program; carries no meaning
};

static_assert(sizeof(CameraConstants) == 144);
static_assert(offsetof(CameraConstants, projection) == 0 && offsetof(CameraConstants, view) == 64 &&
              offsetof(CameraConstants, position) == 128);

inline constexpr float pitch_limit_radians = 1.5457964f;  // pi/2 - 0.025: never straight up or down
inline constexpr float two_pi = 6.2831855f;
inline constexpr float near_plane = 0.1f;
inline constexpr float far_plane = 100.0f;

struct Camera {
  maths::V3f32 position;
  maths::V3f32 forward;  // unit view direction
  CameraConstants gpu_constants;
  float pitch_radians;  // positive looks down, within +-pitch_limit_radians
  float yaw_radians;    // positive turns right, within (-2pi, 2pi)
  float fov_radians;    // vertical, fixed
  float aspect_ratio;   // width / height

  // At (0, 1.75, 1) looking along -z, with the projection for 800 x 600.
  static Camera create() noexcept;

  void pan(float around_local_x_radians, float around_local_y_radians) noexcept;
  // `local_movement` in the camera's horizontal frame: x right, y up, -z forward.
  void apply_local_movement(maths::V3f32 local_movement) noexcept;
  void set_aspect_ratio(float aspect) noexcept;
  // Rebuilds gpu_constants.projection from fov_radians and aspect_ratio.
  void update_projection() noexcept;
  // Computes gpu_constants.view and .position for this frame from position and forward.
  const CameraConstants& update_gpu_constants() noexcept;
};

maths::M4f32 projection_matrix(float fov_radians, float aspect_ratio) noexcept;
maths::M4f32 view_matrix(maths::V3f32 position, maths::V3f32 forward) noexcept;

// The per-frame movement of the held camera keys: w s a d q e, scaled by 0.03 with left
// Shift held, else 0.01. Opposite keys cancel; the sum is not normalised.
maths::V3f32 local_movement_from_held_keys(const input_manager::InputManager& keys) noexcept;

}  // namespace vell::camera
