#include "sim/serving.hpp"

#include <fmt/format.h>

#include <iterator>
#include <stdexcept>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "fluid/codec.hpp"
#include "hub/hub.hpp"
#include "light/codec.hpp"
#include "light/glowing.hpp"
#include "proto/server.hpp"
#include "sim/setup.hpp"
#include "world/world.hpp"
#include "worldgen/lag.hpp"

namespace ostrel_server::handle {
namespace {

namespace log = ostrel_core::log;
using sim::Instant;
using sim::Nanos;
using transport::endpoint::Served;

constexpr std::string_view kServingTarget = "ostrel_server::handle";

void answer(ChunkRequest& request, std::optional<Served> served) {
  // A connection that has gone drops the answer.
  [[maybe_unused]] auto unsent = std::move(request.reply).send(std::move(served));
}

Served summary_served(std::vector<std::uint8_t> bytes) {
  Served s;
  s.bytes = std::move(bytes);
  s.tint = world::kDefaultTint;
  return s;
}

void summary_failed(const ChunkRequest& r, const ostrel_core::persist::WorldError& e) {
  OSTREL_DEBUG(kServingTarget, fmt::format("could not summarise: {}", ostrel_core::report(e)),
               log::value("pos", r.pos), log::value("level", static_cast<unsigned>(*r.level)));
}

// The serving call's clock and budget.
class Budget {
 public:
  Budget(const Clock& clock, ServeStats& stats) : clock_(clock), stats_(stats), start_(clock.now()) {}

  // Whether the projected end of one more answer passes the budget; never before the first.
  bool over() const {
    const std::uint64_t n = stats_.chunks + stats_.summaries;
    if (n == 0) return false;
    const Nanos per = (stats_.gen + stats_.light) / static_cast<Nanos::rep>(n);
    return (clock_.now() - start_) + per >= kServeBudget;
  }

 private:
  const Clock& clock_;
  ServeStats& stats_;
  Instant start_;
};

// Brings the chunk's stored fluid into the domain's fluid state when it does not know the
// chunk yet. REQUIRES: the fluid lock is held for writing. The error when the read failed.
std::expected<void, world::WorldError> take_in_fluid(fluid::Ponds& ponds, world::World& world,
                                                     std::string_view domain, ChunkPos pos) {
  fluid::Fluidics& state = ponds.of(domain);
  if (state.is_loaded(pos)) return {};
  auto stored = world.load_fluid(domain, pos);
  if (!stored) {
    OSTREL_DEBUG(kServingTarget,
                 fmt::format("could not load a chunk's fluid: {}", ostrel_core::report(stored.error())),
                 log::value("pos", pos));
    return std::unexpected(std::move(stored.error()));
  }
  state.chunk_loaded(pos, stored->value_or(world::FluidLayer()), domain, world);
  return {};
}

void requeue_from(Hub& hub, std::vector<ChunkRequest>& batch, std::size_t from, ServeStats& stats) {
  std::vector<ChunkRequest> back(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                                 std::make_move_iterator(batch.end()));
  stats.deferred = back.size();
  hub.requeue_chunk_requests(std::move(back));
}

void park(Parked& parked, ChunkRequest request, ServeStats& stats) {
  auto key = std::make_pair(request.domain, request.pos);
  parked.requests[std::move(key)].push_back(std::move(request));
  ++stats.to_workers;
}

// A summary on the tick: stored, built from the stored chunk, or generated now.
void summary_on_tick(world::World& world, world::ChunkSource& source, ChunkRequest& request,
                     ServeStats& stats, const Clock& clock) {
  const Instant t0 = clock.now();
  auto got = world.summary(request.domain, *request.level, request.pos, source);
  stats.gen += clock.now() - t0;
  ++stats.summaries;
  if (!got) {
    summary_failed(request, got.error());
    answer(request, std::nullopt);
    return;
  }
  answer(request, summary_served(std::move(*got)));
}

void deal_with_result(Hub& hub, world::World& world, world::ChunkSource& source, light::LightsLock& lights,
                      fluid::PondsLock& ponds, GenPool* pool, Parked& parked, worldgen::Done done,
                      ServeStats& stats, const Clock& clock) {
  for (const auto& mod : done.newly_faulted) source.fault(mod);
  if (pool && !done.newly_faulted.empty()) pool->fault(done.newly_faulted);

  std::vector<ChunkRequest> waiting;
  if (auto it = parked.requests.find(std::make_pair(done.domain, done.pos)); it != parked.requests.end()) {
    waiting = std::move(it->second);
    parked.requests.erase(it);
  }
  ++stats.back;

  bool full = false;
  for (const auto& r : waiting) full = full || !r.level;
  if (full) {
    const Instant t0 = clock.now();
    auto adopted =
        world.adopt_generated(done.domain, done.pos, std::move(done.chunk), done.fluid, done.stand_in);
    stats.gen += clock.now() - t0;
    if (!adopted) {
      OSTREL_DEBUG(kServingTarget,
                   fmt::format("could not adopt a generated chunk: {}", ostrel_core::report(adopted.error())),
                   log::value("pos", done.pos));
    }
  }
  const Known known{done.tint, done.fog};
  for (auto& r : waiting) {
    if (!r.level) {
      serve_one_chunk(hub, world, source, lights, ponds, std::move(r), known, stats, clock);
      ++stats.chunks;
      continue;
    }
    ++stats.summaries;
    if (done.stand_in) {
      // A failed generation's stand-in is never stored, nor its summaries.
      answer(r, std::nullopt);
      continue;
    }
    const Instant t0 = clock.now();
    auto got = world.adopt_summaries(r.domain, *r.level, r.pos, done.chain);
    stats.gen += clock.now() - t0;
    if (!got) {
      summary_failed(r, got.error());
      answer(r, std::nullopt);
    } else {
      answer(r, summary_served(std::move(*got)));
    }
  }
}

bool is_damaged_row(const world::WorldError& e) {
  using ostrel_core::persist::WorldErrorKind;
  return e.kind == WorldErrorKind::Fluid || e.kind == WorldErrorKind::FluidId;
}

// A chunk whose stored rows could not be read (the world logged it) is answered with its unsaved
// air stand-in, dry and unlit, so that no stream waits on it. Nothing of it enters the world,
// the fluid state or the light.
void serve_damaged_stand_in(world::World& world, world::ChunkSource& source, ChunkRequest& request,
                            const std::optional<Known>& known) {
  auto blob = world.db().encode(request.domain, request.pos, world::World::damaged_stand_in(request.pos));
  if (!blob) {
    answer(request, std::nullopt);
    return;
  }
  Served served;
  served.bytes = std::move(*blob);
  served.fluid = ostrel_core::fluid::codec::encode(world::FluidLayer());
  served.tint = known ? known->tint : source.tint(request.domain, request.pos, world.seed());
  served.fog = known ? known->fog : source.fog(request.domain, request.pos, world.seed());
  answer(request, std::move(served));
}

}  // namespace

std::size_t Parked::waiting_requests() const {
  std::size_t n = 0;
  for (const auto& [key, list] : requests) n += list.size();
  return n;
}

bool known_dark(const light::Lighting& lighting, const ostrel_core::chunk::Chunk& chunk) {
  return lighting.solid_dark(&chunk);
}

void broadcast_light(Hub& hub, std::string_view domain, const light::Lighting& lighting,
                     const std::set<ChunkPos>& chunks) {
  for (const ChunkPos pos : chunks) {
    const auto* layer = lighting.layer(pos);
    if (!layer) continue;
    hub.broadcast_in(domain,
                     ostrel_core::proto::server::ChunkLight{pos, ostrel_core::light::codec::encode(*layer)});
  }
}

void send_changed_light(Hub& hub, light::Lights& lights) {
  for (const auto& [domain, chunks] : lights.take_to_send()) {
    if (const light::Lighting* lighting = lights.find(domain))
      broadcast_light(hub, domain, *lighting, chunks);
  }
}

void serve_one_chunk(Hub& hub, world::World& world, world::ChunkSource& source, light::LightsLock& lights,
                     fluid::PondsLock& ponds, ChunkRequest request, const std::optional<Known>& known,
                     ServeStats& stats, const Clock& clock) {
  const std::string& domain = request.domain;
  const ChunkPos pos = request.pos;
  Served served;
  // Broadcasts about the chunk sent before this are older than the answer.
  served.mark = hub.broadcasts_sent();

  // S1, S2: the chunk, copied.
  const Instant t0 = clock.now();
  auto got = world.chunk(domain, pos, source);
  if (!got && world.is_damaged(domain, pos)) {
    stats.gen += clock.now() - t0;
    serve_damaged_stand_in(world, source, request, known);
    return;
  }
  if (!got) {
    OSTREL_DEBUG(kServingTarget, fmt::format("could not load chunk: {}", ostrel_core::report(got.error())),
                 log::value("pos", pos));
    stats.gen += clock.now() - t0;
    answer(request, std::nullopt);
    return;
  }
  const ostrel_core::chunk::Chunk copy = **got;

  // S3: dark without light data.
  if (auto l = lights.read()) {
    if (const light::Lighting* lighting = (*l)->find(domain)) served.solid = known_dark(*lighting, copy);
  }

  // S4: the blob.
  auto blob = world.db().encode(domain, pos, copy);
  stats.gen += clock.now() - t0;
  if (!blob) {
    OSTREL_DEBUG(kServingTarget, fmt::format("could not encode chunk: {}", ostrel_core::report(blob.error())),
                 log::value("pos", pos));
    answer(request, std::nullopt);
    return;
  }
  served.bytes = std::move(*blob);
  const Instant t1 = clock.now();

  // S5: the chunk's stored fluid into the fluid state.
  {
    const Instant wait = clock.now();
    auto p = ponds.write();
    const Instant held = clock.now();
    stats.locks += held - wait;
    std::expected<void, world::WorldError> taken;
    if (p) taken = take_in_fluid(**p, world, domain, pos);
    stats.fluid_load += clock.now() - held;
    // A fluid row that does not read makes the chunk a damaged one, unless it holds changes.
    if (!taken && is_damaged_row(taken.error()) && world.set_aside_damaged(domain, pos, taken.error())) {
      p.reset();
      serve_damaged_stand_in(world, source, request, known);
      return;
    }
  }

  // S6, S7: light, and the light of what the arrival relit.
  {
    const Instant wait = clock.now();
    auto l = lights.write();
    auto p = ponds.read();
    const Instant t2 = clock.now();
    stats.locks += t2 - wait;
    if (l && p) {
      light::Lighting& lighting = (*l)->of(domain);
      if (!lighting.layer(pos)) {
        const light::Dry dry;
        const fluid::Fluidics* wet = (*p)->find(domain);
        const light::Glowing& glow = wet ? static_cast<const light::Glowing&>(*wet) : dry;
        const std::uint64_t before = lighting.skipped_solid();
        std::set<ChunkPos> changed = lighting.chunk_loaded_with_fluid(domain, world, pos, glow);
        stats.dark_for_free += lighting.skipped_solid() - before;
        // The chunk's own light goes to its requester with the answer; the neighbours it relit go
        // to their holders once the tick's light is sent.
        changed.erase(pos);
        (*l)->to_send(domain, changed);
      }
      const Instant t3 = clock.now();
      stats.relight += t3 - t2;
      if (const auto* layer = lighting.layer(pos)) served.light = ostrel_core::light::codec::encode(*layer);
      stats.broadcast += clock.now() - t3;
    }
    p.reset();
    stats.light += clock.now() - t1;
  }

  // S8: the fluid layer for the answer. A chunk whose stored fluid could not be read is never
  // sent dry: the client asks again.
  {
    auto p = ponds.write();
    if (!p || !take_in_fluid(**p, world, domain, pos)) {
      answer(request, std::nullopt);
      return;
    }
    const fluid::Fluidics* state = (*p)->find(domain);
    const world::FluidLayer* layer = state ? state->layer(pos) : nullptr;
    served.fluid = ostrel_core::fluid::codec::encode(layer ? *layer : world::FluidLayer());
  }

  // S9: tint and fog.
  if (known) {
    served.tint = known->tint;
    served.fog = known->fog;
  } else {
    const Instant t = clock.now();
    served.tint = source.tint(domain, pos, world.seed());
    served.fog = source.fog(domain, pos, world.seed());
    stats.gen += clock.now() - t;
  }

  // S10.
  answer(request, std::move(served));
}

void serve_chunk_requests(ServeStats& stats, Hub& hub, world::World& world, world::ChunkSource& source,
                          light::LightsLock& lights, fluid::PondsLock& ponds, GenPool* pool, Parked& parked,
                          const Clock& clock) {
  stats = {};
  const Budget budget(clock, stats);

  // 1. The pool's faults and finished results; a pool whose workers all ended is used no more.
  if (pool && pool->all_stopped()) {
    std::vector<ChunkRequest> back;
    for (auto& [key, list] : parked.requests) {
      for (auto& r : list) back.push_back(std::move(r));
    }
    parked.requests.clear();
    hub.requeue_chunk_requests(std::move(back));
    pool = nullptr;
  }
  if (pool) {
    const std::vector<std::string> faulted = source.faulted();
    pool->fault(faulted);
    for (auto& done : pool->finished()) {
      const std::uint64_t number = done.number;
      parked.results.insert_or_assign(number, std::move(done));
    }
  }

  // 2. Held results, in submission order.
  while (!parked.results.empty()) {
    if (budget.over()) break;
    auto node = parked.results.extract(parked.results.begin());
    deal_with_result(hub, world, source, lights, ponds, pool, parked, std::move(node.mapped()), stats, clock);
  }

  // 3. New requests.
  {
    std::vector<ChunkRequest> batch = hub.take_chunk_requests();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (budget.over()) {
        requeue_from(hub, batch, i, stats);
        break;
      }
      ChunkRequest& r = batch[i];
      bool on_tick = !pool;
      if (pool) {
        const Instant t0 = clock.now();
        if (r.level) {
          auto stored = world.summary_stored(r.domain, *r.level, r.pos);
          stats.gen += clock.now() - t0;
          if (stored && *stored) {
            ++stats.summaries;
            answer(r, summary_served(std::move(**stored)));
            continue;
          }
          // A resident chunk may hold changes its stored summaries lack: summarise it.
          on_tick = !stored || world.resident(r.domain, r.pos) != nullptr;
        } else {
          auto stored = world.load_stored(r.domain, r.pos);
          stats.gen += clock.now() - t0;
          on_tick = !stored || *stored;
        }
      }
      if (on_tick) {
        if (r.level) {
          summary_on_tick(world, source, r, stats, clock);
        } else {
          serve_one_chunk(hub, world, source, lights, ponds, std::move(r), std::nullopt, stats, clock);
          ++stats.chunks;
        }
        continue;
      }
      if (pool->is_generating(r.domain, r.pos) || pool->submit(r.domain, r.pos, world.seed())) {
        park(parked, std::move(r), stats);
        continue;
      }
      requeue_from(hub, batch, i, stats);
      break;
    }
  }

  // 4.
  stats.waiting = parked.waiting_requests() + parked.results.size();
}

}  // namespace ostrel_server::handle

namespace ostrel_server::sim {

void serve_chunks(Sim& sim, TickState& state, world::World& world, std::uint64_t tick) {
  std::optional<handle::PoolRef> pool;
  if (sim.pool) pool.emplace(*sim.pool);
  handle::serve_chunk_requests(state.serving, *sim.hub, world, *state.source, *sim.lights, *sim.ponds,
                               pool ? &*pool : nullptr, *state.parked, *sim.clock);
  const ServingOutcome& s = state.serving;
  sim.phases.add_part("serving", "gen", s.gen, false);
  sim.phases.add_part("serving", "relight", s.relight, false);
  sim.phases.add_part("serving", "broadcast", s.broadcast, false);
  sim.phases.add_part("serving", "locks", s.locks, false);
  sim.phases.add_part("serving", "fluid load", s.fluid_load, false);

  if (tick % kTimeBroadcastEvery != 0 || !sim.pool) return;
  worldgen::Pool& p = *sim.pool;
  const std::size_t waiting = sim.hub->queued_chunk_requests() + state.parked->waiting_requests();
  // On the pool's clock: its busy time is measured on it.
  const auto at = p.now();
  if (auto report = state.lag.look(at, p.busy(at), p.workers(), waiting)) {
    worldgen::warn_behind(*report, waiting, p.in_flight(), p.times(), p.workers());
  }
}

}  // namespace ostrel_server::sim
