// The sprite field: the fixed-state generator, movement and bouncing, and the GPU record.

#include "sprite_manager.hpp"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "allocator.hpp"

namespace vell::sprite_manager {
namespace {

// Checks a field of 1000 sprites through its public arrays. Creation fills `sprites` from a
// generator with a fixed state, so exact values can be expected, and leaves `sprite_instances`
// empty. An update then moves and turns the sprites, flips velocities at the edges of the square
// from -1 to 1, and writes one 96-byte record per sprite. The generator and the float drawn from
// it are tested apart from the manager, with known states and scripted outputs. Tests built on the
// fixture share one allocator, which can be told to fail and must hold no blocks once the test
// body has ended.
constexpr std::uint32_t smiley = 0;
constexpr std::uint32_t frowney = 1;

class SpriteManagerTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its local managers have been destroyed, so a block still live
  // here is a leak. This is also what checks that a failed create or update leaves nothing behind.
  void TearDown() override { EXPECT_EQ(allocator.live_blocks(), 0u); }
  GeneralPurposeAllocator allocator;
};

TEST_F(SpriteManagerTest, FirstTwoSpritesMatchTheFixedGeneratorState) {
  SpriteManager manager = MUST(SpriteManager::create(allocator, smiley, frowney));
  ASSERT_EQ(manager.sprites.size(), 1000u);
  EXPECT_TRUE(manager.sprite_instances.empty());

  const Sprite& first = manager.sprites[0];
  EXPECT_NEAR(first.position.x, -0.402082f, 1e-6f);
  EXPECT_NEAR(first.position.y, 0.179048f, 1e-6f);
  EXPECT_NEAR(first.scale.x, 0.154045f, 1e-6f);
  // Exact, unlike its neighbours: both scales must be the same number, not two separate draws.
  EXPECT_EQ(first.scale.x, first.scale.y);
  EXPECT_NEAR(first.rotation, 5.72591f, 1e-5f);
  EXPECT_NEAR(first.velocity.x, 0.000365403f, 1e-9f);
  EXPECT_NEAR(first.velocity.y, 0.000930850f, 1e-9f);
  EXPECT_EQ(first.texture_index, frowney);

  const Sprite& second = manager.sprites[1];
  EXPECT_NEAR(second.position.x, 0.472522f, 1e-6f);
  EXPECT_NEAR(second.position.y, -0.397502f, 1e-6f);
  EXPECT_NEAR(second.scale.x, 0.134551f, 1e-6f);
  EXPECT_EQ(second.texture_index, smiley);
}

TEST_F(SpriteManagerTest, EverySpriteStartsInsideItsRanges) {
  // Indices other than 0 and 1 show that the given indices are used, not positions.
  SpriteManager manager = MUST(SpriteManager::create(allocator, 7, 9));
  int frowneys = 0;
  int smileys = 0;
  for (const Sprite& sprite : manager.sprites) {
    if (sprite.texture_index == 9) ++frowneys;
    if (sprite.texture_index == 7) ++smileys;
    EXPECT_GE(sprite.position.x, -0.5f);
    EXPECT_LT(sprite.position.x, 0.5f);
    EXPECT_GE(sprite.position.y, -0.5f);
    EXPECT_LT(sprite.position.y, 0.5f);
    EXPECT_GE(sprite.scale.x, 0.1f);
    EXPECT_LT(sprite.scale.x, 0.2f);
    EXPECT_GE(sprite.rotation, 0.0f);
    EXPECT_LT(sprite.rotation, 2.0f * 3.1415927f);
    // Directions vary but the length is fixed. The first sprite's 0.000365403 and 0.000930850 have
    // squares that sum to about 1e-6, whose root is 0.001.
    const float speed = std::sqrt(sprite.velocity.x * sprite.velocity.x + sprite.velocity.y * sprite.velocity.y);
    EXPECT_NEAR(speed, 0.001f, 1e-7f);
    // No sprite starts touching an edge.
    EXPECT_LT(std::fabs(sprite.position.x) + sprite.scale.x * 0.5f, 1.0f);
    EXPECT_LT(std::fabs(sprite.position.y) + sprite.scale.y * 0.5f, 1.0f);
  }
  // The exact split belongs to the fixed generator state. A change in the order or number of draws
  // per sprite would be likely to shift it.
  EXPECT_EQ(frowneys, 501);
  EXPECT_EQ(smileys, 499);
}

TEST_F(SpriteManagerTest, CreationIsTheSameOnEveryRun) {
  SpriteManager a = MUST(SpriteManager::create(allocator, smiley, frowney));
  SpriteManager b = MUST(SpriteManager::create(allocator, smiley, frowney));
  // Compares raw bytes, which is stricter than comparing floats: 0 and -0 would differ, and so
  // would any padding.
  ASSERT_EQ(std::memcmp(a.sprites.data(), b.sprites.data(), a.sprites.size() * sizeof(Sprite)), 0);
}

TEST_F(SpriteManagerTest, CreateFailsWithOutOfMemoryAndLeavesNothing) {
  allocator.fail_all_allocations(true);
  auto manager = SpriteManager::create(allocator, smiley, frowney);
  // Switched off before the assertions, because a failing ASSERT leaves the test at once.
  allocator.fail_all_allocations(false);
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error(), Error::OutOfMemory);
}

// The four numbers are the state itself, not a seed to be expanded. The first output is (1 + 4)
// rotated left by 23 bits, plus 1: 5 * 8388608 + 1 = 41943041.
TEST(XoshiroTest, MatchesTheReferenceOutputs) {
  Xoshiro256 random({1, 2, 3, 4});
  EXPECT_EQ(random.next(), 41943041u);
  EXPECT_EQ(random.next(), 58720359u);
  EXPECT_EQ(random.next(), 3588806011781223u);
  EXPECT_EQ(random.next(), 3591011842654386u);
}

// Hands out scripted outputs and counts how many were taken.
struct ScriptedSource {
  std::uint64_t outputs[3];
  int taken = 0;
  // `taken` is both the index and the count. The index is not checked, so a draw may take at most
  // three outputs.
  std::uint64_t next() { return outputs[taken++]; }
};

struct DrawCase {
  const char* name;
  std::uint64_t outputs[3];
  int taken;
  std::uint32_t bits;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `DrawCase`. Without it a failure would show the parameter as raw bytes.
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class DrawFloatTest : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DrawFloatTest, ExponentComesFromLeadingZeros) {
  const DrawCase& c = GetParam();
  ScriptedSource source{{c.outputs[0], c.outputs[1], c.outputs[2]}};
  const float r = draw_float(source);
  std::uint32_t bits;
  // Comparing the bit pattern checks exponent and mantissa separately and exactly, even for values
  // too small for a tolerance to tell apart.
  std::memcpy(&bits, &r, 4);
  EXPECT_EQ(bits, c.bits);
  EXPECT_EQ(source.taken, c.taken);
  EXPECT_GE(r, 0.0f);
  EXPECT_LT(r, 1.0f);
}

// The biased exponent is 126 minus the zeros counted. For "second_output", 5 has 61 leading zeros,
// which count as 41, and 1 << 60 has 3, so 126 - 44 = 82. In "third_output" the low word is 0, and
// the OR with 0x7FF limits its zeros to 21: 105 + 21 = 126 gives exponent 0, the lowest there is,
// so the subtraction cannot go negative.
INSTANTIATE_TEST_SUITE_P(Cases, DrawFloatTest,
                         ::testing::Values(
                             // Top bit set: exponent 126, value in [0.5, 1); mantissa from the low 23 bits.
                             DrawCase{"top_bit", {0x8000000000123456ULL, 0, 0}, 1, (126u << 23) | 0x123456u},
                             DrawCase{"all_ones", {~0ULL, 0, 0}, 1, (126u << 23) | 0x7FFFFFu},
                             // 40 leading zeros: still one output.
                             DrawCase{"forty_zeros", {0x0000000000800001ULL, 0, 0}, 1, (86u << 23) | 1u},
                             // 41 or more: the second output's zeros are added to 41.
                             DrawCase{"second_output", {0x0000000000000005ULL, 1ULL << 60, 0}, 2, (82u << 23) | 5u},
                             // Second output zero: 105 plus the 32-bit zeros of (low word of a third | 0x7FF).
                             DrawCase{
                                 "third_output", {0x7ULL, 0, 0xFFFFFFFF00000000ULL}, 3, ((126u - 126u) << 23) | 7u},
                             DrawCase{"third_output_high", {0x7ULL, 0, 0x80000000ULL}, 3, (21u << 23) | 7u}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SpriteTransformTest, IsTheRotationInTheSpritesColumnOrder) {
  const maths::M4f32 m = sprite_transform(0.5f);
  const float c = std::cos(0.5f);
  const float s = std::sin(0.5f);
  // The minus sign belongs at float 1, not float 4. Swapping the two transposes the rotation,
  // which turns sprites the other way.
  const float expected[16] = {c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float got[16];
  std::memcpy(got, &m, sizeof got);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], expected[i]) << "float " << i;
}

// ---- Movement and bouncing ------------------------------------------------------------------

struct BounceCase {
  const char* name;
  maths::V2f32 position;
  maths::V2f32 velocity;
  bool x_turns;
  bool y_turns;
};
void PrintTo(const BounceCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through `WithParamInterface` because `SpriteManagerTest` already derives
// from `Test`; `TestWithParam` would bring in a second `Test` base.
class BounceTest : public SpriteManagerTest, public ::testing::WithParamInterface<BounceCase> {};

TEST_P(BounceTest, VelocityTurnsInTheUpdateThatCrossesTheEdge) {
  const BounceCase& c = GetParam();
  SpriteManager manager = MUST(SpriteManager::create(allocator, smiley, frowney));
  Sprite& sprite = manager.sprites[0];
  // Half of 0.2 is the 0.1 reach that the case positions near 0.9 are built on.
  sprite.scale = {0.2f, 0.2f};
  sprite.position = c.position;
  sprite.velocity = c.velocity;
  const float rotation = sprite.rotation;
  MUST(manager.update());

  EXPECT_EQ(sprite.position.x, c.position.x + c.velocity.x);  // never clamped
  EXPECT_EQ(sprite.position.y, c.position.y + c.velocity.y);
  EXPECT_EQ(sprite.rotation, rotation + 0.001f);
  EXPECT_EQ(sprite.velocity.x, c.x_turns ? -c.velocity.x : c.velocity.x);
  EXPECT_EQ(sprite.velocity.y, c.y_turns ? -c.velocity.y : c.velocity.y);
}

// "right_edge_short" ends at 0.8985 + 0.001 + 0.1 = 0.9995, just inside. It also shows that
// rotation is left out of the reach: sprite 0 is turned by about 5.73 radians, and its rotated
// corners would already be past 1.
INSTANTIATE_TEST_SUITE_P(Edges, BounceTest,
                         ::testing::Values(
                             // Right edge at x + 0.1: 0.8995 + 0.001 = 0.9005 puts it past 1.
                             BounceCase{"right_edge_passes", {0.8995f, 0.0f}, {0.001f, 0.0005f}, true, false},
                             BounceCase{"right_edge_short", {0.8985f, 0.0f}, {0.001f, 0.0005f}, false, false},
                             BounceCase{"left_edge_passes", {-0.8995f, 0.2f}, {-0.001f, 0.0f}, true, false},
                             BounceCase{"top_edge_passes", {0.3f, 0.8995f}, {0.0002f, 0.001f}, false, true},
                             BounceCase{"bottom_edge_passes", {0.3f, -0.8995f}, {0.0f, -0.001f}, false, true},
                             BounceCase{"corner_turns_both", {0.8995f, -0.8995f}, {0.001f, -0.001f}, true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SpriteManagerTest, SpritesStayWithinReachOfTheSquareOverManyFrames) {
  SpriteManager manager = MUST(SpriteManager::create(allocator, smiley, frowney));
  // Long enough for every sprite to meet an edge: the larger velocity component is at least about
  // 0.0007, so it covers over 2.1 units, while the far edge is at most 1.5 from a start.
  for (int frame = 0; frame < 3000; ++frame) MUST(manager.update());
  for (const Sprite& sprite : manager.sprites) {
    // Subtracts the half size, so a sprite may overhang the edge, as it does in the update that
    // turns it, but must still overlap the square.
    EXPECT_LT(std::fabs(sprite.position.x) - sprite.scale.x * 0.5f, 1.0f);
    EXPECT_LT(std::fabs(sprite.position.y) - sprite.scale.y * 0.5f, 1.0f);
  }
}

// ---- Instance records -----------------------------------------------------------------------

TEST_F(SpriteManagerTest, UpdateWritesOneRecordPerSpriteLaidOutForTheGpu) {
  SpriteManager manager = MUST(SpriteManager::create(allocator, smiley, frowney));
  MUST(manager.update());
  ASSERT_EQ(manager.sprite_instances.size(), manager.sprites.size());

  for (std::size_t i = 0; i < manager.sprites.size(); ++i) {
    const Sprite& s = manager.sprites[i];
    // Read as plain bytes so that the offsets themselves are tested: 64 for the transform, 16 for
    // the four floats, 4 for the index and 12 of zeros.
    unsigned char bytes[96];
    std::memcpy(bytes, &manager.sprite_instances[i], sizeof bytes);

    float transform[16];
    std::memcpy(transform, bytes, sizeof transform);
    // Uses the rotation left by the update, so the record has to be written after the sprite has
    // moved and turned, not before.
    const float c = std::cos(s.rotation);
    const float n = std::sin(s.rotation);
    // Each group of four floats is one column: the x axis times `scale.x`, the y axis times
    // `scale.y`, z, then the position in floats 12 and 13. The comparison is exact, so another
    // order of multiplication could fail by a rounding step.
    const float expected[16] = {s.scale.x * c, -(s.scale.x * n), 0, 0, s.scale.y * n, s.scale.y * c, 0, 0, 0, 0, 1, 0,
                                s.position.x,  s.position.y,     0, 1};
    for (int k = 0; k < 16; ++k) ASSERT_EQ(transform[k], expected[k]) << "sprite " << i << " float " << k;

    float uv[4];
    std::memcpy(uv, bytes + 64, sizeof uv);
    ASSERT_EQ(uv[0], 0.0f);
    ASSERT_EQ(uv[1], 0.0f);
    ASSERT_EQ(uv[2], 1.0f);
    ASSERT_EQ(uv[3], 1.0f);

    std::uint32_t texture_index;
    std::memcpy(&texture_index, bytes + 80, 4);
    ASSERT_EQ(texture_index, s.texture_index);
    for (int k = 84; k < 96; ++k) ASSERT_EQ(bytes[k], 0) << "sprite " << i << " byte " << k;
  }
}

TEST_F(SpriteManagerTest, LaterUpdatesKeepTheInstanceArray) {
  SpriteManager manager = MUST(SpriteManager::create(allocator, smiley, frowney));
  MUST(manager.update());
  const qrend::SpriteInstance* data = manager.sprite_instances.data();
  const std::size_t blocks = allocator.live_blocks();
  // Any allocation from here on would fail the update.
  allocator.fail_all_allocations(true);
  auto second = manager.update();
  allocator.fail_all_allocations(false);
  ASSERT_TRUE(second.has_value());
  // The same address and block count show that the records are overwritten in place, with no new
  // block swapped in.
  EXPECT_EQ(manager.sprite_instances.data(), data);
  EXPECT_EQ(manager.sprite_instances.size(), 1000u);
  EXPECT_EQ(allocator.live_blocks(), blocks);
}

// The instance array is first allocated by an update, not by create, so a manager that was created
// successfully can still run out of memory here. Whether the sprites have moved by then is not
// checked.
TEST_F(SpriteManagerTest, FirstUpdateWithoutMemoryFailsWithOutOfMemory) {
  SpriteManager manager = MUST(SpriteManager::create(allocator, smiley, frowney));
  allocator.fail_all_allocations(true);
  auto result = manager.update();
  allocator.fail_all_allocations(false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace vell::sprite_manager
