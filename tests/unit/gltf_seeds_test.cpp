// The fuzz seeds of our own are valid glTF, so mutations start from files a reader must take:
// vertex data in views marked as vertex data, each element on a 4-byte boundary, every
// accessor aligned to its component size, every attribute as long as the positions, indices
// below that length, triangle lists of whole triangles. Checked on the JSON each form of the
// seed carries, and on the buffer bytes for the index values.
#include "fuzz/gltf_seeds.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using vell::tools::GltfWriter;
using vell::tools::OrderedJson;

constexpr int k_array_buffer = 34962;
constexpr int k_element_array_buffer = 34963;

// Maps a glTF componentType code to bytes: 5120 and 5121 are the byte types, 5122 and 5123 the
// short ones. The default covers the 32-bit types 5125 and 5126, and would also take an unknown
// code as 4.
std::size_t component_size(int component_type) {
  switch (component_type) {
    case 5120:
    case 5121: return 1;
    case 5122:
    case 5123: return 2;
    default: return 4;
  }
}

std::size_t component_count(const std::string& type) {
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4") return 4;
  return 16;  // matrices hold no vertex data here
}

// A little-endian unsigned integer of `size` bytes.
std::uint32_t read_uint(const std::vector<std::uint8_t>& bin, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t b = 0; b < size; ++b) value |= std::uint32_t{bin[at + b]} << (8 * b);
  return value;
}

// One line for each breach of the rules above; `bin` is buffer 0.
std::vector<std::string> breaches(const OrderedJson& doc, const std::vector<std::uint8_t>& bin) {
  std::vector<std::string> found;
  const OrderedJson& accessors = doc["accessors"];
  const OrderedJson& views = doc["bufferViews"];
  auto view_of = [&](const OrderedJson& accessor) -> const OrderedJson& {
    return views[accessor["bufferView"].get<std::size_t>()];
  };
  for (std::size_t i = 0; i < accessors.size(); ++i) {
    const OrderedJson& accessor = accessors[i];
    const std::size_t offset =
        view_of(accessor).value("byteOffset", std::size_t{0}) + accessor.value("byteOffset", std::size_t{0});
    if (offset % component_size(accessor["componentType"]) != 0)
      found.push_back(fmt::format("accessor {} starts at {}, off its component size", i, offset));
  }
  for (std::size_t m = 0; m < doc["meshes"].size(); ++m) {
    const OrderedJson& primitives = doc["meshes"][m]["primitives"];
    for (std::size_t p = 0; p < primitives.size(); ++p) {
      const OrderedJson& primitive = primitives[p];
      const std::string where = fmt::format("mesh {} primitive {}", m, p);
      const std::size_t positions = accessors[primitive["attributes"]["POSITION"].get<std::size_t>()]["count"];
      for (const auto& [name, index] : primitive["attributes"].items()) {
        const OrderedJson& accessor = accessors[index.get<std::size_t>()];
        const OrderedJson& view = view_of(accessor);
        const std::size_t element = component_size(accessor["componentType"]) * component_count(accessor["type"]);
        const std::size_t stride = view.value("byteStride", element);
        if (view.value("target", 0) != k_array_buffer)
          found.push_back(fmt::format("{} {}: its view is not marked as vertex data", where, name));
        if (stride % 4 != 0 || accessor.value("byteOffset", std::size_t{0}) % 4 != 0 ||
            view.value("byteOffset", std::size_t{0}) % 4 != 0)
          found.push_back(fmt::format("{} {}: elements {} bytes apart, not on 4-byte boundaries", where, name, stride));
        if (const std::size_t count = accessor["count"]; count != positions)
          found.push_back(fmt::format("{} {}: {} elements beside {} positions", where, name, count, positions));
      }
      std::size_t vertices = positions;
      if (primitive.contains("indices")) {
        const OrderedJson& indices = accessors[primitive["indices"].get<std::size_t>()];
        const OrderedJson& view = view_of(indices);
        vertices = indices["count"];
        if (view.value("target", 0) != k_element_array_buffer || view.contains("byteStride"))
          found.push_back(fmt::format("{}: its index view is not plain index data", where));
        const std::size_t size = component_size(indices["componentType"]);
        const std::size_t start =
            view.value("byteOffset", std::size_t{0}) + indices.value("byteOffset", std::size_t{0});
        const std::size_t view_end = view.value("byteOffset", std::size_t{0}) + view["byteLength"].get<std::size_t>();
        if (start + vertices * size > std::min(view_end, bin.size())) {
          found.push_back(fmt::format("{}: its indices run past their view", where));
        } else {
          for (std::size_t i = 0; i < vertices; ++i) {
            if (const std::uint32_t value = read_uint(bin, start + i * size, size); value >= positions) {
              found.push_back(fmt::format("{}: index {} is {}, past its {} positions", where, i, value, positions));
              break;
            }
          }
        }
      }
      if (primitive.value("mode", 4) == 4 && vertices % 3 != 0)
        found.push_back(fmt::format("{}: a triangle list of {} vertices", where, vertices));
    }
  }
  return found;
}

// The JSON chunk of a GLB container.
OrderedJson glb_json(const std::vector<std::uint8_t>& glb) {
  // A GLB starts with a 12-byte header, then the first chunk's length at 12, its type at 16 and
  // its JSON from 20. Anything shorter than 20 bytes yields a null document, which the test's
  // check for "meshes" turns into a failure.
  std::uint32_t length = 0;
  if (glb.size() < 20) return {};
  std::memcpy(&length, glb.data() + 12, 4);
  return OrderedJson::parse(glb.begin() + 20, glb.begin() + 20 + length);
}

// The BIN chunk of a GLB container, which follows the JSON chunk.
std::vector<std::uint8_t> glb_bin(const std::vector<std::uint8_t>& glb) {
  std::uint32_t json_length = 0;
  std::uint32_t length = 0;
  if (glb.size() < 20) return {};
  std::memcpy(&json_length, glb.data() + 12, 4);
  const std::size_t chunk = 20 + std::size_t{json_length};
  if (glb.size() < chunk + 8) return {};
  std::memcpy(&length, glb.data() + chunk, 4);
  if (glb.size() < chunk + 8 + length) return {};
  return {glb.begin() + chunk + 8, glb.begin() + chunk + 8 + length};
}

TEST(GltfSeeds, OurSeedsHoldValidMeshData) {
  struct Seed {
    const char* name;
    GltfWriter document;
  };
  const Seed seeds[] = {{"small_model", vell::fuzz::gltf_seeds::small_model()},
                        {"small_tile_set", vell::fuzz::gltf_seeds::small_tile_set()}};
  for (const Seed& seed : seeds) {
    const std::vector<std::uint8_t> container = seed.document.glb();
    const OrderedJson glb = glb_json(container);
    const std::vector<std::uint8_t> glb_buffer = glb_bin(container);
    // The text form's buffer is the writer's bytes, whatever URI carries them.
    const OrderedJson text = OrderedJson::parse(seed.document.gltf_text("data:,"));
    const std::vector<std::uint8_t>& text_buffer = seed.document.bin;
    struct Form {
      const char* name;
      const OrderedJson* doc;
      const std::vector<std::uint8_t>* bin;
    };
    for (const Form& form : {Form{".glb", &glb, &glb_buffer}, Form{".gltf", &text, &text_buffer}}) {
      SCOPED_TRACE(std::string(seed.name) + form.name);
      ASSERT_TRUE(form.doc->contains("meshes"));
      EXPECT_EQ(breaches(*form.doc, *form.bin), std::vector<std::string>{});
    }
  }
}

}  // namespace
