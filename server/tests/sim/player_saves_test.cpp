// Online players' inventories written by every save, so that a crash after a save keeps them.
#include "sim/player_saves.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "containers/containers.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "proto/server.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/records.hpp"

namespace ostrel_server::sim {
namespace {

using transport::endpoint::HubProbe;

using ostrel_core::identity::PlayerUuid;
using ostrel_core::inventory::Stack;
using ostrel_core::inventory::slots::Slots;
using test::TickHarness;
using transport::endpoint::PlayerSlot;

Stack stone_stack(std::uint32_t units) { return Stack{.material = test::kStone, .units = units}; }

void inventory_exec(TickHarness& h, const std::string& sql) {
  h.with_world([&](world::World& w) { ASSERT_TRUE(w.db().connection().exec(sql).has_value()) << sql; });
}

// What a restart reads: the committed row, through a connection of its own (no flush ran).
std::optional<Slots> reread(TickHarness& h, const PlayerUuid& p) {
  auto world = test::open_test_world(h.dir(), {"test:stone", "test:dirt", "test:glass", "test:door"});
  auto loaded = world::load_player_slots(world, p, h.hub().fresh_slots());
  EXPECT_TRUE(loaded.has_value());
  if (!loaded || !*loaded) return std::nullopt;
  return std::move((*loaded)->slots);
}

std::uint32_t stones_in(const ostrel_core::inventory::slots::View& view) {
  std::uint32_t n = 0;
  for (const auto& s : view.slots) {
    if (s && s->material == test::kStone) n += s->units;
  }
  return n;
}

std::uint32_t stones_in(const Slots& slots) {
  std::uint32_t n = 0;
  for (const auto& v : slots.views()) n += stones_in(v.second);
  return n;
}

// A container's committed row as a restart reads it; none without a readable row.
std::optional<ostrel_core::inventory::slots::View> reread_container(TickHarness& h, std::string_view name) {
  auto world = test::open_test_world(h.dir(), {"test:stone", "test:dirt", "test:glass", "test:door"});
  return containers::stored_view(world, name);
}

bool has_view_named(const Slots& slots, std::string_view name) {
  for (const auto& v : slots.views()) {
    if (v.first == name) return true;
  }
  return false;
}

// Each insert or update of a `players` row, by player.
void count_player_writes(TickHarness& h) {
  inventory_exec(h,
                 "CREATE TABLE player_writes (uuid TEXT);"
                 "CREATE TRIGGER player_inserted AFTER INSERT ON players BEGIN "
                 "  INSERT INTO player_writes VALUES (NEW.uuid); END;"
                 "CREATE TRIGGER player_updated AFTER UPDATE ON players BEGIN "
                 "  INSERT INTO player_writes VALUES (NEW.uuid); END;");
}

std::int64_t player_writes_of(TickHarness& h, const PlayerUuid& p) {
  return h.count_rows("SELECT count(*) FROM player_writes WHERE uuid = '" + p.to_hex() + "'");
}

TEST(OnlineInventorySaves, EverySaveWritesTheChangedOnesInOneTransaction) {
  TickHarness h;
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  std::optional<PlayerSlot> b(PlayerSlot::claim(hub, bob, "bob"));
  h.tick(1);
  hub->ensure_inventory(bob);  // an empty one, as a login gives
  count_player_writes(h);
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone_stack(5)), 0u);

  h.tick(40);  // periodic
  ASSERT_TRUE(reread(h, ann).has_value());
  EXPECT_EQ(stones_in(*reread(h, ann)), 5u);
  EXPECT_EQ(player_writes_of(h, ann), 1);
  EXPECT_EQ(player_writes_of(h, bob), 1);  // never written this run

  h.tick(80);  // nothing changed: nothing written
  EXPECT_EQ(player_writes_of(h, ann), 1);
  EXPECT_EQ(player_writes_of(h, bob), 1);

  // One row refused: the transaction writes neither, and the next save writes both.
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone_stack(2)), 0u);
  ASSERT_EQ(hub->give(bob, "player:main", std::nullopt, stone_stack(3)), 0u);
  inventory_exec(h, "CREATE TRIGGER refuse_bob BEFORE UPDATE ON players WHEN NEW.uuid = '" + bob.to_hex() +
                        "' BEGIN SELECT RAISE(ABORT, 'no'); END");
  test::plain_logs();
  test::LogLines logs;
  h.sim().control->request_save();
  h.tick(81);  // requested
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: could not save the online players' inventories: "), 1);
  EXPECT_EQ(stones_in(*reread(h, ann)), 5u);
  EXPECT_EQ(stones_in(*reread(h, bob)), 0u);
  inventory_exec(h, "DROP TRIGGER refuse_bob");
  h.tick(120);
  EXPECT_EQ(stones_in(*reread(h, ann)), 7u);
  EXPECT_EQ(stones_in(*reread(h, bob)), 3u);
  EXPECT_EQ(
      logs.count("INFO ostrel_server::handle: saving the online players' inventories works again after 1 "
                 "failures"),
      1);
}

// A player who joined with an unreadable row keeps it; one the tick has not joined yet is not
// written (the hub may hold a fresh inventory for them).
TEST(OnlineInventorySaves, NeverWritesAnUnreadableRowOrAPlayerNotYetJoined) {
  TickHarness h;
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  inventory_exec(h, "INSERT INTO players (uuid, version, data) VALUES ('" + ann.to_hex() + "', 1, X'FFFE')");
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone_stack(5)), 0u);
  std::optional<PlayerSlot> b(PlayerSlot::claim(hub, bob, "bob"));
  hub->ensure_inventory(bob);
  ASSERT_EQ(hub->give(bob, "player:main", std::nullopt, stone_stack(1)), 0u);
  Sim& sim = h.sim();
  h.with_world([&](world::World& w) {
    ostrel_core::log::Limited failures;
    EXPECT_EQ(save_online_inventories(*sim.script_side.containers, sim.books, *sim.hub,
                                      h.state().roster.known, w, failures),
              0u);
  });
  EXPECT_EQ(
      h.count_rows("SELECT count(*) FROM players WHERE uuid = '" + ann.to_hex() + "' AND data = X'FFFE'"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM players WHERE uuid = '" + bob.to_hex() + "'"), 0);
}

// A poisoned inventory lock saves nothing and says so once, never as "nothing to save".
TEST(OnlineInventorySaves, APoisonedInventoryLockIsNamedOnce) {
  TickHarness h;
  const auto ann = test::player(1);
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone_stack(5)), 0u);
  const std::int64_t before = h.count_rows("SELECT count(*) FROM players");
  // A holder that fails under the inventories lock, as a panicking thread would.
  EXPECT_THROW(hub->with_slots(ann, [](Slots&) -> int { throw std::runtime_error("a holder failed"); }),
               std::runtime_error);
  ASSERT_TRUE(hub->inventories_poisoned());
  test::plain_logs();
  test::LogLines logs;
  Sim& sim = h.sim();
  h.with_world([&](world::World& w) {
    ostrel_core::log::Limited failures;
    EXPECT_EQ(save_online_inventories(*sim.script_side.containers, sim.books, *sim.hub,
                                      h.state().roster.known, w, failures),
              0u);
    EXPECT_EQ(save_online_inventories(*sim.script_side.containers, sim.books, *sim.hub,
                                      h.state().roster.known, w, failures),
              0u);
    EXPECT_EQ(failures.failures(), 2u);
  });
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::handle: online players' inventories were not saved: the inventory "
                 "lock is poisoned"),
      1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM players"), before);
}

// A stack this world cannot name is met again by every save while the player holds it.
TEST(OnlineInventorySaves, StacksWithoutAWorldIdAreNamedWithinBounds) {
  TickHarness h;
  const auto ann = test::player(1);
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  // Material 9 is registered nowhere: the world has no id for it.
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, Stack{.material = 9, .units = 3}), 0u);
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone_stack(2)), 0u);
  test::plain_logs();
  test::LogLines logs;
  for (std::uint64_t t : {40, 80, 120}) h.tick(t);
  EXPECT_EQ(logs.count("WARN ostrel_server::world: some stacks hold a material this world cannot name and "
                       "were not saved player=\"" +
                       ann.to_hex() + "\" dropped=1"),
            1);
  EXPECT_EQ(logs.count("cannot name"), 1);
  EXPECT_EQ(stones_in(*reread(h, ann)), 2u);
}

// kill -9 right after a save: the container holds its stacks in its own row, and the holder's
// record leaves the lent view out, so the stacks are stored once.
TEST(OnlineInventorySaves, AHeldContainerIsLeftOutAndStaysOpen) {
  TickHarness h;
  const auto ann = test::player(1);
  auto hub = h.sim().hub;
  auto containers = h.sim().script_side.containers;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  ASSERT_TRUE(containers->ensure("chest", 4));
  ASSERT_EQ(containers->give("chest", std::nullopt, stone_stack(6)), 6u);  // the units it took
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone_stack(2)), 0u);
  h.tick(40);  // the chest's row written with its 6 stones
  ASSERT_TRUE(containers->open("chest", ann));
  ASSERT_TRUE(has_view_named(*hub->slots_of(ann), "chest"));
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone_stack(1)), 0u);
  h.tick(80);

  const auto row = reread(h, ann);
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(has_view_named(*row, "chest"));
  EXPECT_EQ(stones_in(*row), 3u);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM containers WHERE name = 'chest'"), 1);
  // Still open: the save closed nothing.
  EXPECT_TRUE(has_view_named(*hub->slots_of(ann), "chest"));
  EXPECT_EQ(containers->holder("chest"), ann);
}

// A stack moved between an open container and its holder's inventory, then a save, then a
// restart (kill -9: no flush, no close) reading both rows: the stack is stored exactly once.
TEST(OnlineInventorySaves, AStackMovedWithAContainerOpenIsStoredOnceAfterASave) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::uint32_t chest_after;      // stones in the chest's row
    std::uint32_t inventory_after;  // stones in the holder's row
  };
  const Case cases[] = {
      {"from the chest into the inventory", "chest", "player:main", 0, 8},
      {"from the inventory into the chest", "player:main", "chest", 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickHarness h;
    const auto ann = test::player(1);
    auto hub = h.sim().hub;
    auto chests = h.sim().script_side.containers;
    std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
    h.tick(1);
    ASSERT_TRUE(chests->ensure("chest", 4));
    ASSERT_EQ(chests->give("chest", std::nullopt, stone_stack(6)), 6u);
    ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone_stack(2)), 0u);
    h.tick(40);  // both rows stored as they are
    ASSERT_EQ(stones_in(*reread_container(h, "chest")), 6u);
    ASSERT_EQ(stones_in(*reread(h, ann)), 2u);

    ASSERT_TRUE(chests->open("chest", ann));
    // A shift-click: the whole stack of the first occupied slot of `from` moves to `to`.
    const auto moved = hub->with_slots(ann, [&](Slots& s) {
      const auto* from = s.find(c.from);
      if (from == nullptr) return false;
      for (std::size_t i = 0; i < from->slots.size(); ++i) {
        if (from->slots[i]) return s.transfer(c.from, i, c.to);
      }
      return false;
    });
    ASSERT_EQ(moved, std::optional<bool>(true));
    hub->mark_inventory_dirty(ann);
    h.tick(80);  // periodic, the chest still open

    const auto chest = reread_container(h, "chest");
    const auto inventory = reread(h, ann);
    ASSERT_TRUE(chest.has_value());
    ASSERT_TRUE(inventory.has_value());
    EXPECT_FALSE(has_view_named(*inventory, "chest"));
    EXPECT_EQ(stones_in(*chest), c.chest_after);
    EXPECT_EQ(stones_in(*inventory), c.inventory_after);
    EXPECT_EQ(chests->holder("chest"), ann);  // the save closed nothing
  }
}

using Views = std::vector<std::pair<std::string, ostrel_core::inventory::slots::View>>;

// The views a player's record keeps: all but the lent chest's.
Views own_views(const Slots& slots) {
  Views out;
  for (const auto& v : slots.views()) {
    if (v.first != "chest") out.push_back(v);
  }
  return out;
}

std::optional<ostrel_core::inventory::slots::View> lent_chest(const Slots& slots) {
  for (const auto& v : slots.views()) {
    if (v.first == "chest") return v.second;
  }
  return std::nullopt;
}

// Ann and Bob joined, each holding stones, Ann with "chest" (6 stones) open; every row saved.
struct Saved {
  Saved() {
    a.emplace(PlayerSlot::claim(hub, ann, "ann"));
    b.emplace(PlayerSlot::claim(hub, bob, "bob"));
    h.tick(1);
    EXPECT_TRUE(chests->ensure("chest", 4));
    EXPECT_EQ(chests->give("chest", std::nullopt, stone_stack(6)), 6u);
    EXPECT_EQ(hub->give(ann, "player:main", std::nullopt, stone_stack(2)), 0u);
    EXPECT_EQ(hub->give(bob, "player:main", std::nullopt, stone_stack(1)), 0u);
    EXPECT_TRUE(chests->open("chest", ann));
    h.tick(40);  // periodic: every row as it is now
    count_player_writes(h);
  }
  std::size_t save(const std::set<PlayerUuid>& online) {
    Sim& sim = h.sim();
    return h.with_world([&](world::World& w) {
      return save_online_inventories(*sim.script_side.containers, sim.books, *sim.hub, online, w, failures);
    });
  }
  std::size_t save() { return save(h.state().roster.known); }
  // The stored rows hold what the hub holds now: the player's own views and cursor, the chest as
  // lent to Ann.
  void expect_stored_as_live(const PlayerUuid& p) {
    const auto row = reread(h, p);
    const auto live = hub->slots_of(p);
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(own_views(*row), own_views(*live));
    EXPECT_EQ(row->held(), live->held());
    if (const auto chest = lent_chest(*live)) {
      EXPECT_EQ(reread_container(h, "chest"), chest);
    }
  }

  TickHarness h;
  const PlayerUuid ann = test::player(1);
  const PlayerUuid bob = test::player(2);
  std::shared_ptr<transport::endpoint::Shared> hub = h.sim().hub;
  std::shared_ptr<containers::Shared> chests = h.sim().script_side.containers;
  std::optional<PlayerSlot> a;
  std::optional<PlayerSlot> b;
  ostrel_core::log::Limited failures;
};

// One change to Ann's slots, through the hub or through the chest she holds open, is written at
// the next save with its latest contents, and Bob's row is not touched; reads write nothing.
TEST(OnlineInventorySaves, EachChangeIsWrittenAtTheNextSaveWithItsLatestContents) {
  using Hub = transport::endpoint::Shared;
  struct Case {
    const char* name;
    std::function<void(Hub&, containers::Shared&, const PlayerUuid&)> op;
    std::size_t rows;         // rows the save changes
    std::int64_t ann_writes;  // of them, Ann's own
  };
  const Case cases[] = {
      {"give",
       [](Hub& h, containers::Shared&, const PlayerUuid& p) { h.give(p, "player:main", 3, stone_stack(3)); },
       1, 1},
      {"click_slot",
       [](Hub& h, containers::Shared&, const PlayerUuid& p) {
         h.click_slot(p, "player:main", 0, 1, std::nullopt);
       },
       1, 1},
      {"swap_offhand", [](Hub& h, containers::Shared&, const PlayerUuid& p) { h.swap_offhand(p, 0); }, 1, 1},
      {"take_held after a click",
       [](Hub& h, containers::Shared&, const PlayerUuid& p) {
         h.click_slot(p, "player:main", 0, 0, std::nullopt);
         h.take_held(p, 1);
       },
       1, 1},
      {"take",
       [](Hub& h, containers::Shared&, const PlayerUuid& p) {
         h.take(p, "player:main", 0, stone_stack(0), 1);
       },
       1, 1},
      {"debit", [](Hub& h, containers::Shared&, const PlayerUuid& p) { h.debit(p, stone_stack(0), 1); }, 1,
       1},
      {"credit", [](Hub& h, containers::Shared&, const PlayerUuid& p) { h.credit(p, {stone_stack(4)}); }, 1,
       1},
      {"with_slots",
       [](Hub& h, containers::Shared&, const PlayerUuid& p) {
         h.with_slots(p, [](Slots& s) { return s.find("player:main")->slots[5] = stone_stack(4); });
       },
       1, 1},
      {"a give into the open chest",
       [](Hub&, containers::Shared& c, const PlayerUuid&) { c.give("chest", std::nullopt, stone_stack(2)); },
       1, 0},
      {"a take from the open chest",
       [](Hub&, containers::Shared& c, const PlayerUuid&) {
         c.take("chest", std::nullopt, stone_stack(0), 2);
       },
       1, 0},
      {"a move between the inventory and the open chest",
       [](Hub& h, containers::Shared&, const PlayerUuid& p) {
         h.click_slot(p, "player:main", 0, 2, "chest");
       },
       2, 1},
      {"reads",
       [](Hub& h, containers::Shared& c, const PlayerUuid& p) {
         h.slots_of(p);
         h.view_updates(p);
         HubProbe::inventories(h).contents_of(p, "player:main");
         c.slots("chest");
       },
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saved s;
    c.op(*s.hub, *s.chests, s.ann);
    EXPECT_EQ(s.save(), c.rows);
    EXPECT_EQ(player_writes_of(s.h, s.ann), c.ann_writes);
    EXPECT_EQ(player_writes_of(s.h, s.bob), 0);
    s.expect_stored_as_live(s.ann);
    EXPECT_EQ(s.save(), 0u);
  }
}

// A save the database refuses keeps everything it took: the next save that works stores each
// inventory and open container with its latest contents, though nothing changed in between.
TEST(OnlineInventorySaves, ASaveTheDatabaseRefusesLosesNothing) {
  Saved s;
  ASSERT_EQ(s.hub->give(s.ann, "player:main", std::nullopt, stone_stack(2)), 0u);
  ASSERT_EQ(s.chests->give("chest", std::nullopt, stone_stack(3)), 3u);
  inventory_exec(s.h,
                 "CREATE TRIGGER refuse_all BEFORE UPDATE ON players BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(s.save(), 0u);
  ASSERT_EQ(s.hub->give(s.bob, "player:main", std::nullopt, stone_stack(2)), 0u);
  EXPECT_EQ(s.save(), 0u);  // refused again, Bob with them
  EXPECT_EQ(s.failures.failures(), 2u);
  EXPECT_EQ(stones_in(*reread(s.h, s.ann)), 2u);
  EXPECT_EQ(stones_in(*reread_container(s.h, "chest")), 6u);

  inventory_exec(s.h, "DROP TRIGGER refuse_all");
  EXPECT_EQ(s.save(), 3u);  // Ann's row, the chest's, Bob's
  EXPECT_EQ(stones_in(*reread(s.h, s.ann)), 4u);
  EXPECT_EQ(stones_in(*reread_container(s.h, "chest")), 9u);
  EXPECT_EQ(stones_in(*reread(s.h, s.bob)), 3u);
  s.expect_stored_as_live(s.ann);
  s.expect_stored_as_live(s.bob);
  EXPECT_EQ(s.save(), 0u);
}

// A player a save passes over because it was not among the online ones keeps its change for the
// first save that counts it online.
TEST(OnlineInventorySaves, APlayerPassedOverIsWrittenByTheNextSaveThatCountsIt) {
  Saved s;
  ASSERT_EQ(s.hub->give(s.bob, "player:main", std::nullopt, stone_stack(4)), 0u);
  EXPECT_EQ(s.save({s.ann}), 0u);
  EXPECT_EQ(player_writes_of(s.h, s.bob), 0);
  EXPECT_EQ(s.save(), 1u);
  EXPECT_EQ(stones_in(*reread(s.h, s.bob)), 5u);
  s.expect_stored_as_live(s.bob);
}

}  // namespace
}  // namespace ostrel_server::sim
