/*
 * Works out which chunks one client should be sent around its centre and which it must drop.
 * Moving, resizing or switching domain shifts or rebuilds two nearest-first lists, horizon_ and
 * view_order_, and restarts the scans. next_needed walks the view for full chunks and records the
 * distance of the nearest; next_summaries uses that distance to hold back farther summaries, so it
 * counts on next_needed having run first. Results are cached against the change counters of the
 * Tracked sets plus epoch_, so a change that bypasses those counters would leave stale answers.
 */
#include "transport/streamer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <limits>
#include <tuple>

#include "base/num.hpp"
#include "movement/interest.hpp"

namespace ostrel_server::transport::stream {
namespace {

using ostrel_core::lod::Detail;

// 64 bits wide because the difference of two 32-bit coordinates can need 33.
struct Offset {
  std::int64_t dx, dy, dz;
};

Offset offset(ChunkPos pos, ChunkPos centre) {
  return {std::int64_t{pos.x} - centre.x, std::int64_t{pos.y} - centre.y, std::int64_t{pos.z} - centre.z};
}

// dx^2 + dz^2 <= r^2 without overflow for any two 32-bit coordinates.
bool within_circle(const Offset& o, std::uint8_t r) {
  const std::uint64_t ax = static_cast<std::uint64_t>(std::abs(o.dx));
  const std::uint64_t az = static_cast<std::uint64_t>(std::abs(o.dz));
  // Past this test both values are at most 255, so the squares below cannot overflow.
  if (ax > r || az > r) return false;
  return ax * ax + az * az <= std::uint64_t{r} * r;
}

std::int32_t step_saturating(std::int32_t v, int by) {
  if (by > 0 && v == std::numeric_limits<std::int32_t>::max()) return v;
  if (by < 0 && v == std::numeric_limits<std::int32_t>::min()) return v;
  return v + by;
}

// At a 32-bit end a step stays put, so the result can contain `p` itself. That does not mislead
// visible(): next_needed has already found `p` absent from `sent`.
std::array<ChunkPos, 6> face_neighbours(ChunkPos p) {
  return {ChunkPos{step_saturating(p.x, 1), p.y, p.z}, ChunkPos{step_saturating(p.x, -1), p.y, p.z},
          ChunkPos{p.x, step_saturating(p.y, 1), p.z}, ChunkPos{p.x, step_saturating(p.y, -1), p.z},
          ChunkPos{p.x, p.y, step_saturating(p.z, 1)}, ChunkPos{p.x, p.y, step_saturating(p.z, -1)}};
}

// One unit from `v` towards `target`.
std::int32_t toward(std::int32_t v, std::int32_t target) { return v < target ? v + 1 : v - 1; }

bool between(std::int32_t v, std::int32_t a, std::int32_t b) {
  return v >= std::min(a, b) && v <= std::max(a, b);
}

}  // namespace

std::uint32_t ceil_sqrt(std::uint64_t n) {
  if (n == 0) return 0;
  // Newton's method on integers, from a start at or above the root, ends on floor(sqrt(n)).
  std::uint64_t x = std::min<std::uint64_t>(n, std::uint64_t{1} << 32);
  for (;;) {
    const std::uint64_t next = (x + n / x) / 2;
    // The estimates fall until they reach the floor. For n = 10 they run 10, 5, 3, then 3 again,
    // which stops the loop; 3 * 3 is not 10, so the answer is 4.
    if (next >= x) break;
    x = next;
  }
  const std::uint64_t floor_root = x;  // <= 2^32 - 1
  const bool exact = floor_root * floor_root == n;
  const std::uint64_t root = exact ? floor_root : floor_root + 1;
  // For n above (2^32 - 1)^2 the rounded-up root would be 2^32, one more than the return type
  // holds.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(root, std::numeric_limits<std::uint32_t>::max()));
}

std::uint8_t horizon_h_for(std::uint8_t view_h) {
  if (view_h == 0) return 1;
  if (view_h < 8) return static_cast<std::uint8_t>(4 * view_h);
  return 32;
}

std::uint8_t horizon_v_for(std::uint8_t view_v) { return std::clamp<std::uint8_t>(view_v, 1, 16); }

Streamer::Streamer(std::string domain, ChunkPos centre, std::uint8_t view_h, std::uint8_t view_v)
    : domain_(std::move(domain)), centre_(centre) {
  // The radii must be set first: reorder_horizon reads them to build the lists.
  set_radii(view_h, view_v);
  reorder_horizon();
}

void Streamer::set_radii(std::uint8_t view_h, std::uint8_t view_v) {
  view_h_ = view_h;
  view_v_ = view_v;
  horizon_h_ = horizon_h_for(view_h);
  horizon_v_ = horizon_v_for(view_v);
  rings_ = ostrel_core::lod::Rings{std::max<std::uint32_t>(view_h, 1), 1};
}

std::uint64_t Streamer::dist2(ChunkPos pos) const {
  const Offset o = offset(pos, centre_);
  const std::uint64_t ax = static_cast<std::uint64_t>(std::abs(o.dx));
  const std::uint64_t az = static_cast<std::uint64_t>(std::abs(o.dz));
  // Layers up to two above or below cost nothing; each one beyond adds 4 before squaring. An
  // offset of (3, 3, 4) gives a lift of 4 and a distance of 9 + 16 + 16 = 41.
  const std::uint64_t lift = 4 * (static_cast<std::uint64_t>(std::max<std::int64_t>(std::abs(o.dy), 2)) - 2);
  // Saturates rather than wrapping for chunks near opposite 32-bit ends.
  const auto add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
  };
  const auto square = [](std::uint64_t a) {
    return a > 0xffff'ffffULL ? std::numeric_limits<std::uint64_t>::max() : a * a;
  };
  return add(add(square(ax), square(az)), square(lift));
}

bool Streamer::in_view(ChunkPos pos) const {
  const Offset o = offset(pos, centre_);
  return std::abs(o.dy) <= view_v_ && within_circle(o, view_h_);
}

bool Streamer::in_summary_region(ChunkPos pos) const {
  const Offset o = offset(pos, centre_);
  return std::abs(o.dy) <= horizon_v_ && within_circle(o, horizon_h_);
}

namespace {

// Whether everything listed around `c` (any radius up to 255) lies within the 32-bit range: the
// listing around such a centre is the listing around any other, moved, since the order of
// chunks depends only on their offsets and moving keeps the order of positions.
bool clear_of_ends(ChunkPos c) {
  constexpr std::int64_t kLow = std::int64_t{std::numeric_limits<std::int32_t>::min()} + 256;
  constexpr std::int64_t kHigh = std::int64_t{std::numeric_limits<std::int32_t>::max()} - 256;
  return c.x >= kLow && c.x <= kHigh && c.y >= kLow && c.y <= kHigh && c.z >= kLow && c.z <= kHigh;
}

}  // namespace

void Streamer::reorder_horizon(std::optional<ChunkPos> from) {
  // Shifting is valid only if the lists were built around `*from` with the current radii. Both
  // centres must be clear of the ends, because a list built near an end holds clamped, repeated
  // positions that would not match after a move.
  if (from && clear_of_ends(*from) && clear_of_ends(centre_)) {
    // The same radii around another centre: the lists move with it.
    const Offset d = offset(centre_, *from);
    const auto move = [&](ChunkPos& p) {
      p = {ostrel_core::num::clamp_i32(p.x + d.dx), ostrel_core::num::clamp_i32(p.y + d.dy),
           ostrel_core::num::clamp_i32(p.z + d.dz)};
    };
    std::for_each(horizon_.begin(), horizon_.end(), move);
    std::for_each(view_order_.begin(), view_order_.end(), move);
    restart_scans();
    return;
  }
  horizon_.clear();
  // Only the layers within kHorizonLayers are kept, so only those are listed: the same chunks in
  // the same order. Near the ends of y the listing saturates and repeats the last layer once per
  // layer beyond it, so there every layer is listed.
  const std::int64_t y = centre_.y;
  const bool clear_of_ends = y - horizon_v_ >= std::numeric_limits<std::int32_t>::min() &&
                             y + horizon_v_ <= std::numeric_limits<std::int32_t>::max();
  const std::uint8_t layers = clear_of_ends ? std::min(horizon_v_, kHorizonLayers) : horizon_v_;
  for (const ChunkPos& p : ostrel_core::interest::chunks_around(centre_, horizon_h_, layers)) {
    // Layers beyond kHorizonLayers turn up here when the listing near an end of y covers all of
    // horizon_v_. horizon_index repeats these same conditions, so the two must stay in step.
    if (!in_view(p) && std::abs(offset(p, centre_).dy) <= kHorizonLayers) horizon_.push_back(p);
  }
  view_order_ = ostrel_core::interest::chunks_around(centre_, view_h_, view_v_);
  restart_scans();
}

// Must run after horizon_ has its new contents, since skipped_ is sized from it. Raising epoch_
// makes the memos of next_needed, missing_nearest and the skip bits miss on their next use.
// nearest_needed_ keeps its old value until next_needed runs again.
void Streamer::restart_scans() {
  held_bits_stale_ = true;  // the centre or the radii moved
  horizon_cursor_ = 0;
  resume_at_.reset();
  view_done_ = 0;
  skipped_.assign((horizon_.size() + 63) / 64, 0);
  skipped_count_ = 0;
  ++epoch_;
}

// Answers true at once if a face neighbour is sent and not sealed. Otherwise it walks from `p` to
// the centre, and the first sent chunk on the way decides: sealed hides `p`, unsealed shows it.
// Chunks not sent are passed over, and reaching the centre means visible, even if the centre is
// sealed. A false result has always put `p` into shadowed_, which next_needed relies on.
bool Streamer::visible(ChunkPos p) {
  if (p == centre_) return true;
  if (!sent.empty()) {
    for (const ChunkPos& n : face_neighbours(p)) {
      if (sent.contains(n) && !sealed.contains(n)) return true;
    }
  }
  ChunkPos q = p;
  for (;;) {
    const Offset o = offset(q, centre_);
    const std::int64_t ax = std::abs(o.dx), ay = std::abs(o.dy), az = std::abs(o.dz);
    // Steps along the axis with the largest offset; ties go to y, then x. From offset (2, 1, 0)
    // the walk visits (1, 1, 0), (1, 0, 0) and the centre. As `q` is not the centre here, the
    // chosen offset is nonzero, so toward() really brings it closer and the loop ends.
    if (ay >= ax && ay >= az) {
      q.y = toward(q.y, centre_.y);
    } else if (ax < az) {
      q.z = toward(q.z, centre_.z);
    } else {
      q.x = toward(q.x, centre_.x);
    }
    if (q == centre_) return true;
    // Tested before `sent`, because a sealed chunk is also in `sent` and would otherwise count as
    // see-through.
    if (sealed.contains(q)) {
      shadowed_.insert(p);
      return false;
    }
    if (sent.contains(q)) return true;
  }
}

std::vector<ChunkPos> Streamer::next_needed(std::size_t limit) {
  const std::size_t want = std::max<std::size_t>(limit, 1);
  // Nothing read changed: the same chunks, and the nearest recorded already. The version starts
  // at 1 or more (epoch_), so the empty memo never matches.
  if (needed_.version == needed_version() && want <= needed_.want) {
    if (limit == 0) return {};
    return {needed_.chunks.begin(),
            needed_.chunks.begin() + static_cast<std::ptrdiff_t>(std::min(want, needed_.chunks.size()))};
  }
  std::vector<ChunkPos> out;
  // A chunk taken out of `sent` may lie within the finished prefix, so the walk starts from the
  // front again. Lifted shadows reset the prefix in lift_shadows.
  if (sent.removals() != view_done_removals_) {
    view_done_ = 0;
    view_done_removals_ = sent.removals();
  }
  // Entries before view_done_ are held or hidden: skipped without a look.
  bool done_so_far = true;
  for (std::size_t i = view_done_; i < view_order_.size(); ++i) {
    if (out.size() >= want) break;
    const ChunkPos& p = view_order_[i];
    if (sent.contains(p) || shadowed_.contains(p)) {
      if (done_so_far) view_done_ = i + 1;
      continue;
    }
    // Not requested again, but it ends the finished prefix: the request may be dropped without the
    // chunk arriving, and then it must be found here.
    if (in_flight.contains(p)) {
      done_so_far = false;
      continue;
    }
    if (!visible(p)) {  // now in shadowed_
      if (done_so_far) view_done_ = i + 1;
      continue;
    }
    done_so_far = false;
    // Positions repeat in the order only at the 32-bit ends; one request each.
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
  }
  const std::optional<std::uint64_t> nearest = out.empty() ? std::nullopt : std::optional(dist2(out.front()));
  // look() compares against this distance, so a change has to raise epoch_ to discard remembered
  // skips. Chunks in flight do not count towards it; with nothing left to request it is empty and
  // holds no summary back.
  if (nearest != nearest_needed_) {
    nearest_needed_ = nearest;
    ++epoch_;
  }
  // The version is read after the walk, since visible() may have grown shadowed_ and epoch_ may
  // have risen. A version taken at the start would not match on the next call.
  needed_ = {needed_version(), want, out};
  if (limit == 0) out.clear();
  return out;
}

std::uint32_t Streamer::missing_nearest() const {
  // epoch_ starts at 1, so the initial stored version of 0 cannot match and the first call does
  // count.
  if (missing_version_ == missing_version()) return missing_;
  const std::size_t n = std::min(view_order_.size(), kNearestChunks);
  std::uint32_t missing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const ChunkPos& p = view_order_[i];
    if (!sent.contains(p) && !shadowed_.contains(p)) ++missing;
  }
  missing_ = missing;
  missing_version_ = missing_version();
  return missing;
}

std::uint8_t Streamer::state_from_sets(ChunkPos p) const {
  std::uint8_t st = 0;
  if (sent.contains(p)) st |= kHeldSent;
  if (in_flight.contains(p)) st |= kHeldInFlight;
  if (summarised_at.contains(p)) st |= kHeldSummarised;
  return st;
}

bool Streamer::held_bits_usable() const { return clear_of_ends(centre_); }

std::optional<std::size_t> Streamer::horizon_index(ChunkPos p) const {
  // Rejects positions that horizon_ cannot contain, using the conditions it was filtered by,
  // before paying for the binary search.
  if (std::abs(offset(p, centre_).dy) > kHorizonLayers || !in_summary_region(p) || in_view(p))
    return std::nullopt;
  // The horizon is in interest order: by weighted distance, then |dy|, then position.
  const auto key = [&](ChunkPos q) {
    return std::tuple(dist2(q), std::abs(std::int64_t{q.y} - centre_.y), q);
  };
  const auto want = key(p);
  const auto it = std::lower_bound(horizon_.begin(), horizon_.end(), p,
                                   [&](ChunkPos e, ChunkPos) { return key(e) < want; });
  // lower_bound gives the place where `p` would stand, so the entry there still has to be
  // compared.
  if (it == horizon_.end() || *it != p) return std::nullopt;
  return static_cast<std::size_t>(it - horizon_.begin());
}

std::size_t Streamer::next_held(std::size_t i) const {
  const std::size_t n = horizon_.size();
  while (i < n) {
    // Drops the bits below `i`, so the lowest one left is the answer. With i = 70 the second word
    // is shifted by 6; if bit 9 of it is the first set, 3 zeros remain and the result is 73. If
    // nothing is left, the search goes on at 128.
    const std::uint64_t word = held_bits_[i / 64] >> (i % 64);
    if (word != 0) return std::min(n, i + static_cast<std::size_t>(std::countr_zero(word)));
    i = (i / 64 + 1) * 64;
  }
  return n;
}

void Streamer::refresh_held_bits() {
  // The lists are taken even when the bits turn out unusable, or they would keep piling up. What
  // is lost that way is covered by marking the bits stale, which forces a full rebuild later.
  const auto touched_sent = sent.take_touched();
  const auto touched_flight = in_flight.take_touched();
  const auto touched_summary = summarised_at.take_touched();
  if (!held_bits_usable()) {
    held_bits_stale_ = true;
    return;
  }
  const auto set_bit = [&](std::size_t i, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    held_bits_[i / 64] = on ? (held_bits_[i / 64] | bit) : (held_bits_[i / 64] & ~bit);
  };
  if (!held_bits_stale_ && !touched_sent.all && !touched_flight.all && !touched_summary.all) {
    for (const auto* keys : {&touched_sent.keys, &touched_flight.keys, &touched_summary.keys}) {
      for (const ChunkPos& p : *keys) {
        // The sets are asked for the current state, because a key is listed for insertions and
        // removals alike and may still be held by another set.
        if (const auto i = horizon_index(p)) set_bit(*i, state_from_sets(p) != 0);
      }
    }
    return;
  }
  // Rebuilds from nothing: all bits are cleared, then the members of the three sets that are
  // horizon entries are marked.
  held_bits_stale_ = false;
  held_bits_.assign((horizon_.size() + 63) / 64, 0);
  const auto mark = [&](ChunkPos p) {
    if (const auto i = horizon_index(p)) set_bit(*i, true);
  };
  for (const ChunkPos& p : sent) mark(p);
  for (const ChunkPos& p : in_flight) mark(p);
  for (const auto& [p, level] : summarised_at) mark(p);
}

// Decides what one horizon entry needs from what the client holds of it. `level` is written only
// together with Needed.
Streamer::Look Streamer::look(ChunkPos p, std::uint8_t st, std::uint8_t& level) const {
  if ((st & kHeldInFlight) != 0) return Look::Skip;
  std::optional<Detail> state;
  std::optional<std::uint8_t> held_level;
  if ((st & kHeldSent) != 0) {
    state = Detail::full();
  } else if ((st & kHeldSummarised) != 0) {
    const std::uint8_t l = summarised_at.at(p);
    state = Detail::summary(l);
    held_level = l;
  }
  // Holds back a first summary while a nearer full chunk is still to be requested; equal distance
  // may go ahead. Chunks already held in some form are exempt, so their level can change at any
  // time.
  if (!state && nearest_needed_ && *nearest_needed_ < dist2(p)) return Look::NotReady;
  const Offset o = offset(p, centre_);
  const auto ax = static_cast<std::uint64_t>(std::abs(o.dx));
  const auto az = static_cast<std::uint64_t>(std::abs(o.dz));
  const std::uint32_t d = (ax > 0xffff'ffffULL || az > 0xffff'ffffULL)
                              ? std::numeric_limits<std::uint32_t>::max()
                              : ceil_sqrt(ax * ax + az * az);
  const Detail want = rings_.stable_level(state, d);
  // Full detail is left to next_needed, and a summary at the wanted level needs no repeat. A chunk
  // held in full has no held_level, so it is Needed as soon as the rings want a summary.
  if (want.is_full() || held_level == want.level) return Look::Skip;
  level = want.level;
  return Look::Needed;
}

Streamer::Look Streamer::examine(std::size_t i, std::uint8_t& level) {
  std::uint64_t& word = skipped_[i / 64];
  const std::uint64_t bit = std::uint64_t{1} << (i % 64);
  if ((word & bit) != 0) return Look::Skip;
  const ChunkPos p = horizon_[i];
  // With fresh bits, a clear one proves that none of the three sets holds the entry, which saves
  // three lookups.
  const std::uint8_t st = !held_bits_stale_ && !held_bit(i) ? 0 : state_from_sets(p);
  const Look r = look(p, st, level);
  // Skip is the one answer remembered. Needed and NotReady entries must be looked at again, as the
  // caller may not have acted on them yet.
  if (r == Look::Skip) {
    word |= bit;
    ++skipped_count_;
  }
  return r;
}

// Runs two scans on one shared budget. The first resumes at resume_at_, the place where an entry
// was not ready or an earlier call stopped; the second goes round the horizon from
// horizon_cursor_, so held chunks whose level should change are found in time too.
std::vector<std::pair<ChunkPos, std::uint8_t>> Streamer::next_summaries(std::size_t count) {
  std::vector<std::pair<ChunkPos, std::uint8_t>> out;
  if (count == 0 || horizon_.empty()) return out;
  refresh_held_bits();
  const std::size_t n = horizon_.size();
  std::size_t budget = std::min(n, kSummaryScanBudget);
  // Remembered skips hold for one state of the sets, the rings and nearest_needed_; any change
  // voids them all.
  if (const std::uint64_t version = look_version(); version != skipped_version_) {
    std::fill(skipped_.begin(), skipped_.end(), 0);
    skipped_count_ = 0;
    skipped_version_ = version;
  }
  // Every entry is known to be skipped and no scan is to resume: the round-robin scan would
  // look at `budget` entries and take none.
  if (skipped_count_ == n && !resume_at_) {
    // The cursor moves as the full scan would have moved it, so the shortcut leaves the same state
    // behind.
    horizon_cursor_ = (horizon_cursor_ + budget) % n;
    return out;
  }
  // One request per position even when both scans reach the same entry.
  const auto take = [&](std::size_t i, std::uint8_t level) {
    const ChunkPos p = horizon_[i];
    if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.first == p; }))
      out.emplace_back(p, level);
  };

  const std::optional<std::size_t> resume = std::exchange(resume_at_, std::nullopt);
  if (resume) {
    for (std::size_t i = *resume; i < n; ++i) {
      if (budget == 0) {
        resume_at_ = i;
        return out;
      }
      --budget;
      std::uint8_t level = 0;
      const Look r = examine(i, level);
      // Stops the first scan here but not the call: the remaining budget goes to the round-robin
      // scan.
      if (r == Look::NotReady) {
        resume_at_ = i;
        break;
      }
      if (r == Look::Needed) {
        take(i, level);
        if (out.size() >= count) {
          // May equal n; the next call then finds nothing to resume and goes straight to the
          // second scan.
          resume_at_ = i + 1;
          return out;
        }
      }
    }
  }

  // Entries from `cutoff` on lie farther than the nearest full chunk still needed: any of them
  // that nothing holds or asks for is not ready, and looking at it changes only resume_at_.
  std::size_t cutoff = n;
  // The search works because horizon_ is sorted by dist2 first. Stale bits cannot tell which
  // entries are held, so cutoff then stays at n and each entry is examined singly.
  if (nearest_needed_ && !held_bits_stale_) {
    cutoff = static_cast<std::size_t>(
        std::partition_point(horizon_.begin(), horizon_.end(),
                             [&](ChunkPos p) { return dist2(p) <= *nearest_needed_; }) -
        horizon_.begin());
  }
  std::size_t examined = 0;
  while (budget > 0) {
    const std::size_t i = (horizon_cursor_ + examined) % n;
    if (i >= cutoff && !held_bit(i)) {
      // Crosses a whole run of unheld entries in one step, still charged to the budget. With n =
      // 3000, cutoff 100, nothing held and the cursor at 0, 100 single looks leave 1948 of 2048,
      // and the run is min(2900, 1948) = 1948. next_held stops at n, so a run does not wrap.
      const std::size_t run = std::min(next_held(i) - i, budget);
      if (!resume_at_) resume_at_ = i;
      budget -= run;
      examined += run;
      continue;
    }
    --budget;
    ++examined;
    std::uint8_t level = 0;
    const Look r = examine(i, level);
    // Keeps the first place found, including one left by the resumed scan.
    if (r == Look::NotReady && !resume_at_) resume_at_ = i;
    if (r == Look::Needed) {
      take(i, level);
      if (out.size() >= count) {
        // Continues behind the entry just taken, so the next call does not begin with it.
        horizon_cursor_ = (i + 1) % n;
        return out;
      }
    }
  }
  horizon_cursor_ = (horizon_cursor_ + examined) % n;
  return out;
}

// Removing the chunk from `sent` keeps it in at most one of the two sets, and the counted removal
// makes next_needed start again from the front of the view.
void Streamer::summarised(ChunkPos pos, std::uint8_t level) {
  in_flight.erase(pos);
  sent.erase(pos);
  summarised_at[pos] = level;
}

std::optional<std::uint8_t> Streamer::summary_level(ChunkPos pos) const {
  if (auto it = summarised_at.find(pos); it != summarised_at.end()) return it->second;
  return std::nullopt;
}

void Streamer::unseal(ChunkPos pos) {
  // Without a seal the chunk cast no shadow, so there is nothing to lift.
  if (sealed.erase(pos) != 0) lift_shadows(pos);
}

void Streamer::lift_shadows(ChunkPos pos) {
  const std::size_t lifted = shadowed_.erase_if([&](const ChunkPos& s) {
    const Offset o = offset(s, pos);
    const bool neighbour = std::abs(o.dx) + std::abs(o.dy) + std::abs(o.dz) == 1;
    const bool on_line =
        between(pos.x, s.x, centre_.x) && between(pos.y, s.y, centre_.y) && between(pos.z, s.z, centre_.z);
    return neighbour || on_line;
  });
  // A lifted chunk may lie in the finished prefix of view_order_, which next_needed would
  // otherwise pass over.
  if (lifted != 0) view_done_ = 0;
}

void Streamer::hold_edit(ChunkPos pos, HeldMessage message) {
  // Creates a Nothing entry for the first edit of a chunk.
  Held& entry = held[pos];
  // Overflow is final for the entry: later edits are ignored, since the chunk has to be sent again
  // in full anyway.
  if (std::holds_alternative<held::Overflowed>(entry)) return;
  if (std::holds_alternative<held::Nothing>(entry)) {
    entry = held::Edits{{std::move(message)}};
    return;
  }
  auto& edits = std::get<held::Edits>(entry).messages;
  if (edits.size() < kMaxHeldEdits) {
    edits.push_back(std::move(message));
  } else {
    // The 1025th edit replaces the list, releasing the 1024 messages kept so far.
    entry = held::Overflowed{};
  }
}

// Forgets what lies outside the summary region and returns it. It measures against the current
// centre and radii, so callers update those first.
std::vector<ChunkPos> Streamer::departed() {
  std::vector<ChunkPos> gone;
  for (const ChunkPos& p : sent) {
    if (!in_summary_region(p)) gone.push_back(p);
  }
  for (const auto& [p, level] : summarised_at) {
    if (!in_summary_region(p)) gone.push_back(p);
  }
  // Erasing waits until both walks are over, because it would disturb the containers being
  // iterated.
  for (const ChunkPos& p : gone) {
    sent.erase(p);
    summarised_at.erase(p);
    sealed.erase(p);
  }
  // A chunk that left may have been the sealed one casting a shadow, so all of them are judged
  // afresh.
  if (!gone.empty()) shadowed_.clear();
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  return gone;
}

std::vector<ChunkPos> Streamer::resize(std::uint8_t view_h, std::uint8_t view_v) {
  if (view_h == view_h_ && view_v == view_v_) return {};
  set_radii(view_h, view_v);
  shadowed_.clear();
  // No old centre is passed: the radii changed, so the lists must be rebuilt, not shifted.
  reorder_horizon();
  in_flight.erase_if([&](const ChunkPos& p) { return !in_summary_region(p); });
  return departed();
}

std::vector<ChunkPos> Streamer::recentre(ChunkPos centre) {
  if (centre == centre_) return {};
  const ChunkPos from = std::exchange(centre_, centre);
  // Shadows were judged along lines to the old centre and mean nothing for the new one.
  shadowed_.clear();
  reorder_horizon(from);
  in_flight.erase_if([&](const ChunkPos& p) { return !in_summary_region(p); });
  // Must follow the trimming of in_flight, which decides which held updates still have a chunk to
  // wait for.
  std::erase_if(held, [&](const auto& e) { return !in_flight.contains(e.first); });
  std::erase_if(latest, [&](const auto& e) { return !in_flight.contains(e.first); });
  return departed();
}

std::vector<ChunkPos> Streamer::switch_to(std::string domain, ChunkPos centre) {
  // The same domain returns early even if `centre` differs; a move within a domain goes through
  // recentre.
  if (domain == domain_) return {};
  domain_ = std::move(domain);
  const ChunkPos from = std::exchange(centre_, centre);
  shadowed_.clear();
  reorder_horizon(from);
  in_flight.clear();
  held.clear();
  latest.clear();
  sealed.clear();
  std::vector<ChunkPos> out(sent.begin(), sent.end());
  std::sort(out.begin(), out.end());
  // An index, not an iterator, because the push_backs below may reallocate. It marks where the
  // full chunks end, so the summaries are sorted separately behind them.
  const auto full = static_cast<std::ptrdiff_t>(out.size());
  for (const auto& [p, level] : summarised_at) out.push_back(p);
  std::sort(out.begin() + full, out.end());
  // Cleared only after both have been copied into `out`, the sole record of what the client must
  // unload.
  sent.clear();
  summarised_at.clear();
  return out;
}

}  // namespace ostrel_server::transport::stream
