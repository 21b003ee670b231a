#version 460
#extension GL_EXT_nonuniform_qualifier : require
// Sprite fragment shader: the sprite's texture through the nearest sampler.

// Image indices are flat, one per primitive, so they vary within a draw: nonuniformEXT.
layout(set = 0, binding = 0) uniform texture2D images[16536];
layout(set = 0, binding = 1) uniform sampler samplers[2];  // 0 nearest, 1 linear

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in uint in_texture_index;

layout(location = 0) out vec4 out_colour;

void main() {
  out_colour = texture(sampler2D(images[nonuniformEXT(in_texture_index)], samplers[0]), in_uv);
}
