/*
 * Holds a domain's fluid in layers, or in pours for chunks not yet taken in, and carries each
 * change on to the tick and the save. set() changes the state at once, touches the solver and
 * leaves a Flow in pending_; tick() returns those flows ahead of the ones its own step makes.
 * chunk_loaded() merges a waiting pour into the stored layer and wakes only blocks that Settling
 * finds restless, after which take_dirty() can release the chunk. poured_ and waiting_ must name
 * the same chunks, so code that adds or removes a pour also calls start_waiting or stop_waiting.
 */
#include "fluid/fluidics.hpp"

#include <algorithm>
#include <array>

#include "fluid/step.hpp"
#include "world/solid_chunks.hpp"

namespace ostrel_server::fluid {
namespace {

using ostrel_core::coords::LocalPos;
using ostrel_core::fluid::solver::Tuning;
namespace solver = ostrel_core::fluid::solver;

// Shared by every state until set_absorbs replaces it, so the pointer can be dereferenced from
// construction on.
const std::shared_ptr<const AbsorbTable>& no_absorbs() {
  static const auto kNone = std::make_shared<const AbsorbTable>();
  return kNone;
}
const std::shared_ptr<const Materials>& no_materials() {
  static const auto kNone = std::make_shared<const Materials>();
  return kNone;
}

Tunings tunings_of(const Fluids& fluids) {
  Tunings t;  // default tuning in every slot, none enabled
  const auto records = fluids.registered();
  // Record i describes fluid id i + 1: record 0 fills slot 1, and slot 0 keeps the disabled
  // default. Records whose id would reach kSlots are left out.
  for (std::size_t i = 0; i < records.size() && i + 1 < solver::kSlots; ++i) {
    const auto id = static_cast<FluidId>(i + 1);
    if (fluids.is_placeholder(id)) continue;
    const auto& r = records[i];
    t.slots[id] = Tuning{r.waterlogs_at, r.evaporates, r.tick_rate, r.washes};
    t.enabled[id] = true;
  }
  return t;
}

bool any_falloff_of(const Fluids& fluids) {
  const auto records = fluids.registered();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].light_falloff != 0 && !fluids.is_placeholder(static_cast<FluidId>(i + 1))) return true;
  }
  return false;
}

// Whether a woken block would do anything on its own: the rules that let a level body of
// touching full blocks sleep when its chunk loads.
class Settling {
 public:
  Settling(Wet& wet, const Tunings& tunings) : wet_(wet), tunings_(tunings) {}

  // The body test comes first and wins: a block in a body sleeps even if restless() would find it
  // a way to flow, such as at the open edge of a lake.
  bool settled(BlockPos p) { return in_body(p) || !restless(p); }

 private:
  static std::array<BlockPos, 6> faces(BlockPos p) {
    return {solver::step(p, -1, 0, 0), solver::step(p, 1, 0, 0),  solver::step(p, 0, -1, 0),
            solver::step(p, 0, 1, 0),  solver::step(p, 0, 0, -1), solver::step(p, 0, 0, 1)};
  }

  // Resident, wet, not floor for its own fluid, and filled to its room.
  bool full(BlockPos q) {
    const auto occ = wet_.occupancy(q);
    if (!occ) return false;
    const Fluid s = wet_.fluid(q);
    if (!s.is_wet()) return false;
    const std::uint32_t r = solver::room(*occ, tunings_.of(s.id()).waterlogs_at);
    // Without the r != 0 test, a block with no room would count as full at any level.
    return r != 0 && s.level() >= r;
  }

  // True when p belongs to a group of at least three touching full blocks. In a row of three, the
  // middle one has two full neighbours, and each end finds the third block through its only
  // neighbour; a lone pair fails. Which fluid each block holds is not compared.
  bool in_body(BlockPos p) {
    if (!full(p)) return false;
    std::size_t count = 0;
    BlockPos only{};
    for (const BlockPos& q : faces(p)) {
      // A neighbour position equal to p is no neighbour; without this test p could count itself.
      if (q == p || !full(q)) continue;
      ++count;
      only = q;
    }
    if (count >= 2) return true;
    if (count == 0) return false;
    for (const BlockPos& q : faces(only)) {
      if (q != only && q != p && full(q)) return true;
    }
    return false;
  }

  // Resident, holding `f` or nothing, with space at `waterlogs_at`.
  bool takes(BlockPos q, FluidId f, std::uint32_t waterlogs_at) {
    return solver::space_for(wet_, q, f, waterlogs_at) > 0;
  }

  // Expects p to be wet. Each check is one reason to move, drain or dry up, and the first that
  // holds wakes the block.
  bool restless(BlockPos p) {
    const auto occ = wet_.occupancy(p);
    const Fluid s = wet_.fluid(p);
    const Tuning& t = tunings_.of(s.id());
    const std::uint32_t l = s.level();
    if (!occ || l > solver::room(*occ, t.waterlogs_at)) return true;
    const BlockPos down = solver::below(p);
    if (down != p && takes(down, s.id(), t.waterlogs_at)) return true;
    for (const BlockPos& q : solver::beside(p)) {
      // Sideways flow needs a difference of two levels: 5 beside 3 is restless, 5 beside 4 is not,
      // since moving one unit would only swap them. Adding 2 to the neighbour avoids the unsigned
      // wrap that l - 2 would give at level 1.
      if (q != p && wet_.fluid(q).level() + 2u <= l && takes(q, s.id(), t.waterlogs_at)) return true;
    }
    // Level 1 beside a dry block fails the test above (0 + 2 > 1), so thin fluid also looks one
    // block further. It is restless when a dry neighbour has room for all of it and the block
    // under that neighbour takes the fluid, as at a ledge.
    if (l == 1 || l == 2) {
      for (const BlockPos& q : solver::beside(p)) {
        if (q == p) continue;
        const auto qo = wet_.occupancy(q);
        if (!qo || wet_.fluid(q).is_wet() || solver::room(*qo, t.waterlogs_at) < l) continue;
        const BlockPos under = solver::below(q);
        if (under != q && takes(under, s.id(), t.waterlogs_at)) return true;
      }
    }
    if (down != p && wet_.absorbency(down, s.id()) != 0) return true;
    for (const BlockPos& q : solver::beside(p)) {
      if (q != p && wet_.absorbency(q, s.id()) != 0) return true;
    }
    if (t.evaporates != 0) {
      const BlockPos up = solver::above(p);
      const auto uo = wet_.occupancy(up);
      // Evaporation needs a resident, empty and dry block above, so fluid under more fluid or
      // under a partial block does not wake for it.
      if (up != p && uo && *uo == 0 && !wet_.fluid(up).is_wet()) return true;
    }
    return false;
  }

  Wet& wet_;
  const Tunings& tunings_;
};

// Every block one wet state of level 27, over a chunk that is all air.
bool sea_over_air(const FluidLayer& layer, const ostrel_core::chunk::Chunk* chunk) {
  // The counts are compared first, so a chunk that is not full of fluid never reaches the scan of
  // its states.
  if (layer.wet() != ostrel_core::fluid::layer::kBlocks || !chunk || chunk->live_count() != 1) return false;
  const Fluid first = layer.get(0);
  if (first.level() != ostrel_core::fluid::kFullLevel) return false;
  for (const Fluid s : layer.states()) {
    if (s != first) return false;
  }
  // Just one palette entry is live, so the first with references speaks for the whole chunk;
  // unreferenced entries may still be listed and are skipped.
  for (const auto& e : chunk->palette()) {
    if (e.refs == 0) continue;
    return e.kind() == ostrel_core::block::Kind::Whole && e.material() == ostrel_core::material::kAir;
  }
  return false;
}

}  // namespace

Fluidics::Fluidics()
    : tunings_(Tunings::uniform(Tuning{})),
      absorbs_(no_absorbs()),
      passable_(no_materials()),
      washes_away_(no_materials()) {}

// fluids_ is declared before tunings_ and any_falloff_, so it is set when they are computed. They
// must read the member, as the parameter has been moved from.
Fluidics::Fluidics(Fluids fluids)
    : fluids_(std::move(fluids)),
      tunings_(tunings_of(fluids_)),
      absorbs_(no_absorbs()),
      passable_(no_materials()),
      washes_away_(no_materials()),
      any_falloff_(any_falloff_of(fluids_)) {}

Wet Fluidics::wet(const Resident& solid) {
  return Wet(layers_, *absorbs_, *passable_, *washes_away_, solid, &poured_);
}

Fluid Fluidics::at(BlockPos pos) const {
  const ChunkPos c = pos.chunk();
  if (auto it = layers_.find(c); it != layers_.end()) return it->second.get(pos.local_index());
  if (poured_.empty()) return Fluid{};
  auto p = poured_.find(c);
  // A dense pour keeps its states in layers_, which was searched above, so finding it here means
  // it has no layer and the block is dry.
  return p == poured_.end() || p->second.dense() ? Fluid{} : p->second.at(pos.local_index());
}

const FluidLayer* Fluidics::layer(ChunkPos pos) const {
  auto it = layers_.find(pos);
  if (it != layers_.end()) return &it->second;
  auto p = poured_.find(pos);
  if (p == poured_.end() || p->second.dense()) return nullptr;
  auto shown = shown_.layers.lock();
  if (!shown) return nullptr;
  // The lock is held to the end of the function, so when readers ask together one lays the pour
  // and the others find the finished layer.
  auto [s, fresh] = (*shown)->try_emplace(pos);
  if (fresh) p->second.lay(s->second);
  return s->second.empty() ? nullptr : &s->second;
}

const FluidLayer* Fluidics::layer_in(ChunkPos pos, FluidLayer& made) const {
  auto it = layers_.find(pos);
  if (it != layers_.end()) return &it->second;
  auto p = poured_.find(pos);
  if (p == poured_.end() || p->second.dense()) return nullptr;
  // Cleared first, because the caller may pass the same `made` for chunk after chunk and the last
  // one's fluid must not show through.
  made = FluidLayer();
  p->second.lay(made);
  return made.empty() ? nullptr : &made;
}

void Fluidics::forget_shown(ChunkPos pos) {
  if (auto shown = shown_.layers.lock(); shown && !(*shown)->empty()) (*shown)->erase(pos);
}

void Fluidics::make_dense(ChunkPos pos, Pour& p) {
  FluidLayer made;
  p.make_dense(made);
  // A pour of dry blocks alone gives no layer. A pour just created by note_written holds nothing
  // either, so the layer the step has already written stays in place.
  if (!made.empty()) layers_.insert_or_assign(pos, std::move(made));
  forget_shown(pos);
}

void Fluidics::start_waiting(ChunkPos pos) {
  waiting_.push_back(pos);
  if (waiting_all_) ++*waiting_all_;
}

void Fluidics::note_written(BlockPos pos) {
  const ChunkPos c = pos.chunk();
  dirty_.insert(c);
  if (loaded_.contains(c)) return;
  auto [it, fresh] = poured_.try_emplace(c);
  if (fresh) start_waiting(c);
  // Written through a layer (the step, or past a sparse pour's room): the pour is dense.
  if (!it->second.dense()) make_dense(c, it->second);
  // Marked even when the block is now dry: lay_pour_over copies only marked blocks, and a drained
  // one must replace the stored fluid.
  it->second.marks[pos.local_index()] = true;
}

void Fluidics::share_waiting(std::shared_ptr<std::size_t> count) {
  // This state's chunks leave the old count before they join the new one. With 3 waiting, an old
  // count of 10 falls to 7 and a new count of 5 rises to 8.
  if (waiting_all_) *waiting_all_ -= waiting_.size();
  waiting_all_ = std::move(count);
  if (waiting_all_) *waiting_all_ += waiting_.size();
}

// set() does not call this, so a caller that wants the limit kept asks here first. A chunk already
// loaded or waiting takes no new place and passes even at the limit.
bool Fluidics::accepts(ChunkPos chunk) const {
  const std::size_t waiting = waiting_all_ ? *waiting_all_ : poured_.size();
  return loaded_.contains(chunk) || poured_.contains(chunk) || waiting < kMaxWaitingPours;
}

// Call once for each pour removed from poured_. The shared count goes down without a check, and
// being unsigned it would wrap below zero.
void Fluidics::stop_waiting(ChunkPos pos) {
  // The tick takes them in from the front.
  if (!waiting_.empty() && waiting_.front() == pos) {
    waiting_.pop_front();
  } else {
    std::erase(waiting_, pos);
  }
  if (waiting_all_) --*waiting_all_;
}

bool Fluidics::drop_pour(ChunkPos pos) {
  // Tested before anything else is erased, so a chunk that was taken in keeps its layer and its
  // dirty mark.
  if (poured_.erase(pos) == 0) return false;
  stop_waiting(pos);
  layers_.erase(pos);
  forget_shown(pos);
  dirty_.erase(pos);
  // Otherwise the next tick would report writes that no longer exist.
  std::erase_if(pending_, [&](const Flow& f) { return f.pos.chunk() == pos; });
  return true;
}

bool Fluidics::set(BlockPos pos, Fluid state) {
  solver_.touch(pos);
  const ChunkPos c = pos.chunk();
  auto it = layers_.find(c);
  if (it == layers_.end() && !loaded_.contains(c)) {
    auto p = poured_.find(c);
    if (p == poured_.end() || !p->second.dense()) {
      // No pour yet, or a sparse one that can still take this block: pour() does the whole write.
      // A sparse pour without room turns dense instead, and the write goes on through the layer as
      // for a loaded chunk.
      if (p == poured_.end() || p->second.takes(pos.local_index())) return pour(pos, state, p);
      make_dense(c, p->second);
      // Looked up again because make_dense may have added the layer; it is still missing if the
      // pour held only dry blocks.
      it = layers_.find(c);
    }
  }
  if (it == layers_.end() && !state.is_wet()) return false;
  const Fluid old = it == layers_.end() ? Fluid{} : it->second.get(pos.local_index());
  if (it == layers_.end()) it = layers_.emplace(c, FluidLayer{}).first;
  const LocalPos local = pos.local();
  const bool changed = it->second.set(local.x, local.y, local.z, state);
  // This invalidates `it`, which is why `old` and `changed` are read beforehand.
  if (it->second.empty()) layers_.erase(it);
  if (!changed) return false;
  note_written(pos);
  pending_.push_back({pos, old, state.is_wet() ? state : Fluid{}});
  return true;
}

bool Fluidics::pour(BlockPos pos, Fluid state, Pours::iterator p) {
  const ChunkPos c = pos.chunk();
  const std::uint16_t index = pos.local_index();
  const Fluid now = state.is_wet() ? state : Fluid{};  // the stored form, as a layer keeps it
  const Fluid old = p == poured_.end() ? Fluid{} : p->second.at(index);
  // An unchanged block opens no pour and so takes no waiting place.
  if (old == now) return false;
  if (p == poured_.end()) {
    p = poured_.try_emplace(c).first;
    start_waiting(c);
  }
  p->second.write(index, now);
  forget_shown(c);
  dirty_.insert(c);
  pending_.push_back({pos, old, now});
  return true;
}

// REQUIRES: `pos` has a pour; the lookup is not checked. `p` refers into poured_, so the pour is
// erased only after its last use.
FluidLayer Fluidics::lay_pour_over(ChunkPos pos, FluidLayer stored) {
  auto poured = poured_.find(pos);
  const Pour& p = poured->second;
  if (p.dense()) {
    auto it = layers_.find(pos);
    const FluidLayer* written = it == layers_.end() ? nullptr : &it->second;
    for (std::size_t i = 0; i < ostrel_core::fluid::layer::kBlocks; ++i) {
      if (!p.marks[i]) continue;
      const auto local = LocalPos::from_index(static_cast<std::uint16_t>(i));
      // A marked block without a written layer was drained, so it is laid as dry.
      stored.set(local.x, local.y, local.z, written ? written->get(i) : Fluid{});
    }
  } else {
    p.lay(stored);
  }
  poured_.erase(poured);
  stop_waiting(pos);
  // This layer held only the poured blocks. It must go here, since chunk_loaded returns early when
  // the merged result is empty and would leave it behind.
  layers_.erase(pos);
  forget_shown(pos);
  return stored;
}

void Fluidics::chunk_loaded(ChunkPos pos, FluidLayer layer, const Resident& solid) {
  // A chunk taken in already whose fluid changed since its save holds newer fluid than any
  // stored layer: keep it, so the change still reaches the save.
  if (loaded_.contains(pos) && dirty_.contains(pos)) return;
  loaded_.insert(pos);
  if (poured_.contains(pos))
    layer = lay_pour_over(pos, std::move(layer));  // stays dirty: it differs from the store
  if (layer.empty()) return;
  // A chunk past the block range has no block a step could reach: its fluid only waits.
  const bool asleep = !pos.addressable() || sea_over_air(layer, solid.resident(pos));
  // Stored before scheduling: schedule_unsettled reads the layer with at(), which throws when
  // there is none.
  layers_.insert_or_assign(pos, std::move(layer));
  if (!asleep) schedule_unsettled(pos, solid);
}

void Fluidics::schedule_unsettled(ChunkPos pos, const Resident& solid) {
  Wet w = wet(solid);
  Settling settling(w, tunings_);
  const auto states = layers_.at(pos).states();
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!states[i].is_wet()) continue;
    const BlockPos p = pos.block(LocalPos::from_index(static_cast<std::uint16_t>(i)));
    if (!settling.settled(p)) solver_.wake(p);
  }
}

std::vector<Flow> Fluidics::tick(const Resident& solid, std::uint64_t step, std::uint64_t seed) {
  std::vector<Flow> flows = std::exchange(pending_, {});
  // Flows before `mark` came from set(), which has already recorded them. With 3 pending and 2
  // from this step, only indexes 3 and 4 go to note_written.
  const std::size_t mark = flows.size();
  Wet w = wet(solid);
  ostrel_core::fluid::step::advance(solver_, tunings_, w, step, seed, flows);
  for (std::size_t i = mark; i < flows.size(); ++i) note_written(flows[i].pos);
  return flows;
}

std::set<ChunkPos> Fluidics::touched_chunks(std::span<const Flow> flows) {
  std::set<ChunkPos> out;
  for (const Flow& f : flows) out.insert(f.pos.chunk());
  return out;
}

std::vector<std::pair<ChunkPos, FluidLayer>> Fluidics::take_dirty() {
  std::vector<std::pair<ChunkPos, FluidLayer>> out;
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    if (poured_.contains(*it)) {
      ++it;
      continue;
    }
    const FluidLayer* l = layer(*it);
    // A chunk whose fluid is all gone is still handed out, with an empty layer, so the save can
    // replace what was stored.
    out.emplace_back(*it, l ? *l : FluidLayer{});
    it = dirty_.erase(it);
  }
  return out;
}

std::vector<ChunkPos> Fluidics::poured_into_unloaded() const {
  std::vector<ChunkPos> out;
  out.reserve(poured_.size());
  for (const auto& [pos, unused] : poured_) out.push_back(pos);
  return out;
}

bool Fluidics::forget(ChunkPos pos) {
  // This also protects waiting pours, which stay dirty until they are taken in or dropped.
  if (dirty_.contains(pos)) return false;
  layers_.erase(pos);
  loaded_.erase(pos);
  return true;
}

std::optional<MaterialId> Fluidics::material(FluidId id) const {
  const auto* r = fluids_.get(id);
  if (!r) return std::nullopt;
  // A placeholder is known but shows as air; only an id without a record gives no answer.
  return fluids_.is_placeholder(id) ? ostrel_core::material::kAir : r->material;
}

std::uint8_t Fluidics::falloff(FluidId id) const {
  const auto* r = fluids_.get(id);
  return r ? r->light_falloff : 0;
}

// The world overloads, for the tick.
void Fluidics::chunk_loaded(ChunkPos pos, FluidLayer layer, std::string_view domain,
                            const world::World& world) {
  chunk_loaded(pos, std::move(layer), world::SolidChunks(world, domain));
}

std::vector<Flow> Fluidics::tick(std::string_view domain, const world::World& world, std::uint64_t step,
                                 std::uint64_t seed) {
  // The SolidChunks is a temporary that lasts until the call returns, so nothing the step keeps
  // may refer to it.
  return tick(world::SolidChunks(world, domain), step, seed);
}

}  // namespace ostrel_server::fluid
