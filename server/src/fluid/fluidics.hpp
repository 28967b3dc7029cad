#pragma once
// Fluidics: one domain's fluid while the server runs: the layers of its chunks, the solver's
// schedule, the per-fluid tunings and which chunks changed since they were saved. It has no
// lock of its own; the fluid stores' lock guards it.
//
// A chunk position is, for the fluid state:
//   unknown  -> loaded            [chunk_loaded]          its layer (if any) taken in
//   unknown  -> poured            [set, or a flow]        the written blocks kept apart, dirty
//   poured   -> loaded, dirty     [chunk_loaded]          the written blocks laid over the stored layer
//   loaded   -> loaded, dirty     [set, or a flow]
//   dirty    -> clean             [take_dirty]            a poured chunk is held back until loaded
//   loaded, clean -> unknown      [forget]                a dirty chunk is refused and kept
// A poured chunk keeps only what was written into it (a Pour: the blocks and their states while
// they are few, else a layer holding only them and a mark for each), so neither the writes nor the
// stored fluid is lost when the chunk is taken in later.
//   poured   -> unknown           [drop_pour]             the chunk cannot be taken in (damaged):
//                                                         what was written into it is let go
// Poured chunks wait in the order of their first pour; at most kMaxWaitingPours wait in the whole
// world (every domain of the stores together, share_waiting), and a wet write into another chunk
// not taken in is refused meanwhile (accepts).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "fluid/fluid.hpp"
#include "fluid/glowing.hpp"
#include "fluid/layer.hpp"
#include "fluid/pour.hpp"
#include "fluid/solver.hpp"
#include "fluid/wet.hpp"
#include "movement/phys/voxels.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::fluid {

using ostrel_core::fluid::Fluids;
using ostrel_core::fluid::solver::Flow;
using ostrel_core::fluid::solver::Solver;
using ostrel_core::fluid::solver::Tunings;

// Chunks written into before they were taken in that may wait at once, in the whole world: each
// holds its blocks written (4 bytes each) while they are at most kSparsePour, else a layer (8 KiB)
// and a mark per block (512 bytes), so mods pouring over the land in a loop, in any number of
// domains, keep at most about 35 MiB waiting, while the tick takes them in under its budget.
inline constexpr std::size_t kMaxWaitingPours = 4096;

class Fluidics final : public ostrel_core::phys::voxels::FluidSource, public light::Glowing {
 public:
  // The empty fluid view: no registry, every slot enabled at the default tuning, no layers.
  Fluidics();
  // A state for `fluids`: each registered fluid that is not a placeholder enables its slot with
  // its own tuning; every other slot keeps the default tuning, disabled.
  explicit Fluidics(Fluids fluids);

  // Shared by every domain of the stores, replaced as a whole.
  void set_absorbs(std::shared_ptr<const AbsorbTable> absorbs) { absorbs_ = std::move(absorbs); }
  void set_passable(std::shared_ptr<const Materials> list) { passable_ = std::move(list); }
  void set_washes_away(std::shared_ptr<const Materials> list) { washes_away_ = std::move(list); }

  // The block's state: the layer of its chunk (or what was poured into it) at its local index; 0
  // without either.
  Fluid at(BlockPos pos) const override;
  // A script's write: replaces the block's state, marks the chunk dirty, records a Flow for the
  // next step and wakes the block and its neighbours (also when nothing changed). Into a chunk not
  // taken in, the block is kept in the chunk's pour (pour.hpp).
  bool set(BlockPos pos, Fluid state);
  // Whether a wet write into `chunk` may be taken: the chunk was taken in, waits already, or
  // fewer than kMaxWaitingPours chunks wait (in every domain sharing the count, else in this one).
  bool accepts(ChunkPos chunk) const;
  // The count of waiting chunks this state adds to and takes from, shared with the other domains
  // of the stores; its own chunks move from the count it had to this one. None: its own alone.
  void share_waiting(std::shared_ptr<std::size_t> count);

  // Takes a chunk's stored or generated fluid in; `solid` is the domain's resident chunks. Fluid
  // that is not settled wakes for the next step. A full layer replaces what a clean chunk held;
  // a chunk with unsaved changes keeps its own.
  void chunk_loaded(ChunkPos pos, FluidLayer layer, const Resident& solid);
  void chunk_loaded(ChunkPos pos, FluidLayer layer, std::string_view domain, const world::World& world);

  // One fluid step: the flows `set` recorded since the last step, then this step's in the order
  // they happened. Every chunk a flow touched is marked dirty. Blocked, washed and absorbed
  // records accumulate on the solver for the caller to take.
  std::vector<Flow> tick(const Resident& solid, std::uint64_t step, std::uint64_t seed);
  std::vector<Flow> tick(std::string_view domain, const world::World& world, std::uint64_t step,
                         std::uint64_t seed);
  // The chunks of the flows' positions, ascending.
  static std::set<ChunkPos> touched_chunks(std::span<const Flow> flows);

  // Each dirty chunk that was taken in, ascending, with a copy of its layer (Empty when it has
  // none any more); they become clean. Poured chunks stay dirty until they are taken in.
  std::vector<std::pair<ChunkPos, FluidLayer>> take_dirty();
  // A chunk a failed save did not write: taken again by the next take_dirty.
  void mark_dirty(ChunkPos pos) { dirty_.insert(pos); }
  // Chunks written into that were never taken in, ascending.
  std::vector<ChunkPos> poured_into_unloaded() const;
  // The same in the order they were first written into: the order the tick takes them in.
  std::vector<ChunkPos> waiting_pours() const { return {waiting_.begin(), waiting_.end()}; }
  std::size_t waiting_count() const { return waiting_.size(); }
  // Lets go of what was written into a chunk not taken in: its layer, its dirty mark, its flows
  // not yet stepped. False when the chunk was not waiting.
  bool drop_pour(ChunkPos pos);
  // Drops a clean chunk's layer and its loaded mark; a dirty chunk is kept and answers false.
  bool forget(ChunkPos pos);

  bool is_loaded(ChunkPos pos) const { return loaded_.contains(pos); }
  bool is_dirty(ChunkPos pos) const { return dirty_.contains(pos); }
  // The chunk's layer, or null. A sparse pour's is made when first asked for and kept until the
  // pour changes (readers sharing the fluid lock may ask at once).
  const FluidLayer* layer(ChunkPos pos) const override;
  // The same, but a sparse pour's is made in `made` and not kept: for a reader of many chunks at
  // once. Valid while layer()'s answer and `made` are.
  const FluidLayer* layer_in(ChunkPos pos, FluidLayer& made) const;
  // The layers of the chunks taken in and of the dense pours.
  const Layers& layers() const { return layers_; }
  Solver& solver() { return solver_; }
  const Solver& solver() const { return solver_; }
  const Tunings& tunings() const { return tunings_; }
  const Fluids& fluids() const { return fluids_; }
  const Materials& passable() const { return *passable_; }
  const Materials& washes_away() const { return *washes_away_; }
  const AbsorbTable& absorbs() const { return *absorbs_; }

  // --- Glowing ---
  std::optional<MaterialId> material(FluidId id) const override;
  std::uint8_t falloff(FluidId id) const override;
  bool any_falloff() const override { return any_falloff_; }

 private:
  Wet wet(const Resident& solid);
  // Lays the blocks poured into `pos` over `stored` and forgets the pour.
  FluidLayer lay_pour_over(ChunkPos pos, FluidLayer stored);
  // set() into a chunk not taken in whose pour is sparse (or that has none), where it stays so.
  // REQUIRES: `p` is the chunk's pour or poured_.end().
  bool pour(BlockPos pos, Fluid state, Pours::iterator p);
  // Turns the chunk's sparse pour dense, its states into the chunk's layer.
  void make_dense(ChunkPos pos, Pour& p);
  // Drops the layer layer() made for the chunk's sparse pour.
  void forget_shown(ChunkPos pos);
  void note_written(BlockPos pos);
  void start_waiting(ChunkPos pos);
  void stop_waiting(ChunkPos pos);
  void schedule_unsettled(ChunkPos pos, const Resident& solid);

  Fluids fluids_;  // the domain's copy of the registry
  Tunings tunings_;
  std::shared_ptr<const AbsorbTable> absorbs_;  // shared with the stores and every domain
  std::shared_ptr<const Materials> passable_;   // the same
  std::shared_ptr<const Materials> washes_away_;
  bool any_falloff_ = false;  // a registered fluid takes light out
  Solver solver_;
  std::vector<Flow> pending_;  // set() since the last step, in order
  Layers layers_;
  std::set<ChunkPos> dirty_;                  // changed since the last save
  std::unordered_set<ChunkPos> loaded_;       // taken in and not forgotten
  Pours poured_;                              // what was written into chunks not taken in
  std::deque<ChunkPos> waiting_;              // the keys of poured_, in the order first written into
  std::shared_ptr<std::size_t> waiting_all_;  // waiting chunks of every domain sharing it; may be null
  // Layers layer() made for sparse pours: readers sharing the fluid lock make them, under a lock of
  // their own. A copy of the state starts with none.
  struct Shown {
    Shown() = default;
    Shown(const Shown&) {}
    Shown& operator=(const Shown&) {
      if (auto made = layers.lock()) (*made)->clear();
      return *this;
    }
    ostrel_core::sync::Mutex<Layers> layers;
  };
  mutable Shown shown_;
};

}  // namespace ostrel_server::fluid
