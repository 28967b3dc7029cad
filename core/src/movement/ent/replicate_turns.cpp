// Past a view's limits: the slots waiting their turn, the turns by priority, and the nearest
// entities a limited update's moves go to first.

#include "movement/ent/replicate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "movement/ent/replicate_parts.hpp"

namespace ostrel_core::ent::replicate {

namespace {

// The weight a waiting entity adds to its priority each update, by band: the centre chunk and
// those around it, nearer than 3 chunks, farther.
constexpr std::array<std::uint64_t, 3> kWeights{10, 9, 8};
// Cells past the last update's kth nearest within which the nearest are looked for first: half
// that distance and half a cell, at most kLaneMargin. A dense crowd's nearest change little from
// one update to the next; a wider margin takes in many more to compare.
constexpr float kLaneMargin = 2.0f;
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

void Tracker::Waiting::add(const std::vector<std::uint64_t>& bits, std::uint64_t stamp) {
  std::size_t lo = 0;
  std::size_t hi = bits.size();
  while (lo < hi && bits[lo] == 0) ++lo;
  while (hi > lo && bits[hi - 1] == 0) --hi;
  if (lo == hi) return;
  Cohort c;
  c.stamp = stamp;
  c.lo = lo;
  if (!spare.empty()) {
    c.bits = std::move(spare.back());
    spare.pop_back();
  }
  c.bits.assign(bits.begin() + static_cast<std::ptrdiff_t>(lo),
                bits.begin() + static_cast<std::ptrdiff_t>(hi));
  for (std::size_t w = lo; w < hi; ++w) {
    all[w] |= bits[w];
    c.count += ones(bits[w]);
  }
  count += c.count;
  cohorts.push_back(std::move(c));
}

void Tracker::Waiting::take(std::size_t w, std::uint64_t mask) {
  mask &= all[w];
  if (mask == 0) return;
  all[w] &= ~mask;
  count -= ones(mask);
  for (Cohort& c : cohorts) {
    if (w < c.lo || w - c.lo >= c.bits.size()) continue;
    std::uint64_t& b = c.bits[w - c.lo];
    const std::uint64_t hit = b & mask;
    if (hit == 0) continue;
    b &= ~hit;
    c.count -= ones(hit);
    mask &= ~hit;
    if (mask == 0) break;
  }
}

void Tracker::Waiting::take_from(std::size_t c, std::uint32_t slot) {
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  all[slot / 64] &= ~bit;
  --count;
  Cohort& k = cohorts[c];
  k.bits[slot / 64 - k.lo] &= ~bit;
  --k.count;
}

void Tracker::Waiting::tidy() {
  std::size_t kept = 0;
  for (std::size_t c = 0; c < cohorts.size(); ++c) {
    if (cohorts[c].count == 0) {
      spare.push_back(std::move(cohorts[c].bits));
      continue;
    }
    if (kept != c) cohorts[kept] = std::move(cohorts[c]);
    ++kept;
  }
  cohorts.resize(kept);
}

void Tracker::Waiting::clear(std::size_t words) {
  for (Cohort& c : cohorts) spare.push_back(std::move(c.bits));
  cohorts.clear();
  all.assign(words, 0);
  count = 0;
}

// The waiting slots by priority: each band's cohorts, oldest first, merged by weight times the
// updates waited, the nearer band first among equals; slot order within one cohort and band.
class Tracker::Turns {
 public:
  Turns(Waiting& waiting, const Scene::Sight& sight, std::uint64_t now)
      : waiting_(waiting), sight_(sight), now_(now) {}

  // The next slot, or kEnd.
  std::uint32_t next() {
    for (;;) {
      while (bits_ == 0 && ++word_ < end_) bits_ = cohort_->bits[word_ - cohort_->lo] & mask(word_);
      if (bits_ != 0) {
        const auto slot =
            static_cast<std::uint32_t>(word_ * 64 + static_cast<std::size_t>(std::countr_zero(bits_)));
        bits_ &= bits_ - 1;
        given_[(head_ + given_count_++) % given_.size()] = at_[band_];
        return slot;
      }
      if (cohort_ != nullptr) {
        ++at_[band_];
        cohort_ = nullptr;
      }
      if (!choose()) return kEnd;
    }
  }
  // The oldest slot next() gave and not yet taken is done with: when `out`, it waits no more.
  void taken(std::uint32_t slot, bool out) {
    if (out) waiting_.take_from(given_[head_], slot);
    head_ = (head_ + 1) % given_.size();
    --given_count_;
  }

 private:
  // Picks the band whose next cohort has the highest priority, and the words where that
  // cohort and band meet; false when none is left.
  bool choose() {
    bool found = false;
    std::uint64_t best = 0;
    for (std::size_t k = 0; k < at_.size(); ++k) {
      const auto& [lo, hi] = sight_.spans[k];
      if (lo == hi || at_[k] >= waiting_.cohorts.size()) continue;
      const std::uint64_t p = kWeights[k] * (now_ - waiting_.cohorts[at_[k]].stamp + 1);
      if (!found || p > best) {
        band_ = k;
        best = p;
        found = true;
      }
    }
    if (!found) return false;
    cohort_ = &waiting_.cohorts[at_[band_]];
    const auto& [lo, hi] = sight_.spans[band_];
    word_ = std::max(cohort_->lo, lo);
    end_ = std::min(cohort_->lo + cohort_->bits.size(), hi);
    bits_ = word_ < end_ ? cohort_->bits[word_ - cohort_->lo] & mask(word_) : 0;
    return true;
  }
  // The current band's slots in word `w`, one the sight has.
  std::uint64_t mask(std::size_t w) const {
    if (band_ == 0) return sight_.near[w];
    if (band_ == 1) return sight_.mid[w];
    return ~(sight_.near[w] | sight_.mid[w]);
  }

  Waiting& waiting_;
  const Scene::Sight& sight_;
  std::uint64_t now_ = 0;
  std::array<std::size_t, kWeights.size()> at_{};  // by band: the cohort it takes from next
  std::size_t band_ = 0;                           // the band taken from now
  const Waiting::Cohort* cohort_ = nullptr;        // and its cohort; null: none yet
  std::size_t word_ = 0;                           // the word of bits_
  std::size_t end_ = 0;                            // past the last word to look at
  std::uint64_t bits_ = 0;                         // of word_, the band's not given yet
  // The cohorts of the slots given and not taken, oldest first: check() asks a few ahead.
  std::array<std::size_t, 16> given_{};
  std::size_t head_ = 0;
  std::size_t given_count_ = 0;
};

// Those that wait and are no longer to come, or are another entity now, wait no more; the new
// ones begin to wait; the highest priorities go, and the view keeps those that stay and those
// picked.
void Tracker::pick_spawns(Round& r) {
  Scratch::Lists& sc = r.sc;
  sc.fresh.assign(sc.view.size(), 0);
  sc.picked.assign(sc.view.size(), 0);
  for (std::size_t w = 0; w < sc.view.size(); ++w) {
    const std::uint64_t coming = sc.view[w] & ~sc.stay[w];
    const std::uint64_t renewed = r.follows && w < r.scene.renewed_.size() ? r.scene.renewed_[w] : 0;
    unspawned_.take(w, ~coming | renewed);
    sc.fresh[w] = coming & ~unspawned_.all[w];
  }
  std::size_t left = r.view.spawns;
  unspawned_.add(sc.fresh, clock_);
  Turns turns(unspawned_, r.sight, clock_);
  for (; left > 0; --left) {
    const std::uint32_t slot = turns.next();
    if (slot == kEnd) break;
    turns.taken(slot, true);
    set_bit(sc.picked, slot);
  }
  unspawned_.tidy();
  for (std::size_t w = 0; w < sc.view.size(); ++w) sc.view[w] = sc.stay[w] | sc.picked[w];
}

// Past the move limit: a quarter of it to the nearest in view, those of them that may be due;
// the rest by priority, the candidates beginning to wait.
void Tracker::move_in_turns(Round& r, std::size_t& sent) {
  Scratch::Lists& sc = r.sc;
  std::vector<std::uint64_t>& fresh = sc.view;  // the candidates
  const std::size_t limit = r.view.moves;
  if (limit / 4 > 0) {
    // The nearest in view, whether due or not: they change little from one update to the next.
    nearest(r, sc.stay, limit / 4);
    // Those that may be due, sent as check() sends, their records asked for ahead.
    std::size_t due = 0;
    for (const std::uint32_t slot : sc.lane) {
      if (has_bit(fresh, slot) || has_bit(owed_.all, slot)) sc.lane[due++] = slot;
    }
    std::size_t at = 0;
    check(
        r, limit, sent, [&] { return at < due ? sc.lane[at++] : kEnd; },
        [&](std::uint32_t slot, Due found) {
          // Held: it waits, among the new ones below or where it waited.
          if (found == Due::kHeld) return;
          if (has_bit(fresh, slot)) {
            clear_bit(fresh, slot);
          } else {
            owed_.take(slot / 64, std::uint64_t{1} << (slot % 64));
          }
        });
  }
  owed_.add(fresh, clock_);
  Turns turns(owed_, r.sight, clock_);
  check(
      r, limit, sent, [&] { return turns.next(); },
      [&](std::uint32_t slot, Due found) { turns.taken(slot, found != Due::kHeld); });
  owed_.tidy();
}

// A search for the k nearest candidates in a view: where the eye is, and those found, as
// (distance squared, slot), the first found() of `best`.
class Tracker::Nearest {
 public:
  Nearest(const Scene& scene, const View& view, const Scene::Sight& sight,
          const std::vector<std::uint64_t>& candidates, std::size_t k,
          std::vector<std::pair<float, std::uint32_t>>& best)
      : scene_(scene), sight_(sight), centre_(view.centre), candidates_(candidates), k_(k), best_(best) {
    eye_ = eye(view);
    outside_ = outside(eye_);
  }

  // The candidates nearer than `limit` (squared), the k nearest kept.
  void search(float limit) {
    found_ = 0;
    float worst = limit;  // the kth distance found, squared, or the limit
    for (std::size_t r = 0; r < sight_.runs.size(); ++r) {
      const float floor =
          kChunkCells * (std::sqrt(static_cast<float>(sight_.reach[r])) - std::sqrt(3.0f)) - outside_;
      if (floor > 0.0f && floor * floor >= worst) break;
      search_run(sight_.runs[r], worst);
    }
  }
  // Cuts those found to their k nearest; the kth's distance.
  float keep_nearest() {
    const auto kth = best_.begin() + static_cast<std::ptrdiff_t>(k_ - 1);
    std::nth_element(best_.begin(), kth, best_.begin() + static_cast<std::ptrdiff_t>(found_));
    found_ = k_;
    return kth->first;
  }
  std::size_t found() const { return found_; }
  // The slots found, into `out`.
  void take(std::vector<std::uint32_t>& out) const {
    out.resize(found_);
    for (std::size_t i = 0; i < found_; ++i) out[i] = best_[i].second;
  }

 private:
  // Cells along `axis` from the centre chunk's minimum corner to the chunk's.
  float cells(const coords::ChunkPos& chunk, std::size_t axis) const {
    const std::int64_t d = axis == 0   ? std::int64_t{chunk.x} - centre_.x
                           : axis == 1 ? std::int64_t{chunk.y} - centre_.y
                                       : std::int64_t{chunk.z} - centre_.z;
    return static_cast<float>(d) * kChunkCells;
  }
  // The eye, in cells from the centre chunk's minimum corner: the viewer's body, or the middle
  // of the centre chunk without one.
  std::array<float, 3> eye(const View& view) const {
    std::array<float, 3> eye{kChunkCells / 2, kChunkCells / 2, kChunkCells / 2};
    if (!view.own || view.own->index() >= scene_.items_.size()) return eye;
    const Scene::Item& body = scene_.items_[view.own->index()];
    if (!body.entity || body.generation != view.own->generation()) return eye;
    std::array<float, 3> at{};
    for (std::size_t a = 0; a < 3; ++a) at[a] = cells(body.chunk, a) + body.local[a];
    if (std::isfinite(at[0]) && std::isfinite(at[1]) && std::isfinite(at[2])) eye = at;
    return eye;
  }
  // How far the eye lies outside the centre chunk: every chunk `reach` away lies at least
  // (sqrt(reach) - sqrt(3)) chunks less that from it.
  static float outside(const std::array<float, 3>& eye) {
    float outside = 0.0f;
    for (const float e : eye) {
      const float gap = std::max({0.0f, -e, e - kChunkCells});
      outside += gap * gap;
    }
    return std::sqrt(outside);
  }
  // The columns of a run nearer than `worst` searched; `worst` lowered to the kth found once
  // many are.
  void search_run(std::uint32_t run_index, float& worst) {
    const Scene::Run& run = scene_.runs_[run_index];
    std::array<float, 3> from{};  // the chunk's corner from the eye
    std::array<float, 3> gaps{};  // from the eye to the chunk, by axis
    for (std::size_t a = 0; a < 3; ++a) {
      from[a] = cells(run.chunk, a) - eye_[a];
      gaps[a] = std::max({0.0f, from[a], -(from[a] + kChunkCells)});
    }
    if (!(gaps[0] * gaps[0] + gaps[1] * gaps[1] + gaps[2] * gaps[2] < worst)) return;
    // From the eye to each column along x and along z, the edge ones open outwards.
    const auto along = [&](std::size_t a, int c) {
      const float lo = c == 0 ? -kInf : from[a] + kColumnCells * static_cast<float>(c);
      const float hi = c == kColumns - 1 ? kInf : from[a] + kColumnCells * static_cast<float>(c + 1);
      const float g = std::max({0.0f, lo, -hi});
      return g * g;
    };
    std::array<float, kColumns> across_x{};
    std::array<float, kColumns> across_z{};
    for (int c = 0; c < kColumns; ++c) {
      across_x[static_cast<std::size_t>(c)] = along(0, c);
      across_z[static_cast<std::size_t>(c)] = along(2, c);
    }
    const float up = gaps[1] * gaps[1];
    const auto& starts = scene_.columns_[run_index];
    for (std::size_t c = 0; c < starts.size(); ++c) {
      const std::uint32_t end = c + 1 < starts.size() ? starts[c + 1] : run.end;
      if (starts[c] == end || !(across_x[c / kColumns] + across_z[c % kColumns] + up < worst)) continue;
      if (best_.size() < found_ + (end - starts[c])) best_.resize(found_ + (end - starts[c]));
      found_ = scan(starts[c], end, from, worst);
      // Many found: the k nearest of them kept, and the kth the bound from here on.
      if (found_ >= 4 * k_ + 64) worst = keep_nearest();
    }
  }
  // The spots [begin, end) of a chunk whose corner lies `from` the eye, without branches: each
  // written after those found, and kept when nearer than `worst` and a candidate. Not a number
  // is never near enough. The count found then.
  std::size_t scan(std::uint32_t begin, std::uint32_t end, const std::array<float, 3>& from,
                   float worst) const {
    std::size_t found = found_;
    for (std::uint32_t i = begin; i < end; ++i) {
      const auto& p = scene_.spots_[i];
      const float x = p[0] + from[0];
      const float y = p[1] + from[1];
      const float z = p[2] + from[2];
      const float d = x * x + y * y + z * z;
      const std::uint32_t slot = scene_.slots_[i];
      best_[found] = {d, slot};
      found += static_cast<std::size_t>(d < worst) & ((candidates_[slot / 64] >> (slot % 64)) & 1);
    }
    return found;
  }

  const Scene& scene_;
  const Scene::Sight& sight_;
  const coords::ChunkPos centre_;
  const std::vector<std::uint64_t>& candidates_;  // bits
  const std::size_t k_;
  std::vector<std::pair<float, std::uint32_t>>& best_;
  std::array<float, 3> eye_{};  // cells from the centre chunk's minimum corner
  float outside_ = 0.0f;        // cells from the eye to the centre chunk
  std::size_t found_ = 0;
};

void Tracker::nearest(Round& r, const std::vector<std::uint64_t>& candidates, std::size_t k) {
  std::vector<std::uint32_t>& out = r.sc.lane;
  out.clear();
  if (k == 0) return;
  Nearest near(r.scene, r.view, r.sight, candidates, k, r.sc.lane_best);
  // Most often about as far as the last time: looked for within that first.
  float& reach = move_reach_;
  near.search(reach);
  if (near.found() < k && reach < kInf) near.search(kInf);
  if (near.found() >= k) {
    const float kth = std::sqrt(near.keep_nearest());  // the kth nearest's distance
    const float radius = kth + std::min(kLaneMargin, 0.5f + 0.5f * kth);
    reach = radius * radius;
  } else {
    reach = kInf;
  }
  near.take(out);
}

}  // namespace ostrel_core::ent::replicate
