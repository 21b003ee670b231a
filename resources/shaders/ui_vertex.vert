#version 460
// UI vertex shader: one rectangle per instance from a 4-vertex strip. The record's transform
// maps the square with corners (+-0.5, +-0.5) onto the element's placement in device
// coordinates (y down), so nothing else is scaled here.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference2 : require
#extension GL_EXT_scalar_block_layout : require

struct UiElementInstance {
  mat4 transform;       // 0-63, column-major
  vec4 uv_rectangle;    // 64-79: u0, u1, v0, v1
  vec4 colour;          // 80-95
  vec4 clip_rectangle;  // 96-111: x0, x1, y0, y1 in window pixels
  uint texture_index;   // 112-115
  uint mode;            // 116-119: 0 colour, 1 glyph
  uint padding[2];      // 120-127
};

layout(buffer_reference, scalar, buffer_reference_align = 16) readonly buffer UiElementInstances {
  UiElementInstance instances[];
};

layout(push_constant, scalar) uniform UiPushConstants {
  UiElementInstances instance_buffer;  // 0-7
  float aspect_ratio;  // 8-11; placements arrive in device coordinates, so unused here
} pc;

layout(location = 0) out vec2 out_uv;
layout(location = 1) flat out vec4 out_colour;
layout(location = 2) flat out vec4 out_clip_rectangle;
layout(location = 3) flat out uint out_texture_index;
layout(location = 4) flat out uint out_mode;

// Top-left, bottom-left, top-right, bottom-right: with y down both strip triangles wind
// counter-clockwise on screen, the pipelines' front face.
const vec2 CORNERS[4] = vec2[4](vec2(-0.5, -0.5), vec2(-0.5, 0.5), vec2(0.5, -0.5), vec2(0.5, 0.5));

void main() {
  UiElementInstance instance = pc.instance_buffer.instances[gl_InstanceIndex];
  vec2 corner = CORNERS[gl_VertexIndex & 3];
  gl_Position = instance.transform * vec4(corner, 0.0, 1.0);
  vec4 uv = instance.uv_rectangle;
  out_uv = vec2(corner.x < 0.0 ? uv.x : uv.y, corner.y < 0.0 ? uv.z : uv.w);
  out_colour = instance.colour;
  out_clip_rectangle = instance.clip_rectangle;
  out_texture_index = instance.texture_index;
  out_mode = instance.mode;
}
