/*
 * Puts a PlayerMap and a plain std::set of small id numbers through the same random changes, then
 * compares the two after each round. The set is the simple model: it says which ids must be
 * present, while the map is asked by walking it and by looking ids up. A second test checks which
 * record survives when an id is written again.
 */
#include "hub/player_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "support/hub_fixture.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::player;

// The index answers exactly what a walk of the tree answers, for present and absent ids alike.
void expect_agrees(const PlayerMap& map, const std::set<std::uint8_t>& held) {
  EXPECT_EQ(map.size(), held.size());
  std::vector<PlayerUuid> walked;
  for (const auto& [id, sim] : map) walked.push_back(id);
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  // The range matches the ids the random test draws, so ids never inserted or already erased are
  // looked up too.
  for (unsigned n = 0; n < 40; ++n) {
    const auto id = player(static_cast<std::uint8_t>(n));
    const auto it = map.find(id);
    ASSERT_EQ(it != map.end(), held.contains(static_cast<std::uint8_t>(n))) << n;
    EXPECT_EQ(map.contains(id), held.contains(static_cast<std::uint8_t>(n)));
    if (it != map.end()) {
      EXPECT_EQ(it->first, id);
    }
  }
}

TEST(PlayerMap, EveryChangeKeepsTheIndexOnTheTree) {
  PlayerMap map;
  std::set<std::uint8_t> held;
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const auto n = static_cast<std::uint8_t>(rng() % 40);
    auto sim = PlayerSim::at_spawn({0, 1, 0}, static_cast<std::uint64_t>(round));
    switch (rng() % 5) {
      case 0:
        map.insert_or_assign(player(n), std::move(sim));
        held.insert(n);
        break;
      case 1:
        EXPECT_EQ(map.emplace(player(n), std::move(sim)).second, !held.contains(n));
        held.insert(n);
        break;
      case 2:
        EXPECT_EQ(map.erase(player(n)), held.erase(n));
        break;
      case 3:
        if (auto it = map.find(player(n)); it != map.end()) {
          const auto next = map.erase(it);
          held.erase(n);
          // The returned iterator must be the end exactly when no higher id is left: with 4 and 9
          // held, erasing 9 gives the end and erasing 4 does not.
          auto later = held.upper_bound(n);
          EXPECT_EQ(next == map.end(), later == held.end());
        }
        break;
      default:
        if (round % 97 == 0) {
          map.clear();
          held.clear();
        }
    }
    expect_agrees(map, held);
  }
}

// Replacing a record keeps one entry, and a lookup finds the new record.
TEST(PlayerMap, ReplacingFindsTheNewRecord) {
  PlayerMap map;
  map.insert_or_assign(player(3), PlayerSim::at_spawn({0, 1, 0}, 1));
  // The tick passed to at_spawn comes back as last_taken, so 1, 9 and 4 tell the three records
  // apart.
  const auto [it, added] = map.insert_or_assign(player(3), PlayerSim::at_spawn({0, 1, 0}, 9));
  EXPECT_FALSE(added);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.find(player(3))->second.input.last_taken(), 9u);
  EXPECT_FALSE(map.emplace(player(3), PlayerSim::at_spawn({0, 1, 0}, 4)).second);
  EXPECT_EQ(map.at(player(3)).input.last_taken(), 9u);
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
