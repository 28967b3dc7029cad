#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hub/hub.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::make_hub;
using test::player;
using Kind = ostrel_core::sync::oneshot::Poll<std::optional<Served>>::Kind;

std::uint32_t served_lately(Shared& hub, const PlayerUuid& player) {
  return HubProbe::chunk_requests(hub).served_lately(player);
}

// A hub whose lately-served counts shrink only when the test moves `clock`.
std::shared_ptr<Shared> hub_with_clock(const ostrel_core::clock::ManualClock& clock) {
  HubInit init;
  init.clock = &clock;
  return make_hub(std::move(init));
}

// Requests in order: 'S' a summary (level 1), 'F' a full chunk; x counts up.
std::vector<ServedReceiver> ask(Shared& hub, std::string_view kinds, int& x, ChunkAsker asker = {}) {
  std::vector<ServedReceiver> out;
  for (char k : kinds) {
    auto level = k == 'S' ? std::optional<std::uint8_t>(1) : std::nullopt;
    auto r = hub.request_chunk_at(asker, "overworld", {x++, 0, 0}, level);
    EXPECT_TRUE(r);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

std::string kinds_of(const std::vector<ChunkRequest>& rs) {
  std::string s;
  for (const auto& r : rs) s += r.level ? 'S' : 'F';
  return s;
}

std::vector<int> xs_of(const std::vector<ChunkRequest>& rs) {
  std::vector<int> xs;
  for (const auto& r : rs) xs.push_back(r.pos.x);
  return xs;
}

TEST(HubChunkRequests, APlayerHoldsAtMostItsShareAndAllTogetherAtMostTheCap) {
  auto hub = make_hub();
  std::vector<ServedReceiver> replies;
  auto ask_as = [&](std::uint8_t who, int x) {
    auto r = hub->request_chunk_at({player(who)}, "overworld", {x, who, 0}, std::nullopt);
    if (r) replies.push_back(std::move(*r));
    return r.has_value();
  };
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(ask_as(0, i));
  EXPECT_FALSE(ask_as(0, 32));  // the flooder's 33rd
  // Several at once: up to the share, and nothing once it is full.
  std::vector<ChunkRequests::Wanted> forty;
  for (int i = 0; i < 40; ++i) forty.push_back({{i, 255, 0}, std::nullopt});
  auto first = hub->request_chunks_at({player(255)}, "overworld", forty);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(hub->request_chunks_at({player(255)}, "overworld", forty).size(), 0u);
  ASSERT_EQ(hub->take_chunk_requests(64).size(), 64u);  // both lines emptied
  first.clear();
  EXPECT_EQ(hub->queued_chunk_requests(), 0u);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(ask_as(0, i));
  EXPECT_TRUE(ask_as(1, 0));  // another player's first still goes in
  EXPECT_EQ(hub->queued_chunk_requests(), 33u);

  // Every player full to its share: 256 of them fill the whole queue.
  for (int who = 1; who < 256; ++who) {
    for (int i = who == 1 ? 1 : 0; i < 32; ++i) ASSERT_TRUE(ask_as(static_cast<std::uint8_t>(who), i));
  }
  EXPECT_EQ(hub->queued_chunk_requests(), 8192u);
  // Past the cap even a player holding nothing is refused, until a take makes room.
  auto fresh = player(7);
  fresh.bytes[31] = 99;
  auto ask_fresh = [&] {
    auto r = hub->request_chunk_at({fresh}, "overworld", {99, 0, 0}, std::nullopt);
    if (r) replies.push_back(std::move(*r));
    return r.has_value();
  };
  EXPECT_FALSE(ask_fresh());
  // Several at once stop where one by one would: at the cap here.
  ASSERT_EQ(hub->take_chunk_requests(2).size(), 2u);
  std::vector<ChunkRequests::Wanted> three{
      {{97, 0, 0}, std::nullopt}, {{98, 0, 0}, 1}, {{96, 0, 0}, std::nullopt}};
  auto two = hub->request_chunks_at({fresh}, "overworld", three);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(hub->queued_chunk_requests(), 8192u);
  EXPECT_EQ(hub->request_chunks_at({fresh}, "overworld", three).size(), 0u);
  ASSERT_EQ(hub->take_chunk_requests(1).size(), 1u);
  EXPECT_TRUE(ask_fresh());
  EXPECT_FALSE(ask_as(0, 40));
  EXPECT_EQ(hub->queued_chunk_requests(), 8192u);
}

// A summary waits while taking it would make summaries more than a quarter (rounded up) of
// the take, and comes as soon as the share allows, first of those that waited; with no
// full-chunk request left the rest follow. Each player's requests keep their order.
TEST(HubChunkRequests, SummariesAreAtMostAQuarterOfATakeAndKeepTheirOrder) {
  struct Case {
    std::string queued;
    std::size_t first, second;  // two takes
    std::string kinds;          // of both
    std::vector<int> xs;
  };
  const Case cases[] = {
      {"SSSFFFFSSSS", 11, 0, "SFFFSFSSSSS", {0, 3, 4, 5, 1, 6, 2, 7, 8, 9, 10}},
      // The second take counts anew; what the first left keeps its order.
      {"SSSFFFFSSSS", 5, 11, "SFFFSSFSSSS", {0, 3, 4, 5, 1, 2, 6, 7, 8, 9, 10}},
      {"SSSSSSSSFFFF", 8, 0, "SFFFSFSS", {0, 8, 9, 10, 1, 11, 2, 3}},
      {"FFFFFFFFSSSS", 8, 0, "FFFFFFFF", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"SSSSSS", 3, 0, "SSS", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued + " " + std::to_string(c.first) + "+" + std::to_string(c.second));
    auto hub = make_hub();
    int x = 0;
    auto replies = ask(*hub, c.queued, x);
    auto taken = hub->take_chunk_requests(c.first);
    for (auto& r : hub->take_chunk_requests(c.second)) taken.push_back(std::move(r));
    EXPECT_EQ(kinds_of(taken), c.kinds);
    EXPECT_EQ(xs_of(taken), c.xs);
  }
}

TEST(HubChunkRequests, ATakeGivesAtMostWhatItAsksAndTheRestStayFirstInLine) {
  auto hub = make_hub();
  int x = 0;
  auto replies = ask(*hub, std::string(30, 'F'), x);
  auto batch = hub->take_chunk_requests(22);
  EXPECT_EQ(batch.size(), 22u);
  EXPECT_EQ(batch.back().pos.x, 21);
  auto later = ask(*hub, "F", x);
  auto next = hub->take_chunk_requests(100);
  EXPECT_EQ(xs_of(next), (std::vector<int>{22, 23, 24, 25, 26, 27, 28, 29, 30}));
  EXPECT_TRUE(hub->take_chunk_requests(100).empty());
  EXPECT_EQ(hub->queued_chunk_requests(), 0u);
}

// Among players served alike, one lacking more of its nearest chunks goes first, however long
// others have waited; players lacking as many take turns, the one with the oldest request first.
TEST(HubChunkRequests, PlayersMissingMostComeFirstAndPlayersMissingAsManyTakeTurns) {
  ostrel_core::clock::ManualClock clock;
  auto hub = hub_with_clock(clock);
  int x = 0;
  auto flooder = ask(*hub, std::string(32, 'F'), x, {player(1), 2});  // x 0..31
  auto other = ask(*hub, "FFF", x, {player(2), 2});                   // x 32..34
  auto newcomer = ask(*hub, "FFS", x, {player(3), 27});               // x 35..37
  auto batch = hub->take_chunk_requests(9);
  EXPECT_EQ(xs_of(batch), (std::vector<int>{35, 36, 37, 0, 32, 1, 33, 2, 34}));
  // A newer ask brings the player's newer count, for all its queued requests.
  // Each was served 3: standing 3 - 16 x missing.
  auto more = ask(*hub, "F", x, {player(2), 10});   // x 38: -157
  auto again = ask(*hub, "F", x, {player(1), 20});  // x 39: -317
  auto next = hub->take_chunk_requests(2);
  EXPECT_EQ(xs_of(next), (std::vector<int>{3, 4}));
  more = ask(*hub, "F", x, {player(2), 27});  // x 40: -429, and player 1, served 5, -315
  next = hub->take_chunk_requests(2);
  EXPECT_EQ(xs_of(next), (std::vector<int>{38, 40}));
  EXPECT_EQ(served_lately(*hub, player(1)), 5u);
  EXPECT_EQ(served_lately(*hub, player(2)), 5u);
  EXPECT_EQ(served_lately(*hub, player(3)), 3u);
}

// A player who keeps unloading its view lacks its nearest chunks every time it asks; a newcomer
// lacks them once. The flipper is served first while alone, the newcomer first as it comes,
// until it was served about as much as the flipper lately (less what the flipper's missing
// chunks weigh): what each was served lately counts. The counts shrink by half in 20 s, and what
// is given back unserved no longer counts.
TEST(HubChunkRequests, AViewFlipperIsNotServedAheadOfANewcomer) {
  ostrel_core::clock::ManualClock clock;
  auto hub = hub_with_clock(clock);
  const ChunkAsker flipper{player(1), 27};
  int x = 0;
  std::vector<ServedReceiver> replies;
  // Keeps `asker` at 11 requests queued.
  std::map<std::uint8_t, std::size_t> queued;
  const auto top_up = [&](const ChunkAsker& asker) {
    auto& n = queued[asker.player.bytes[0]];
    for (; n < 11; ++n) {
      auto r = hub->request_chunk_at(asker, "overworld", {x++, asker.player.bytes[0], 0}, std::nullopt);
      ASSERT_TRUE(r);
      replies.push_back(std::move(*r));
    }
  };
  // One tick: both ask, 8 are taken; answers which player each was for.
  const auto tick = [&](const std::vector<ChunkAsker>& askers) {
    for (const auto& a : askers) top_up(a);
    std::map<std::uint8_t, std::size_t> got;
    for (const auto& r : hub->take_chunk_requests(8)) {
      ++got[r.asker.player.bytes[0]];
      --queued[r.asker.player.bytes[0]];
    }
    clock.advance(std::chrono::milliseconds(50));
    return got;
  };
  // Alone for 10 s, at 8 a tick.
  for (int t = 0; t < 200; ++t) EXPECT_EQ(tick({flipper})[1], 8u);
  // 1600 taken, shrunk 9 times (the first take set the clock going): at least 1600 x 0.966^10.
  const std::uint32_t alone = served_lately(*hub, player(1));
  EXPECT_GT(alone, 1100u);
  EXPECT_LT(alone, 1600u);
  // The newcomer lacks its nearest chunks on its first ticks, then has them.
  std::size_t newcomer = 0, flips = 0;
  for (int t = 0; t < 200; ++t) {
    const ChunkAsker fresh{player(2), t < 10 ? 27u : 0u};
    auto got = tick({flipper, fresh});
    if (t == 0) {
      EXPECT_EQ(got[2], 8u);  // the newcomer has nothing: it is served first
    }
    newcomer += got[2];
    flips += got[1];
  }
  EXPECT_EQ(newcomer + flips, 1600u);
  // The newcomer catches up from nothing, then they share: 1148 and 452 as a model of the order
  // works out (ranked by the missing alone, 40 and 1560).
  EXPECT_GT(newcomer, 1000u);
  EXPECT_GT(flips, 300u);
  // Requests given back are not counted as served. (The first take shrinks the counts: a second
  // has passed since they last did.)
  hub->requeue_chunk_requests(hub->take_chunk_requests(1));
  const std::uint32_t before = served_lately(*hub, player(2));
  auto back = hub->take_chunk_requests(22);
  ASSERT_FALSE(back.empty());
  const auto taken_from_newcomer = static_cast<std::uint32_t>(
      std::ranges::count_if(back, [](const ChunkRequest& r) { return r.asker.player == player(2); }));
  EXPECT_EQ(served_lately(*hub, player(2)), before + taken_from_newcomer);
  hub->requeue_chunk_requests(std::move(back));
  EXPECT_EQ(served_lately(*hub, player(2)), before);
  // Nobody asking for 20 s about halves what each was served; ten minutes leave nothing.
  clock.advance(std::chrono::seconds(20));
  hub->requeue_chunk_requests(hub->take_chunk_requests(1));
  std::uint64_t kept = before;
  for (int step = 0; step < 20; ++step) kept = kept * kServedKeptPerMille / 1000;
  EXPECT_EQ(served_lately(*hub, player(2)), kept);
  EXPECT_NEAR(static_cast<double>(kept), before / 2.0, before / 20.0);
  clock.advance(std::chrono::minutes(10));
  hub->requeue_chunk_requests(hub->take_chunk_requests(1));
  EXPECT_EQ(served_lately(*hub, player(1)), 0u);
  EXPECT_EQ(served_lately(*hub, player(2)), 0u);
}

TEST(HubChunkRequests, RequeuedRequestsGoInFrontOfNewerOnesUncapped) {
  auto hub = make_hub();
  int x = 0;
  auto first = ask(*hub, "FFF", x);
  auto batch = hub->take_chunk_requests(3);
  auto newer = ask(*hub, "FF", x);
  // Given back even past the player's share and the queue's cap.
  int extra = 1000;
  std::vector<ServedReceiver> extra_replies;
  for (int i = 0; i < 8200; ++i) {
    auto [tx, rx] = ostrel_core::sync::oneshot::channel<std::optional<Served>>();
    batch.push_back({"overworld", {extra++, 0, 0}, std::nullopt, std::move(tx)});
    extra_replies.push_back(std::move(rx));
  }
  hub->requeue_chunk_requests(std::move(batch));
  EXPECT_EQ(hub->queued_chunk_requests(), 8205u);
  auto again = hub->take_chunk_requests(8205);
  ASSERT_EQ(again.size(), 8205u);
  EXPECT_EQ(again[0].pos.x, 0);
  EXPECT_EQ(again[2].pos.x, 2);
  EXPECT_EQ(again[3].pos.x, 1000);
  EXPECT_EQ(again[8203].pos.x, 3);
}

// The serving order worked out the plain way, every line sorted again at each take: what the
// queue's kept order must match through asks, takes and requeues in any mix.
class PlainOrder {
 public:
  struct Request {
    int x = 0;
    bool summary = false;
    std::uint8_t who = 0;
    std::uint32_t missing = 0;  // the asker's
    std::uint64_t arrival = 0;
  };

  bool ask(std::uint8_t who, std::uint32_t missing, int x, bool summary) {
    if (total_ >= 8192) return false;  // the queue's cap
    Line& line = lines_[who];
    line.who = who;
    if (line.requests.size() >= 32) return false;  // a player's share
    line.missing = missing;
    line.requests.push_back({x, summary, who, missing, arrivals_++});
    ++total_;
    return true;
  }

  std::vector<Request> take(std::size_t at_most) {
    std::vector<Line*> order;
    for (auto& [who, line] : lines_) order.push_back(&line);
    const auto standing = [&](const Line* l) { return served_[l->who] - 16 * std::int64_t{l->missing}; };
    std::ranges::sort(order, [&](const Line* a, const Line* b) {
      if (standing(a) != standing(b)) return standing(a) < standing(b);
      return a->requests.front().arrival < b->requests.front().arrival;
    });
    std::vector<Request> picked, passed;
    std::size_t passed_at = 0, summaries = 0;
    const auto full = [&] { return picked.size() >= at_most; };
    const auto allowed = [&] { return summaries * kSummaryShare <= picked.size(); };
    const auto pick = [&](Request r) {
      summaries += r.summary ? 1 : 0;
      picked.push_back(r);
    };
    // Line i's next request, passing over summaries beyond the share.
    const auto give_one = [&](Line& line) {
      while (!line.requests.empty()) {
        if (allowed() && passed_at < passed.size()) {
          pick(passed[passed_at++]);
          if (full()) return true;
        }
        const Request r = line.requests.front();
        line.requests.pop_front();
        if (r.summary && !allowed()) {
          passed.push_back(r);
          continue;
        }
        pick(r);
        return true;
      }
      return false;
    };
    for (std::size_t begin = 0; begin < order.size() && !full();) {
      std::size_t end = begin + 1;
      while (end < order.size() && standing(order[end]) == standing(order[begin])) ++end;
      for (bool any = true; any && !full();) {
        any = false;
        for (std::size_t i = begin; i < end && !full(); ++i) any = give_one(*order[i]) || any;
      }
      begin = end;
    }
    while (passed_at < passed.size() && !full()) pick(passed[passed_at++]);
    // What a line looked at and did not take goes back in its order: the passed-over summaries.
    for (std::size_t i = passed.size(); i-- > passed_at;)
      lines_[passed[i].who].requests.push_front(passed[i]);
    // Lines keep their order: a request looked at but not taken stays where it was.
    std::erase_if(lines_, [](const auto& e) { return e.second.requests.empty(); });
    total_ -= picked.size();
    for (const Request& r : picked) ++served_[r.who];
    return picked;
  }

  void requeue(const std::vector<Request>& back) {
    total_ += back.size();
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
      auto [entry, fresh] = lines_.try_emplace(it->who);
      if (fresh) {
        entry->second.missing = it->missing;
        entry->second.who = it->who;
      }
      entry->second.requests.push_front(*it);
      served_[it->who] = std::max<std::int64_t>(0, served_[it->who] - 1);
    }
  }

  std::size_t total() const { return total_; }

 private:
  struct Line {
    std::deque<Request> requests;
    std::uint32_t missing = 0;
    std::uint8_t who = 0;
  };
  std::map<std::uint8_t, Line> lines_;
  std::map<std::uint8_t, std::int64_t> served_;  // taken less given back, by player
  std::size_t total_ = 0;
  std::uint64_t arrivals_ = 0;
};

// Random mixes of asks (some refused for the share), takes and requeues of a take's tail, as
// serving gives back what its budget did not reach: every take matches the plain order, also
// when nearly every request is a summary, and when players lack many different counts.
TEST(HubChunkRequests, TheKeptOrderMatchesSortingEveryLineAtEachTake) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto roll = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    ostrel_core::clock::ManualClock clock;
    auto hub = hub_with_clock(clock);
    PlainOrder plain;
    std::vector<ServedReceiver> replies;
    int x = 0;
    for (int step = 0; step < 600; ++step) {
      const std::uint32_t what = roll(10);
      if (what < 6) {
        const auto who = static_cast<std::uint8_t>(roll(12));
        const std::uint32_t missing = seed > 6 ? roll(4) : roll(3) == 0 ? roll(4) : 0;
        // The later seeds ask mostly for summaries, as players whose views are full do.
        bool summary = seed > 3 ? roll(8) != 0 : roll(3) == 0;
        const auto level = [](bool s) { return s ? std::optional<std::uint8_t>(1) : std::nullopt; };
        if (roll(2) == 0) {
          auto r = hub->request_chunk_at({player(who), missing}, "overworld", {x, who, 0}, level(summary));
          ASSERT_EQ(r.has_value(), plain.ask(who, missing, x, summary)) << "step " << step;
          if (r) replies.push_back(std::move(*r));
          ++x;
          continue;
        }
        // Several at once: as many as asking one by one up to the first refused.
        std::vector<ChunkRequests::Wanted> wanted;
        for (std::uint32_t n = 2 + roll(7); n > 0; --n) {
          wanted.push_back({{x++, who, 0}, level(summary)});
          if (roll(3) == 0) summary = !summary;
        }
        auto got = hub->request_chunks_at({player(who), missing}, "overworld", wanted);
        std::size_t accepted = 0;
        while (accepted < wanted.size() &&
               plain.ask(who, missing, wanted[accepted].pos.x, wanted[accepted].level.has_value()))
          ++accepted;
        ASSERT_EQ(got.size(), accepted) << "step " << step;
        for (auto& r : got) replies.push_back(std::move(r));
        continue;
      }
      const std::size_t at_most = 1 + roll(12);
      auto batch = hub->take_chunk_requests(at_most);
      auto expected = plain.take(at_most);
      std::vector<int> want;
      for (const auto& r : expected) want.push_back(r.x);
      ASSERT_EQ(xs_of(batch), want) << "step " << step;
      if (what == 9 && !batch.empty()) {
        const std::size_t from = roll(static_cast<std::uint32_t>(batch.size()));
        hub->requeue_chunk_requests(std::vector<ChunkRequest>(std::make_move_iterator(batch.begin() + from),
                                                              std::make_move_iterator(batch.end())));
        plain.requeue(std::vector<PlainOrder::Request>(expected.begin() + static_cast<std::ptrdiff_t>(from),
                                                       expected.end()));
      }
      ASSERT_EQ(hub->queued_chunk_requests(), plain.total()) << "step " << step;
    }
  }
}

TEST(HubChunkRequests, TheReplyCarriesTheAnswerOrClosesUnanswered) {
  auto hub = make_hub();
  auto served = *hub->request_chunk_at({}, "overworld", {0, 0, 0}, std::nullopt);
  auto dropped = *hub->request_chunk_at({}, "overworld", {1, 0, 0}, 2);
  auto batch = hub->take_chunk_requests(2);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(served.poll().kind, Kind::Pending);
  std::move(batch[0].reply).send(Served{.bytes = {1, 2, 3}, .solid = true});
  batch.clear();
  auto p = served.poll();
  ASSERT_EQ(p.kind, Kind::Ready);
  EXPECT_EQ((*p.value)->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE((*p.value)->solid);
  EXPECT_EQ(dropped.poll().kind, Kind::Closed);
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
