#pragma once
// Chunk request serving, once a tick on the simulation thread: the generation pool's finished
// results answer the requests parked on them, then new requests, in the hub's serving order,
// are answered from the world, parked on a generation job, or generated on the tick. Every
// request ends the call answered (empty when it cannot be served), parked, or back at the front
// of the hub's queue. The call stops answering once the projected time on the given clock (the simulation's)
// passes 30 ms; the first answer is never held back. A chunk asked for again within the call is
// given a copy of the answer made for it first.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "fluid/ponds.hpp"
#include "hub/records.hpp"
#include "light/lights.hpp"
#include "sim/parked.hpp"
#include "sim/profiler.hpp"
#include "sim/tick_state.hpp"
#include "world/coords.hpp"
#include "world/world_source.hpp"
#include "worldgen/pool.hpp"

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::handle {

using Hub = transport::endpoint::Shared;
using ChunkRequest = transport::endpoint::ChunkRequest;
using ostrel_core::coords::ChunkPos;
using ServeStats = sim::ServingOutcome;
using ostrel_core::clock::Clock;

inline constexpr sim::Nanos kServeBudget = std::chrono::milliseconds(30);
inline constexpr std::size_t kServeSlice = 32;  // requests taken from the hub at a time

// The generation pool as serving uses it; tests give their own.
class GenPool {
 public:
  virtual ~GenPool() = default;
  virtual bool all_stopped() const = 0;
  virtual void fault(std::span<const std::string> mod_ids) = 0;
  virtual std::vector<worldgen::Done> finished() = 0;
  virtual bool is_generating(std::string_view domain, ChunkPos pos) const = 0;
  virtual bool submit(std::string_view domain, ChunkPos pos, std::uint64_t seed) = 0;
};

// The real pool behind GenPool.
class PoolRef final : public GenPool {
 public:
  explicit PoolRef(worldgen::Pool& pool) : pool_(&pool) {}
  bool all_stopped() const override { return pool_->all_stopped(); }
  void fault(std::span<const std::string> mod_ids) override { pool_->fault(mod_ids); }
  std::vector<worldgen::Done> finished() override { return pool_->finished(); }
  bool is_generating(std::string_view domain, ChunkPos pos) const override {
    return pool_->is_generating(domain, pos);
  }
  bool submit(std::string_view domain, ChunkPos pos, std::uint64_t seed) override {
    return pool_->submit(domain, pos, seed);
  }

 private:
  worldgen::Pool* pool_;
};

// One tick's serving; `pool` is none when terrain generates on the tick.
void serve_chunk_requests(ServeStats& stats, Hub& hub, world::World& world, world::ChunkSource& source,
                          light::LightsLock& lights, fluid::PondsLock& ponds, GenPool* pool, Parked& parked,
                          const Clock& clock);

// Broadcasts the light of each position in `chunks` that `lighting` holds a layer for,
// ascending, each keyed by its chunk: it reaches the domain's players that hold that chunk.
void broadcast_light(Hub& hub, std::string_view domain, const light::Lighting& lighting,
                     const std::set<ChunkPos>& chunks);

// Broadcasts the light of every chunk `lights` has to send (Lights::to_send), once each, as it
// is now. REQUIRES: the lighting lock is held for writing.
void send_changed_light(Hub& hub, light::Lights& lights);

// Whether a chunk is known dark without light data: one whole block value throughout, not air,
// neither passing light nor emitting.
bool known_dark(const light::Lighting& lighting, const ostrel_core::chunk::Chunk& chunk);

}  // namespace ostrel_server::handle

namespace ostrel_server::sim {

using Hub = transport::endpoint::Shared;

struct Books;
struct WorldSide;

// The tick's chunk serving on the simulation's clock, its parts in the phase record, and every
// 20th tick with a pool (`generation`, null without one) the generation backlog look.
void serve_chunks(WorldSide& world_side, Books& books, Hub& hub, worldgen::Pool* generation,
                  const ostrel_core::clock::Clock& clock, TickState& state, world::World& world,
                  std::uint64_t tick);

}  // namespace ostrel_server::sim
