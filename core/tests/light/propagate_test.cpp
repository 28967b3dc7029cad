/*
 * Checks how light spreads from block to block and how it is taken away again. Small map-backed
 * worlds answer the calls for light, faces, falloff and emission, and a test changes such a world,
 * queues the blocks to start from and runs the flood until it returns. Removal needs a fixed
 * order: clear the block, call remove with the level it had, then flood from the queue that was
 * filled. Further tests hold the single step against a plain per-channel rule, and a flood that
 * reads a chunk's storage directly against one that goes through the calls.
 */
#include "light/propagate.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel_core::light::propagate {
namespace {

// Loose blocks inside a box, open on every face unless said otherwise; blocks outside the box
// or listed as away are not resident.
class Space {
 public:
  // The box runs from -half to half on each axis. The default of 20 is wider than the 14 blocks a
  // level 15 can travel, so the edge does not cut off a lamp at the origin.
  explicit Space(std::int32_t half = 20) : half_(half) {}

  std::map<BlockPos, std::uint16_t> lights;
  std::map<BlockPos, std::uint8_t> face_bits;
  std::map<BlockPos, std::uint8_t> falloffs;
  std::map<BlockPos, std::uint16_t> emitters;
  std::vector<BlockPos> away;
  int writes_away = 0;

  bool resident(BlockPos p) const {
    if (std::abs(p.x) > half_ || std::abs(p.y) > half_ || std::abs(p.z) > half_) return false;
    return std::find(away.begin(), away.end(), p) == away.end();
  }
  std::uint16_t light(BlockPos p) {
    // Looked up with find because operator[] would add an entry on a plain read. A block with no
    // entry is dark.
    auto it = lights.find(p);
    return it == lights.end() ? 0 : it->second;
  }
  std::optional<std::uint8_t> faces(BlockPos p) {
    // An empty result is how the flood learns that a block is not resident. A resident block
    // without an entry has six open faces, 0x3F.
    if (!resident(p)) return std::nullopt;
    auto it = face_bits.find(p);
    return it == face_bits.end() ? std::uint8_t{0x3F} : it->second;
  }
  std::uint8_t falloff(BlockPos p) {
    auto it = falloffs.find(p);
    return it == falloffs.end() ? 0 : it->second;
  }
  std::uint16_t emission(BlockPos p) {
    auto it = emitters.find(p);
    return it == emitters.end() ? 0 : it->second;
  }
  void set_light(BlockPos p, std::uint16_t v) {
    if (!resident(p)) ++writes_away;
    lights[p] = v;
  }

 private:
  std::int32_t half_;
};
static_assert(Neighbourhood<Space>);

void lamp(Space& s, BlockPos p, std::uint16_t e) {
  // The emission goes into the map first, since the seeding is given just the space and the
  // position. Light from earlier lamps stays, so calls add up.
  s.emitters[p] = e;
  FloodQueue q;
  seed_emission(s, p, q);
  flood(s, q);
}

void sky_at(Space& s, BlockPos p) {
  // Sky has no emitter: the top four bits are set to 15 by hand and the block itself is queued as
  // the source.
  s.lights[p] = 0xF000;
  FloodQueue q{p};
  flood(s, q);
}

TEST(LightPropagation, FloodsAndRemovesByTheStepRule) {
  struct Case {
    const char* name;
    std::function<void(Space&)> run;
    std::vector<std::pair<BlockPos, std::uint16_t>> want;
    std::int32_t half = 20;
  };
  const Case cases[] = {
      {"a red lamp in open air fades one level a block",
       [](Space& s) {
         // The level is 15 less the steps along the axes, so {5, 5, 4} is 14 steps away and gets
         // 1, and {5, 5, 5} gets 0.
         lamp(s, {0, 0, 0}, 0x0F00);
       },
       {{{0, 0, 0}, 0x0F00},
        {{1, 0, 0}, 0x0E00},
        {{0, 0, -2}, 0x0D00},
        {{0, -7, 0}, 0x0800},
        {{14, 0, 0}, 0x0100},
        {{15, 0, 0}, 0},
        {{5, 5, 4}, 0x0100},
        {{5, 5, 5}, 0}}},
      {"sky falls without loss and loses one a block sideways and up",
       [](Space& s) {
         // Light at {3, 5, 0} falls five blocks for free and pays for three sideways, 15 - 3 = 12.
         sky_at(s, {0, 10, 0});
       },
       {{{0, -20, 0}, 0xF000},
        {{0, 11, 0}, 0xE000},
        {{1, 10, 0}, 0xE000},
        {{1, 9, 0}, 0xE000},
        {{3, 5, 0}, 0xC000},
        {{0, 12, 0}, 0xD000}}},
      {"a block of falloff 2 under the sky gets 13",
       [](Space& s) {
         // 15 - 2 = 13 inside the block. Below it the light is no longer 15, so the free fall has
         // ended and the next block gets 12.
         s.falloffs[{0, 0, 0}] = 2;
         sky_at(s, {0, 1, 0});
       },
       {{{0, 0, 0}, 0xD000}, {{0, -1, 0}, 0xC000}, {{1, 1, 0}, 0xE000}}},
      {"a closed lamp lights only what is open toward it",
       [](Space& s) {
         // Closed faces do not keep the lamp from lighting an open neighbour. The block above is
         // reached through {1, 0, 0} and {1, 1, 0}, three steps, so it has 12.
         s.face_bits[{0, 0, 0}] = 0;
         s.face_bits[{-1, 0, 0}] = 0;    // closed all round: dark
         s.face_bits[{0, 1, 0}] = 0x3B;  // closed below: lit around the corner
         lamp(s, {0, 0, 0}, 0x0F00);
       },
       {{{0, 0, 0}, 0x0F00},
        {{1, 0, 0}, 0x0E00},
        {{-1, 0, 0}, 0},
        {{0, 1, 0}, 0x0C00},
        {{0, -1, 0}, 0x0E00}}},
      {"colours spread per channel, each keeping its own level",
       [](Space& s) {
         // At {1, 0, 0} red is one step away, 14, green two steps, 13, and blue four steps from a
         // lamp of 8, 4. Together that is 0x0ED4.
         lamp(s, {0, 0, 0}, 0x0F00);
         lamp(s, {3, 0, 0}, 0x00F0);
         lamp(s, {0, 3, 0}, 0x0008);
       },
       {{{1, 0, 0}, 0x0ED4}, {{3, 0, 0}, 0x0CF2}, {{0, 3, 0}, 0x0C98}}},
      {"blocks that are not resident are never written and pass nothing",
       [](Space& s) {
         // With a half size of 4 this wall fills the whole cross-section of the box, so no light
         // can pass around it.
         for (std::int32_t y = -4; y <= 4; ++y)
           for (std::int32_t z = -4; z <= 4; ++z) s.away.push_back({2, y, z});
         lamp(s, {0, 0, 0}, 0x0F00);
       },
       {{{1, 0, 0}, 0x0E00}, {{2, 0, 0}, 0}, {{3, 0, 0}, 0}, {{-4, 0, 0}, 0x0B00}},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Space s(c.half);
    c.run(s);
    for (const auto& [p, v] : c.want) EXPECT_EQ(s.light(p), v) << p.x << "," << p.y << "," << p.z;
    EXPECT_EQ(s.writes_away, 0);
  }
}

// Lamps lit one after another, the last one then taken away: what is left must equal the
// lamps that stay, lit afresh.
TEST(LightPropagation, RemovingALampLeavesWhatTheOtherLampsLight) {
  struct Lamp {
    BlockPos at;
    std::uint16_t emits;
    bool closed;
  };
  struct Case {
    const char* name;
    std::vector<Lamp> stay;
    Lamp removed;
  };
  // The weaker lamp shows why emission matters here: its block is raised to 14 by the stronger
  // neighbour and must come back to its own 5, not to 0.
  const Case cases[] = {
      {"a second lamp four blocks away", {{{4, 0, 0}, 0x0F00, false}}, {{0, 0, 0}, 0x0F00, false}},
      {"a closed lamp beside it", {{{0, 0, 0}, 0x0F00, true}}, {{2, 0, 0}, 0x0F00, false}},
      {"a weaker lamp next to it", {{{0, 0, 0}, 0x0500, false}}, {{1, 0, 0}, 0x0F00, false}},
      {"lamps of other colours",
       {{{3, 1, 0}, 0x0F0F, true}, {{-2, 0, 0}, 0x00F0, false}},
       {{0, 0, 0}, 0x0FF0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto place = [](Space& s, const Lamp& l) {
      if (l.closed) s.face_bits[l.at] = 0;
      lamp(s, l.at, l.emits);
    };
    Space lit(12), fresh(12);
    for (const auto& l : c.stay) place(lit, l);
    place(lit, c.removed);
    for (const auto& l : c.stay) place(fresh, l);

    // The block stops being an emitter before its light is cleared, so no later step can find its
    // emission again.
    lit.emitters.erase(c.removed.at);
    lit.face_bits.erase(c.removed.at);
    // Read before the block is cleared, because remove has to be told the level that was there.
    const std::uint16_t old = lit.light(c.removed.at);
    lit.set_light(c.removed.at, 0);
    FloodQueue q;
    for (Channel ch : kChannels) {
      if (level_of(old, ch) != 0) remove(lit, c.removed.at, ch, level_of(old, ch), q);
    }
    // Neighbours still lit by other lamps must be able to shine back into the emptied block. They
    // exist this close to the origin, so the dereference holds.
    for (unsigned i = 0; i < 6; ++i) q.push_back(*neighbour(c.removed.at, i));
    flood(lit, q);
    for (std::int32_t x = -12; x <= 12; ++x)
      for (std::int32_t y = -12; y <= 12; ++y)
        for (std::int32_t z = -12; z <= 12; ++z) {
          const BlockPos p{x, y, z};
          ASSERT_EQ(lit.light(p), fresh.light(p)) << x << "," << y << "," << z;
        }
  }
}

TEST(LightPropagation, RemovingTheSkyDarkensItsColumnAndRefillsFromTheSide) {
  Space s(6);
  for (std::int32_t x = -6; x <= 6; ++x)
    for (std::int32_t z = -6; z <= 6; ++z) s.lights[{x, 6, z}] = 0xF000;
  FloodQueue top;
  // The positions are queued before the flood starts, as the flood itself adds entries to this
  // map.
  for (const auto& [p, v] : s.lights) top.push_back(p);
  flood(s, top);
  EXPECT_EQ(s.light({0, -6, 0}), 0xF000);

  // A roof over one column: its top block loses the sky and the column below follows.
  s.face_bits[{0, 6, 0}] = 0;
  s.set_light({0, 6, 0}, 0);
  FloodQueue q;
  // The level is passed as 15 because the block already reads 0. The column below holds 15 as
  // well, since sky falls without loss, and still has to be recognised as lit from here.
  remove(s, {0, 6, 0}, Channel::Sky, 15, q);
  flood(s, q);
  EXPECT_EQ(s.light({0, 6, 0}), 0);
  for (std::int32_t y = -6; y <= 5; ++y) EXPECT_EQ(s.light({0, y, 0}), 0xE000) << y;  // lit from the side
  EXPECT_EQ(s.light({1, 0, 0}), 0xF000);
}

// The step rule one channel at a time, as written.
std::uint16_t step_rule(std::uint16_t source, unsigned direction, std::uint8_t falloff,
                        std::uint16_t current) {
  std::uint16_t out = current;
  for (Channel c : kChannels) {
    const int s = level_of(source, c);
    // A step costs at least one level, so falloff 0 and 1 act alike. The lower bound of 0 covers
    // falloffs above the source level, such as 200.
    int l = std::max(0, s - std::max<int>(falloff, 1));
    if (c == Channel::Sky && s == 15 && direction == kDown && falloff == 0) l = 15;
    // A step can raise a level but never lower it.
    if (l > level_of(out, c)) out = with_level(out, c, static_cast<std::uint8_t>(l));
  }
  return out;
}

TEST(LightPropagation, TheFourChannelsAtOnceFollowTheStepRule) {
  // A fixed start makes the sequence repeatable, and unsigned arithmetic wraps by definition.
  std::uint32_t mixer = 12345;
  // Steps of 3 keep the run short, and as 3 shares no factor with 16 each channel still goes
  // through all its levels.
  for (std::uint32_t source = 0; source < 65536; source += 3) {
    for (unsigned falloff : {0u, 1u, 2u, 3u, 7u, 14u, 15u, 16u, 17u, 200u, 255u}) {
      for (unsigned direction = 0; direction < 6; ++direction) {
        mixer = mixer * 1103515245u + 12345u;
        const auto current = static_cast<std::uint16_t>(mixer >> 8);
        const auto s = static_cast<std::uint16_t>(source);
        const auto f = static_cast<std::uint8_t>(falloff);
        ASSERT_EQ(lit_through(s, direction, f, current), step_rule(s, direction, f, current))
            << std::hex << source << " " << falloff << " " << direction << " " << current;
        ASSERT_EQ(lit_through(s, direction, f, 0), step_rule(s, direction, f, 0));
        ASSERT_EQ(lit_through(s, direction, f, s), step_rule(s, direction, f, s));
      }
    }
  }
}

// A space of blocks -3..18 on each axis whose chunk at the origin (blocks 0..15) keeps its light
// in a layer and its face bits by local index; when `Offer`, it offers that chunk to the flood
// as its inner one.
template <bool Offer>
class Chunked : public Space {
 public:
  using Space::Space;
  layer::LightLayer inside;
  std::array<std::uint8_t, layer::kBlocks> inside_faces{};
  bool clear = true;  // no falloff inside

  static constexpr std::int32_t kLow = -3;
  static constexpr std::int32_t kHigh = 18;
  static bool in_chunk(BlockPos p) {
    return p.x >= 0 && p.x < 16 && p.y >= 0 && p.y < 16 && p.z >= 0 && p.z < 16;
  }
  static bool in_box(BlockPos p) {
    return p.x >= kLow && p.x <= kHigh && p.y >= kLow && p.y <= kHigh && p.z >= kLow && p.z <= kHigh;
  }
  // These methods hide those of Space, which are not virtual, so they take effect where the caller
  // knows the type as Chunked.
  std::uint16_t light(BlockPos p) { return in_chunk(p) ? inside.at(p.local_index()) : Space::light(p); }
  std::optional<std::uint8_t> faces(BlockPos p) {
    if (!in_box(p)) return std::nullopt;
    return in_chunk(p) ? std::optional(inside_faces[p.local_index()]) : Space::faces(p);
  }
  void set_light(BlockPos p, std::uint16_t v) {
    if (in_chunk(p)) {
      inside.set_at(p.local_index(), v);
    } else {
      if (!in_box(p)) ++writes_away;
      Space::set_light(p, v);
    }
  }
  // The constraint removes this method when Offer is false, so that form can be flooded through
  // the calls alone.
  Inner inner()
    requires Offer
  {
    // The two pointers lead into this object, so the result must not outlive it or be used after
    // it is moved.
    return {{0, 0, 0}, inside_faces.data(), &inside, clear};
  }
};
static_assert(Neighbourhood<Chunked<true>>);

// The same random world in both forms: blocks mostly open, some with random faces, falloff
// inside the chunk only when not `clear`, lamps inside and outside it, sky on the chunk's top
// and beside it, light already around it.
template <bool Offer>
Chunked<Offer> random_world(std::uint32_t seed, bool clear) {
  using C = Chunked<Offer>;
  C s(20);
  s.clear = clear;
  // The draws depend on the seed and on clear but not on Offer, which is what makes the two forms
  // the same world. A draw added for one form alone would shift all later ones.
  std::uint32_t r = seed;
  const auto next = [&] {
    r = r * 1103515245u + 12345u;
    return r >> 8;
  };
  for (std::int32_t y = C::kLow; y <= C::kHigh; ++y) {
    for (std::int32_t z = C::kLow; z <= C::kHigh; ++z) {
      for (std::int32_t x = C::kLow; x <= C::kHigh; ++x) {
        const BlockPos p{x, y, z};
        const auto faces = next() % 4 == 0 ? static_cast<std::uint8_t>(next() & 0x3F) : std::uint8_t{0x3F};
        if (C::in_chunk(p)) {
          s.inside_faces[p.local_index()] = faces;
        } else {
          s.face_bits[p] = faces;
        }
        // A falloff of 16 exceeds the highest level, 15, so nothing gets through such a block.
        if ((!clear || !C::in_chunk(p)) && next() % 5 == 0)
          s.falloffs[p] = static_cast<std::uint8_t>(next() % 7 == 0 ? 16 : next() % 4);
        // The mask leaves the sky bits at zero, so lamps give colour only.
        if (next() % 400 == 0) s.emitters[p] = static_cast<std::uint16_t>(next() & 0x0FFF);
        if (!C::in_chunk(p) && next() % 50 == 0) s.lights[p] = static_cast<std::uint16_t>(next());
      }
    }
  }
  return s;
}

template <bool Offer>
Chunked<Offer> flooded(std::uint32_t seed, bool clear) {
  auto s = random_world<Offer>(seed, clear);
  FloodQueue q;
  // Both loops run over copies, so nothing the seeding writes to s can change what they visit.
  for (const auto& [p, v] : std::map(s.lights)) q.push_back(p);
  for (const auto& [p, e] : std::map(s.emitters)) seed_emission(s, p, q);
  for (std::int32_t z = -2; z < 18; ++z) {
    for (std::int32_t x = -2; x < 18; ++x) {
      const BlockPos top{x, 15, z};
      // The OR sets sky to 15 and keeps the colour levels already there. The sheet reaches two
      // blocks past the chunk on each side, so light also enters from outside.
      s.set_light(top, static_cast<std::uint16_t>(s.light(top) | 0xF000));
      q.push_back(top);
    }
  }
  flood(s, q);
  return s;
}

// A flood that reads its inner chunk directly lights every block as one through the calls alone.
TEST(LightPropagation, AFloodReadingItsInnerChunkDirectlyLightsAlike) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 77u}) {
    for (const bool clear : {true, false}) {
      auto direct = flooded<true>(seed, clear);
      auto through_calls = flooded<false>(seed, clear);
      std::size_t lit_inside = 0;
      // The compared range goes one block past the box on each side, so a stray write just outside
      // it shows up too.
      for (std::int32_t y = Chunked<true>::kLow - 1; y <= Chunked<true>::kHigh + 1; ++y) {
        for (std::int32_t z = Chunked<true>::kLow - 1; z <= Chunked<true>::kHigh + 1; ++z) {
          for (std::int32_t x = Chunked<true>::kLow - 1; x <= Chunked<true>::kHigh + 1; ++x) {
            const BlockPos p{x, y, z};
            ASSERT_EQ(direct.light(p), through_calls.light(p))
                << seed << " " << clear << " " << p.x << " " << p.y << " " << p.z;
            if (Chunked<true>::in_chunk(p) && direct.light(p) != 0) ++lit_inside;
          }
        }
      }
      // Two dark worlds would also be equal, so nearly half of the 4096 blocks must be lit for the
      // comparison to count.
      EXPECT_GT(lit_inside, 2000u) << "the chunk is mostly lit";
      EXPECT_EQ(direct.writes_away, through_calls.writes_away);
    }
  }
}

TEST(LightPropagation, NeighboursPastTheRangeDoNotExist) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  // One step past the largest or smallest coordinate gives no position, where plain addition would
  // overflow.
  EXPECT_FALSE(neighbour({kMax, 0, 0}, 1));
  EXPECT_FALSE(neighbour({0, kMin, 0}, kDown));
  EXPECT_EQ(neighbour({kMax, 0, 0}, 0), (BlockPos{kMax - 1, 0, 0}));
  EXPECT_EQ(neighbour({0, 0, kMin}, 5), (BlockPos{0, 0, kMin + 1}));
  EXPECT_EQ(lit_through(0xF000, kDown, 0, 0), 0xF000);
  EXPECT_EQ(lit_through(0xF000, kUp, 0, 0), 0xE000);
  // Sky is 15 - 3 = 12 and the colours are 8 - 3 = 5, but red already stands at 9 and keeps it,
  // which gives 0xC955.
  EXPECT_EQ(lit_through(0xF888, kDown, 3, 0x0900), 0xC955);
}

}  // namespace
}  // namespace ostrel_core::light::propagate
