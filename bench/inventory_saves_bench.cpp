// What a save adds to its tick for the online players' inventories: 100 players joined, each
// holding 20 stacks, every row already stored. Argument 0: nothing changed (every record encoded
// and offered, no row rewritten). Argument 1: every inventory changed since the last save (a
// unit more or less in one stack), so each of the 100 stored rows is updated in the one
// transaction. Argument 2: as 1, with 20 of the players holding a chest open, whose 20 rows are
// written with theirs.
//
// BM_SaveThousandOnlineInventories: 1000 players joined, each holding 20 stacks, every row
// stored; the argument is how many of them changed since the last save (a unit more or less).

#include <benchmark/benchmark.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log_limit.hpp"
#include "containers/containers.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "persist/sqlite.hpp"
#include "scratch.hpp"
#include "sim/player_saves.hpp"
#include "sim/setup.hpp"
#include "sim_fixture.hpp"
#include "world/world.hpp"

namespace {

namespace sim = ostrel_server::sim;
using ostrel_core::identity::PlayerUuid;
using ostrel_core::inventory::Stack;

constexpr int kInventorySavePlayers = 100;
constexpr int kInventorySaveHolders = 20;  // argument 2: players with a chest open

PlayerUuid inventory_save_player(int i) {
  PlayerUuid p;
  p.bytes.fill(0);
  p.bytes[0] = 7;
  p.bytes[31] = static_cast<std::uint8_t>(i);
  return p;
}

void BM_SaveHundredOnlineInventories(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  const bool holding = state.range(0) == 2;
  ostrel_bench::Scratch dir;
  auto s = ostrel_bench::make_sim(dir, {"b:stone"});
  if (!s) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  std::set<PlayerUuid> online;
  // Claimed, not only present: a chest opens only for a player online.
  std::vector<ostrel_server::transport::endpoint::PlayerSlot> slots;
  for (int i = 0; i < kInventorySavePlayers; ++i) {
    const PlayerUuid p = inventory_save_player(i);
    slots.push_back(ostrel_server::transport::endpoint::PlayerSlot::claim(s->hub, p, "p"));
    s->hub->ensure_inventory(p);
    for (int n = 0; n < 20; ++n)
      s->hub->give(p, "player:main", std::nullopt, Stack{.material = 2, .units = 64});
    if (holding && i < kInventorySaveHolders) {
      const std::string chest = "chest" + std::to_string(i);
      s->containers->ensure(chest, 27);
      s->containers->give(chest, std::nullopt, Stack{.material = 2, .units = 640});
      if (!s->containers->open(chest, p)) {
        state.SkipWithError("could not open a chest");
        return;
      }
    }
    online.insert(p);
  }
  auto w = sim::take_world(*s);
  if (!w) {
    state.SkipWithError("the world is not in its slot");
    return;
  }
  ostrel_core::log::Limited failures;
  const std::size_t stored = kInventorySavePlayers + (holding ? kInventorySaveHolders : 0);
  if (sim::save_online_inventories(*s, online, *w, failures) != stored) {
    state.SkipWithError("the first save did not store every row");
    return;
  }
  const Stack one{.material = 2, .units = 1};
  std::size_t written = 0;
  bool more = true;
  for (auto _ : state) {
    if (changed) {
      // Not timed: what players did between two saves.
      state.PauseTiming();
      for (const PlayerUuid& p : online) {
        if (more) {
          s->hub->give(p, "player:main", std::nullopt, one);
        } else {
          s->hub->take(p, "player:main", std::nullopt, one, 1);
        }
      }
      more = !more;
      state.ResumeTiming();
    }
    written += sim::save_online_inventories(*s, online, *w, failures);
  }
  state.counters["written"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
  sim::put_world(*s, std::move(*w));
}
BENCHMARK(BM_SaveHundredOnlineInventories)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

constexpr int kCrowdSavePlayers = 1000;

PlayerUuid crowd_save_player(int i) {
  PlayerUuid p;
  p.bytes.fill(0);
  p.bytes[0] = 8;
  p.bytes[30] = static_cast<std::uint8_t>(i >> 8);
  p.bytes[31] = static_cast<std::uint8_t>(i & 0xff);
  return p;
}

void BM_SaveThousandOnlineInventories(benchmark::State& state) {
  const int changing = static_cast<int>(state.range(0));
  ostrel_bench::Scratch dir;
  auto s = ostrel_bench::make_sim(dir, {"b:stone"});
  if (!s) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  std::set<PlayerUuid> online;
  std::vector<PlayerUuid> changed;
  for (int i = 0; i < kCrowdSavePlayers; ++i) {
    const PlayerUuid p = crowd_save_player(i);
    s->hub->add_player(p, {0, 1, 0});
    s->hub->ensure_inventory(p);
    for (int n = 0; n < 20; ++n)
      s->hub->give(p, "player:main", std::nullopt, Stack{.material = 2, .units = 64});
    online.insert(p);
    // Spread over the crowd, not its first few.
    if (changing != 0 && i % (kCrowdSavePlayers / changing) == 0) changed.push_back(p);
  }
  auto w = sim::take_world(*s);
  if (!w) {
    state.SkipWithError("the world is not in its slot");
    return;
  }
  ostrel_core::log::Limited failures;
  if (sim::save_online_inventories(*s, online, *w, failures) != kCrowdSavePlayers) {
    state.SkipWithError("the first save did not store every row");
    return;
  }
  const Stack one{.material = 2, .units = 1};
  std::size_t written = 0;
  bool more = true;
  for (auto _ : state) {
    state.PauseTiming();
    for (const PlayerUuid& p : changed) {
      if (more) {
        s->hub->give(p, "player:main", std::nullopt, one);
      } else {
        s->hub->take(p, "player:main", std::nullopt, one, 1);
      }
    }
    more = !more;
    state.ResumeTiming();
    written += sim::save_online_inventories(*s, online, *w, failures);
  }
  state.counters["written"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
  sim::put_world(*s, std::move(*w));
}
BENCHMARK(BM_SaveThousandOnlineInventories)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace
