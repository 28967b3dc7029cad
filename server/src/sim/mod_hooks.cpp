#include "sim/mod_hooks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "hub/parts.hpp"
#include "hub/presence.hpp"
#include "sim/random_ticks.hpp"
#include "sim/reach.hpp"
#include "sim/setup.hpp"
#include "sim/tick_state.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace vm = ostrel_core::script::vm;

void log_disabled(std::string_view after, std::string_view mod_id, const std::string& error) {
  OSTREL_ERROR(kHandleTarget, fmt::format("mod disabled after {} failure: {}", after, error),
               log::text("mod_id", mod_id));
}

void log_disabled(std::string_view after, const vm::HookOutcome& outcome) {
  for (const auto& fault : outcome.faulted) log_disabled(after, fault.mod_id, fault.error.message());
}

}  // namespace

void run_mod_hooks(Sim& sim, TickState& state, world::World& world, std::uint64_t tick) {
  const auto entries = random_tick_entries(world, sim.random_tick, tick, state.random_tick_last);
  if (!sim.script) return;
  auto& vm = sim.script->vm();
  (void)vm.take_hook_times();  // what ran before the phase is another phase's
  lend_world(sim, world, [&] {
    for (const auto& entry : entries) log_disabled("a random_tick", vm.random_tick(entry));
    for (const auto& [name, player] : state.roster.joins) {
      log_disabled("an on_player_join", vm.player_join({player, name}));
    }
    for (const auto& move : state.roster.moves) {
      if (!transport::endpoint::presence_of(*sim.hub).player_chunk(move.player)) continue;
      log_disabled("an on_player_move", vm.player_move(move));
    }
    for (const auto& e : state.source->tick(1)) log_disabled("a tick", e.mod_id(), e.message());
  });
}

void charge_mod_hooks(Sim& sim) {
  if (!sim.script) return;
  auto times = sim.script->vm().take_hook_times();
  const std::size_t n = std::min(times.size(), kSlowestHooks);
  std::partial_sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n), times.end(),
                    [](const auto& a, const auto& b) { return a.time > b.time; });
  for (std::size_t i = 0; i < n; ++i) {
    const auto& t = times[i];
    sim.phases.add_part("mods", lasting_name(fmt::format("{} {}", t.mod_id, t.hook)), t.time, true);
  }
}

}  // namespace ostrel_server::sim
