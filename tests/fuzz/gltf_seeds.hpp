#pragma once
// The glTF seed documents of our own, shared by the seed generator and the test that keeps
// them valid files (mutations should start from documents a reader must accept).
//   small_model()     a textured quad, and an untextured primitive with normalized byte
//                     texture coordinates and no indices
//   small_tile_set()  the sixteen tile nodes over small quads sharing one texture, and a node
//                     that is no tile

#include <cstdint>
#include <string>

#include "gltf_writer.hpp"

namespace vell::fuzz::gltf_seeds {

inline vell::tools::RgbaImage checker(std::uint32_t size) {
  vell::tools::RgbaImage image{size, size, {}};
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::uint8_t v = (x + y) % 2 == 0 ? 230 : 40;
      image.pixels.insert(image.pixels.end(), {v, v, static_cast<std::uint8_t>(255 - v), 255});
    }
  return image;
}

// A quad of two triangles; `index_bits` 16 or 32.
inline vell::tools::PrimitiveDesc quad(vell::tools::GltfWriter& w, int material, int index_bits, float z) {
  const float positions[] = {0, 0, z, 1, 0, z, 1, 1, z, 0, 1, z};
  const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  const float uvs[] = {0, 1, 1, 1, 1, 0, 0, 0};
  const std::uint32_t indices32[] = {0, 1, 2, 0, 2, 3};
  const std::uint16_t indices16[] = {0, 1, 2, 0, 2, 3};
  const int indices = index_bits == 16 ? w.add_accessor_u16(indices16) : w.add_accessor_u32(indices32);
  return vell::tools::PrimitiveDesc{{{"POSITION", w.add_accessor_f32(positions, 3)},
                                     {"NORMAL", w.add_accessor_f32(normals, 3)},
                                     {"TEXCOORD_0", w.add_accessor_f32(uvs, 2)}},
                                    indices,
                                    material};
}

// The same quad unindexed, as six vertices, with normalized byte texture coordinates: two
// bytes an element, each padded to four, as vertex data must be.
inline vell::tools::PrimitiveDesc unindexed_byte_uv_quad(vell::tools::GltfWriter& w, int material, float z) {
  const float positions[] = {0, 0, z, 1, 0, z, 1, 1, z, 0, 0, z, 1, 1, z, 0, 1, z};
  const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  // (u, v, pad, pad) a vertex.
  const std::uint8_t byte_uvs[] = {0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0};
  const int uv_view = w.add_buffer_view(byte_uvs, 34962, 4);
  return vell::tools::PrimitiveDesc{{{"POSITION", w.add_accessor_f32(positions, 3)},
                                     {"NORMAL", w.add_accessor_f32(normals, 3)},
                                     {"TEXCOORD_0", w.add_accessor(uv_view, 5121, 6, "VEC2", 0, true)}},
                                    -1,
                                    material};
}

inline vell::tools::GltfWriter small_model() {
  vell::tools::GltfWriter w;
  const int material = w.add_material("checker", w.add_texture(w.add_image_png(checker(2), "checker"), "checker"));
  const int untextured = w.add_material("plain", -1, {0.5f, 0.25f, 1, 1});
  const vell::tools::PrimitiveDesc second = unindexed_byte_uv_quad(w, untextured, 1);
  w.add_node("model", w.add_mesh("model", {quad(w, material, 16, 0), second}));
  w.add_node("empty", -1);
  return w;
}

inline vell::tools::GltfWriter small_tile_set() {
  vell::tools::GltfWriter w;
  const int material = w.add_material("iron", w.add_texture(w.add_image_png(checker(4), "iron"), "iron"));
  for (int i = 0; i < 16; ++i) {
    const std::string name = "tile_" + std::to_string(i);
    w.add_node(name, w.add_mesh(name, {quad(w, material, i % 2 == 0 ? 16 : 32, static_cast<float>(i))}));
  }
  w.add_node("floor", w.add_mesh("floor", {quad(w, material, 16, -1)}));
  return w;
}

}  // namespace vell::fuzz::gltf_seeds
