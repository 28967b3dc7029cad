/*
 * Exercises named containers through their shared handle: slot arithmetic, lending to a player,
 * and storage in the world file. Opening a container lends its slots to one player's inventory as
 * a view; reads, gives and takes reach that view until a close brings it back. Changes collect in
 * pending sets of dirty and deleted names, which tests drain directly or let flush write, and
 * restore_all reads the rows into a new Fixture. A container whose row cannot be read still exists
 * but refuses changes.
 */
#include "containers/containers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>

#include "base/log.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "support/damage.hpp"
#include "support/hub_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::containers {
namespace {

using ostrel_core::inventory::slots::Slots;
using test::player;

constexpr ostrel_core::material::MaterialId kContainerStone = 2;

Stack stone(std::uint32_t units) { return Stack{.material = kContainerStone, .units = units}; }

// A hub with players 1 and 2 online, a container handle whose reload answers `stored`, and the
// log lines of the test.
struct Fixture {
  // Comes before `online` and `shared`, because members are initialised in order and both are
  // built from it.
  std::shared_ptr<transport::endpoint::Shared> hub = test::make_hub();
  // A player is online for as long as its claim lives. Player 1 is at the front, so pop_front()
  // makes that player leave.
  std::list<transport::endpoint::PlayerSlot> online;
  // What the reload callback answers; nullopt plays the part of a row that cannot be read.
  std::optional<View> stored;
  int reloads = 0;
  // Captures `this`, so a Fixture must stay where it was built.
  Shared shared{hub, [this](std::string_view) {
                  ++reloads;
                  return stored;
                }};
  test::LogLines log;

  Fixture() {
    ostrel_core::log::Options plain;
    // Colour codes inside a line could break up the text that tests count.
    plain.colour = false;
    ostrel_core::log::install(plain);
    for (std::uint8_t p : {1, 2}) {
      // Opening a container needs both an online claim and slots in the hub, so both are set up
      // for each player.
      online.push_back(transport::endpoint::PlayerSlot::claim(hub, player(p), "p"));
      hub->ensure_inventory(player(p));
    }
  }
  // Drains the sets: a second call reports just what changed since the first. Some cases call it
  // merely to start from nothing pending.
  Pending pending() { return (*shared.state().lock())->take_pending(); }
  // The player's views, by name.
  std::vector<std::string> view_names(std::uint8_t p) {
    // The player must have slots in the hub; the result is used unchecked.
    auto s = hub->slots_of(player(p));
    std::vector<std::string> out;
    for (const auto& v : s->views()) out.push_back(v.first);
    return out;
  }
  std::uint64_t units_in(std::string_view name) {
    auto s = shared.slots(name);
    std::uint64_t n = 0;
    // A container that is missing or unreadable counts as 0 units, the same as an empty one. Check
    // slots() where the difference matters.
    for (const auto& slot : s.value_or(std::vector<std::optional<Stack>>{})) n += slot ? slot->units : 0;
    return n;
  }
};

TEST(Containers, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"ensure twice keeps the first count",
       [](Fixture& f) {
         EXPECT_TRUE(f.shared.ensure("c", 3));
         // The request for 9 slots is ignored, not merged: false means the name was already there.
         EXPECT_FALSE(f.shared.ensure("c", 9));
         EXPECT_EQ(f.shared.slots("c")->size(), 3u);
       }},
      {"slot counts are brought into 1..256",
       [](Fixture& f) {
         EXPECT_TRUE(f.shared.ensure("none", 0));
         // The low 32 bits of 2^40 are all zero. A count narrowed before it is clamped would come
         // out as 1 slot instead of 256.
         EXPECT_TRUE(f.shared.ensure("huge", std::size_t{1} << 40));
         EXPECT_EQ(f.shared.slots("none")->size(), 1u);
         EXPECT_EQ(f.shared.slots("huge")->size(), 256u);
       }},
      {"a second opener is refused; the holder may open again",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         EXPECT_TRUE(f.shared.open("c", player(1)));
         EXPECT_FALSE(f.shared.open("c", player(2)));
         // Opening again as the holder succeeds and changes nothing about who holds it.
         EXPECT_TRUE(f.shared.open("c", player(1)));
         EXPECT_EQ(f.shared.holder("c"), player(1));
         EXPECT_FALSE(f.shared.open("missing", player(1)));
         EXPECT_FALSE(f.shared.open("c", player(9)));  // no slots in the hub
       }},
      {"close hands back what the holder left",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         ASSERT_TRUE(f.shared.open("c", player(1)));
         EXPECT_EQ(f.view_names(1).back(), "c");
         // The hub's give returns what did not fit, so 0 means that all 7 units went in. The
         // handle's give returns the units it accepted instead.
         EXPECT_EQ(f.hub->give(player(1), "c", 1, stone(7)), 0u);
         // Just the holder can close; a refused close leaves the container lent, as the next line
         // shows.
         EXPECT_FALSE(f.shared.close("c", player(2)));
         EXPECT_TRUE(f.shared.close("c", player(1)));
         EXPECT_EQ(f.view_names(1), (std::vector<std::string>{"player:main"}));
         EXPECT_EQ(f.shared.holder("c"), std::nullopt);
         auto slots = *f.shared.slots("c");
         EXPECT_EQ(slots[1], stone(7));
         EXPECT_EQ(f.pending().dirty, (std::vector<std::string>{"c"}));
       }},
      {"a held container removes nothing; an unheld one answers its stacks in slot order",
       [](Fixture& f) {
         f.shared.ensure("c", 3);
         // Filled from slot 2 back to slot 0, so the order remove() answers in cannot be mistaken
         // for the order of giving.
         f.shared.give("c", 2, stone(5));
         f.shared.give("c", 0, Stack{.material = 3, .units = 4});
         f.pending();
         ASSERT_TRUE(f.shared.open("c", player(1)));
         // Here an empty answer means refused, not empty: the name is still listed afterwards.
         EXPECT_TRUE(f.shared.remove("c").empty());
         EXPECT_EQ(f.shared.names(""), (std::vector<std::string>{"c"}));
         ASSERT_TRUE(f.shared.close("c", player(1)));
         EXPECT_EQ(f.shared.remove("c"), (std::vector<Stack>{Stack{.material = 3, .units = 4}, stone(5)}));
         EXPECT_TRUE(f.shared.names("").empty());
         auto p = f.pending();
         // Removal takes the name out of the dirty set too, or a save would have both a write and
         // a delete for it.
         EXPECT_TRUE(p.dirty.empty());
         EXPECT_EQ(p.deleted, (std::vector<std::string>{"c"}));
       }},
      {"ensure right after remove is pending dirty only",
       [](Fixture& f) {
         f.shared.ensure("c", 1);
         f.pending();
         f.shared.remove("c");
         EXPECT_TRUE(f.shared.ensure("c", 1));
         auto p = f.pending();
         // A name stands in one of the two sets at a time. If it stayed in `deleted`, a save could
         // drop the row of the container made anew.
         EXPECT_EQ(p.dirty, (std::vector<std::string>{"c"}));
         EXPECT_TRUE(p.deleted.empty());
       }},
      {"40 loose stone into 2,420 takes 10",
       [](Fixture& f) {
         f.shared.ensure("c", 1);
         EXPECT_EQ(f.shared.give("c", std::nullopt, stone(2420)), 2420u);
         // One slot holds 2,430 of this stone, so 2,420 leaves room for 10 and the other 30 are
         // not accepted.
         EXPECT_EQ(f.shared.give("c", std::nullopt, stone(40)), 10u);
         EXPECT_EQ(f.units_in("c"), 2430u);
       }},
      {"only a change marks a container to be written",
       [](Fixture& f) {
         f.shared.ensure("c", 1);
         f.shared.give("c", std::nullopt, stone(2430));
         f.pending();
         EXPECT_EQ(f.units_in("c"), 2430u);
         EXPECT_EQ(f.shared.give("c", std::nullopt, stone(1)), 0u);  // full
         // The stack gives the material to take and the last argument the number of units. Nothing
         // matches material 3 here, and slot 4 on the next line does not exist.
         EXPECT_EQ(f.shared.take("c", std::nullopt, Stack{.material = 3, .units = 1}, 5), 0u);
         EXPECT_EQ(f.shared.take("c", 4, stone(1), 5), 0u);
         EXPECT_TRUE(f.pending().dirty.empty());
         EXPECT_EQ(f.shared.take("c", 0, stone(1), 5), 5u);
         EXPECT_EQ(f.pending().dirty, (std::vector<std::string>{"c"}));
         // Taking 5 left 2,425 units, so this one fits and marks the container again.
         EXPECT_EQ(f.shared.give("c", std::nullopt, stone(1)), 1u);
         EXPECT_EQ(f.pending().dirty, (std::vector<std::string>{"c"}));
       }},
      {"gives and takes that reach nothing",
       [](Fixture& f) {
         EXPECT_EQ(f.shared.give("missing", std::nullopt, stone(5)), 0u);
         EXPECT_EQ(f.shared.take("missing", std::nullopt, stone(1), 5), 0u);
         f.shared.ensure("c", 2);
         EXPECT_EQ(f.shared.give("c", 2, stone(5)), 0u);  // slot past the end
         // An amount at the top of the 32-bit range is cut to what the slot holds, and the take
         // below returns what was there; neither may wrap around.
         EXPECT_EQ(f.shared.give("c", 1, stone(UINT32_MAX)), 2430u);
         EXPECT_EQ(f.shared.take("c", 7, stone(1), 5), 0u);
         EXPECT_EQ(f.shared.take("c", std::nullopt, stone(1), UINT32_MAX), 2430u);
         EXPECT_EQ(f.units_in("c"), 0u);
       }},
      {"names by byte prefix, in byte order",
       [](Fixture& f) {
         // Made out of order on purpose. By bytes, `A` comes before `a`, a name before its own
         // extensions, and `:` before `b`, which gives a, a:1, a:2, ab.
         for (const char* n : {"b", "a:2", "ab", "a:1", "A", "a"}) f.shared.ensure(n, 1);
         EXPECT_EQ(f.shared.names("a:"), (std::vector<std::string>{"a:1", "a:2"}));
         EXPECT_EQ(f.shared.names("a"), (std::vector<std::string>{"a", "a:1", "a:2", "ab"}));
         EXPECT_EQ(f.shared.names(""), (std::vector<std::string>{"A", "a", "a:1", "a:2", "ab", "b"}));
       }},
      {"slots of an open container is the holder's view",
       [](Fixture& f) {
         f.shared.ensure("c", 2);
         f.shared.give("c", 0, stone(30));
         ASSERT_TRUE(f.shared.open("c", player(1)));
         // The holder picks the stack up and drops it in slot 1.
         ASSERT_TRUE(f.hub->click_slot(player(1), "c", 0, 0, std::nullopt));
         // The first click picked the stack up, so it is now on the cursor and this click puts it
         // down.
         ASSERT_TRUE(f.hub->click_slot(player(1), "c", 1, 0, std::nullopt));
         EXPECT_EQ(*f.shared.slots("c"), (std::vector<std::optional<Stack>>{std::nullopt, stone(30)}));
         // Gives and takes reach the lent view and mark the holder's inventory changed.
         f.hub->take_inventory_dirty(player(1));
         EXPECT_EQ(f.shared.give("c", std::nullopt, stone(3)), 3u);
         // Reading the flag also clears it, so the check after the take below proves that the take
         // set it again.
         EXPECT_TRUE(f.hub->take_inventory_dirty(player(1)));
         EXPECT_EQ(f.shared.take("c", 1, stone(1), 13), 13u);
         EXPECT_TRUE(f.hub->take_inventory_dirty(player(1)));
         // 30 units, plus the 3 given, less the 13 taken.
         EXPECT_EQ(f.units_in("c"), 20u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
  }
}

TEST(Containers, ReleasedWhenTheLentViewIsGone) {
  struct Case {
    const char* name;
    bool view_lost;  // else the holder's whole inventory is gone (a player who left)
    bool row_reads;
  };
  const Case cases[] = {
      {"view missing, row reads", true, true},
      {"view missing, row unreadable", true, false},
      {"holder left without slots, row reads", false, true},
      {"holder left without slots, row unreadable", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.shared.ensure("c", 2);
    f.shared.give("c", 0, stone(9));
    // The same 9 units that were lent out, so a reload gives back the contents from before the
    // open. Left unset, the callback answers nullopt.
    if (c.row_reads) f.stored = View{{stone(9), std::nullopt}};
    // Clears the marks from setting up, so the check after mark_all() sees just what that call
    // adds.
    f.pending();
    ASSERT_TRUE(f.shared.open("c", player(1)));
    if (c.view_lost) {
      // Takes the view out behind the handle's back: the handle still records player 1 as the
      // holder.
      ASSERT_TRUE(f.hub->with_slots(player(1), [](Slots& s) { return s.close_view("c").has_value(); }));
    } else {
      f.hub->forget_inventory(player(1));
    }
    // False because no view came back, yet the container is released: the holder is cleared and
    // the contents come from a single reload.
    EXPECT_FALSE(f.shared.close("c", player(1)));
    EXPECT_EQ(f.reloads, 1);
    EXPECT_EQ(f.shared.holder("c"), std::nullopt);
    EXPECT_EQ(f.log.count("ERROR"), 1);
    // The streamed text is evaluated just when the check fails.
    EXPECT_EQ(f.log.count("container=\"c\""), 1) << f.log.lines().at(0);
    if (c.row_reads) {
      EXPECT_EQ(f.units_in("c"), 9u);
      EXPECT_TRUE(f.shared.open("c", player(2)));
    } else {
      // Kept out of every change and save: nothing can be written over its stored row.
      EXPECT_EQ(f.shared.slots("c"), std::nullopt);
      EXPECT_EQ(f.shared.give("c", std::nullopt, stone(1)), 0u);
      EXPECT_TRUE(f.shared.remove("c").empty());
      EXPECT_FALSE(f.shared.open("c", player(2)));
      (*f.shared.state().lock())->mark_all();
      // mark_all() leaves an unreadable container out, so a save of everything does not touch its
      // row.
      EXPECT_TRUE(f.pending().dirty.empty());
      // The name stays listed, which keeps ensure() from making a new container over the stored
      // row.
      EXPECT_EQ(f.shared.names(""), (std::vector<std::string>{"c"}));
    }
  }
}

// Slots in the hub do not make a player online: one who left keeps them until the tick saves
// them, and one with a record but no claim never had a session.
TEST(Containers, PlayersNotOnlineAreRefusedAndTheLeaveClosesWhatTheyHeld) {
  Fixture f;
  f.hub->add_player(player(3), transport::endpoint::kSpawn);
  f.hub->ensure_inventory(player(3));
  for (const char* n : {"c", "d"}) f.shared.ensure(n, 1);
  // Player 3 has slots, so the refusal here comes from not being online, unlike that of player 9
  // in the edge cases.
  EXPECT_FALSE(f.shared.open("c", player(3)));
  EXPECT_EQ(f.shared.holder("c"), std::nullopt);
  // A refused open must not leave a view behind in the player's inventory.
  EXPECT_EQ(f.view_names(3), (std::vector<std::string>{"player:main"}));

  ASSERT_TRUE(f.shared.open("c", player(1)));
  f.online.pop_front();  // player 1 leaves; its slots stay for the save
  ASSERT_TRUE(f.hub->slots_of(player(1)).has_value());
  EXPECT_FALSE(f.shared.open("d", player(1)));
  // The ordinary close also wants an online player. It is refused without releasing anything, so
  // the container and its view stay matched until the leave closes them.
  EXPECT_FALSE(f.shared.close("c", player(1)));
  EXPECT_EQ(f.shared.holder("c"), player(1));
  EXPECT_EQ(f.shared.holder("d"), std::nullopt);
  EXPECT_EQ(f.view_names(1), (std::vector<std::string>{"player:main", "c"}));
  // The leave's close hands the view back.
  f.shared.close_all_held_by(player(1));
  EXPECT_EQ(f.shared.holder("c"), std::nullopt);
  EXPECT_EQ(f.view_names(1), (std::vector<std::string>{"player:main"}));
  // No error line means that the contents came back from the view and not through the reload.
  EXPECT_EQ(f.log.count("ERROR"), 0);
}

TEST(Containers, CloseAllHeldByAPlayer) {
  Fixture f;
  for (const char* n : {"a", "b", "c"}) f.shared.ensure(n, 1);
  ASSERT_TRUE(f.shared.open("a", player(1)));
  ASSERT_TRUE(f.shared.open("c", player(1)));
  ASSERT_TRUE(f.shared.open("b", player(2)));
  f.shared.close_all_held_by(player(1));
  EXPECT_EQ(f.shared.holder("a"), std::nullopt);
  EXPECT_EQ(f.shared.holder("c"), std::nullopt);
  EXPECT_EQ(f.shared.holder("b"), player(2));
  EXPECT_EQ(f.view_names(1), (std::vector<std::string>{"player:main"}));
}

TEST(Containers, RoundTripThroughTheWorldFileAcrossAReopen) {
  ostrel_core::test::TempDir dir;
  {
    auto w = test::open_test_world(dir.path(), {"test:stone"});
    Fixture f;
    f.shared.ensure("chest:1", 9);
    f.shared.ensure("chest:2", 2);
    f.shared.ensure("gone", 1);
    f.shared.give("chest:1", 4, stone(100));
    f.shared.give("chest:2", std::nullopt, stone(5));
    // The first save writes three rows. It gives the later removal a row to delete and leaves
    // chest:2 a stored state from before it is opened.
    ASSERT_TRUE(flush(f.shared, w));
    f.shared.remove("gone");
    ASSERT_TRUE(f.shared.open("chest:2", player(1)));
    // These 6 units exist in the lent view alone, and the Fixture is dropped before a close could
    // bring them back.
    ASSERT_TRUE(f.hub->give(player(1), "chest:2", 1, stone(6)) == 0);
    (*f.shared.state().lock())->mark_all();  // chest:2 is open: written once it closes
    ASSERT_TRUE(flush(f.shared, w));
    // The world must be closed before the same directory is opened again below.
    ASSERT_TRUE(world::World::close(std::move(w)));
  }
  auto w = test::open_test_world(dir.path(), {"test:stone"});
  Fixture f;
  // Restores into a handle that starts with no containers, so what follows comes from the file.
  ASSERT_TRUE(restore_all(f.shared, w));
  EXPECT_EQ(f.shared.names(""), (std::vector<std::string>{"chest:1", "chest:2"}));
  auto one = *f.shared.slots("chest:1");
  // Must hold before slot 4 is read on the next line.
  ASSERT_EQ(one.size(), 9u);
  EXPECT_EQ(one[4], stone(100));
  // chest:2 was written before it was opened; its later change was never closed into it.
  EXPECT_EQ(*f.shared.slots("chest:2"), (std::vector<std::optional<Stack>>{stone(5), std::nullopt}));
  EXPECT_EQ(stored_view(w, "chest:1")->slots, one);
  // stored_view answers nullopt for a row that is not there; the damaged-row test gets the same
  // answer for one that cannot be read.
  EXPECT_EQ(stored_view(w, "gone"), std::nullopt);
  EXPECT_TRUE(f.pending().dirty.empty());  // reads wrote nothing back
}

TEST(Containers, DamagedRowsAreRestoredUnreadableAndTheRestComesBack) {
  ostrel_core::test::TempDir dir;
  auto w = test::open_test_world(dir.path(), {"test:stone"});
  {
    Fixture f;
    f.shared.ensure("good", 2);
    // Stored as 2,430 units, the most one slot takes.
    f.shared.give("good", 1, stone(UINT32_MAX));
    ASSERT_TRUE(flush(f.shared, w));
  }
  // Written straight into the table, past the handle, because flush would not produce such rows.
  const std::pair<const char*, std::vector<std::uint8_t>> rows[] = {
      {"future", {9, 1, 0}},
      {"truncated", {2, 5, 1}},
      {"empty", {}},
  };
  for (const auto& [name, data] : rows) {
    auto stmt =
        w.db().connection().prepare("INSERT INTO containers (name, version, data) VALUES (?1, 2, ?2)");
    ASSERT_TRUE(stmt->bind_text(1, name) && stmt->bind_blob(2, data) && stmt->run());
  }
  Fixture f;
  ASSERT_TRUE(restore_all(f.shared, w));
  // They exist: a name is never made anew over a row that could not be read.
  EXPECT_EQ(f.shared.names(""), (std::vector<std::string>{"empty", "future", "good", "truncated"}));
  EXPECT_EQ(f.units_in("good"), 2430u);
  // One line for each of the three damaged rows; the good one adds none.
  EXPECT_EQ(f.log.count("ERROR ostrel_server::containers: a container's stored row could not be read; the "
                        "container is kept as stored and refuses every change until the row is repaired: "),
            3);
  // The inserted rows have 2 in their version column, so the 9 reported here comes from the data
  // itself.
  EXPECT_EQ(f.log.count("container data is version 9; this build writes 2 container=\"future\""), 1);
  EXPECT_EQ(f.log.count("the stored row is empty container=\"empty\""), 1);
  EXPECT_EQ(stored_view(w, "truncated"), std::nullopt);
  // Restoring marks nothing as changed, so the next save has no reason to write over a damaged
  // row.
  EXPECT_TRUE(f.pending().dirty.empty());
}

// A container row damaged as a fault-injection run damages it (random bytes, a flipped byte, a
// row cut short): the container exists, unreadable. Every function answers as for a container it
// cannot reach, however often a mod calls it, with one line for the lot; nothing is made,
// written or deleted over the row, which stays byte for byte through the saves, the shutdown's
// and a reopening, while the other containers come back and are saved.
TEST(Containers, ARowDamagedAsARunDamagesItExistsUnreadableAndIsKept) {
  constexpr const char* kChestRow = "SELECT data FROM containers WHERE name = 'chest'";
  for (const test::Harm how : test::kEveryHarm) {
    SCOPED_TRACE(test::harm_name(how));
    ostrel_core::test::TempDir dir;
    std::optional<std::vector<std::uint8_t>> damaged;
    {
      auto w = test::open_test_world(dir.path(), {"test:stone"});
      {
        Fixture f;
        f.shared.ensure("good", 2);
        f.shared.give("good", 1, stone(30));
        f.shared.ensure("chest", 4);
        f.shared.give("chest", 1, stone(40));
        ASSERT_TRUE(flush(f.shared, w));
      }
      auto& db = w.db().connection();
      const auto good = test::blob_of(db, kChestRow);
      ASSERT_TRUE(good.has_value());
      // Starts from a row that flush really wrote and passes its midpoint as the place to harm.
      ASSERT_TRUE(test::set_blob(db, "UPDATE containers SET data = ?1 WHERE name = 'chest'",
                                 test::harmed(*good, how, good->size() / 2)));
      // Read back from the table, so the later comparisons are between stored bytes.
      damaged = test::blob_of(db, kChestRow);

      Fixture f;
      ASSERT_TRUE(restore_all(f.shared, w));
      EXPECT_EQ(f.shared.names(""), (std::vector<std::string>{"chest", "good"}));
      EXPECT_EQ(f.units_in("good"), 30u);
      for (int i = 0; i < 50; ++i) {
        // False as for a name that already exists: the damaged container is neither replaced nor
        // emptied.
        EXPECT_FALSE(f.shared.ensure("chest", 4));
        EXPECT_EQ(f.shared.give("chest", std::nullopt, stone(10)), 0u);
        EXPECT_EQ(f.shared.take("chest", std::nullopt, stone(1), 10), 0u);
        EXPECT_EQ(f.shared.slots("chest"), std::nullopt);
        EXPECT_TRUE(f.shared.remove("chest").empty());
        EXPECT_FALSE(f.shared.open("chest", player(1)));
        EXPECT_EQ(f.shared.holder("chest"), std::nullopt);
      }
      const auto views = f.view_names(1);
      EXPECT_EQ(std::find(views.begin(), views.end(), "chest"), views.end());  // nothing was lent
      // Both counts are 1, so the sole error is the one naming the chest, and the 50 rounds of
      // refused calls added no more.
      EXPECT_EQ(f.log.count("container=\"chest\""), 1);
      EXPECT_EQ(f.log.count("ERROR"), 1);
      // Gives the save something real to write, so the chest's row is checked against a save that
      // did work.
      f.shared.give("good", 0, stone(2));
      ASSERT_TRUE(flush(f.shared, w));
      EXPECT_EQ(test::blob_of(db, kChestRow), damaged);
      (*f.shared.state().lock())->mark_all();  // as the shutdown does
      ASSERT_TRUE(flush(f.shared, w));
      EXPECT_EQ(test::blob_of(db, kChestRow), damaged);
      ASSERT_TRUE(world::World::close(std::move(w)));
    }
    auto w = test::open_test_world(dir.path(), {"test:stone"});
    EXPECT_EQ(test::blob_of(w.db().connection(), kChestRow), damaged);
    // The 2 units given after the restore are in slot 0, beside the 30 in slot 1 from before the
    // damage.
    EXPECT_EQ(stored_view(w, "good")->slots, (std::vector<std::optional<Stack>>{stone(2), stone(30)}));
  }
}

TEST(Containers, FailedWritesAreLoggedWithTheSaveAndTriedAgain) {
  ostrel_core::test::TempDir dir;
  auto w = test::open_test_world(dir.path(), {"test:stone"});
  Fixture f;
  f.shared.ensure("chest", 2);
  f.shared.ensure("gone", 1);
  // Both rows must be stored first: the delete trigger below fires just for a row that exists.
  ASSERT_TRUE(flush(f.shared, w));
  // The triggers make SQLite abort the write of `chest` and the delete of `gone`, while the rest
  // of the table still works.
  ASSERT_TRUE(w.db()
                  .connection()
                  .exec("CREATE TRIGGER refuse_chest BEFORE INSERT ON containers WHEN NEW.name = 'chest' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                        "CREATE TRIGGER keep_gone BEFORE DELETE ON containers WHEN OLD.name = 'gone' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .has_value());
  f.shared.give("chest", 0, stone(3));
  f.shared.remove("gone");
  // The save reports failure but does not stop at the first refusal: both the write and the delete
  // are tried and logged.
  EXPECT_FALSE(flush(f.shared, w).has_value());
  EXPECT_EQ(f.log.count("ERROR ostrel_server::handle: could not save container `chest`: "), 1);
  EXPECT_EQ(f.log.count("ERROR ostrel_server::handle: could not forget container `gone`: "), 1);
  // Each failed name goes back into the set it came from, so the next save tries it again.
  const Pending again = f.pending();
  EXPECT_EQ(again.dirty, (std::vector<std::string>{"chest"}));
  EXPECT_EQ(again.deleted, (std::vector<std::string>{"gone"}));
}

}  // namespace
}  // namespace ostrel_server::containers
