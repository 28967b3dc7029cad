/*
 * Turns what a client was told into counts of how many updates behind it was. HeldLog appends
 * events in arrival order and ties stamps and PlayerStates to them by the number of events before
 * each; Published groups the trace by entity. LagCount::add replays the log with forward-only
 * cursors, gives each event a tick, cuts an entity's held time into half-open intervals and
 * samples those into one histogram per band, which percentile then reads.
 */
#include "support/pose_lag.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/num.hpp"

namespace ostrel_server::test {

using ostrel_core::coords::ChunkPos;
using ostrel_server::sim::PoseKind;
using ostrel_server::sim::PoseRecord;

LagBand lag_band(ChunkPos viewer, ChunkPos at) {
  const std::int64_t dx = std::int64_t{at.x} - viewer.x;
  const std::int64_t dy = std::int64_t{at.y} - viewer.y;
  const std::int64_t dz = std::int64_t{at.z} - viewer.z;
  // Near is a cube, Mid a sphere around it: offset (2, 2, 0) has square 8 and is Mid, (2, 2, 1)
  // has 9 and is Far.
  if (std::max({std::abs(dx), std::abs(dy), std::abs(dz)}) <= 1) return LagBand::Near;
  return dx * dx + dy * dy + dz * dz < 9 ? LagBand::Mid : LagBand::Far;
}

// ---- HeldLog -------------------------------------------------------------------------------------

std::uint32_t HeldLog::entity(std::uint64_t id) {
  // A new id gets the next index of ids_; pushing only when it was added keeps ids_ the inverse of
  // index_.
  const auto [it, added] = index_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
  if (added) ids_.push_back(id);
  return it->second;
}

void HeldLog::state(std::uint64_t sequence) { states_.emplace_back(events_.size(), sequence); }

void HeldLog::stamp(std::uint64_t tick, ChunkPos viewer) {
  stamps_.push_back({tick, events_.size(), viewer});
}

void HeldLog::moved(std::uint64_t id, ChunkPos chunk, const std::array<float, 3>& local) {
  const std::uint32_t n = entity(id);
  // The kind sits in the low two bits: for entity 5 a move is 20 and a spawn 21.
  events_.push_back(n << 2 | kMove);
  if (!stamps_.empty() && stamps_.back().tick % kCheckEvery == 0)
    kept_.push_back({stamps_.back().tick, n, chunk, local});
}

void HeldLog::spawned(std::uint64_t id) { events_.push_back(entity(id) << 2 | kSpawn); }

void HeldLog::departed(std::uint64_t id) { events_.push_back(entity(id) << 2 | kDepart); }

// ---- Published -----------------------------------------------------------------------------------

Published::Published(std::span<const PoseRecord> records) {
  // Nothing is sorted here: the binary searches below work only because the input comes in tick
  // order.
  for (const PoseRecord& r : records) {
    Entity& e = entities_[r.id];
    e.records.push_back(r);
    if (r.kind == PoseKind::Appeared) e.appeared.push_back(r.tick);
    last_tick_ = std::max(last_tick_, r.tick);
  }
}

const Published::Entity* Published::find(std::uint64_t id) const {
  const auto it = entities_.find(id);
  return it == entities_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> Published::next_after(const Entity& e, std::uint64_t tick) {
  const auto it = std::upper_bound(e.records.begin(), e.records.end(), tick,
                                   [](std::uint64_t t, const PoseRecord& r) { return t < r.tick; });
  if (it == e.records.end()) return std::nullopt;
  return it->tick;
}

const PoseRecord* Published::at(const Entity& e, std::uint64_t tick) {
  // One step back from the first later record: with records at 10, 11 and 14, tick 13 finds 14 and
  // returns 11. Of several at one tick, the last wins.
  const auto it = std::upper_bound(e.records.begin(), e.records.end(), tick,
                                   [](std::uint64_t t, const PoseRecord& r) { return t < r.tick; });
  return it == e.records.begin() ? nullptr : &*(it - 1);
}

// ---- LagCount ------------------------------------------------------------------------------------

void LagCount::add(const HeldLog& log, const Published& truth, std::uint64_t from, std::uint64_t to) {
  // The viewer's chunk at each tick of the window: the one its last stamp at or before gave.
  std::vector<ChunkPos> viewer(to - from + 1);
  {
    std::size_t s = 0;
    std::optional<ChunkPos> now;
    for (std::uint64_t t = from; t <= to; ++t) {
      while (s < log.stamps_.size() && log.stamps_[s].tick <= t) now = log.stamps_[s++].viewer;
      // Before the first stamp, the viewer is taken to stand where that stamp puts it.
      viewer[t - from] = now.value_or(log.stamps_.empty() ? ChunkPos{} : log.stamps_.front().viewer);
    }
  }
  std::vector<const Published::Entity*> traced(log.ids_.size());
  for (std::size_t n = 0; n < log.ids_.size(); ++n) traced[n] = truth.find(log.ids_[n]);

  // The samples of ticks [a, b) while the client held what was published last at or before a.
  const auto held = [&](std::uint32_t n, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t begin = std::max(a, from);
    const std::uint64_t end = std::min(b, to + 1);
    if (begin >= end) return;
    const Published::Entity* e = traced[n];
    if (!e) {
      untraced_ += end - begin;
      return;
    }
    // Searched from a, not from begin, so an update missed before the window still counts. Held
    // from 10, with 11 published and the window starting at 12, the first sample is 2 behind.
    const std::optional<std::uint64_t> next = Published::next_after(*e, a);
    // A cursor over the entity's records: the one in force at t.
    auto r = std::upper_bound(e->records.begin(), e->records.end(), begin,
                              [](std::uint64_t t, const PoseRecord& x) { return t < x.tick; });
    for (std::uint64_t t = begin; t < end; ++t) {
      while (r != e->records.end() && r->tick <= t) ++r;
      if (r == e->records.begin()) {
        ++untraced_;
        continue;
      }
      const std::uint64_t behind = next && *next <= t ? t - *next + 1 : 0;
      auto& counts = counts_[static_cast<std::size_t>(lag_band(viewer[t - from], (r - 1)->chunk))];
      if (counts.size() <= behind) counts.resize(behind + 1, 0);
      ++counts[behind];
    }
  };

  std::vector<std::optional<std::uint64_t>> since(log.ids_.size());  // by number: held from
  std::size_t s = 0;                           // the stamp the events from here on belong to or come before
  std::size_t q = 0;                           // the PlayerState after the events so far
  std::optional<std::uint64_t> floor, latest;  // the sequences of the last two PlayerStates
  // Each event closes its entity's open interval and, unless it is a departure, opens the next:
  // moves stamped 10 and 13 give [10, 13), then one from 13 on.
  for (std::size_t i = 0; i < log.events_.size(); ++i) {
    while (s < log.stamps_.size() && log.stamps_[s].first <= i) ++s;
    for (; q < log.states_.size() && log.states_[q].first <= i; ++q) {
      floor = latest;
      latest = log.states_[q].second;
    }
    // Events before stamp s and after stamp s - 1; a move is one of stamp s - 1.
    const std::uint32_t n = log.events_[i] >> 2;
    const auto kind = static_cast<HeldLog::Kind>(log.events_[i] & 3u);
    const std::optional<std::uint64_t> previous =
        s == 0 ? std::nullopt : std::optional(log.stamps_[s - 1].tick);
    std::uint64_t tick = 0;
    if (kind == HeldLog::kMove) {
      tick = previous.value_or(0);
    } else if (kind == HeldLog::kSpawn) {
      // The later of two lower bounds: last stamp 20 and floor 18 give 21.
      tick = std::max(previous ? *previous + 1 : 0, floor.value_or(0));
      // Nor before the entity came into being.
      if (const Published::Entity* e = traced[n]) {
        // This `latest` is the next stamp's tick, not the sequence outside. An id can appear more
        // than once, so the last appearance up to that tick is the one that counts.
        const std::uint64_t latest = s < log.stamps_.size() ? log.stamps_[s].tick : to + 1;
        const auto it = std::upper_bound(e->appeared.begin(), e->appeared.end(), latest);
        if (it != e->appeared.begin()) tick = std::max(tick, *(it - 1));
      }
    } else {
      tick = s < log.stamps_.size() ? log.stamps_[s].tick : to + 1;
      // With stamps 20 and 25 around it and last sequence 22, the departure ends the interval at
      // 23, so 22 is the last tick sampled.
      if (latest) tick = std::max(previous ? *previous + 1 : 0, std::min(tick, *latest + 1));
    }
    if (since[n]) held(n, *since[n], tick);
    since[n] = kind == HeldLog::kDepart ? std::nullopt : std::optional(tick);
  }
  // Entities with no departure logged count as held through `to`.
  for (std::size_t n = 0; n < since.size(); ++n) {
    if (since[n]) held(static_cast<std::uint32_t>(n), *since[n], to + 1);
  }

  for (const HeldLog::Kept& k : log.kept_) {
    if (k.tick < from || k.tick > to) continue;
    const Published::Entity* e = traced[k.entity];
    const PoseRecord* r = e ? Published::at(*e, k.tick) : nullptr;
    // A spawn's record carries the entity as it was, which need not be a published pose.
    if (r && r->kind == PoseKind::Appeared) continue;
    // A move with no record in force, or with one of kind Left, counts as checked and mismatched.
    // Positions must match exactly.
    ++checked_;
    if (!r || r->kind == PoseKind::Left || r->chunk != k.chunk || r->local != k.local) ++mismatched_;
  }
}

void LagCount::merge(const LagCount& other) {
  for (std::size_t b = 0; b < kLagBands; ++b) {
    auto& mine = counts_[b];
    const auto& theirs = other.counts_[b];
    if (mine.size() < theirs.size()) mine.resize(theirs.size(), 0);
    for (std::size_t k = 0; k < theirs.size(); ++k) mine[k] += theirs[k];
  }
  untraced_ += other.untraced_;
  checked_ += other.checked_;
  mismatched_ += other.mismatched_;
}

std::uint64_t LagCount::samples(LagBand band) const {
  std::uint64_t n = 0;
  for (const std::uint64_t c : counts_[static_cast<std::size_t>(band)]) n += c;
  return n;
}

std::uint64_t LagCount::count(LagBand band, std::uint64_t behind) const {
  const auto& counts = counts_[static_cast<std::size_t>(band)];
  return behind < counts.size() ? counts[behind] : 0;
}

std::uint64_t LagCount::percentile(LagBand band, double p) const {
  const auto& counts = counts_[static_cast<std::size_t>(band)];
  const std::uint64_t all = samples(band);
  if (all == 0) return 0;
  // Nearest rank, and at least the first sample. For counts 90, 8 and 2 at p = 95 the rank is 95;
  // the running sum goes 90, 98, so the answer is 1.
  const auto rank = std::max<std::uint64_t>(
      1, ostrel_core::num::saturate<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(all))));
  std::uint64_t seen = 0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    seen += counts[k];
    if (seen >= rank) return k;
  }
  // Reached only if the rank exceeds the sample count. There are samples here, so counts is not
  // empty and the subtraction cannot wrap.
  return counts.size() - 1;
}

}  // namespace ostrel_server::test
