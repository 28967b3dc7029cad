// What a save adds to its tick for the online players' inventories: 100 players joined, each
// holding 20 stacks, every row already stored. Argument 0: nothing changed (nothing is
// encoded or written). Argument 1: every inventory changed since the last save (a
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

constexpr int kInventorySaveHolders = 20;  // BM_SaveHundredOnlineInventories/2: players with a chest open

PlayerUuid inventory_save_player(int i) {
  PlayerUuid p;
  p.bytes.fill(0);
  p.bytes[0] = 7;
  p.bytes[30] = static_cast<std::uint8_t>(i >> 8);
  p.bytes[31] = static_cast<std::uint8_t>(i & 0xff);
  return p;
}

// Saves of `players` online, each with 20 stacks and a stored row; the first `holders` hold a
// chest open; `changing` of them, spread over all, gain or lose a unit between two saves (not
// timed).
void save_inventories(benchmark::State& state, int players, int changing, int holders) {
  ostrel_bench::Scratch dir;
  auto s = ostrel_bench::make_sim(dir, {"b:stone"});
  if (!s) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  std::set<PlayerUuid> online;
  std::vector<PlayerUuid> changed;
  // Claimed, not only present: a chest opens only for a player online.
  std::vector<ostrel_server::transport::endpoint::PlayerSlot> slots;
  for (int i = 0; i < players; ++i) {
    const PlayerUuid p = inventory_save_player(i);
    slots.push_back(ostrel_server::transport::endpoint::PlayerSlot::claim(s->hub, p, "p"));
    s->hub->ensure_inventory(p);
    for (int n = 0; n < 20; ++n)
      s->hub->give(p, "player:main", std::nullopt, Stack{.material = 2, .units = 64});
    if (i < holders) {
      const std::string chest = "chest" + std::to_string(i);
      s->script_side.containers->ensure(chest, 27);
      s->script_side.containers->give(chest, std::nullopt, Stack{.material = 2, .units = 640});
      if (!s->script_side.containers->open(chest, p)) {
        state.SkipWithError("could not open a chest");
        return;
      }
    }
    online.insert(p);
    if (changing != 0 && i % (players / changing) == 0) changed.push_back(p);
  }
  auto w = sim::take_world(*s);
  if (!w) {
    state.SkipWithError("the world is not in its slot");
    return;
  }
  ostrel_core::log::Limited failures;
  if (sim::save_online_inventories(*s->script_side.containers, s->books, *s->hub, online, *w, failures) !=
      static_cast<std::size_t>(players + holders)) {
    state.SkipWithError("the first save did not store every row");
    return;
  }
  const Stack one{.material = 2, .units = 1};
  std::size_t written = 0;
  bool more = true;
  for (auto _ : state) {
    if (!changed.empty()) {
      // Not timed: what players did between two saves.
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
    }
    written +=
        sim::save_online_inventories(*s->script_side.containers, s->books, *s->hub, online, *w, failures);
  }
  state.counters["written"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
  sim::put_world(*s, std::move(*w));
}

void BM_SaveHundredOnlineInventories(benchmark::State& state) {
  const int arg = static_cast<int>(state.range(0));
  save_inventories(state, 100, arg == 0 ? 0 : 100, arg == 2 ? kInventorySaveHolders : 0);
}
BENCHMARK(BM_SaveHundredOnlineInventories)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_SaveThousandOnlineInventories(benchmark::State& state) {
  save_inventories(state, 1000, static_cast<int>(state.range(0)), 0);
}
BENCHMARK(BM_SaveThousandOnlineInventories)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace
