#version 460
#extension GL_EXT_nonuniform_qualifier : require
// UI fragment shader: clip in window pixels, then a flat colour or a glyph whose coverage
// (the red channel of the one-byte atlas) scales the colour's alpha.

// Image indices are flat, one per primitive, so they vary within a draw: nonuniformEXT.
layout(set = 0, binding = 0) uniform texture2D images[16536];
layout(set = 0, binding = 1) uniform sampler samplers[2];  // 0 nearest, 1 linear

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in vec4 in_colour;
layout(location = 2) flat in vec4 in_clip_rectangle;  // x0, x1, y0, y1
layout(location = 3) flat in uint in_texture_index;
layout(location = 4) flat in uint in_mode;

layout(location = 0) out vec4 out_colour;

const uint MODE_GLYPH = 1u;

void main() {
  vec2 p = gl_FragCoord.xy;  // pixel centres, y down, like the clip rectangle
  if (p.x < in_clip_rectangle.x || p.x >= in_clip_rectangle.y || p.y < in_clip_rectangle.z ||
      p.y >= in_clip_rectangle.w) {
    discard;
  }
  if (in_mode == MODE_GLYPH) {
    // Nearest: glyphs are placed texel for pixel, and a neighbour in the atlas must not bleed
    // in. One mip level only, so an explicit LOD needs no derivatives after the discard.
    float coverage = textureLod(sampler2D(images[nonuniformEXT(in_texture_index)], samplers[0]), in_uv, 0.0).r;
    out_colour = vec4(in_colour.rgb, in_colour.a * coverage);
  } else {
    out_colour = in_colour;
  }
}
