/*
 * Checks what giving, taking and reading a player's stacks through Carried answers, and what that
 * leaves on the hub behind it. A give answers the units that did not fit, a take the units that
 * came out, and reads answer an empty value for players, views or slots that are not there. Stacks
 * are placed straight into the hub's slots first, so a case can start from a layout that a give
 * would not produce. The later tests follow how far a view may grow, including a container lent to
 * the player as a view.
 */
#include "services/carried.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "containers/containers.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "support/hub_fixture.hpp"

namespace ostrel_server::handle {
namespace {

namespace slots = ostrel_core::inventory::slots;
using test::player;
using transport::endpoint::kSpawn;

constexpr ostrel_core::material::MaterialId kStone = 2, kGem = 5;
// Bits 0 to 8 and bits 9 to 11 are set, 9 + 3 = 12, so one stair is 12 units and stairs(24) is two
// of them.
constexpr std::uint32_t kStairShape = 0x1FF | (0x7 << 9);  // 12 cells

Stack stone(std::uint32_t units) { return Stack{.material = kStone, .units = units}; }
Stack stairs(std::uint32_t units) { return Stack{.material = kStone, .units = units, .shape = kStairShape}; }

// Without a number main may take on slots as gives need them; with one it stays at that size. kGem
// is an item material, so it moves in whole items of 27 units.
std::shared_ptr<transport::endpoint::Shared> make(std::optional<std::size_t> main) {
  transport::endpoint::HubInit init;
  init.views = {{"mod:bag", 4}};
  init.main_slots = main;
  init.item_materials = {kGem};
  return test::make_hub(std::move(init));
}

// The hub is declared before Carried because members are built in that order and Carried is built
// from the hub.
struct Fixture {
  std::shared_ptr<transport::endpoint::Shared> hub;
  Carried carried;

  explicit Fixture(std::optional<std::size_t> main = std::nullopt) : hub(make(main)), carried(hub) {
    hub->add_player(player(1), kSpawn);
  }
  // Player 1's "player:main" slot `i` holds `s`.
  void put(std::size_t i, Stack s) {
    // The inventory has to exist before with_slots can reach it. The slot is overwritten, not
    // merged, and at() throws if the index is past the end of main.
    hub->ensure_inventory(player(1));
    hub->with_slots(player(1), [&](slots::Slots& sl) {
      sl.find(slots::kMainView)->slots.at(i) = s;
      return true;
    });
  }
};

TEST(Carried, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"a player not connected gets nothing",
       [](Fixture& f) {
         // Player 3 was never added, so all 7 units come back, and the attempt must not leave an
         // inventory behind for them.
         EXPECT_EQ(f.carried.give(player(3), slots::kMainView, std::nullopt, stone(7)), 7u);
         EXPECT_FALSE(f.hub->slots_of(player(3)));
       }},
      {"a give that fits answers 0 and the client is sent the new inventory",
       [](Fixture& f) {
         EXPECT_EQ(f.carried.give(player(1), slots::kMainView, std::nullopt, stone(7)), 0u);
         EXPECT_TRUE(f.hub->take_inventory_dirty(player(1)));
         EXPECT_EQ(f.carried.contents(player(1), slots::kMainView), (std::vector<Stack>{stone(7)}));
       }},
      {"40 units of an item material into an unfixed main: one whole item goes in",
       [](Fixture& f) {
         // 40 units hold one whole item of 27; the other 13 are answered as left over and do not
         // go in as a loose part.
         EXPECT_EQ(
             f.carried.give(player(1), slots::kMainView, std::nullopt, Stack{.material = kGem, .units = 40}),
             13u);
         EXPECT_EQ(f.carried.contents(player(1), slots::kMainView),
                   (std::vector<Stack>{Stack{.material = kGem, .units = 27}}));
       }},
      {"a give into an unlike stack's slot changes nothing",
       [](Fixture& f) {
         f.put(2, Stack{.material = 3, .units = 4});
         // Reading the flag also clears it, so the false after the refused give speaks for that
         // give and not for the put.
         f.hub->take_inventory_dirty(player(1));
         EXPECT_EQ(f.carried.give(player(1), slots::kMainView, 2, stone(5)), 5u);
         EXPECT_FALSE(f.hub->take_inventory_dirty(player(1)));
         EXPECT_EQ(f.carried.slot(player(1), slots::kMainView, 2), (Stack{.material = 3, .units = 4}));
       }},
      {"loose stone is never taken from a cut or a detailed stack",
       [](Fixture& f) {
         f.put(0, stairs(24));
         f.put(1, Stack{.material = kStone, .units = 9, .detail = "worn"});
         f.put(2, stone(5));
         // stone(1) says which kind to take and 100 how many units at most. Of 24 + 9 + 5 stone
         // units just the 5 plain ones match, and naming slot 0 does not loosen the match.
         EXPECT_EQ(f.carried.take(player(1), slots::kMainView, std::nullopt, stone(1), 100), 5u);
         EXPECT_EQ(f.carried.take(player(1), slots::kMainView, 0, stone(1), 100), 0u);
         EXPECT_EQ(f.carried.slot(player(1), slots::kMainView, 0), stairs(24));
         EXPECT_EQ(f.carried.slot(player(1), slots::kMainView, 1)->units, 9u);
         EXPECT_EQ(f.carried.take(player(3), slots::kMainView, std::nullopt, stone(1), 100), 0u);
       }},
      {"slots past the end and empty hands answer nothing",
       [](Fixture& f) {
         f.put(0, stone(3));
         EXPECT_EQ(f.carried.slot(player(1), slots::kMainView, 28), std::nullopt);
         EXPECT_EQ(f.carried.slot(player(1), "mod:none", 0), std::nullopt);
         f.hub->select_slot(player(1), 4);
         EXPECT_EQ(f.carried.held(player(1)), std::nullopt);
         f.hub->select_slot(player(1), 0);
         EXPECT_EQ(f.carried.held(player(1)), stone(3));
         // Slot 0 still holds stone, so an ignored selection would answer stone(3) here; the far
         // index has to read as an empty hand.
         f.hub->select_slot(player(1), 4000);
         EXPECT_EQ(f.carried.held(player(1)), std::nullopt);
         EXPECT_EQ(f.carried.held(player(3)), std::nullopt);
       }},
      {"10 stairs in three slots are one entry",
       [](Fixture& f) {
         // 36 + 36 + 48 = 120 units, which is 3 + 3 + 4 = 10 stairs, added up because material and
         // shape are the same.
         f.put(0, stairs(12 * 3));
         f.put(5, stairs(12 * 3));
         f.put(9, stairs(12 * 4));
         EXPECT_EQ(f.carried.contents(player(1), slots::kMainView), (std::vector<Stack>{stairs(120)}));
         EXPECT_TRUE(f.carried.contents(player(1), "mod:none").empty());
         EXPECT_TRUE(f.carried.contents(player(3), slots::kMainView).empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
  }
}

TEST(Carried, AGiveWithoutASlotNeverGrowsAViewPast256Slots) {
  Fixture f;
  // A slot holds 90 items of 27 units, 2430 in all. The bag starts with 4 slots and grows to 256,
  // so 622080 units go in and the rest is answered.
  EXPECT_EQ(f.carried.give(player(1), "mod:bag", std::nullopt, stone(UINT32_MAX)), UINT32_MAX - 256u * 2430u);
  EXPECT_EQ(f.hub->slots_of(player(1))->find("mod:bag")->slots.size(), 256u);

  // A container the player has open takes slots the same way, and keeps them when it closes.
  Fixture g;
  g.hub->ensure_inventory(player(1));
  const auto online = transport::endpoint::PlayerSlot::claim(g.hub, player(1), "p");  // opens need one online
  containers::Shared boxes(g.hub, nullptr);
  ASSERT_TRUE(boxes.ensure("chest", 2));
  ASSERT_TRUE(boxes.open("chest", player(1)));
  // Three full slots' worth goes into a container made with two, so a third slot has to be added
  // while it is lent out.
  EXPECT_EQ(g.carried.give(player(1), "chest", std::nullopt, stone(3 * 2430)), 0u);
  ASSERT_TRUE(boxes.close("chest", player(1)));
  EXPECT_EQ(boxes.slots("chest")->size(), 3u);
}

TEST(Carried, AFixedMainKeepsItsSize) {
  Fixture f(2);
  // Two slots take 4860 of the 5000 units and 140 come back; main gets no third slot.
  EXPECT_EQ(f.carried.give(player(1), slots::kMainView, std::nullopt, stone(5000)), 5000u - 2u * 2430u);
  EXPECT_EQ(f.hub->slots_of(player(1))->find(slots::kMainView)->slots.size(), 2u);
}

}  // namespace
}  // namespace ostrel_server::handle
