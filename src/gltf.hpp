#pragma once
// A parsed glTF 2.0 document (GLB or JSON) with its buffers loaded, held while a loader reads
// meshes and textures out of it.
//
//   auto gltf = TRY(gltf::Gltf::load_from_path(path));   // logs its own ERROR line on failure
//   gltf.debug_print();                                    // the structural dump on stderr
//   ... read gltf.model(), gltf.attributes(mesh, primitive) ...
//   (the destructor frees the document)
//
// Parsing is tinygltf's, but the file is read and checked here first, tinygltf never decodes
// images nor opens image URIs, and external buffer files are read only when they are regular
// files, never more than the buffer's byteLength. After parsing, every index a reader follows
// (node->mesh, primitive->material/indices/attributes, material->texture, texture->image,
// image->buffer view, accessor->buffer view->buffer) and every accessor's byte range is checked,
// so readers may trust them. A document whose JSON nests arrays and objects deeper than
// max_nesting_depth levels is refused before tinygltf reads it. The document lives on the
// library's own heap.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace tinygltf {
class Model;
}

namespace vell::gltf {

// An attribute's semantic, taken from its name as glTF defines them.
enum class AttributeType : std::uint8_t {
  invalid,
  position,
  normal,
  tangent,
  texcoord,
  color,
  joints,
  weights,
  custom
};

AttributeType attribute_type_from_name(std::string_view name) noexcept;
std::string_view string_from_cgltf_attribute_type(AttributeType type) noexcept;
// `mode` as stored in the document (-1: absent, which means triangles).
std::string_view string_from_cgltf_primitive_type(int mode) noexcept;

struct PrimitiveAttribute {
  std::string name;  // as written in the file, e.g. "TEXCOORD_0"
  AttributeType type;
  int accessor;  // checked: an element of the document's accessors
};

// Levels of JSON arrays and objects a document may nest, its root object being the first:
// far beyond what glTF's own structure needs, far below what the readers' stack holds.
inline constexpr std::size_t max_nesting_depth = 512;

class Gltf {
 public:
  // Errors: Gltf_CgltfParseFileFailure, Gltf_DataIsNull, ModelLoaderLoadBuffersFailed.
  static Result<Gltf> load_from_path(const char* path);

  Gltf(Gltf&&) noexcept;
  Gltf& operator=(Gltf&&) noexcept;
  Gltf(const Gltf&) = delete;
  Gltf& operator=(const Gltf&) = delete;
  ~Gltf();

  // The structural dump, one write per line under the stderr lock. Never fails.
  void debug_print() const noexcept;

  const tinygltf::Model& model() const noexcept { return *data_; }
  // The file the document was read from, as given to load_from_path.
  std::string_view path() const noexcept { return path_; }
  // A primitive's attributes in the file's order (tinygltf keeps them sorted by name).
  std::span<const PrimitiveAttribute> attributes(std::size_t mesh, std::size_t primitive) const noexcept;

 private:
  Gltf() = default;
  void print_all() const;
  void explore_node(std::size_t node) const;
  void explore_mesh(std::size_t mesh) const;
  void explore_primitive(std::size_t mesh, std::size_t primitive) const;
  void explore_material(int material) const;

  std::unique_ptr<tinygltf::Model> data_;
  std::string path_;
  std::vector<std::vector<std::vector<PrimitiveAttribute>>> attributes_;  // [mesh][primitive]
};

// One accessor element as cgltf_accessor_read_float / _read_uint would give it: components are
// widened (normalized integers mapped to [0, 1] or [-1, 1]), an accessor without a buffer view
// reads as zeros, a sparse accessor or an element wider than `out` is unreadable (false).
// The accessor must belong to a loaded Gltf (its ranges are checked there) and `index` be
// below its count.
bool accessor_read_float(const tinygltf::Model& model, int accessor, std::size_t index, std::span<float> out) noexcept;
bool accessor_read_uint(const tinygltf::Model& model, int accessor, std::size_t index,
                        std::span<std::uint32_t> out) noexcept;

// Shortest scientific notation that reads back as the same float: 1 -> "1e0", 0.5 -> "5e-1".
std::string shortest_scientific(float value);

}  // namespace vell::gltf
