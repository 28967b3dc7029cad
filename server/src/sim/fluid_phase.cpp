#include "sim/fluid_phase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "fluid/codec.hpp"
#include "hub/hub.hpp"
#include "proto/server_message.hpp"
#include "sim/books.hpp"
#include "sim/edits.hpp"
#include "sim/loop.hpp"
#include "sim/reach.hpp"
#include "sim/script_side.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace edit = ostrel_core::proto::edit;
namespace solver = ostrel_core::fluid::solver;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::ChunkPos;
using ostrel_core::fluid::Fluid;
using ostrel_core::fluid::FluidId;
using ostrel_core::fluid::Fluids;
using ostrel_core::script::vm::FluidFlowEvent;
using ostrel_core::script::vm::HookOutcome;

constexpr std::string_view kFluidPhaseTarget = kLoopTarget;

// A block written by the fluid step: a soaked block's new material, or air for a washed one.
struct Write {
  BlockPos pos;
  MaterialId material = 0;
};

// What one domain's step left for the writes and hooks, taken under the fluid lock.
struct Leftovers {
  std::vector<Write> soaked;
  std::vector<BlockPos> washed;
  std::vector<solver::Blocked> blocked;
};

std::optional<FluidId> light_fluid_of(Fluid state, std::span<const FluidId> light_fluids) {
  if (!state.is_wet() || !std::binary_search(light_fluids.begin(), light_fluids.end(), state.id()))
    return std::nullopt;
  return state.id();
}

// The registered name of a fluid a mod registers; none for a placeholder or an unknown id.
std::optional<std::string> registered_name(const Fluids& fluids, FluidId id) {
  const auto* r = fluids.get(id);
  if (!r || fluids.is_placeholder(id)) return std::nullopt;
  return r->name;
}

std::array<std::int32_t, 3> xyz(BlockPos p) { return {p.x, p.y, p.z}; }

// The take-in of poured chunks over one fluid step, all its domains together.
class TakeIn {
 public:
  explicit TakeIn(const ostrel_core::clock::Clock& clock) : clock_(clock) {}

  // Whether the budget has room for one more chunk: the first always (the time starts then),
  // then while the time spent plus the longest a chunk has taken stays within it.
  bool room() {
    const Instant now = clock_.now();
    if (taken_ == 0) {
      start_ = now;
    } else {
      longest_ = std::max(longest_, now - last_);
    }
    last_ = now;
    return taken_ == 0 || (now - start_) + longest_ <= kPourTakeInBudget;
  }
  void count() { ++taken_; }

 private:
  const ostrel_core::clock::Clock& clock_;
  Instant start_{};
  Instant last_{};   // when the latest chunk began
  Nanos longest_{};  // the longest one chunk took
  std::uint64_t taken_ = 0;
};

// The poured chunks of one domain this step: those taken in, with their stored fluid, and those
// dropped as damaged.
struct Pours {
  std::vector<std::pair<ChunkPos, world::FluidLayer>> taken;
  std::vector<ChunkPos> dropped;
  std::size_t waiting = 0;  // tried and left waiting: the database refused a read
};

enum class Outcome : std::uint8_t { Taken, Damaged, Waits };

bool is_row_damage(const world::WorldError& e) {
  using ostrel_core::persist::WorldErrorKind;
  return e.kind == WorldErrorKind::Chunk || e.kind == WorldErrorKind::Fluid ||
         e.kind == WorldErrorKind::FluidId;
}

// A poured chunk that waits (the database refused a read), named through its own limit.
void note_waiting(Books& books, const ostrel_core::clock::Clock& clock, const std::string& domain,
                  ChunkPos pos, std::string_view what, const world::WorldError& e) {
  auto& limit = books.pour_lines[domain][pos];
  if (!limit) limit = std::make_unique<log::Limited>(clock);
  limit->failed(log::Level::Warn, kFluidPhaseTarget,
                fmt::format("{}; the pour waits for the next fluid step: {}", what, ostrel_core::report(e)),
                {log::text("domain", domain), log::value("pos", pos)});
}

// A poured chunk taken in or dropped: its waiting line, if any, says so and goes.
void let_go_line(Books& books, const std::string& domain, ChunkPos pos) {
  auto d = books.pour_lines.find(domain);
  if (d == books.pour_lines.end()) return;
  auto c = d->second.find(pos);
  if (c == d->second.end()) return;
  c->second->cleared(kFluidPhaseTarget,
                     fmt::format("reading the chunk at {} in domain `{}` a mod poured into",
                                 ostrel_core::coords::debug_string(pos), domain));
  d->second.erase(c);
  if (d->second.empty()) books.pour_lines.erase(d);
}

// A pour let go because its chunk's rows do not read: its own line, on its own key (the chunk's
// damage was named by the world as it was found).
void note_dropped(Books& books, const std::string& domain, ChunkPos pos) {
  books.pour_drops->failed(chunk_key(domain, pos), log::Level::Error, kFluidPhaseTarget,
                           fmt::format("a pour into chunk {} was dropped: its stored fluid could not be read",
                                       ostrel_core::coords::debug_string(pos)),
                           {log::text("domain", domain)});
}

// One poured chunk: made resident first unless the domain holds no voxels, then its stored fluid
// read. A chunk whose chunk or fluid row does not read is held as damaged by the world.
Outcome take_in(Books& books, const ostrel_core::clock::Clock& clock, TickState& state, world::World& world,
                const std::string& domain, ChunkPos pos, Pours& out) {
  if (!world.is_sparse(domain)) {
    if (auto got = world.chunk(domain, pos, *state.source); !got) {
      if (world.is_damaged(domain, pos)) return Outcome::Damaged;
      note_waiting(books, clock, domain, pos, "could not load a chunk a mod poured into", got.error());
      return Outcome::Waits;
    }
  }
  auto stored = world.load_fluid(domain, pos);
  if (!stored) {
    if (is_row_damage(stored.error())) {
      world.set_aside_damaged(domain, pos, stored.error());
      return Outcome::Damaged;
    }
    note_waiting(books, clock, domain, pos, "could not read the stored fluid of a chunk a mod poured into",
                 stored.error());
    return Outcome::Waits;
  }
  out.taken.emplace_back(pos, stored->value_or(world::FluidLayer()));
  return Outcome::Taken;
}

// The chunks mods poured into before the fluid state took them in, each domain's in the order
// first poured into, the domains in turn from the one after the domain the last step stopped in,
// as many as `budget` allows (every one without a budget).
std::map<std::string, Pours, std::less<>> read_pours(WorldSide& world_side, Books& books,
                                                     const ostrel_core::clock::Clock& clock, TickState& state,
                                                     world::World& world,
                                                     const std::vector<std::string>& domains,
                                                     TakeIn* budget) {
  std::map<std::string, Pours, std::less<>> out;
  if (domains.empty()) return out;
  const auto first = std::upper_bound(domains.begin(), domains.end(), books.pour_turn);
  const std::size_t from = first == domains.end() ? 0 : static_cast<std::size_t>(first - domains.begin());
  for (std::size_t k = 0; k < domains.size(); ++k) {
    const std::string& domain = domains[(from + k) % domains.size()];
    std::vector<ChunkPos> waiting;
    {
      auto ponds = world_side.ponds->read();
      if (!ponds) throw std::runtime_error("fluid lock");
      if (const fluid::Fluidics* f = (*ponds)->find(domain)) waiting = f->waiting_pours();
    }
    Pours& pours = out[domain];
    for (const ChunkPos pos : waiting) {
      if (budget != nullptr && !budget->room()) {
        books.pour_turn = domain;  // the next step starts after it
        return out;
      }
      if (budget != nullptr) budget->count();
      switch (take_in(books, clock, state, world, domain, pos, pours)) {
        case Outcome::Taken:
          let_go_line(books, domain, pos);
          break;
        case Outcome::Damaged:
          let_go_line(books, domain, pos);
          note_dropped(books, domain, pos);
          pours.dropped.push_back(pos);
          break;
        case Outcome::Waits:
          ++pours.waiting;
          break;
      }
    }
  }
  return out;
}

// What was read laid into the domain's fluid state: the dropped pours let go, the taken chunks
// taken in over their stored fluid. REQUIRES: the fluid lock held for writing.
void lay_in(fluid::Fluidics& f, const std::string& domain, world::World& world, Pours& pours) {
  for (const ChunkPos pos : pours.dropped) f.drop_pour(pos);
  for (auto& [pos, layer] : pours.taken) f.chunk_loaded(pos, std::move(layer), domain, world);
}

void count_work(Books& books, const fluid::Fluidics& f) {
  const solver::WorkSets sets = f.solver().work_sets();
  books.phases.count("fluid", "active", sets.touched);
  books.phases.count("fluid", "carried", sets.queued);
  books.phases.count("fluid", "deferred", sets.due);
  books.phases.count("fluid", "evaporating", sets.exposed);
}

void broadcast_touched(Books& books, Hub& hub, const std::string& domain, const fluid::Fluidics& f,
                       std::span<const solver::Flow> flows) {
  const auto chunks = fluid::Fluidics::touched_chunks(flows);
  books.phases.count("fluid", "chunks", chunks.size());
  world::FluidLayer made;  // a waiting chunk's, made for its line only
  for (const ChunkPos pos : chunks) {
    const world::FluidLayer* layer = f.layer_in(pos, made);
    hub.broadcast_in(domain,
                     ostrel_core::proto::server::ChunkFluid{
                         pos, ostrel_core::fluid::codec::encode(layer ? *layer : world::FluidLayer())});
  }
}

// The soak records that turn their block into another material: the chunk resident, the block
// not mixed, its material's rule for this fluid (or any) with a rate and a material to become.
std::vector<Write> soaked_writes(const world::World& world, const std::string& domain, fluid::Fluidics& f) {
  std::vector<Write> out;
  const solver::AbsorbTable& table = f.absorbs();
  for (const solver::Absorbed& a : f.solver().take_absorbed()) {
    const ostrel_core::chunk::Chunk* chunk = world.resident(domain, a.pos.chunk());
    if (!chunk) continue;
    const auto block = chunk->get_block_local(a.pos.local());
    if (block.kind() == ostrel_core::block::Kind::Mixed) continue;
    const MaterialId m = block.material();
    if (m >= table.size() || !table[m]) continue;
    const solver::AbsorbRule& rule = *table[m];
    if (rule.fluid && *rule.fluid != a.fluid) continue;
    if (rule.rate == 0 || !rule.becomes) continue;
    out.push_back({a.pos, *rule.becomes});
  }
  return out;
}

// The chunks one domain's step wrote blocks into. A chunk's refusals go through its own limit,
// which only a step whose writes into that chunk all went in clears: a refused block beside one
// written in the same step keeps its chunk failing.
struct ChunkWrites {
  std::set<ChunkPos> refused;
  std::set<ChunkPos> written;  // kept only while some chunk's refusals are counted
};

// One whole-block write of the fluid step: listed for the relight, the solver woken there and
// broadcast in the domain without a player; a refusal logs `failure` and the block stays.
void write_block(WorldSide& world_side, Books& books, Hub& hub, TickState& state, world::World& world,
                 const std::string& domain, Write w, std::string_view failure, ChunkWrites& chunks) {
  const ostrel_core::proto::Edit e = edit::Set{w.pos, w.material};
  auto applied = world.apply(domain, e, *state.source);
  // Met again at every fluid step while the block stays refused.
  if (!applied) {
    chunks.refused.insert(w.pos.chunk());
    books.limits->fluid_writes.failed(chunk_key(domain, w.pos.chunk()), log::Level::Warn, kFluidPhaseTarget,
                                      fmt::format("{}: {}", failure, ostrel_core::report(applied.error())),
                                      {log::text("domain", domain), log::value("chunk", w.pos.chunk())});
    return;
  }
  if (books.limits->fluid_writes.failing() != 0) chunks.written.insert(w.pos.chunk());
  state.edited.push_back({domain, w.pos});
  touch_fluid(world_side, domain, w.pos);
  hub.broadcast_in(domain, ostrel_core::proto::server::BlockEdit{e, std::nullopt});
}

// The hook's events for the refused flows of a placeholder-free fluid, named under one read of
// the fluid lock; the target block's cells are read after it.
std::vector<FluidFlowEvent> flow_events(WorldSide& world_side, TickState& state, world::World& world,
                                        const std::string& domain, std::span<const solver::Blocked> blocked) {
  std::vector<FluidFlowEvent> events;
  std::vector<BlockPos> targets;
  {
    auto ponds = world_side.ponds->read();
    if (!ponds) throw std::runtime_error("fluid lock");
    const fluid::Fluidics* f = (*ponds)->find(domain);
    const Fluids& fluids = f ? f->fluids() : (*ponds)->fluids();
    for (const solver::Blocked& b : blocked) {
      auto name = registered_name(fluids, b.fluid);
      if (!name) continue;
      FluidFlowEvent& event = events.emplace_back();
      event.fluid = std::move(*name);
      if (b.meets) event.meets = registered_name(fluids, b.other);
      event.from = xyz(b.from);
      event.into = xyz(b.into);
      event.volume = b.volume;
      targets.push_back(b.into);
    }
  }
  for (std::size_t k = 0; k < events.size(); ++k) {
    FluidFlowEvent& event = events[k];
    const auto cells = world.block_cells(domain, targets[k], *state.source);
    if (!cells) continue;
    for (std::uint32_t i = 0; i < cells->size(); ++i) {
      if ((*cells)[i] == 0) continue;
      if (event.occupancy == 0) event.material = (*cells)[i];
      event.occupancy |= 1u << i;
    }
  }
  return events;
}

void run_hooks(WorldSide& world_side, ScriptSide& script_side, Books& books, world::World& world,
               const std::vector<FluidFlowEvent>& events) {
  if (events.empty()) return;
  lent_hook(world_side, script_side, books, world, "on_fluid_flow",
            [&](ostrel_core::script::lua_vm::LuaVm& vm) {
              HookOutcome all;
              for (const FluidFlowEvent& e : events) {
                HookOutcome one = vm.fluid_flow(e);
                for (auto& fault : one.faulted) all.faulted.push_back(std::move(fault));
              }
              return all;
            });
}

void run_domain(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
                world::World& world, const std::string& domain, std::uint64_t step,
                const ostrel_core::clock::Clock& clock, Pours pours) {
  const Instant t0 = clock.now();
  Leftovers left;
  {
    auto ponds = world_side.ponds->write();
    if (!ponds) throw std::runtime_error("fluid lock");
    fluid::Fluidics& f = (*ponds)->of(domain);
    lay_in(f, domain, world, pours);
    count_work(books, f);

    const std::vector<solver::Flow> flows = f.tick(domain, world, step, world.seed());
    if (!world_side.light_fluids.empty()) {
      for (const solver::Flow& flow : flows) {
        if (changes_light(flow, world_side.light_fluids)) state.edited.push_back({domain, flow.pos});
      }
    }
    const Instant t1 = clock.now();
    books.phases.add_part("fluid", "solver", t1 - t0, true);

    broadcast_touched(books, hub, domain, f, flows);
    books.phases.add_part("fluid", "broadcast", clock.now() - t1, true);

    left.soaked = soaked_writes(world, domain, f);
    left.washed = f.solver().take_washed();
    left.blocked = f.solver().take_blocked();
  }

  const Instant t2 = clock.now();
  ChunkWrites chunks;
  for (const Write& w : left.soaked)
    write_block(world_side, books, hub, state, world, domain, w, "a soaked block could not be written",
                chunks);
  for (const BlockPos pos : left.washed)
    write_block(world_side, books, hub, state, world, domain, {pos, ostrel_core::material::kAir},
                "a washed block could not be cleared", chunks);
  for (const ChunkPos pos : chunks.written) {
    if (chunks.refused.contains(pos)) continue;
    books.limits->fluid_writes.cleared(chunk_key(domain, pos), kFluidPhaseTarget,
                                       fmt::format("writing the fluid step's blocks into the chunk at {} in "
                                                   "domain `{}`",
                                                   ostrel_core::coords::debug_string(pos), domain));
  }
  const Instant t3 = clock.now();
  books.phases.add_part("fluid", "edits", t3 - t2, true);

  run_hooks(world_side, script_side, books, world,
            flow_events(world_side, state, world, domain, left.blocked));
  books.phases.add_part("fluid", "hooks", clock.now() - t3, true);
}

}  // namespace

bool changes_light(const solver::Flow& flow, std::span<const FluidId> light_fluids) {
  return light_fluid_of(flow.old_state, light_fluids) != light_fluid_of(flow.new_state, light_fluids);
}

void run_fluids(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
                world::World& world, std::uint64_t tick, const ostrel_core::clock::Clock& clock) {
  if ((tick & 1) != 0) return;
  std::vector<std::string> domains;
  {
    auto ponds = world_side.ponds->read();
    if (!ponds) throw std::runtime_error("fluid lock");
    domains = (*ponds)->wet_domains();
  }
  const Instant tp = clock.now();
  TakeIn budget(clock);
  auto pours = read_pours(world_side, books, clock, state, world, domains, &budget);
  std::size_t taken = 0;
  for (const auto& [domain, p] : pours) taken += p.taken.size();
  books.phases.add_part("fluid", "pours", clock.now() - tp, true);
  books.phases.count("fluid", "poured", taken);
  for (const std::string& domain : domains) {
    auto p = pours.find(domain);
    run_domain(world_side, script_side, books, hub, state, world, domain, tick / 2, clock,
               p == pours.end() ? Pours{} : std::move(p->second));
  }
}

std::size_t take_in_every_pour(WorldSide& world_side, Books& books, const ostrel_core::clock::Clock& clock,
                               world::World& world, std::unique_ptr<world::Generator> source) {
  std::vector<std::string> domains;
  {
    auto ponds = world_side.ponds->read();
    if (!ponds) throw std::runtime_error("fluid lock");
    domains = (*ponds)->wet_domains();
  }
  TickState state;
  state.source = std::move(source);
  auto pours = read_pours(world_side, books, clock, state, world, domains, nullptr);
  std::size_t left = 0;
  auto ponds = world_side.ponds->write();
  if (!ponds) throw std::runtime_error("fluid lock");
  for (auto& [domain, p] : pours) {
    left += p.waiting + p.dropped.size();
    lay_in((*ponds)->of(domain), domain, world, p);
  }
  return left;
}

}  // namespace ostrel_server::sim
