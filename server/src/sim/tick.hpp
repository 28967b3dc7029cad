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

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/joins.hpp"
#include "sim/profiler.hpp"
#include "sim/thread.hpp"
#include "sim/tick_close.hpp"
#include "world/coords.hpp"
#include "worldgen/lag.hpp"

namespace ostrel_core::phys::voxels {
struct Terrain;
}

namespace ostrel_server::handle {
struct Parked;
}

namespace ostrel_server::world {
class World;
class Generator;
}  // namespace ostrel_server::world

namespace ostrel_server::sim {

inline constexpr std::uint64_t kTicksBetweenSaves = 40;
inline constexpr std::uint64_t kTimeBroadcastEvery = 20;
inline constexpr Nanos kChunkSaveBudget = std::chrono::milliseconds(8);

// What chunk serving counted in one tick, for the over-budget report.
struct ServingOutcome {
  std::uint64_t chunks = 0;
  std::uint64_t summaries = 0;
  std::uint64_t deferred = 0;
  std::uint64_t dark_for_free = 0;
  std::uint64_t to_workers = 0;
  std::uint64_t back = 0;
  std::uint64_t waiting = 0;
  Nanos gen{};
  Nanos light{};
  Nanos relight{};
  Nanos broadcast{};
  Nanos locks{};
  Nanos fluid_load{};

  // Any of the counts but `waiting` is not 0.
  bool counted() const;
  // "{} chunks, {} summaries, {} deferred; gen {:.1}ms, light ..., {} waiting".
  std::string line() const;
};

// One block written this tick, with the domain it was written in.
struct EditedBlock {
  std::string domain;
  ostrel_core::coords::BlockPos pos;
  friend bool operator==(const EditedBlock&, const EditedBlock&) = default;
};

// What the tick keeps from one tick to the next, and what one tick builds for its phases.
struct TickState {
  bool carry_over = false;  // the last save left chunks behind for want of time
  MinuteWatch minute;
  std::unique_ptr<world::Generator> source;  // the chunk source over the thread's script host
  std::vector<EditedBlock> edited;           // the blocks this tick wrote, in order; emptied at its start
  ServingOutcome serving;                    // this tick's, emptied at its end
  std::unique_ptr<handle::Parked> parked;    // chunk requests waiting for generation, never null
  worldgen::Lag lag;                         // the generation backlog watch
  Roster roster;                             // players known across ticks, this tick's joins
  std::shared_ptr<const ostrel_core::phys::voxels::Terrain> terrain;  // what bodies walk through, made once
  std::optional<ostrel_core::coords::ChunkPos> random_tick_last;  // where the last random-tick pass stopped
  // Chunks to unload, front first: rebuilt every 20th tick, drained by at most 32 a tick.
  std::deque<std::pair<std::string, ostrel_core::coords::ChunkPos>> unload_queue;

  TickState();
  ~TickState();
  TickState(TickState&&) noexcept;
  TickState& operator=(TickState&&) noexcept;
};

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

// ---- Steps, for the tick, the shutdown flush and tests -------------------------------------------

// The chunk source over the thread's script host (defaults throughout without one).
std::unique_ptr<world::Generator> chunk_source(Sim& sim);

// The tick's chunk serving on the Sim's clock, its parts in the phase record, and every 20th
// tick with a pool the generation backlog look.
void serve_chunks(Sim& sim, TickState& state, world::World& world, std::uint64_t tick);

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

// The stored entities of changed chunks that were never taken in, taken in before a save of
// entities, so that a save never replaces stored rows with only the live entities. A chunk the
// world does not hold is frozen right away; its entities are answered for the caller to write.
// A chunk whose stored entities cannot be read stays as it is.
std::vector<ent::ChunkEntities> take_in_unloaded_entities(Sim& sim, world::World& world);

// Changed entities (with `frozen`) and changed fluid written; what a failing domain did not write
// is marked changed again for the next save.
void save_entities(Sim& sim, world::World& world, std::vector<ent::ChunkEntities> frozen);
void save_fluid(Sim& sim, world::World& world);

}  // namespace ostrel_server::sim
