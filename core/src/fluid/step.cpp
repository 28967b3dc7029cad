/*
 * Runs one fluid step over the solver's queue. Deferred, touched and evaporating positions are
 * queued behind work left from earlier, then taken from the front and either deferred until their
 * fluid is due or processed. Processing writes through the neighbourhood at once, so later
 * positions see earlier moves, and it appends the changes to the flow list. Changed blocks are
 * touched after the queue work ends, which makes them work for a later step. What the limits leave
 * over stays queued in the solver.
 */
#include "fluid/step.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/splitmix.hpp"

namespace ostrel_core::fluid::step {
namespace {

using solver::Flow;
using solver::Neighbourhood;
using solver::PosSet;
using solver::Tuning;
using solver::Tunings;

// How far ahead a dry position looks for a step at which every enabled fluid is due.
constexpr std::uint64_t kDryLookahead = 4096;

// Reading 0 as 1 keeps the modulo in due and the division in work from dividing by zero.
std::uint64_t rate_of(const Tuning& t) { return t.tick_rate == 0 ? 1 : t.tick_rate; }

// The four horizontal neighbours of `p` in its turn order.
std::array<BlockPos, 4> turn_order(BlockPos p) {
  const std::array<BlockPos, 4> sides = solver::beside(p);
  const unsigned k = turn_start(p);
  // The mask wraps the index: a start of 2 gives -z, +z, -x, +x.
  return {sides[k], sides[(k + 1) & 3], sides[(k + 2) & 3], sides[(k + 3) & 3]};
}

}  // namespace

// Picks 0 to 3 from the coordinate sum, so adjacent blocks start at different sides instead of
// sharing one preferred direction. The unsigned casts make negative and huge sums wrap: (-1, 0, 0)
// gives 3.
unsigned turn_start(BlockPos p) {
  const std::uint32_t sum =
      static_cast<std::uint32_t>(p.x) + static_cast<std::uint32_t>(p.y) + static_cast<std::uint32_t>(p.z);
  return sum & 3;
}

// Depends on nothing but step, position and seed, so sweep_exposed and evaporate get the same
// answer for a block within a step. Coordinates are sign-extended before the multiplication.
std::uint64_t evaporation_hash(std::uint64_t s, BlockPos p, std::uint64_t seed) {
  auto wide = [](std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); };
  const std::uint64_t h = (s * 0xd6e8feb86659fd93ull) ^ (wide(p.x) * 0x9e3779b97f4a7c15ull) ^
                          (wide(p.y) * 0xc2b2ae3d27d4eb4full) ^ (wide(p.z) * 0x165667b19e3779f9ull) ^ seed;
  return ostrel_core::splitmix::mix(h + 0x9e3779b97f4a7c15ull);
}

// One step's run over the solver's queue.
class Stepper {
 public:
  Stepper(solver::Solver& solver, const Tunings& tunings, Neighbourhood& n, std::uint64_t s,
          std::uint64_t seed, std::vector<Flow>& flows)
      : solver_(solver), tunings_(tunings), n_(n), step_(s), seed_(seed), flows_(flows) {}

  void run() {
    if (solver_.idle()) return;
    // Leaves the queue, touched and due positions as they are until a step at which some enabled
    // fluid is due. With no fluid enabled the run goes on.
    if (any_enabled() && !any_enabled_due()) return;
    PosSet wake = sweep_exposed();
    enqueue(std::move(wake));
    const bool all_due = all_enabled_due(step_);
    work(all_due);
    // Sorting and removing repeats touches each changed position once and in a fixed order. The
    // touches come after enqueue has emptied touched_, so they wait for a later step.
    std::sort(woken_.begin(), woken_.end());
    woken_.erase(std::unique(woken_.begin(), woken_.end()), woken_.end());
    for (const BlockPos& p : woken_) solver_.touch(p);
  }

 private:
  // --- schedule -------------------------------------------------------------------------------
  bool due(const Tuning& t, std::uint64_t at) const { return at % rate_of(t) == 0; }
  bool any_enabled() const {
    return std::any_of(tunings_.enabled.begin(), tunings_.enabled.end(), [](bool e) { return e; });
  }
  bool any_enabled_due() const {
    for (std::size_t i = 0; i < solver::kSlots; ++i) {
      if (tunings_.enabled[i] && due(tunings_.slots[i], step_)) return true;
    }
    return false;
  }
  // True when no slot is enabled, so dry positions are then processed and not deferred.
  bool all_enabled_due(std::uint64_t at) const {
    for (std::size_t i = 0; i < solver::kSlots; ++i) {
      if (tunings_.enabled[i] && !due(tunings_.slots[i], at)) return false;
    }
    return true;
  }
  // The first step after this one at which every enabled fluid is due, within the lookahead;
  // else the next step.
  std::uint64_t dry_wake_step() {
    // The search may try 4096 steps, so its result is kept for the other dry positions of this
    // step. With rates 2 and 3 at step 7 it finds 12.
    if (dry_wake_) return *dry_wake_;
    dry_wake_ = step_ + 1;
    for (std::uint64_t t = step_ + 1; t <= step_ + kDryLookahead; ++t) {
      if (all_enabled_due(t)) {
        dry_wake_ = t;
        break;
      }
    }
    return *dry_wake_;
  }

  // Open blocks due to evaporate this step; dry ones leave `exposed`.
  PosSet sweep_exposed() {
    PosSet wake;
    // Collected first because erasing from the set inside the loop would invalidate the iterator
    // in use.
    std::vector<BlockPos> dried;
    for (const BlockPos& p : solver_.exposed_) {
      const Fluid s = n_.fluid(p);
      if (!s.is_wet()) {
        dried.push_back(p);
        continue;
      }
      const std::uint32_t e = tunings_.of(s.id()).evaporates;
      // An evaporates value of 4 picks a block on about one step in four. The zero test must come
      // first, since it guards the modulo.
      if (e != 0 && evaporation_hash(step_, p, seed_) % e == 0) wake.insert(p);
    }
    for (const BlockPos& p : dried) solver_.exposed_.erase(p);
    return wake;
  }

  // Building a set from an already sorted range takes linear time, which is why the positions are
  // sorted in the vector first.
  static PosSet sorted_set(std::vector<BlockPos> positions) {
    std::sort(positions.begin(), positions.end());
    return PosSet(positions.begin(), std::unique(positions.begin(), positions.end()));
  }

  void push_back(PosSet set) {
    if (set.empty()) return;
    // queued_ must follow every insertion and removal, because idle() and work_sets() read it
    // instead of walking the queue.
    solver_.queued_ += set.size();
    solver_.queue_.push_back(std::move(set));
  }

  void enqueue(PosSet wake) {
    // Sets are appended separately and not merged, so a position that is both deferred and touched
    // appears twice in the queue.
    for (PosSet& set : solver_.take_due(step_)) push_back(std::move(set));
    push_back(sorted_set(std::exchange(solver_.touched_, {})));
    push_back(std::move(wake));
  }

  // The loop in work reads the first position of the front set, so emptied sets have to go before
  // that.
  void drop_empty_front() {
    while (!solver_.queue_.empty() && solver_.queue_.front().empty()) solver_.queue_.pop_front();
  }

  void work(bool all_due) {
    std::size_t taken = 0;
    std::size_t processed = 0;
    for (;;) {
      drop_empty_front();
      if (solver_.queue_.empty()) break;
      PosSet& front = solver_.queue_.front();
      // Copied, not referenced, because the next line erases the element.
      const BlockPos p = *front.begin();
      front.erase(front.begin());
      --solver_.queued_;
      ++taken;
      const Fluid s = n_.fluid(p);
      if (s.is_wet() && !due(tunings_.of(s.id()), step_)) {
        const std::uint64_t rate = rate_of(tunings_.of(s.id()));
        // Moves the block to the next multiple of its rate: rate 5 at step 12 gives (12 / 5 + 1) *
        // 5 = 15.
        solver_.defer((step_ / rate + 1) * rate, p);
      } else if (!s.is_wet() && !all_due) {
        // A dry block has no fluid id and so no rate of its own; it waits for a step at which
        // every enabled fluid is due.
        solver_.defer(dry_wake_step(), p);
      } else {
        process(p);
        ++processed;
      }
      // Deferrals count towards taken but not processed, so a queue full of blocks that are not
      // due is bounded as well.
      if (taken == kMaxTaken || processed == kMaxProcessed) break;
    }
    drop_empty_front();
  }

  // --- the world --------------------------------------------------------------------------------
  std::uint32_t level(BlockPos p) { return n_.fluid(p).level(); }
  bool wet(BlockPos p) { return n_.fluid(p).is_wet(); }
  // What `q` can still take of `f` under `t`; 0 when it is away or holds another fluid. A move
  // of 0 cells changes nothing, so callers need not test it first.
  std::uint32_t space_for(BlockPos q, FluidId f, const Tuning& t) {
    return solver::space_for(n_, q, f, t.waterlogs_at);
  }
  void move(BlockPos from, BlockPos into, FluidId f, std::uint32_t amount, const Tuning& t) {
    solver::transfer(n_, from, into, f, amount, t.washes, flows_, solver_);
  }
  // Writes `p`'s new level of `f` (0 dries it) as one flow.
  void relevel(BlockPos p, FluidId f, std::uint32_t new_level) {
    const Fluid old = n_.fluid(p);
    const Fluid now = new_level == 0 ? Fluid{} : Fluid::of(f, static_cast<std::uint8_t>(new_level));
    n_.set_fluid(p, now);
    flows_.push_back({p, old, now});
  }

  // --- one position -----------------------------------------------------------------------------
  void process(BlockPos p) {
    const auto occupancy = n_.occupancy(p);
    if (!occupancy) return;  // its chunk is away: overflow would throw its fluid away
    // flows_ already holds the changes of earlier positions; the mark limits the waking below to
    // those made here.
    const std::size_t mark = flows_.size();
    const Fluid s = n_.fluid(p);
    if (s.is_wet()) {
      const Tuning& t = tunings_.of(s.id());
      // Runs before any movement, so the reported volume is the level the block had on arrival.
      note_blocked(p, s, t);
      move_fluid(p, s.id(), t, *occupancy);
    }
    // Runs for dry blocks too, so one that has just lost its last cell leaves the exposed set.
    update_exposure(p);
    for (std::size_t i = mark; i < flows_.size(); ++i) {
      woken_.push_back(flows_[i].pos);
      // Touching the block above also wakes that block's sides. Creep needs this: a thin film
      // beside an edge depends on the space under its neighbour, which is diagonal to the film.
      woken_.push_back(solver::above(flows_[i].pos));
    }
  }

  void note_blocked(BlockPos p, Fluid s, const Tuning& t) {
    auto& blocked = solver_.blocked_;
    // A single cell reports nothing, and the list stops growing at kMaxBlocked.
    if (blocked.size() >= solver::kMaxBlocked || s.level() < 2) return;
    auto look = [&](BlockPos m, bool beside) {
      if (m == p || blocked.size() >= solver::kMaxBlocked) return;
      const auto occ = n_.occupancy(m);
      if (!occ) return;
      const Fluid other = n_.fluid(m);
      if (other.is_wet() && other.id() != s.id()) {
        // Another fluid is reported at the sides and below, while a wall is reported at the sides
        // alone, so resting on a floor leaves no record.
        blocked.push_back({p, m, s.level(), s.id(), true, other.id()});
      } else if (beside && !other.is_wet() && (*occ >= t.waterlogs_at || *occ > 26)) {
        blocked.push_back({p, m, s.level(), s.id(), false, 0});
      }
    };
    for (const BlockPos& m : solver::beside(p)) look(m, true);
    look(solver::below(p), false);
  }

  // Overflow, fall, spread, creep, soak and evaporation, each stopping once `p` is dry.
  void move_fluid(BlockPos p, FluidId f, const Tuning& t, std::uint32_t occupancy) {
    const std::array<BlockPos, 4> turns = turn_order(p);
    const BlockPos down = solver::below(p);
    overflow(p, f, t, occupancy, down, turns);
    if (!wet(p)) return;
    fall(p, f, t, down);
    if (!wet(p)) return;
    spread(p, f, t, turns);
    // Creep hands over the whole level, so nothing is left to soak or evaporate.
    if (creep(p, f, t, turns)) return;
    soak(p, f, down, turns);
    evaporate(p, f, t);
  }

  void overflow(BlockPos p, FluidId f, const Tuning& t, std::uint32_t occupancy, BlockPos down,
                const std::array<BlockPos, 4>& turns) {
    // Handles a level above what the terrain leaves free. With occupancy 10 and threshold 14 the
    // room is 17, so a level of 20 has 3 cells to give away, first downwards and then to the sides
    // in turn order.
    const std::uint32_t own_room = solver::room(occupancy, t.waterlogs_at);
    const std::uint32_t l = level(p);
    if (l <= own_room) return;
    std::uint32_t excess = l - own_room;
    auto offer = [&](BlockPos q) {
      if (excess == 0 || q == p) return;
      const std::uint32_t amount = std::min(space_for(q, f, t), excess);
      move(p, q, f, amount, t);
      excess -= amount;
    };
    offer(down);
    for (const BlockPos& q : turns) offer(q);
    // Cells that no neighbour could take are discarded here; a room of 0 dries the block.
    if (excess > 0) relevel(p, f, own_room);
  }

  void fall(BlockPos p, FluidId f, const Tuning& t, BlockPos down) {
    if (down == p) return;
    // Takes as much as fits below, up to the whole level; when that is 0, transfer returns without
    // recording a flow.
    move(p, down, f, std::min(space_for(down, f, t), level(p)), t);
  }

  void spread(BlockPos p, FluidId f, const Tuning& t, const std::array<BlockPos, 4>& turns) {
    std::array<std::pair<std::uint32_t, BlockPos>, 4> order;
    for (std::size_t i = 0; i < 4; ++i) order[i] = {level(turns[i]), turns[i]};
    // The lowest neighbours are served first, and the stable sort keeps the turn order between
    // equal levels.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : order) {
      const BlockPos q = entry.second;
      if (q == p) continue;
      // Read again for each neighbour because every move lowers the block. From 9 with neighbours
      // at 1 and 5, the first move takes 4 and leaves 5, so the second neighbour is skipped.
      const std::uint32_t lp = level(p);
      const std::uint32_t lq = level(q);
      if (lq >= lp) continue;
      // Halving the difference cannot lift the neighbour above the block. A difference of 1 moves
      // nothing, so such surfaces come to rest instead of swapping cells.
      move(p, q, f, std::min((lp - lq) / 2, space_for(q, f, t)), t);
    }
  }

  // Answers true when `p` crept over an edge (and is dry).
  bool creep(BlockPos p, FluidId f, const Tuning& t, const std::array<BlockPos, 4>& turns) {
    // Spread cannot move a lone cell onto a dry neighbour, since (1 - 0) / 2 is 0. Creep moves a
    // film of one or two cells whole, provided the neighbour is dry and has room for it.
    const std::uint32_t lp = level(p);
    if (lp != 1 && lp != 2) return false;
    for (const BlockPos& q : turns) {
      if (q == p) continue;
      const auto occ = n_.occupancy(q);
      if (!occ || wet(q) || solver::room(*occ, t.waterlogs_at) < lp) continue;
      const BlockPos under = solver::below(q);
      // Without space beneath the neighbour there is no edge to fall over, and the film stays
      // where it is.
      if (under == q || space_for(under, f, t) == 0) continue;
      move(p, q, f, lp, t);
      return true;
    }
    return false;
  }

  void soak(BlockPos p, FluidId f, BlockPos down, const std::array<BlockPos, 4>& turns) {
    auto drink = [&](BlockPos q) {
      // Wetness is tested before each drink because an earlier one may have dried the block.
      if (q == p || !wet(p) || !n_.occupancy(q)) return;
      const std::uint32_t r = n_.absorbency(q, f);
      if (r == 0) return;
      const std::uint32_t lp = level(p);
      const std::uint32_t amount = std::min(r, lp);
      // The cells leave the block without entering the drinker; the absorbed record accounts for
      // them. At rate 3, a level of 5 drops to 2, and a second drinker at that rate gets the
      // remaining 2.
      relevel(p, f, lp - amount);
      solver_.absorbed_.push_back({q, amount, f});
    };
    drink(down);
    for (const BlockPos& q : turns) drink(q);
  }

  // Open means that the block above is resident, dry and free of terrain. At the top limit the
  // neighbour is the block itself, which counts as closed.
  bool open_above(BlockPos p) {
    const BlockPos up = solver::above(p);
    if (up == p || wet(up)) return false;
    const auto occ = n_.occupancy(up);
    return occ && *occ == 0;
  }

  // A position can be queued twice in one step (carried, deferred, woken); it still loses at
  // most one cell a step.
  void evaporate(BlockPos p, FluidId f, const Tuning& t) {
    if (!wet(p) || t.evaporates == 0 || !open_above(p)) return;
    // The insert comes last, so a position is marked as evaporated when the other conditions
    // already hold and it is about to lose its cell.
    if (evaporation_hash(step_, p, seed_) % t.evaporates != 0 || !evaporated_.insert(p).second) return;
    relevel(p, f, level(p) - 1);
  }

  // Keeps the exposed set in line with the block just processed. A change above reaches this block
  // through the touch of its neighbours, not directly.
  void update_exposure(BlockPos p) {
    const Fluid s = n_.fluid(p);
    if (s.is_wet() && tunings_.of(s.id()).evaporates != 0 && open_above(p)) {
      solver_.exposed_.insert(p);
    } else {
      solver_.exposed_.erase(p);
    }
  }

  solver::Solver& solver_;
  const Tunings& tunings_;
  Neighbourhood& n_;
  const std::uint64_t step_;
  const std::uint64_t seed_;
  // Appended to and not cleared here, so entries the caller already holds are kept.
  std::vector<Flow>& flows_;
  std::vector<BlockPos> woken_;            // positions to touch for the next step, repeats included
  PosSet evaporated_;                      // positions that lost a cell to the air this step
  std::optional<std::uint64_t> dry_wake_;  // computed on first need
};

// The Stepper lives for one call, so its evaporation marks and cached wake step last a single
// step; schedule state that must survive belongs in the solver.
void advance(solver::Solver& solver, const solver::Tunings& tunings, solver::Neighbourhood& n,
             std::uint64_t s, std::uint64_t seed, std::vector<solver::Flow>& flows) {
  Stepper(solver, tunings, n, s, seed, flows).run();
}

}  // namespace ostrel_core::fluid::step
