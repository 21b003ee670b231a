#version 460
// Mesh vertex shader: no vertex input; the vertex record is fetched through the device
// address pushed with each mesh, at address + 64 * index.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference2 : require
#extension GL_EXT_scalar_block_layout : require

struct GpuMeshVertex {
  vec3 position;     // bytes 0-11
  float uv_x;        // 12-15
  vec3 normal;       // 16-27
  float uv_y;        // 28-31
  vec4 colour;       // 32-47
  uint image_index;  // 48-51, element of the bindless image array
  uint reserved[3];  // 52-63
};

layout(buffer_reference, scalar, buffer_reference_align = 16) readonly buffer GpuMeshVertices {
  GpuMeshVertex vertices[];
};

// 160 bytes; the camera block sits at 8 (packed: the position takes exactly 12 bytes).
layout(push_constant, scalar) uniform MeshPushConstants {
  GpuMeshVertices vertex_buffer;  // 0-7
  mat4 projection;                // 8-71
  mat4 view;                      // 72-135
  vec3 camera_position;           // 136-147; 148-159 are never read
} pc;

layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec3 out_normal;
layout(location = 2) out vec4 out_colour;
layout(location = 3) out vec3 out_to_camera;
layout(location = 4) flat out uint out_image_index;

void main() {
  GpuMeshVertex v = pc.vertex_buffer.vertices[gl_VertexIndex];
  gl_Position = pc.projection * pc.view * vec4(v.position, 1.0);
  out_uv = vec2(v.uv_x, v.uv_y);
  out_normal = v.normal;
  out_colour = v.colour;
  out_to_camera = pc.camera_position - v.position;
  out_image_index = v.image_index;
}
