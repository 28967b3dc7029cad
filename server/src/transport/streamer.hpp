#pragma once
// Streamer: which chunks one client should hold around its player, in full or as summaries, and
// what it has been sent. A plain computation over its own sets: it sends nothing and never waits.
//
// Regions around `centre`, with (dx, dy, dz) a chunk's offset from it:
//   view      |dy| <= view_v     and dx^2 + dz^2 <= view_h^2       wanted in full
//   summary   |dy| <= horizon_v  and dx^2 + dz^2 <= horizon_h^2    anything outside is forgotten
//   horizon   summary region, outside the view, |dy| <= 4           candidates for summaries
// Chunks are ranked by dx^2 + dz^2 + (4 * (max(|dy|, 2) - 2))^2 (interest::chunks_around).
//
// Invariants: a position is in at most one of `sent` and `summarised`; every key of `held` and
// `latest` was in `in_flight` when its first update was held.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lod/lod.hpp"
#include "proto/frame.hpp"
#include "transport/chunk_pos_set.hpp"
#include "world/coords.hpp"

namespace ostrel_server::transport::stream {

using ostrel_core::coords::ChunkPos;

inline constexpr std::size_t kMaxHeldEdits = 1024;       // per chunk; one more overflows the entry
inline constexpr std::size_t kSummaryScanBudget = 2048;  // horizon entries one next_summaries looks at
inline constexpr std::uint8_t kHorizonLayers = 4;        // |dy| of the horizon

// A block edit kept for a chunk still on its way, shared with the broadcast it came in.
using HeldMessage = std::shared_ptr<const ostrel_core::proto::Frame>;

namespace held {
struct Nothing {};
struct Edits {
  std::vector<HeldMessage> messages;  // in arrival order, at most kMaxHeldEdits
};
struct Overflowed {};  // more than kMaxHeldEdits arrived: the chunk must be sent again in full
}  // namespace held
using Held = std::variant<held::Nothing, held::Edits, held::Overflowed>;

// A chunk update with the sequence number of the broadcast it came in.
struct Stamped {
  HeldMessage message;
  std::uint64_t seq = 0;
};

// What else came for a chunk still on its way: its light and its fluid, each only the latest
// (each replaces the whole of the chunk's), and the number of its last edit.
struct Latest {
  std::optional<Stamped> light;
  std::optional<Stamped> fluid;
  std::optional<std::uint64_t> edited;
};

// A set or map that counts its changes, so that the window knows when what it read last is
// still current, and lists the keys it changed, so that the window's bits follow it. Reads are
// the container's own; every call that may change it counts.
template <class C>
class Tracked {
 public:
  using key_type = typename C::key_type;
  using value_type = typename C::value_type;
  using const_iterator = typename C::const_iterator;

  // Keys whose membership may have changed since the last take_touched(); `all` after a change
  // that names no keys, or more than kMaxListed.
  struct Touched {
    std::vector<key_type> keys;
    bool all = false;
  };
  static constexpr std::size_t kMaxListed = 1024;

  Tracked() = default;
  Tracked& operator=(C c) {
    c_ = std::move(c);
    ++changes_;
    ++removals_;
    touched_all();
    return *this;
  }

  const C& get() const { return c_; }
  bool contains(const key_type& k) const { return c_.contains(k); }
  const_iterator find(const key_type& k) const { return c_.find(k); }
  const auto& at(const key_type& k) const { return c_.at(k); }
  std::size_t size() const { return c_.size(); }
  bool empty() const { return c_.empty(); }
  const_iterator begin() const { return c_.begin(); }
  const_iterator end() const { return c_.end(); }
  // The same elements (and values), whatever the order either keeps them in.
  template <class R>
  friend bool operator==(const Tracked& a, const R& b) {
    if (a.c_.size() != static_cast<std::size_t>(std::ranges::distance(b))) return false;
    return std::ranges::all_of(b, [&](const auto& e) {
      if constexpr (std::is_same_v<value_type, key_type>) {
        return a.c_.contains(e);
      } else {
        const auto it = a.c_.find(e.first);
        return it != a.c_.end() && it->second == e.second;
      }
    });
  }

  template <class V>
  auto insert(V&& v) {
    ++changes_;
    auto r = c_.insert(std::forward<V>(v));
    touch(key_of(*r.first));
    return r;
  }
  std::size_t erase(const key_type& k) {
    const std::size_t n = c_.erase(k);
    if (n != 0) {
      ++changes_;
      ++removals_;
      touch(k);
    }
    return n;
  }
  template <class P>
  std::size_t erase_if(P pred) {
    using std::erase_if;  // or the container's own, found by its type
    const std::size_t n = erase_if(c_, [&](const value_type& v) {
      if (!pred(v)) return false;
      touch(key_of(v));
      return true;
    });
    if (n != 0) {
      ++changes_;
      ++removals_;
    }
    return n;
  }
  void clear() {
    if (c_.empty()) return;
    c_.clear();
    ++changes_;
    ++removals_;
    touched_all();
  }
  // Maps only. The returned value may be written, so the call counts as a change.
  auto& operator[](const key_type& k) {
    ++changes_;
    touch(k);
    return c_[k];
  }

  std::uint64_t changes() const { return changes_; }    // every call that may have changed it
  std::uint64_t removals() const { return removals_; }  // those that may have removed an element
  Touched take_touched() { return std::exchange(touched_, {}); }

 private:
  static const key_type& key_of(const value_type& v) {
    if constexpr (std::is_same_v<value_type, key_type>) {
      return v;
    } else {
      return v.first;
    }
  }
  void touch(const key_type& k) {
    if (touched_.all) return;
    if (touched_.keys.size() >= kMaxListed) {
      touched_all();
      return;
    }
    touched_.keys.push_back(k);
  }
  void touched_all() {
    touched_.keys.clear();
    touched_.all = true;
  }

  C c_;
  std::uint64_t changes_ = 0;
  std::uint64_t removals_ = 0;
  Touched touched_;
};

using ChunkSet = ChunkPosSet;
using LevelMap = ChunkPosMap<std::uint8_t>;

// The smallest r with r^2 >= n, limited to the 32-bit range.
std::uint32_t ceil_sqrt(std::uint64_t n);

// The horizontal summary radius for a view distance: 1 for 0, 4 x view for 1..7, 32 from 8 on.
std::uint8_t horizon_h_for(std::uint8_t view_h);
// The vertical summary radius: the view distance limited to 1..16.
std::uint8_t horizon_v_for(std::uint8_t view_v);

// The chunks around the centre whose absence puts a client's requests first (missing_nearest).
inline constexpr std::size_t kNearestChunks = 27;

class Streamer {
 public:
  Streamer(std::string domain, ChunkPos centre, std::uint8_t view_h, std::uint8_t view_v);

  // The next chunks to request in full, nearest first: at most max(limit, 1) are computed, none
  // returned when limit is 0. Records nearest_needed() either way.
  std::vector<ChunkPos> next_needed(std::size_t limit);
  // Up to `count` summaries to request, looking at no more than kSummaryScanBudget horizon
  // entries and resuming where the previous call stopped.
  std::vector<std::pair<ChunkPos, std::uint8_t>> next_summaries(std::size_t count);

  // The client now holds a summary of `pos` at `level`.
  void summarised(ChunkPos pos, std::uint8_t level);
  std::optional<std::uint8_t> summary_level(ChunkPos pos) const;
  bool is_in_flight(ChunkPos pos) const { return in_flight.contains(pos); }
  // `pos` is no longer known to be one opaque material: lifts the shadows it cast.
  void unseal(ChunkPos pos);
  // Something at `pos` changed what can be seen: shadowed chunks it may have hidden (its face
  // neighbours, and those whose box with the centre holds it) are looked at again.
  void lift_shadows(ChunkPos pos);
  // Keeps a block edit for an in-flight chunk; the edit after kMaxHeldEdits drops them all.
  void hold_edit(ChunkPos pos, HeldMessage message);

  // Each returns the chunks the client should unload (sorted, no duplicates); unchanged
  // arguments change nothing and return nothing.
  std::vector<ChunkPos> resize(std::uint8_t view_h, std::uint8_t view_v);
  std::vector<ChunkPos> recentre(ChunkPos centre);
  // Every chunk the client held in the old domain (full ones ascending, then summaries
  // ascending); the caller recentres afterwards.
  std::vector<ChunkPos> switch_to(std::string domain, ChunkPos centre);

  const std::string& domain() const { return domain_; }
  ChunkPos centre() const { return centre_; }
  std::uint8_t view_h() const { return view_h_; }
  std::uint8_t view_v() const { return view_v_; }
  std::uint8_t horizon_h() const { return horizon_h_; }
  std::uint8_t horizon_v() const { return horizon_v_; }
  const std::vector<ChunkPos>& horizon() const { return horizon_; }
  std::optional<std::uint64_t> nearest_needed() const { return nearest_needed_; }
  // How many of the kNearestChunks nearest chunks of the view the client does not hold in full
  // and does not have hidden behind sealed chunks, in flight or not.
  std::uint32_t missing_nearest() const;
  const ChunkSet& shadowed() const { return shadowed_.get(); }
  // The weighted squared distance of `pos` from the centre.
  std::uint64_t dist2(ChunkPos pos) const;

  // Updated by the connection task as it delivers chunks and forwards edits.
  // Flat hash tables: the scans look chunks up far more often than anything walks them, and
  // nothing walks them in an order that matters.
  Tracked<ChunkSet> sent;             // held by the client in full
  Tracked<ChunkSet> in_flight;        // requested, not yet answered
  Tracked<LevelMap> summarised_at;    // held by the client as a summary, by level
  Tracked<ChunkSet> sealed;           // in `sent` and one opaque material throughout
  std::map<ChunkPos, Held> held;      // edits for in-flight chunks
  std::map<ChunkPos, Latest> latest;  // light and fluid for in-flight chunks, as `held`

 private:
  enum class Look : std::uint8_t { Skip, Needed, NotReady };
  // `state`: the kHeld* bits of `pos`.
  Look look(ChunkPos pos, std::uint8_t state, std::uint8_t& level) const;
  // look() of horizon entry i, answering Skip at once for an entry already found so.
  Look examine(std::size_t i, std::uint8_t& level);
  // Changes whenever anything look() reads changes.
  std::uint64_t look_version() const {
    return sent.changes() + in_flight.changes() + summarised_at.changes() + epoch_;
  }
  // Changes whenever anything next_needed() reads changes; missing_nearest() reads less.
  std::uint64_t needed_version() const {
    return sent.changes() + in_flight.changes() + sealed.changes() + shadowed_.changes() + epoch_;
  }
  std::uint64_t missing_version() const { return sent.changes() + shadowed_.changes() + epoch_; }
  // Whether `pos` is seen through a sent chunk or from the centre; hidden ones go to `shadowed_`.
  bool visible(ChunkPos pos);
  bool in_view(ChunkPos pos) const;
  // Which horizon entries sent, in_flight or summarised_at hold, one bit per entry, so that a
  // scan passes over a run of entries nobody holds without reading a set. Kept up from the
  // sets' lists of touched keys; made again after a move, a resize or a long list. Used only
  // clear of the 32-bit ends, where every horizon position is listed once.
  static constexpr std::uint8_t kHeldSent = 1, kHeldInFlight = 2, kHeldSummarised = 4;
  void refresh_held_bits();
  bool held_bits_usable() const;
  std::optional<std::size_t> horizon_index(ChunkPos pos) const;
  bool held_bit(std::size_t i) const { return ((held_bits_[i / 64] >> (i % 64)) & 1U) != 0; }
  // The first index at or after `i` whose bit is set, or horizon_.size().
  std::size_t next_held(std::size_t i) const;
  std::uint8_t state_from_sets(ChunkPos pos) const;
  bool in_summary_region(ChunkPos pos) const;
  std::vector<ChunkPos> departed();
  // Rebuilds `horizon_` (and the view's order) around the centre, or moves them from `from` when
  // the radii are unchanged; the scans start over.
  void reorder_horizon(std::optional<ChunkPos> from = std::nullopt);
  void restart_scans();
  void set_radii(std::uint8_t view_h, std::uint8_t view_v);

  std::string domain_;
  std::vector<ChunkPos> horizon_;                // in interest order
  std::vector<ChunkPos> view_order_;             // the view in interest order
  Tracked<ChunkSet> shadowed_;                   // judged hidden behind sealed chunks
  std::optional<std::size_t> resume_at_;         // index into horizon_ where the next scan starts first
  std::optional<std::uint64_t> nearest_needed_;  // dist^2 of the nearest chunk still needed in full
  ostrel_core::lod::Rings rings_;
  std::size_t horizon_cursor_ = 0;  // where the round-robin scan goes on
  // Shortcuts; they change what is computed, never the result.
  //   view_done_: the first view_order_ entries, all in `sent` or `shadowed_`. Only a removal
  //   from either (counted by sent.removals() and lifts) makes it shorter.
  std::size_t view_done_ = 0;
  std::uint64_t view_done_removals_ = 0;  // sent.removals() when view_done_ was last valid
  //   skipped_: the horizon entries look() skipped at look_version() == skipped_version_.
  std::vector<std::uint64_t> skipped_;  // one bit per horizon entry
  std::size_t skipped_count_ = 0;
  std::uint64_t skipped_version_ = 0;
  std::uint64_t epoch_ = 1;  // counts changes of nearest_needed_, the horizon and the rings
  //   needed_: the last next_needed() answer for `want` chunks, at needed_version() == its
  //   version; a call for as many or fewer while nothing it reads changed answers from it.
  struct Needed {
    std::uint64_t version = 0;
    std::size_t want = 0;
    std::vector<ChunkPos> chunks;
  } needed_;
  //   missing_: the last missing_nearest() answer, at missing_version() == missing_version_.
  mutable std::uint32_t missing_ = 0;
  mutable std::uint64_t missing_version_ = 0;
  std::vector<std::uint64_t> held_bits_;  // one bit per horizon entry, when held_bits_usable()
  bool held_bits_stale_ = true;           // made again before its next read
  ChunkPos centre_;
  std::uint8_t view_h_ = 0;  // chunks
  std::uint8_t view_v_ = 0;  // chunks
  std::uint8_t horizon_h_ = 1;
  std::uint8_t horizon_v_ = 1;
};

}  // namespace ostrel_server::transport::stream
