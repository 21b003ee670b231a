#version 460
// Sprite vertex shader. No draw uses the sprite pipeline yet; this reads one SpriteInstance
// per instance through a device address in the first 8 push-constant bytes.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference2 : require
#extension GL_EXT_scalar_block_layout : require

struct SpriteInstance {
  mat4 transform;      // 0-63
  vec4 uv_rectangle;   // 64-79: u0, v0, u1, v1
  uint texture_index;  // 80-83
  uint reserved[3];    // 84-95
};

layout(buffer_reference, scalar, buffer_reference_align = 16) readonly buffer SpriteInstances {
  SpriteInstance instances[];
};

layout(push_constant, scalar) uniform SpritePushConstants {
  SpriteInstances instance_buffer;
} pc;

layout(location = 0) out vec2 out_uv;
layout(location = 1) flat out uint out_texture_index;

const vec2 CORNERS[4] = vec2[4](vec2(-0.5, -0.5), vec2(-0.5, 0.5), vec2(0.5, -0.5), vec2(0.5, 0.5));

void main() {
  SpriteInstance instance = pc.instance_buffer.instances[gl_InstanceIndex];
  vec2 corner = CORNERS[gl_VertexIndex & 3];
  gl_Position = instance.transform * vec4(corner, 0.0, 1.0);
  out_uv = mix(instance.uv_rectangle.xy, instance.uv_rectangle.zw, corner + 0.5);
  out_texture_index = instance.texture_index;
}
