// The window's shortcuts (what it skips in an idle pass) change what it computes, never what it
// answers: random sequences of every operation on the window and on a plain reference, which
// looks at every chunk on every call, give the same answers and the same state after each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <type_traits>
#include <variant>

#include "movement/interest.hpp"
#include "transport/streamer.hpp"

namespace ostrel_server::test {
namespace {

namespace held = transport::stream::held;
using ostrel_core::coords::ChunkPos;
using ostrel_core::lod::Detail;
using transport::stream::Held;
using transport::stream::HeldMessage;
using transport::stream::Streamer;
using transport::stream::Tracked;

// --- The window as a straight reading of its rules, without shortcuts. Written from the rules
// alone: nothing here is the window's own code, and none of its helpers is used. Offsets and
// squares are exact in 128 bits, and the limits of the rules are spelled out.

__extension__ using Wide = __int128;  // g++ and clang both have it

// The resumed part and the round from the cursor in next_summaries() draw on this one budget, so a
// long resumed part leaves less for the round.
constexpr std::size_t kScanBudget = 2048;  // horizon entries one summary call examines
constexpr std::int64_t kLayers = 4;        // the horizon's layers above and below the centre
// With 1024 edits already held, the next one turns the entry into Overflowed. The driver therefore
// sends kHeldEditsCap + 1 edits when it wants to reach that state.
constexpr std::size_t kHeldEditsCap = 1024;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The summary radii the view distances give.
std::uint8_t summary_radius_h(std::uint8_t view_h) {
  // A view of 3 gives 12 and 7 gives 28; from 8 upwards the radius stays at 32. A view of 0 still
  // gives 1, so there is a ring around the centre to summarise.
  switch (view_h) {
    case 0:
      return 1;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      return static_cast<std::uint8_t>(view_h * 4);
    default:
      return 32;
  }
}
std::uint8_t summary_radius_v(std::uint8_t view_v) {
  if (view_v == 0) return 1;
  return view_v > 16 ? 16 : view_v;
}

// Saturates instead of wrapping. At the largest x, the neighbour at x + 1 becomes the chunk
// itself; seen() is asked only about chunks not in `sent`, so a chunk can't count as its own
// visible neighbour.
std::int32_t clamped(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The smallest whole d with d * d >= n, found by halving the interval.
std::uint64_t root_up(Wide n) {
  std::uint64_t lo = 0;
  // An offset between two 32-bit coordinates is below 2^32, so a sum of two squares is below 2^65
  // and its root below 2^33. The answer therefore lies within the starting interval.
  std::uint64_t hi = std::uint64_t{1} << 33;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    // Values below lo have squares under n, while hi squared reaches it, so the loop ends on the
    // smallest fit: n = 9 gives 3, n = 10 gives 4 and n = 0 gives 0. The product is taken in 128
    // bits because mid * mid can pass 64.
    if (Wide{mid} * mid >= n) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// The public sets and maps carry the same names as the Streamer's, so one generic lambda can drive
// both. Callers change them directly; the private orders, shadows and scan positions change
// through the methods.
class Reference {
 public:
  Reference(std::string domain, ChunkPos centre, std::uint8_t view_h, std::uint8_t view_v)
      : domain_(std::move(domain)), centre_(centre) {
    // The radii come first because rebuild_orders() reads them, along with the centre, to list the
    // view and the horizon.
    radii(view_h, view_v);
    rebuild_orders();
  }

  // Besides its answer, this records the weight that next_summaries() compares against, so the
  // order of the two calls affects which summaries are asked for.
  std::vector<ChunkPos> next_needed(std::size_t limit);
  std::vector<std::pair<ChunkPos, std::uint8_t>> next_summaries(std::size_t count);
  // Of the view's first 27 chunks in interest order, those neither held in full nor shadowed.
  std::uint32_t missing_nearest() const {
    // A chunk in flight still counts as missing, because neither `sent` nor the shadows hold it
    // yet. A view with fewer than 27 entries is counted to its end.
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < view_.size() && i < 27; ++i)
      n += sent.count(view_[i]) + shadowed_.count(view_[i]) == 0 ? 1 : 0;
    return n;
  }

  // A summary takes the place of the full chunk, so the position leaves `sent` and next_needed()
  // may ask for it again if it lies in the view.
  void summarised(ChunkPos pos, std::uint8_t level) {
    in_flight.erase(pos);
    sent.erase(pos);
    summarised_at[pos] = level;
  }
  bool is_in_flight(ChunkPos pos) const { return in_flight.count(pos) == 1; }
  void unseal(ChunkPos pos) {
    // Shadows are lifted just when a seal is really removed; a call for an unsealed chunk must
    // leave the shadowed set as it is, since the two windows' sets are compared.
    if (sealed.count(pos) == 0) return;
    sealed.erase(pos);
    lift_shadows(pos);
  }
  void lift_shadows(ChunkPos pos);
  void hold_edit(ChunkPos pos, HeldMessage message);

  std::vector<ChunkPos> resize(std::uint8_t view_h, std::uint8_t view_v);
  std::vector<ChunkPos> recentre(ChunkPos centre);
  std::vector<ChunkPos> switch_to(std::string domain, ChunkPos centre);

  const std::string& domain() const { return domain_; }
  ChunkPos centre() const { return centre_; }
  std::uint8_t view_h() const { return view_h_; }
  std::uint8_t view_v() const { return view_v_; }
  const std::vector<ChunkPos>& horizon() const { return horizon_; }
  std::optional<std::uint64_t> nearest_needed() const { return nearest_needed_; }
  const std::set<ChunkPos>& shadowed() const { return shadowed_; }

  std::set<ChunkPos> sent;
  std::set<ChunkPos> in_flight;
  std::map<ChunkPos, std::uint8_t> summarised_at;
  std::set<ChunkPos> sealed;
  // Edits that arrived while their chunk was in flight, kept until the answer comes or the request
  // is dropped.
  std::map<ChunkPos, Held> held;

 private:
  // Differences of 32-bit coordinates need 33 bits, and the sum of two of their squares can pass
  // 64, so the offsets are kept wide from the start.
  struct Rel {
    Wide dx, dy, dz;
  };
  Rel rel(ChunkPos p) const { return {Wide{p.x} - centre_.x, Wide{p.y} - centre_.y, Wide{p.z} - centre_.z}; }
  static Wide abs(Wide v) { return v < 0 ? -v : v; }
  static bool in_cylinder(const Rel& r, std::uint8_t h, std::uint8_t v) {
    // For h = 2, an offset of (1, 0, 1) is inside since 2 <= 4, and (2, 0, 1) is outside since 5 >
    // 4. Both bounds are inclusive.
    return abs(r.dy) <= v && r.dx * r.dx + r.dz * r.dz <= Wide{h} * h;
  }
  bool in_view(ChunkPos p) const { return in_cylinder(rel(p), view_h_, view_v_); }
  // The region uses the summary radii, not the view's. Leaving it is what makes resize() and
  // recentre() forget a chunk.
  bool in_region(ChunkPos p) const { return in_cylinder(rel(p), radius_h_, radius_v_); }
  // dx^2 + dz^2 + (4 (max(|dy|, 2) - 2))^2, held at the largest 64-bit value.
  std::uint64_t weight(ChunkPos p) const {
    const Rel r = rel(p);
    // The first two layers above or below cost nothing. For an offset of (3, 4, 0) the lift is 4 *
    // (4 - 2) = 8, and the weight 9 + 64 = 73.
    const Wide lift = 4 * (std::max<Wide>(abs(r.dy), 2) - 2);
    const Wide w = r.dx * r.dx + r.dz * r.dz + lift * lift;
    return w > Wide{kU64Max} ? kU64Max : static_cast<std::uint64_t>(w);
  }

  // Wanted comes with a level filled in. Waiting means the client has nothing of the chunk and a
  // nearer full chunk is still needed, so the scan must come back to it.
  enum class Verdict : std::uint8_t { Skip, Wanted, Waiting };
  Verdict examine(ChunkPos p, std::uint8_t& level) const;
  bool seen(ChunkPos p);
  std::vector<ChunkPos> forget_outside();
  void rebuild_orders();
  void radii(std::uint8_t view_h, std::uint8_t view_v) {
    view_h_ = view_h;
    view_v_ = view_v;
    radius_h_ = summary_radius_h(view_h);
    radius_v_ = summary_radius_v(view_v);
    // A view of 0 is raised to 1 here, matching the floor of the summary radii.
    rings_ = ostrel_core::lod::Rings{view_h == 0 ? 1u : view_h, 1};
  }

  std::string domain_;
  ChunkPos centre_;
  std::uint8_t view_h_ = 0;
  std::uint8_t view_v_ = 0;
  std::uint8_t radius_h_ = 1;
  std::uint8_t radius_v_ = 1;
  ostrel_core::lod::Rings rings_;
  std::vector<ChunkPos> view_;
  std::vector<ChunkPos> horizon_;
  // Chunks found behind a sealed one. next_needed() passes over them without walking again, so an
  // entry must be lifted or cleared when what blocks it may have changed.
  std::set<ChunkPos> shadowed_;
  // Index into horizon_ where the next summary call goes on. It may equal the horizon's size, in
  // which case the first part of that call does nothing.
  std::optional<std::size_t> resume_;
  std::size_t cursor_ = 0;
  // Weight of the first chunk picked by the latest next_needed(), empty if none was. Moving or
  // resizing the window leaves it until the next such call.
  std::optional<std::uint64_t> nearest_needed_;
};

// Must run after the centre or the radii change, since both orders are listed around them.
void Reference::rebuild_orders() {
  view_ = ostrel_core::interest::chunks_around(centre_, view_h_, view_v_);
  horizon_.clear();
  for (const ChunkPos& p : ostrel_core::interest::chunks_around(centre_, radius_h_, radius_v_)) {
    const Rel r = rel(p);
    // View chunks are left to next_needed(), and layers beyond kLayers are never summarised even
    // where the summary radius reaches further.
    if (abs(r.dy) > kLayers || in_view(p)) continue;
    horizon_.push_back(p);
  }
  // Both positions are indices into the old horizon and would point at unrelated entries in the
  // new one.
  cursor_ = 0;
  resume_ = std::nullopt;
}

// Whether the client could see `p`: through a face of a held, unsealed chunk, or along the
// walk to the centre before a sealed chunk; a chunk behind a sealed one is shadowed.
bool Reference::seen(ChunkPos p) {
  if (p == centre_) return true;
  if (!sent.empty()) {
    const std::array<std::array<int, 3>, 6> faces = {
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    for (const auto& f : faces) {
      const ChunkPos n{clamped(std::int64_t{p.x} + f[0]), clamped(std::int64_t{p.y} + f[1]),
                       clamped(std::int64_t{p.z} + f[2])};
      // A sealed neighbour doesn't reveal anything, so being held is not enough.
      if (sent.count(n) == 1 && sealed.count(n) == 0) return true;
    }
  }
  Rel r = rel(p);
  // Would step away from zero if given zero. The loop avoids this by choosing an axis of the
  // largest distance, which is nonzero until the centre is reached.
  const auto closer = [](Wide& v) { v += v < 0 ? 1 : -1; };
  while (true) {
    // The longest axis is shortened first, ties going to y, then x, then z. From (2, 1, 2) the
    // walk goes (1, 1, 2), (1, 1, 1), (1, 0, 1), (0, 0, 1) and then the centre. Another tie order
    // would cross other chunks and give different shadows.
    if (abs(r.dy) >= abs(r.dx) && abs(r.dy) >= abs(r.dz)) {
      closer(r.dy);
    } else if (abs(r.dx) < abs(r.dz)) {
      closer(r.dz);
    } else {
      closer(r.dx);
    }
    // Tested before the seals, so a sealed centre doesn't shadow the chunks around it.
    if (r.dx == 0 && r.dy == 0 && r.dz == 0) return true;
    const ChunkPos q{static_cast<std::int32_t>(centre_.x + r.dx), static_cast<std::int32_t>(centre_.y + r.dy),
                     static_cast<std::int32_t>(centre_.z + r.dz)};
    // A chunk can be both sent and sealed, so the seal has to be checked before `sent`, or a solid
    // chunk would count as open.
    if (sealed.count(q) == 1) {
      shadowed_.insert(p);
      return false;
    }
    if (sent.count(q) == 1) return true;
  }
}

std::vector<ChunkPos> Reference::next_needed(std::size_t limit) {
  // A limit of 0 still searches for one chunk. Nothing is returned, but nearest_needed_ is brought
  // up to date, which is what the idle passes rely on.
  const std::size_t k = limit == 0 ? 1 : limit;
  std::vector<ChunkPos> picked;
  for (const ChunkPos& p : view_) {
    if (picked.size() == k) break;
    if (sent.count(p) + in_flight.count(p) + shadowed_.count(p) != 0) continue;
    // This call may add to shadowed_, so where the loop stops also decides which shadows are known
    // afterwards.
    if (!seen(p)) continue;
    // Near the coordinate ends the listing can saturate and name a chunk twice; it must be asked
    // for once.
    if (std::count(picked.begin(), picked.end(), p) == 0) picked.push_back(p);
  }
  nearest_needed_.reset();
  if (!picked.empty()) nearest_needed_ = weight(picked[0]);
  return limit == 0 ? std::vector<ChunkPos>{} : picked;
}

Reference::Verdict Reference::examine(ChunkPos p, std::uint8_t& level) const {
  // A request already under way is left alone, whichever detail it will bring.
  if (in_flight.count(p) == 1) return Verdict::Skip;
  std::optional<Detail> now;
  const auto summary = summarised_at.find(p);
  // Holding the chunk in full outranks any summary level still recorded for it.
  if (sent.count(p) == 1) {
    now = Detail::full();
  } else if (summary != summarised_at.end()) {
    now = Detail::summary(summary->second);
  }
  // A chunk the client already has in some form is not held back, so its level can be corrected
  // while nearer chunks are still missing. Equal weight doesn't wait either.
  if (!now && nearest_needed_.has_value() && weight(p) > *nearest_needed_) return Verdict::Waiting;
  const Rel r = rel(p);
  // Rounded up, so a squared distance of 10 counts as 4. Rounding down would place chunks just
  // beyond a ring's edge inside it.
  const std::uint64_t up = root_up(r.dx * r.dx + r.dz * r.dz);
  const auto d =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(up, std::numeric_limits<std::uint32_t>::max()));
  const Detail should = rings_.stable_level(now, d);
  // Full detail is not something a summary request can deliver, so there is nothing to ask for
  // here.
  if (should.is_full()) return Verdict::Skip;
  if (summary != summarised_at.end() && sent.count(p) == 0 && summary->second == should.level)
    return Verdict::Skip;
  level = should.level;
  return Verdict::Wanted;
}

std::vector<std::pair<ChunkPos, std::uint8_t>> Reference::next_summaries(std::size_t count) {
  std::vector<std::pair<ChunkPos, std::uint8_t>> asked;
  // Returning this early leaves the cursor and the resume point as they were.
  if (count == 0 || horizon_.empty()) return asked;
  const std::size_t n = horizon_.size();
  std::size_t left = n < kScanBudget ? n : kScanBudget;
  std::set<ChunkPos> taken;
  // Adds entry i when it wants a summary; true once `count` are asked for.
  const auto ask = [&](std::size_t i, std::uint8_t level) {
    // Both parts can reach the same entry in one call, and a saturated horizon can list it twice;
    // `taken` keeps it to one request.
    if (taken.insert(horizon_[i]).second) asked.emplace_back(horizon_[i], level);
    return asked.size() >= count;
  };

  // First part: on from where the last call stopped for a chunk that was not ready.
  if (const std::optional<std::size_t> from = std::exchange(resume_, std::nullopt)) {
    for (std::size_t i = *from; i < n; ++i) {
      if (left == 0) {
        resume_ = i;
        return asked;
      }
      --left;
      std::uint8_t level = 0;
      const Verdict v = examine(horizon_[i], level);
      if (v == Verdict::Waiting) {
        // The same entry is looked at again next time, as it was not ready. The rest of the budget
        // still goes to the second part.
        resume_ = i;
        break;
      }
      if (v == Verdict::Wanted && ask(i, level)) {
        // This entry has been asked for, so the next call starts after it.
        resume_ = i + 1;
        return asked;
      }
    }
  }

  // Second part: round the horizon from the cursor with what is left of the budget.
  std::size_t looked = 0;
  for (; left > 0; --left) {
    // With 10 entries, the cursor at 8 and a budget of 10, the round visits 8, 9 and then 0 to 7,
    // and the cursor ends at 8 again. If the last request allowed is entry 1, the cursor moves to
    // 2.
    const std::size_t i = (cursor_ + looked) % n;
    ++looked;
    std::uint8_t level = 0;
    const Verdict v = examine(horizon_[i], level);
    // The first waiting entry wins, including one left by the first part; later ones lie further
    // along this call's path.
    if (v == Verdict::Waiting && !resume_) resume_ = i;
    if (v == Verdict::Wanted && ask(i, level)) {
      cursor_ = (i + 1) % n;
      return asked;
    }
  }
  cursor_ = (cursor_ + looked) % n;
  return asked;
}

// Drops each shadow that `pos` might have a say in: those next to it, and those with `pos` in the
// box between them and the centre, which contains the walk. With the centre at the origin, (2, 0,
// 0) lifts the shadow of (3, 1, 0), but (-1, 0, 0) doesn't. Lifting too many is corrected when
// next_needed() walks again.
void Reference::lift_shadows(ChunkPos pos) {
  std::set<ChunkPos> kept;
  for (const ChunkPos& s : shadowed_) {
    const Wide manhattan = abs(Wide{s.x} - pos.x) + abs(Wide{s.y} - pos.y) + abs(Wide{s.z} - pos.z);
    // Takes its bounds in either order, since the shadow may lie on either side of the centre.
    const auto inside = [](std::int32_t v, std::int32_t a, std::int32_t b) {
      return (a <= v && v <= b) || (b <= v && v <= a);
    };
    const bool boxed =
        inside(pos.x, s.x, centre_.x) && inside(pos.y, s.y, centre_.y) && inside(pos.z, s.z, centre_.z);
    if (manhattan != 1 && !boxed) kept.insert(s);
  }
  shadowed_ = std::move(kept);
}

void Reference::hold_edit(ChunkPos pos, HeldMessage message) {
  Held& entry = held[pos];
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, held::Nothing>) {
          entry = held::Edits{{std::move(message)}};
        } else if constexpr (std::is_same_v<T, held::Edits>) {
          if (e.messages.size() == kHeldEditsCap) {
            // Assigning to the entry destroys the alternative `e` refers to, so `e` must not be
            // used after this. An Overflowed entry matches neither branch and ignores further
            // edits.
            entry = held::Overflowed{};
          } else {
            e.messages.push_back(std::move(message));
          }
        }
      },
      entry);
}

std::vector<ChunkPos> Reference::forget_outside() {
  // A set, so that a chunk both sent and summarised is reported once and the answer comes out in
  // position order.
  std::set<ChunkPos> gone;
  for (const ChunkPos& p : sent) {
    if (!in_region(p)) gone.insert(p);
  }
  for (const auto& entry : summarised_at) {
    if (!in_region(entry.first)) gone.insert(entry.first);
  }
  for (const ChunkPos& p : gone) {
    sent.erase(p);
    summarised_at.erase(p);
    sealed.erase(p);
  }
  if (!gone.empty()) shadowed_.clear();
  return {gone.begin(), gone.end()};
}

std::vector<ChunkPos> Reference::resize(std::uint8_t view_h, std::uint8_t view_v) {
  // An unchanged view must do nothing at all: going on would reset the scan positions and drop the
  // shadows.
  if (view_h == view_h_ && view_v == view_v_) return {};
  radii(view_h, view_v);
  shadowed_.clear();
  rebuild_orders();
  for (auto it = in_flight.begin(); it != in_flight.end();)
    it = in_region(*it) ? std::next(it) : in_flight.erase(it);
  return forget_outside();
}

std::vector<ChunkPos> Reference::recentre(ChunkPos centre) {
  if (centre == centre_) return {};
  centre_ = centre;
  shadowed_.clear();
  rebuild_orders();
  for (auto it = in_flight.begin(); it != in_flight.end();)
    it = in_region(*it) ? std::next(it) : in_flight.erase(it);
  // Runs after the in-flight chunks are filtered, because edits are worth keeping only for a
  // request that still stands.
  for (auto it = held.begin(); it != held.end();)
    it = in_flight.count(it->first) == 1 ? std::next(it) : held.erase(it);
  return forget_outside();
}

std::vector<ChunkPos> Reference::switch_to(std::string domain, ChunkPos centre) {
  // The domain alone decides. A call with the current domain and another centre changes nothing,
  // not even the centre.
  if (domain == domain_) return {};
  domain_ = std::move(domain);
  centre_ = centre;
  shadowed_.clear();
  rebuild_orders();
  in_flight.clear();
  held.clear();
  sealed.clear();
  // The answer is gathered before the sets are cleared: full chunks first, then summarised ones,
  // each group in position order.
  std::vector<ChunkPos> out(sent.begin(), sent.end());
  for (const auto& entry : summarised_at) out.push_back(entry.first);
  sent.clear();
  summarised_at.clear();
  return out;
}

// --- Driving both with one random sequence.

// The window's hashed sets, ordered as the reference keeps them.
template <class C>
std::set<ChunkPos> set_of(const C& s) {
  return {s.begin(), s.end()};
}
std::map<ChunkPos, std::uint8_t> map_of(const Tracked<transport::stream::LevelMap>& m) {
  return {m.begin(), m.end()};
}

// The held entries' kinds and sizes, which is all the window decides about them.
std::vector<std::pair<ChunkPos, std::size_t>> held_of(const std::map<ChunkPos, Held>& held) {
  std::vector<std::pair<ChunkPos, std::size_t>> out;
  for (const auto& [p, h] : held) {
    const auto* e = std::get_if<held::Edits>(&h);
    // 9999 marks an overflow and can't be mistaken for a count, as a list never holds more than
    // 1024 messages. An entry with nothing held gives 0.
    out.emplace_back(p, e ? e->messages.size() : (std::holds_alternative<held::Overflowed>(h) ? 9999 : 0));
  }
  return out;
}

::testing::AssertionResult same_state(const Streamer& s, const Reference& r) {
  if (set_of(s.sent) != r.sent) return ::testing::AssertionFailure() << "sent differs";
  if (set_of(s.in_flight) != r.in_flight) return ::testing::AssertionFailure() << "in_flight differs";
  if (map_of(s.summarised_at) != r.summarised_at)
    return ::testing::AssertionFailure() << "summarised differs";
  if (s.sealed != r.sealed) return ::testing::AssertionFailure() << "sealed differs";
  if (held_of(s.held) != held_of(r.held)) return ::testing::AssertionFailure() << "held differs";
  if (set_of(s.shadowed()) != r.shadowed()) return ::testing::AssertionFailure() << "shadowed differs";
  if (s.nearest_needed() != r.nearest_needed()) return ::testing::AssertionFailure() << "nearest differs";
  if (s.centre() != r.centre() || s.domain() != r.domain()) return ::testing::AssertionFailure() << "place";
  if (s.view_h() != r.view_h() || s.view_v() != r.view_v()) return ::testing::AssertionFailure() << "view";
  if (s.horizon() != r.horizon()) return ::testing::AssertionFailure() << "horizon differs";
  return ::testing::AssertionSuccess();
}

// These two overloads let any_of() draw a position from a set or from the map of levels alike.
ChunkPos key_of(const ChunkPos& p) { return p; }
ChunkPos key_of(const std::pair<const ChunkPos, std::uint8_t>& e) { return e.first; }

// Feeds the same operations to the Streamer and the Reference. The random draws come from one
// seeded generator, so a failing seed can be run again.
class Pair {
 public:
  Pair(std::uint32_t seed, ChunkPos centre, std::uint8_t h, std::uint8_t v)
      : rng_(seed), s_("a", centre, h, v), r_("a", centre, h, v) {}

  // Applies `f` to both windows; their answers must agree.
  template <class F>
  void both(F f, const char* what) {
    auto a = f(s_);
    auto b = f(r_);
    // A failed ASSERT leaves just this function. The tests therefore check HasFatalFailure() after
    // a step before going on.
    ASSERT_EQ(a, b) << what << " at step " << step_;
  }
  // `f` runs once per window, so a random draw inside it would give the two different input; draws
  // are made beforehand and captured.
  template <class F>
  void change(F f) {
    f(s_);
    f(r_);
  }

  // `n` must be at least 1, since n - 1 would wrap for 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  ChunkPos near(int reach) {
    const ChunkPos c = s_.centre();
    // A reach of 3 draws 0 to 6 and shifts it to -3 to 3.
    const auto d = [&] { return static_cast<std::int32_t>(pick(2 * reach + 1)) - reach; };
    return {c.x + d(), c.y + d(), c.z + d()};
  }
  template <class Set>
  std::optional<ChunkPos> any_of(const Set& set) {
    if (set.empty()) return std::nullopt;
    auto it = set.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(set.size())));
    return key_of(*it);
  }

  // The connection task's share of a tick: requests taken into flight, some of them answered.
  void pump(std::size_t full, std::size_t summaries) {
    std::vector<ChunkPos> got;
    both(
        [&](auto& w) {
          auto out = w.next_needed(full);
          // The lambda runs for each window, and the first nonempty answer is kept as the list to
          // act on.
          if (got.empty()) got = out;
          return out;
        },
        "next_needed");
    both([](auto& w) { return w.missing_nearest(); }, "missing_nearest");
    // Done before the summaries are asked for, so that these chunks already count as in flight
    // there.
    for (const ChunkPos& p : got) change([&](auto& w) { w.in_flight.insert(p); });
    std::vector<std::pair<ChunkPos, std::uint8_t>> sums;
    both(
        [&](auto& w) {
          auto out = w.next_summaries(summaries);
          if (sums.empty()) sums = out;
          return out;
        },
        "next_summaries");
    for (const auto& [p, level] : sums) {
      change([&](auto& w) { w.in_flight.insert(p); });
      pending_.emplace_back(p, level);
    }
    // No level marks a request for the full chunk. These queue behind the summaries of the same
    // pump, and answer() takes them in that order.
    for (const ChunkPos& p : got) pending_.emplace_back(p, std::nullopt);
  }

  // Answers the oldest outstanding request the way the connection task delivers it.
  void answer(bool served) {
    if (pending_.empty()) return;
    // The window may have moved since the request was made; recentre() and resize() don't touch
    // this queue, so answers for chunks dropped from flight are exercised too.
    const ChunkPos p = pending_.front().first;
    const std::optional<std::uint8_t> level = pending_.front().second;
    pending_.pop_front();
    if (!served) {
      // A refused request leaves no trace beyond the end of the flight, so the chunk can be asked
      // for again.
      change([&](auto& w) {
        w.in_flight.erase(p);
        w.held.erase(p);
      });
      return;
    }
    // Drawn outside the lambda so both windows get the same kind of chunk.
    const bool solid = chance(30);
    change([&](auto& w) {
      if (!level) {
        w.in_flight.erase(p);
        w.summarised_at.erase(p);
        const bool was_sent = !w.sent.insert(p).second;
        if (solid) {
          w.sealed.insert(p);
        } else if (!was_sent) {
          // A newly held open chunk may reveal what lay behind it. A solid one reveals nothing,
          // and one already sent brings no news.
          w.lift_shadows(p);
        }
      } else {
        w.summarised(p, *level);
      }
      if (auto it = w.held.find(p); it != w.held.end()) {
        // Too many edits were missed to replay them, so the chunk is taken back out of `sent` and
        // can be requested afresh. Otherwise the held edits are simply used up.
        if (std::holds_alternative<held::Overflowed>(it->second)) {
          w.sent.erase(p);
          w.sealed.erase(p);
        }
        w.held.erase(it);
      }
    });
  }

  // Everything asked for is answered until nothing more is asked: the window is idle.
  void settle() {
    // The bound keeps the loop finite even if the windows go on asking.
    for (int round = 0; round < 200; ++round) {
      pump(256, 64);
      if (pending_.empty()) return;
      while (!pending_.empty()) answer(true);
    }
  }

  void step() {
    ++step_;
    // Draws 0 to 12; 11 and 12 fall to the default, the idle passes.
    switch (pick(13)) {
      case 0:
      case 1:
        pump(pick(12), pick(3));
        break;
      case 2:
      case 3:
        for (std::size_t i = pick(4); i > 0; --i) answer(!chance(10));
        break;
      case 4: {  // a block edit broadcast
        // Half the time an edit aims at a chunk in flight, if there is one, because edits are held
        // only for those.
        const ChunkPos p = chance(50) && !s_.in_flight.empty() ? *any_of(s_.in_flight) : near(3);
        const std::size_t edits = chance(5) ? kHeldEditsCap + 1 : 1;
        change([&](auto& w) {
          w.summarised_at.erase(p);
          w.unseal(p);
          if (w.is_in_flight(p)) {
            // The messages can be null because the comparison looks at how many are held, not at
            // what they say.
            for (std::size_t i = edits; i > 0; --i) w.hold_edit(p, nullptr);
          }
        });
        break;
      }
      case 5: {
        const ChunkPos p = near(4);
        change([&](auto& w) { w.lift_shadows(p); });
        break;
      }
      case 6: {
        // One time in five the centre is kept on purpose, to check that such a call changes
        // nothing.
        const ChunkPos c = chance(20) ? s_.centre() : near(2);
        both([&](auto& w) { return w.recentre(c); }, "recentre");
        break;
      }
      case 7: {
        const auto h = static_cast<std::uint8_t>(pick(5));
        const auto v = static_cast<std::uint8_t>(pick(6));
        both([&](auto& w) { return w.resize(h, v); }, "resize");
        break;
      }
      case 8: {
        // Half the draws name "a", so switches to the domain already in use are covered as well as
        // real ones.
        const std::string d = chance(50) ? "a" : "b";
        const ChunkPos c = near(3);
        both([&](auto& w) { return w.switch_to(d, c); }, "switch_to");
        pending_.clear();
        break;
      }
      case 9:  // the connection task's direct updates
        if (auto p = any_of(s_.sent); p && chance(50)) {
          change([&](auto& w) {
            w.sent.erase(*p);
            w.sealed.erase(*p);
          });
        } else if (auto q = any_of(s_.summarised_at); q) {
          change([&](auto& w) { w.summarised_at.erase(*q); });
        }
        break;
      case 10:
        settle();
        break;
      default:  // idle passes
        // Up to 19 passes. The summaries answered here are not put in flight, so only the scan
        // positions carry over from one pass to the next.
        for (std::size_t i = pick(20); i > 0; --i) {
          both([](auto& w) { return w.next_needed(0); }, "idle next_needed");
          both([](auto& w) { return w.missing_nearest(); }, "idle missing_nearest");
          both([](auto& w) { return w.next_summaries(2); }, "idle next_summaries");
        }
        break;
    }
  }

  const Streamer& streamer() const { return s_; }
  const Reference& reference() const { return r_; }
  std::size_t steps() const { return step_; }

 private:
  std::mt19937 rng_;
  Streamer s_;
  Reference r_;
  std::deque<std::pair<ChunkPos, std::optional<std::uint8_t>>> pending_;
  std::size_t step_ = 0;
};

TEST(StreamerShortcuts, RandomSequencesAnswerAsTheReference) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 pick(seed);
    const auto h = static_cast<std::uint8_t>(pick() % 5);
    const auto v = static_cast<std::uint8_t>(pick() % 5);
    Pair pair(seed, ChunkPos{0, 0, 0}, h, v);
    for (int i = 0; i < 100; ++i) {
      pair.step();
      if (::testing::Test::HasFatalFailure()) return;
      // Compared after each step, so a failure names the first step where the states part.
      ASSERT_TRUE(same_state(pair.streamer(), pair.reference())) << "after step " << pair.steps();
    }
  }
}

// The same near the 32-bit ends, where the window looks at every horizon entry it scans.
TEST(StreamerShortcuts, RandomSequencesNearTheEndsAnswerAsTheReference) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 pick(seed);
    const auto h = static_cast<std::uint8_t>(pick() % 5);
    const auto v = static_cast<std::uint8_t>(pick() % 5);
    // Views here reach 4 at most, a summary radius of 16, so the window starts clear of both ends
    // and can drift towards them as it moves.
    Pair pair(seed, ChunkPos{kMax - 100, 0, kMin + 100}, h, v);
    for (int i = 0; i < 100; ++i) {
      pair.step();
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(same_state(pair.streamer(), pair.reference())) << "after step " << pair.steps();
    }
  }
}

// An idle window far from the middle of the scan: the shortcut's cursor arithmetic over many
// passes, then one chunk unloaded, asked for again in the same place as the reference asks.
TEST(StreamerShortcuts, LongIdleThenOneChange) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    // A view of 5 by 2 has summary radii of 20 and 2, roughly 5900 horizon entries. One idle pass
    // examines at most 2048, so the 40 passes take the cursor round many times.
    Pair pair(seed, ChunkPos{5, -3, 7}, 5, 2);
    pair.settle();
    for (int i = 0; i < 40; ++i) {
      pair.both([](auto& w) { return w.next_needed(0); }, "idle next_needed");
      pair.both([](auto& w) { return w.next_summaries(2); }, "idle next_summaries");
    }
    for (int i = 0; i < 60; ++i) {
      pair.step();
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(same_state(pair.streamer(), pair.reference())) << "after step " << pair.steps();
    }
  }
}

// The horizon lists only the layers it keeps, except near the ends of y where the listing
// saturates: the same entries in the same order as the reference everywhere.
TEST(StreamerShortcuts, HorizonAsTheReferenceNearTheEnds) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // The y values sit at the ends, within the four kept layers of them, and about the largest
  // vertical radius: kMax - 16 just reaches the end, while kMin + 17 stops one layer short.
  const std::vector<ChunkPos> centres = {{0, 0, 0},         {0, kMax, 0},    {0, kMax - 3, 0},
                                         {0, kMax - 16, 0}, {0, kMin, 0},    {0, kMin + 2, 0},
                                         {0, kMin + 17, 0}, {kMax, 5, kMin}, {kMin + 1, kMax - 1, 7}};
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> views = {{4, 16}, {8, 12}, {2, 3}, {0, 0}};
  for (const ChunkPos& c : centres) {
    for (const auto& [h, v] : views) {
      SCOPED_TRACE(::testing::Message()
                   << c.x << "," << c.y << "," << c.z << " view " << int{h} << "," << int{v});
      Streamer s("a", c, h, v);
      Reference r("a", c, h, v);
      ASSERT_EQ(s.horizon(), r.horizon());
      // Moved next to the end and back.
      const ChunkPos next{c.x, c.y == kMax ? c.y - 1 : c.y + 1, c.z};
      // Nothing has been sent, so the reference forgets nothing and answers with an empty list;
      // the horizon rebuilt by the move is compared next.
      EXPECT_EQ(s.recentre(next), r.recentre(next));
      ASSERT_EQ(s.horizon(), r.horizon());
    }
  }
}

}  // namespace
}  // namespace ostrel_server::test
