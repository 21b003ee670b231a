// CPU meshes read from glTF: the two loaders, the two-pass mesh reader, image upload.
#include "qrend/cpu_mesh.hpp"

#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <tiny_gltf.h>

#include "gltf.hpp"
#include "log.hpp"
#include "qrend/gpu_image_manager.hpp"
#include "unique_set.hpp"

namespace vell::qrend {

namespace {

// ---- Small steps of the reader -------------------------------------------------------------

// The first attribute with the wanted semantic, in the file's attribute order.
std::optional<int> primitive_find_attribute(std::span<const gltf::PrimitiveAttribute> attributes,
                                            gltf::AttributeType type) {
  for (const gltf::PrimitiveAttribute& attribute : attributes)
    if (attribute.type == type) return attribute.accessor;
  return std::nullopt;
}

// Indices into the model's accessor list, one for each attribute a vertex needs.
struct PrimitiveAccessors {
  int position;
  int texcoord;
  int normal;
};

// All three attributes are required. The first one missing ends the search, and the error is the
// same whichever it was, so it doesn't tell a caller which attribute is absent.
Result<PrimitiveAccessors> find_attributes(std::span<const gltf::PrimitiveAttribute> attributes) {
  std::optional<int> position = primitive_find_attribute(attributes, gltf::AttributeType::position);
  if (!position) return fail(Error::ModelLoderAttributeNotFound);
  std::optional<int> texcoord = primitive_find_attribute(attributes, gltf::AttributeType::texcoord);
  if (!texcoord) return fail(Error::ModelLoderAttributeNotFound);
  std::optional<int> normal = primitive_find_attribute(attributes, gltf::AttributeType::normal);
  if (!normal) return fail(Error::ModelLoderAttributeNotFound);
  return PrimitiveAccessors{*position, *texcoord, *normal};
}

std::size_t accessor_count(const tinygltf::Model& model, int accessor) {
  return model.accessors[static_cast<std::size_t>(accessor)].count;
}

// Pass 2 builds vertex j from element j of all three accessors and takes its loop bound from the
// positions alone. With 24 positions and 20 texcoords, vertex 20 would have no texcoord to read,
// so unequal counts are refused here.
Result<> ensure_accessors_have_equal_counts(const tinygltf::Model& model, const PrimitiveAccessors& a) {
  std::size_t count = accessor_count(model, a.position);
  if (accessor_count(model, a.texcoord) != count || accessor_count(model, a.normal) != count)
    return fail(Error::CpuMeshAttributesHaveDifferentCounts);
  return {};
}

// The position of the primitive's base colour texture in the document's texture list.
std::optional<int> find_texture_index(const tinygltf::Model& model, const tinygltf::Primitive& primitive) {
  // Callers must rule out a negative material first: cast to an unsigned index, -1 would become a
  // huge number.
  const tinygltf::Material& material = model.materials[static_cast<std::size_t>(primitive.material)];
  int texture = material.pbrMetallicRoughness.baseColorTexture.index;
  // A negative index means the material names no base colour texture. That and an index past the
  // end of the list give the same empty result, which callers treat as a reason to skip the
  // primitive.
  if (texture < 0 || static_cast<std::size_t>(texture) >= model.textures.size()) return std::nullopt;
  return texture;
}

// Index accessor count, or the vertex count for a primitive drawn without indices.
std::size_t index_count(const tinygltf::Model& model, const tinygltf::Primitive& primitive, std::size_t vertex_count) {
  return primitive.indices >= 0 ? accessor_count(model, primitive.indices) : vertex_count;
}

Result<maths::V3f32> get_position_from_accessor(const tinygltf::Model& model, int accessor, std::size_t index) {
  float out[3] = {0, 0, 0};
  // `index` counts whole elements, not floats. A failed read becomes an error, so the zeros in
  // `out` never pass for a real position.
  if (!gltf::accessor_read_float(model, accessor, index, out)) {
    LOG_ERR("Failed to read float, ensure buffers have been loaded!");
    return fail(Error::ModelLoaderReadBufferViaAccessorError);
  }
  return maths::V3f32{out[0], out[1], out[2]};
}

Result<maths::V2f32> get_texcoord_from_accessor(const tinygltf::Model& model, int accessor, std::size_t index) {
  float out[2] = {0, 0};
  if (!gltf::accessor_read_float(model, accessor, index, out)) {
    LOG_ERR("Failed to read float, ensure buffers have been loaded!");
    return fail(Error::ModelLoaderReadBufferViaAccessorError);
  }
  return maths::V2f32{out[0], out[1]};
}

Result<maths::V3f32> get_normal_from_accessor(const tinygltf::Model& model, int accessor, std::size_t index) {
  float out[3] = {0, 0, 0};
  if (!gltf::accessor_read_float(model, accessor, index, out)) {
    LOG_ERR("Failed to read float, ensure buffers have been loaded!");
    return fail(Error::ModelLoaderReadBufferViaAccessorError);
  }
  return maths::V3f32{out[0], out[1], out[2]};
}

// A failed mesh read that must fail the whole loader: memory ran out.
bool fails_loader(Error error) { return error == Error::OutOfMemory; }

}  // namespace

// ---- Reading one mesh ----------------------------------------------------------------------

Result<CpuMesh> CpuMesh::read_cgltf_mesh(std::pmr::memory_resource& allocator, const gltf::Gltf& gltf,
                                         std::size_t mesh_index, std::uint32_t max_image_dimension,
                                         ImageDecoding image_decoding) {
  // Both passes read the same unchanged model and must skip the same primitives. Pass 1's totals
  // fix the array sizes, and pass 2 writes by position into them without growing them.
  const tinygltf::Model& model = gltf.model();
  const tinygltf::Mesh& mesh = model.meshes[mesh_index];

  // Pass 1: sizes.
  std::size_t total_vertices = 0;
  std::size_t total_indices = 0;
  for (std::size_t p = 0; p < mesh.primitives.size(); ++p) {
    const tinygltf::Primitive& primitive = mesh.primitives[p];
    // The attribute checks come before the texture test, so a primitive that would only have been
    // skipped still fails the whole mesh if it lacks a normal, for example.
    PrimitiveAccessors accessors = TRY(find_attributes(gltf.attributes(mesh_index, p)));
    TRY(ensure_accessors_have_equal_counts(model, accessors));
    // No material at all fails the mesh, while a material without a usable texture only drops this
    // primitive.
    if (primitive.material < 0) return fail(Error::ModelLoaderPrimitiveHasNoMaterial);
    if (!find_texture_index(model, primitive)) {
      LOG_WARN("Primitive material texture not found, skipping!");
      continue;
    }
    std::size_t vertex_count = accessor_count(model, accessors.position);
    total_vertices += vertex_count;
    total_indices += index_count(model, primitive, vertex_count);
    // Indices are 32-bit; counts past that cannot be addressed (nor allocated).
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    // The running totals are tested, not only the single counts: primitives of 3,000,000,000 and
    // 2,000,000,000 vertices each fit in 32 bits, but their sum of 5,000,000,000 does not. The
    // test comes before any storage is taken.
    if (total_vertices > limit || total_indices > limit) {
      LOG_ERR("Mesh has too many vertices or indices: {}, {}", total_vertices, total_indices);
      return fail(Error::ModelLoaderIndexOutOfRange);
    }
  }

  CpuMesh out(allocator);
  // Gives each distinct texture one slot, so primitives that share a texture also share one
  // decoded image.
  unique_set::UniqueSet<int> used_textures(allocator);
  TRY(catch_oom([&] {
    out.vertices.resize(total_vertices);
    out.indices.resize(total_indices);
  }));

  // Pass 2: fill.
  std::size_t mesh_vertex_index = 0;
  std::size_t indices_index = 0;
  for (std::size_t p = 0; p < mesh.primitives.size(); ++p) {
    const tinygltf::Primitive& primitive = mesh.primitives[p];
    if (primitive.material < 0) return fail(Error::ModelLoaderPrimitiveHasNoMaterial);
    std::optional<int> texture = find_texture_index(model, primitive);
    if (!texture) {
      LOG_WARN("Primitive material texture not found again, skipping!");
      continue;
    }
    // Primitives using textures 5, 2, 5 get slots 0, 1, 0. The slot must match the texture's place
    // in `items()`, because the images are appended in that order below.
    std::size_t texture_index = TRY(used_textures.insert(*texture));
    PrimitiveAccessors accessors = TRY(find_attributes(gltf.attributes(mesh_index, p)));
    std::size_t vertex_count = accessor_count(model, accessors.position);

    std::size_t primitive_indices = index_count(model, primitive, vertex_count);
    for (std::size_t i = 0; i < primitive_indices; ++i) {
      // A primitive without indices keeps this value, so its vertices are drawn in order: 0, 1, 2
      // and so on. Otherwise the accessor read replaces it.
      std::uint32_t value = static_cast<std::uint32_t>(i);
      if (primitive.indices >= 0 && !gltf::accessor_read_uint(model, primitive.indices, i, std::span(&value, 1))) {
        LOG_ERR("Failed to read uint, ensure buffers have been loaded!");
        return fail(Error::ModelLoaderReadBufferViaAccessorError);
      }
      // Tested while the index is still relative to its own primitive. After the shift below, a
      // bad index could land on another primitive's vertex and go unnoticed.
      if (value >= vertex_count) {
        LOG_ERR("Index {} out of range of a primitive with {} vertices", value, vertex_count);
        return fail(Error::ModelLoaderIndexOutOfRange);
      }
      // Shifts the index by the vertices already placed: after a first primitive of 4 vertices,
      // index 2 of the second becomes 6.
      out.indices[indices_index++] = static_cast<std::uint32_t>(value + mesh_vertex_index);
    }

    for (std::size_t j = 0; j < vertex_count; ++j) {
      maths::V3f32 position = TRY(get_position_from_accessor(model, accessors.position, j));
      maths::V2f32 uv = TRY(get_texcoord_from_accessor(model, accessors.texcoord, j));
      maths::V3f32 normal = TRY(get_normal_from_accessor(model, accessors.normal, j));
      // The slot is stored in every vertex, since the merged arrays no longer show where one
      // primitive ends and the next begins.
      out.vertices[mesh_vertex_index + j] = CpuMeshVertex{
          .position = position,
          .normal = normal,
          .colour = {1, 1, 1, 1},
          .uv = uv,
          .image_resource_index = static_cast<std::uint32_t>(texture_index),
      };
    }
    // Advances only after both loops, which use it as this primitive's base.
    mesh_vertex_index += vertex_count;
  }

  // Images, in slot order.
  TRY(catch_oom([&] { out.image_resources.reserve(used_textures.size()); }));
  for (int texture : used_textures.items()) {
    // Skipped images still take an entry, so the slots stored in the vertices keep matching this
    // list.
    if (image_decoding == ImageDecoding::skip) {
      out.image_resources.emplace_back(std::in_place_type<UndecodedImage>);  // capacity reserved: no throw
      continue;
    }
    // One image that cannot be loaded fails the mesh; images already decoded are released along
    // with `out`.
    CpuImage image = TRY(CpuImage::load_from_cgltf_texture(allocator, gltf, texture, max_image_dimension));
    out.image_resources.emplace_back(std::in_place_type<CpuImage>, std::move(image));
  }
  TRY(catch_oom([&] { out.name.assign(mesh.name); }));
  return out;
}

// ---- Loaders -------------------------------------------------------------------------------

Result<std::pmr::vector<CpuMesh>> CpuMesh::load_from_path(std::pmr::memory_resource& allocator, const char* path,
                                                          std::uint32_t max_image_dimension) {
  // The document lives only until this function returns, so the meshes hold their own copies of
  // vertices, names and pixels.
  gltf::Gltf gltf = TRY(gltf::Gltf::load_from_path(path));
  gltf.debug_print();
  const tinygltf::Model& model = gltf.model();
  if (model.meshes.empty()) {
    LOG_ERR("Failed to load file at path: {}, too few meshes found!", path);
    return fail(Error::ModelLoaderTooFewMeshes);
  }
  std::pmr::vector<CpuMesh> meshes(&allocator);
  for (std::size_t m = 0; m < model.meshes.size(); ++m) {
    Result<CpuMesh> mesh = read_cgltf_mesh(allocator, gltf, m, max_image_dimension, ImageDecoding::decode);
    if (!mesh) {
      // Other errors cost only this mesh. If the second of three is left out, the third lands at
      // position 1, so positions in the result need not match the file's mesh indices.
      if (fails_loader(mesh.error())) return fail(mesh.error());
      // Where it failed may not know which mesh it was reading (an image, an accessor).
      LOG_WARN("Mesh {} ({}) of file at path: {} cannot be read ({}), leaving it out", m, model.meshes[m].name, path,
               mesh.error());
      continue;
    }
    // A mesh whose primitives were all skipped reads without error but has empty arrays.
    if (!mesh->is_drawable()) {
      LOG_WARN("Mesh {} ({}) of file at path: {} has no textured triangles to draw, leaving it out", m,
               model.meshes[m].name, path);
      continue;
    }
    TRY(catch_oom([&] { meshes.push_back(std::move(*mesh)); }));
  }
  // Can be empty without an error, when the file has meshes but each was left out.
  return meshes;
}

// ---- Upload and release --------------------------------------------------------------------

Result<> CpuMesh::upload_images(GpuDevice& gpu_device, GpuImageManager& gpu_image_manager) {
  // Entries are replaced in place, so vertex slots stay valid. If an upload fails, earlier entries
  // already hold GPU ids and the rest keep their pixels; a second call passes over the finished
  // ones.
  for (CpuMeshImageResource& resource : image_resources) {
    CpuImage* image = std::get_if<CpuImage>(&resource);
    if (image == nullptr) continue;
    GpuImageId id = TRY(gpu_image_manager.upload_image(gpu_device, *image));
    // `image` points into this entry and dangles once the entry is replaced, so the upload has to
    // come first.
    resource.emplace<GpuImageId>(id);  // the CpuImage's destructor gives its pixels back
  }
  return {};
}

void CpuMesh::destroy() noexcept {
  if (allocator == nullptr) return;
  // Swapping with an empty temporary hands the storage to that temporary, which frees it at once;
  // `clear()` would keep the capacity. The temporaries use the same allocator because swapping
  // containers with unequal ones is undefined. A repeated call only swaps empty containers.
  std::pmr::string(allocator).swap(name);
  std::pmr::vector<CpuMeshVertex>(allocator).swap(vertices);
  std::pmr::vector<std::uint32_t>(allocator).swap(indices);
  std::pmr::vector<CpuMeshImageResource>(allocator).swap(image_resources);
}

}  // namespace vell::qrend
