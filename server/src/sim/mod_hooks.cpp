/*
 * Runs mod hooks inside a tick and books the time they take. open_mod_tick and close_mod_tick
 * bracket the tick's ledger; between them the hooks run with the world lent, and end_phase ranks
 * the engine's timings for its phase and then clears them, so the next phase starts from zero.
 * Without a script engine the engine calls are skipped, though end_phase still marks its phase.
 * Faults come back as values and are logged, so one mod's failure does not stop the hooks that
 * follow.
 */
#include "sim/mod_hooks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "hub/parts.hpp"
#include "hub/presence.hpp"
#include "sim/books.hpp"
#include "sim/random_ticks.hpp"
#include "sim/reach.hpp"
#include "sim/script_side.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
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

// Logs one line per faulted mod; an outcome without faults logs nothing.
void log_disabled(std::string_view after, const vm::HookOutcome& outcome) {
  for (const auto& fault : outcome.faulted) log_disabled(after, fault.mod_id, fault.error.message());
}

}  // namespace

void run_mod_hooks(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
                   world::World& world, std::uint64_t tick) {
  // Gathered before the engine check, so state.random_tick_last is handed over on each call,
  // engine or not.
  const auto entries = random_tick_entries(world, world_side.random_tick, tick, state.random_tick_last);
  if (!script_side.script) return;
  auto& vm = script_side.script->vm();
  lend_world(world_side, books, world, [&] {
    for (const auto& entry : entries) log_disabled("a random_tick", vm.random_tick(entry));
    for (const auto& [name, player] : state.roster.joins) {
      log_disabled("an on_player_join", vm.player_join({player, name}));
    }
    // Unheard moves cost neither the players lock nor an event.
    if (!state.roster.moves.empty() && vm.hears_player_moves()) {
      for (const auto& move : state.roster.moves) {
        if (!transport::endpoint::presence_of(hub).player_chunk(move.player)) continue;
        log_disabled("an on_player_move", vm.player_move(move));
      }
    }
    for (const auto& e : state.source->tick(1)) log_disabled("a tick", e.mod_id(), e.message());
  });
}

void charge_mod_hooks(ScriptSide& script_side, Books& books, std::string_view phase) {
  if (!script_side.script) return;
  auto& vm = script_side.script->vm();
  auto& ranks = script_side.hook_ranks;
  // The list lives in script_side and clear keeps its capacity, so ranking stops allocating once
  // it has grown.
  ranks.clear();
  for (const auto& t : vm.hook_times()) {
    if (t.calls > 0 && t.time > Nanos::zero()) ranks.push_back(&t);
  }
  // Only the front n places need order: with 10 timed entries 3 are sorted, with 2 just those 2.
  const std::size_t n = std::min(ranks.size(), kSlowestHooks);
  std::partial_sort(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(n), ranks.end(),
                    [](const auto* a, const auto* b) { return a->time > b->time; });
  for (std::size_t i = 0; i < n; ++i) {
    const auto& t = *ranks[i];
    fmt::memory_buffer name;  // on the stack: a mod id and a hook name fit its inline room
    fmt::format_to(std::back_inserter(name), "{} {}", t.mod_id, t.hook);
    // lasting_name is needed because the buffer behind the view dies at the end of this pass.
    books.phases.add_part(phase, lasting_name(std::string_view(name.data(), name.size())), t.time, true);
  }
  ranks.clear();  // views into the engine's records, which its next entry may move
  vm.clear_hook_times();
}

void drop_mod_hook_times(ScriptSide& script_side) {
  if (script_side.script) script_side.script->vm().clear_hook_times();
}

void open_mod_tick(ScriptSide& script_side) {
  if (script_side.script) script_side.script->vm().open_tick();
}

void close_mod_tick(ScriptSide& script_side) {
  if (script_side.script) (void)script_side.script->vm().close_tick();  // the engine logs what it disabled
}

void end_phase(ScriptSide& script_side, Books& books, const ostrel_core::clock::Clock& clock,
               std::string_view phase) {
  // Charged before the clock is read, so the cost of ranking falls inside this phase.
  charge_mod_hooks(script_side, books, phase);
  books.phases.mark(phase, clock.now());
}

}  // namespace ostrel_server::sim
