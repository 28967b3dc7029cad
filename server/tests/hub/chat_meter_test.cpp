// Chat metered per player: the bucket's arithmetic on a manual clock, the hub's admit_chat and
// drop_chat as a connection with a full buffer uses them, and many players offering lines from
// many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "hub/chat_meter.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/parts.hpp"
#include "hub/player_slot.hpp"
#include "support/hub_fixture.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using namespace std::chrono_literals;
using ostrel_core::clock::Duration;
using ostrel_core::clock::ManualClock;
using test::player;

// A line offered as a connection whose buffer of chat lines is full would: within the meter it is
// queued; over it dropped, the sender told (at most once every 5 s). Whether it was queued.
bool offer(Shared& hub, const PlayerUuid& p, std::string text) {
  switch (hub.admit_chat(p).kind) {
    case ChatGate::Kind::Pass:
      return hub.queue_chat(p, std::move(text));
    case ChatGate::Kind::Wait:
      hub.drop_chat(p);
      return false;
    case ChatGate::Kind::Gone:
      break;
  }
  return false;
}

// Lines offered at once after `wait`, and how many of them pass.
struct MeterBurst {
  Duration wait;
  int offered;
  int passed;
};

TEST(ChatMeter, BurstThenRate) {
  struct Case {
    const char* name;
    std::vector<MeterBurst> bursts;
  };
  const Case cases[] = {
      {"a_flood_gets_the_burst", {{0ms, 1000, 16}}},
      {"then_eight_a_second", {{0ms, 100, 16}, {1s, 100, 8}, {500ms, 100, 4}, {125ms, 100, 1}}},
      {"refills_to_the_burst_only", {{0ms, 16, 16}, {1h, 100, 16}}},
      {"nothing_between_two_lines", {{0ms, 16, 16}, {124ms, 1, 0}, {1ms, 1, 1}}},
      {"a_typist_never_meets_it",
       {{0ms, 1, 1},
        {200ms, 1, 1},
        {200ms, 1, 1},
        {200ms, 1, 1},
        {200ms, 1, 1},
        {200ms, 1, 1},
        {200ms, 1, 1},
        {200ms, 1, 1},
        {200ms, 1, 1}}},
      {"steady_at_the_rate", {{0ms, 16, 16}, {125ms, 1, 1}, {125ms, 1, 1}, {125ms, 1, 1}, {125ms, 2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatMeter meter;
    ostrel_core::clock::Instant now(10s);
    for (std::size_t b = 0; b < c.bursts.size(); ++b) {
      SCOPED_TRACE(b);
      now += c.bursts[b].wait;
      int passed = 0;
      for (int i = 0; i < c.bursts[b].offered; ++i) passed += !meter.admit(now).has_value();
      EXPECT_EQ(passed, c.bursts[b].passed);
    }
  }
}

// A line over the rate is told the moment it may pass, and nothing is counted for it.
TEST(ChatMeter, AWaitingLineIsToldWhenItMayPass) {
  ChatMeter meter;
  const ostrel_core::clock::Instant t0(10s);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(meter.admit(t0), std::nullopt);
  EXPECT_EQ(meter.admit(t0), t0 + 125ms);
  EXPECT_EQ(meter.admit(t0 + 100ms), t0 + 125ms);
  EXPECT_EQ(meter.admit(t0 + 125ms), std::nullopt);
  EXPECT_EQ(meter.admit(t0 + 125ms), t0 + 250ms);
}

TEST(ChatMeter, TellsAtMostOnceEveryFiveSeconds) {
  EXPECT_EQ(kChatNoticeEvery, 5s);
  EXPECT_EQ(kChatTooFast, "you are sending chat too fast; some lines were not sent");
  ChatMeter meter;
  ostrel_core::clock::Instant now(10s);
  std::vector<bool> told;
  const auto drop = [&](int lines) {
    for (int i = 0; i < lines; ++i) told.push_back(meter.tell(now));
  };
  drop(4);
  EXPECT_EQ(told, (std::vector<bool>{true, false, false, false}));
  told.clear();
  now += 4999ms;
  drop(4);
  EXPECT_EQ(told, std::vector<bool>(4, false));
  told.clear();
  now += 1ms;
  drop(2);
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

HubInit hub_on(const ManualClock& clock) {
  HubInit init;
  init.clock = &clock;
  return init;
}

TEST(HubChat, LinesOverTheRateNeverReachTheQueueAndTheSenderIsTold) {
  ManualClock clock;
  auto hub = test::make_hub(hub_on(clock));
  std::optional<PlayerSlot> ada(PlayerSlot::claim(hub, player(1), "ada"));
  auto bob = PlayerSlot::claim(hub, player(2), "bob");
  int queued = 0;
  for (int i = 0; i < 200; ++i) queued += offer(*hub, player(1), std::to_string(i));
  EXPECT_EQ(queued, 16);
  // Another player's meter is their own.
  EXPECT_TRUE(offer(*hub, player(2), "hello"));
  auto lines = hub->drain_chat();
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[15], (ChatRequest{player(1), "15"}));
  EXPECT_EQ(lines[16], (ChatRequest{player(2), "hello"}));
  EXPECT_EQ(hub->take_notices(player(1)), std::vector<std::string>{std::string(kChatTooFast)});
  EXPECT_TRUE(hub->take_notices(player(2)).empty());

  // Leaving keeps the meter while its bucket refills: back at once, the player gets no line more
  // than the rate allows; back once it is full again, a whole burst.
  ada.reset();
  ada.emplace(PlayerSlot::claim(hub, player(1), "ada"));
  queued = 0;
  for (int i = 0; i < 20; ++i) queued += offer(*hub, player(1), "again");
  EXPECT_EQ(queued, 0);
  EXPECT_TRUE(hub->take_notices(player(1)).empty());  // told a moment ago
  ada.reset();
  clock.advance(1s);
  ada.emplace(PlayerSlot::claim(hub, player(1), "ada"));
  queued = 0;
  for (int i = 0; i < 20; ++i) queued += offer(*hub, player(1), "later");
  EXPECT_EQ(queued, 8);
  // The tick drains the queue between sessions, so the player's queue share stays out of this.
  EXPECT_EQ(hub->drain_chat().size(), 8u);
  ada.reset();
  clock.advance(2s);
  ada.emplace(PlayerSlot::claim(hub, player(1), "ada"));
  queued = 0;
  for (int i = 0; i < 20; ++i) queued += offer(*hub, player(1), "rested");
  EXPECT_EQ(queued, 16);
  EXPECT_EQ(hub->drain_chat().size(), 16u);
}

// One key logging in and out again and again sends no more than one meter allows: the burst
// and then eight lines a second, over all its sessions together.
TEST(HubChat, ShortSessionsShareOneMeter) {
  ManualClock clock;
  auto hub = test::make_hub(hub_on(clock));
  auto bob = PlayerSlot::claim(hub, player(2), "bob");
  constexpr int kSessions = 40;
  constexpr auto kSession = 250ms;  // one login, its lines and the leave
  int queued = 0;
  std::size_t drained = 0;
  for (int s = 0; s < kSessions; ++s) {
    auto ada = PlayerSlot::claim(hub, player(1), "ada");
    for (int i = 0; i < 20; ++i) queued += offer(*hub, player(1), "spam");
    drained += hub->drain_chat().size();  // the ticks of the session drain the queue
    clock.advance(kSession);
  }
  // 16 at once, then 8 a second for the 9.75 s after the first line.
  EXPECT_EQ(queued, 16 + 78);
  EXPECT_EQ(drained, static_cast<std::size_t>(queued));
  // The meter put aside goes once its bucket is full again; bob has none until he chats.
  EXPECT_EQ(queues_of(*hub).chat_meter_count(), 1u);
  clock.advance(2s);
  EXPECT_EQ(queues_of(*hub).chat_meter_count(), 0u);
  EXPECT_TRUE(offer(*hub, player(2), "hello"));
  EXPECT_EQ(queues_of(*hub).chat_meter_count(), 1u);
}

// A line that arrives after its player left (or from an id never online) is dropped and keeps
// nothing for that id: no meter, no notice, nothing queued.
TEST(HubChat, ALineFromAPlayerNotOnlineIsDroppedAndKeepsNoMeter) {
  ManualClock clock;
  auto hub = test::make_hub(hub_on(clock));
  std::optional<PlayerSlot> ada(PlayerSlot::claim(hub, player(1), "ada"));
  auto bob = PlayerSlot::claim(hub, player(2), "bob");
  for (int i = 0; i < 20; ++i) (void)offer(*hub, player(1), "hi");
  EXPECT_TRUE(offer(*hub, player(2), "hello"));
  EXPECT_EQ(queues_of(*hub).chat_meter_count(), 2u);
  ada.reset();
  EXPECT_EQ(queues_of(*hub).chat_meter_count(), 2u);  // ada's, put aside while it refills
  clock.advance(2s);
  EXPECT_EQ(queues_of(*hub).chat_meter_count(), 1u);
  (void)hub->drain_chat();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(offer(*hub, player(1), "late"));
    EXPECT_FALSE(offer(*hub, player(9), "never here"));
  }
  EXPECT_EQ(queues_of(*hub).chat_meter_count(), 1u);
  EXPECT_TRUE(hub->drain_chat().empty());
  EXPECT_TRUE(hub->take_notices(player(1)).empty());
  EXPECT_TRUE(hub->take_notices(player(9)).empty());
  EXPECT_TRUE(offer(*hub, player(2), "still here"));
}

// Eight threads offer lines for four players on a clock that does not move while a ninth
// drains and takes the notices: each player gets exactly the burst through and one notice.
TEST(HubChatStress, EachPlayersBurstHoldsAcrossThreads) {
  ManualClock clock;
  auto hub = test::make_hub(hub_on(clock));
  constexpr int kPlayers = 4, kThreads = 8, kLines = 500;
  std::vector<PlayerSlot> slots;
  for (int p = 0; p < kPlayers; ++p) {
    slots.push_back(
        PlayerSlot::claim(hub, player(static_cast<std::uint8_t>(p + 1)), "p" + std::to_string(p)));
  }
  std::atomic<int> offering{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (void)offer(*hub, player(static_cast<std::uint8_t>((t + i) % kPlayers + 1)), "x");
      }
      --offering;
    });
  }
  std::vector<int> lines(kPlayers, 0), notices(kPlayers, 0);
  const auto take = [&] {
    for (const auto& line : hub->drain_chat()) ++lines[line.player.bytes[0] - 1];
    for (int p = 0; p < kPlayers; ++p) {
      notices[p] += static_cast<int>(hub->take_notices(player(static_cast<std::uint8_t>(p + 1))).size());
    }
  };
  while (offering.load() > 0) take();
  for (auto& t : threads) t.join();
  take();
  for (int p = 0; p < kPlayers; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(lines[p], 16);
    EXPECT_EQ(notices[p], 1);
  }
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
