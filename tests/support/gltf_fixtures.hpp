#pragma once
// glTF fixtures for the loader tests, written with the tools' GLB writer into a private
// temporary directory (tests run in parallel).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gltf_writer.hpp"
#include "support/temp_dir.hpp"

namespace fixtures {

// A w × h image of one colour.
inline vell::tools::RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                    std::uint8_t a = 255) {
  vell::tools::RgbaImage image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, a});
  return image;
}

// CRC-32 of PNG chunks (ISO 3309, reflected).
inline std::uint32_t png_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG of one pixel whose header declares `width` × `height`: a small file that claims a
// huge picture, as a damaged or hostile one does.
inline std::vector<std::uint8_t> png_declaring(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = vell::tools::encode_png(solid(1, 1, 200, 100, 50));
  // After the 8-byte signature: IHDR's length (4), type (4), width and height (big-endian),
  // five more bytes of header, then the CRC of type and data.
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  put(29, png_crc(std::span(png).subspan(12, 17)));
  return png;
}

// A binary glTF file changed by `edit(json, bin)` (its document and its BIN chunk) and put
// together again; the BIN chunk is padded to whole words first.
template <class Edit>
std::vector<std::uint8_t> edit_glb(const std::vector<std::uint8_t>& glb, Edit&& edit) {
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{glb[at]} | std::uint32_t{glb[at + 1]} << 8 | std::uint32_t{glb[at + 2]} << 16 |
           std::uint32_t{glb[at + 3]} << 24;
  };
  // Header (12 bytes), then the JSON chunk's length, type and data, then the BIN chunk's.
  const std::size_t json_length = le32(12);
  auto json = vell::tools::OrderedJson::parse(glb.begin() + 20, glb.begin() + 20 + static_cast<long>(json_length));
  const std::size_t bin_at = 20 + json_length;
  std::vector<std::uint8_t> bin;
  if (bin_at + 8 <= glb.size())
    bin.assign(glb.begin() + static_cast<long>(bin_at) + 8, glb.begin() + static_cast<long>(bin_at + 8 + le32(bin_at)));
  bin.resize((bin.size() + 3) / 4 * 4);
  edit(json, bin);
  return vell::tools::glb_container(json.dump(), bin);
}

// A binary glTF file with image `image`'s bytes replaced by `encoded`, in a buffer view of its
// own at the end of the BIN chunk.
inline std::vector<std::uint8_t> with_image(const std::vector<std::uint8_t>& glb, std::size_t image,
                                            const std::vector<std::uint8_t>& encoded) {
  return edit_glb(glb, [&](vell::tools::OrderedJson& json, std::vector<std::uint8_t>& bin) {
    json["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", encoded.size()}});
    bin.insert(bin.end(), encoded.begin(), encoded.end());
    json["buffers"][0]["byteLength"] = bin.size();
    json["images"][image]["bufferView"] = json["bufferViews"].size() - 1;
  });
}

struct PrimitiveAccessors {
  int position;
  int normal;
  int texcoord;
  int indices;
};

// `vertex_count` vertices at (i, 2i, 3i) with normal (0, 0, 1) and uv (i/10, 1 - i/10);
// indices given by the caller.
inline PrimitiveAccessors add_primitive_data(vell::tools::GltfWriter& w, std::uint32_t vertex_count,
                                             const std::vector<std::uint32_t>& indices) {
  std::vector<float> positions, normals, uvs;
  for (std::uint32_t i = 0; i < vertex_count; ++i) {
    float f = static_cast<float>(i);
    positions.insert(positions.end(), {f, 2 * f, 3 * f});
    normals.insert(normals.end(), {0, 0, 1});
    uvs.insert(uvs.end(), {f / 10, 1 - f / 10});
  }
  PrimitiveAccessors a{};
  a.position = w.add_accessor_f32(positions, 3);
  a.normal = w.add_accessor_f32(normals, 3);
  a.texcoord = w.add_accessor_f32(uvs, 2);
  a.indices = indices.empty() ? -1 : w.add_accessor_u32(indices);
  return a;
}

inline vell::tools::PrimitiveDesc primitive(const PrimitiveAccessors& a, int material) {
  return vell::tools::PrimitiveDesc{
      {{"POSITION", a.position}, {"NORMAL", a.normal}, {"TEXCOORD_0", a.texcoord}}, a.indices, material};
}

inline bool write_text(const std::string& path, const std::string& text) {
  return vell::tools::write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace fixtures
