// glTF documents: loading (file checks, tinygltf, index and range checks) and the dump.
//
// Sections: names, reading the file, tinygltf file callbacks, checks after parsing,
// accessor reads, loading, the structural dump.
#include "gltf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include "common/byte_order.hpp"
#include "log.hpp"

namespace vell::gltf {

// ---- Names ---------------------------------------------------------------------------------

AttributeType attribute_type_from_name(std::string_view name) noexcept {
  // Tested first because the prefix cut below would leave an empty base for a name such as
  // "_TEMP", which would then come out as invalid.
  if (!name.empty() && name[0] == '_') return AttributeType::custom;
  // Drops the set index: "TEXCOORD_1" has its underscore at 8, so base is "TEXCOORD". Without an
  // underscore find gives npos and the whole name is kept. The comparison is case-sensitive, and a
  // name matching none of the entries is invalid rather than custom.
  std::string_view base = name.substr(0, name.find('_'));
  if (base == "POSITION") return AttributeType::position;
  if (base == "NORMAL") return AttributeType::normal;
  if (base == "TANGENT") return AttributeType::tangent;
  if (base == "TEXCOORD") return AttributeType::texcoord;
  if (base == "COLOR") return AttributeType::color;
  if (base == "JOINTS") return AttributeType::joints;
  if (base == "WEIGHTS") return AttributeType::weights;
  return AttributeType::invalid;
}

// There is no default case, so a compiler that checks enum switches can point out an enumerator
// added later. The return after the switch serves only values outside the enumerators.
std::string_view string_from_cgltf_attribute_type(AttributeType type) noexcept {
  switch (type) {
    case AttributeType::invalid: return "invalid";
    case AttributeType::position: return "position";
    case AttributeType::normal: return "normal";
    case AttributeType::tangent: return "tangent";
    case AttributeType::texcoord: return "texcoord";
    case AttributeType::color: return "color";
    case AttributeType::joints: return "joints";
    case AttributeType::weights: return "weights";
    case AttributeType::custom: return "custom";
  }
  return "invalid";
}

// The mode is not checked at load, so a value the file made up gets this far and is printed as
// "invalid".
std::string_view string_from_cgltf_primitive_type(int mode) noexcept {
  switch (mode) {
    case TINYGLTF_MODE_POINTS: return "points";
    case TINYGLTF_MODE_LINE: return "lines";
    case TINYGLTF_MODE_LINE_LOOP: return "line_loop";
    case TINYGLTF_MODE_LINE_STRIP: return "line_strip";
    case -1:  // absent: the glTF default
    case TINYGLTF_MODE_TRIANGLES: return "triangles";
    case TINYGLTF_MODE_TRIANGLE_STRIP: return "triangle_strip";
    case TINYGLTF_MODE_TRIANGLE_FAN: return "triangle_fan";
    default: return "invalid";
  }
}

// Finds the fewest digits that still read back as the same float by trying one precision after
// another. For 0.25f, "2e-01" reads back as 0.2 and is rejected, "2.5e-01" matches, and the result
// is "2.5e-1".
std::string shortest_scientific(float value) {
  // NaN and the infinities must leave here: NaN equals nothing, so the search would never match,
  // and their text has no exponent part for the code below to split off.
  if (value != value) return "nan";
  if (value == std::numeric_limits<float>::infinity()) return "inf";
  if (value == -std::numeric_limits<float>::infinity()) return "-inf";
  std::string text;
  // Nine significant digits identify any float, which is precision 8 here, so the loop finds a
  // match before it runs out.
  for (int precision = 0; precision <= 9; ++precision) {
    text = fmt::format("{:.{}e}", value, precision);
    if (std::strtof(text.c_str(), nullptr) == value) break;
  }
  // {fmt} writes "5e-01"; we want "5e-1".
  std::size_t e = text.find('e');
  // atoi drops the plus sign and the leading zeros: "+00" becomes 0, so 1.0f is written "1e0".
  int exponent = std::atoi(text.c_str() + e + 1);
  return fmt::format("{}e{}", text.substr(0, e), exponent);
}

namespace {

// Result names of a failed parse, as the error line prints them.
enum class ParseFailure {
  data_too_short,
  unknown_format,
  invalid_json,
  invalid_gltf,
  file_not_found,
  io_error,
  out_of_memory,
  legacy_gltf
};

std::string_view parse_failure_name(ParseFailure failure) {
  switch (failure) {
    case ParseFailure::data_too_short: return "data_too_short";
    case ParseFailure::unknown_format: return "unknown_format";
    case ParseFailure::invalid_json: return "invalid_json";
    case ParseFailure::invalid_gltf: return "invalid_gltf";
    case ParseFailure::file_not_found: return "file_not_found";
    case ParseFailure::io_error: return "io_error";
    case ParseFailure::out_of_memory: return "out_of_memory";
    case ParseFailure::legacy_gltf: return "legacy_gltf";
  }
  return "invalid_gltf";
}

// ---- Reading the file ----------------------------------------------------------------------

// Reads up to `limit` bytes of a regular file; `exact` demands exactly `limit` bytes.
enum class ReadStatus { ok, not_found, io_error, too_short };

// Backs both the document itself (inexact, with an upper limit) and its external buffers (exact).
// The descriptor is closed on each way out, and on failure the contents of `out` are not
// meaningful.
ReadStatus read_regular_file(const char* path, std::vector<unsigned char>& out, std::size_t limit, bool exact) {
  // O_NONBLOCK: a FIFO named by a document must not hang the open.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
  // Other errors, such as missing permission, count as I/O errors.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadStatus::not_found : ReadStatus::io_error;
  struct stat info {};
  // Checked on the open descriptor rather than on the path, so the answer is about the very file
  // that is read. Directories, FIFOs and devices stop here; their st_size would say nothing useful
  // about how much can be read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReadStatus::io_error;
  }
  std::size_t size = static_cast<std::size_t>(info.st_size);
  // Comes before the resize, so a document that claims a huge byteLength for a tiny file is
  // refused without allocating that much memory.
  if (exact && size < limit) {
    ::close(fd);
    return ReadStatus::too_short;
  }
  if (size > limit) {
    if (!exact) {  // a document too large for the parser
      ::close(fd);
      return ReadStatus::io_error;
    }
    size = limit;  // a buffer file: only its byteLength is read
  }
  try {
    // The resize can throw for lack of memory, and the descriptor is a plain int that nothing else
    // would close, hence the catch and rethrow.
    out.resize(size);
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::size_t done = 0;
  // A read may deliver fewer bytes than asked for, so the loop continues from `done`. A signal
  // only causes a retry; end of file or an error ends the loop.
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Reached with too few bytes when the file shrank after fstat or a read failed. An exact read
  // reports that as too short, a document read as an I/O error.
  if (done != size) return exact ? ReadStatus::too_short : ReadStatus::io_error;
  return ReadStatus::ok;
}

// A GLB header word: 32 bits, little-endian.
std::uint32_t read_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(common::little_endian(std::span<const std::uint8_t>(p, 4)));
}

// ---- tinygltf file callbacks ---------------------------------------------------------------

// tinygltf resolves buffer URIs itself; only the paths the document's buffers name (as
// tinygltf joins them) are readable, each once and for exactly its byteLength.
struct ExternalBuffer {
  // The path exactly as tinygltf will ask for it: decoded and joined to the document's directory.
  // Lookup is plain string equality, so two spellings of one file do not match.
  std::string path;
  std::size_t byte_length;
  // Set when the file is handed out. Two buffers that name the same file have an entry each, so
  // the first load takes the first entry and the second load takes the next.
  bool consumed = false;
};

// Shared by the callbacks through their `void* user` argument. prescan fills the list before
// tinygltf runs, and the object must outlive the loader's calls.
struct FileAccess {
  std::vector<ExternalBuffer> buffers;
  // Tells a buffer that could not be read from a document that is malformed, so that
  // parse_document can choose between the two outcomes.
  bool buffer_failed = false;
};

// tinygltf's own URI decoding, so the joined paths match the ones it asks for.
std::string url_decode(const std::string& text) {
  // A character that is not a hex digit counts as 0 instead of failing, so "%4G" decodes to the
  // byte 0x40.
  auto hex = [](unsigned char c) -> unsigned char {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return 0;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // '+' turns into a space, as in form encoding. A '%' with fewer than two characters after it
    // is copied as it stands: "a%2" stays "a%2", while "a%20b" becomes "a b".
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && text.size() > i + 2) {
      out += static_cast<char>((hex(static_cast<unsigned char>(text[i + 1])) << 4) |
                               hex(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Has to join the way tinygltf does, since the result is compared with the path tinygltf passes to
// the callbacks. "models" and "a.bin" give "models/a.bin"; an empty directory leaves the name
// alone.
std::string join_path(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}

// The returned pointer leads into the vector, so it holds only while no entry is added. Entries
// are added in prescan alone, before the first callback runs.
ExternalBuffer* find_pending(FileAccess& access, const std::string& path) {
  for (ExternalBuffer& buffer : access.buffers)
    if (!buffer.consumed && buffer.path == path) return &buffer;
  return nullptr;
}

// Answers from the list without touching the disk: a path that is not a pending buffer does not
// exist as far as tinygltf can tell. A missing buffer file is noticed only when it is read.
bool fs_file_exists(const std::string& path, void* user) {
  return find_pending(*static_cast<FileAccess*>(user), path) != nullptr;
}

// The path is returned unchanged so that it still equals the entry made by prescan, and so that
// "~" or "$NAME" in a URI is never expanded.
std::string fs_expand_file_path(const std::string& path, void*) { return path; }

bool fs_read_whole_file(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
  FileAccess& access = *static_cast<FileAccess*>(user);
  ExternalBuffer* buffer = find_pending(access, path);
  if (buffer == nullptr) {
    // Leaves buffer_failed unset, because the request was not for one of the listed buffers, for
    // instance an image named by URI.
    if (err != nullptr) *err += "not a buffer of this document";
    return false;
  }
  // Marked before the read, so a file that failed is not tried a second time through the same
  // entry.
  buffer->consumed = true;
  if (read_regular_file(path.c_str(), *out, buffer->byte_length, true) != ReadStatus::ok) {
    access.buffer_failed = true;
    // A partly filled vector must not pass for buffer data.
    out->clear();
    if (err != nullptr) *err += "unreadable buffer file";
    return false;
  }
  return true;
}

// Loading never needs to write, so each request to write is refused.
bool fs_write_whole_file(std::string*, const std::string&, const std::vector<unsigned char>&, void*) { return false; }

// Images are decoded later by FreeImage from checked buffer-view ranges, never here.
bool load_no_image(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int,
                   void*) {
  // Reporting success lets tinygltf go on with an image that has no pixels; returning false would
  // count as an image that failed to load.
  return true;
}

// Messages tinygltf gives when a buffer's data cannot be had.
bool is_buffer_failure(const std::string& err) {
  for (const char* text : {"File not found :", "File read error :", "File is empty :", "File size mismatch :",
                           " in Buffer\n", "`Buffer'", "Invalid `byteLength'"})
    if (err.find(text) != std::string::npos) return true;
  return false;
}

// ---- Checks before and after parsing -------------------------------------------------------

using Json = nlohmann::ordered_json;

// Missing, negative, fractional and non-numeric values all give the fallback, so a caller cannot
// tell them apart from an absent member.
std::size_t json_unsigned(const Json& object, const char* key, std::size_t fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return fallback;
  return it->get<std::size_t>();
}

// Learns which files the buffers name, and refuses image views outside their buffers before
// tinygltf takes a pointer into them. Malformed members are left for tinygltf to refuse.
bool prescan(const Json& root, const std::string& base_dir, FileAccess& access) {
  std::vector<std::size_t> buffer_lengths;
  if (auto buffers = root.find("buffers"); buffers != root.end() && buffers->is_array()) {
    for (const Json& buffer : *buffers) {
      if (!buffer.is_object()) return true;
      std::size_t length = json_unsigned(buffer, "byteLength", 0);
      // Pushed for each buffer, also those with a data URI or with no URI, so that positions here
      // match the buffer indices used by the views.
      buffer_lengths.push_back(length);
      auto uri = buffer.find("uri");
      if (uri != buffer.end() && uri->is_string()) {
        const std::string& text = uri->get_ref<const std::string&>();
        // Data URIs carry their bytes in the text and need no file. Anything else is treated as a
        // path relative to the document.
        if (!text.empty() && text.rfind("data:", 0) != 0)
          access.buffers.push_back(ExternalBuffer{join_path(base_dir, url_decode(text)), length});
      }
    }
  }
  auto images = root.find("images");
  auto views = root.find("bufferViews");
  if (images == root.end() || !images->is_array()) return true;
  for (const Json& image : *images) {
    if (!image.is_object()) continue;
    auto view_it = image.find("bufferView");
    if (view_it == image.end() || !view_it->is_number_integer()) continue;
    // An unsigned number too big for int64 turns negative in this conversion and is refused by the
    // `< 0` test below.
    std::int64_t view_index = view_it->get<std::int64_t>();
    if (views == root.end() || !views->is_array() || view_index < 0 ||
        static_cast<std::size_t>(view_index) >= views->size())
      return false;
    const Json& view = (*views)[static_cast<std::size_t>(view_index)];
    if (!view.is_object()) return false;
    auto buffer_it = view.find("buffer");
    if (buffer_it == view.end() || !buffer_it->is_number_integer()) return false;
    std::int64_t buffer_index = buffer_it->get<std::int64_t>();
    if (buffer_index < 0 || static_cast<std::size_t>(buffer_index) >= buffer_lengths.size()) return false;
    std::size_t offset = json_unsigned(view, "byteOffset", 0);
    std::size_t length = json_unsigned(view, "byteLength", 0);
    std::size_t buffer_length = buffer_lengths[static_cast<std::size_t>(buffer_index)];
    // Written as a subtraction because offset + length could wrap around. With a buffer of 100
    // bytes and offset 10, a length of 90 passes and 91 does not; the first test keeps the
    // subtraction from going below zero.
    if (offset > buffer_length || length > buffer_length - offset) return false;
  }
  return true;
}

bool index_ok(int index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; }
// tinygltf uses -1 for an index that the file leaves out. Other negative values are still refused.
bool optional_index_ok(int index, std::size_t count) { return index == -1 || index_ok(index, count); }

// A size of 0 marks a type this loader does not accept. accessor_ok refuses such accessors at
// load, so the read functions can rely on a real size.
std::size_t component_size(int component_type) {
  switch (component_type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
    default: return 0;  // INT and DOUBLE are not glTF 2.0 component types
  }
}

std::size_t component_count(int type) {
  switch (type) {
    case TINYGLTF_TYPE_SCALAR: return 1;
    case TINYGLTF_TYPE_VEC2: return 2;
    case TINYGLTF_TYPE_VEC3: return 3;
    case TINYGLTF_TYPE_VEC4: return 4;
    case TINYGLTF_TYPE_MAT2: return 4;
    case TINYGLTF_TYPE_MAT3: return 9;
    case TINYGLTF_TYPE_MAT4: return 16;
    default: return 0;
  }
}

// Bytes of one element, with the column padding glTF requires for small matrices.
std::size_t element_size(int type, int component_type) {
  std::size_t size = component_size(component_type);
  // Each matrix column starts on a 4-byte boundary. A MAT2 of bytes has two columns of 2 padded to
  // 4, so 8; a MAT3 of bytes has three of 3 padded to 4, so 12; a MAT3 of shorts has three of 6
  // padded to 8, so 24.
  if (type == TINYGLTF_TYPE_MAT2 && size == 1) return 8;
  if (type == TINYGLTF_TYPE_MAT3 && size == 1) return 12;
  if (type == TINYGLTF_TYPE_MAT3 && size == 2) return 24;
  return size * component_count(type);
}

// A byteStride of 0 means tightly packed, so the stride is then the element size: 12 for a VEC3 of
// floats. Interleaved data gives its own stride, for instance 32.
std::size_t accessor_stride(const tinygltf::Accessor& accessor, const tinygltf::BufferView& view) {
  return view.byteStride != 0 ? view.byteStride : element_size(accessor.type, accessor.componentType);
}

// Proves that each element lies inside its buffer view. Together with the view check in
// document_ok, this is what lets element_at compute addresses without checking bounds again.
bool accessor_ok(const tinygltf::Model& model, const tinygltf::Accessor& accessor) {
  if (component_size(accessor.componentType) == 0 || component_count(accessor.type) == 0) return false;
  if (accessor.bufferView == -1) return true;  // reads as zeros
  if (!index_ok(accessor.bufferView, model.bufferViews.size())) return false;
  // With no elements nothing is ever read, and count - 1 below would wrap around to a huge number.
  if (accessor.count == 0) return true;
  const tinygltf::BufferView& view = model.bufferViews[static_cast<std::size_t>(accessor.bufferView)];
  std::size_t stride = accessor_stride(accessor, view);
  std::size_t size = element_size(accessor.type, accessor.componentType);
  // offset + stride * (count - 1) + size <= view length, without overflow
  if (accessor.byteOffset > view.byteLength) return false;
  // For a view of 48 bytes holding VEC3 floats at offset 0: room is 48, the last element takes 12
  // and leaves 36, and 36 / 12 = 3 strides fit. So a count of 4 passes and a count of 5 fails.
  std::size_t room = view.byteLength - accessor.byteOffset;
  if (size > room) return false;
  room -= size;
  // Dividing the room avoids the overflow that multiplying stride by count could cause. The test
  // for 0 guards the division.
  return stride == 0 || (accessor.count - 1) <= room / stride;
}

// After this returns true, the indices checked here can be followed without another test, apart
// from -1 where it is allowed. New code that follows some other index of the model has to add its
// check here.
bool document_ok(const tinygltf::Model& model) {
  for (const tinygltf::BufferView& view : model.bufferViews) {
    if (!index_ok(view.buffer, model.buffers.size())) return false;
    // Measured against the bytes actually loaded, not against the byteLength that the JSON states.
    std::size_t size = model.buffers[static_cast<std::size_t>(view.buffer)].data.size();
    if (view.byteOffset > size || view.byteLength > size - view.byteOffset) return false;
  }
  for (const tinygltf::Accessor& accessor : model.accessors)
    if (!accessor_ok(model, accessor)) return false;
  for (const tinygltf::Image& image : model.images)
    if (!optional_index_ok(image.bufferView, model.bufferViews.size())) return false;
  for (const tinygltf::Texture& texture : model.textures)
    if (!optional_index_ok(texture.source, model.images.size())) return false;
  for (const tinygltf::Material& material : model.materials)
    if (!optional_index_ok(material.pbrMetallicRoughness.baseColorTexture.index, model.textures.size())) return false;
  for (const tinygltf::Mesh& mesh : model.meshes) {
    for (const tinygltf::Primitive& primitive : mesh.primitives) {
      if (!optional_index_ok(primitive.material, model.materials.size())) return false;
      if (!optional_index_ok(primitive.indices, model.accessors.size())) return false;
      // Unlike material and indices, an attribute cannot be absent once it is named, so -1 is
      // refused too.
      for (const auto& [name, accessor] : primitive.attributes)
        if (!index_ok(accessor, model.accessors.size())) return false;
    }
  }
  for (const tinygltf::Node& node : model.nodes)
    if (!optional_index_ok(node.mesh, model.meshes.size())) return false;
  return true;
}

// The attribute names of every primitive in the order the file gives them.
std::vector<std::vector<std::vector<PrimitiveAttribute>>> attributes_in_file_order(const Json& root,
                                                                                   const tinygltf::Model& model) {
  // Indexed by mesh, then primitive. Sizes come from the model, so each mesh and primitive gets an
  // entry, even if its attribute list is empty.
  std::vector<std::vector<std::vector<PrimitiveAttribute>>> out(model.meshes.size());
  auto meshes = root.find("meshes");
  for (std::size_t m = 0; m < model.meshes.size(); ++m) {
    const tinygltf::Mesh& mesh = model.meshes[m];
    out[m].resize(mesh.primitives.size());
    for (std::size_t p = 0; p < mesh.primitives.size(); ++p) {
      // tinygltf keeps attributes in a std::map, sorted by name: a file that gives POSITION,
      // NORMAL comes back as NORMAL, POSITION. The order is therefore taken from the ordered JSON,
      // and the accessor index from the map.
      const auto& sorted = mesh.primitives[p].attributes;
      const Json* attributes = nullptr;
      if (meshes != root.end() && meshes->is_array() && m < meshes->size() && (*meshes)[m].is_object()) {
        auto primitives = (*meshes)[m].find("primitives");
        if (primitives != (*meshes)[m].end() && primitives->is_array() && p < primitives->size() &&
            (*primitives)[p].is_object()) {
          const Json& object = (*primitives)[p];
          auto it = object.find("attributes");
          if (it != object.end() && it->is_object()) attributes = &*it;
        }
      }
      if (attributes != nullptr) {
        for (auto it = attributes->begin(); it != attributes->end(); ++it) {
          auto found = sorted.find(it.key());
          if (found != sorted.end())
            out[m][p].push_back(
                PrimitiveAttribute{found->first, attribute_type_from_name(found->first), found->second});
        }
      }
      if (out[m][p].size() != sorted.size()) {  // cannot happen with a document tinygltf accepted
        out[m][p].clear();
        for (const auto& [name, accessor] : sorted)
          out[m][p].push_back(PrimitiveAttribute{name, attribute_type_from_name(name), accessor});
      }
    }
  }
  return out;
}

}  // namespace

// ---- Accessor reads ------------------------------------------------------------------------

namespace {

template <class T>
T load(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

float component_float(const unsigned char* p, int component_type, bool normalized) {
  switch (component_type) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return load<float>(p);
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
      float v = static_cast<float>(load<std::int8_t>(p));
      // Signed types have one more negative value than positive: -128 / 127 is about -1.008, so
      // the result is clamped to -1. The 16-bit case is handled the same way.
      return normalized ? std::max(v / 127.0f, -1.0f) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: {
      float v = static_cast<float>(load<std::uint8_t>(p));
      return normalized ? v / 255.0f : v;
    }
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
      float v = static_cast<float>(load<std::int16_t>(p));
      return normalized ? std::max(v / 32767.0f, -1.0f) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      float v = static_cast<float>(load<std::uint16_t>(p));
      return normalized ? v / 65535.0f : v;
    }
    // glTF defines no normalized form for 32-bit integers, so that combination reads as 0. Plain
    // values above 2^24 lose precision in a float: 16777217 becomes 16777216. Use
    // accessor_read_uint where exact values matter.
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: return normalized ? 0.0f : static_cast<float>(load<std::uint32_t>(p));
    default: return 0.0f;
  }
}

std::uint32_t component_uint(const unsigned char* p, int component_type) {
  switch (component_type) {
    // Negative values are sign-extended: a byte of -1 becomes 4294967295, not 255.
    case TINYGLTF_COMPONENT_TYPE_BYTE: return static_cast<std::uint32_t>(load<std::int8_t>(p));
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return load<std::uint8_t>(p);
    case TINYGLTF_COMPONENT_TYPE_SHORT: return static_cast<std::uint32_t>(load<std::int16_t>(p));
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return load<std::uint16_t>(p);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: return load<std::uint32_t>(p);
    default: return 0;  // float indices do not exist
  }
}

// The element's first byte, or null when it cannot be read. Ranges were checked at load.
const unsigned char* element_at(const tinygltf::Model& model, const tinygltf::Accessor& accessor, std::size_t index,
                                std::size_t out_size, bool& zeros) {
  // A null result has two meanings, and `zeros` separates them: true means the element exists and
  // is all zeros, false means that the read fails. Callers must test it before they test the
  // pointer.
  zeros = false;
  // Sparse accessors are refused outright, even for elements that the sparse part does not
  // replace. Their index and value views are not covered by the checks at load.
  if (accessor.sparse.isSparse) return nullptr;
  // Checked before the zeros case, so callers can fill component_count entries of their output
  // without a further size test.
  if (out_size < component_count(accessor.type) || index >= accessor.count) return nullptr;
  if (accessor.bufferView == -1) {
    zeros = true;
    return nullptr;
  }
  const tinygltf::BufferView& view = model.bufferViews[static_cast<std::size_t>(accessor.bufferView)];
  const tinygltf::Buffer& buffer = model.buffers[static_cast<std::size_t>(view.buffer)];
  if (buffer.data.empty()) return nullptr;
  // The view's offset counts from the start of the buffer and the accessor's from the start of the
  // view, so both are added.
  return buffer.data.data() + view.byteOffset + accessor.byteOffset + accessor_stride(accessor, view) * index;
}

}  // namespace

// Reads one element, not a whole array. On false `out` is left untouched; on true only as many
// entries as the type has components are written, and a longer span keeps the rest.
bool accessor_read_float(const tinygltf::Model& model, int accessor_index, std::size_t index,
                         std::span<float> out) noexcept {
  if (!index_ok(accessor_index, model.accessors.size())) return false;
  const tinygltf::Accessor& accessor = model.accessors[static_cast<std::size_t>(accessor_index)];
  bool zeros = false;
  const unsigned char* element = element_at(model, accessor, index, out.size(), zeros);
  std::size_t count = component_count(accessor.type);
  // An accessor without a buffer view is valid glTF and stands for zeros, so this counts as a
  // successful read.
  if (zeros) {
    for (std::size_t i = 0; i < count; ++i) out[i] = 0.0f;
    return true;
  }
  if (element == nullptr) return false;
  std::size_t size = component_size(accessor.componentType);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = component_float(element + size * i, accessor.componentType, accessor.normalized);
  return true;
}

bool accessor_read_uint(const tinygltf::Model& model, int accessor_index, std::size_t index,
                        std::span<std::uint32_t> out) noexcept {
  if (!index_ok(accessor_index, model.accessors.size())) return false;
  const tinygltf::Accessor& accessor = model.accessors[static_cast<std::size_t>(accessor_index)];
  // Matrices are refused because the unsigned read is meant for scalars and vectors, such as
  // indices and joints. A float accessor is not refused: its components come out as 0.
  if (accessor.type == TINYGLTF_TYPE_MAT2 || accessor.type == TINYGLTF_TYPE_MAT3 || accessor.type == TINYGLTF_TYPE_MAT4)
    return false;
  bool zeros = false;
  const unsigned char* element = element_at(model, accessor, index, out.size(), zeros);
  std::size_t count = component_count(accessor.type);
  if (zeros) {
    for (std::size_t i = 0; i < count; ++i) out[i] = 0;
    return true;
  }
  if (element == nullptr) return false;
  std::size_t size = component_size(accessor.componentType);
  for (std::size_t i = 0; i < count; ++i) out[i] = component_uint(element + size * i, accessor.componentType);
  return true;
}

// ---- Loading -------------------------------------------------------------------------------

Gltf::Gltf(Gltf&&) noexcept = default;
Gltf& Gltf::operator=(Gltf&&) noexcept = default;
Gltf::~Gltf() = default;

std::span<const PrimitiveAttribute> Gltf::attributes(std::size_t mesh, std::size_t primitive) const noexcept {
  // An index out of range gives an empty span, so callers can loop over the result without testing
  // first. The span points into attributes_ and is valid only as long as that storage.
  if (mesh >= attributes_.size() || primitive >= attributes_[mesh].size()) return {};
  return attributes_[mesh][primitive];
}

namespace {

struct Parsed {
  std::unique_ptr<tinygltf::Model> model;
  std::vector<std::vector<std::vector<PrimitiveAttribute>>> attributes;
};

// buffers_failed is kept apart from parse_failure because the caller logs and returns a different
// error for it; a ParseFailure value has meaning only with parse_failure.
enum class Outcome { parsed, parse_failure, buffers_failed };

// Whether no array or object of the JSON text lies deeper than `limit` levels (the root is
// level 1). Read off the text before any parse: even parsing a deep document recurses (an
// ordered object that grows copies its members, and they are deep).
bool nesting_within(std::string_view json, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // Brackets inside strings must not count: {"a":"[[["} has depth 1. Skipping the character
    // after a backslash keeps an escaped quote from ending the string early.
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Opening brackets of both kinds share one counter, so [{"a":[]}] reaches 3. Whether they
      // pair up correctly is left to the JSON parser.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// A document of glTF 1: its asset.version reads as a number below 2 ("1.0", "1").
bool is_legacy_document(const Json& root) {
  auto asset = root.find("asset");
  if (asset == root.end() || !asset->is_object()) return false;
  auto version = asset->find("version");
  if (version == asset->end() || !version->is_string()) return false;
  const std::string& text = version->get_ref<const std::string&>();
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return false;
  // Leading zeros aside, a major number below 2 is a single digit 0 or 1.
  std::size_t first = 0;
  while (first + 1 < digits && text[first] == '0') ++first;
  // "1.0" and "01.0" both leave the single digit 1 and count as legacy. "2.0" fails on the digit,
  // and "10.0" has two digits left, so it does not pass for version 1.
  return digits - first == 1 && text[first] < '2';
}

// Everything of a load except its log lines. Exceptions stay inside.
Outcome parse_document(const char* path, Parsed& parsed, ParseFailure& failure) {
  try {
    std::vector<unsigned char> bytes;
    // The limit is the largest 32-bit value because tinygltf takes the size as an unsigned int;
    // with it, the casts in the load calls below cannot cut the size short.
    switch (read_regular_file(path, bytes, std::numeric_limits<std::uint32_t>::max(), false)) {
      case ReadStatus::ok: break;
      case ReadStatus::not_found: failure = ParseFailure::file_not_found; return Outcome::parse_failure;
      default: failure = ParseFailure::io_error; return Outcome::parse_failure;
    }
    // Twelve bytes are the GLB header, which makes the reads at offsets 0, 4 and 8 valid. Text
    // goes through the same test, so a file holding just "{}" is also reported as too short.
    if (bytes.size() < 12) {
      failure = ParseFailure::data_too_short;
      return Outcome::parse_failure;
    }
    bool binary = read_u32(bytes.data()) == 0x46546C67;  // "glTF"
    const char* json_begin = reinterpret_cast<const char*>(bytes.data());
    std::size_t json_size = bytes.size();
    if (binary) {
      if (const std::uint32_t version = read_u32(bytes.data() + 4); version != 2) {
        // A binary file of version 1 is reported as legacy, one of version 3 as an unknown format.
        failure = version < 2 ? ParseFailure::legacy_gltf : ParseFailure::unknown_format;
        return Outcome::parse_failure;
      }
      std::uint64_t length = read_u32(bytes.data() + 8);
      // The header and the first chunk's header take 20 bytes, so a JSON chunk of 80 bytes fits a
      // length of 100 and one of 81 does not. The sum is made in 64 bits: in 32 bits, a chunk
      // length of 4294967295 would wrap around to 19 and pass.
      if (bytes.size() < 20 || length > bytes.size() || 20 + std::uint64_t{read_u32(bytes.data() + 12)} > length) {
        failure = ParseFailure::data_too_short;
        return Outcome::parse_failure;
      }
      if (read_u32(bytes.data() + 16) != 0x4E4F534A) {  // "JSON"
        failure = ParseFailure::unknown_format;
        return Outcome::parse_failure;
      }
      json_begin += 20;
      json_size = read_u32(bytes.data() + 12);
    } else {
      std::size_t i = 0;
      while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
      // A text document has to open with an object. Anything else, a JSON array included, is
      // reported as an unknown format before any parsing.
      if (i == bytes.size() || bytes[i] != '{') {
        failure = ParseFailure::unknown_format;
        return Outcome::parse_failure;
      }
    }

    // Parsing (ours, tinygltf's), tinygltf's values and the dump all recurse over the nesting:
    // a deeper document would overflow the stack.
    if (!nesting_within(std::string_view(json_begin, json_size), max_nesting_depth)) {
      failure = ParseFailure::invalid_gltf;
      return Outcome::parse_failure;
    }
    // The last argument turns exceptions off, so a syntax error gives a discarded value, which is
    // tested next.
    Json root = Json::parse(json_begin, json_begin + json_size, nullptr, false);
    if (root.is_discarded()) {
      failure = ParseFailure::invalid_json;
      return Outcome::parse_failure;
    }
    // Set ahead of the remaining steps, so that their plain returns report invalid_gltf unless
    // they choose something else.
    failure = ParseFailure::invalid_gltf;
    // Can still fail for a binary file, whose JSON chunk has not been tested for an opening brace.
    if (!root.is_object()) return Outcome::parse_failure;
    if (is_legacy_document(root)) {
      failure = ParseFailure::legacy_gltf;
      return Outcome::parse_failure;
    }

    std::string path_text(path);
    std::size_t slash = path_text.find_last_of('/');
    // "models/a.gltf" gives "models"; a bare file name gives an empty string, and the buffers are
    // then looked up relative to the working directory.
    std::string base_dir = slash == std::string::npos ? std::string() : path_text.substr(0, slash);
    FileAccess access;
    if (!prescan(root, base_dir, access)) return Outcome::parse_failure;

    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(&load_no_image, nullptr);
    // Installed before the load call, since tinygltf would otherwise use its own file access. The
    // `&access` pointer is used during that call.
    loader.SetFsCallbacks(tinygltf::FsCallbacks{&fs_file_exists, &fs_expand_file_path, &fs_read_whole_file,
                                                &fs_write_whole_file, &access});
    auto model = std::make_unique<tinygltf::Model>();
    std::string err;
    std::string warn;
    // The binary loader gets the whole file with its header, the text loader only the JSON.
    bool ok = binary ? loader.LoadBinaryFromMemory(model.get(), &err, &warn, bytes.data(),
                                                   static_cast<unsigned int>(bytes.size()), base_dir)
                     : loader.LoadASCIIFromString(model.get(), &err, &warn, json_begin,
                                                  static_cast<unsigned int>(json_size), base_dir);
    // Both signs of a buffer problem are consulted: the flag for files that our callback could not
    // read, and the message for problems tinygltf found by itself.
    if (!ok) return access.buffer_failed || is_buffer_failure(err) ? Outcome::buffers_failed : Outcome::parse_failure;
    if (!document_ok(*model)) return Outcome::parse_failure;

    // Done before the model is moved away. If it throws, the handlers below fall through to the
    // reset, so the caller does not see a half-filled result.
    parsed.attributes = attributes_in_file_order(root, *model);
    parsed.model = std::move(model);
    return Outcome::parsed;
  } catch (const std::bad_alloc&) {
    failure = ParseFailure::out_of_memory;
  } catch (...) {
    failure = ParseFailure::invalid_gltf;
  }
  parsed = Parsed{};
  return Outcome::parse_failure;
}

}  // namespace

// Logs exactly one line per failure handled here; parse_document itself logs nothing.
Result<Gltf> Gltf::load_from_path(const char* path) {
  Parsed parsed;
  ParseFailure failure = ParseFailure::invalid_gltf;
  switch (parse_document(path, parsed, failure)) {
    case Outcome::parse_failure:
      LOG_ERR("Failed to load file at path: {}, error: {}", path, parse_failure_name(failure));
      return fail(Error::Gltf_CgltfParseFileFailure);
    case Outcome::buffers_failed:
      LOG_ERR("Failed to load buffers for file at path: {}", path);
      return fail(Error::ModelLoaderLoadBuffersFailed);
    case Outcome::parsed: break;
  }
  if (parsed.model == nullptr) {
    LOG_ERR("Failed to load file at path: {}, error: data_opt is null!", path);
    return fail(Error::Gltf_DataIsNull);
  }
  Gltf gltf;
  gltf.data_ = std::move(parsed.model);
  gltf.attributes_ = std::move(parsed.attributes);
  // Copying the path allocates, so it runs inside catch_oom like other work that may run out of
  // memory.
  TRY(catch_oom([&] { gltf.path_ = path; }));
  return gltf;
}

// ---- The structural dump -------------------------------------------------------------------

namespace {

// One dump line: a single write under the stderr lock; a line that cannot be made is dropped.
// Names and strings come from the file, so the line is escaped as log messages are.
template <class... Args>
void dump_line(fmt::format_string<Args...> format, Args&&... args) noexcept {
  // The function is noexcept, so an exception that got out would end the program. The catch covers
  // only the work in here, not the building of the arguments, which happens in the caller.
  try {
    std::string line = fmt::format(format, std::forward<Args>(args)...);
    // The format has to end with a newline: the last character is cut off unseen, so that the
    // escaping does not touch it.
    const std::string_view body = std::string_view(line).substr(0, line.size() - 1);  // before its '\n'
    if (const std::size_t size = log::escaped_size(body); size != body.size()) {
      // Filled with newlines and one longer than the escaped text, so the final newline is already
      // in place once the first `size` characters are overwritten.
      std::string escaped(size + 1, '\n');
      log::write_escaped(body, escaped.data());
      line = std::move(escaped);
    }
    log::write_stderr(line);
  } catch (...) {
  }
}

// The result refers to `name` itself, so it must be used while that string is alive, as in the
// dump_line calls here.
std::string_view name_or_na(const std::string& name) {
  return name.empty() ? std::string_view("N/A") : std::string_view(name);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes get a backslash, and control characters a hex code: a newline becomes
    // \x0a. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Calls itself for nested arrays and objects; the nesting limit enforced at load keeps the
// recursion bounded. [1,2] gives "{ 1, 2 }", {"a":1} gives "{ .a = 1 }", and an empty container
// gives "{ }".
std::string render_value(const tinygltf::Value& value) {
  if (value.IsBool()) return value.Get<bool>() ? "true" : "false";
  if (value.IsInt()) return fmt::format("{}", value.Get<int>());
  if (value.IsReal()) return fmt::format("{}", value.Get<double>());
  if (value.IsString()) return quoted(value.Get<std::string>());
  if (value.IsBinary()) return fmt::format("<{} bytes>", value.Get<std::vector<unsigned char>>().size());
  if (value.IsArray()) {
    std::string out = "{";
    for (std::size_t i = 0; i < value.ArrayLen(); ++i)
      out += fmt::format("{} {}", i == 0 ? "" : ",", render_value(value.Get(static_cast<int>(i))));
    return out + " }";
  }
  if (value.IsObject()) {
    std::string out = "{";
    bool first = true;
    for (const std::string& key : value.Keys()) {
      out += fmt::format("{} .{} = {}", first ? "" : ",", key, render_value(value.Get(key)));
      first = false;
    }
    return out + " }";
  }
  // Values of none of the types above, such as an `extras` that the file does not have, end up
  // here.
  return "null";
}

// Has the same form as an object in render_value, but takes the map that tinygltf uses for
// extensions. No extensions gives "{ }".
std::string render_extensions(const tinygltf::ExtensionMap& extensions) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : extensions) {
    out += fmt::format("{} .{} = {}", first ? "" : ",", key, render_value(value));
    first = false;
  }
  return out + " }";
}

std::string render_texture_info(const tinygltf::TextureInfo& info) {
  std::string out;
  // Strings and nested values are turned into text first, so the record receives only numbers and
  // finished strings.
  log::format_record(std::back_inserter(out), "tinygltf.TextureInfo", "index", info.index, "texCoord", info.texCoord,
                     "extras", render_value(info.extras), "extensions", render_extensions(info.extensions),
                     "extras_json_string", quoted(info.extras_json_string), "extensions_json_string",
                     quoted(info.extensions_json_string));
  return out;
}

std::string render_buffer_view(const tinygltf::BufferView& view) {
  std::string out;
  log::format_record(std::back_inserter(out), "tinygltf.BufferView", "name", quoted(view.name), "buffer", view.buffer,
                     "byteOffset", view.byteOffset, "byteLength", view.byteLength, "byteStride", view.byteStride,
                     "target", view.target, "extras", render_value(view.extras), "extensions",
                     render_extensions(view.extensions), "extras_json_string", quoted(view.extras_json_string),
                     "extensions_json_string", quoted(view.extensions_json_string), "dracoDecoded", view.dracoDecoded);
  return out;
}

std::string render_colour(const std::vector<double>& factor) {
  // Components that are missing stay at 1, the glTF default for a base colour, and those beyond
  // the fourth are ignored. A factor of {0.5, 0.25} is printed as { 5e-1, 2.5e-1, 1e0, 1e0 }.
  float c[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (std::size_t i = 0; i < 4 && i < factor.size(); ++i) c[i] = static_cast<float>(factor[i]);
  return fmt::format("{{ {}, {}, {}, {} }}", shortest_scientific(c[0]), shortest_scientific(c[1]),
                     shortest_scientific(c[2]), shortest_scientific(c[3]));
}

}  // namespace

void Gltf::debug_print() const noexcept {
  try {
    print_all();
  } catch (...) {
    // Out of memory while formatting: the rest of the dump is dropped.
  }
}

void Gltf::print_all() const {
  // Needs a loaded document: data_ is dereferenced without a test, so an object that has been
  // moved from must not be dumped.
  const tinygltf::Model& model = *data_;
  dump_line("Textures: {}\n", model.textures.size());
  for (const tinygltf::Texture& texture : model.textures) dump_line(" - texture name: {}\n", name_or_na(texture.name));
  dump_line("Nodes: {}\n", model.nodes.size());
  for (std::size_t i = 0; i < model.nodes.size(); ++i) explore_node(i);
  dump_line("Meshes: {}\n", model.meshes.size());
  for (std::size_t i = 0; i < model.meshes.size(); ++i) explore_mesh(i);
}

void Gltf::explore_node(std::size_t node) const {
  const tinygltf::Node& n = data_->nodes[node];
  // Texts are only shown as has mesh or not, because -1 is the one negative index that document_ok
  // lets through.
  dump_line(" - node name: {}, has mesh: {}\n", name_or_na(n.name), n.mesh >= 0);
}

void Gltf::explore_mesh(std::size_t mesh) const {
  const tinygltf::Mesh& m = data_->meshes[mesh];
  dump_line(" - mesh name: {}, primitives count: {}\n", name_or_na(m.name), m.primitives.size());
  for (std::size_t p = 0; p < m.primitives.size(); ++p) explore_primitive(mesh, p);
}

void Gltf::explore_primitive(std::size_t mesh, std::size_t primitive) const {
  const tinygltf::Primitive& p = data_->meshes[mesh].primitives[primitive];
  dump_line(" - - primitive type: {}, attributes count: {}\n", string_from_cgltf_primitive_type(p.mode),
            p.attributes.size());
  // A primitive without a material has -1 here and simply gets no material lines.
  if (p.material >= 0) explore_material(p.material);
  // Walks the list kept in file order, not tinygltf's sorted map, so the dump follows the
  // document.
  for (const PrimitiveAttribute& attribute : attributes(mesh, primitive)) {
    dump_line(" - - - attribute name, type, index count: {}, {}, {}\n", attribute.name,
              string_from_cgltf_attribute_type(attribute.type),
              data_->accessors[static_cast<std::size_t>(attribute.accessor)].count);
  }
}

void Gltf::explore_material(int material) const {
  const tinygltf::Model& model = *data_;
  if (!index_ok(material, model.materials.size())) return;
  const tinygltf::Material& m = model.materials[static_cast<std::size_t>(material)];
  const tinygltf::TextureInfo& view = m.pbrMetallicRoughness.baseColorTexture;
  dump_line(" - - - material name: {}, {}\n", name_or_na(m.name),
            render_colour(m.pbrMetallicRoughness.baseColorFactor));
  try {
    dump_line(" - - - texture_view: {}\n", render_texture_info(view));
  } catch (...) {
  }
  if (!index_ok(view.index, model.textures.size())) return;
  int image = model.textures[static_cast<std::size_t>(view.index)].source;
  if (!index_ok(image, model.images.size())) return;
  int buffer_view = model.images[static_cast<std::size_t>(image)].bufferView;
  if (!index_ok(buffer_view, model.bufferViews.size())) return;
  try {
    dump_line(" - - - texture buffer view: {}\n",
              render_buffer_view(model.bufferViews[static_cast<std::size_t>(buffer_view)]));
  } catch (...) {
  }
}

}  // namespace vell::gltf
