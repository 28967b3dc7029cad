#include "transport/chunk_pos_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <ranges>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transport/streamer.hpp"

namespace ostrel_server::transport::stream {
namespace {

using LevelTable = ChunkPosMap<std::uint8_t>;

static_assert(std::ranges::forward_range<ChunkPosSet>);
static_assert(std::ranges::forward_range<LevelTable>);

constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// The slot bits a home is read from in every table of up to 2^16 slots.
constexpr std::uint64_t kLowBits = 0xffff;

// `n` distinct positions whose home, in any table of 16 to 2^16 slots, is one of its last four
// slots (at_end) or its first four: runs started there cross the table's end.
std::vector<ChunkPos> keys_homed(bool at_end, std::size_t n, std::int32_t start) {
  std::vector<ChunkPos> out;
  for (std::int32_t i = start; out.size() < n; ++i) {
    const ChunkPos p{i, i / 7, -i};
    const std::uint64_t bits = chunk_pos_hash(p) & kLowBits & ~std::uint64_t{3};
    if (bits == (at_end ? (kLowBits & ~std::uint64_t{3}) : 0)) out.push_back(p);
  }
  return out;
}

std::set<ChunkPos> contents(const ChunkPosSet& s) { return {s.begin(), s.end()}; }
std::map<ChunkPos, std::uint8_t> contents(const LevelTable& m) { return {m.begin(), m.end()}; }

// Where a randomized run draws its keys from.
enum class Keys : std::uint8_t {
  Cube,      // a cube of `span` chunks a side around the origin: dense, many repeats
  Wide,      // anywhere in the 32-bit range
  Walk,      // a cube that moves along x as the run goes on, as a walking window's sets do
  Wrapping,  // positions homed at the table's two ends, and a few others among them
};

struct Case {
  const char* name;
  Keys keys;
  std::int32_t span;
  int insert, erase, look, erase_if, clear;  // weights of each operation
  std::size_t ops;
  std::uint32_t seed;
};
constexpr Case kCases[] = {
    {"cube_growth", Keys::Cube, 24, 70, 10, 20, 0, 0, 20000, 1},
    {"cube_churn", Keys::Cube, 8, 40, 40, 18, 1, 1, 40000, 2},
    {"small_churn", Keys::Cube, 3, 45, 45, 8, 1, 1, 20000, 3},
    {"wide", Keys::Wide, 0, 50, 25, 24, 1, 0, 20000, 4},
    {"walk", Keys::Walk, 12, 45, 35, 18, 2, 0, 60000, 5},
    {"wrapping", Keys::Wrapping, 0, 45, 35, 15, 4, 1, 30000, 6},
    {"wrapping_erase_if", Keys::Wrapping, 0, 60, 10, 10, 20, 0, 20000, 7},
};

// One randomized run: the same operations on the table and on the standard container, every
// answer and, every so often, the whole contents compared.
class Driver {
 public:
  explicit Driver(const Case& c) : c_(c), rng_(c.seed) {
    if (c.keys == Keys::Wrapping) {
      pool_ = keys_homed(true, 40, 0);
      const auto low = keys_homed(false, 40, 0);
      pool_.insert(pool_.end(), low.begin(), low.end());
      for (std::int32_t i = 0; i < 20; ++i) pool_.push_back({i, 1, 2});
    }
  }

  ChunkPos key(std::size_t step) {
    const auto in = [&](std::int32_t lo, std::int32_t hi) {
      return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng_);
    };
    switch (c_.keys) {
      case Keys::Cube:
        return {in(-c_.span, c_.span), in(-c_.span, c_.span), in(-c_.span, c_.span)};
      case Keys::Wide:
        return {in(kI32Min, kI32Max), in(kI32Min, kI32Max), in(kI32Min, kI32Max)};
      case Keys::Walk: {
        const auto x = static_cast<std::int32_t>(step / 200);
        return {x + in(-c_.span, c_.span), in(-2, 2), in(-c_.span, c_.span)};
      }
      case Keys::Wrapping:
        return pool_[std::uniform_int_distribution<std::size_t>(0, pool_.size() - 1)(rng_)];
    }
    return {};
  }
  // The operation for this step, by the case's weights: 0 insert, 1 erase, 2 look, 3 erase_if,
  // 4 clear.
  int op() {
    const int weights[] = {c_.insert, c_.erase, c_.look, c_.erase_if, c_.clear};
    return std::discrete_distribution<int>(std::begin(weights), std::end(weights))(rng_);
  }
  // A predicate that drops a random share of the entries, the same on both sides.
  auto dropper() {
    const std::uint64_t salt = rng_();
    const std::uint64_t share = rng_() % 4;  // 0: none, then a quarter .. three quarters
    return [salt, share](const ChunkPos& p) { return ((chunk_pos_hash(p) ^ salt) >> 40) % 4 < share; };
  }
  std::uint8_t value() { return static_cast<std::uint8_t>(rng_()); }

 private:
  const Case& c_;
  std::mt19937_64 rng_;
  std::vector<ChunkPos> pool_;
};

TEST(ChunkPosSet, MatchesTheStandardSet) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Driver driver(c);
    ChunkPosSet s;
    std::unordered_set<ChunkPos> ref;
    for (std::size_t step = 0; step < c.ops; ++step) {
      const ChunkPos k = driver.key(step);
      switch (driver.op()) {
        case 0: {
          const auto [it, inserted] = s.insert(k);
          ASSERT_EQ(inserted, ref.insert(k).second) << step;
          ASSERT_EQ(*it, k);
          break;
        }
        case 1:
          ASSERT_EQ(s.erase(k), ref.erase(k)) << step;
          break;
        case 2:
          ASSERT_EQ(s.contains(k), ref.contains(k)) << step;
          ASSERT_EQ(s.find(k) != s.end(), ref.contains(k)) << step;
          if (s.find(k) != s.end()) {
            ASSERT_EQ(*s.find(k), k);
          }
          break;
        case 3: {
          const auto drop = driver.dropper();
          std::size_t calls = 0;
          const std::size_t n = erase_if(s, [&](const ChunkPos& p) {
            ++calls;
            return drop(p);
          });
          ASSERT_EQ(calls, ref.size()) << step;  // once per entry
          ASSERT_EQ(n, std::erase_if(ref, drop)) << step;
          break;
        }
        case 4:
          s.clear();
          ref.clear();
          break;
      }
      ASSERT_EQ(s.size(), ref.size()) << step;
      if (step % 97 == 0 || step + 1 == c.ops) {
        ASSERT_TRUE(s.check_invariants()) << step;
        ASSERT_EQ(contents(s), std::set<ChunkPos>(ref.begin(), ref.end())) << step;
      }
    }
  }
}

TEST(ChunkPosMap, MatchesTheStandardMap) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Driver driver(c);
    LevelTable m;
    std::unordered_map<ChunkPos, std::uint8_t> ref;
    for (std::size_t step = 0; step < c.ops; ++step) {
      const ChunkPos k = driver.key(step);
      const std::uint8_t v = driver.value();
      switch (driver.op()) {
        case 0:
          if (v % 2 == 0) {  // insert keeps a held value; operator[] overwrites
            const auto [it, inserted] = m.insert({k, v});
            ASSERT_EQ(inserted, ref.insert({k, v}).second) << step;
            ASSERT_EQ(it->first, k);
            ASSERT_EQ(it->second, ref.at(k)) << step;
          } else {
            m[k] = v;
            ref[k] = v;
          }
          break;
        case 1:
          ASSERT_EQ(m.erase(k), ref.erase(k)) << step;
          break;
        case 2:
          ASSERT_EQ(m.contains(k), ref.contains(k)) << step;
          if (const auto it = ref.find(k); it != ref.end()) {
            ASSERT_EQ(m.at(k), it->second) << step;
            ASSERT_EQ(m.find(k)->second, it->second) << step;
          } else {
            ASSERT_TRUE(m.find(k) == m.end()) << step;
          }
          break;
        case 3: {
          const auto drop = driver.dropper();
          const auto by_key = [&](const auto& e) { return drop(e.first) || e.second < 16; };
          ASSERT_EQ(erase_if(m, by_key), std::erase_if(ref, by_key)) << step;
          break;
        }
        case 4:
          m.clear();
          ref.clear();
          break;
      }
      ASSERT_EQ(m.size(), ref.size()) << step;
      if (step % 97 == 0 || step + 1 == c.ops) {
        ASSERT_TRUE(m.check_invariants()) << step;
        ASSERT_EQ(contents(m), (std::map<ChunkPos, std::uint8_t>(ref.begin(), ref.end()))) << step;
      }
    }
  }
}

TEST(ChunkPosSet, EmptyTableHoldsNothing) {
  ChunkPosSet s;
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), 0U);
  EXPECT_TRUE(s.begin() == s.end());
  EXPECT_FALSE(s.contains(ChunkPos{}));
  EXPECT_TRUE(s.find(ChunkPos{kI32Min, kI32Min, kI32Min}) == s.end());
  EXPECT_EQ(s.erase(ChunkPos{}), 0U);
  EXPECT_EQ(erase_if(s,
                     [](const ChunkPos&) {
                       ADD_FAILURE() << "called on an empty table";
                       return true;
                     }),
            0U);
  s.clear();
  EXPECT_TRUE(s.check_invariants());

  // Emptied by erases: still nothing to find or walk.
  s.insert({1, 2, 3});
  EXPECT_EQ(s.erase({1, 2, 3}), 1U);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.begin() == s.end());
  EXPECT_FALSE(s.contains({1, 2, 3}));
  EXPECT_TRUE(s.check_invariants());
}

TEST(ChunkPosSet, ClearKeepsTheSlotsForReuse) {
  ChunkPosSet s;
  for (std::int32_t i = 0; i < 1000; ++i) s.insert({i, -i, i * 3});
  const std::size_t cap = s.capacity();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.begin() == s.end());
  EXPECT_EQ(s.capacity(), cap);
  EXPECT_FALSE(s.contains({5, -5, 15}));
  for (std::int32_t i = 0; i < 1000; ++i) EXPECT_TRUE(s.insert({i, i, i}).second);
  EXPECT_EQ(s.capacity(), cap);
  EXPECT_EQ(s.size(), 1000U);
  EXPECT_TRUE(s.contains({999, 999, 999}));
  EXPECT_FALSE(s.contains({5, -5, 15}));
  EXPECT_TRUE(s.check_invariants());
}

TEST(ChunkPosSet, GrowsByDoublingWithinTheLoad) {
  ChunkPosSet s;
  std::size_t last_cap = 0;
  for (std::int32_t i = 0; i < 5000; ++i) {
    s.insert({i % 17, i / 17, -i});
    const std::size_t cap = s.capacity();
    ASSERT_EQ(cap & (cap - 1), 0U);
    ASSERT_LE(s.size() * ChunkPosSet::kMaxLoadDen, cap * ChunkPosSet::kMaxLoadNum);
    if (cap != last_cap) {  // every entry still found after a rehash
      ASSERT_TRUE(last_cap == 0 || cap == 2 * last_cap);
      ASSERT_TRUE(s.check_invariants()) << i;
      for (std::int32_t j = 0; j <= i; ++j) ASSERT_TRUE(s.contains({j % 17, j / 17, -j})) << j;
      last_cap = cap;
    }
  }
  // Reserved room is not grown again.
  ChunkPosSet r;
  r.reserve(3000);
  const std::size_t cap = r.capacity();
  for (std::int32_t i = 0; i < 3000; ++i) r.insert({i, 0, 0});
  EXPECT_EQ(r.capacity(), cap);
  EXPECT_TRUE(r.check_invariants());
}

TEST(ChunkPosSet, KeysAtTheCoordinateEnds) {
  constexpr std::int32_t kCoords[] = {kI32Min, kI32Min + 1, -1, 0, 1, kI32Max - 1, kI32Max};
  std::vector<ChunkPos> all;
  for (const std::int32_t x : kCoords) {
    for (const std::int32_t y : kCoords) {
      for (const std::int32_t z : kCoords) all.push_back({x, y, z});
    }
  }
  ChunkPosSet s;
  LevelTable m;
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(s.insert(all[i]).second);
    m[all[i]] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(s.size(), all.size());
  EXPECT_EQ(contents(s), std::set<ChunkPos>(all.begin(), all.end()));
  // Every other one out; the rest still found with their own values.
  for (std::size_t i = 0; i < all.size(); i += 2) {
    EXPECT_EQ(s.erase(all[i]), 1U);
    EXPECT_EQ(m.erase(all[i]), 1U);
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(s.contains(all[i]), i % 2 == 1);
    EXPECT_EQ(m.contains(all[i]), i % 2 == 1);
    if (i % 2 == 1) {
      EXPECT_EQ(m.at(all[i]), static_cast<std::uint8_t>(i));
    } else {
      EXPECT_THROW((void)m.at(all[i]), std::out_of_range);
    }
  }
  EXPECT_TRUE(s.check_invariants());
  EXPECT_TRUE(m.check_invariants());
}

TEST(ChunkPosSet, EraseIfAcrossTheTableEnd) {
  // One run from the last slots over the end into the first ones (five entries homed in the last
  // four slots of sixteen: one at least goes past the end), each entry named by its place in
  // `keys`; the predicate takes several patterns of them.
  const auto end_keys = keys_homed(true, 5, 0);
  const auto start_keys = keys_homed(false, 5, 0);
  std::vector<ChunkPos> keys;
  for (std::size_t i = 0; i < 5; ++i) {
    keys.push_back(end_keys[i]);
    keys.push_back(start_keys[i]);
  }
  std::vector<ChunkPos> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  struct Pick {
    const char* name;
    bool (*drop)(std::size_t i);
  };
  constexpr Pick kPicks[] = {
      {"none", [](std::size_t) { return false; }},
      {"all", [](std::size_t) { return true; }},
      {"every_other", [](std::size_t i) { return i % 2 == 0; }},
      {"those_at_the_end", [](std::size_t i) { return i % 2 == 0 && i < 6; }},
      {"those_past_the_end", [](std::size_t i) { return i % 2 == 1; }},
      {"first_two", [](std::size_t i) { return i < 2; }},
      {"last_three", [](std::size_t i) { return i >= 7; }},
  };
  for (const Pick& pick : kPicks) {
    SCOPED_TRACE(pick.name);
    ChunkPosSet s;
    for (const ChunkPos& k : keys) s.insert(k);
    ASSERT_EQ(s.capacity(), ChunkPosSet::kMinCapacity);
    ASSERT_TRUE(s.check_invariants());
    std::vector<ChunkPos> seen;
    const std::size_t n = erase_if(s, [&](const ChunkPos& p) {
      seen.push_back(p);
      const auto i = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), p) - keys.begin());
      return pick.drop(i);
    });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, sorted);  // each entry looked at once
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(s.contains(keys[i]), !pick.drop(i)) << i;
      dropped += pick.drop(i) ? 1 : 0;
    }
    EXPECT_EQ(n, dropped);
    EXPECT_EQ(s.size(), keys.size() - dropped);
    EXPECT_TRUE(s.check_invariants());
  }
}

TEST(ChunkPosSet, HashSpreadsNeighbours) {
  // Shapes a window holds; their homes must be about as many as random keys would take.
  struct Shape {
    const char* name;
    std::vector<ChunkPos> keys;
  };
  const auto cube = [](std::int32_t side, ChunkPos at) {
    std::vector<ChunkPos> out;
    for (std::int32_t x = 0; x < side; ++x) {
      for (std::int32_t y = 0; y < side; ++y) {
        for (std::int32_t z = 0; z < side; ++z) out.push_back({at.x + x, at.y + y, at.z + z});
      }
    }
    return out;
  };
  const auto line = [](int axis) {
    std::vector<ChunkPos> out;
    for (std::int32_t i = 0; i < 4096; ++i)
      out.push_back({axis == 0 ? i : 0, axis == 1 ? i : 0, axis == 2 ? i : 0});
    return out;
  };
  std::vector<ChunkPos> disc;  // a flat view: 65 x 65 x 3
  for (std::int32_t x = -32; x <= 32; ++x) {
    for (std::int32_t z = -32; z <= 32; ++z) {
      for (std::int32_t y = -1; y <= 1; ++y) disc.push_back({x, y, z});
    }
  }
  const Shape kShapes[] = {
      {"cube", cube(16, {})}, {"cube_at_the_ends", cube(16, {kI32Max - 15, kI32Min, kI32Max - 15})},
      {"line_x", line(0)},    {"line_y", line(1)},
      {"line_z", line(2)},    {"disc", disc}};
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    ChunkPosSet s;
    for (const ChunkPos& k : shape.keys) s.insert(k);
    const double slots = static_cast<double>(s.capacity());
    std::unordered_set<std::uint64_t> homes;
    for (const ChunkPos& k : shape.keys) homes.insert(chunk_pos_hash(k) & (s.capacity() - 1));
    const double random = slots * (1.0 - std::pow(1.0 - 1.0 / slots, static_cast<double>(shape.keys.size())));
    EXPECT_GE(static_cast<double>(homes.size()), 0.95 * random);
  }
}

TEST(ChunkPosSet, TrackedEraseIfListsWhatWent) {
  Tracked<ChunkSet> t;
  t = ChunkSet{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  t.take_touched();
  const std::uint64_t changes = t.changes();
  EXPECT_EQ(t.erase_if([](const ChunkPos& p) { return p.x % 2 == 1; }), 2U);
  EXPECT_EQ(t.changes(), changes + 1);
  auto touched = t.take_touched();
  EXPECT_FALSE(touched.all);
  std::sort(touched.keys.begin(), touched.keys.end());
  EXPECT_EQ(touched.keys, (std::vector<ChunkPos>{{1, 0, 0}, {3, 0, 0}}));
  EXPECT_EQ(t, (std::set<ChunkPos>{{0, 0, 0}, {2, 0, 0}}));
  // Nothing erased: nothing counted.
  EXPECT_EQ(t.erase_if([](const ChunkPos&) { return false; }), 0U);
  EXPECT_EQ(t.changes(), changes + 1);
}

}  // namespace
}  // namespace ostrel_server::transport::stream
