#include "sim/serving.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "fluid/codec.hpp"
#include "fluid/glowing.hpp"
#include "hub/hub.hpp"
#include "light/codec.hpp"
#include "proto/server.hpp"
#include "sim/books.hpp"
#include "sim/world_side.hpp"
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

// Tint and fog a generation result already carries.
struct Known {
  world::Tint tint = world::kDefaultTint;
  std::optional<ostrel_core::proto::ChunkFog> fog;
};

void summary_failed(const ChunkRequest& r, const ostrel_core::persist::WorldError& e) {
  OSTREL_DEBUG(kServingTarget, fmt::format("could not summarise: {}", ostrel_core::report(e)),
               log::value("pos", r.pos), log::value("level", static_cast<unsigned>(*r.level)));
}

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

// Full answers made in one serving call, by domain and position. Nothing about a chunk changes
// within the call but the light its neighbours' arrivals give it, which the tick's light
// broadcast carries to every requester (the answer's mark is older), so a later request for the
// same chunk is given a copy of the first answer rather than a new read, encoding and lighting;
// a summary likewise.
using Answers = std::map<std::string, std::map<ChunkPos, Served>, std::less<>>;
// What `made` holds for `key` in `domain`; none when nothing.
template <class Made, class Key>
const typename Made::mapped_type::mapped_type* made_before(const Made& made, std::string_view domain,
                                                           const Key& key) {
  const auto in_domain = made.find(domain);
  if (in_domain == made.end()) return nullptr;
  const auto it = in_domain->second.find(key);
  return it == in_domain->second.end() ? nullptr : &it->second;
}

// Summary bytes answered in one serving call, by domain, then level and position.
using Summaries =
    std::map<std::string, std::map<std::pair<std::uint8_t, ChunkPos>, std::vector<std::uint8_t>>,
             std::less<>>;

// One full-chunk answer and what it holds so far. `run` takes the steps S1 to S10 in order; a
// step that answers false has answered the request already (with nothing, or with the damaged
// chunk's stand-in). Times go to the call's counts: generation from the chunk's read to its
// blob and for tint and fog, light from the blob to the light's encoding.
struct ChunkAnswer {
  ChunkAnswer(Hub& h, world::World& w, world::ChunkSource& s, light::LightsLock& l, fluid::PondsLock& p,
              ChunkRequest r, std::optional<Known> k, ServeStats& st, const Clock& c, Answers& made)
      : hub(h),
        world(w),
        source(s),
        lights(l),
        ponds(p),
        request(std::move(r)),
        known(std::move(k)),
        stats(st),
        clock(c),
        answers(made) {}

  void run() {
    if (answer_as_before()) return;
    // Broadcasts about the chunk sent before this are older than the answer.
    served.mark = hub.broadcasts_sent();
    if (!read_chunk()) return;
    note_known_dark();
    if (!encode_chunk()) return;
    if (!take_in_stored_fluid()) return;
    light_chunk();
    if (!add_fluid()) return;
    add_tint_and_fog();
    answers[domain()].insert_or_assign(pos(), served);
    answer(request, std::move(served));  // S10
  }

  Hub& hub;
  world::World& world;
  world::ChunkSource& source;
  light::LightsLock& lights;
  fluid::PondsLock& ponds;
  ChunkRequest request;
  const std::optional<Known> known;  // tint and fog a generation result carried
  ServeStats& stats;
  const Clock& clock;
  Answers& answers;  // this call's answers

  Served served;
  std::optional<ostrel_core::chunk::Chunk> copy;  // the chunk as it was read
  Instant read_at{};                              // the read began
  Instant encoded_at{};                           // the blob was made

 private:
  const std::string& domain() const { return request.domain; }
  ChunkPos pos() const { return request.pos; }

  // A copy of the answer this call already made for the chunk.
  bool answer_as_before() {
    const Served* before = made_before(answers, domain(), pos());
    if (!before) return false;
    const Instant t0 = clock.now();
    ++stats.reused;
    answer(request, *before);
    stats.gen += clock.now() - t0;
    return true;
  }

  // S1, S2: the chunk, copied.
  bool read_chunk() {
    read_at = clock.now();
    auto got = world.chunk(domain(), pos(), source, world::OnDamage::StandIn);
    if (!got && world.is_damaged(domain(), pos())) {
      stats.gen += clock.now() - read_at;
      serve_damaged_stand_in(world, source, request, known);
      return false;
    }
    if (!got) {
      OSTREL_DEBUG(kServingTarget, fmt::format("could not load chunk: {}", ostrel_core::report(got.error())),
                   log::value("pos", pos()));
      stats.gen += clock.now() - read_at;
      answer(request, std::nullopt);
      return false;
    }
    copy = **got;
    return true;
  }

  // S3: dark without light data.
  void note_known_dark() {
    if (auto l = lights.read()) {
      if (const light::Lighting* lighting = (*l)->find(domain())) served.solid = known_dark(*lighting, *copy);
    }
  }

  // S4: the blob.
  bool encode_chunk() {
    auto blob = world.encode_served(domain(), pos(), *copy);
    stats.gen += clock.now() - read_at;
    if (!blob) {
      OSTREL_DEBUG(kServingTarget,
                   fmt::format("could not encode chunk: {}", ostrel_core::report(blob.error())),
                   log::value("pos", pos()));
      answer(request, std::nullopt);
      return false;
    }
    served.bytes = std::move(*blob);
    encoded_at = clock.now();
    return true;
  }

  // S5: the chunk's stored fluid into the fluid state. A fluid row that does not read makes the
  // chunk a damaged one, unless it holds changes.
  bool take_in_stored_fluid() {
    const Instant wait = clock.now();
    auto p = ponds.write();
    const Instant held = clock.now();
    stats.locks += held - wait;
    std::expected<void, world::WorldError> taken;
    if (p) taken = take_in_fluid(**p, world, domain(), pos());
    stats.fluid_load += clock.now() - held;
    if (!taken && is_damaged_row(taken.error()) &&
        world.set_aside_damaged(domain(), pos(), taken.error(), world::OnDamage::StandIn)) {
      p.reset();
      serve_damaged_stand_in(world, source, request, known);
      return false;
    }
    return true;
  }

  // S6, S7: light, and the light of what the arrival relit.
  void light_chunk() {
    const Instant wait = clock.now();
    auto l = lights.write();
    auto p = ponds.read();
    const Instant locked = clock.now();
    stats.locks += locked - wait;
    if (l && p) {
      light::Lighting& lighting = (*l)->of(domain());
      if (!lighting.layer(pos())) relight_arrival(**l, lighting, **p);
      const Instant relit = clock.now();
      stats.relight += relit - locked;
      if (const auto* layer = lighting.layer(pos())) {
        served.light = ostrel_core::light::codec::encode(*layer);
        // This tick's light is sent as it ends; until then the chunk may be relit again.
        served.light_final_at = hub.ticks_light_sent() + 1;
      }
      stats.broadcast += clock.now() - relit;
    }
    p.reset();
    stats.light += clock.now() - encoded_at;
  }

  // The chunk's own light goes to its requester with the answer; the neighbours it relit go to
  // their holders once the tick's light is sent.
  void relight_arrival(light::Lights& all, light::Lighting& lighting, const fluid::Ponds& wet_state) {
    const light::Dry dry;
    const fluid::Fluidics* wet = wet_state.find(domain());
    const light::Glowing& glow = wet ? static_cast<const light::Glowing&>(*wet) : dry;
    const std::uint64_t before = lighting.skipped_solid();
    std::set<ChunkPos> changed = lighting.chunk_loaded_with_fluid(domain(), world, pos(), glow);
    stats.dark_for_free += lighting.skipped_solid() - before;
    changed.erase(pos());
    all.to_send(domain(), changed);
  }

  // S8: the fluid layer for the answer. A chunk whose stored fluid could not be read is never
  // sent dry: the client asks again.
  bool add_fluid() {
    auto p = ponds.write();
    if (!p || !take_in_fluid(**p, world, domain(), pos())) {
      answer(request, std::nullopt);
      return false;
    }
    const fluid::Fluidics* state = (*p)->find(domain());
    const world::FluidLayer* layer = state ? state->layer(pos()) : nullptr;
    served.fluid = ostrel_core::fluid::codec::encode(layer ? *layer : world::FluidLayer());
    return true;
  }

  // S9: tint and fog, as the generation result carried them or from the source.
  void add_tint_and_fog() {
    if (known) {
      served.tint = known->tint;
      served.fog = known->fog;
      return;
    }
    const Instant t = clock.now();
    served.tint = source.tint(domain(), pos(), world.seed());
    served.fog = source.fog(domain(), pos(), world.seed());
    stats.gen += clock.now() - t;
  }
};

// Where a new request is answered.
enum class Route : std::uint8_t {
  Answered,  // a stored summary, answered already
  OnTick,    // from the world now: stored, or no pool to generate it
  ToPool,    // parked on a generation job
};

// One serving call and what it has done so far. `run` takes the steps of the header in order:
// a stopped pool retired, the pool's faults and finished results taken, held results dealt
// with, new requests answered; then what waits is counted. From the first answer on, each next
// one goes ahead only while the projected time stays within the budget.
struct ServingCall {
  ServingCall(ServeStats& st, Hub& h, world::World& w, world::ChunkSource& s, light::LightsLock& l,
              fluid::PondsLock& p, GenPool* g, Parked& pk, const Clock& c)
      : stats(st), hub(h), world(w), source(s), lights(l), ponds(p), pool(g), parked(pk), clock(c) {}

  void run() {
    stats = {};
    start = clock.now();
    retire_a_stopped_pool();
    take_finished_results();
    deal_with_held_results();
    answer_new_requests();
    stats.waiting = parked.waiting_requests() + parked.results.size();
  }

  ServeStats& stats;
  Hub& hub;
  world::World& world;
  world::ChunkSource& source;
  light::LightsLock& lights;
  fluid::PondsLock& ponds;
  GenPool* pool;  // null once its workers have all ended, or when terrain generates on the tick
  Parked& parked;
  const Clock& clock;

  Instant start{};      // the budget's
  Answers answers;      // full answers made in this call
  Summaries summaries;  // and summaries

 private:
  // Whether the projected end of one more answer passes the budget; never before the first.
  bool over_budget() const {
    const std::uint64_t n = stats.chunks + stats.summaries;
    if (n == 0) return false;
    const Nanos per = (stats.gen + stats.light) / static_cast<Nanos::rep>(n);
    return (clock.now() - start) + per >= kServeBudget;
  }

  // 1. A pool whose workers all ended is used no more: what waited on it goes back to the hub.
  void retire_a_stopped_pool() {
    if (!pool || !pool->all_stopped()) return;
    std::vector<ChunkRequest> back;
    for (auto& [key, list] : parked.requests) {
      for (auto& r : list) back.push_back(std::move(r));
    }
    parked.requests.clear();
    hub.requeue_chunk_requests(std::move(back));
    pool = nullptr;
  }

  // 2. The source's faults to the pool, and its finished results held by job number.
  void take_finished_results() {
    if (!pool) return;
    const std::vector<std::string> faulted = source.faulted();
    pool->fault(faulted);
    for (auto& done : pool->finished()) {
      const std::uint64_t number = done.number;
      parked.results.insert_or_assign(number, std::move(done));
    }
  }

  // 3. Held results, in submission order.
  void deal_with_held_results() {
    while (!parked.results.empty()) {
      if (over_budget()) break;
      auto node = parked.results.extract(parked.results.begin());
      deal_with_result(std::move(node.mapped()));
    }
  }

  // One result: its faults passed on, the requests parked on it answered in parking order.
  void deal_with_result(worldgen::Done done) {
    pass_on_faults(done);
    std::vector<ChunkRequest> waiting = take_parked_on(done);
    ++stats.back;
    if (std::ranges::any_of(waiting, [](const ChunkRequest& r) { return !r.level; })) adopt_chunk(done);
    const Known known{done.tint, done.fog};
    std::optional<std::expected<void, world::WorldError>> chain_stored;  // once for all who wait
    for (auto& r : waiting) {
      if (!r.level) {
        ChunkAnswer(hub, world, source, lights, ponds, std::move(r), known, stats, clock, answers).run();
        ++stats.chunks;
      } else {
        answer_summary_from(done, r, chain_stored);
      }
    }
  }

  void pass_on_faults(const worldgen::Done& done) {
    for (const auto& mod : done.newly_faulted) source.fault(mod);
    if (pool && !done.newly_faulted.empty()) pool->fault(done.newly_faulted);
  }

  std::vector<ChunkRequest> take_parked_on(const worldgen::Done& done) {
    std::vector<ChunkRequest> waiting;
    if (auto it = parked.requests.find(std::make_pair(done.domain, done.pos)); it != parked.requests.end()) {
      waiting = std::move(it->second);
      parked.requests.erase(it);
    }
    return waiting;
  }

  // The generated chunk made resident, for the full-chunk requests among those waiting.
  void adopt_chunk(worldgen::Done& done) {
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

  // A summary request from the result's chain. The chain is stored with the first such request,
  // whose outcome answers the rest: a crowd waiting on one chunk writes its summaries once. A
  // failed generation's stand-in is never stored, nor its summaries.
  void answer_summary_from(const worldgen::Done& done, ChunkRequest& r,
                           std::optional<std::expected<void, world::WorldError>>& chain_stored) {
    ++stats.summaries;
    if (done.stand_in) {
      answer(r, std::nullopt);
      return;
    }
    const Instant t0 = clock.now();
    auto got = world::World::summary_in_chain(*r.level, done.chain);
    if (got && !chain_stored) chain_stored = world.store_summaries(r.domain, r.pos, done.chain);
    stats.gen += clock.now() - t0;
    if (got && !*chain_stored) got = std::unexpected(chain_stored->error());
    if (!got) {
      summary_failed(r, got.error());
      answer(r, std::nullopt);
    } else {
      answer_summary(r, std::move(*got));
    }
  }

  // 4. New requests, a slice at a time in the hub's serving order, while the budget lasts; the
  // rest of the slice goes back to the front of the hub's queue, as do a refused job's request
  // and every later one.
  void answer_new_requests() {
    for (;;) {
      std::vector<ChunkRequest> batch = hub.take_chunk_requests(kServeSlice);
      if (batch.empty()) return;
      if (!answer_slice(batch)) return;
    }
  }

  // False when serving stops: the budget ran out or the pool refused a job.
  bool answer_slice(std::vector<ChunkRequest>& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (over_budget()) {
        requeue_from(batch, i);
        return false;
      }
      ChunkRequest& r = batch[i];
      switch (route(r)) {
        case Route::Answered:
          continue;
        case Route::OnTick:
          answer_on_tick(r);
          continue;
        case Route::ToPool:
          break;
      }
      if (!park_on_job(r)) {
        requeue_from(batch, i);
        return false;
      }
    }
    return true;
  }

  // With a pool, only what is stored (or resident) is answered on the tick; a stored summary is
  // answered here. A resident chunk may hold changes its stored summaries lack: it is
  // summarised on the tick.
  Route route(ChunkRequest& r) {
    if (!pool) return Route::OnTick;
    const Instant t0 = clock.now();
    if (r.level) {
      if (summary_as_before(r)) {
        stats.gen += clock.now() - t0;
        return Route::Answered;
      }
      auto stored = world.summary_stored(r.domain, *r.level, r.pos);
      stats.gen += clock.now() - t0;
      if (stored && *stored) {
        ++stats.summaries;
        answer_summary(r, std::move(**stored));
        return Route::Answered;
      }
      return !stored || world.resident(r.domain, r.pos) != nullptr ? Route::OnTick : Route::ToPool;
    }
    // A damaged chunk goes on the tick, where its stand-in is served.
    auto stored = world.load_stored(r.domain, r.pos, world::OnDamage::StandIn);
    stats.gen += clock.now() - t0;
    return !stored || *stored ? Route::OnTick : Route::ToPool;
  }

  void answer_on_tick(ChunkRequest& r) {
    if (r.level) {
      summary_on_tick(r);
      return;
    }
    ChunkAnswer(hub, world, source, lights, ponds, std::move(r), std::nullopt, stats, clock, answers).run();
    ++stats.chunks;
  }

  // A summary on the tick: stored, built from the stored chunk, or generated now.
  void summary_on_tick(ChunkRequest& request) {
    const Instant t0 = clock.now();
    if (summary_as_before(request)) {
      stats.gen += clock.now() - t0;
      return;
    }
    auto got = world.summary(request.domain, *request.level, request.pos, source);
    stats.gen += clock.now() - t0;
    ++stats.summaries;
    if (!got) {
      summary_failed(request, got.error());
      answer(request, std::nullopt);
      return;
    }
    answer_summary(request, std::move(*got));
  }

  // A copy of the summary this call already answered with.
  bool summary_as_before(ChunkRequest& r) {
    const auto* before = made_before(summaries, r.domain, std::make_pair(*r.level, r.pos));
    if (!before) return false;
    ++stats.summaries;
    ++stats.reused;
    answer(r, summary_served(*before));
    return true;
  }

  void answer_summary(ChunkRequest& r, std::vector<std::uint8_t> bytes) {
    summaries[r.domain].insert_or_assign(std::make_pair(*r.level, r.pos), bytes);
    answer(r, summary_served(std::move(bytes)));
  }

  // Parked on the job already generating its chunk, or on a new one; false when the pool
  // refuses the job.
  bool park_on_job(ChunkRequest& r) {
    if (!pool->is_generating(r.domain, r.pos) && !pool->submit(r.domain, r.pos, world.seed())) return false;
    auto key = std::make_pair(r.domain, r.pos);
    parked.requests[std::move(key)].push_back(std::move(r));
    ++stats.to_workers;
    return true;
  }

  void requeue_from(std::vector<ChunkRequest>& batch, std::size_t from) {
    std::vector<ChunkRequest> back(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                                   std::make_move_iterator(batch.end()));
    stats.deferred = back.size();
    hub.requeue_chunk_requests(std::move(back));
  }
};

}  // namespace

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

void serve_chunk_requests(ServeStats& stats, Hub& hub, world::World& world, world::ChunkSource& source,
                          light::LightsLock& lights, fluid::PondsLock& ponds, GenPool* pool, Parked& parked,
                          const Clock& clock) {
  // Its many small reads share one read transaction; a write among them ends it first.
  const ostrel_core::persist::sqlite::HeldReads reads(world.db().connection());
  ServingCall(stats, hub, world, source, lights, ponds, pool, parked, clock).run();
}

}  // namespace ostrel_server::handle

namespace ostrel_server::sim {

void serve_chunks(WorldSide& world_side, Books& books, Hub& hub, worldgen::Pool* generation,
                  const ostrel_core::clock::Clock& clock, TickState& state, world::World& world,
                  std::uint64_t tick) {
  std::optional<handle::PoolRef> pool;
  if (generation) pool.emplace(*generation);
  handle::serve_chunk_requests(state.serving, hub, world, *state.source, *world_side.lights,
                               *world_side.ponds, pool ? &*pool : nullptr, *state.parked, clock);
  const ServingOutcome& s = state.serving;
  books.phases.add_part("serving", "gen", s.gen, false);
  books.phases.add_part("serving", "relight", s.relight, false);
  books.phases.add_part("serving", "broadcast", s.broadcast, false);
  books.phases.add_part("serving", "locks", s.locks, false);
  books.phases.add_part("serving", "fluid load", s.fluid_load, false);

  if (tick % kTimeBroadcastEvery != 0 || !generation) return;
  worldgen::Pool& p = *generation;
  const std::size_t waiting = hub.queued_chunk_requests() + state.parked->waiting_requests();
  // On the pool's clock: its busy time is measured on it.
  const auto at = p.now();
  if (auto report = state.lag.look(at, p.busy(at), p.workers(), waiting)) {
    worldgen::warn_behind(*report, waiting, p.in_flight(), p.times(), p.workers(),
                          books.limits->generation_behind);
  }
}

}  // namespace ostrel_server::sim
