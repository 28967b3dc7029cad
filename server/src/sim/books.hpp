#pragma once
// The simulation's books (`Books`): what the tick records and remembers of its own runs: the
// phase laps, the limits of its log lines, display names, the players and inventories it keeps
// apart, the lines of waiting pours, the body trace and whether a lend lost the world. Part of
// the Sim; no handle in it is shared with the script engine.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "identity/identity.hpp"
#include "inventory/slots.hpp"
#include "session/store.hpp"
#include "sim/pose_trace.hpp"
#include "sim/profiler.hpp"
#include "sim/trace.hpp"
#include "world/coords.hpp"

namespace ostrel_server::sim {

// The tick's lines that a client, a mod, a stored row or a failing disk can bring back tick
// after tick, each through the limit of what fails, on the simulation's clock.
struct TickLimits {
  explicit TickLimits(const ostrel_core::clock::Clock& clock)
      : body_reloads(clock),
        arrival_fluid(clock),
        join_chunks(clock),
        join_stacks(clock),
        leave_saves(clock),
        fluid_writes(clock),
        transfers(clock),
        entity_overflow(clock),
        whole_writes(clock),
        over_budget(clock, ostrel_core::log::Limited::KeepHeaviest{"the slowest"}),
        generation_behind(clock) {}
  ostrel_core::log::LimitedByKey body_reloads;     // by domain and chunk: a chunk a body met
  ostrel_core::log::LimitedByKey arrival_fluid;    // by domain and chunk: stored fluid of arriving chunks
  ostrel_core::log::LimitedByKey join_chunks;      // by domain and chunk: the chunk under a joiner
  ostrel_core::log::LimitedByKey join_stacks;      // by player: stored stacks not restored
  ostrel_core::log::LimitedByKey leave_saves;      // by player: the inventory saved at leave
  ostrel_core::log::LimitedByKey fluid_writes;     // by domain and chunk: soaked and washed blocks
  ostrel_core::log::LimitedByKey transfers;        // by destination domain: abandoned transfers
  ostrel_core::log::LimitedByKey entity_overflow;  // by player: a full entity queue
  ostrel_core::log::LimitedByKey whole_writes;     // by line and material: mods' writes of whole materials
  ostrel_core::log::Limited over_budget;           // ticks over 50 ms; summaries carry the slowest
  ostrel_core::log::Limited generation_behind;     // looks that find generation behind
};

// A domain and chunk as a key of a limit.
std::string chunk_key(std::string_view domain, ostrel_core::coords::ChunkPos pos);

// The traces are declared last: they go first, their last rows written and their files closed.
struct Books {
  Phases phases = Phases::start(Instant{});
  std::unique_ptr<TickLimits> limits;                                      // made with the clock at set-up
  std::map<ostrel_core::identity::PlayerUuid, std::string> display_names;  // recorded by the tick
  // Players whose stored row could not be read, sent away, by the claim of the connection sent
  // away: their row is never written over, nothing of theirs is saved.
  std::map<ostrel_core::identity::PlayerUuid, std::uint64_t> unreadable_inventories;
  // The limit of each such player's line, kept for the run so that coming back is not named anew.
  std::map<ostrel_core::identity::PlayerUuid, std::unique_ptr<ostrel_core::log::Limited>>
      unreadable_player_lines;
  // Inventories whose save at leave failed, kept until a later save writes them.
  std::map<ostrel_core::identity::PlayerUuid, ostrel_core::inventory::slots::Slots> kept_inventories;
  // Identity changes taken from the registry and not yet written (the write failed), oldest
  // first: written before anything newer.
  std::vector<ostrel_core::session::store::Changes> identity_writes;
  // The limit of the line of each poured chunk whose take-in waits for a later fluid step (the
  // database refused a read), by domain and chunk; let go once the chunk is taken in or dropped.
  std::map<std::string, std::map<ostrel_core::coords::ChunkPos, std::unique_ptr<ostrel_core::log::Limited>>,
           std::less<>>
      pour_lines;
  // The line of each pour dropped because its chunk's rows do not read, by domain and chunk.
  std::unique_ptr<ostrel_core::log::LimitedByKey> pour_drops;  // made with the clock at set-up
  std::string pour_turn;  // the domain the last take-in of pours ran out of budget in
  // Set when a lend did not give the world back: what the tick holds is a moved-from world,
  // never to be put back in the slot.
  bool world_lost = false;
  // The body trace, the Sim's alone: its last rows are written and its file closed when the Sim
  // goes. Null unless OSTREL_TRACE_SERVER is set.
  std::unique_ptr<trace::Trace> trace;
  // The published poses by tick, written after each replication. Null unless OSTREL_TRACE_POSES
  // is set.
  std::unique_ptr<PoseTrace> poses;
};

}  // namespace ostrel_server::sim
