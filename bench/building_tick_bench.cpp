// The building phases' figures: a tick with 100 digs in progress and 100 placements queued (a
// game server keeps it well under 5 ms), and one placement through all its checks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "persist/sqlite.hpp"
#include "persist/world_db.hpp"
#include "scratch.hpp"
#include "sim/placing.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "sim_fixture.hpp"
#include "world/material.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace {

namespace sim = ostrel_server::sim;
namespace world = ostrel_server::world;
namespace edit = ostrel_core::proto::edit;
namespace endpoint = ostrel_server::transport::endpoint;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::SubNodePos;
using ostrel_core::identity::PlayerUuid;
using ostrel_core::inventory::Stack;

// The ids go with the order of the names given to make_sim below, stone before dirt; swapping the
// names there would swap what the checks at the end count.
constexpr ostrel_core::material::MaterialId kBuildingTickBenchStone = 2;
constexpr ostrel_core::material::MaterialId kBuildingTickBenchDirt = 3;
// One hundred players fill the 10 x 10 grid of columns that dug() lays out, so no two of them
// share a block.
constexpr int kBuildingTickBenchPlayers = 100;

// Empty when the simulation could not be made, which callers must check. The one tool is also the
// default, so default_tool has to match its key in the map.
std::optional<sim::Sim> building_tick_sim(const ostrel_bench::Scratch& dir) {
  endpoint::HubInit init;
  init.tools = {{"hand", endpoint::Tool{.id = "hand", .speed = 1.0f}}};
  init.default_tool = "hand";
  return ostrel_bench::make_sim(dir, {"b:stone", "b:dirt"}, std::move(init));
}

PlayerUuid building_tick_player(int n) {
  PlayerUuid p{};
  // Byte 0 runs from 1 for player 0 to 100 for player 99, so the ids differ and none is all zero;
  // n must stay below 255 to fit the byte.
  p.bytes[0] = static_cast<std::uint8_t>(n + 1);
  p.bytes[1] = 0xB0;
  return p;
}

// Player n stands on a stone floor at y 2, in block (n % 10 - 5, 3, n / 10 - 5), digs the block at
// y 0 and places into the one at y 1.
BlockPos dug(int n) { return {n % 10 - 5, 0, n / 10 - 5}; }

// Puts each player's column back to its starting state: stone to dig at y 0, air to place into at
// y 1, stone floor at y 2. The slot stays locked until this returns, so it has to finish before
// the tick runs.
void fill(sim::Sim& s) {
  auto slot = s.world()->lock();
  world::World& w = ***slot;
  world::Generator air;
  for (int n = 0; n < kBuildingTickBenchPlayers; ++n) {
    (void)w.apply("overworld", edit::Set{dug(n), kBuildingTickBenchStone}, air);
    (void)w.apply("overworld", edit::Set{BlockPos{dug(n).x, 1, dug(n).z}, 0}, air);
    (void)w.apply("overworld", edit::Set{BlockPos{dug(n).x, 2, dug(n).z}, kBuildingTickBenchStone},
                  air);  // the floor
  }
}

void BM_TickWithDigsAndPlacements(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto s = building_tick_sim(dir);
  if (!s) {
    state.SkipWithError("no simulation");
    return;
  }
  for (int n = 0; n < kBuildingTickBenchPlayers; ++n) {
    // Feet go into the block at y 3, right above the floor that fill() lays at y 2.
    s->hub->add_player(building_tick_player(n), {dug(n).x, 3, dug(n).z});
    s->hub->ensure_inventory(building_tick_player(n));
  }
  // One ticker and a rising tick number serve all iterations, so the simulation sees consecutive
  // ticks as a running server would.
  sim::Ticker ticker;
  std::uint64_t tick = 1;
  for (auto _ : state) {
    // A tick takes cells, writes blocks and uses up the queued placements, so the blocks, digs,
    // stock and requests are renewed here, outside the timing.
    state.PauseTiming();
    fill(*s);
    for (int n = 0; n < kBuildingTickBenchPlayers; ++n) {
      const BlockPos b = dug(n);
      // Cleared before it is set again, so that the same target is given as a new dig and not as
      // the one already under way.
      s->hub->set_dig(building_tick_player(n), std::nullopt);
      s->hub->set_dig(building_tick_player(n), b.sub_node({1, 2, 1}));
      // The 27 units cover one whole block, as the placement's mask 0x7FFFFFF has 27 bits set. Its
      // position counts cells, three to a block: for player 0, block x -5 spans cells -15 to -13,
      // so 3 * -5 + 1 = -14 is the middle one, and y 3 is the lowest cell of block y 1.
      s->hub->give(building_tick_player(n), "player:main", std::nullopt,
                   Stack{.material = kBuildingTickBenchDirt, .units = 27});
      (void)s->hub->queue_placement(endpoint::PlacementRequest{building_tick_player(n),
                                                               SubNodePos{3 * b.x + 1, 3, 3 * b.z + 1},
                                                               kBuildingTickBenchDirt,
                                                               0x7FFFFFF,
                                                               {1, 0, 0},
                                                               std::nullopt,
                                                               {}});
    }
    state.ResumeTiming();
    ticker(*s, tick++);
  }
  // What the last tick did: the placements written and the digs that took cells.
  auto slot = s->world()->lock();
  // Locked only after the loop: fill() locks the same slot in each iteration and would have to
  // wait for this guard.
  world::World& w = ***slot;
  world::Generator air;
  int placed = 0;
  int bitten = 0;
  for (int n = 0; n < kBuildingTickBenchPlayers; ++n) {
    const auto above = w.block_cells("overworld", BlockPos{dug(n).x, 1, dug(n).z}, air);
    const auto below = w.block_cells("overworld", dug(n), air);
    // The first cell stands for the whole block, since fill() left it as air before the last tick.
    // A block that cannot be read counts as 0.
    placed += above && (*above)[0] == kBuildingTickBenchDirt ? 1 : 0;
    // fill() restored all 27 stone cells before the last tick, so 26 or fewer means that this tick
    // took some.
    bitten += below && std::count(below->begin(), below->end(), kBuildingTickBenchStone) < 27 ? 1 : 0;
  }
  // Both counters reach 100 when each player's placement and dig took effect; a lower figure means
  // that the time covers less work than intended.
  state.counters["placed"] = placed;
  state.counters["bitten"] = bitten;
}
BENCHMARK(BM_TickWithDigsAndPlacements)->Unit(benchmark::kMillisecond);

// Calls place_one directly on a world taken out of its slot, so neither the rest of the tick nor
// the slot's lock is in the figure.
void BM_OnePlacement(benchmark::State& state) {
  ostrel_bench::Scratch dir;
  auto s = building_tick_sim(dir);
  if (!s) {
    state.SkipWithError("no simulation");
    return;
  }
  s->hub->add_player(building_tick_player(0), {0, 1, 0});
  s->hub->ensure_inventory(building_tick_player(0));
  sim::TickState ts;
  // Set before the loop because both the reset of the block and the last read go through this
  // source.
  ts.source = sim::chunk_source(s->script_side);
  // The world leaves the slot here and is handed back by put_world at the end; in between, this
  // function alone works on it.
  auto taken = sim::take_world(*s);
  if (!taken) {
    state.SkipWithError("no world");
    return;
  }
  world::World& w = *taken;
  const BlockPos b{2, 1, 2};
  // The same request is used in each iteration. It aims at cell (7, 3, 7), the lowest middle one
  // of block (2, 1, 2).
  const endpoint::PlacementRequest request{building_tick_player(0),
                                           b.sub_node({1, 0, 1}),
                                           kBuildingTickBenchDirt,
                                           0x7FFFFFF,
                                           {1, 0, 0},
                                           std::nullopt,
                                           {}};
  for (auto _ : state) {
    state.PauseTiming();
    (void)w.apply("overworld", edit::Set{b, 0}, *ts.source);
    s->hub->give(building_tick_player(0), "player:main", std::nullopt,
                 Stack{.material = kBuildingTickBenchDirt, .units = 27});
    // The tick state outlives the iteration, so the edits noted by the last placement are dropped;
    // otherwise the list could grow with the iterations and slow the later ones.
    ts.edited.clear();
    state.ResumeTiming();
    sim::place_one(s->world_side, s->script_side, s->books, *s->hub, ts, w, request);
  }
  // Read before put_world, which moves the world out of `w`.
  const auto cells = w.block_cells("overworld", b, *ts.source);
  state.counters["placed"] = cells && (*cells)[0] == kBuildingTickBenchDirt ? 1 : 0;
  sim::put_world(*s, std::move(w));
}
BENCHMARK(BM_OnePlacement)->Unit(benchmark::kMicrosecond);

}  // namespace
