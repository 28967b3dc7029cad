#pragma once
// The tick body: one call per tick on the simulation thread. It takes the world out of its slot,
// runs the phases in their fixed order, each ending with a lap of the phase record, then the
// time of day, the save check and the reports, and puts the world back.
//
// Laps of a plain tick: edits, players, digging, placing, mods, serving, light, player hooks,
// entities, fluid, unload, saving. A save tick ends save chunks, save mod state, save entities,
// saving instead. A save runs when tick % 40 == 0, else when the last save left chunks for want
// of time, else when the save request is taken (one swap); so a request made while another
// condition holds stays set for a later tick.
//
// The world is moved, never copied: an empty slot at the start of a tick is a broken contract
// and ends the thread ("the world is put back at the end of every tick").
//
// Every lap, part and budget of the tick is read on the simulation's clock (Sim::clock); only
// mod hooks' times come from the script engine's own watch.

#include <cstdint>
#include <memory>

#include "sim/thread.hpp"
#include "sim/tick_state.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

// The tick as run_simulation takes it, on the Sim's clock. Copies share one state, so the
// std::function that holds it may be copied before the first tick.
class Ticker {
 public:
  Ticker();

  void operator()(Sim& sim, std::uint64_t tick) const;
  TickState& state() const { return *state_; }

 private:
  std::shared_ptr<TickState> state_;
};

// The tick body for run_simulation.
inline Tick tick_body() { return Ticker(); }

// ---- The schedule's own steps, for the tick and tests -------------------------------------------

// The identity registry's changes written when its lock is free and changes are pending, timed
// as "identities"; a busy lock skips the step. A failure logs "could not persist identity
// changes: {}".
void flush_identities(Sim& sim, world::World& world);

// The time of day one tick on; every 20th tick the fraction after the step is broadcast.
void advance_time_of_day(Sim& sim, std::uint64_t tick);

// Whether this tick saves: tick % 40 == 0, the carry-over flag, or the request taken.
bool save_due(Sim& sim, const TickState& state, std::uint64_t tick);

// A whole save with its laps "save chunks", "save mod state", "save entities" (the fluid save
// after it) on the Sim's clock; the caller marks "saving".
void save(Sim& sim, TickState& state, world::World& world);

}  // namespace ostrel_server::sim
