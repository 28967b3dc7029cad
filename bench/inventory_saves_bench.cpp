// What a save adds to its tick for the online players' inventories: 100 players joined, each
// holding 20 stacks; argument 1 writes all 100 (no stored row, as if each had changed), argument
// 0 finds every stored row equal (every record encoded and offered, no row rewritten).

#include <benchmark/benchmark.h>

#include <optional>
#include <set>

#include "base/log_limit.hpp"
#include "hub/hub.hpp"
#include "persist/sqlite.hpp"
#include "scratch.hpp"
#include "sim/player_saves.hpp"
#include "sim/setup.hpp"
#include "sim_fixture.hpp"
#include "world/world.hpp"

namespace {

namespace sim = ostrel_server::sim;
using ostrel_core::identity::PlayerUuid;

constexpr int kInventorySavePlayers = 100;

PlayerUuid inventory_save_player(int i) {
  PlayerUuid p;
  p.bytes.fill(0);
  p.bytes[0] = 7;
  p.bytes[31] = static_cast<std::uint8_t>(i);
  return p;
}

void BM_SaveHundredOnlineInventories(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  ostrel_bench::Scratch dir;
  auto s = ostrel_bench::make_sim(dir, {"b:stone"});
  auto w = s ? sim::take_world(*s) : std::nullopt;
  if (!w) {
    state.SkipWithError("could not set up the simulation");
    return;
  }
  std::set<PlayerUuid> online;
  for (int i = 0; i < kInventorySavePlayers; ++i) {
    const PlayerUuid p = inventory_save_player(i);
    s->hub->add_player(p, {0, 1, 0});
    s->hub->ensure_inventory(p);
    for (int n = 0; n < 20; ++n) {
      s->hub->give(p, "player:main", std::nullopt, ostrel_core::inventory::Stack{.material = 2, .units = 64});
    }
    online.insert(p);
  }
  ostrel_core::log::Limited failures;
  if (sim::save_online_inventories(*s, online, *w, failures) != kInventorySavePlayers) {
    state.SkipWithError("the first save did not write every inventory");
    return;
  }
  std::size_t written = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      if (!w->db().connection().exec("DELETE FROM players")) state.SkipWithError("could not empty players");
      state.ResumeTiming();
    }
    written += sim::save_online_inventories(*s, online, *w, failures);
  }
  state.counters["written"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
  sim::put_world(*s, std::move(*w));
}
BENCHMARK(BM_SaveHundredOnlineInventories)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
