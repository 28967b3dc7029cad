// One connection's held messages without a connection: what waits behind what, what is coalesced,
// how much each kind holds, and the order a pass offers them in.
#include "transport/held.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "proto/client.hpp"

namespace ostrel_server::transport::held {
namespace {

namespace cm = ostrel_core::proto::client;
using ostrel_core::clock::Instant;
using ostrel_core::proto::ClientMessage;
using namespace std::chrono_literals;

Kind kind(const ClientMessage& m) {
  auto k = kind_of(m);
  EXPECT_TRUE(k.has_value()) << ostrel_core::proto::client_message_name(m);
  return k.value_or(Kind::Use);
}

// Holds `m` as waiting for its meter.
Held::Put hold(Held& h, ClientMessage m) {
  return h.put(kind(m), std::move(m), Wait::Meter, false, Instant{1s});
}

// The names of what a pass offers, each taken when `take` says so, else left to stay.
std::vector<std::string> offered(Held& h, const std::function<bool(const Entry&)>& take) {
  std::vector<std::string> out;
  auto pass = h.pass();
  while (Entry* e = pass.next()) {
    out.emplace_back(ostrel_core::proto::client_message_name(e->message));
    if (take(*e)) {
      pass.take();
    } else {
      pass.stay(Wait::Meter, Instant{2s});
    }
  }
  return out;
}

TEST(HeldKinds, OnlyMessagesThatMakeTheServerWorkOrActOnThemMayWait) {
  const std::vector<ClientMessage> held = {
      cm::Use{},         cm::Place{},        cm::StartDig{},   cm::Punch{},      cm::Action{},
      cm::DialogEvent{}, cm::ViewDistance{}, cm::SetSetting{}, cm::AddKey{},     cm::RotateKey{},
      cm::Chat{},        cm::CancelDig{},    cm::SelectSlot{}, cm::SelectTool{}, cm::SwapOffhand{}};
  for (const auto& m : held)
    EXPECT_TRUE(kind_of(m).has_value()) << ostrel_core::proto::client_message_name(m);
  for (const ClientMessage& m : {ClientMessage{cm::PlayerInput{}}, ClientMessage{cm::Hello{}},
                                 ClientMessage{cm::ContentRequest{}}, ClientMessage{cm::Disconnect{}}}) {
    EXPECT_FALSE(kind_of(m).has_value()) << ostrel_core::proto::client_message_name(m);
  }
  EXPECT_EQ(kind_of(cm::AddKey{}), kind_of(cm::RotateKey{}));
}

// Which later kinds a held one holds: its own, and what changes what it acts on. Nothing else.
TEST(HeldOrder, AHeldKindHoldsItselfAndWhatChangesWhatItActsOn) {
  struct Case {
    const char* name;
    ClientMessage held;
    std::vector<ClientMessage> behind;  // must wait
    std::vector<ClientMessage> free;    // go on
  };
  const std::vector<ClientMessage> selections = {cm::SelectSlot{}, cm::SelectTool{}, cm::SwapOffhand{}};
  const Case cases[] = {
      {"use",
       cm::Use{},
       {cm::Use{}, cm::SelectSlot{}, cm::SelectTool{}, cm::SwapOffhand{}},
       {cm::Place{}, cm::Punch{}, cm::StartDig{}, cm::CancelDig{}, cm::Chat{}, cm::Action{}}},
      {"place", cm::Place{}, {cm::Place{}, cm::SelectSlot{}, cm::SwapOffhand{}}, {cm::Use{}, cm::Chat{}}},
      {"punch", cm::Punch{}, {cm::Punch{}, cm::SelectTool{}}, {cm::Use{}, cm::ViewDistance{}}},
      {"start_dig",
       cm::StartDig{},
       {cm::StartDig{}, cm::CancelDig{}, cm::SelectTool{}},
       {cm::Use{}, cm::Chat{}}},
      {"select_slot",
       cm::SelectSlot{},
       {cm::SelectSlot{}, cm::SelectTool{}, cm::SwapOffhand{}, cm::Use{}, cm::Place{}, cm::Punch{},
        cm::StartDig{}},
       {cm::CancelDig{}, cm::Chat{}, cm::Action{}}},
      {"cancel_dig", cm::CancelDig{}, {cm::StartDig{}, cm::CancelDig{}}, {cm::Use{}, cm::SelectTool{}}},
      {"chat", cm::Chat{}, {cm::Chat{}}, {cm::Use{}, cm::Action{}, cm::SetSetting{}}},
      {"action", cm::Action{}, {cm::Action{}}, {cm::DialogEvent{}, cm::Chat{}}},
      {"view_distance", cm::ViewDistance{}, {cm::ViewDistance{}}, {cm::Chat{}, cm::Use{}}},
      {"key_change", cm::AddKey{}, {cm::AddKey{}, cm::RotateKey{}}, {cm::Chat{}, cm::Use{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    EXPECT_FALSE(h.behind(kind(c.held)));  // nothing held: one test
    ASSERT_EQ(hold(h, c.held), Held::Put::Held);
    for (const auto& m : c.behind)
      EXPECT_TRUE(h.behind(kind(m))) << ostrel_core::proto::client_message_name(m);
    for (const auto& m : c.free)
      EXPECT_FALSE(h.behind(kind(m))) << ostrel_core::proto::client_message_name(m);
  }
}

// A pass offers each held message that nothing before it holds; one that stays holds the rest
// of its own kind and what it acts on, while other kinds are offered around it.
TEST(HeldOrder, APassOffersWhatNothingBeforeItHolds) {
  Held h;
  hold(h, cm::Use{});
  hold(h, cm::Chat{"a"});
  h.put(Kind::SelectSlot, cm::SelectSlot{1}, Wait::Behind, false);
  hold(h, cm::Use{});
  hold(h, cm::Place{});
  hold(h, cm::Chat{"b"});
  // The first use stays: the selection behind it, and the use and the placement behind that,
  // are not offered; the chat lines are, in order.
  EXPECT_EQ(offered(h, [](const Entry& e) { return e.kind == Kind::Chat; }),
            (std::vector<std::string>{"Use", "Chat", "Chat"}));
  EXPECT_EQ(h.held(Kind::Chat), 0u);
  EXPECT_EQ(h.wait_of(Kind::SelectSlot), Wait::Behind);
  // The first use goes: everything after it comes in its order.
  EXPECT_EQ(offered(h, [](const Entry&) { return true; }),
            (std::vector<std::string>{"Use", "SelectSlot", "Use", "Place"}));
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.held_bytes(), 0u);
}

TEST(HeldOrder, WakeAtIsTheEarliestMeterAndSharesAreSeen) {
  Held h;
  EXPECT_EQ(h.wake_at(), std::nullopt);
  EXPECT_FALSE(h.waits_for_share());
  h.put(Kind::Use, cm::Use{}, Wait::Share, true);
  EXPECT_TRUE(h.waits_for_share());
  EXPECT_EQ(h.wake_at(), std::nullopt);
  h.put(Kind::Action, cm::Action{"m:a", true}, Wait::Meter, false, Instant{3s});
  h.put(Kind::Chat, cm::Chat{"x"}, Wait::Meter, false, Instant{2s});
  EXPECT_EQ(h.wake_at(), Instant{2s});
  EXPECT_EQ(h.wait_of(Kind::Use), Wait::Share);
  EXPECT_EQ(h.wait_of(Kind::Place), std::nullopt);
}

// What says only the latest state is coalesced: the held one takes the newer value in its place.
TEST(HeldCoalescing, TheLatestStateTakesThePlaceOfTheOneHeld) {
  Held h;
  ASSERT_EQ(hold(h, cm::ViewDistance{2, 1}), Held::Put::Held);
  for (std::uint8_t v = 3; v < 30; ++v) EXPECT_EQ(hold(h, cm::ViewDistance{v, 1}), Held::Put::Coalesced);
  EXPECT_EQ(h.held(Kind::ViewDistance), 1u);

  // A setting per id: two ids held apart, each at its latest value.
  EXPECT_EQ(hold(h, cm::SetSetting{"m:fov", 1}), Held::Put::Held);
  EXPECT_EQ(hold(h, cm::SetSetting{"m:volume", 5}), Held::Put::Held);
  EXPECT_EQ(hold(h, cm::SetSetting{"m:fov", 9}), Held::Put::Coalesced);
  EXPECT_EQ(h.held(Kind::Setting), 2u);

  // Selections behind a use: the latest of a run, but not across a use between them.
  hold(h, cm::Use{});
  EXPECT_EQ(hold(h, cm::SelectSlot{1}), Held::Put::Held);
  EXPECT_EQ(hold(h, cm::SelectSlot{2}), Held::Put::Coalesced);
  hold(h, cm::Use{});
  EXPECT_EQ(hold(h, cm::SelectSlot{3}), Held::Put::Held);
  EXPECT_EQ(hold(h, cm::SelectTool{"pick"}), Held::Put::Held);
  EXPECT_EQ(hold(h, cm::SelectSlot{4}), Held::Put::Held);  // a tool selection between
  EXPECT_EQ(h.held(Kind::SelectSlot), 3u);

  std::vector<ClientMessage> out;
  auto pass = h.pass();
  while (Entry* e = pass.next()) {
    out.push_back(e->message);
    pass.take();
  }
  const std::vector<ClientMessage> want = {cm::ViewDistance{29, 1},
                                           cm::SetSetting{"m:fov", 9},
                                           cm::SetSetting{"m:volume", 5},
                                           cm::Use{},
                                           cm::SelectSlot{2},
                                           cm::Use{},
                                           cm::SelectSlot{3},
                                           cm::SelectTool{"pick"},
                                           cm::SelectSlot{4}};
  EXPECT_EQ(out, want);
}

// Each kind holds a burst's worth and at most 64 KiB, apart from the others; what it holds is
// counted in held_bytes, texts included.
TEST(HeldBounds, EachKindHoldsABurstAndAtMost64KiB) {
  struct Case {
    const char* name;
    ClientMessage message;
    std::size_t burst;
  };
  const Case cases[] = {
      {"use", cm::Use{}, 20},
      {"action", cm::Action{"m:a", true}, 40},
      {"dialog_event", cm::DialogEvent{"form", ostrel_core::proto::dialog_event::Closed{}}, 40},
      {"chat", cm::Chat{"hello"}, 16},
      {"key_change", cm::AddKey{}, 4},
      {"swap_offhand", cm::SwapOffhand{3}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    hold(h, cm::Punch{1});  // another kind's buffer is apart
    EXPECT_EQ(capacity(kind(c.message)), c.burst);
    for (std::size_t i = 0; i < c.burst; ++i) ASSERT_EQ(hold(h, c.message), Held::Put::Held) << i;
    EXPECT_EQ(hold(h, c.message), Held::Put::Refused);
    EXPECT_EQ(h.held(kind(c.message)), c.burst);
    EXPECT_EQ(h.held_bytes(), bytes_of(cm::Punch{1}) + c.burst * bytes_of(c.message));
    EXPECT_EQ(hold(h, cm::Punch{2}), Held::Put::Held);
  }
  // Long chat lines: the bytes fill first.
  Held h;
  const std::string line(20'000, 'x');
  EXPECT_GT(bytes_of(cm::Chat{line}), line.size());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(hold(h, cm::Chat{line}), Held::Put::Held) << i;
  EXPECT_EQ(hold(h, cm::Chat{line}), Held::Put::Refused);
  EXPECT_LE(h.held_bytes(), kMaxHeldBytes);
  // A coalesced value that grows counts its new size.
  Held s;
  hold(s, cm::SetSetting{"m:fov", 1});
  const std::size_t before = s.held_bytes();
  EXPECT_EQ(hold(s, cm::SetSetting{"m:fov", 2}), Held::Put::Coalesced);
  EXPECT_EQ(s.held_bytes(), before);
}

}  // namespace
}  // namespace ostrel_server::transport::held
