#pragma once
// A small GLB writer for our generated models and the loader's test fixtures.
//
// The document is an nlohmann::ordered_json, so keys come out in the order they were set;
// helpers append data to the one binary buffer (buffer 0) and add the matching buffer views,
// accessors, images, textures, materials, meshes and nodes. Callers may edit `json` freely
// afterwards (tests break references on purpose). Nothing here validates.
//
//   GltfWriter w;
//   auto pos = w.add_accessor_f32(positions, 3);  ...
//   w.write_glb(path);
// Images are embedded as PNG (encoded by FreeImage) in buffer views.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vell::tools {

using OrderedJson = nlohmann::ordered_json;

// 8-bit RGBA, top row first.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 4 * width * height
};

// PNG bytes of an image (empty on failure).
std::vector<std::uint8_t> encode_png(const RgbaImage& image);
bool write_file(const std::string& path, std::span<const std::uint8_t> bytes);
bool write_png(const std::string& path, const RgbaImage& image);

struct Attribute {
  std::string name;  // "POSITION", "TEXCOORD_0", ...
  int accessor;
};

struct PrimitiveDesc {
  std::vector<Attribute> attributes;  // written in this order
  int indices = -1;                   // -1: no "indices" key
  int material = -1;                  // -1: no "material" key
};

class GltfWriter {
 public:
  GltfWriter();

  OrderedJson json;
  std::vector<std::uint8_t> bin;  // contents of buffer 0

  // Appends bytes at a 4-byte aligned offset of buffer 0 and adds a view of them.
  int add_buffer_view(std::span<const std::uint8_t> bytes, int target = 0, int byte_stride = 0);
  // Float accessor of `components` per element ("SCALAR", "VEC2", "VEC3", "VEC4").
  int add_accessor_f32(std::span<const float> values, int components);
  int add_accessor_u32(std::span<const std::uint32_t> values);
  int add_accessor_u16(std::span<const std::uint16_t> values);
  // Accessor over an existing view, fully described by the caller.
  int add_accessor(int buffer_view, int component_type, std::size_t count, std::string_view type,
                   std::size_t byte_offset = 0, bool normalized = false);

  int add_image_png(const RgbaImage& image, std::string_view name = {});
  int add_texture(int image, std::string_view name = {});
  // texture -1: no base colour texture. Empty name: no "name" key.
  int add_material(std::string_view name, int texture, const float (&base_colour)[4] = {1, 1, 1, 1});
  int add_mesh(std::string_view name, const std::vector<PrimitiveDesc>& primitives);
  int add_node(std::string_view name, int mesh, const float (&translation)[3] = {0, 0, 0});

  // Fills buffers[0] (byteLength of bin), the scene and "asset" (written first).
  std::vector<std::uint8_t> glb() const;
  // JSON form; buffer 0 gets `buffer_uri` (a data URI or a file name) instead of the BIN chunk.
  std::string gltf_text(std::string_view buffer_uri) const;
  bool write_glb(const std::string& path) const { return write_file(path, glb()); }

 private:
  OrderedJson finished(const char* buffer_uri) const;
  int push(const char* list, OrderedJson value);
};

// A binary container of the JSON text `json` and, unless `bin` is empty, a BIN chunk of it;
// both are padded to whole words.
std::vector<std::uint8_t> glb_container(std::string json, std::span<const std::uint8_t> bin);

// Base64 of bytes, for data URIs.
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace vell::tools
