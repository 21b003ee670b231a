// GLB writer: JSON in insertion order, one BIN chunk, PNG images in buffer views.
#include "gltf_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <FreeImage.h>

namespace vell::tools {

// ---- PNG and files -------------------------------------------------------------------------

std::vector<std::uint8_t> encode_png(const RgbaImage& image) {
  std::vector<std::uint8_t> out;
  // An empty result is the failure signal. The size_t factor makes the product wider than 32 bits
  // where size_t is, and the check keeps the copy below within pixels.
  if (image.pixels.size() != std::size_t{4} * image.width * image.height) return out;
  FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(image.width), static_cast<int>(image.height), 32);
  if (bitmap == nullptr) return out;
  // FreeImage keeps the bottom row first and its own channel order.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(image.height - 1 - y));
    const std::uint8_t* src = image.pixels.data() + std::size_t{4} * image.width * y;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      row[4 * x + FI_RGBA_RED] = src[4 * x + 0];
      row[4 * x + FI_RGBA_GREEN] = src[4 * x + 1];
      row[4 * x + FI_RGBA_BLUE] = src[4 * x + 2];
      row[4 * x + FI_RGBA_ALPHA] = src[4 * x + 3];
    }
  }
  // Opened without a buffer, the stream is memory that FreeImage owns and grows as the PNG is
  // written.
  FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
  if (memory != nullptr) {
    if (FreeImage_SaveToMemory(FIF_PNG, bitmap, memory, PNG_DEFAULT)) {
      BYTE* data = nullptr;
      DWORD size = 0;
      // The acquired pointer refers to the stream's own memory, so the bytes must be copied before
      // the stream is closed.
      if (FreeImage_AcquireMemory(memory, &data, &size)) out.assign(data, data + size);
    }
    FreeImage_CloseMemory(memory);
  }
  FreeImage_Unload(bitmap);
  return out;
}

bool write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands left of && so the file is closed even after a short write; its result counts
  // because buffered data may only fail to reach the disk here.
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

bool write_png(const std::string& path, const RgbaImage& image) {
  std::vector<std::uint8_t> png = encode_png(image);
  // Checking for an empty encoding first keeps a failed encode from truncating a file already at
  // that path.
  return !png.empty() && write_file(path, png);
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // The loop leaves i at the start of the zero, one or two remaining bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    // Three bytes give four 6-bit digits, highest first: "Man" is 0x4D616E, digits 19, 22, 5, 46,
    // hence "TWFu".
    for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    // One byte fills two digits, the second padded with four zero bits: "M" becomes "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes fill three digits, the last padded with two zero bits: "Ma" becomes "TWE=".
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---- Document ------------------------------------------------------------------------------

GltfWriter::GltfWriter() { json["asset"] = OrderedJson{{"version", "2.0"}, {"generator", "vell tools"}}; }

// Creates the top-level list on first use, so unused lists never appear as empty arrays. The
// returned index is what other entries store as their reference, so removing or reordering entries
// later would break those references.
int GltfWriter::push(const char* list, OrderedJson value) {
  if (!json.contains(list)) json[list] = OrderedJson::array();
  json[list].push_back(std::move(value));
  return static_cast<int>(json[list].size() - 1);
}

int GltfWriter::add_buffer_view(std::span<const std::uint8_t> bytes, int target, int byte_stride) {
  while (bin.size() % 4 != 0) bin.push_back(0);
  // Taken after the padding: with 5 bytes in bin, three zeros are added and the view starts at 8.
  // Those zeros belong to no view's byteLength. The input must not point into bin itself, since
  // the insert may move its storage.
  std::size_t offset = bin.size();
  bin.insert(bin.end(), bytes.begin(), bytes.end());
  OrderedJson view{{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes.size()}};
  if (byte_stride != 0) view["byteStride"] = byte_stride;
  if (target != 0) view["target"] = target;
  return push("bufferViews", std::move(view));
}

int GltfWriter::add_accessor(int buffer_view, int component_type, std::size_t count, std::string_view type,
                             std::size_t byte_offset, bool normalized) {
  OrderedJson accessor{{"bufferView", buffer_view}};
  // Zero offset and false "normalized" are glTF's defaults, so both keys are left out.
  if (byte_offset != 0) accessor["byteOffset"] = byte_offset;
  accessor["componentType"] = component_type;
  if (normalized) accessor["normalized"] = true;
  accessor["count"] = count;
  accessor["type"] = std::string(type);
  return push("accessors", std::move(accessor));
}

namespace {
const char* type_of(int components) {
  switch (components) {
    case 1: return "SCALAR";
    case 2: return "VEC2";
    case 3: return "VEC3";
    default: return "VEC4";
  }
}
template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> values) {
  // A view, not a copy; it holds only while the values live, which suffices because
  // add_buffer_view copies the bytes at once.
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}
}  // namespace

int GltfWriter::add_accessor_f32(std::span<const float> values, int components) {
  int view = add_buffer_view(bytes_of(values), 34962);
  // Counts elements, not floats: 12 floats with 3 components make 4. components must not be zero.
  std::size_t count = values.size() / static_cast<std::size_t>(components);
  int accessor = add_accessor(view, 5126, count, type_of(components));
  if (components == 3 && count > 0) {
    // POSITION accessors must carry their bounds; harmless on the others.
    float lo[3] = {values[0], values[1], values[2]};
    // Both bounds start from the first element, hence the count > 0 condition above.
    float hi[3] = {values[0], values[1], values[2]};
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        lo[c] = std::min(lo[c], values[3 * i + c]);
        hi[c] = std::max(hi[c], values[3 * i + c]);
      }
    }
    json["accessors"][static_cast<std::size_t>(accessor)]["min"] = {lo[0], lo[1], lo[2]};
    json["accessors"][static_cast<std::size_t>(accessor)]["max"] = {hi[0], hi[1], hi[2]};
  }
  return accessor;
}

int GltfWriter::add_accessor_u32(std::span<const std::uint32_t> values) {
  int view = add_buffer_view(bytes_of(values), 34963);
  return add_accessor(view, 5125, values.size(), "SCALAR");
}

// An odd count ends bin off a 4-byte boundary, for example 3 indices take 6 bytes; the next
// add_buffer_view pads that.
int GltfWriter::add_accessor_u16(std::span<const std::uint16_t> values) {
  int view = add_buffer_view(bytes_of(values), 34963);
  return add_accessor(view, 5123, values.size(), "SCALAR");
}

int GltfWriter::add_image_png(const RgbaImage& image, std::string_view name) {
  std::vector<std::uint8_t> png = encode_png(image);
  // No target is passed, as image bytes are neither vertex nor index data.
  int view = add_buffer_view(png);
  OrderedJson entry = OrderedJson::object();
  if (!name.empty()) entry["name"] = std::string(name);
  entry["bufferView"] = view;
  entry["mimeType"] = "image/png";
  return push("images", std::move(entry));
}

int GltfWriter::add_texture(int image, std::string_view name) {
  OrderedJson entry = OrderedJson::object();
  if (!name.empty()) entry["name"] = std::string(name);
  // No sampler is named, so glTF's default applies, which repeats the texture.
  entry["source"] = image;
  return push("textures", std::move(entry));
}

int GltfWriter::add_material(std::string_view name, int texture, const float (&base_colour)[4]) {
  OrderedJson entry = OrderedJson::object();
  if (!name.empty()) entry["name"] = std::string(name);
  OrderedJson pbr = OrderedJson::object();
  // The factor multiplies the texture, so the default of four ones leaves its colours unchanged.
  pbr["baseColorFactor"] = {base_colour[0], base_colour[1], base_colour[2], base_colour[3]};
  if (texture >= 0) pbr["baseColorTexture"] = OrderedJson{{"index", texture}};
  // Must be written out: glTF assumes a metallic factor of 1 when the key is absent.
  pbr["metallicFactor"] = 0.0;
  pbr["roughnessFactor"] = 1.0;
  entry["pbrMetallicRoughness"] = std::move(pbr);
  return push("materials", std::move(entry));
}

int GltfWriter::add_mesh(std::string_view name, const std::vector<PrimitiveDesc>& primitives) {
  OrderedJson entry = OrderedJson::object();
  if (!name.empty()) entry["name"] = std::string(name);
  entry["primitives"] = OrderedJson::array();
  for (const PrimitiveDesc& p : primitives) {
    OrderedJson attributes = OrderedJson::object();
    // Assigning by key means a repeated attribute name keeps the last accessor.
    for (const Attribute& a : p.attributes) attributes[a.name] = a.accessor;
    OrderedJson primitive{{"attributes", std::move(attributes)}};
    if (p.indices >= 0) primitive["indices"] = p.indices;
    if (p.material >= 0) primitive["material"] = p.material;
    primitive["mode"] = 4;
    entry["primitives"].push_back(std::move(primitive));
  }
  return push("meshes", std::move(entry));
}

int GltfWriter::add_node(std::string_view name, int mesh, const float (&translation)[3]) {
  OrderedJson entry = OrderedJson::object();
  if (!name.empty()) entry["name"] = std::string(name);
  // A negative mesh gives a node without geometry.
  if (mesh >= 0) entry["mesh"] = mesh;
  if (translation[0] != 0 || translation[1] != 0 || translation[2] != 0)
    entry["translation"] = {translation[0], translation[1], translation[2]};
  return push("nodes", std::move(entry));
}

// Completes a copy, so json stays as the caller left it and more can be added after an export.
// Scenes or buffers the caller set are kept instead of being generated.
OrderedJson GltfWriter::finished(const char* buffer_uri) const {
  OrderedJson out = json;
  if (out.contains("nodes") && !out.contains("scenes")) {
    OrderedJson nodes = OrderedJson::array();
    // Lists every node as a root of the scene; a document with child nodes needs its own "scenes".
    for (std::size_t i = 0; i < out["nodes"].size(); ++i) nodes.push_back(i);
    out["scene"] = 0;
    out["scenes"] = OrderedJson::array({OrderedJson{{"nodes", std::move(nodes)}}});
  }
  if (!out.contains("buffers") && !bin.empty()) {
    // The unpadded size: with 6 bytes in bin this says 6, while the BIN chunk is padded to 8.
    out["buffers"] = OrderedJson::array({OrderedJson{{"byteLength", bin.size()}}});
  }
  if (buffer_uri != nullptr && out.contains("buffers") && !out["buffers"].empty())
    out["buffers"][0]["uri"] = buffer_uri;
  return out;
}

std::vector<std::uint8_t> glb_container(std::string text, std::span<const std::uint8_t> bin) {
  while (text.size() % 4 != 0) text += ' ';
  // Copied because the padding must not touch the caller's bytes. JSON is padded with spaces,
  // which parsers ignore, and binary data with zeros.
  std::vector<std::uint8_t> chunk(bin.begin(), bin.end());
  while (chunk.size() % 4 != 0) chunk.push_back(0);

  std::vector<std::uint8_t> out;
  auto u32 = [&out](std::uint32_t v) {
    // Lowest byte first whatever the host's byte order, so 0x46546C67 comes out as 67 6C 54 46.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // File header, JSON chunk header and text, then the optional BIN chunk: 20 bytes of text and 8
  // of data make 12 + 8 + 20 + 16 = 56. The total must fit in 32 bits.
  std::size_t total = 12 + 8 + text.size() + (chunk.empty() ? 0 : 8 + chunk.size());
  u32(0x46546C67);  // "glTF"
  u32(2);
  u32(static_cast<std::uint32_t>(total));
  u32(static_cast<std::uint32_t>(text.size()));
  u32(0x4E4F534A);  // "JSON"
  out.insert(out.end(), text.begin(), text.end());
  if (!chunk.empty()) {
    u32(static_cast<std::uint32_t>(chunk.size()));
    u32(0x004E4942);  // "BIN\0"
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// The null URI leaves buffer 0 without a "uri" key, which in a GLB refers it to the BIN chunk.
// dump() throws on strings that are not valid UTF-8.
std::vector<std::uint8_t> GltfWriter::glb() const { return glb_container(finished(nullptr).dump(), bin); }

std::string GltfWriter::gltf_text(std::string_view buffer_uri) const {
  // A string_view need not end in a zero byte, so a string is made for c_str(). The contents of
  // bin are not written here; the caller supplies them through the URI.
  std::string uri(buffer_uri);
  return finished(uri.c_str()).dump();
}

}  // namespace vell::tools
