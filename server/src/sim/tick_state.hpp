#pragma once
// What the tick's phases share: the state the tick keeps from one tick to the next and builds
// for its phases (`TickState`), and the records in it that more than one phase reads. Apart
// from the tick's schedule (tick.hpp), which sits on every phase: a phase includes this header,
// never the schedule.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "entities/mount.hpp"
#include "identity/identity.hpp"
#include "movement/ent/replicate.hpp"
#include "script/vm.hpp"
#include "sim/profiler.hpp"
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
class Generator;
}  // namespace ostrel_server::world

namespace ostrel_server::sim {

struct ScriptSide;

using ostrel_core::identity::PlayerUuid;

inline constexpr std::uint64_t kTicksBetweenSaves = 40;
inline constexpr std::uint64_t kTimeBroadcastEvery = 20;
inline constexpr Nanos kChunkSaveBudget = std::chrono::milliseconds(8);

// What the bodies phase keeps of a body beyond its record.
struct BodyMotion {
  float submerged = 0.0f;  // 0..=1
  float fell = 0.0f;       // the landing fall, blocks; non-zero only on the landing tick
  float falling = 0.0f;    // cells fallen since the body last stood
  std::uint8_t pose = 0;
  std::uint8_t jump_cooldown = 0;
  std::optional<std::array<std::int32_t, 3>> feet;  // the feet block last reported
};

// Room for one encoded move: the longest (every number at its widest) takes 55 bytes.
inline constexpr std::size_t kMoveRecordRoom = 64;

// The bytes of each entity's spawn and move as this tick sends them, by slot; kept from tick to
// tick for their room only.
struct EncodedEntities {
  std::uint64_t tick = 0;  // the tick they were encoded for
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> spawn;  // slot -> offset + 1 into bytes; 0: not encoded
  std::vector<std::uint32_t> spawn_size;
  // Moves, encoded on the fan-out's threads: a slot's state is claimed by the one thread that
  // writes its room, then published; a thread that finds it claimed encodes a copy of its own.
  std::vector<std::atomic<std::uint8_t>> move_state;
  struct alignas(kMoveRecordRoom) MoveRoom {
    std::array<std::uint8_t, kMoveRecordRoom> bytes;
  };
  std::vector<MoveRoom> move;
  std::vector<std::uint8_t> move_size;
};

// Who is known across ticks, and this tick's joins and dismounts for the hooks later in it.
struct Roster {
  std::set<PlayerUuid> known;  // joining steps ran, leaving steps not yet
  mount::Rides rides;
  std::map<PlayerUuid, BodyMotion> motion;                // by the bodies phase
  std::vector<std::pair<std::string, PlayerUuid>> joins;  // (display name, id), this tick's
  std::vector<mount::DismountEvent> dismounts;            // this tick's
  std::vector<ostrel_core::script::vm::MoveEvent> moves;  // this tick's
  // What each present player's client was sent of the entities near it (in player order, side
  // by side: replication goes through them all every tick), the entities as replication last
  // took them, the trackers' working lists by fan-out worker (each thread's trackers work in its
  // own), and the bytes of this tick's spawns and moves.
  std::vector<std::pair<PlayerUuid, std::unique_ptr<ostrel_core::ent::replicate::Tracker>>> trackers;
  ostrel_core::ent::replicate::Scene scene;
  std::vector<ostrel_core::ent::replicate::Scratch> scratch;
  EncodedEntities encoded;
};

// What chunk serving counted in one tick, for the over-budget report.
struct ServingOutcome {
  std::uint64_t chunks = 0;
  std::uint64_t summaries = 0;
  std::uint64_t reused = 0;  // of both, copies of an answer made earlier in the call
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

// The chunk source over the thread's script host (defaults throughout without one).
std::unique_ptr<world::Generator> chunk_source(ScriptSide& script_side);

}  // namespace ostrel_server::sim
