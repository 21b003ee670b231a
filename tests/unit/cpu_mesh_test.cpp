// CPU meshes read from glTF: merging primitives, texture slots, meshes with nothing to draw,
// refused documents and images, running out of memory, and the generated test character.
#include "qrend/cpu_mesh.hpp"

#include <gtest/gtest.h>

#include "allocator.hpp"
#include "log.hpp"
#include "support/capture_stderr.hpp"
#include "support/fork_child.hpp"
#include "support/gltf_fixtures.hpp"

using namespace vell;
using qrend::CpuImage;
using qrend::CpuMesh;
using tools::GltfWriter;
using tools::OrderedJson;

namespace {

// Loads small glTF documents through CpuMesh::load_from_path and checks the meshes, errors and log
// lines that come back. A test builds a document in memory with GltfWriter, sometimes breaks its
// JSON by hand, writes it to a temporary directory and loads that file. The fixture gives loader
// and logger separate allocators, and its teardown checks both once the test body's locals are
// gone. Most cases start from two_primitives, whose fixed numbering of images, textures and
// materials the later edits depend on. The size-bound test loads in a forked child instead, so
// that its peak memory can be measured.
constexpr std::uint32_t k_max = CpuImage::default_max_dimension;

// Shared state for the tests: the logger is pointed at log_gpa before a test body runs, and both
// allocators are closed after it. A mesh list loaded from gpa must therefore be a local of the
// test body, so that it is destroyed before TearDown asks gpa whether anything is left.
class CpuMeshTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_allocator(&log_gpa); }
  void TearDown() override {
    // deinit has to return false here; this is the check that the tests' claims of leaving nothing
    // behind rest on.
    EXPECT_FALSE(gpa.deinit());
    EXPECT_FALSE(log_gpa.deinit());
  }

  // Saves the document under the test's temporary directory and returns its path, which the
  // expected log lines repeat. A second document in the same test needs its own name, or it
  // replaces the first. The check inside is an EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value.
  std::string write(const GltfWriter& w, const char* name = "model.glb") {
    std::string path = dir.file(name);
    EXPECT_TRUE(w.write_glb(path));
    return path;
  }

  GeneralPurposeAllocator gpa;      // the loader's
  GeneralPurposeAllocator log_gpa;  // the logger's, so failure injection only hits the loader
  fixtures::TempDir dir;
};

// Builds the whole expected log line, colour codes and newline included, so a search for it also
// pins down the level and the reporting function. Any level other than "ERROR" gets the WARN tag.
// The source file is fixed to cpu_mesh.cpp, so lines reported from cpu_image.cpp have to be
// spelled out by the caller.
std::string line(const char* level, const char* function, const std::string& message) {
  std::string tag = std::string(level) == "ERROR" ? "\x1b[31mERROR\x1b[0m" : "\x1b[33mWARN\x1b[0m";
  return "[" + tag + "] qrend/cpu_mesh.cpp:" + function + " - " + message + "\n";
}

// Null both when the resource holds something other than a CpuImage and when the image has no
// bytes. The pointer borrows from the resource, so it is good only as long as the resource lives
// unchanged.
const std::uint8_t* first_pixel(const qrend::CpuMeshImageResource& resource) {
  const CpuImage* image = std::get_if<CpuImage>(&resource);
  return image != nullptr && !image->data.empty() ? image->data.data() : nullptr;
}

// Channel c of the first pixel of a decoded image, -1 when there is none.
int channel(const qrend::CpuMeshImageResource& resource, int c) {
  // The -1 can never equal a byte value, so a missing image fails the caller's comparison instead
  // of reading through null. The channel number itself is not checked.
  const std::uint8_t* pixel = first_pixel(resource);
  return pixel != nullptr ? pixel[c] : -1;
}

// One mesh with two textured primitives of 4 and 3 vertices (6 and 3 indices).
GltfWriter two_primitives(bool share_texture) {
  // The order of the calls below is relied on elsewhere: red is image 0, texture 0 (A) and
  // material 0 (a), while blue is number 1 of each. Tests break image 0 or texture 0 by index and
  // give material 1 to a mesh that must survive.
  GltfWriter w;
  int red = w.add_texture(w.add_image_png(fixtures::solid(2, 2, 255, 0, 0)), "A");
  int blue = w.add_texture(w.add_image_png(fixtures::solid(1, 1, 0, 0, 255)), "B");
  int material_a = w.add_material("a", red);
  int material_b = w.add_material("b", blue);
  auto p0 = fixtures::add_primitive_data(w, 4, {0, 1, 2, 2, 3, 0});
  auto p1 = fixtures::add_primitive_data(w, 3, {0, 1, 2});
  // Shared: both use A. Otherwise B first, then A.
  w.add_mesh("pair",
             {fixtures::primitive(p0, share_texture ? material_a : material_b), fixtures::primitive(p1, material_a)});
  w.add_node("pair_node", 0);
  return w;
}

}  // namespace

// Merging appends the second primitive's vertices after the first's and shifts its indices by the
// vertices already there. With 4 vertices in front, its 0, 1, 2 become 4, 5, 6, giving 7 vertices
// and 9 indices in one mesh.
TEST_F(CpuMeshTest, PrimitivesSharingATextureMergeIntoOneMesh) {
  auto meshes = CpuMesh::load_from_path(gpa, write(two_primitives(true)).c_str(), k_max);
  ASSERT_TRUE(meshes.has_value());
  ASSERT_EQ(meshes->size(), 1u);
  const CpuMesh& mesh = (*meshes)[0];
  EXPECT_EQ(mesh.name, "pair");
  ASSERT_EQ(mesh.vertices.size(), 7u);
  EXPECT_EQ(mesh.indices, (std::pmr::vector<std::uint32_t>{0, 1, 2, 2, 3, 0, 4, 5, 6}));
  // One slot for two primitives: a shared texture is stored once, and the vertices of both refer
  // to slot 0.
  ASSERT_EQ(mesh.image_resources.size(), 1u);
  EXPECT_EQ(channel(mesh.image_resources[0], 0), 255);
  EXPECT_EQ(channel(mesh.image_resources[0], 2), 0);
  for (const qrend::CpuMeshVertex& v : mesh.vertices) {
    EXPECT_EQ(v.image_resource_index, 0u);
    // The fixture data has no vertex colour, so each of the four components is expected to default
    // to 1, which adds up to 4.
    EXPECT_EQ(v.colour.x + v.colour.y + v.colour.z + v.colour.w, 4.0f);
  }
  // The second primitive's third vertex: i = 2 of the fixture's pattern.
  const qrend::CpuMeshVertex& v = mesh.vertices[6];
  EXPECT_EQ(v.position.y, 4.0f);
  EXPECT_EQ(v.position.z, 6.0f);
  EXPECT_EQ(v.normal.z, 1.0f);
  EXPECT_FLOAT_EQ(v.uv.x, 0.2f);
  EXPECT_FLOAT_EQ(v.uv.y, 0.8f);
  // The vertex array must start on a 16-byte boundary, whatever alignment the allocator would give
  // by default.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mesh.vertices.data()) % 16, 0u);
}

// Slots are numbered as primitives first use a texture, not by texture number in the document.
// Primitive 0 uses B (texture 1), so B takes slot 0 and A takes slot 1.
TEST_F(CpuMeshTest, TextureSlotsFollowFirstUse) {
  auto meshes = CpuMesh::load_from_path(gpa, write(two_primitives(false)).c_str(), k_max);
  ASSERT_TRUE(meshes.has_value());
  const CpuMesh& mesh = meshes->at(0);
  ASSERT_EQ(mesh.image_resources.size(), 2u);
  EXPECT_EQ(channel(mesh.image_resources[0], 2), 255) << "slot 0 is B (blue)";
  EXPECT_EQ(channel(mesh.image_resources[1], 0), 255) << "slot 1 is A (red)";
  // Vertex 3 is the last of the 4 from the first primitive and vertex 4 the first of the second,
  // so this pair sits right on the seam where the slot changes.
  EXPECT_EQ(mesh.vertices[3].image_resource_index, 0u);
  EXPECT_EQ(mesh.vertices[4].image_resource_index, 1u);
}

TEST_F(CpuMeshTest, UntexturedPrimitivesAreSkippedAndAMeshLeftWithNoneIsLeftOut) {
  GltfWriter w;
  int texture = w.add_texture(w.add_image_png(fixtures::solid(1, 1, 9, 9, 9)));
  int plain = w.add_material("plain", -1);
  int textured = w.add_material("textured", texture);
  auto a = fixtures::add_primitive_data(w, 3, {0, 1, 2});
  // Both primitives use the same 3-vertex data, so the counts show which were read: 3 vertices
  // with indices 0, 1, 2 mean that the skipped primitive added no vertices and did not shift the
  // indices of the one after it. The mesh has no node, since meshes are read whether or not a node
  // refers to them.
  w.add_mesh("mixed", {fixtures::primitive(a, plain), fixtures::primitive(a, textured)});
  // Coloured by its vertices, or by a material of another workflow: nothing this reader draws.
  w.add_mesh("bare", {fixtures::primitive(a, plain)});
  const std::string path = write(w);
  auto left_out = [](int mesh, const std::string& file) {
    return line("WARN", "load_from_path",
                "Mesh " + std::to_string(mesh) + " (bare) of file at path: " + file +
                    " has no textured triangles to draw, leaving it out");
  };
  CaptureStderr capture;
  auto meshes = CpuMesh::load_from_path(gpa, path.c_str(), k_max);
  std::string text = capture.finish();
  ASSERT_TRUE(meshes.has_value());
  ASSERT_EQ(meshes->size(), 1u) << "a GPU mesh cannot be empty";
  EXPECT_EQ((*meshes)[0].name, "mixed");
  EXPECT_EQ((*meshes)[0].vertices.size(), 3u);
  EXPECT_EQ((*meshes)[0].indices, (std::pmr::vector<std::uint32_t>{0, 1, 2}));
  // Two differently worded warnings are expected for skipped primitives, and both must appear.
  std::size_t first = text.find(line("WARN", "read_cgltf_mesh", "Primitive material texture not found, skipping!"));
  std::size_t again =
      text.find(line("WARN", "read_cgltf_mesh", "Primitive material texture not found again, skipping!"));
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(again, std::string::npos) << text;
  EXPECT_NE(text.find(left_out(1, path)), std::string::npos) << text;

  // A model with nothing to draw at all reads as no meshes, not as a failure.
  w.json["meshes"].erase(0);
  const std::string bare_path = write(w, "bare.glb");
  CaptureStderr bare_capture;
  auto none = CpuMesh::load_from_path(gpa, bare_path.c_str(), k_max);
  text = bare_capture.finish();
  ASSERT_TRUE(none.has_value()) << text;
  EXPECT_TRUE(none->empty());
  EXPECT_NE(text.find(left_out(0, bare_path)), std::string::npos) << text;
}

TEST_F(CpuMeshTest, AttributesAreTakenInFileOrderAndIndicesMayBeAbsent) {
  GltfWriter w;
  int texture = w.add_texture(w.add_image_png(fixtures::solid(1, 1, 1, 2, 3)));
  int material = w.add_material("m", texture);
  auto a = fixtures::add_primitive_data(w, 3, {});
  // Three vertices of two equal components. The value 0.5 differs from the fixture's own
  // TEXCOORD_0 pattern, so the loaded uv tells which of the two sets won.
  std::vector<float> uv1 = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  int set1 = w.add_accessor_f32(uv1, 2);
  std::vector<float> colours(12, 0.25f);
  int colour = w.add_accessor_f32(colours, 4);
  // The attribute order is the point of this mesh: TEXCOORD_1 is listed before TEXCOORD_0. The -1
  // leaves the primitive without an index accessor, and the loader then has to number the vertices
  // itself as 0, 1, 2.
  w.add_mesh("", {{{{"TEXCOORD_1", set1},
                    {"COLOR_0", colour},
                    {"TEXCOORD_0", a.texcoord},
                    {"NORMAL", a.normal},
                    {"POSITION", a.position}},
                   -1,
                   material}});
  auto meshes = CpuMesh::load_from_path(gpa, write(w).c_str(), k_max);
  ASSERT_TRUE(meshes.has_value());
  const CpuMesh& mesh = meshes->at(0);
  EXPECT_EQ(mesh.name, "");
  EXPECT_EQ(mesh.indices, (std::pmr::vector<std::uint32_t>{0, 1, 2}));
  for (const qrend::CpuMeshVertex& v : mesh.vertices) {
    EXPECT_EQ(v.uv.x, 0.5f) << "TEXCOORD_1 comes first in the file";
    // The file's colour is 0.25 throughout, so a 1 here can only be the default.
    EXPECT_EQ(v.colour.x, 1.0f) << "COLOR_0 is not read";
  }
}

// A document that has no meshes is an error, unlike one whose meshes all turn out to have nothing
// to draw, which loads as an empty list.
TEST_F(CpuMeshTest, ADocumentWithoutMeshesFailsTheModelLoader) {
  GltfWriter w;
  w.add_node("lonely", -1);
  std::string path = write(w);
  CaptureStderr capture;
  auto meshes = CpuMesh::load_from_path(gpa, path.c_str(), k_max);
  std::string text = capture.finish();
  ASSERT_FALSE(meshes.has_value());
  EXPECT_EQ(meshes.error(), Error::ModelLoaderTooFewMeshes);
  EXPECT_NE(
      text.find(line("ERROR", "load_from_path", "Failed to load file at path: " + path + ", too few meshes found!")),
      std::string::npos);
}

// No file of this name was written, so the glTF parser fails first and load_from_path must hand
// back that error rather than one of its own.
TEST_F(CpuMeshTest, ADocumentThatFailsToLoadPassesItsErrorOn) {
  CaptureStderr capture;
  auto meshes = CpuMesh::load_from_path(gpa, dir.file("none.glb").c_str(), k_max);
  ASSERT_FALSE(meshes.has_value());
  EXPECT_EQ(meshes.error(), Error::Gltf_CgltfParseFileFailure);
}

namespace {

// One way of breaking mesh 0, with the ERROR line it should cause. A null where means more than an
// unchecked line: the test then requires that no ERROR appears at all, only the warning that names
// the mesh.
struct BadMesh {
  const char* name;
  void (*edit)(GltfWriter& w);  // breaks mesh 0 of two_primitives(true)
  const char* where;            // "file:function" of the ERROR line, or null when none is written
  const char* message;
};
// Test names carry the case name; gtest would otherwise print the raw bytes.
void PrintTo(const BadMesh& c, std::ostream* os) { *os << c.name; }

// Returns a reference into the writer's JSON, so assigning through it changes the document that is
// written later.
OrderedJson& primitive0(GltfWriter& w) { return w.json["meshes"][0]["primitives"][0]; }

// Each edit leaves a document that still parses, so the failure belongs to one mesh and not to the
// whole load. A primitive with no material at all drops its mesh, whereas one whose material
// merely lacks a texture is skipped and the mesh kept.
const BadMesh bad_meshes[] = {
    {"index_past_the_vertices",
     [](GltfWriter& w) {
       // The first primitive has 4 vertices, so 3 is its last valid index and 4 is the smallest
       // one that must be refused.
       std::vector<std::uint32_t> indices = {0, 1, 4};
       primitive0(w)["indices"] = w.add_accessor_u32(indices);
     },
     "qrend/cpu_mesh.cpp:read_cgltf_mesh", "Index 4 out of range of a primitive with 4 vertices"},
    {"index_of_two_components",
     [](GltfWriter& w) {
       std::size_t accessor = primitive0(w)["indices"].get<std::size_t>();
       // Six single indices are redeclared as three pairs. The accessor covers the same data as
       // before, so only its shape is wrong and the failure comes from reading an index.
       w.json["accessors"][accessor]["type"] = "VEC2";
       w.json["accessors"][accessor]["count"] = 3;
     },
     "qrend/cpu_mesh.cpp:read_cgltf_mesh", "Failed to read uint, ensure buffers have been loaded!"},
    {"sparse_position",
     [](GltfWriter& w) {
       std::size_t accessor = primitive0(w)["attributes"]["POSITION"].get<std::size_t>();
       w.json["accessors"][accessor]["sparse"] =
           OrderedJson{{"count", 1},
                       {"indices", OrderedJson{{"bufferView", 0}, {"componentType", 5121}}},
                       {"values", OrderedJson{{"bufferView", 0}}}};
     },
     "qrend/cpu_mesh.cpp:get_position_from_accessor", "Failed to read float, ensure buffers have been loaded!"},
    {"normal_of_four_components",
     [](GltfWriter& w) {
       // Sixteen floats at four per normal make 4 normals, matching the 4 positions. The count is
       // right and only the component number is wrong.
       std::vector<float> normals(16, 0.0f);
       primitive0(w)["attributes"]["NORMAL"] = w.add_accessor_f32(normals, 4);
     },
     "qrend/cpu_mesh.cpp:get_normal_from_accessor", "Failed to read float, ensure buffers have been loaded!"},
    {"missing_texcoord", [](GltfWriter& w) { primitive0(w)["attributes"].erase("TEXCOORD_0"); }, nullptr, nullptr},
    {"different_counts",
     [](GltfWriter& w) {
       // Fifteen floats at three per normal make 5 normals against 4 positions, the opposite case:
       // the right shape with the wrong count.
       std::vector<float> normals(15, 0.0f);
       primitive0(w)["attributes"]["NORMAL"] = w.add_accessor_f32(normals, 3);
     },
     nullptr, nullptr},
    {"no_material", [](GltfWriter& w) { primitive0(w).erase("material"); }, nullptr, nullptr},
    {"texture_without_image", [](GltfWriter& w) { w.json["textures"][0].erase("source"); },
     "qrend/cpu_image.cpp:load_from_cgltf_texture", "Texture has no image"},
    {"image_that_cannot_be_decoded",
     [](GltfWriter& w) {
       std::vector<std::uint8_t> png = vell::tools::encode_png(fixtures::solid(4, 4, 10, 20, 30));
       png.resize(40);  // the signature and part of the header
       // Only image 0 is pointed at the cut-off bytes. Image 1, which the good mesh uses, keeps
       // its own buffer view.
       w.json["images"][0]["bufferView"] = w.add_buffer_view(png);
     },
     "qrend/cpu_image.cpp:load_from_memory", "Failed to load image from memory stream"},
};

class BadMeshTest : public CpuMeshTest, public ::testing::WithParamInterface<BadMesh> {};

}  // namespace

TEST_P(BadMeshTest, IsLeftOutWithItsLineAndNothingLeaks) {
  const BadMesh& c = GetParam();
  // Sharing texture A between both primitives keeps material b and texture B out of mesh 0, so no
  // edit to texture 0 or image 0 can reach the "good" mesh added next.
  GltfWriter w = two_primitives(true);
  auto good = fixtures::add_primitive_data(w, 3, {0, 1, 2});
  w.add_mesh("good", {fixtures::primitive(good, 1)});  // material b, texture B
  c.edit(w);
  std::string path = write(w);
  CaptureStderr capture;
  auto meshes = CpuMesh::load_from_path(gpa, path.c_str(), k_max);
  std::string text = capture.finish();
  ASSERT_TRUE(meshes.has_value()) << text;
  ASSERT_EQ(meshes->size(), 1u) << "the broken mesh is dropped, the good one kept";
  EXPECT_EQ((*meshes)[0].name, "good");
  if (c.where != nullptr) {
    std::string expected = std::string("[\x1b[31mERROR\x1b[0m] ") + c.where + " - " + c.message + "\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  } else {
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  }
  // Whatever failed, the mesh left out is named.
  EXPECT_NE(text.find("[\x1b[33mWARN\x1b[0m] qrend/cpu_mesh.cpp:load_from_path - Mesh 0 (pair) of file at path: " +
                      path + " cannot be read (error."),
            std::string::npos)
      << text;
  // The error's name stands between this ending and the text searched for above. It differs from
  // case to case, so the two ends are matched separately.
  EXPECT_NE(text.find("), leaving it out\n"), std::string::npos) << text;
  meshes = std::pmr::vector<CpuMesh>(&gpa);
}

INSTANTIATE_TEST_SUITE_P(Meshes, BadMeshTest, ::testing::ValuesIn(bad_meshes),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Moves one injected failure further into the load on each round until a load gets through. Two
// textures are used, so that failures can also fall between the first image and the second.
TEST_F(CpuMeshTest, RunningOutOfMemoryFailsTheLoaderAndLeavesNothing) {
  std::string path = write(two_primitives(false));
  bool succeeded = false;
  for (std::int64_t n = 0; n < 200 && !succeeded; ++n) {
    gpa.fail_allocation_after(n);
    {
      CaptureStderr capture;
      auto meshes = CpuMesh::load_from_path(gpa, path.c_str(), k_max);
      // The log text is not examined. The inner block ends the capture and destroys the list
      // before the allocator is inspected; otherwise a successful load would still count as live
      // blocks.
      capture.finish();
      if (meshes.has_value()) {
        // Never a shortened list: either everything read or OutOfMemory.
        ASSERT_EQ(meshes->size(), 1u) << n;
        EXPECT_EQ((*meshes)[0].vertices.size(), 7u);
        succeeded = true;
      } else {
        EXPECT_EQ(meshes.error(), Error::OutOfMemory) << n;
      }
    }
    // Switches the injection off before the next round arms it again, so a failure that was never
    // reached does not linger.
    gpa.fail_allocation_after(-1);
    EXPECT_EQ(gpa.live_blocks(), 0u) << n;
  }
  // Fails if 200 rounds were not enough to reach a complete load, in which case the later
  // allocations would have gone untested.
  EXPECT_TRUE(succeeded);
}

TEST_F(CpuMeshTest, TheTestCharacterReads) {
  const char* path = VELL_RESOURCE_DIR "/models/test_character.glb";
  CaptureStderr capture;
  auto by_mesh = CpuMesh::load_from_path(gpa, path, k_max);
  std::string text = capture.finish();
  ASSERT_TRUE(by_mesh.has_value()) << text;
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
  ASSERT_FALSE(by_mesh->empty());
  // Adds up slots per mesh, so a texture used by two meshes counts twice.
  std::size_t images = 0;
  for (const CpuMesh& mesh : *by_mesh) {
    ASSERT_FALSE(mesh.indices.empty());
    EXPECT_EQ(mesh.indices.size() % 3, 0u);
    // Has to come before the winding check, which uses these indices on the vertex array without
    // testing them.
    for (std::uint32_t index : mesh.indices) ASSERT_LT(index, mesh.vertices.size());
    // Front faces are counter-clockwise: each triangle's winding agrees with its normals.
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
      const auto& a = mesh.vertices[mesh.indices[t]];
      const auto& b = mesh.vertices[mesh.indices[t + 1]];
      const auto& c = mesh.vertices[mesh.indices[t + 2]];
      maths::V3f32 ab{b.position.x - a.position.x, b.position.y - a.position.y, b.position.z - a.position.z};
      maths::V3f32 ac{c.position.x - a.position.x, c.position.y - a.position.y, c.position.z - a.position.z};
      // The cross product of the two edges points towards the side from which a, b, c run
      // counter-clockwise. For a = (0,0,0), b = (1,0,0), c = (0,1,0) it is (0,0,1), and swapping b
      // and c turns it into (0,0,-1).
      maths::V3f32 cross{ab.y * ac.z - ab.z * ac.y, ab.z * ac.x - ab.x * ac.z, ab.x * ac.y - ab.y * ac.x};
      // Only the first corner's normal is compared. The strict bound also rejects a triangle of no
      // area, whose cross product is zero.
      ASSERT_GT(cross.dot(a.normal), 0.0f) << "triangle " << t / 3;
    }
    for (const qrend::CpuMeshVertex& v : mesh.vertices) {
      ASSERT_LT(v.image_resource_index, mesh.image_resources.size());
      // In front of the start camera (0, 1.75, 1), standing on the floor.
      EXPECT_GE(v.position.y, 0.0f);
      EXPECT_LE(v.position.y, 2.0f);
      EXPECT_LT(v.position.z, 0.0f);
    }
    images += mesh.image_resources.size();
  }
  EXPECT_GE(images, 2u) << "two or more textured materials";
}

// The loader's bound is the device's: a texture past it is refused with the model's path and
// its size before it is decoded, and its mesh left out, whether its header lies (60000 x 60000
// would take 10 GiB) or it is a true picture wider than the device's largest image.
TEST_F(CpuMeshTest, ATextureDeclaringMoreThanTheBoundIsRefusedBeforeDecodingAndItsMeshLeftOut) {
  // The two cases need different evidence. The lying header would show up as memory growth if its
  // size were believed, but 20000x1 at four bytes a pixel is only 80,000 bytes, so there the ERROR
  // line is what proves the refusal.
  const struct {
    const char* name;
    std::vector<std::uint8_t> png;
    const char* size;
  } cases[] = {
      {"lying_header", fixtures::png_declaring(60000, 60000), "60000x60000"},
      {"wider_than_the_device", vell::tools::encode_png(fixtures::solid(20000, 1, 10, 20, 30)), "20000x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GltfWriter w = two_primitives(true);
    // Image 0 ("huge", texture A) is past the bound; image 1 (texture B) is good.
    w.json["images"][0]["bufferView"] = w.add_buffer_view(c.png);
    w.json["images"][0]["name"] = "huge";
    auto good = fixtures::add_primitive_data(w, 3, {0, 1, 2});
    w.add_mesh("good", {fixtures::primitive(good, 1)});
    const std::string path = write(w);

    // The child reports back only through its standard error and its exit, so the names of the
    // kept meshes and any leak are printed there and searched for by the parent.
    const ChildOutcome outcome = run_in_child([&] {
      GeneralPurposeAllocator child_log_gpa;
      GeneralPurposeAllocator loader_gpa;
      log::set_allocator(&child_log_gpa);
      {
        auto meshes = CpuMesh::load_from_path(loader_gpa, path.c_str(), k_max);
        if (meshes.has_value())
          for (const CpuMesh& mesh : *meshes) std::fprintf(stderr, "kept %s\n", mesh.name.c_str());
      }
      // Detaches the logger from child_log_gpa, which is about to be destroyed with the rest of
      // this body's locals.
      log::set_allocator(nullptr);
      // The mesh list went out of scope with the block above, so a block still live here was left
      // behind by the loader.
      if (loader_gpa.live_blocks() != 0) std::fputs("leaked\n", stderr);
    });
    ASSERT_TRUE(outcome.exited) << outcome.stderr_text;
    const std::string& text = outcome.stderr_text;
    EXPECT_NE(text.find("[\x1b[31mERROR\x1b[0m] qrend/cpu_image.cpp:load_from_memory - Image 0 (huge) of glTF file "
                        "at path: " +
                        path + " declares " + c.size + " pixels; each side must be 1 to 16384 pixels\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("kept pair"), std::string::npos) << text;
    EXPECT_NE(text.find("kept good"), std::string::npos) << text;
    EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
    // The bound is in KiB, so this allows 32 MiB. It also fails when the child left no measurement
    // at all.
    EXPECT_TRUE(outcome.peak_growth.below(32 * 1024)) << "nothing of the declared size is taken";
  }
}
