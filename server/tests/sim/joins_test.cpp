#include "sim/joins.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log_limit.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "sim/tick.hpp"
#include "support/damage.hpp"
#include "support/hub_fixture.hpp"
#include "support/refused_writes.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::identity::PlayerUuid;
using ostrel_core::inventory::Stack;
using test::TickHarness;
using test::TickSetup;
using transport::endpoint::PlayerSlot;

Stack stone(std::uint32_t units) { return Stack{.material = test::kStone, .units = units}; }

// Each leave counted per name, and how many bodies the hook sees through the entity functions.
TickSetup leave_counter() {
  TickSetup setup;
  setup.mods = {{"count",
                 "local n = {} "
                 "game.register_on_player_leave(function(e) "
                 "  n[e.name] = (n[e.name] or 0) + 1 "
                 "  game.storage.set('left:' .. e.name .. ':' .. n[e.name], true) "
                 "  game.storage.set('seen:' .. #game.entities_in_radius({x = 1, y = 1, z = 1}, 50), true) "
                 "end)"}};
  return setup;
}

std::vector<std::pair<std::string, PlayerUuid>> joins(TickHarness& h) { return h.state().roster.joins; }

std::size_t bodies(TickHarness& h) {
  auto pop = h.sim().world_side.population->read();
  EXPECT_TRUE(pop);
  return pop ? (*pop)->players().size() : 0;
}

// A players row written as it stands: `data` is an SQL blob literal (X'...').
void store_player_row(TickHarness& h, const std::string& hex, int version, const std::string& data) {
  h.with_world([&](world::World& w) {
    ASSERT_TRUE(w.db()
                    .connection()
                    .exec("INSERT INTO players (uuid, version, data) VALUES ('" + hex + "', " +
                          std::to_string(version) + ", " + data + ")")
                    .has_value());
  });
}

// The stored inventory as a returning player would get it; none without a row.
std::optional<ostrel_core::inventory::slots::Slots> stored(TickHarness& h, const PlayerUuid& p) {
  return h.with_world([&](world::World& w) -> std::optional<ostrel_core::inventory::slots::Slots> {
    auto loaded = world::load_player_slots(w, p, h.hub().fresh_slots());
    EXPECT_TRUE(loaded.has_value());
    if (!loaded || !*loaded) return std::nullopt;
    return std::move((*loaded)->slots);
  });
}

bool slots_have_view(const ostrel_core::inventory::slots::Slots& slots, std::string_view name) {
  for (const auto& v : slots.views()) {
    if (v.first == name) return true;
  }
  return false;
}

std::uint32_t stone_units(const ostrel_core::inventory::slots::Slots& slots) {
  std::uint32_t n = 0;
  for (const auto& v : slots.views()) {
    for (const auto& s : v.second.slots) {
      if (s && s->material == test::kStone) n += s->units;
    }
  }
  return n;
}

TEST(JoinsAndLeaves, OncePerPresenceChangeInIdOrderAndNoneForAReconnect) {
  TickHarness h(leave_counter());
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> b(PlayerSlot::claim(hub, bob, "bob"));
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  EXPECT_EQ(joins(h), (std::vector<std::pair<std::string, PlayerUuid>>{{"ann", ann}, {"bob", bob}}));
  EXPECT_EQ(bodies(h), 2u);
  EXPECT_EQ(h.sim().books.display_names.at(ann), "ann");
  h.tick(2);
  EXPECT_TRUE(joins(h).empty());

  // Bob leaves and comes back between two ticks: neither step runs.
  b.reset();
  b.emplace(PlayerSlot::claim(hub, bob, "bob"));
  h.tick(3);
  EXPECT_TRUE(joins(h).empty());

  a.reset();
  h.tick(4);
  h.tick(5);
  EXPECT_EQ(bodies(h), 1u);
  EXPECT_FALSE(h.sim().books.display_names.contains(ann));
  EXPECT_EQ(h.state().roster.known, (std::set<PlayerUuid>{bob}));
  h.tick(40);  // saves the mod's storage
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE key LIKE 'left:%'"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE key = 'left:ann:1'"), 1);
  // The hook ran with the entity lock free and saw bob's body, ann's being gone.
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE key = 'seen:1'"), 1);
}

TEST(JoinsAndLeaves, HeldContainersCloseAndTheSavedRowHoldsNoView) {
  TickHarness h;
  const auto ann = test::player(1);
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  EXPECT_FALSE(stored(h, ann).has_value());  // no row: nothing restored, nothing logged
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone(5)), 0u);
  for (const char* name : {"chest", "crate"}) {
    ASSERT_TRUE(h.sim().script_side.containers->ensure(name, 3));
    ASSERT_TRUE(h.sim().script_side.containers->open(name, ann));
  }
  ASSERT_TRUE(slots_have_view(*hub->slots_of(ann), "crate"));
  a.reset();
  h.tick(2);
  EXPECT_FALSE(hub->slots_of(ann).has_value());
  if (auto g = h.sim().script_side.containers->state().lock()) {
    EXPECT_TRUE((*g)->held_by(ann).empty());
  }
  h.close();
  TickHarness again(TickSetup{}, h);
  const auto row = stored(again, ann);
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(slots_have_view(*row, "chest"));
  EXPECT_FALSE(slots_have_view(*row, "crate"));
  EXPECT_EQ(stone_units(*row), 5u);
  // Returning, the player gets it back.
  PlayerSlot back = PlayerSlot::claim(again.sim().hub, ann, "ann");
  again.tick(1);
  EXPECT_EQ(stone_units(*again.hub().slots_of(ann)), 5u);
}

// Joins and leaves each counted in the mod's storage, by name.
TickSetup join_and_leave_counter() {
  TickSetup setup;
  setup.mods = {{"count",
                 "game.register_on_player_join(function(e) game.storage.set('joined:' .. e.name, true) end) "
                 "game.register_on_player_leave(function(e) game.storage.set('left:' .. e.name, true) end)"}};
  return setup;
}

// The kicks sent since the receiver last looked: (player, reason).
std::vector<std::pair<PlayerUuid, std::string>> kicks_heard(
    ostrel_core::sync::broadcast::Receiver<transport::endpoint::SharedKick>& rx) {
  std::vector<std::pair<PlayerUuid, std::string>> out;
  for (auto r = rx.try_recv(); r.value; r = rx.try_recv())
    out.emplace_back((*r.value)->player, (*r.value)->reason);
  return out;
}

// A player whose stored row cannot be read is sent away before any join step: no join hook, no
// body, nothing saved at the leave, and the row stays as it is. Coming back on a new connection,
// the player is sent away again, named through the same limit; once the row is deleted, the
// player starts anew.
TEST(JoinsAndLeaves, APlayerWhoseRowCannotBeReadIsSentAwayAndTheRowKept) {
  TickHarness h(join_and_leave_counter());
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  const std::string hex = ann.to_hex();
  store_player_row(h, hex, 1, "X'FFFE'");
  auto hub = h.sim().hub;
  auto kicks = hub->subscribe_kicks();
  test::plain_logs();
  test::LogLines logs;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  std::optional<PlayerSlot> b(PlayerSlot::claim(hub, bob, "bob"));
  h.tick(1);
  using Kicks = std::vector<std::pair<PlayerUuid, std::string>>;
  EXPECT_EQ(kicks_heard(kicks),
            (Kicks{{ann, "your saved player could not be read; the operator has been told"}}));
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::handle: a player's saved row (table `players`, uuid `" + hex +
                 "`) could not be read, so the player was sent away; repair the row, or delete it to let "
                 "the player start anew: player `" +
                 hex + "`: "),
      1);
  EXPECT_EQ(joins(h), (std::vector<std::pair<std::string, PlayerUuid>>{{"bob", bob}}));
  EXPECT_EQ(h.state().roster.known, (std::set<PlayerUuid>{bob}));
  EXPECT_EQ(bodies(h), 1u);
  // The connection has not gone yet: the player is still not let in.
  h.tick(2);
  EXPECT_TRUE(joins(h).empty());
  EXPECT_TRUE(kicks_heard(kicks).empty());
  a.reset();
  h.tick(3);
  // Back on a new connection: sent away again, the line counted by its limit.
  a.emplace(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(4);
  EXPECT_EQ(kicks_heard(kicks).size(), 1u);
  EXPECT_EQ(logs.count("could not be read, so the player was sent away"), 1);
  EXPECT_TRUE(joins(h).empty());
  a.reset();
  h.tick(40);  // a save
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM players WHERE version = 1 AND data = X'FFFE'"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE key LIKE '%:ann'"), 0);

  // Deleted by the operator: the next connection starts anew.
  h.with_world([&](world::World& w) {
    ASSERT_TRUE(w.db().connection().exec("DELETE FROM players WHERE uuid = '" + hex + "'").has_value());
  });
  a.emplace(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(41);
  EXPECT_EQ(joins(h), (std::vector<std::pair<std::string, PlayerUuid>>{{"ann", ann}}));
  EXPECT_TRUE(kicks_heard(kicks).empty());
}

// The shutdown flush with a player sent away still connected: no leave hook, nothing saved.
TEST(JoinsAndLeaves, APlayerSentAwayButStillConnectedAtTheStopIsNotSaved) {
  TickHarness h(join_and_leave_counter());
  const auto ann = test::player(1);
  const std::string hex = ann.to_hex();
  store_player_row(h, hex, 1, "X'FFFE'");
  auto hub = h.sim().hub;
  PlayerSlot a = PlayerSlot::claim(hub, ann, "ann");
  h.tick(1);
  ASSERT_TRUE(h.sim().books.unreadable_inventories.contains(ann));
  hub->ensure_inventory(ann);
  EXPECT_EQ(hub->give(ann, "player:main", std::nullopt, stone(3)), 0u);
  h.close();
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM players WHERE version = 1 AND data = X'FFFE'"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM players"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE key LIKE '%:ann'"), 0);
}

// A saved inventory damaged as a fault-injection run damages it (random bytes, a flipped byte, a
// row cut short): the player is sent away and named once, the row is never written over, and the
// other player's inventory and the chunk stream go on as before.
TEST(JoinsAndLeaves, ARowDamagedAsARunDamagesItIsNamedKeptAndNothingElseIsLost) {
  const auto ann = test::player(1);
  const auto bob = test::player(2);
  const std::string anns = " WHERE uuid = '" + ann.to_hex() + "'";
  for (const test::Harm how : test::kEveryHarm) {
    SCOPED_TRACE(test::harm_name(how));
    TickHarness h;
    auto hub = h.sim().hub;
    std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
    std::optional<PlayerSlot> b(PlayerSlot::claim(hub, bob, "bob"));
    h.tick(1);
    EXPECT_EQ(hub->give(ann, "player:main", std::nullopt, stone(5)), 0u);
    EXPECT_EQ(hub->give(bob, "player:main", std::nullopt, stone(7)), 0u);
    a.reset();
    b.reset();
    h.tick(2);
    std::optional<std::vector<std::uint8_t>> damaged;
    h.with_world([&](world::World& w) {
      auto& db = w.db().connection();
      const auto good = test::blob_of(db, "SELECT data FROM players" + anns);
      ASSERT_TRUE(good.has_value());
      ASSERT_TRUE(test::set_blob(db, "UPDATE players SET data = ?1" + anns,
                                 test::harmed(*good, how, good->size() / 2)));
      damaged = test::blob_of(db, "SELECT data FROM players" + anns);
    });
    ASSERT_TRUE(damaged.has_value());

    test::plain_logs();
    test::LogLines logs;
    auto kicks = hub->subscribe_kicks();
    a.emplace(PlayerSlot::claim(hub, ann, "ann"));
    b.emplace(PlayerSlot::claim(hub, bob, "bob"));
    auto reply = hub->request_chunk_at({}, "overworld", {2, 0, 2}, std::nullopt);
    ASSERT_TRUE(reply.has_value());
    h.tick(3);
    EXPECT_EQ(logs.count("ERROR ostrel_server::handle: a player's saved row (table `players`, uuid `" +
                         ann.to_hex() + "`) could not be read"),
              1);
    EXPECT_EQ(logs.count("player=" + ann.to_hex()), 1);
    EXPECT_EQ(kicks_heard(kicks).size(), 1u);
    EXPECT_EQ(hub->inventory_of(bob), std::vector<Stack>{stone(7)});
    EXPECT_TRUE(reply->poll().value.has_value());
    a.reset();
    b.reset();
    h.tick(4);
    h.close();
    TickHarness again(TickSetup{}, h);
    again.with_world([&](world::World& w) {
      EXPECT_EQ(test::blob_of(w.db().connection(), "SELECT data FROM players" + anns), damaged);
    });
    const auto bobs = stored(again, bob);
    ASSERT_TRUE(bobs.has_value());
    EXPECT_EQ(stone_units(*bobs), 7u);
  }
}

// A stored stack of a material this world cannot name is left out at the join with a warning
// that counts it; the rest of the row is restored and saved again at the leave.
TEST(JoinsAndLeaves, StacksLeftOutAtAJoinAreCountedInAWarning) {
  TickHarness h;
  const auto ann = test::player(1);
  const std::string hex = ann.to_hex();
  // View "a": an empty slot, 5 units of world id 99 (unknown here), 7 units of stone; nothing held.
  store_player_row(h, hex, 3, "X'03010161030001630500000001020700000000'");
  auto hub = h.sim().hub;
  test::plain_logs();
  test::LogLines logs;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  EXPECT_EQ(logs.count("WARN ostrel_server::handle: some stored stacks could not be restored player=" + hex +
                       " dropped=1"),
            1);
  a.reset();
  h.tick(2);
  const auto saved = stored(h, ann);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(stone_units(*saved), 7u);
  EXPECT_TRUE(slots_have_view(*saved, "a"));
}

TEST(JoinsAndLeaves, AFailedLeaveSaveIsKeptRestoredAndWrittenByTheNextSave) {
  TickHarness h;
  const auto ann = test::player(1);
  const std::string hex = ann.to_hex();
  auto refuse = [&](bool on) {
    h.with_world([&](world::World& w) {
      const std::string sql = on ? "CREATE TRIGGER refuse BEFORE INSERT ON players WHEN NEW.uuid = '" + hex +
                                       "' BEGIN SELECT RAISE(ABORT, 'refused'); END"
                                 : "DROP TRIGGER refuse";
      ASSERT_TRUE(w.db().connection().exec(sql).has_value());
    });
  };
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone(7)), 0u);
  refuse(true);
  test::plain_logs();
  test::LogLines logs;
  a.reset();
  h.tick(2);
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: could not save an inventory: "), 1);
  EXPECT_FALSE(hub->slots_of(ann).has_value());
  // Back before any save: the kept inventory, not the (missing) stored row.
  a.emplace(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(3);
  ASSERT_TRUE(hub->slots_of(ann).has_value());
  EXPECT_EQ(stone_units(*hub->slots_of(ann)), 7u);
  a.reset();
  h.tick(4);
  // Leaving again while refused: counted through the player's limit, not written again.
  EXPECT_EQ(logs.count("could not save an inventory: "), 1);
  // Every save tries the kept one again: one more line, however many saves fail.
  for (std::uint64_t t : {40, 80, 120}) h.tick(t);
  EXPECT_EQ(logs.count("could not save an inventory: "), 2);
  refuse(false);
  h.tick(125);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM players"), 0);  // not a save tick
  h.tick(160);
  const auto row = stored(h, ann);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(stone_units(*row), 7u);
  EXPECT_TRUE(h.sim().books.kept_inventories.empty());
  EXPECT_EQ(logs.count("INFO ostrel_server::handle: saving the inventories of players who left works again "
                       "after 3 failures"),
            1);
}

// A client joining and leaving every tick for a minute while its row is refused: the failed
// leave saves are named once, then at most once per 10 s.
TEST(JoinsAndLeaves, LeavesThatKeepFailingToSaveAreLoggedThroughThePlayersLimit) {
  TickHarness h;
  const auto ann = test::player(1);
  const std::string hex = ann.to_hex();
  h.with_world([&](world::World& w) {
    ASSERT_TRUE(w.db()
                    .connection()
                    .exec("CREATE TRIGGER refuse BEFORE INSERT ON players WHEN NEW.uuid = '" + hex +
                          "' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .has_value());
  });
  auto hub = h.sim().hub;
  test::plain_logs();
  test::LogLines logs;
  for (std::uint64_t t = 1; t <= 20 * 60; t += 2) {
    std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
    h.tick(t);
    (void)hub->give(ann, "player:main", std::nullopt, stone(1));  // a change the leave must save
    a.reset();
    h.tick(t + 1);
    ostrel_core::log::write_due_summaries();
    h.clock().at += std::chrono::milliseconds(100);
  }
  // The leaves' limit and the periodic retry's of the kept inventory, both on the simulation's
  // clock: a first line each, then at most one summary each per 10 s of the minute (2 x (1 + 5));
  // six hundred leaves wrote six hundred lines before.
  EXPECT_GE(logs.count("ERROR ostrel_server::handle: could not save an inventory: "), 1);
  EXPECT_LE(logs.count("ERROR ostrel_server::handle: could not save an inventory: "), 2);
  EXPECT_LE(logs.count("could not save an inventory"), 12);
}

// A player leaves while the world's files refuse writes (made immutable after a save): the
// leaver's save is refused with a clear error and kept, and written once the files take writes
// again. SQLite would write its mapped -shm first (the read mark after the save's commits, or
// the write's own) and the process would end with SIGBUS: the case runs in a child.
TEST(JoinsAndLeaves, ALeaverSavedWhileTheFilesRefuseWritesIsKeptAndWrittenLater) {
  {
    ostrel_core::test::TempDir probe;
    if (!test::immutable_flag_works(probe.path())) GTEST_SKIP() << "the immutable flag cannot be set here";
  }
  enum Step : int { kSetUp = 10, kRefused, kKept, kWrittenLater, kAsExpected };
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = kSetUp;
    {
      TickHarness h;
      const auto ann = test::player(1);
      auto hub = h.sim().hub;
      std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
      h.tick(1);
      if (hub->give(ann, "player:main", std::nullopt, stone(6)) == 0) {
        h.tick(40);  // a save: its commits
        hub->give(ann, "player:main", std::nullopt, stone(1));
        if (test::set_world_immutable(h.dir(), true)) {
          test::plain_logs();
          test::LogLines logs;
          a.reset();
          h.tick(41);
          code = kRefused;
          if (logs.count("ERROR ostrel_server::handle: could not save an inventory: ") == 1 &&
              logs.count("cannot be written") == 1) {
            code = kKept;
          }
          if (code == kKept && h.sim().books.kept_inventories.contains(ann)) code = kWrittenLater;
          test::set_world_immutable(h.dir(), false);
          h.tick(80);
          const auto row = stored(h, ann);
          if (code == kWrittenLater && row && stone_units(*row) == 7 &&
              h.sim().books.kept_inventories.empty()) {
            code = kAsExpected;
          }
        }
      }
      test::set_world_immutable(h.dir(), false);
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
}

TEST(JoinsAndLeaves, AKeptInventoryIsWrittenByTheShutdownFlush) {
  TickHarness h;
  const auto ann = test::player(1);
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  ASSERT_EQ(hub->give(ann, "player:main", std::nullopt, stone(2)), 0u);
  h.with_world([&](world::World& w) {
    ASSERT_TRUE(
        w.db()
            .connection()
            .exec("CREATE TRIGGER refuse BEFORE INSERT ON players BEGIN SELECT RAISE(ABORT, 'no'); END")
            .has_value());
  });
  a.reset();
  h.tick(2);
  ASSERT_EQ(h.sim().books.kept_inventories.size(), 1u);
  h.with_world(
      [&](world::World& w) { ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse").has_value()); });
  h.close();
  TickHarness again(TickSetup{}, h);
  const auto row = stored(again, ann);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(stone_units(*row), 2u);
}

// "m" shows its dialog at a player's first join and, while 'ask' is set, closes it on each tick,
// keeping what close_dialog answered.
TickSetup dialog_keeper() {
  TickSetup setup;
  setup.mods = {{"m",
                 "local ids = {} "
                 "game.register_on_player_join(function(e) "
                 "  if ids[e.name] then return end "
                 "  ids[e.name] = e.player "
                 "  game.storage.set('shown', game.show_dialog({player = e.player, form = 'form', "
                 "                                               tree = {type = 'label'}})) "
                 "end) "
                 "game.register_on_tick(function() "
                 "  if game.storage.get('ask') then "
                 "    game.storage.set('ask', nil) "
                 "    game.storage.set('closed', game.close_dialog({player = ids.ann, form = 'form'})) "
                 "  end "
                 "end)"}};
  return setup;
}

std::optional<bool> dialog_flag(TickHarness& h, std::string_view key) {
  const auto v = h.sim().script_side.storage->get("m", key);
  if (!v || !v->as_bool()) return std::nullopt;
  return *v->as_bool();
}

TEST(JoinsAndLeaves, TheDialogsOfAPlayerWhoLeftAreForgotten) {
  TickHarness h(dialog_keeper());
  const auto ann = test::player(1);
  auto hub = h.sim().hub;
  std::optional<PlayerSlot> a(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(1);
  ASSERT_EQ(dialog_flag(h, "shown"), true);
  ASSERT_EQ(h.sim().script_side.screens->owner(ann, "m:form"), "m");

  a.reset();
  h.tick(2);
  EXPECT_EQ(h.sim().script_side.screens->owner(ann, "m:form"), std::nullopt);
  EXPECT_EQ(h.sim().script_side.screens->open_count(), 0u);
  h.sim().script_side.storage->set("m", "ask", ostrel_core::storage::Value::boolean(true));
  h.tick(3);
  EXPECT_EQ(dialog_flag(h, "closed"), false);

  // Back again, the player has no dialog open: the one it left behind is not closed for it.
  a.emplace(PlayerSlot::claim(hub, ann, "ann"));
  h.tick(4);
  ASSERT_TRUE(h.state().roster.known.contains(ann));
  h.sim().script_side.storage->set("m", "closed", std::nullopt);
  h.sim().script_side.storage->set("m", "ask", ostrel_core::storage::Value::boolean(true));
  h.tick(5);
  EXPECT_EQ(dialog_flag(h, "closed"), false);
  EXPECT_EQ(h.sim().script_side.screens->open_count(), 0u);
}

TEST(JoinsAndLeaves, APoisonedPlayersMapSendsEveryKnownPlayerThroughTheLeave) {
  TickHarness h;
  const auto ann = test::player(1);
  auto hub = h.sim().hub;
  PlayerSlot a = PlayerSlot::claim(hub, ann, "ann");
  h.tick(1);
  ASSERT_EQ(bodies(h), 1u);
  hub->players()->poison();
  h.tick(2);
  EXPECT_EQ(bodies(h), 0u);
  EXPECT_TRUE(h.state().roster.known.empty());
}

}  // namespace
}  // namespace ostrel_server::sim
