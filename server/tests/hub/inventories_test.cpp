/*
 * Checks the hub's per-player inventories from the outside: a hub is built with known views, slots
 * go in through restore_inventory, one or more calls run, and the answer, the slots and the marks
 * are compared. Two marks matter: the dirty mark, taken for one player by take_inventory_dirty,
 * and the unsaved mark, taken for the whole hub by take_unsaved_inventories. Taking a mark clears
 * it, so setup takes a mark first and a later one can only come from the call under test. The
 * later tests follow slots into client messages and end with a poisoned inventories lock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "proto/server.hpp"
#include "proto/server_message.hpp"
#include "script/api/media.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"
#include "support/log_capture.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::make_hub;
using test::player;
namespace proto = ostrel_core::proto;
namespace slots = ostrel_core::inventory::slots;

// Not listed in item_materials, so it stands for the ordinary materials next to the gem, which is
// listed there.
constexpr MaterialId kInventoryStone = 2;
constexpr MaterialId kInventoryGem = 5;  // an item

Stack stone(std::uint32_t units) { return Stack{.material = kInventoryStone, .units = units}; }

// With `main` left empty, "player:main" gets its default 28 slots and main_fixed() is false; a
// number sets the size and makes it fixed. The grain of 3 is what take_held counts in, so tests on
// held stacks depend on it.
HubInit inventory_init(std::optional<std::size_t> main = std::nullopt) {
  HubInit init;
  init.views = {{"mod:bag", 4}};
  init.main_slots = main;
  init.slot_grain = 3;
  init.item_materials = {kInventoryGem};
  return init;
}

// A hub with player 1 present and holding `in_main` (slot, stack) in "player:main".
std::shared_ptr<Shared> hub_holding(std::initializer_list<std::pair<std::size_t, Stack>> in_main,
                                    std::optional<std::size_t> main = std::nullopt) {
  // `main` must leave room for each slot index in `in_main`, because at() throws on an index past
  // the end: with main = 2 only slots 0 and 1 can be filled.
  auto hub = make_hub(inventory_init(main));
  hub->add_player(player(1), kSpawn);
  Slots s = hub->fresh_slots();
  for (const auto& [i, st] : in_main) s.find(slots::kMainView)->slots.at(i) = st;
  hub->restore_inventory(player(1), std::move(s));
  // restore_inventory marks the player dirty, so the mark is taken here and a test that finds one
  // knows its own call set it. The unsaved mark is left standing; tests about that one start from
  // hub_saved instead.
  hub->take_inventory_dirty(player(1));
  return hub;
}

TEST(HubInventory, FreshSlotsCarryTheHubsViewsItemsAndGrain) {
  auto hub = make_hub(inventory_init());
  Slots s = hub->fresh_slots();
  ASSERT_NE(s.find("player:main"), nullptr);
  EXPECT_EQ(s.find("player:main")->slots.size(), 28u);
  ASSERT_NE(s.find("mod:bag"), nullptr);
  EXPECT_EQ(s.items(), (std::set<MaterialId>{kInventoryGem}));
  EXPECT_EQ(s.grain(), 3u);
  EXPECT_FALSE(s.main_fixed());
  // Only a hub given a main size makes slots whose main view counts as fixed; the hub above, built
  // without one, answers false.
  EXPECT_TRUE(make_hub(inventory_init(10))->fresh_slots().main_fixed());
}

TEST(HubInventory, RestoreSetsItemsAndGrainAndMarksDirty) {
  auto hub = make_hub(inventory_init());
  // These slots are built without the hub's items or grain, so the values read back below must
  // have been set by restore_inventory. The player was never added to the world, which restoring
  // does not need.
  hub->restore_inventory(player(1), Slots::for_player_sized(std::nullopt, {}));
  auto s = hub->slots_of(player(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->grain(), 3u);
  EXPECT_EQ(s->items(), (std::set<MaterialId>{kInventoryGem}));
  EXPECT_TRUE(hub->take_inventory_dirty(player(1)));
  // The first take cleared the mark, so a second take with no change in between answers false.
  EXPECT_FALSE(hub->take_inventory_dirty(player(1)));
  hub->ensure_inventory(player(1));  // an existing inventory stays
  EXPECT_EQ(hub->all_inventories().size(), 1u);
  hub->forget_inventory(player(1));
  EXPECT_FALSE(hub->slots_of(player(1)));
  hub->ensure_inventory(player(1));
  // After forget_inventory, ensure_inventory starts over from fresh_slots and brings nothing back
  // from the forgotten inventory.
  EXPECT_EQ(*hub->slots_of(player(1)), hub->fresh_slots());
}

// Each case runs the click twice, once as a direct call on a copy of the slots and once through
// click_slot, and the two results must be equal. A new click number needs a row here naming the
// slot operation it stands for.
TEST(HubInventory, ClicksDispatchToTheirSlotOperations) {
  struct Case {
    const char* name;
    std::string view;
    std::size_t slot;
    std::uint8_t click;
    std::optional<std::string> other;
    std::function<bool(Slots&)> direct;  // the same click done on the slots themselves
  };
  const Case cases[] = {
      {"0 left", "player:main", 0, 0, std::nullopt, [](Slots& s) { return s.left_click("player:main", 0); }},
      {"1 right", "player:main", 0, 1, std::nullopt,
       [](Slots& s) { return s.split_or_place("player:main", 0, false); }},
      {"2 with another view", "player:main", 0, 2, "mod:bag",
       [](Slots& s) { return s.transfer("player:main", 0, "mod:bag"); }},
      {"2 with the clicked view", "mod:bag", 1, 2, "mod:bag",
       [](Slots& s) { return s.transfer("mod:bag", 1, "player:main"); }},
      {"2 alone stows by 9", "player:main", 0, 2, std::nullopt,
       [](Slots& s) { return s.stow("player:main", 0, 9); }},
      {"3 shift-right", "player:main", 0, 3, std::nullopt,
       [](Slots& s) { return s.split_or_place("player:main", 0, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = hub_holding({{0, stone(100)}});
    {
      // Every case gets stones in "mod:bag" slot 1 as well, since one of them clicks there. The
      // slots are copied out, changed and restored, and the mark that restoring sets is taken
      // again so the check at the end of the loop sees only the click's own.
      Slots bag = *hub->slots_of(player(1));
      bag.find("mod:bag")->slots[1] = stone(40);
      hub->restore_inventory(player(1), bag);
      hub->take_inventory_dirty(player(1));
    }
    Slots want = *hub->slots_of(player(1));
    bool want_changed = c.direct(want);
    // A direct call that changed nothing would leave `want` equal to the starting slots, and the
    // comparison below would then pass for a click that does nothing.
    ASSERT_TRUE(want_changed);
    std::optional<std::string_view> other;
    // `other` only views the string inside the case, which lives as long as the array, so it stays
    // valid through the click.
    if (c.other) other = *c.other;
    EXPECT_TRUE(hub->click_slot(player(1), c.view, c.slot, c.click, other));
    EXPECT_EQ(*hub->slots_of(player(1)), want);
    EXPECT_TRUE(hub->take_inventory_dirty(player(1)));
  }
}

// A click that is refused must answer false, leave the slots equal to the copy taken first, and
// set no dirty mark.
TEST(HubInventory, ClicksThatNameNothingMoveNothing) {
  auto hub = hub_holding({{0, stone(100)}});
  const Slots before = *hub->slots_of(player(1));
  EXPECT_FALSE(hub->click_slot(player(1), "player:main", 0, 4, std::nullopt));    // no such click
  EXPECT_FALSE(hub->click_slot(player(1), "player:main", 999, 0, std::nullopt));  // no such slot
  EXPECT_FALSE(hub->click_slot(player(1), "nowhere", 0, 0, std::nullopt));        // no such view
  EXPECT_FALSE(hub->click_slot(player(1), "player:main", 5, 0, std::nullopt));    // empty slot, empty hand
  EXPECT_FALSE(hub->click_slot(player(2), "player:main", 0, 0, std::nullopt));    // no inventory
  EXPECT_EQ(*hub->slots_of(player(1)), before);
  EXPECT_FALSE(hub->take_inventory_dirty(player(1)));
}

TEST(HubInventory, GiveAnswersWhatDidNotGoIn) {
  // A "player:main" slot holds at most 2430 stones here, so slot 0 is full and slot 1 has room for
  // 30. With the size set to 2 there is no third slot to spill into.
  auto hub = hub_holding({{0, stone(2430)}, {1, stone(2400)}}, 2);
  EXPECT_EQ(hub->give(player(9), "player:main", std::nullopt, stone(10)), 10u);  // not in the world
  // A give into a named slot is all or nothing: 60 do not fit in the room for 30, so all 60 come
  // back, the slot stays at 2400 and nothing is marked dirty.
  EXPECT_EQ(hub->give(player(1), "player:main", 1, stone(60)), 60u);             // the slot cannot take all
  EXPECT_EQ(hub->slots_of(player(1))->find("player:main")->slots[1]->units, 2400u);
  EXPECT_FALSE(hub->take_inventory_dirty(player(1)));
  // Without a slot the give is partial: 30 of the 60 bring slot 1 up to 2430, the other 30 are
  // answered, and the change is marked.
  EXPECT_EQ(hub->give(player(1), "player:main", std::nullopt, stone(60)), 30u);  // the rest
  EXPECT_TRUE(hub->take_inventory_dirty(player(1)));
  EXPECT_EQ(hub->give(player(1), "player:main", 1, stone(1)), 1u);  // full slot
}

TEST(HubInventory, GiveToAPlayerWithoutAnInventoryMakesOne) {
  auto hub = make_hub(inventory_init());
  hub->add_player(player(1), kSpawn);
  // The player must be in the world for give to make an inventory; for one who is not, the whole
  // stack comes back, as player 9 shows in the test above.
  EXPECT_EQ(hub->give(player(1), "mod:bag", 2, stone(9)), 0u);
  EXPECT_EQ(HubProbe::inventories(*hub).contents_of(player(1), "mod:bag"), (std::vector<Stack>{stone(9)}));
}

TEST(HubInventory, DebitTakesWhatThereIsAndMarksOnlyAChange) {
  auto hub = hub_holding({{3, stone(3)}});
  // The stack passed to debit only says which kind to take, so its units are 0 and the amount is
  // the last argument. Asking for 5 of the 3 there answers 3, and the next call finds none,
  // answers 0 and leaves no mark.
  EXPECT_EQ(hub->debit(player(1), stone(0), 5), 3u);
  EXPECT_TRUE(hub->take_inventory_dirty(player(1)));
  EXPECT_EQ(hub->debit(player(1), stone(0), 5), 0u);
  EXPECT_FALSE(hub->take_inventory_dirty(player(1)));
  EXPECT_EQ(hub->debit(player(7), stone(0), 5), 0u);
}

TEST(HubInventory, CreditHandsBackWhatDoesNotFit) {
  auto hub = hub_holding({{0, stone(2430)}}, 2);
  // The lot is 2000 + 1000 = 3000 stones against one empty slot of 2430, so 3000 - 2430 = 570 come
  // back. can_carry answers false because the whole lot must fit, while credit puts in what it
  // can. The four empty slots of "mod:bag" are not used for either.
  std::vector<Stack> lot{stone(2000), stone(1000)};
  EXPECT_FALSE(hub->can_carry(player(1), lot));
  auto rest = hub->credit(player(1), lot);
  EXPECT_EQ(rest, (std::vector<Stack>{stone(570)}));
  // inventory_of adds up stacks of one kind: two full slots of 2430 read as a single stack of
  // 4860.
  EXPECT_EQ(hub->inventory_of(player(1)), (std::vector<Stack>{stone(4860)}));
  EXPECT_TRUE(hub->take_inventory_dirty(player(1)));
  // An empty lot can be carried even with both main slots full.
  EXPECT_TRUE(hub->can_carry(player(1), {}));
  EXPECT_TRUE(hub->can_carry(player(8), {stone(1)}));  // a credit would make an inventory
  // Unlike give, credit makes an inventory for a player who was never added to the world.
  EXPECT_TRUE(hub->credit(player(8), {stone(5)}).empty());
  EXPECT_EQ(hub->inventory_of(player(8)), (std::vector<Stack>{stone(5)}));
}

TEST(HubInventory, TakeFromASlotOrAnywhere) {
  auto hub = hub_holding({{0, stone(10)}, {4, stone(10)}});
  // A take from a named slot stays in that slot: 15 are asked for, slot 4 has 10, and the 10 in
  // slot 0 are left alone. The next take names no slot and finds those.
  EXPECT_EQ(hub->take(player(1), "player:main", 4, stone(0), 15), 10u);
  EXPECT_EQ(hub->take(player(1), "player:main", std::nullopt, stone(0), 15), 10u);
  EXPECT_EQ(hub->take(player(1), "player:main", std::nullopt, stone(0), 1), 0u);
  EXPECT_TRUE(hub->take_inventory_dirty(player(1)));
}

TEST(HubInventory, HandsAreTheSelectedSlotAndTheOffHand) {
  auto hub = hub_holding({{2, stone(7)}, {27, stone(8)}});
  // Slot 0 is selected until select_slot is called, and it is empty here, so the first hand has
  // nothing. The second hand is slot 27, the last of the 28 in "player:main".
  EXPECT_EQ(hub->hands_of(player(1)),
            (std::pair<std::optional<Stack>, std::optional<Stack>>{std::nullopt, stone(8)}));
  hub->select_slot(player(1), 2);
  EXPECT_EQ(hub->hands_of(player(1)).first, stone(7));
  // A selection past the end is not an error: the first hand reads as empty and the off hand is
  // still answered.
  hub->select_slot(player(1), 40);  // past the end of "player:main"
  EXPECT_EQ(hub->hands_of(player(1)),
            (std::pair<std::optional<Stack>, std::optional<Stack>>{std::nullopt, stone(8)}));
  EXPECT_EQ(hub->hands_of(player(2)), (std::pair<std::optional<Stack>, std::optional<Stack>>{}));
}

// Asked for many players at once, each gets what it gets alone: its own selected slot, nothing
// for one without an inventory, in the order asked, whether that is the players' order or not.
TEST(HubInventory, HandsOfManyAreEachOnesOwn) {
  using Hands = std::pair<std::optional<Stack>, std::optional<Stack>>;
  // Slot 2 holds 7 stones that player 1 has not selected, so mixing up player 3's selection of
  // slot 2 with player 1's would show as a 7 in the answer.
  auto hub = hub_holding({{2, stone(7)}, {5, stone(9)}, {27, stone(8)}});
  hub->add_player(player(3), kSpawn);
  Slots s = hub->fresh_slots();
  s.find(slots::kMainView)->slots.at(2) = stone(3);
  hub->restore_inventory(player(3), std::move(s));
  hub->select_slot(player(1), 5);
  hub->select_slot(player(3), 2);
  const Hands first{stone(9), stone(8)};
  const Hands third{stone(3), std::nullopt};
  // The cases repeat players, ask out of order and include players 2 and 4, who have no inventory;
  // each answer must stand at the same index as the player asked for.
  const std::vector<std::pair<std::vector<PlayerUuid>, std::vector<Hands>>> cases = {
      {{player(3), player(2), player(1), player(3)}, {third, {}, first, third}},
      {{player(1), player(1), player(2), player(3), player(4)}, {first, first, {}, third, {}}},
  };
  for (const auto& [asked, want] : cases) {
    EXPECT_EQ(hub->hands_of(asked), want);
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(hub->hands_of(asked[i]), want[i]) << i;
  }
  EXPECT_TRUE(hub->hands_of(std::vector<PlayerUuid>{}).empty());
}

TEST(HubInventory, CursorOperations) {
  auto hub = hub_holding({{0, stone(30)}});
  EXPECT_TRUE(hub->click_slot(player(1), "player:main", 0, 0, std::nullopt));  // all on the cursor
  // The count is in move grains, not units: 1 grain of 3 units comes off the 30 held and leaves 27
  // on the cursor, which return_held then puts back into the slots.
  auto part = hub->take_held(player(1), 1);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->units, 3u);  // one move grain
  EXPECT_TRUE(hub->return_held(player(1)));
  EXPECT_EQ(hub->inventory_of(player(1)), (std::vector<Stack>{stone(27)}));
  EXPECT_FALSE(hub->untake_held(player(1), *part));  // back onto the empty cursor
  EXPECT_EQ(hub->slots_of(player(1))->held(), stone(3));
  EXPECT_TRUE(hub->return_held(player(1)));
  EXPECT_EQ(hub->inventory_of(player(1)), (std::vector<Stack>{stone(30)}));
  // The 30 stones move from slot 0 to slot 27, the off hand.
  EXPECT_TRUE(hub->swap_offhand(player(1), 0));
  EXPECT_EQ(hub->slots_of(player(1))->find("player:main")->slots[27], stone(30));
}

TEST(HubInventory, AnUnclaimedDropThatFitsNowhereIsHandedBack) {
  // Both main slots are full and the cursor is about to hold gems, so the 50 stones can neither
  // join the cursor nor go into the main view. The empty "mod:bag" is not tried, and the whole
  // stack comes back.
  auto hub = hub_holding({{0, stone(2430)}, {1, stone(2430)}}, 2);
  Slots s = *hub->slots_of(player(1));
  s.held() = Stack{.material = kInventoryGem, .units = 27};  // the cursor holds something else
  hub->restore_inventory(player(1), s);
  auto lost = hub->untake_held(player(1), stone(50));
  EXPECT_EQ(lost, stone(50));                                  // the caller sets it down at the player's feet
  EXPECT_EQ(hub->untake_held(player(9), stone(4)), stone(4));  // no inventory: all of it
}

// Players 1 and 2 present, each with 30 stones in "player:main" slot 0, 5 in "mod:bag" slot 0
// and 6 on the cursor, none marked unsaved.
std::shared_ptr<Shared> hub_saved() {
  auto hub = make_hub(inventory_init());
  for (std::uint8_t n : {1, 2}) {
    hub->add_player(player(n), kSpawn);
    Slots s = hub->fresh_slots();
    s.find(slots::kMainView)->slots[0] = stone(30);
    s.find("mod:bag")->slots[0] = stone(5);
    s.held() = stone(6);
    hub->restore_inventory(player(n), std::move(s));
  }
  // restore_inventory marks each player unsaved, so the marks are taken once here; without this
  // both players would turn up in the first take of every test that uses this hub.
  hub->take_unsaved_inventories();
  return hub;
}

// Every call that may change a player's slots marks that player, and only that one; the next
// take answers its slots as they are now and clears the mark. Reads and refused changes mark
// nobody.
TEST(HubInventory, ChangesMarkOnlyTheirPlayerUnsavedUntilTaken) {
  using Op = std::function<void(Shared&)>;
  struct Case {
    const char* name;
    Op op;
    std::optional<std::uint8_t> marked;  // the one player the next take answers
  };
  const auto p1 = player(1);
  // The rows above the blank line must mark exactly one player and those below it nobody. A new
  // call that can change slots belongs in the first group, and its refused form in the second.
  const Case cases[] = {
      {"restore_inventory", [&](Shared& h) { h.restore_inventory(p1, h.fresh_slots()); }, 1},
      {"ensure_inventory, a fresh one", [&](Shared& h) { h.ensure_inventory(player(3)); }, 3},
      {"give anywhere", [&](Shared& h) { h.give(p1, "player:main", std::nullopt, stone(3)); }, 1},
      {"give into a slot", [&](Shared& h) { h.give(p1, "mod:bag", 2, stone(3)); }, 1},
      {"give making slots",
       [&](Shared& h) {
         // The player has to be present before give will make slots for them; the credit and
         // ensure_inventory rows do without this step.
         h.add_player(player(3), kSpawn);
         h.give(player(3), "player:main", std::nullopt, stone(3));
       },
       3},
      {"click_slot", [&](Shared& h) { h.click_slot(p1, "player:main", 0, 0, std::nullopt); }, 1},
      {"swap_offhand", [&](Shared& h) { h.swap_offhand(p1, 0); }, 1},
      {"return_held", [&](Shared& h) { h.return_held(p1); }, 1},
      {"untake_held", [&](Shared& h) { h.untake_held(p1, stone(3)); }, 1},
      {"take_held", [&](Shared& h) { h.take_held(p1, 1); }, 1},
      {"take from a slot", [&](Shared& h) { h.take(p1, "mod:bag", 0, stone(0), 2); }, 1},
      {"take anywhere", [&](Shared& h) { h.take(p1, "player:main", std::nullopt, stone(0), 2); }, 1},
      {"debit", [&](Shared& h) { h.debit(p1, stone(0), 4); }, 1},
      {"credit", [&](Shared& h) { h.credit(p1, {stone(4)}); }, 1},
      {"credit making slots", [&](Shared& h) { h.credit(player(3), {stone(4)}); }, 3},
      {"with_slots changing a slot",
       [&](Shared& h) { h.with_slots(p1, [](Slots& s) { return s.find("mod:bag")->slots[3] = stone(1); }); },
       1},
      {"with_slots changing nothing", [&](Shared& h) { h.with_slots(p1, [](Slots&) { return 0; }); }, 1},

      {"all_inventories", [&](Shared& h) { h.all_inventories(); }, std::nullopt},
      {"slots_of", [&](Shared& h) { h.slots_of(p1); }, std::nullopt},
      {"inventory_of and contents_of",
       [&](Shared& h) {
         h.inventory_of(p1);
         HubProbe::inventories(h).contents_of(p1, "mod:bag");
       },
       std::nullopt},
      {"can_carry", [&](Shared& h) { h.can_carry(p1, {stone(4)}); }, std::nullopt},
      {"hands_of", [&](Shared& h) { h.hands_of(p1); }, std::nullopt},
      {"view_updates", [&](Shared& h) { h.view_updates(p1); }, std::nullopt},
      {"select_slot",
       [&](Shared& h) {
         // The selected slot is not part of what gets saved, so changing it leaves no unsaved
         // mark.
         h.select_slot(p1, 4);
         HubProbe::inventories(h).selected_slot(p1);
       },
       std::nullopt},
      {"the dirty mark",
       [&](Shared& h) {
         // The dirty mark and the unsaved mark are kept apart: setting and taking the first must
         // not touch the second.
         h.mark_inventory_dirty(p1);
         h.take_inventory_dirty(p1);
       },
       std::nullopt},
      {"give to one not present",
       [&](Shared& h) { h.give(player(9), "player:main", std::nullopt, stone(3)); }, std::nullopt},
      {"give refused by its slot",
       [&](Shared& h) { h.give(p1, "player:main", 0, Stack{.material = kInventoryGem, .units = 27}); },
       std::nullopt},
      {"click_slot on no view", [&](Shared& h) { h.click_slot(p1, "nowhere", 0, 0, std::nullopt); },
       std::nullopt},
      {"swap_offhand of the off hand", [&](Shared& h) { h.swap_offhand(p1, 27); }, std::nullopt},
      {"take of what is not there",
       [&](Shared& h) {
         // Neither player holds gems, so both calls take nothing and must leave no mark, even
         // though they go through the same calls that mark a player when something is taken.
         h.take(p1, "player:main", std::nullopt, Stack{.material = kInventoryGem, .units = 0}, 3);
         h.debit(p1, Stack{.material = kInventoryGem, .units = 0}, 3);
       },
       std::nullopt},
      {"with_slots of one without slots",
       [&](Shared& h) { h.with_slots(player(9), [](Slots&) { return 0; }); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = hub_saved();
    // Proves the hub starts with no marks, so whatever the next take answers was left by the
    // case's own call.
    EXPECT_TRUE(hub->take_unsaved_inventories().empty());
    c.op(*hub);
    const auto taken = hub->take_unsaved_inventories();
    if (!c.marked) {
      EXPECT_TRUE(taken.empty());
      continue;
    }
    const auto who = player(*c.marked);
    EXPECT_EQ(taken.size(), 1u);
    // Leaves only this case, so taken[0] is never read from an empty list and the remaining cases
    // still run.
    if (taken.size() != 1) continue;
    EXPECT_EQ(taken[0].first, who);
    // The take answers the slots as they stand after the call, not as they were when the mark was
    // set.
    EXPECT_EQ(taken[0].second, *hub->slots_of(who));
    EXPECT_TRUE(hub->take_unsaved_inventories().empty());  // the take cleared the mark
  }
}

// A taken copy stays as it was taken while later changes mark the player again; marks put back
// after a save that did not write skip players who have no slots any more.
TEST(HubInventory, UnsavedMarksPutBackAndForgotten) {
  auto hub = hub_saved();
  hub->give(player(1), "player:main", std::nullopt, stone(3));
  hub->give(player(2), "player:main", std::nullopt, stone(3));
  const auto taken = hub->take_unsaved_inventories();
  ASSERT_EQ(taken.size(), 2u);
  // Copied before the next give, so the check below can tell whether that later change reached
  // into the copy already taken.
  const Slots first = taken[0].second;
  hub->give(player(1), "player:main", std::nullopt, stone(3));
  EXPECT_EQ(taken[0].second, first);
  EXPECT_NE(*hub->slots_of(player(1)), first);

  // Player 1 is still marked by the give above and player 2 is marked again here, while 9 has no
  // slots and is dropped, so the next take answers two players and not three.
  hub->mark_unsaved(std::vector{player(2), player(9)});  // 9 never had slots
  auto again = hub->take_unsaved_inventories();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].first, player(1));
  EXPECT_EQ(again[0].second, *hub->slots_of(player(1)));
  EXPECT_EQ(again[1].first, player(2));

  // A leaving player's mark goes with its slots, and is not put back.
  hub->give(player(2), "player:main", std::nullopt, stone(3));
  hub->forget_inventory(player(2));
  EXPECT_TRUE(hub->take_unsaved_inventories().empty());
  // As after a failed save whose player has left meanwhile: there are no slots to write any more,
  // so the mark is refused.
  hub->mark_unsaved(std::vector{player(2)});
  EXPECT_TRUE(hub->take_unsaved_inventories().empty());
}

TEST(HubInventory, WireStacksSpeakTheWorldsIds) {
  HubInit init;
  // Ids go through the forward table only while identity is false; with identity on, as for the
  // second hub below, they are sent unchanged.
  init.material_map.identity = false;
  init.material_map.forward = {0, 1, 40};  // runtime 2 is world 40; 3 and above unnamed
  auto hub = make_hub(std::move(init));
  ostrel_core::block::Cells cells{};
  cells[0] = 2;
  cells[1] = 3;
  // The cells go through the same table as the material: 2 becomes 40, 3 lies past the table's end
  // and becomes 1, and the 25 cells left at 0 stay 0.
  Stack cut{.material = 2, .units = 4, .shape = 3, .detail = "carved", .cells = cells};
  auto def = hub->wire_stack(cut);
  EXPECT_EQ(def.material, 40);
  EXPECT_EQ(def.count, 4u);
  EXPECT_EQ(def.shape, 3u);
  EXPECT_EQ(def.detail, "carved");
  ASSERT_EQ(def.cells.size(), 27u);
  EXPECT_EQ(def.cells[0], 40);
  EXPECT_EQ(def.cells[1], 1);  // unmapped
  EXPECT_EQ(def.cells[2], 0);
  EXPECT_EQ(hub->wire_stack(Stack{.material = 9, .units = 1}).material, 1);

  auto same = make_hub();  // identity
  // 900 is sent as 900, and a plain stack leaves shape, detail and cells at the defaults of
  // StackDef.
  auto plain = same->wire_stack(Stack{.material = 900, .units = 2});
  EXPECT_EQ(plain, (proto::StackDef{.material = 900, .count = 2}));
}

// The largest view a mod can register, every slot a cut of 27 materials with the longest detail
// (and a stored detail far longer, as a record read from disk may hold): each view's message
// fits its frame, every detail sent at most kMaxDetailBytes.
TEST(HubInventory, TheLargestViewsFitTheirMessages) {
  HubInit init;
  init.views = {{"mod:big", ostrel_core::script::media::kMaxViewSlots}};
  init.main_slots = ostrel_core::script::media::kMaxViewSlots;
  auto hub = make_hub(std::move(init));
  hub->add_player(player(1), kSpawn);
  Slots s = hub->fresh_slots();
  ostrel_core::block::Cells cells{};
  for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = static_cast<MaterialId>(60000 + c);
  const Stack longest{.material = 60000,
                      .units = 1,
                      .shape = 3,
                      .detail = std::string(ostrel_core::inventory::kMaxDetailBytes, 'd'),
                      .cells = cells};
  Stack stored = longest;
  stored.detail = std::string(10'000, 's');
  // A view an older record kept under an id longer than a registration takes now (the cut falls
  // inside the last character), with more slots than any registration takes: the row's slots stay
  // as they are, and the first 256 are sent.
  const std::string stored_id = "old:" + std::string(ostrel_core::script::media::kMaxViewIdBytes - 5, 'v') +
                                "\xC3\xA9" + std::string(2'000'000, 'v');
  const std::size_t stored_slots = 16 * ostrel_core::script::media::kMaxViewSlots;
  s.views().push_back({stored_id, slots::View{.slots = std::vector<std::optional<Stack>>(stored_slots)}});
  // The views are looked up only after push_back, since adding to a container may move what it
  // holds. Even slots get a detail of exactly the longest length and odd ones the overlong stored
  // detail.
  for (auto* view : {s.find("mod:big"), s.find(slots::kMainView), s.find(stored_id)}) {
    ASSERT_NE(view, nullptr);
    for (std::size_t i = 0; i < view->slots.size(); ++i) view->slots[i] = i % 2 == 0 ? longest : stored;
  }
  hub->restore_inventory(player(1), std::move(s));
  const auto updates = hub->view_updates(player(1));
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[2].view, stored_id.substr(0, ostrel_core::script::media::kMaxViewIdBytes - 1));
  // Cutting happens only in the message: the hub still has the view under its full id and with its
  // full number of slots.
  const auto kept = hub->slots_of(player(1));
  ASSERT_TRUE(kept.has_value());
  ASSERT_NE(kept->find(stored_id), nullptr);
  EXPECT_EQ(kept->find(stored_id)->slots.size(), stored_slots);
  for (const auto& m : updates) {
    EXPECT_EQ(m.slots.size(), ostrel_core::script::media::kMaxViewSlots) << m.view;
    // Measures the encoded message itself, so a field added to a view or a stack is counted
    // against the limit too.
    EXPECT_LE(proto::encode(proto::ServerMessage(m)).payload().size(), proto::kMaxMessageBytes) << m.view;
    for (const auto& slot : m.slots) {
      ASSERT_TRUE(slot && slot->detail);
      EXPECT_EQ(slot->detail->size(), ostrel_core::inventory::kMaxDetailBytes);
    }
  }
}

// A view an older record kept under a name no client can take whole (a container's over 128
// bytes, one that is not UTF-8) is sent under that name made valid and cut, and a click under
// what was sent reaches it when no other view is sent under the same; two views sent under one
// name are clicked under neither.
TEST(HubInventory, AViewIsClickedUnderTheNameItWasSentUnder) {
  constexpr std::size_t kCut = ostrel_core::script::media::kMaxViewIdBytes;
  const std::string long_name = std::string(kCut, 'c') + "-and-the-rest";
  const std::string bad_name = "bad\xff";
  // The twins differ only after byte kCut, so both are cut to the same name.
  const std::string twin_a = std::string(kCut, 't') + "a";
  const std::string twin_b = std::string(kCut, 't') + "b";
  auto hub = hub_holding({{0, stone(100)}});
  auto s = hub->slots_of(player(1));
  ASSERT_TRUE(s.has_value());
  for (const auto& name : {long_name, bad_name, twin_a, twin_b}) {
    s->views().push_back({name, slots::View{.slots = {stone(10), std::nullopt}}});
  }
  hub->restore_inventory(player(1), std::move(*s));
  std::vector<std::string> sent;
  for (const auto& m : hub->view_updates(player(1))) {
    // Encoding and decoding each message shows that the name as sent is accepted by the reader of
    // the protocol, which the stored names are not meant to be.
    auto read = proto::decode_server(proto::encode(proto::ServerMessage(m)));
    ASSERT_TRUE(read.has_value()) << m.view << ": " << read.error().message();
    sent.push_back(m.view);
  }
  // Two views from the hub's setup come first, then the four added above in the order they were
  // pushed, which is what the indexes 2 to 5 below rely on.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[2], std::string(kCut, 'c'));
  EXPECT_EQ(sent[3], "bad\xEF\xBF\xBD");
  EXPECT_EQ(sent[4], std::string(kCut, 't'));
  EXPECT_EQ(sent[5], std::string(kCut, 't'));

  // Looks in the slots under the stored name, not the sent one, and reads a missing view as 0 as
  // well; the 10 found before or after a pick-up is what shows the view is there.
  const auto held = [&](const std::string& name) {
    const auto now = hub->slots_of(player(1));
    const auto* v = now->find(name);
    return v != nullptr && v->slots[0].has_value() ? v->slots[0]->units : 0u;
  };
  // A left click picks the stack up onto the cursor; a second puts it back.
  EXPECT_TRUE(hub->click_slot(player(1), sent[2], 0, 0, std::nullopt));
  EXPECT_EQ(held(long_name), 0u);
  EXPECT_TRUE(hub->click_slot(player(1), sent[2], 0, 0, std::nullopt));
  EXPECT_EQ(held(long_name), 10u);
  EXPECT_TRUE(hub->click_slot(player(1), sent[3], 0, 0, std::nullopt));
  EXPECT_EQ(held(bad_name), 0u);
  EXPECT_TRUE(hub->click_slot(player(1), sent[3], 0, 0, std::nullopt));
  // Slot 0 of both twins holds 10 stones and the cursor is empty, so a click that reached either
  // one would have picked them up. The false answer comes from the shared name alone.
  EXPECT_FALSE(hub->click_slot(player(1), sent[4], 0, 0, std::nullopt));
  EXPECT_EQ(held(twin_a), 10u);
  EXPECT_EQ(held(twin_b), 10u);
}

TEST(HubInventory, ViewUpdatesOnePerViewWithTheCursor) {
  auto hub = hub_holding({{1, stone(4)}});
  // Click 1 splits the stack. The check below looks only at the sum of slot and cursor, 4, so it
  // does not depend on how the split rounds.
  hub->click_slot(player(1), "player:main", 1, 1, std::nullopt);  // half on the cursor
  auto updates = hub->view_updates(player(1));
  ASSERT_EQ(updates.size(), 2u);
  const auto& main = updates[0];
  const auto& bag = updates[1];
  EXPECT_EQ(main.view, "player:main");
  EXPECT_EQ(bag.view, "mod:bag");
  EXPECT_EQ(main.slots.size(), 28u);
  EXPECT_EQ(bag.slots.size(), 4u);
  ASSERT_TRUE(main.held);
  // The cursor belongs to the player and not to a view, so each view's message carries the same
  // held stack.
  EXPECT_EQ(main.held, bag.held);
  EXPECT_EQ(main.slots[1]->count + main.held->count, 4u);
  EXPECT_TRUE(hub->view_updates(player(2)).empty());
}

TEST(HubInventory, APoisonedLockReadsAsNothing) {
  auto hub = hub_holding({{0, stone(10)}});
  // From here on, calls that need the inventories must answer as if there were none, without
  // throwing. What was to be put in comes back whole, so the caller still has it: 5 given, 5
  // answered.
  HubProbe::poison(*hub, HubProbe::Lock::Inventories);
  EXPECT_FALSE(hub->can_carry(player(1), {stone(1)}));
  EXPECT_EQ(hub->give(player(1), "player:main", std::nullopt, stone(5)), 5u);
  EXPECT_EQ(hub->credit(player(1), {stone(5)}), (std::vector<Stack>{stone(5)}));
  // hub_holding took the earlier mark, so this one was set after the poisoning; the dirty mark can
  // be set and taken while the inventories cannot be read.
  EXPECT_TRUE(hub->take_inventory_dirty(player(1)));  // credit still marks
  EXPECT_EQ(hub->debit(player(1), stone(0), 5), 0u);
  EXPECT_FALSE(hub->slots_of(player(1)));
  EXPECT_TRUE(hub->inventory_of(player(1)).empty());
  EXPECT_FALSE(hub->click_slot(player(1), "player:main", 0, 0, std::nullopt));
  EXPECT_EQ(hub->untake_held(player(1), stone(3)), stone(3));
  EXPECT_TRUE(hub->take_unsaved_inventories().empty());
  // Nothing is answered here to compare; the call only has to return.
  hub->mark_unsaved(std::vector{player(1)});
  EXPECT_TRUE(hub->all_inventories().empty());
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
