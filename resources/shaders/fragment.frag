#version 460
#extension GL_EXT_nonuniform_qualifier : require
// Mesh fragment shader: texture (linear sampler) times vertex colour, lit by a light at the
// eye so whatever the camera looks at straight on keeps its full colour.

// Image indices are flat, one per primitive, so they vary within a draw: nonuniformEXT.
layout(set = 0, binding = 0) uniform texture2D images[16536];
layout(set = 0, binding = 1) uniform sampler samplers[2];  // 0 nearest, 1 linear

layout(location = 0) in vec2 in_uv;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec4 in_colour;
layout(location = 3) in vec3 in_to_camera;
layout(location = 4) flat in uint in_image_index;

layout(location = 0) out vec4 out_colour;

const float AMBIENT = 0.55;

void main() {
  vec4 texel = texture(sampler2D(images[nonuniformEXT(in_image_index)], samplers[1]), in_uv);
  float light = 1.0;
  // A mesh without usable normals is drawn unlit rather than black.
  if (dot(in_normal, in_normal) > 1e-12 && dot(in_to_camera, in_to_camera) > 1e-12) {
    float facing = max(dot(normalize(in_normal), normalize(in_to_camera)), 0.0);
    light = AMBIENT + (1.0 - AMBIENT) * facing;
  }
  vec4 colour = texel * in_colour;
  out_colour = vec4(colour.rgb * light, colour.a);
}
