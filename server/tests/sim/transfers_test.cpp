/*
 * Checks how a tick carries out entity transfers between domains. Each test builds a harness with
 * the "gate" mod, asks for a transfer through the script-side entities and runs a tick, since the
 * request alone moves nothing. What happened is then read back from three places: the log the mod
 * keeps in its storage, the population, and for a player the hub's record. The mod's log is the
 * evidence for which hooks ran and in what order.
 */
#include "sim/transfers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "entities/access.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "support/hub_fixture.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::ent::EntityId;
using ostrel_core::storage::Value;
using test::TickHarness;
using test::TickSetup;
using transport::endpoint::PlayerSlot;

// "gate" notes the domain hooks and moves it hears; the storage flags "no_exit" and "no_enter"
// make it refuse.
constexpr const char* kGate = R"(
local function note(s) game.storage.set('log', (game.storage.get('log') or '') .. s .. ';') end
game.register_on_domain_exit(function(e)
  note('x' .. e.entity .. ':' .. e.from .. '>' .. e.to)
  if game.storage.get('no_exit') then return false end
end)
game.register_on_domain_enter(function(e)
  note('e' .. e.entity .. ':' .. e.from .. '>' .. e.to)
  if game.storage.get('no_enter') then return false end
end)
game.register_on_player_move(function(e) note('m' .. (e.from and '+' or '-') .. e.domain) end)
)";

// "cave" has the default spec and "void" is sparse, so the table below can compare how each is
// treated as a destination.
TickSetup gated() {
  TickSetup setup;
  setup.mods = {{"gate", kGate}};
  ostrel_core::domain::Spec sparse;
  sparse.kind = ostrel_core::domain::Kind::Sparse;
  setup.domains = {{"cave", {}}, {"void", sparse}};
  return setup;
}

// A log that was never written reads as an empty string, so "" means that no hook or move was
// noted.
std::string gate_log_of(TickHarness& h) {
  const auto v = h.sim().script_side.storage->get("gate", "log");
  return v && v->as_text() ? *v->as_text() : std::string();
}
// Storing nullopt removes the value, and the mod's note function then starts again from an empty
// string.
void clear_gate_log(TickHarness& h) { h.sim().script_side.storage->set("gate", "log", std::nullopt); }

// The velocity is not zero, so that the tests can see a transfer reset it.
EntityId spawn_mob(TickHarness& h) {
  ostrel_core::ent::Entity e;
  e.transform.chunk = {0, 4, 0};
  e.transform.local = {3.0f, 3.0f, 3.0f};
  e.velocity = {0.5f, 0.0f, 0.0f};
  e.source = "gate";
  auto id = h.sim().script_side.entities->spawn(std::move(e));
  EXPECT_TRUE(id.has_value());
  return *id;
}

// Returns a copy, so the text stays valid after the read guard is released.
std::string domain_of(TickHarness& h, EntityId id) {
  auto pop = h.sim().world_side.population->read();
  return std::string((*pop)->domain_of(id));
}

// Builds one entry as the mod writes it: kind "x" with id 5 from overworld to cave gives
// "x5:overworld>cave;". The id is cast to signed because Lua integers are signed 64-bit.
std::string event(EntityId id, const char* kind, const char* from, const char* to) {
  return std::string(kind) + std::to_string(static_cast<std::int64_t>(id.value)) + ":" + from + ">" + to +
         ";";
}

TEST(DomainTransfers, TheHooksDecideAndOnlyAPossibleMoveAsksThem) {
  struct Case {
    const char* name;
    const char* to;
    std::array<double, 3> at;
    const char* flag;  // set in storage before the tick
    bool moved;
    bool hooks;  // the exit hook ran
    bool enter;  // the enter hook ran
  };
  // The cases close in on the limits: x = 59999.5 and y = -60000 are accepted, while x = 60001 and
  // y = -60000.5 are not. An impossible place or the entity's own domain stops the move before any
  // hook is asked.
  const Case cases[] = {
      {"moved", "cave", {10, 20, 30}, nullptr, true, true, true},
      {"same_domain", "overworld", {10, 20, 30}, nullptr, false, false, false},
      {"exit_refuses", "cave", {10, 20, 30}, "no_exit", false, true, false},
      {"enter_refuses", "cave", {10, 20, 30}, "no_enter", false, true, true},
      {"60001_out", "cave", {60001, 20, 30}, nullptr, false, false, false},
      {"below_the_floor", "cave", {10, -60000.5, 30}, nullptr, false, false, false},
      {"huge", "cave", {10, 20, 1e300}, nullptr, false, false, false},
      {"the_last_block", "cave", {59999.5, -60000, 30}, nullptr, true, true, true},
      {"sparse", "void", {-100.5, 7, 8}, nullptr, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps the storage flags, the log and the resident chunks from
    // leaking into the next one.
    TickHarness h(gated());
    const EntityId id = spawn_mob(h);
    if (c.flag) h.sim().script_side.storage->set("gate", c.flag, Value::boolean(true));
    // True only means that the request was taken. It holds even for the cases that the tick then
    // turns down.
    ASSERT_TRUE(h.sim().script_side.entities->transfer(id, c.to, {c.at[0], c.at[1], c.at[2]}));
    test::plain_logs();
    test::LogLines logs;
    h.tick(1);
    std::string want;
    // Exit comes before enter, and a refusal by the exit hook means the enter hook is not asked.
    if (c.hooks) want += event(id, "x", "overworld", c.to);
    if (c.enter) want += event(id, "e", "overworld", c.to);
    EXPECT_EQ(gate_log_of(h), want);
    // Neither a refusal nor an impossible destination is logged.
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(domain_of(h, id), c.moved ? c.to : "overworld");
    auto pop = h.sim().world_side.population->read();
    const auto* e = (*pop)->get(id);
    ASSERT_NE(e, nullptr);
    if (c.moved) {
      const auto place = ostrel_core::ent::component::Transform::from_world(c.at[0], c.at[1], c.at[2]);
      EXPECT_EQ(e->transform, place);
      // The entity arrives at rest, although it was spawned with 0.5 along x.
      EXPECT_EQ(e->velocity, (std::array<float, 3>{}));
    } else {
      EXPECT_EQ(e->transform.chunk, (ostrel_core::coords::ChunkPos{0, 4, 0}));
    }
    const bool cave_chunk =
        h.with_world([](world::World& w) { return !w.resident_positions("cave").empty(); });
    EXPECT_EQ(cave_chunk, c.hooks && std::string_view(c.to) == "cave");  // reached before the hooks
    // Even the successful move into the sparse domain leaves no chunk resident there.
    EXPECT_TRUE(h.with_world([](world::World& w) { return w.resident_positions("void").empty(); }));
  }
}

TEST(DomainTransfers, ADespawnedEntityOrAnUnreachableDestinationRunsNoHook) {
  TickHarness h(gated());
  const EntityId gone = spawn_mob(h);
  ASSERT_TRUE(h.sim().script_side.entities->transfer(gone, "cave", {1, 1, 1}));
  // Both calls succeed before the tick, so the tick finds a request whose entity is gone and drops
  // it silently.
  ASSERT_TRUE(h.sim().script_side.entities->despawn(gone));
  test::plain_logs();
  test::LogLines quiet;
  h.tick(1);
  EXPECT_EQ(gate_log_of(h), "");
  EXPECT_TRUE(quiet.lines().empty());

  const EntityId id = spawn_mob(h);
  // With the table renamed, the destination chunk cannot be read from the database, so the
  // transfer fails before the hooks.
  h.with_world([](world::World& w) {
    ASSERT_TRUE(w.db().connection().exec("ALTER TABLE chunks RENAME TO elsewhere").has_value());
  });
  ASSERT_TRUE(h.sim().script_side.entities->transfer(id, "cave", {1, 1, 1}));
  test::LogLines logs;
  h.tick(2);
  EXPECT_EQ(gate_log_of(h), "");
  EXPECT_EQ(domain_of(h, id), "overworld");
  int abandoned = 0;
  // Only the fixed start of the message and the domain field are matched, as the error text
  // between them comes from the database.
  for (const auto& line : logs.lines()) {
    abandoned += line.find(
                     "ERROR ostrel_server::handle: a transfer was abandoned: its destination could not be "
                     "reached: ") != std::string::npos &&
                 line.find("domain=\"cave\"") != std::string::npos;
  }
  EXPECT_EQ(abandoned, 1);
}

TEST(DomainTransfers, APlayerFollowsTheBodyAndTheNextMoveHasNoFrom) {
  TickHarness h(gated());
  auto hub = h.sim().hub;
  const auto ann = test::player(1);
  PlayerSlot a = PlayerSlot::claim(hub, ann, "ann");
  // By the end of these two ticks the population must hold a body for ann, because body_of is
  // dereferenced below without a check.
  h.tick(1);
  h.tick(2);
  EntityId body;
  {
    auto pop = h.sim().world_side.population->read();
    body = *(*pop)->body_of(ann);
  }
  ASSERT_TRUE(h.sim().script_side.entities->transfer(body, "cave", {10, 20, 30}));
  h.tick(3);
  {
    auto players = hub->players()->lock();
    const auto& rec = (*players)->at(ann);
    EXPECT_EQ(rec.domain, "cave");
    EXPECT_EQ(rec.chunk, (ostrel_core::coords::ChunkPos{0, 1, 1}));
    // Local positions count three cells to a block. Block (10, 20, 30) lies in chunk (0, 1, 1) at
    // block offset (10, 4, 14), which is (30, 12, 42) in cells.
    EXPECT_EQ(rec.local, (std::array<float, 3>{30, 12, 42}));
    EXPECT_EQ(rec.velocity, (std::array<float, 3>{}));
  }
  EXPECT_EQ(domain_of(h, body), "cave");
  // Drops the notes of the transfer itself, so that the next move is the first entry.
  clear_gate_log(h);
  h.tick(4);
  // The "-" stands for a move event without a from. Only the first entry matters, so anything
  // after its seven characters is ignored.
  EXPECT_EQ(gate_log_of(h).substr(0, 7), "m-cave;") << gate_log_of(h);
}

}  // namespace
}  // namespace ostrel_server::sim
