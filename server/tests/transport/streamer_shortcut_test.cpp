// The window's shortcuts (what it skips in an idle pass) change what it computes, never what it
// answers: random sequences of every operation on the window and on a plain reference, which
// looks at every chunk on every call, give the same answers and the same state after each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>

#include "movement/interest.hpp"
#include "transport/streamer.hpp"

namespace ostrel_server::test {
namespace {

namespace held = transport::stream::held;
using ostrel_core::coords::ChunkPos;
using ostrel_core::lod::Detail;
using transport::stream::ceil_sqrt;
using transport::stream::Held;
using transport::stream::HeldMessage;
using transport::stream::horizon_h_for;
using transport::stream::horizon_v_for;
using transport::stream::kHorizonLayers;
using transport::stream::kMaxHeldEdits;
using transport::stream::kSummaryScanBudget;
using transport::stream::Streamer;
using transport::stream::Tracked;

// --- The window as a straight reading of its rules, without shortcuts.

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
  if (ax > r || az > r) return false;
  return ax * ax + az * az <= std::uint64_t{r} * r;
}

std::int32_t step_saturating(std::int32_t v, int by) {
  if (by > 0 && v == std::numeric_limits<std::int32_t>::max()) return v;
  if (by < 0 && v == std::numeric_limits<std::int32_t>::min()) return v;
  return v + by;
}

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

class Reference {
 public:
  Reference(std::string domain, ChunkPos centre, std::uint8_t view_h, std::uint8_t view_v);

  std::vector<ChunkPos> next_needed(std::size_t limit);
  std::vector<std::pair<ChunkPos, std::uint8_t>> next_summaries(std::size_t count);

  void summarised(ChunkPos pos, std::uint8_t level);
  bool is_in_flight(ChunkPos pos) const { return in_flight.contains(pos); }
  void unseal(ChunkPos pos);
  void lift_shadows(ChunkPos pos);
  void hold_edit(ChunkPos pos, HeldMessage message);

  std::vector<ChunkPos> resize(std::uint8_t view_h, std::uint8_t view_v);
  std::vector<ChunkPos> recentre(ChunkPos centre);
  std::vector<ChunkPos> switch_to(std::string domain, ChunkPos centre);

  const std::string& domain() const { return domain_; }
  ChunkPos centre() const { return centre_; }
  std::uint8_t view_h() const { return view_h_; }
  std::uint8_t view_v() const { return view_v_; }
  std::uint8_t horizon_h() const { return horizon_h_; }
  std::uint8_t horizon_v() const { return horizon_v_; }
  const std::vector<ChunkPos>& horizon() const { return horizon_; }
  std::optional<std::uint64_t> nearest_needed() const { return nearest_needed_; }
  const std::set<ChunkPos>& shadowed() const { return shadowed_; }
  std::uint64_t dist2(ChunkPos pos) const;

  std::set<ChunkPos> sent;
  std::set<ChunkPos> in_flight;
  std::map<ChunkPos, std::uint8_t> summarised_at;
  std::set<ChunkPos> sealed;
  std::map<ChunkPos, Held> held;

 private:
  enum class Look : std::uint8_t { Skip, Needed, NotReady };
  Look look(ChunkPos pos, std::uint8_t& level) const;
  bool visible(ChunkPos pos);
  bool in_view(ChunkPos pos) const;
  bool in_summary_region(ChunkPos pos) const;
  std::vector<ChunkPos> departed();
  void reorder_horizon();
  void set_radii(std::uint8_t view_h, std::uint8_t view_v);

  std::string domain_;
  std::vector<ChunkPos> horizon_;
  std::vector<ChunkPos> view_order_;
  std::set<ChunkPos> shadowed_;
  std::optional<std::size_t> resume_at_;
  std::optional<std::uint64_t> nearest_needed_;
  ostrel_core::lod::Rings rings_;
  std::size_t horizon_cursor_ = 0;
  ChunkPos centre_;
  std::uint8_t view_h_ = 0;
  std::uint8_t view_v_ = 0;
  std::uint8_t horizon_h_ = 1;
  std::uint8_t horizon_v_ = 1;
};

Reference::Reference(std::string domain, ChunkPos centre, std::uint8_t view_h, std::uint8_t view_v)
    : domain_(std::move(domain)), centre_(centre) {
  set_radii(view_h, view_v);
  reorder_horizon();
}

void Reference::set_radii(std::uint8_t view_h, std::uint8_t view_v) {
  view_h_ = view_h;
  view_v_ = view_v;
  horizon_h_ = horizon_h_for(view_h);
  horizon_v_ = horizon_v_for(view_v);
  rings_ = ostrel_core::lod::Rings{std::max<std::uint32_t>(view_h, 1), 1};
}

std::uint64_t Reference::dist2(ChunkPos pos) const {
  const Offset o = offset(pos, centre_);
  const std::uint64_t ax = static_cast<std::uint64_t>(std::abs(o.dx));
  const std::uint64_t az = static_cast<std::uint64_t>(std::abs(o.dz));
  const std::uint64_t lift = 4 * (static_cast<std::uint64_t>(std::max<std::int64_t>(std::abs(o.dy), 2)) - 2);
  const auto add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
  };
  const auto square = [](std::uint64_t a) {
    return a > 0xffff'ffffULL ? std::numeric_limits<std::uint64_t>::max() : a * a;
  };
  return add(add(square(ax), square(az)), square(lift));
}

bool Reference::in_view(ChunkPos pos) const {
  const Offset o = offset(pos, centre_);
  return std::abs(o.dy) <= view_v_ && within_circle(o, view_h_);
}

bool Reference::in_summary_region(ChunkPos pos) const {
  const Offset o = offset(pos, centre_);
  return std::abs(o.dy) <= horizon_v_ && within_circle(o, horizon_h_);
}

void Reference::reorder_horizon() {
  horizon_.clear();
  for (const ChunkPos& p : ostrel_core::interest::chunks_around(centre_, horizon_h_, horizon_v_)) {
    if (!in_view(p) && std::abs(offset(p, centre_).dy) <= kHorizonLayers) horizon_.push_back(p);
  }
  horizon_cursor_ = 0;
  resume_at_.reset();
  view_order_ = ostrel_core::interest::chunks_around(centre_, view_h_, view_v_);
}

bool Reference::visible(ChunkPos p) {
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
    if (ay >= ax && ay >= az) {
      q.y = toward(q.y, centre_.y);
    } else if (ax < az) {
      q.z = toward(q.z, centre_.z);
    } else {
      q.x = toward(q.x, centre_.x);
    }
    if (q == centre_) return true;
    if (sealed.contains(q)) {
      shadowed_.insert(p);
      return false;
    }
    if (sent.contains(q)) return true;
  }
}

std::vector<ChunkPos> Reference::next_needed(std::size_t limit) {
  const std::size_t want = std::max<std::size_t>(limit, 1);
  std::vector<ChunkPos> out;
  for (const ChunkPos& p : view_order_) {
    if (out.size() >= want) break;
    if (sent.contains(p) || in_flight.contains(p) || shadowed_.contains(p)) continue;
    if (!visible(p) || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
  }
  nearest_needed_ = out.empty() ? std::nullopt : std::optional(dist2(out.front()));
  if (limit == 0) out.clear();
  return out;
}

Reference::Look Reference::look(ChunkPos p, std::uint8_t& level) const {
  if (in_flight.contains(p)) return Look::Skip;
  std::optional<Detail> state;
  std::optional<std::uint8_t> held_level;
  if (sent.contains(p)) {
    state = Detail::full();
  } else if (auto it = summarised_at.find(p); it != summarised_at.end()) {
    state = Detail::summary(it->second);
    held_level = it->second;
  }
  if (!state && nearest_needed_ && *nearest_needed_ < dist2(p)) return Look::NotReady;
  const Offset o = offset(p, centre_);
  const auto ax = static_cast<std::uint64_t>(std::abs(o.dx));
  const auto az = static_cast<std::uint64_t>(std::abs(o.dz));
  const std::uint32_t d = (ax > 0xffff'ffffULL || az > 0xffff'ffffULL)
                              ? std::numeric_limits<std::uint32_t>::max()
                              : ceil_sqrt(ax * ax + az * az);
  const Detail want = rings_.stable_level(state, d);
  if (want.is_full() || held_level == want.level) return Look::Skip;
  level = want.level;
  return Look::Needed;
}

std::vector<std::pair<ChunkPos, std::uint8_t>> Reference::next_summaries(std::size_t count) {
  std::vector<std::pair<ChunkPos, std::uint8_t>> out;
  if (count == 0 || horizon_.empty()) return out;
  const std::size_t n = horizon_.size();
  std::size_t budget = std::min(n, kSummaryScanBudget);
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
      const Look r = look(horizon_[i], level);
      if (r == Look::NotReady) {
        resume_at_ = i;
        break;
      }
      if (r == Look::Needed) {
        take(i, level);
        if (out.size() >= count) {
          resume_at_ = i + 1;
          return out;
        }
      }
    }
  }

  std::size_t examined = 0;
  while (budget > 0) {
    const std::size_t i = (horizon_cursor_ + examined) % n;
    --budget;
    ++examined;
    std::uint8_t level = 0;
    const Look r = look(horizon_[i], level);
    if (r == Look::NotReady && !resume_at_) resume_at_ = i;
    if (r == Look::Needed) {
      take(i, level);
      if (out.size() >= count) {
        horizon_cursor_ = (i + 1) % n;
        return out;
      }
    }
  }
  horizon_cursor_ = (horizon_cursor_ + examined) % n;
  return out;
}

void Reference::summarised(ChunkPos pos, std::uint8_t level) {
  in_flight.erase(pos);
  sent.erase(pos);
  summarised_at[pos] = level;
}

void Reference::unseal(ChunkPos pos) {
  if (sealed.erase(pos) != 0) lift_shadows(pos);
}

void Reference::lift_shadows(ChunkPos pos) {
  std::erase_if(shadowed_, [&](const ChunkPos& s) {
    const Offset o = offset(s, pos);
    const bool neighbour = std::abs(o.dx) + std::abs(o.dy) + std::abs(o.dz) == 1;
    const bool on_line =
        between(pos.x, s.x, centre_.x) && between(pos.y, s.y, centre_.y) && between(pos.z, s.z, centre_.z);
    return neighbour || on_line;
  });
}

void Reference::hold_edit(ChunkPos pos, HeldMessage message) {
  Held& entry = held[pos];
  if (std::holds_alternative<held::Overflowed>(entry)) return;
  if (std::holds_alternative<held::Nothing>(entry)) {
    entry = held::Edits{{std::move(message)}};
    return;
  }
  auto& edits = std::get<held::Edits>(entry).messages;
  if (edits.size() < kMaxHeldEdits) {
    edits.push_back(std::move(message));
  } else {
    entry = held::Overflowed{};
  }
}

std::vector<ChunkPos> Reference::departed() {
  std::vector<ChunkPos> gone;
  for (const ChunkPos& p : sent) {
    if (!in_summary_region(p)) gone.push_back(p);
  }
  for (const auto& [p, level] : summarised_at) {
    if (!in_summary_region(p)) gone.push_back(p);
  }
  for (const ChunkPos& p : gone) {
    sent.erase(p);
    summarised_at.erase(p);
    sealed.erase(p);
  }
  if (!gone.empty()) shadowed_.clear();
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  return gone;
}

std::vector<ChunkPos> Reference::resize(std::uint8_t view_h, std::uint8_t view_v) {
  if (view_h == view_h_ && view_v == view_v_) return {};
  set_radii(view_h, view_v);
  shadowed_.clear();
  reorder_horizon();
  std::erase_if(in_flight, [&](const ChunkPos& p) { return !in_summary_region(p); });
  return departed();
}

std::vector<ChunkPos> Reference::recentre(ChunkPos centre) {
  if (centre == centre_) return {};
  centre_ = centre;
  shadowed_.clear();
  reorder_horizon();
  std::erase_if(in_flight, [&](const ChunkPos& p) { return !in_summary_region(p); });
  std::erase_if(held, [&](const auto& e) { return !in_flight.contains(e.first); });
  return departed();
}

std::vector<ChunkPos> Reference::switch_to(std::string domain, ChunkPos centre) {
  if (domain == domain_) return {};
  domain_ = std::move(domain);
  centre_ = centre;
  shadowed_.clear();
  reorder_horizon();
  in_flight.clear();
  held.clear();
  sealed.clear();
  std::vector<ChunkPos> out(sent.begin(), sent.end());
  for (const auto& [p, level] : summarised_at) out.push_back(p);
  sent.clear();
  summarised_at.clear();
  return out;
}

// --- Driving both with one random sequence.

const std::set<ChunkPos>& set_of(const Tracked<std::set<ChunkPos>>& s) { return s.get(); }
const std::map<ChunkPos, std::uint8_t>& map_of(const Tracked<std::map<ChunkPos, std::uint8_t>>& m) {
  return m.get();
}

// The held entries' kinds and sizes, which is all the window decides about them.
std::vector<std::pair<ChunkPos, std::size_t>> held_of(const std::map<ChunkPos, Held>& held) {
  std::vector<std::pair<ChunkPos, std::size_t>> out;
  for (const auto& [p, h] : held) {
    const auto* e = std::get_if<held::Edits>(&h);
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
  if (s.shadowed() != r.shadowed()) return ::testing::AssertionFailure() << "shadowed differs";
  if (s.nearest_needed() != r.nearest_needed()) return ::testing::AssertionFailure() << "nearest differs";
  if (s.centre() != r.centre() || s.domain() != r.domain()) return ::testing::AssertionFailure() << "place";
  if (s.view_h() != r.view_h() || s.view_v() != r.view_v()) return ::testing::AssertionFailure() << "view";
  if (s.horizon() != r.horizon()) return ::testing::AssertionFailure() << "horizon differs";
  return ::testing::AssertionSuccess();
}

ChunkPos key_of(const ChunkPos& p) { return p; }
ChunkPos key_of(const std::pair<const ChunkPos, std::uint8_t>& e) { return e.first; }

class Pair {
 public:
  Pair(std::uint32_t seed, ChunkPos centre, std::uint8_t h, std::uint8_t v)
      : rng_(seed), s_("a", centre, h, v), r_("a", centre, h, v) {}

  // Applies `f` to both windows; their answers must agree.
  template <class F>
  void both(F f, const char* what) {
    auto a = f(s_);
    auto b = f(r_);
    ASSERT_EQ(a, b) << what << " at step " << step_;
  }
  template <class F>
  void change(F f) {
    f(s_);
    f(r_);
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  ChunkPos near(int reach) {
    const ChunkPos c = s_.centre();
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
          if (got.empty()) got = out;
          return out;
        },
        "next_needed");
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
    for (const ChunkPos& p : got) pending_.emplace_back(p, std::nullopt);
  }

  // Answers the oldest outstanding request the way the connection task delivers it.
  void answer(bool served) {
    if (pending_.empty()) return;
    const ChunkPos p = pending_.front().first;
    const std::optional<std::uint8_t> level = pending_.front().second;
    pending_.pop_front();
    if (!served) {
      change([&](auto& w) {
        w.in_flight.erase(p);
        w.held.erase(p);
      });
      return;
    }
    const bool solid = chance(30);
    change([&](auto& w) {
      if (!level) {
        w.in_flight.erase(p);
        w.summarised_at.erase(p);
        const bool was_sent = !w.sent.insert(p).second;
        if (solid) {
          w.sealed.insert(p);
        } else if (!was_sent) {
          w.lift_shadows(p);
        }
      } else {
        w.summarised(p, *level);
      }
      if (auto it = w.held.find(p); it != w.held.end()) {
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
    for (int round = 0; round < 200; ++round) {
      pump(256, 64);
      if (pending_.empty()) return;
      while (!pending_.empty()) answer(true);
    }
  }

  void step() {
    ++step_;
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
        const ChunkPos p = chance(50) && !s_.in_flight.empty() ? *any_of(s_.in_flight) : near(3);
        const std::size_t edits = chance(5) ? kMaxHeldEdits + 1 : 1;
        change([&](auto& w) {
          w.summarised_at.erase(p);
          w.unseal(p);
          if (w.is_in_flight(p)) {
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
        for (std::size_t i = pick(20); i > 0; --i) {
          both([](auto& w) { return w.next_needed(0); }, "idle next_needed");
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
      EXPECT_EQ(s.recentre(next), r.recentre(next));
      ASSERT_EQ(s.horizon(), r.horizon());
    }
  }
}

}  // namespace
}  // namespace ostrel_server::test
