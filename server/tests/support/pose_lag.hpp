#pragma once
// How late a client holds the entities near it, in updates, for the load program: the poses the
// server published by tick (its pose trace) against what one client held by the tick each pose
// arrived in.
//
// A move in an EntityMoves stamped T carries the pose published last at or before T, whatever
// order the moves are sent in. So a client that took its last move of an entity from the update
// of tick A holds, at every tick t from A on, the pose published at A; it is right while the
// entity published nothing since, and from the first publication N after A it is t - N + 1
// updates behind. A spawn (which carries the entity as it was) and a departure have no stamp of
// their own. They came after the update before them and at or before the next one's stamp; and
// as a connection sends its player's PlayerState (whose sequence is the tick the server took
// last) before the entity messages it takes at once, they came at or after the sequence of the
// PlayerState before the last one and at or before the last one's sequence + 1. A spawn is taken
// as held from the earliest tick these allow (nor before the entity came into being), and a
// departure as ending at the latest: the lag is never understated.
//
// Example: publications at 10, 11 and 14; moves arrive stamped 10 and 13. The client is 0
// behind at 10, 1 at 11, 2 at 12 (it holds 10's pose while 11's is out), 0 at 13 (it holds
// 11's, which is still the latest: stamped 13 means published at or before 13) and 1 at 14.
//
// Each tick's sample falls in a band by where the entity stands (the pose it published last) from
// the viewer's chunk: its own chunk and the 26 around it, then nearer than 3 chunks, then the rest.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "sim/pose_trace.hpp"
#include "world/coords.hpp"

namespace ostrel_server::test {

enum class LagBand : std::uint8_t { Near = 0, Mid = 1, Far = 2 };
inline constexpr std::size_t kLagBands = 3;

// The band of an entity in chunk `at` for a viewer in chunk `viewer`.
LagBand lag_band(ostrel_core::coords::ChunkPos viewer, ostrel_core::coords::ChunkPos at);

// The moves whose stamp is a multiple of this are kept with their poses, to be checked against
// the trace.
inline constexpr std::uint64_t kCheckEvery = 100;

// What one client was told of the entities near it, in the order it was told. Not locked.
class HeldLog {
 public:
  // A PlayerState with `sequence`.
  void state(std::uint64_t sequence);
  // An EntityMoves stamped `tick` begins; `viewer` is the chunk the client's body is in.
  void stamp(std::uint64_t tick, ostrel_core::coords::ChunkPos viewer);
  // One of the moves of the last stamp.
  void moved(std::uint64_t id, ostrel_core::coords::ChunkPos chunk, const std::array<float, 3>& local);
  void spawned(std::uint64_t id);
  void departed(std::uint64_t id);

 private:
  friend class LagCount;
  enum Kind : std::uint32_t { kMove = 0, kSpawn = 1, kDepart = 2 };
  struct Stamp {
    std::uint64_t tick = 0;
    std::size_t first = 0;  // its first event: the events before it came since the stamp before
    ostrel_core::coords::ChunkPos viewer;
  };
  struct Kept {
    std::uint64_t tick = 0;
    std::uint32_t entity = 0;
    ostrel_core::coords::ChunkPos chunk;
    std::array<float, 3> local{};
  };
  std::uint32_t entity(std::uint64_t id);

  std::unordered_map<std::uint64_t, std::uint32_t> index_;  // entity id -> its number here
  std::vector<std::uint64_t> ids_;                          // by number
  std::deque<std::uint32_t> events_;                        // number << 2 | kind
  std::vector<Stamp> stamps_;
  std::vector<std::pair<std::size_t, std::uint64_t>> states_;  // (events before it, sequence)
  std::vector<Kept> kept_;
};

// The trace's records by entity: when each published, came or left, and where it stood.
class Published {
 public:
  // `records` in tick order, as the trace writes them.
  explicit Published(std::span<const ostrel_server::sim::PoseRecord> records);
  std::uint64_t last_tick() const { return last_tick_; }

 private:
  friend class LagCount;
  struct Entity {
    std::vector<ostrel_server::sim::PoseRecord> records;  // in tick order
    std::vector<std::uint64_t> appeared;                  // the ticks of its records of kind Appeared
  };
  const Entity* find(std::uint64_t id) const;
  // The first record after `tick`; none when there is none.
  static std::optional<std::uint64_t> next_after(const Entity& e, std::uint64_t tick);
  // The record in force at `tick` (the last at or before it); null before the first.
  static const ostrel_server::sim::PoseRecord* at(const Entity& e, std::uint64_t tick);

  std::unordered_map<std::uint64_t, Entity> entities_;
  std::uint64_t last_tick_ = 0;
};

// The samples of many clients, one per entity held per tick.
class LagCount {
 public:
  // Every tick from `from` to `to` (both included) at which `log`'s client held an entity.
  // REQUIRES: from <= to, and `truth` traced every tick up to `to`.
  void add(const HeldLog& log, const Published& truth, std::uint64_t from, std::uint64_t to);
  void merge(const LagCount& other);

  // Updates behind at the `p` percentile (0 < p <= 100) of the band's samples; 0 without any.
  std::uint64_t percentile(LagBand band, double p) const;
  std::uint64_t samples(LagBand band) const;
  // The band's samples `behind` updates behind.
  std::uint64_t count(LagBand band, std::uint64_t behind) const;
  // Samples of entities the trace did not know at their tick (left out of every band).
  std::uint64_t untraced() const { return untraced_; }
  // Moves kept and checked against the trace (those whose record in force at their stamp is a
  // publication), and those whose pose was not the one published last at or before their stamp.
  std::uint64_t checked() const { return checked_; }
  std::uint64_t mismatched() const { return mismatched_; }

 private:
  std::array<std::vector<std::uint64_t>, kLagBands> counts_;  // by band: samples by updates behind
  std::uint64_t untraced_ = 0;
  std::uint64_t checked_ = 0;
  std::uint64_t mismatched_ = 0;
};

}  // namespace ostrel_server::test
