/*
 * Checks separate, which answers one horizontal push per body for bodies that overlap, against
 * hand-worked cases and against a plain reference scan. For the comparison mixed_crowd builds a
 * seeded crowd, separate and pair_scan both run over that same list, and bits turns both results
 * into raw words. Float sums depend on the order of their terms, so a change in the order in which
 * pairs add up can fail the test even when the pushes are right to the eye. Positions are a chunk
 * plus local cells, 48 cells to a chunk edge.
 */
#include "movement/phys/crowd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace ostrel_core::phys::crowd {
namespace {

Occupant player(coords::ChunkPos chunk, float x, float y, float z, std::uint32_t domain = 0) {
  return Occupant{chunk, {x, y, z}, kPlayerShape.height, kPlayerShape.width, true, domain};
}

// The pair scan written out plainly: every pair once, i ascending, j ascending.
std::vector<Vec3> pair_scan(const std::vector<Occupant>& o) {
  // Entry i belongs to body i. The middle component is never written, so pushes stay horizontal.
  std::vector<Vec3> push(o.size(), Vec3{0.0f, 0.0f, 0.0f});
  for (std::size_t i = 0; i < o.size(); ++i) {
    for (std::size_t j = i + 1; j < o.size(); ++j) {
      const Occupant& a = o[i];
      const Occupant& b = o[j];
      if (!a.pushable && !b.pushable) continue;
      if (a.domain != b.domain) continue;
      // The chunk difference is taken in 64 bits because two 32-bit chunk numbers can lie further
      // apart than 32 bits hold. A body at 0.5 in chunk 1 reads as 48.5 when seen from chunk 0.
      auto off = [](std::int32_t cb, std::int32_t ca) {
        return static_cast<float>((static_cast<std::int64_t>(cb) - ca) * 48);
      };
      const float dx = b.local[0] + off(b.chunk.x, a.chunk.x) - a.local[0];
      const float dz = b.local[2] + off(b.chunk.z, a.chunk.z) - a.local[2];
      const float yj = b.local[1] + off(b.chunk.y, a.chunk.y);
      // Bodies interact once they are closer than nine tenths of their mean width: two widths of
      // 1.8 give a reach of 1.62.
      const float r = (b.width + a.width) * 0.5f * 0.9f;
      // NaN has to be caught here, since comparisons with it are false and the next test would let
      // it through. An endless reach would turn the overlap share below into infinity divided by
      // infinity.
      if (std::isnan(dx) || std::isnan(dz) || !std::isfinite(r)) continue;
      // Drops only pairs apart on both axes. A pair apart on one axis goes on and is refused by
      // the distance test, as is an infinite dx or dz.
      if (std::fabs(dz) >= r && std::fabs(dx) >= r) continue;
      float d = std::sqrt(dx * dx + dz * dz);
      // Both comparisons are strict, so a body standing exactly on top of another does not overlap
      // it.
      const bool heights = yj < a.local[1] + a.height && a.local[1] < yj + b.height;
      // The direction used when the two centres coincide and no direction can be computed: the
      // later body goes towards positive x.
      float nx = 1.0f, nz = 0.0f;
      if (d > 1.1920929e-7f) {
        if (!(d < r && heights)) continue;
        nx = dx / d;
        nz = dz / d;
      } else {
        // A reach of zero must stop here, because the strength below divides by r. In the other
        // branch d < r with a positive d already rules it out.
        if (!(r > 0.0f && heights)) continue;
        d = 0.0f;
      }
      // The push grows with the overlap up to 0.05 at distance 0. With a reach of 1.62 and a
      // distance of 1 it is 0.62 / 1.62 * 0.05, about 0.0191.
      const float s = std::min((r - d) / r * 0.05f, 0.05f);
      // Each side moves by the full s, away from the other. A body that can't be pushed still
      // pushes, and its partner gets no extra share.
      if (a.pushable) {
        push[i][0] -= nx * s;
        push[i][2] -= nz * s;
      }
      if (b.pushable) {
        push[j][0] += nx * s;
        push[j][2] += nz * s;
      }
    }
  }
  for (Vec3& p : push) {
    const float len = std::sqrt(p[0] * p[0] + p[2] * p[2]);
    // The cap applies to the finished sum, not to single pairs, so opposite pushes cancel first.
    // Scaling both components by one factor keeps the direction: a length of 0.4 is multiplied by
    // 0.3.
    if (len > 0.12f) {
      p[0] *= 0.12f / len;
      p[2] *= 0.12f / len;
    }
  }
  return push;
}

// Comparing words is stricter than comparing floats: 0 and -0 differ here, and a NaN equals
// another only with the same bits.
std::vector<std::uint32_t> bits(const std::vector<Vec3>& v) {
  std::vector<std::uint32_t> out;
  for (const Vec3& p : v)
    for (float c : p) out.push_back(std::bit_cast<std::uint32_t>(c));
  return out;
}

TEST(Separate, PairsOnOneSpotPartAlongX) {
  const auto got =
      separate(std::vector{player({0, 0, 0}, 5.0f, 3.0f, 5.0f), player({0, 0, 0}, 5.0f, 3.0f, 5.0f)});
  EXPECT_EQ(got, (std::vector<Vec3>{{-0.05f, 0.0f, 0.0f}, {0.05f, 0.0f, 0.0f}}));
}

TEST(Separate, OneCellApartAcrossAChunkBorderPushesByTheOverlap) {
  // Worked with the same float operations as the scan, so the results below can be compared
  // exactly. Both pairs stand one cell apart, the second because 0.5 in chunk 1 is 48.5 against
  // 47.5.
  const float r = (1.8f + 1.8f) * 0.5f * 0.9f;
  const float s = (r - 1.0f) / r * 0.05f;
  EXPECT_NEAR(s, 0.0191f, 1e-4f);
  const std::vector<Vec3> want{{-s, 0.0f, 0.0f}, {s, 0.0f, 0.0f}};
  EXPECT_EQ(separate(std::vector{player({0, 0, 0}, 10.0f, 3.0f, 5.0f), player({0, 0, 0}, 11.0f, 3.0f, 5.0f)}),
            want);
  EXPECT_EQ(separate(std::vector{player({0, 0, 0}, 47.5f, 3.0f, 5.0f), player({1, 0, 0}, 0.5f, 3.0f, 5.0f)}),
            want);
}

TEST(Separate, PairsThatDoNotTouchArePassedOver) {
  struct Case {
    const char* name;
    Occupant a, b;
  };
  Occupant fixed = player({0, 0, 0}, 5.0f, 3.0f, 5.0f);
  fixed.pushable = false;
  const Case cases[] = {
      {"16 blocks above", player({0, 0, 0}, 5.0f, 0.0f, 5.0f), player({0, 1, 0}, 5.0f, 0.0f, 5.0f)},
      {"neighbouring chunk rows", player({0, 0, 0}, 5.0f, 40.0f, 5.0f), player({0, 1, 0}, 5.0f, 0.0f, 5.0f)},
      {"another domain", player({0, 0, 0}, 5.0f, 3.0f, 5.0f, 0), player({0, 0, 0}, 5.0f, 3.0f, 5.0f, 1)},
      {"neither pushable", fixed, fixed},
      {"apart on both axes", player({0, 0, 0}, 5.0f, 3.0f, 5.0f), player({0, 0, 0}, 7.0f, 3.0f, 7.0f)},
      {"zero widths", Occupant{{0, 0, 0}, {5.0f, 3.0f, 5.0f}, 5.4f, 0.0f, true},
       Occupant{{0, 0, 0}, {5.0f, 3.0f, 5.0f}, 5.4f, 0.0f, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(separate(std::vector{c.a, c.b}), (std::vector<Vec3>(2, Vec3{0.0f, 0.0f, 0.0f})));
  }
  // Heights that do overlap across the chunk row are pushed.
  const auto close =
      separate(std::vector{player({0, 0, 0}, 5.0f, 44.0f, 5.0f), player({0, 1, 0}, 5.0f, 0.0f, 5.0f)});
  // 44 and the floor of the chunk above are 4 cells apart, less than a player's height. The case
  // above with 40 leaves 8 cells and no push.
  EXPECT_EQ(close[0][0], -0.05f);
  EXPECT_TRUE(separate(std::vector<Occupant>{}).empty());
  EXPECT_EQ(separate(std::vector{player({0, 0, 0}, 1.0f, 1.0f, 1.0f)}),
            (std::vector<Vec3>{{0.0f, 0.0f, 0.0f}}));
}

TEST(Separate, BodiesWithoutANumberOrOfEndlessWidthPushNobody) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Occupant lost = player({0, 0, 0}, nan, 3.0f, 5.0f);
  Occupant vast = player({0, 0, 0}, 5.0f, 3.0f, 5.0f);
  vast.width = inf;
  Occupant far = player({0, 0, 0}, 5.0f, 3.0f, 5.0f);
  far.local[2] = inf;
  for (const Occupant& odd : {lost, vast, far}) {
    // Taken literally, the first would push every body at its height by 0.05 along x, the second
    // by NaN, wherever they stand.
    const auto got = separate(std::vector{odd, player({0, 0, 0}, 30.0f, 3.0f, 30.0f)});
    // A NaN in the result would fail here too, as it compares unequal to 0.
    EXPECT_EQ(got, (std::vector<Vec3>(2, Vec3{0.0f, 0.0f, 0.0f})));
  }
}

TEST(Separate, OnlyThePushableOneOfAPairMoves) {
  Occupant post = player({0, 0, 0}, 5.0f, 3.0f, 5.0f);
  post.pushable = false;
  const auto got = separate(std::vector{post, player({0, 0, 0}, 5.0f, 3.0f, 5.0f)});
  EXPECT_EQ(got, (std::vector<Vec3>{{0.0f, 0.0f, 0.0f}, {0.05f, 0.0f, 0.0f}}));
}

TEST(Separate, ABodyInACrowdIsPushedAtMostTheCap) {
  std::vector<Occupant> crowd(9, player({0, 0, 0}, 5.0f, 3.0f, 5.0f));
  const auto got = separate(crowd);
  // The first loses 0.05 to each of the eight others, all along x; it keeps exactly the cap.
  EXPECT_FLOAT_EQ(got[0][0], -kMaxPush);
  EXPECT_EQ(got[0][2], 0.0f);
  // Body i gets i pushes towards positive x and 8 - i towards negative x, so the sums run from
  // -0.4 to 0.4 and the middle one nearly cancels. The small slack covers rounding in the rescale.
  for (const Vec3& p : got) EXPECT_LE(std::sqrt(p[0] * p[0] + p[2] * p[2]), kMaxPush + 1e-7f);
}

// A crowd of `count` bodies in a square `side` cells across centred on a chunk corner, each body's
// local coordinates measured from a chunk `shift` chunks away (so the floats carry large values
// and round); with `odd`, the odd ones out sprinkled in: no number, wide, fixed, far, endless,
// the same spot as the body before.
std::vector<Occupant> mixed_crowd(std::uint32_t seed, int count, float side, std::int32_t shift, bool odd) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> offset(-side / 2.0f, side / 2.0f);
  std::uniform_int_distribution<std::int32_t> chunk(-1, 0);
  std::uniform_int_distribution<int> pick(0, 39);
  std::vector<Occupant> crowd;
  for (int i = 0; i < count; ++i) {
    const coords::ChunkPos c{chunk(rng) - shift, 0, chunk(rng) + shift};
    // Taking the chunk's own offset away keeps the body inside the square wherever its chunk lies.
    // With a shift of 20000 the local value is about 960000, where neighbouring floats are 0.0625
    // apart.
    const float x = offset(rng) - static_cast<float>(c.x * 48);
    const float z = offset(rng) - static_cast<float>(c.z * 48);
    // The remainder spreads the crowd over domains 0 and 1, so many close pairs must be passed
    // over.
    Occupant o = player(c, x, offset(rng) / 8.0f, z, static_cast<std::uint32_t>(pick(rng) % 2));
    // Six of the forty values make an odd body, the rest leave a plain player. Without odd the -1
    // goes to default and no number is drawn.
    switch (odd ? pick(rng) : -1) {
      case 0:
        o.local[0] = std::numeric_limits<float>::quiet_NaN();
        break;
      case 1:
        o.width = 40.0f;
        break;
      case 2:
        o.pushable = false;
        break;
      case 3:
        o.local[2] = 1e9f;
        break;
      case 4:
        o.width = std::numeric_limits<float>::infinity();
        break;
      case 5:
        // Copies the whole body before, including any oddity it has. The first body has none
        // before it and stays a plain player.
        if (!crowd.empty()) o = crowd.back();
        break;  // the same spot as the last
      default:
        break;
    }
    crowd.push_back(o);
  }
  return crowd;
}

TEST(Separate, GridGivesThePairScanBitForBit) {
  struct Case {
    const char* name;
    int count;
    float side;
    std::int32_t shift;
    bool odd;
  };
  for (const Case& c : {Case{"sparse over 3 x 3 chunks", 600, 144.0f, 0, true},
                        Case{"packed at a corner", 600, 12.0f, 0, true},
                        Case{"packed players at a corner", 600, 12.0f, 0, false},
                        Case{"packed, locals far from their chunks", 400, 10.0f, 20000, true},
                        Case{"packed players, locals far from their chunks", 400, 10.0f, 20000, false},
                        Case{"a few, touching", 40, 3.0f, 3, true}}) {
    for (std::uint32_t seed : {7u, 8u, 9u}) {
      const auto crowd = mixed_crowd(seed, c.count, c.side, c.shift, c.odd);
      EXPECT_EQ(bits(separate(crowd)), bits(pair_scan(crowd))) << c.name << ", seed " << seed;
    }
  }
}

}  // namespace
}  // namespace ostrel_core::phys::crowd
