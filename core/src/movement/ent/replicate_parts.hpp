#pragma once
// What the three files of replication share (replicate.cpp the scene, replicate_tracker.cpp the
// tracker's passes, replicate_turns.cpp the turns past a view's limits): bit sets over slots,
// the move rule, an update's round and working lists, and the check that sends due moves.
// Not for use outside core/src/movement/ent.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "movement/ent/replicate.hpp"

namespace ostrel_core::ent::replicate {

// What a client is sent of a pair of hands: their details cut.
Hands shown_hands(Hands hands);

// A coordinate NaN on either side always counts as moved.
inline bool moved(const std::array<float, 3>& now, const std::array<float, 3>& sent) {
  for (int a = 0; a < 3; ++a) {
    if (!(std::fabs(now[a] - sent[a]) < kMoveStep)) return true;
  }
  return false;
}

// The bit helpers here are forced inline: called from many places, they were left as calls.
[[gnu::always_inline]] inline void set_bit(std::vector<std::uint64_t>& bits, std::uint32_t slot) {
  bits[slot / 64] |= std::uint64_t{1} << (slot % 64);
}
[[gnu::always_inline]] inline void clear_bit(std::vector<std::uint64_t>& bits, std::uint32_t slot) {
  bits[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
}
[[gnu::always_inline]] inline bool has_bit(const std::vector<std::uint64_t>& bits, std::uint32_t slot) {
  return slot / 64 < bits.size() && ((bits[slot / 64] >> (slot % 64)) & 1) != 0;
}

// Calls f(slot) for every set bit, in ascending order.
template <class F>
void each_bit(const std::vector<std::uint64_t>& bits, F&& f) {
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t b = bits[w]; b != 0; b &= b - 1)
      f(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
  }
}

// The set bits of `x`, inline: without the processor's own instruction, std::popcount is a call.
[[gnu::always_inline]] inline std::size_t ones(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

// A chunk's entities are kept in columns, kColumns along x by kColumns along z, each
// kColumnCells wide and the chunk's height; those below 0 or past the chunk's edge in the
// columns at its edges.
inline constexpr float kChunkCells = static_cast<float>(coords::kSubNodesPerChunkAxis);
inline constexpr int kColumns = 4;
inline constexpr float kColumnCells = kChunkCells / kColumns;

struct Scratch::Lists {
  std::vector<std::uint64_t> view;    // bits: slots in view now
  std::vector<std::uint64_t> stay;    // bits: shown before and still in view, the same entity
  std::vector<std::uint64_t> picked;  // bits: the spawns a limited update sends
  std::vector<std::uint64_t> fresh;   // bits: the spawns that begin to wait
  std::vector<std::uint64_t> moved;   // bits: the slots sent a move
  std::vector<std::uint32_t> lane;    // the nearest slots of an update past the move limit
  std::vector<std::uint32_t> ranks;   // place(): per word, the records before it as laid out
  struct Shift {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t n = 0;
  };
  std::vector<Shift> shifts;                               // place(): runs of records that move together
  std::vector<std::pair<float, std::uint32_t>> lane_best;  // nearest(): (distance squared, slot)
};

struct Tracker::Round {
  const Scene& scene;
  const View& view;
  std::string_view domain;
  const Scene::Sight& sight;  // what the view takes in of the domain
  // The scene's marks say what changed since the tracker's last update: it was at the refresh
  // just before.
  bool follows;
  Scratch::Lists& sc;
  Update& out;
};

inline std::size_t Tracker::index(std::uint32_t slot) const {
  const std::uint64_t below = (std::uint64_t{1} << (slot % 64)) - 1;
  return before_[slot / 64] + ones(shown_[slot / 64] & below);
}

inline Tracker::Due Tracker::send_if_due(Round& r, std::uint32_t slot, std::size_t i) {
  const Scene::Item& item = r.scene.items_[slot];
  std::uint32_t& version = versions_[i];
  if (version == item.version) return Due::kNo;
  version = item.version;
  // A client that holds a spawn's pose is sent a publication only when the rule finds it moved
  // on from that pose; one that holds a published pose is sent every newer one.
  if (has_bit(loose_, slot)) {
    const Pose& p = poses_[i];
    if (item.chunk == p.chunk && item.anim == p.anim && item.colour == p.colour && item.yaw == p.yaw &&
        item.pitch == p.pitch && !moved(item.local, p.local))
      return Due::kHeld;
    clear_bit(loose_, slot);
  }
  // The move itself is written once the update's are in slot order.
  set_bit(r.sc.moved, slot);
  return Due::kSent;
}

template <class Next, class Each>
void Tracker::check(Round& r, std::size_t limit, std::size_t& sent, Next next, const Each& each) {
  // The records of the next few slots are asked for while one is compared: each is likely out of
  // the cache, and the reads overlap.
  constexpr std::size_t kAhead = 8;
  std::array<std::pair<std::uint32_t, std::size_t>, kAhead> ahead{};
  std::size_t head = 0;
  std::size_t queued = 0;
  const auto fetch = [&] {
    const std::uint32_t slot = next();
    if (slot == kEnd) return false;
    const std::size_t i = index(slot);
    __builtin_prefetch(&versions_[i]);
    if (has_bit(loose_, slot)) __builtin_prefetch(&poses_[i]);
    ahead[(head + queued) % kAhead] = {slot, i};
    ++queued;
    return true;
  };
  while (queued < kAhead && fetch()) {
  }
  while (queued > 0 && sent < limit) {
    const auto [slot, i] = ahead[head];
    head = (head + 1) % kAhead;
    --queued;
    fetch();
    const Due due = send_if_due(r, slot, i);
    if (due == Due::kSent) ++sent;
    each(slot, due);
  }
}

}  // namespace ostrel_core::ent::replicate
