// Writes the program's generated resources into the resource directory given as argument:
//   models/test_character.glb   a textured figure standing in front of the start camera
//   sprites/smiley.png, sprites/frowney.png   small RGBA faces
//   textures/flowers.png        an opaque, tileable picture of flowers on grass
//   tile_sets/iron.glb          the 16 iron wall tiles "tile_0" to "tile_15" and two other nodes
// Output depends on nothing but this file: no clock, no randomness.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gltf_writer.hpp"

using vell::tools::GltfWriter;
using vell::tools::RgbaImage;

namespace {

// ---- Pictures ------------------------------------------------------------------------------

struct Rgba {
  std::uint8_t r, g, b, a;
};

RgbaImage filled(std::uint32_t w, std::uint32_t h, Rgba c) {
  RgbaImage image{w, h, {}};
  image.pixels.reserve(std::size_t{4} * w * h);
  for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {c.r, c.g, c.b, c.a});
  return image;
}

void put(RgbaImage& image, int x, int y, Rgba c) {
  // Wraps around, so pictures drawn with it tile.
  int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  x = ((x % w) + w) % w;
  y = ((y % h) + h) % h;
  std::uint8_t* p = image.pixels.data() + 4 * (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x));
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void disk(RgbaImage& image, float cx, float cy, float radius, Rgba c) {
  for (int y = static_cast<int>(std::floor(cy - radius)); y <= static_cast<int>(std::ceil(cy + radius)); ++y)
    for (int x = static_cast<int>(std::floor(cx - radius)); x <= static_cast<int>(std::ceil(cx + radius)); ++x) {
      float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
      if (dx * dx + dy * dy <= radius * radius) put(image, x, y, c);
    }
}

void rect(RgbaImage& image, int x0, int y0, int x1, int y1, Rgba c) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) put(image, x, y, c);
}

// A deterministic hash of a pixel position, 0..255.
std::uint32_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return (h ^ (h >> 16)) & 255u;
}

// A face: a yellow disk on transparency, two eyes, a mouth bent up (smile) or down (frown).
RgbaImage face(bool smile) {
  constexpr std::uint32_t size = 32;
  RgbaImage image = filled(size, size, {0, 0, 0, 0});
  disk(image, 16, 16, 15, {40, 30, 0, 255});
  disk(image, 16, 16, 14, {255, 214, 0, 255});
  disk(image, 11, 12, 2.2f, {30, 20, 0, 255});
  disk(image, 21, 12, 2.2f, {30, 20, 0, 255});
  for (int i = 0; i <= 40; ++i) {
    float t = static_cast<float>(i) / 40.0f;  // along the mouth, 0..1
    float x = 9.0f + 14.0f * t;
    float bend = 4.0f * (1.0f - (2.0f * t - 1.0f) * (2.0f * t - 1.0f));
    float y = smile ? 19.0f + bend : 24.0f - bend;
    disk(image, x, y, 1.3f, {30, 20, 0, 255});
  }
  return image;
}

RgbaImage flowers() {
  constexpr std::uint32_t size = 256;
  RgbaImage image = filled(size, size, {0, 0, 0, 255});
  // Grass: per-pixel noise over a blade pattern that repeats within the tile.
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      int blade = static_cast<int>(hash(x, (y / 6) % (size / 6 + 1), 1) % 40);
      int n = static_cast<int>(hash(x, y, 2) % 30);
      Rgba c{static_cast<std::uint8_t>(40 + n / 3), static_cast<std::uint8_t>(110 + blade + n),
             static_cast<std::uint8_t>(30 + n / 2), 255};
      put(image, static_cast<int>(x), static_cast<int>(y), c);
    }
  // Flowers at fixed pseudo-random places; drawing wraps, so the tile stays seamless.
  const Rgba petals[] = {
      {235, 60, 80, 255}, {250, 250, 245, 255}, {150, 90, 220, 255}, {250, 150, 40, 255}, {90, 140, 250, 255}};
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int i = 0; i < 60; ++i) {
    float cx = static_cast<float>(next() % size), cy = static_cast<float>(next() % size);
    float r = 3.0f + static_cast<float>(next() % 3);
    Rgba petal = petals[next() % 5];
    for (int k = 0; k < 5; ++k) {
      float angle = 6.2831853f * static_cast<float>(k) / 5.0f + static_cast<float>(i);
      disk(image, cx + r * std::cos(angle), cy + r * std::sin(angle), r * 0.75f, petal);
    }
    disk(image, cx, cy, r * 0.55f, {250, 210, 40, 255});
  }
  return image;
}

// Cloth: a colour with a woven pattern; trousers darker with seams.
RgbaImage cloth(Rgba base, int stripe) {
  RgbaImage image = filled(64, 64, base);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      int shade = ((x + y) % 4 == 0 ? -18 : 0) + ((y / stripe) % 2 == 0 ? 12 : -6);
      auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      put(image, x, y, {clamp(base.r + shade), clamp(base.g + shade), clamp(base.b + shade), 255});
    }
  return image;
}

RgbaImage face_texture() {
  RgbaImage image = filled(64, 64, {232, 185, 150, 255});
  rect(image, 0, 0, 64, 12, {90, 55, 30, 255});  // hair
  disk(image, 20, 26, 5, {255, 255, 255, 255});
  disk(image, 44, 26, 5, {255, 255, 255, 255});
  disk(image, 21, 27, 2.5f, {40, 60, 120, 255});
  disk(image, 45, 27, 2.5f, {40, 60, 120, 255});
  rect(image, 30, 30, 34, 40, {210, 160, 125, 255});  // nose
  rect(image, 22, 46, 42, 50, {170, 60, 60, 255});    // mouth
  return image;
}

// Iron plate: brushed, noisy steel inside a bevelled border, with rivets along the edges.
RgbaImage iron_plate() {
  constexpr int size = 128;
  auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  auto grey = [&](int v, int blue_tint) { return Rgba{clamp(v), clamp(v + blue_tint / 2), clamp(v + blue_tint), 255}; };
  RgbaImage image = filled(size, size, {0, 0, 0, 255});
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
      int streak = static_cast<int>(hash(ux / 16, uy, 3) % 14);  // brushed along x
      int noise = static_cast<int>(hash(ux, uy, 4) % 24);
      put(image, x, y, grey(104 + streak + noise, 10));
    }
  // The border: a dark frame, lit on its top and left edges, shaded on the others.
  constexpr int frame = 7;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int edge = std::min(std::min(x, y), std::min(size - 1 - x, size - 1 - y));
      if (edge >= frame) continue;
      int noise = static_cast<int>(hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 5) % 16);
      bool lit = (x == edge || y == edge) && x + y < size - 1;  // nearest to the top or left edge
      int shade = edge == 0 ? (lit ? 170 : 40) : edge == frame - 1 ? (lit ? 50 : 150) : 78;
      put(image, x, y, grey(shade + noise, 8));
    }
  // Rivets at the corners and halfway along each side.
  const int at[3] = {frame + 6, size / 2, size - frame - 7};
  for (int ry : at)
    for (int rx : at) {
      if (rx == size / 2 && ry == size / 2) continue;
      float cx = static_cast<float>(rx) + 0.5f, cy = static_cast<float>(ry) + 0.5f;
      disk(image, cx + 0.8f, cy + 0.8f, 4.2f, grey(45, 6));  // shadow
      disk(image, cx, cy, 3.6f, grey(150, 10));
      disk(image, cx - 1.0f, cy - 1.0f, 1.4f, grey(225, 8));  // highlight
    }
  return image;
}

// ---- The test character --------------------------------------------------------------------

struct Part {
  std::vector<float> positions, normals, uvs;
  std::vector<std::uint32_t> indices;

  // One face of a box: outward normal n, and u, v across it with u × v = n, so its corners
  // run counter-clockwise seen from outside, the mesh pipeline's front faces.
  struct Face {
    float n[3], u[3], v[3];
  };
  static constexpr Face positive_x{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
  static constexpr Face negative_x{{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
  static constexpr Face positive_y{{0, 1, 0}, {1, 0, 0}, {0, 0, -1}};
  static constexpr Face negative_y{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
  static constexpr Face positive_z{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  static constexpr Face negative_z{{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}};

  // Face f of the box at (cx, cy, cz) with half sizes (hx, hy, hz); it maps the whole texture,
  // the texture's top row along +v.
  void face(const Face& f, float cx, float cy, float cz, float hx, float hy, float hz) {
    const float half[3] = {hx, hy, hz};
    const float centre[3] = {cx, cy, cz};
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    const float corner_uv[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    auto base = static_cast<std::uint32_t>(positions.size() / 3);
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 3; ++k) {
        float offset = f.n[k] + corners[c][0] * f.u[k] + corners[c][1] * f.v[k];
        positions.push_back(centre[k] + offset * half[k]);
        normals.push_back(f.n[k]);
      }
      uvs.push_back(corner_uv[c][0]);
      uvs.push_back(corner_uv[c][1]);
    }
    indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }

  // An axis-aligned box of six faces.
  void box(float cx, float cy, float cz, float hx, float hy, float hz) {
    for (const Face* f : {&positive_x, &negative_x, &positive_y, &negative_y, &positive_z, &negative_z})
      face(*f, cx, cy, cz, hx, hy, hz);
  }
};

std::vector<std::uint8_t> test_character() {
  // The start camera sits at (0, 1.75, 1) looking along -z; the figure stands on the floor
  // (y = 0) at z = -2, facing the camera, 1.8 units tall.
  constexpr float z = -2.0f;
  Part body, legs, head;
  body.box(0, 1.15f, z, 0.28f, 0.30f, 0.15f);       // torso, y 0.85..1.45
  body.box(-0.37f, 1.15f, z, 0.07f, 0.30f, 0.09f);  // arms
  body.box(0.37f, 1.15f, z, 0.07f, 0.30f, 0.09f);
  legs.box(-0.13f, 0.425f, z, 0.11f, 0.425f, 0.12f);
  legs.box(0.13f, 0.425f, z, 0.11f, 0.425f, 0.12f);
  head.box(0, 1.635f, z, 0.16f, 0.165f, 0.16f);  // y 1.47..1.8

  GltfWriter w;
  struct Material {
    const char* name;
    RgbaImage texture;
    Part* part;
  } materials[] = {
      {"shirt", cloth({40, 90, 200, 255}, 8), &body},
      {"trousers", cloth({50, 50, 60, 255}, 16), &legs},
      {"face", face_texture(), &head},
  };
  std::vector<vell::tools::PrimitiveDesc> primitives;
  for (Material& m : materials) {
    int texture = w.add_texture(w.add_image_png(m.texture, m.name), m.name);
    int material = w.add_material(m.name, texture);
    int position = w.add_accessor_f32(m.part->positions, 3);
    int normal = w.add_accessor_f32(m.part->normals, 3);
    int uv = w.add_accessor_f32(m.part->uvs, 2);
    int indices = w.add_accessor_u32(m.part->indices);
    primitives.push_back({{{"POSITION", position}, {"NORMAL", normal}, {"TEXCOORD_0", uv}}, indices, material});
  }
  w.add_mesh("test_character", primitives);
  w.add_node("test_character", 0);
  return w.glb();
}

// ---- The iron tile set ---------------------------------------------------------------------

// Tile i is a block filling its cell (x and z 0..1, y -0.5..0.5: it stands on the floor once
// lifted by 0.5) whose top is always there and whose sides are those in the set bits of i
// (bit 0 -z, bit 1 +x, bit 2 +z, bit 3 -x): a wall shows only the sides next to free cells.
// Two further nodes are no tiles; the loader skips them.
std::vector<std::uint8_t> iron_tile_set() {
  GltfWriter w;
  int material = w.add_material("iron", w.add_texture(w.add_image_png(iron_plate(), "iron_plate"), "iron_plate"));
  auto add = [&](const std::string& name, const Part& part) {
    int position = w.add_accessor_f32(part.positions, 3);
    int normal = w.add_accessor_f32(part.normals, 3);
    int uv = w.add_accessor_f32(part.uvs, 2);
    int indices = w.add_accessor_u32(part.indices);
    w.add_node(
        name,
        w.add_mesh(name, {{{{"POSITION", position}, {"NORMAL", normal}, {"TEXCOORD_0", uv}}, indices, material}}));
  };
  Part preview;
  preview.box(0.5f, 0, 0.5f, 0.5f, 0.5f, 0.5f);
  add("tile_preview", preview);
  for (unsigned i = 0; i < 16; ++i) {
    Part tile;
    tile.face(Part::positive_y, 0.5f, 0, 0.5f, 0.5f, 0.5f, 0.5f);
    if ((i & 1) != 0) tile.face(Part::negative_z, 0.5f, 0, 0.5f, 0.5f, 0.5f, 0.5f);
    if ((i & 2) != 0) tile.face(Part::positive_x, 0.5f, 0, 0.5f, 0.5f, 0.5f, 0.5f);
    if ((i & 4) != 0) tile.face(Part::positive_z, 0.5f, 0, 0.5f, 0.5f, 0.5f, 0.5f);
    if ((i & 8) != 0) tile.face(Part::negative_x, 0.5f, 0, 0.5f, 0.5f, 0.5f, 0.5f);
    add("tile_" + std::to_string(i), tile);
    if (i == 7) {
      Part pillar;
      pillar.box(0.5f, 0, 0.5f, 0.1f, 0.5f, 0.1f);
      add("pillar", pillar);
    }
  }
  return w.glb();
}

bool write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  if (bytes.empty() || !vell::tools::write_file(path.string(), bytes)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <resource directory>\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  bool ok = write(dir / "models/test_character.glb", test_character());
  ok = write(dir / "sprites/smiley.png", vell::tools::encode_png(face(true))) && ok;
  ok = write(dir / "sprites/frowney.png", vell::tools::encode_png(face(false))) && ok;
  ok = write(dir / "textures/flowers.png", vell::tools::encode_png(flowers())) && ok;
  ok = write(dir / "tile_sets/iron.glb", iron_tile_set()) && ok;
  return ok ? 0 : 1;
}
