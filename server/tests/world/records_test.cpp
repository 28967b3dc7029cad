/*
 * Checks how player slots and containers come back from a world's database. Each test opens a
 * world in its own temporary directory, writes through the world-level save functions and reads
 * back through the matching loads; unusable rows are put in through the row layer, over the same
 * database handle. An unusable player row fails that load, while unusable container rows are
 * returned beside the good ones, so a single bad container does not cost the others.
 */
#include "world/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "inventory/slots.hpp"
#include "persist/rows/container_rows.hpp"
#include "persist/rows/player_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::world {
namespace {

namespace slots = ostrel_core::inventory::slots;
using ostrel_core::identity::PlayerUuid;
using ostrel_core::inventory::Stack;
using ostrel_core::test::TempDir;

constexpr std::uint16_t kStone = 2;

Stack stone(std::uint32_t units) {
  Stack s;
  s.material = kStone;
  s.units = units;
  return s;
}

class WorldRecords : public ::testing::Test {
 protected:
  // The world's files live under dir_, which belongs to the fixture and so outlives a world held
  // in a test body.
  World open_world() { return test::open_test_world(dir_.path(), {"test:stone"}); }
  TempDir dir_;
};

TEST_F(WorldRecords, PlayerSlotsRoundTripAndAnEmptyRowIsRefused) {
  auto w = open_world();
  PlayerUuid someone;
  someone.bytes[0] = 0xAB;
  const auto tmpl = slots::Slots::for_player_sized(4, {});
  // The outer result tells whether the load worked, the inner optional whether a row exists: a
  // player never saved is a success holding nullopt, not an error.
  EXPECT_EQ(*load_player_slots(w, someone, tmpl), std::nullopt);

  auto mine = tmpl;
  ASSERT_TRUE(mine.give_into("player:main", 2, stone(5)));
  ASSERT_TRUE(save_player_slots(w, someone, mine).has_value());
  auto back = load_player_slots(w, someone, tmpl);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->dropped, 0u);
  EXPECT_EQ((*back)->slots.total_units(), 5u);

  // C++ has no arrays of length zero, so one element lends its address to a span of length 0. The
  // row then exists without bytes, unlike the missing row above.
  const std::uint8_t none[] = {0};
  ASSERT_TRUE(ostrel_core::persist::player_rows::save_player(w.db(), someone.to_hex(), 3, std::span(none, 0))
                  .has_value());
  auto empty = load_player_slots(w, someone, tmpl);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), fmt::format("player `{}`: the stored row is empty", someone.to_hex()));
  auto labels = w.calls().take().calls;
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back().label, "load player");
}

TEST_F(WorldRecords, EmptyOrUnreadableContainerRowsAreListedApart) {
  auto w = open_world();
  slots::View chest;
  chest.slots.resize(3);
  chest.slots[1] = stone(7);
  ASSERT_TRUE(save_container(w, "chest", chest).has_value());
  ASSERT_TRUE(save_container(w, "barrel", chest).has_value());
  const std::uint8_t bad[] = {9, 1, 2};
  ASSERT_TRUE(ostrel_core::persist::container_rows::save_container(w.db(), "empty", 2, std::span(bad, 0))
                  .has_value());
  // Version 9 is refused by its number, while the row before it carries the current version 2 and
  // so fails only for being empty.
  ASSERT_TRUE(ostrel_core::persist::container_rows::save_container(w.db(), "future", 9, bad).has_value());
  ASSERT_TRUE(delete_container(w, "barrel").has_value());

  test::LogLines logs;
  // Gives the slot count for a container name. It answers nullopt for `empty` and `future` too,
  // yet both are still listed with their own reasons.
  auto got = load_containers(w, [](std::string_view name) -> std::optional<std::size_t> {
    return name == "chest" ? std::optional<std::size_t>(3) : std::nullopt;
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->containers.size(), 1u);
  EXPECT_EQ(got->containers[0].name, "chest");
  EXPECT_EQ(got->containers[0].view.slots.size(), 3u);
  ASSERT_TRUE(got->containers[0].view.slots[1].has_value());
  EXPECT_EQ(got->containers[0].view.slots[1]->units, 7u);
  // Listed for the caller to name and keep, in the order read; nothing logged here.
  std::vector<std::pair<std::string, std::string>> unreadable;
  for (const auto& u : got->unreadable) unreadable.emplace_back(u.name, u.reason);
  // Sorted so that the comparison does not depend on the order in which rows are read.
  std::sort(unreadable.begin(), unreadable.end());
  EXPECT_EQ(unreadable, (std::vector<std::pair<std::string, std::string>>{
                            {"empty", "the stored row is empty"},
                            {"future", "container data is version 9; this build writes 2"}}));
  EXPECT_EQ(logs.count("container"), 0);
}

}  // namespace
}  // namespace ostrel_server::world
