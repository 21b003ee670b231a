// glTF loading: failure names and messages, refused malformed documents, the structural dump,
// accessor reads.
#include "gltf.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include "allocator.hpp"
#include "log.hpp"
#include "support/capture_stderr.hpp"
#include "support/gltf_fixtures.hpp"

using namespace vell;
using tools::GltfWriter;
using tools::OrderedJson;

namespace {

class GltfTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_allocator(&gpa); }
  // A true result means blocks were still live, so a log text that is not released fails the test
  // that wrote it.
  void TearDown() override { EXPECT_FALSE(gpa.deinit()); }

  GeneralPurposeAllocator gpa;
  fixtures::TempDir dir;
};

// The expected line from its level tag to the newline. The timestamp in front changes from run to
// run, so the failure test searches for this text; the closing newline makes sure nothing follows
// the message.
std::string error_line(const std::string& message) {
  return "[\x1b[31mERROR\x1b[0m] gltf.cpp:load_from_path - " + message + "\n";
}

// A small valid document: one mesh of two primitives, one material without texture.
GltfWriter small_document() {
  GltfWriter w;
  // Many failure cases below edit accessors and views by position, so they depend on the order and
  // sizes produced here. Accessor 3, for example, is the index accessor with its 3 elements.
  auto a = fixtures::add_primitive_data(w, 3, {0, 1, 2});
  int material = w.add_material("plain", -1, {1.0f, 0.5f, 0.25f, 1.0f});
  // Both primitives share the same accessors but list their attributes in different orders, and
  // just the first has a material (-1 stands for none). The dump test relies on both differences:
  // attributes must appear in file order, and the second primitive must print no material lines.
  w.add_mesh("", {{{{"TEXCOORD_0", a.texcoord}, {"POSITION", a.position}, {"NORMAL", a.normal}}, a.indices, material},
                  {{{"POSITION", a.position}, {"NORMAL", a.normal}, {"TEXCOORD_0", a.texcoord}}, a.indices, -1}});
  w.add_node("root", 0);
  w.add_node("", -1);
  return w;
}

}  // namespace

TEST(GltfNames, ShortestScientificReadsBackExactly) {
  // The expected form has the fewest digits that still read back as the same float, and it carries
  // an exponent even when that is zero: 100 becomes 1e2, 0 becomes 0e0, and 1.2345678f needs all
  // eight digits.
  struct Case {
    float value;
    const char* text;
  } cases[] = {{1.0f, "1e0"},   {0.5f, "5e-1"},  {0.25f, "2.5e-1"}, {0.1f, "1e-1"},
               {100.0f, "1e2"}, {-2.0f, "-2e0"}, {0.0f, "0e0"},     {1.2345678f, "1.2345678e0"}};
  for (const Case& c : cases) EXPECT_EQ(gltf::shortest_scientific(c.value), c.text) << c.value;
}

TEST(GltfNames, AttributeSemanticsFollowTheNameBeforeTheUnderscore) {
  // A leading underscore marks an application's own attribute and gives "custom". Matching is
  // exact and case-sensitive, so "POSITIONS" and "texcoord_0" are both invalid.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"POSITION", "position"}, {"NORMAL", "normal"},     {"TANGENT", "tangent"},   {"TEXCOORD_1", "texcoord"},
               {"COLOR_0", "color"},     {"JOINTS_0", "joints"},   {"WEIGHTS_0", "weights"}, {"_TEMPERATURE", "custom"},
               {"POSITIONS", "invalid"}, {"texcoord_0", "invalid"}};
  for (const Case& c : cases)
    EXPECT_EQ(gltf::string_from_cgltf_attribute_type(gltf::attribute_type_from_name(c.name)), c.type) << c.name;
  // A mode of -1, meaning not set, falls back to triangles, the glTF default. 6 is the highest
  // mode glTF defines, so 7 is the first invalid one.
  EXPECT_EQ(gltf::string_from_cgltf_primitive_type(-1), "triangles");
  EXPECT_EQ(gltf::string_from_cgltf_primitive_type(6), "triangle_fan");
  EXPECT_EQ(gltf::string_from_cgltf_primitive_type(7), "invalid");
}

TEST_F(GltfTest, DumpOfAnUntexturedDocumentListsEverythingInFileOrder) {
  std::string path = dir.file("small.glb");
  ASSERT_TRUE(small_document().write_glb(path));
  // The capture spans the load as well as the dump, and the whole text is compared below, so a
  // successful load must write nothing to stderr.
  CaptureStderr capture;
  {
    auto gltf = gltf::Gltf::load_from_path(path.c_str());
    ASSERT_TRUE(gltf.has_value());
    gltf->debug_print();
  }
  // A material without a texture still prints its texture view, with index -1, but no buffer view
  // line follows it. Compare the textured test below, where that extra line is expected.
  std::string view_line =
      " - - - texture_view: tinygltf.TextureInfo{ .index = -1, .texCoord = 0, .extras = null, .extensions = { }, "
      ".extras_json_string = \"\", .extensions_json_string = \"\" }\n";
  EXPECT_EQ(capture.finish(),
            "Textures: 0\n"
            "Nodes: 2\n"
            " - node name: root, has mesh: true\n"
            " - node name: N/A, has mesh: false\n"
            "Meshes: 1\n"
            " - mesh name: N/A, primitives count: 2\n"
            " - - primitive type: triangles, attributes count: 3\n"
            " - - - material name: plain, { 1e0, 5e-1, 2.5e-1, 1e0 }\n" +
                view_line +
                " - - - attribute name, type, index count: TEXCOORD_0, texcoord, 3\n"
                " - - - attribute name, type, index count: POSITION, position, 3\n"
                " - - - attribute name, type, index count: NORMAL, normal, 3\n"
                " - - primitive type: triangles, attributes count: 3\n"
                " - - - attribute name, type, index count: POSITION, position, 3\n"
                " - - - attribute name, type, index count: NORMAL, normal, 3\n"
                " - - - attribute name, type, index count: TEXCOORD_0, texcoord, 3\n");
}

TEST_F(GltfTest, DumpOfATexturedMaterialShowsTheImageBufferView) {
  GltfWriter w;
  // Here 24 vertices go with 3 indices, which tells the two counts apart: the expected attribute
  // lines say 24, so the number printed as "index count" is the count of the attribute's accessor.
  auto a = fixtures::add_primitive_data(w, 24, {0, 1, 2});
  int image = w.add_image_png(fixtures::solid(2, 2, 255, 0, 0));
  // The material uses this texture; the unnamed one after it is there to show that textures are
  // listed whether or not a material refers to them, with N/A for an empty name.
  int texture = w.add_texture(image, "skin");
  w.add_texture(image);  // unnamed
  int material = w.add_material("", texture);
  w.add_mesh("body", {fixtures::primitive(a, material)});
  // The offset and length of the PNG depend on the encoder and on the data stored before it, so
  // the expected text takes them from the writer's own JSON instead of fixed numbers. The
  // reference stays good because nothing is added to w.json afterwards.
  const OrderedJson& view = w.json["bufferViews"][w.json["images"][0]["bufferView"].get<std::size_t>()];
  std::string path = dir.file("textured.gltf");
  ASSERT_TRUE(fixtures::write_text(path, w.gltf_text("data:application/octet-stream;base64," + tools::base64(w.bin))));

  CaptureStderr capture;
  {
    auto gltf = gltf::Gltf::load_from_path(path.c_str());
    ASSERT_TRUE(gltf.has_value());
    gltf->debug_print();
  }
  // No colour was given to the material, so its four factors are expected at the glTF default of
  // 1. The texture index is 0, the named texture.
  std::string expected =
      "Textures: 2\n"
      " - texture name: skin\n"
      " - texture name: N/A\n"
      "Nodes: 0\n"
      "Meshes: 1\n"
      " - mesh name: body, primitives count: 1\n"
      " - - primitive type: triangles, attributes count: 3\n"
      " - - - material name: N/A, { 1e0, 1e0, 1e0, 1e0 }\n"
      " - - - texture_view: tinygltf.TextureInfo{ .index = 0, .texCoord = 0, .extras = null, .extensions = { }, "
      ".extras_json_string = \"\", .extensions_json_string = \"\" }\n" +
      fmt::format(
          " - - - texture buffer view: tinygltf.BufferView{{ .name = \"\", .buffer = 0, .byteOffset = {}, "
          ".byteLength = {}, .byteStride = 0, .target = 0, .extras = null, .extensions = {{ }}, "
          ".extras_json_string = \"\", .extensions_json_string = \"\", .dracoDecoded = false }}\n",
          view["byteOffset"].get<std::size_t>(), view["byteLength"].get<std::size_t>()) +
      " - - - attribute name, type, index count: POSITION, position, 24\n"
      " - - - attribute name, type, index count: NORMAL, normal, 24\n"
      " - - - attribute name, type, index count: TEXCOORD_0, texcoord, 24\n";
  EXPECT_EQ(capture.finish(), expected);
}

// Names come from the file: the dump writes their control bytes escaped, one line a name.
TEST_F(GltfTest, DumpEscapesControlBytesInNames) {
  GltfWriter w;
  auto a = fixtures::add_primitive_data(w, 3, {0, 1, 2});
  int image = w.add_image_png(fixtures::solid(2, 2, 255, 0, 0));
  int texture = w.add_texture(image, "skin\x7f");
  // The literal is split because a hex escape takes in every hex digit after it: written in one
  // piece, \x9b0 would be read as a single, too large character. The bytes c2 9b are U+009B in
  // UTF-8, which terminals may take as the start of a control sequence.
  int material = w.add_material(
      "coat\xc2\x9b"
      "0m",
      texture);
  // Written raw, this newline would end the mesh line and make "Textures: 9" look like a line of
  // the dump itself.
  w.add_mesh("body\nTextures: 9", {fixtures::primitive(a, material)});
  // ESC ] 0 ; up to BEL is the terminal sequence that sets the window title.
  w.add_node("root\x1b]0;title\x07", 0);
  std::string path = dir.file("names.glb");
  ASSERT_TRUE(w.write_glb(path));

  CaptureStderr capture;
  {
    auto gltf = gltf::Gltf::load_from_path(path.c_str());
    ASSERT_TRUE(gltf.has_value());
    gltf->debug_print();
  }
  const std::string dump = capture.finish();
  // Each line is searched for on its own, because this test is about the names and not about the
  // rest of the dump.
  for (const char* line : {" - texture name: skin\\x7f\n", " - node name: root\\x1b]0;title\\x07, has mesh: true\n",
                           " - mesh name: body\\x0aTextures: 9, primitives count: 1\n",
                           " - - - material name: coat\\xc2\\x9b"
                           "0m, { 1e0, 1e0, 1e0, 1e0 }\n"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\nin\n" << dump;
  // The dump uses no colour codes of its own, so a single ESC byte anywhere would have come from a
  // name.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\x1b'), 0) << dump;
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\x7f'), 0) << dump;
}

TEST_F(GltfTest, ExternalBufferFilesAreReadUpToTheirLength) {
  GltfWriter w = small_document();
  std::vector<std::uint8_t> longer = w.bin;
  longer.resize(longer.size() + 100, 0xEE);  // trailing bytes past byteLength are ignored
  ASSERT_TRUE(tools::write_file(dir.file("data.bin"), longer));
  std::string path = dir.file("external.gltf");
  // The URI is relative and is resolved against the directory of the .gltf file, which is why both
  // files go into the same temporary directory.
  ASSERT_TRUE(fixtures::write_text(path, w.gltf_text("data.bin")));
  auto gltf = gltf::Gltf::load_from_path(path.c_str());
  ASSERT_TRUE(gltf.has_value());
  ASSERT_EQ(gltf->model().buffers.size(), 1u);
  // An exact comparison, so the size counts too: the 100 extra 0xEE bytes must have been cut off
  // at the declared byteLength.
  EXPECT_EQ(gltf->model().buffers[0].data, w.bin);
}

TEST_F(GltfTest, ImageUrisAreNeverOpened) {
  // A FIFO blocks whoever opens it for reading without a writer: opening it would hang here.
  ASSERT_EQ(::mkfifo(dir.file("picture.png").c_str(), 0600), 0);
  GltfWriter w = small_document();
  // The image has a URI and no buffer view, and the name leads to the FIFO made above in the same
  // directory.
  w.json["images"] = OrderedJson::array({OrderedJson{{"uri", "picture.png"}}});
  std::string path = dir.file("uri_image.gltf");
  // The buffer is embedded as a data URI, so the image is the one external file this document
  // names.
  ASSERT_TRUE(fixtures::write_text(path, w.gltf_text("data:application/octet-stream;base64," + tools::base64(w.bin))));
  auto gltf = gltf::Gltf::load_from_path(path.c_str());
  ASSERT_TRUE(gltf.has_value());
  // The document still loads and the image keeps its entry, which holds indices into the list
  // steady; it just has no pixels.
  EXPECT_TRUE(gltf->model().images[0].image.empty());
}

namespace {

// One refused document. make is a plain function pointer, so the lambdas in the table cannot
// capture anything and get the directory as an argument.
struct FailureCase {
  const char* name;
  // Writes the file (or not) and returns its path.
  std::string (*make)(const fixtures::TempDir& dir);
  // Read only for the document errors. For ModelLoaderLoadBuffersFailed the expected line ends
  // with the path, so those entries leave it empty.
  const char* message;  // after "path: <path>"
  Error error;
};
// Test names carry the case name; gtest would otherwise print the raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Edits the JSON of the small document before it is written, leaving its binary data alone. The
// container itself is therefore well formed, and a refusal must come from what the JSON says.
std::string glb_with(const fixtures::TempDir& dir, void (*edit)(GltfWriter&)) {
  GltfWriter w = small_document();
  edit(w);
  std::string path = dir.file("case.glb");
  w.write_glb(path);
  return path;
}

// Writes the bytes exactly as given, for cases that damage the container header or chunk lengths,
// which the writer would otherwise fill in correctly.
std::string raw(const fixtures::TempDir& dir, std::vector<std::uint8_t> bytes) {
  std::string path = dir.file("case.bin.glb");
  tools::write_file(path, bytes);
  return path;
}

// The JSON keeps the byteLength of the real data, so whatever the URI leads to has to supply at
// least that many bytes.
std::string gltf_with_buffer(const fixtures::TempDir& dir, const std::string& uri) {
  std::string path = dir.file("case.gltf");
  fixtures::write_text(path, small_document().gltf_text(uri));
  return path;
}

// The small document with "extras" arrays nested so that the deepest lies `depth` levels down
// (the root object is level 1), as JSON text or in a GLB container. Written as text: a JSON
// library would recurse over it.
std::string nested(const fixtures::TempDir& dir, std::size_t depth, bool binary) {
  const GltfWriter w = small_document();
  std::string text = w.gltf_text("data:application/octet-stream;base64," + tools::base64(w.bin));
  // Goes in right after the opening brace, so it needs text that starts with '{' and has further
  // members after the comma. The root is level 1, hence depth - 1 pairs: a depth of 3 inserts
  // [[]], whose brackets are levels 2 and 3. The depth must be at least 2, or no value would
  // follow the colon.
  text.insert(1, "\"extras\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",");
  if (!binary) {
    std::string path = dir.file("nested.gltf");
    fixtures::write_text(path, text);
    return path;
  }
  // The buffer already sits in the JSON as a data URI, so the container needs no binary data.
  return raw(dir, tools::glb_container(std::move(text), {}));
}

// Deep enough to overflow the stack inside tinygltf, were it let through.
constexpr std::size_t k_stack_breaking_depth = 100000;

// Gltf_CgltfParseFileFailure marks a document refused for its form or its references, and the name
// after "error:" tells which kind. ModelLoaderLoadBuffersFailed marks a sound document whose
// buffer bytes could not be had. A new entry should break one thing only, or the expected name may
// come from another check.
const FailureCase failure_cases[] = {
    {"json_nested_past_the_limit",
     [](const fixtures::TempDir& d) { return nested(d, gltf::max_nesting_depth + 1, false); }, ", error: invalid_gltf",
     Error::Gltf_CgltfParseFileFailure},
    {"json_nested_deep_enough_to_overflow_the_stack",
     [](const fixtures::TempDir& d) { return nested(d, k_stack_breaking_depth, false); }, ", error: invalid_gltf",
     Error::Gltf_CgltfParseFileFailure},
    {"glb_nested_deep_enough_to_overflow_the_stack",
     [](const fixtures::TempDir& d) { return nested(d, k_stack_breaking_depth, true); }, ", error: invalid_gltf",
     Error::Gltf_CgltfParseFileFailure},
    {"missing_file", [](const fixtures::TempDir& d) { return d.file("nothing_here.glb"); }, ", error: file_not_found",
     Error::Gltf_CgltfParseFileFailure},
    {"directory", [](const fixtures::TempDir& d) { return d.path(); }, ", error: io_error",
     Error::Gltf_CgltfParseFileFailure},
    {"json_syntax",
     [](const fixtures::TempDir& d) {
       // The text opens like JSON but stops with the root object unclosed, so invalid_json is
       // expected. The plain words further down do not look like either form and give
       // unknown_format instead.
       fixtures::write_text(d.file("bad.gltf"), "{ \"asset\": { \"version\": \"2.0\" }, ");
       return d.file("bad.gltf");
     },
     ", error: invalid_json", Error::Gltf_CgltfParseFileFailure},
    {"tiny_file",
     [](const fixtures::TempDir& d) {
       // Just the magic and half of the version field: 6 bytes where the GLB header takes 12.
       return raw(d, {'g', 'l', 'T', 'F', 2, 0});
     },
     ", error: data_too_short", Error::Gltf_CgltfParseFileFailure},
    {"glb_header_only",
     [](const fixtures::TempDir& d) {
       std::vector<std::uint8_t> glb = small_document().glb();
       // 16 bytes hold the 12-byte header and the first chunk's length, but not the chunk type
       // that must follow up to byte 20.
       glb.resize(16);
       return raw(d, glb);
     },
     ", error: data_too_short", Error::Gltf_CgltfParseFileFailure},
    {"glb_json_chunk_cut",
     [](const fixtures::TempDir& d) {
       std::vector<std::uint8_t> glb = small_document().glb();
       glb.resize(40);
       // Bytes 8 to 11 hold the total length, low byte first. Setting it to the new file size
       // keeps header and file in agreement, so the chunk length, which asks for more than the 20
       // bytes left after offset 20, is the only thing wrong.
       glb[8] = 40;  // total length says 40, but the JSON chunk is longer
       glb[9] = glb[10] = glb[11] = 0;
       return raw(d, glb);
     },
     ", error: data_too_short", Error::Gltf_CgltfParseFileFailure},
    {"neither_glb_nor_json",
     [](const fixtures::TempDir& d) {
       // The .glb extension does not help: the content decides the format.
       fixtures::write_text(d.file("text.glb"), "just some words, no document");
       return d.file("text.glb");
     },
     ", error: unknown_format", Error::Gltf_CgltfParseFileFailure},
    {"glb_version_0",
     [](const fixtures::TempDir& d) {
       std::vector<std::uint8_t> glb = small_document().glb();
       // Byte 4 is the low byte of the little-endian version; the other three are already 0 in a
       // version 2 file. Versions 0 and 1 count as legacy, while 3 is expected as an unknown
       // format.
       glb[4] = 0;
       return raw(d, glb);
     },
     ", error: legacy_gltf", Error::Gltf_CgltfParseFileFailure},
    {"glb_version_1",
     [](const fixtures::TempDir& d) {
       std::vector<std::uint8_t> glb = small_document().glb();
       glb[4] = 1;
       return raw(d, glb);
     },
     ", error: legacy_gltf", Error::Gltf_CgltfParseFileFailure},
    {"glb_version_3",
     [](const fixtures::TempDir& d) {
       std::vector<std::uint8_t> glb = small_document().glb();
       glb[4] = 3;
       return raw(d, glb);
     },
     ", error: unknown_format", Error::Gltf_CgltfParseFileFailure},
    {"asset_version_1_0",
     [](const fixtures::TempDir& d) { return glb_with(d, [](GltfWriter& w) { w.json["asset"]["version"] = "1.0"; }); },
     ", error: legacy_gltf", Error::Gltf_CgltfParseFileFailure},
    {"asset_version_1_in_json_form",
     [](const fixtures::TempDir& d) {
       GltfWriter w = small_document();
       // Differs from the case above in two ways: the version has no minor part, and the document
       // is in text form, so the version in the JSON must be checked for both forms.
       w.json["asset"]["version"] = "1";
       std::string path = d.file("legacy.gltf");
       fixtures::write_text(path, w.gltf_text("data:application/octet-stream;base64," + tools::base64(w.bin)));
       return path;
     },
     ", error: legacy_gltf", Error::Gltf_CgltfParseFileFailure},
    {"no_asset", [](const fixtures::TempDir& d) { return glb_with(d, [](GltfWriter& w) { w.json.erase("asset"); }); },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"node_mesh_out_of_range",
     [](const fixtures::TempDir& d) { return glb_with(d, [](GltfWriter& w) { w.json["nodes"][0]["mesh"] = 5; }); },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"primitive_material_out_of_range",
     [](const fixtures::TempDir& d) {
       // The document has one material, so 0 is the only valid index.
       return glb_with(d, [](GltfWriter& w) { w.json["meshes"][0]["primitives"][0]["material"] = 9; });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"attribute_accessor_out_of_range",
     [](const fixtures::TempDir& d) {
       // The bad index is in the second primitive, so a check that stops after the first one would
       // miss it.
       return glb_with(d, [](GltfWriter& w) { w.json["meshes"][0]["primitives"][1]["attributes"]["NORMAL"] = 99; });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"material_texture_out_of_range",
     [](const fixtures::TempDir& d) {
       return glb_with(d, [](GltfWriter& w) {
         // The small document has no textures at all, so index 7 has no list to point into.
         w.json["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"] = OrderedJson{{"index", 7}};
       });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"texture_image_out_of_range",
     [](const fixtures::TempDir& d) {
       // No material uses this texture; its source index must be checked all the same, not just
       // when something reaches it.
       return glb_with(d, [](GltfWriter& w) { w.json["textures"] = OrderedJson::array({OrderedJson{{"source", 3}}}); });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"image_view_out_of_range",
     [](const fixtures::TempDir& d) {
       return glb_with(d, [](GltfWriter& w) {
         // As with the texture above, nothing refers to this image, yet its view index has to be
         // valid.
         w.json["images"] = OrderedJson::array({OrderedJson{{"bufferView", 40}, {"mimeType", "image/png"}}});
       });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"image_view_past_its_buffer",
     [](const fixtures::TempDir& d) {
       return glb_with(d, [](GltfWriter& w) {
         // The view index is valid this time, but the view itself runs from byte 8 for 1 MiB, far
         // beyond the data of three vertices and three indices.
         w.json["bufferViews"].push_back(OrderedJson{{"buffer", 0}, {"byteOffset", 8}, {"byteLength", 1u << 20}});
         std::size_t view = w.json["bufferViews"].size() - 1;
         w.json["images"] = OrderedJson::array({OrderedJson{{"bufferView", view}, {"mimeType", "image/png"}}});
       });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"accessor_view_out_of_range",
     [](const fixtures::TempDir& d) {
       return glb_with(d, [](GltfWriter& w) { w.json["accessors"][1]["bufferView"] = 50; });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"view_buffer_out_of_range",
     [](const fixtures::TempDir& d) {
       return glb_with(d, [](GltfWriter& w) { w.json["bufferViews"][1]["buffer"] = 2; });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"view_past_its_buffer",
     [](const fixtures::TempDir& d) {
       // The same overrun as in the image case, this time on a view that was already in the
       // document.
       return glb_with(d, [](GltfWriter& w) { w.json["bufferViews"][0]["byteLength"] = 4096; });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"accessor_count_past_its_view",
     [](const fixtures::TempDir& d) { return glb_with(d, [](GltfWriter& w) { w.json["accessors"][0]["count"] = 4; }); },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"accessor_offset_past_its_view",
     [](const fixtures::TempDir& d) {
       // The view ends where the accessor's third element ends, so moving the start by 4 bytes
       // pushes the last element outside.
       return glb_with(d, [](GltfWriter& w) { w.json["accessors"][2]["byteOffset"] = 4; });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"accessor_stride_past_its_view",
     [](const fixtures::TempDir& d) {
       // A wider stride spreads the elements out. Three elements of 12 bytes, for instance, take
       // 36 bytes packed but 2 x 16 + 12 = 44 at a stride of 16, so the check must count strides
       // and not just element sizes.
       return glb_with(d, [](GltfWriter& w) { w.json["bufferViews"][0]["byteStride"] = 16; });
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"accessor_component_type_wider",
     [](const fixtures::TempDir& d) {
       // The view holds 3 x 4 = 12 bytes of scalar indices; read as VEC4 the same count would need
       // 48.
       return glb_with(d, [](GltfWriter& w) { w.json["accessors"][3]["type"] = "VEC4"; });  // indices: 3 x 16 bytes
     },
     ", error: invalid_gltf", Error::Gltf_CgltfParseFileFailure},
    {"missing_buffer_file", [](const fixtures::TempDir& d) { return gltf_with_buffer(d, "absent.bin"); }, "",
     Error::ModelLoaderLoadBuffersFailed},
    {"short_buffer_file",
     [](const fixtures::TempDir& d) {
       // Four bytes are fewer than the declared byteLength. A file that is too long is accepted,
       // as ExternalBufferFilesAreReadUpToTheirLength shows; one that is too short is not.
       fixtures::write_text(d.file("short.bin"), "0123");
       return gltf_with_buffer(d, "short.bin");
     },
     "", Error::ModelLoaderLoadBuffersFailed},
    {"buffer_file_is_a_directory",
     [](const fixtures::TempDir& d) {
       // A directory can be opened for reading on Linux and fails only when read, so a successful
       // open does not prove there is data.
       std::filesystem::create_directory(d.file("folder.bin"));
       return gltf_with_buffer(d, "folder.bin");
     },
     "", Error::ModelLoaderLoadBuffersFailed},
    {"buffer_file_is_a_fifo",
     [](const fixtures::TempDir& d) {
       ::mkfifo(d.file("pipe.bin").c_str(), 0600);
       // Opening a FIFO for reading blocks until a writer appears, and none ever does here: a
       // loader that simply opened it would hang the test instead of failing it.
       return gltf_with_buffer(d, "pipe.bin");
     },
     "", Error::ModelLoaderLoadBuffersFailed},
    {"malformed_data_uri",
     [](const fixtures::TempDir& d) { return gltf_with_buffer(d, "data:application/octet-stream;base64,@@@@"); }, "",
     Error::ModelLoaderLoadBuffersFailed},
    {"glb_buffer_longer_than_its_chunk",
     [](const fixtures::TempDir& d) {
       // The new buffer entry has no URI, so its bytes must come from the binary chunk, which is
       // far smaller than 1 MiB. The views still fit the declared length, so the refusal is
       // expected from the buffer stage and not as invalid_gltf.
       return glb_with(d, [](GltfWriter& w) {
         w.json["buffers"] = OrderedJson::array({OrderedJson{{"byteLength", 1u << 20}}});
       });
     },
     "", Error::ModelLoaderLoadBuffersFailed},
};

// Built on GltfTest so that the leak check at teardown also runs after each refused document.
class GltfFailureTest : public GltfTest, public ::testing::WithParamInterface<FailureCase> {};

}  // namespace

TEST_P(GltfFailureTest, IsRefusedWithItsLineAndName) {
  const FailureCase& c = GetParam();
  // The file is made before the capture starts, so the captured text comes from the load alone.
  std::string path = c.make(dir);
  CaptureStderr capture;
  auto gltf = gltf::Gltf::load_from_path(path.c_str());
  std::string text = capture.finish();
  ASSERT_FALSE(gltf.has_value());
  EXPECT_EQ(gltf.error(), c.error);
  std::string message = c.error == Error::ModelLoaderLoadBuffersFailed
                            ? "Failed to load buffers for file at path: " + path
                            : "Failed to load file at path: " + path + c.message;
  EXPECT_NE(text.find(error_line(message)), std::string::npos) << text;
  // One newline means one log line: neither tinygltf nor an inner step may report the same failure
  // a second time.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, GltfFailureTest, ::testing::ValuesIn(failure_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(GltfTest, ExtrasNestedToTheLimitLoadAndDump) {
  for (bool binary : {false, true}) {
    // The other side of json_nested_past_the_limit: the limit itself is accepted and one level
    // more is refused, in text and in GLB form alike.
    const std::string path = nested(dir, gltf::max_nesting_depth, binary);
    CaptureStderr capture;
    auto gltf = gltf::Gltf::load_from_path(path.c_str());
    // The streamed operand is evaluated only when the assertion fails, so on success finish() is
    // called just once, after the dump.
    ASSERT_TRUE(gltf.has_value()) << capture.finish();
    gltf->debug_print();
    EXPECT_NE(capture.finish().find("Meshes: "), std::string::npos);
  }
}

TEST_F(GltfTest, BracketsInsideStringsAreNoNesting) {
  const GltfWriter w = small_document();
  std::string text = w.gltf_text("data:application/octet-stream;base64," + tools::base64(w.bin));
  // The string starts with an escaped quote, followed by twice the allowed number of brackets. A
  // depth scan that ignored strings, or took \" for the end of one, would count those brackets and
  // refuse the document.
  text.insert(1, "\"extras\":\"\\\"" + std::string(2 * gltf::max_nesting_depth, '[') + "\",");
  const std::string path = dir.file("strings.gltf");
  fixtures::write_text(path, text);
  CaptureStderr capture;
  EXPECT_TRUE(gltf::Gltf::load_from_path(path.c_str()).has_value()) << capture.finish();
}

TEST_F(GltfTest, AccessorReadsWidenLikeCgltf) {
  GltfWriter w = small_document();
  // One view of 4-byte elements read four ways: normalized u8 x4, i16 x2 normalized, u16 x2, u8 x4 raw.
  std::vector<std::uint8_t> bytes = {255, 0, 51, 128, 0x01, 0x80, 0xFF, 0x7F};
  int view = w.add_buffer_view(bytes, 0, 4);
  int unorm8 = w.add_accessor(view, 5121, 2, "VEC4", 0, true);
  int snorm16 = w.add_accessor(view, 5122, 2, "VEC2", 0, true);
  int u16 = w.add_accessor(view, 5123, 2, "VEC2");
  // Has a normal view and count, so apart from its sparse part it would be readable like the
  // others.
  int sparse = w.add_accessor(view, 5121, 2, "VEC4");
  w.json["accessors"][static_cast<std::size_t>(sparse)]["sparse"] =
      OrderedJson{{"count", 1},
                  {"indices", OrderedJson{{"bufferView", view}, {"componentType", 5121}}},
                  {"values", OrderedJson{{"bufferView", view}}}};
  // Pushed straight into the JSON because it must lack a bufferView. glTF defines the elements of
  // such an accessor as zeros.
  w.json["accessors"].push_back(OrderedJson{{"componentType", 5126}, {"count", 2}, {"type", "VEC3"}});  // no view
  int no_view = static_cast<int>(w.json["accessors"].size() - 1);
  std::string path = dir.file("reads.glb");
  ASSERT_TRUE(w.write_glb(path));
  auto gltf = gltf::Gltf::load_from_path(path.c_str());
  ASSERT_TRUE(gltf.has_value());
  const tinygltf::Model& model = gltf->model();

  // Filled with a value none of the reads produces, so a component left unwritten shows up.
  float f[4] = {9, 9, 9, 9};
  ASSERT_TRUE(gltf::accessor_read_float(model, unorm8, 0, f));
  EXPECT_FLOAT_EQ(f[0], 1.0f);
  EXPECT_FLOAT_EQ(f[1], 0.0f);
  // Normalized unsigned bytes are divided by 255: 51 / 255 = 0.2.
  EXPECT_FLOAT_EQ(f[2], 0.2f);
  EXPECT_FLOAT_EQ(f[3], 128.0f / 255.0f);
  // Two components into a span of four are accepted; the span may be larger than the element but
  // not smaller, as the one-slot read below shows.
  ASSERT_TRUE(gltf::accessor_read_float(model, snorm16, 1, f));
  EXPECT_FLOAT_EQ(f[0], -1.0f);  // 0x8001 = -32767
  EXPECT_FLOAT_EQ(f[1], 1.0f);   // 0x7FFF
  std::uint32_t u[4] = {};
  // Not normalized, so the same bits that gave -1 above come back as the plain integer 0x8001.
  ASSERT_TRUE(gltf::accessor_read_uint(model, u16, 1, std::span(u, 2)));
  EXPECT_EQ(u[0], 0x8001u);
  EXPECT_EQ(u[1], 0x7FFFu);
  EXPECT_FALSE(gltf::accessor_read_uint(model, u16, 0, std::span(u, 1))) << "two components into one";
  EXPECT_FALSE(gltf::accessor_read_float(model, sparse, 0, f)) << "sparse accessors are unreadable";
  // With a count of 2 the valid indices are 0 and 1, so 2 is the first one refused.
  EXPECT_FALSE(gltf::accessor_read_float(model, unorm8, 2, f)) << "past the count";
  // f comes in holding results of earlier reads, so the zeros below must have been written by this
  // call.
  ASSERT_TRUE(gltf::accessor_read_float(model, no_view, 1, std::span(f, 3)));
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[2], 0.0f);
}
