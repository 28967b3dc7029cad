#include "transport/meters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "proto/client.hpp"
#include "transport/held.hpp"

namespace ostrel_server::transport::meters {
namespace {

namespace cm = ostrel_core::proto::client;
using ostrel_core::clock::Instant;
using ostrel_core::proto::ClientMessage;
using namespace std::chrono_literals;

// What the meters answer for `message`, through its kind's meter; none for a kind without one.
std::optional<Instant> admit(Meters& m, const ClientMessage& message, Instant now) {
  const auto kind = held::kind_of(message);
  const auto meter = kind ? held::meter_of(*kind) : std::nullopt;
  return meter ? m.admit(*meter, now) : std::nullopt;
}

struct Kind {
  const char* name;
  ClientMessage message;
  std::uint32_t burst;
  std::chrono::milliseconds interval;
};

const Kind kKinds[] = {
    {"use", cm::Use{}, 20, 50ms},
    {"place", cm::Place{}, 20, 50ms},
    {"start_dig", cm::StartDig{}, 20, 50ms},
    {"punch", cm::Punch{}, 20, 50ms},
    {"action", cm::Action{}, 40, 25ms},
    {"dialog_event", cm::DialogEvent{}, 40, 25ms},
    {"view_distance", cm::ViewDistance{}, 8, 250ms},
    {"setting", cm::SetSetting{}, 40, 50ms},
    {"add_key", cm::AddKey{}, 4, 1000ms},
    {"rotate_key", cm::RotateKey{}, 4, 1000ms},
};

// A burst passes at once; the next waits exactly one interval and then passes; a client that
// keeps to the rate never waits.
TEST(Meters, EachKindPassesItsBurstThenItsRate) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Meters m;
    const Instant t0{1s};
    const auto interval = std::chrono::duration_cast<ostrel_core::clock::Duration>(k.interval);
    for (std::uint32_t i = 0; i < k.burst; ++i) ASSERT_EQ(admit(m, k.message, t0), std::nullopt) << i;
    const auto later = admit(m, k.message, t0);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, t0 + interval);
    EXPECT_EQ(admit(m, k.message, t0 + interval - 1ns), t0 + interval);  // still nothing counted
    EXPECT_EQ(admit(m, k.message, t0 + interval), std::nullopt);
    EXPECT_TRUE(admit(m, k.message, t0 + interval).has_value());
    for (int i = 2; i < 200; ++i) EXPECT_EQ(admit(m, k.message, t0 + interval * i), std::nullopt) << i;
  }
}

TEST(Meters, KindsAreMeteredApartAndOtherMessagesNever) {
  Meters m;
  const Instant t0{1s};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(admit(m, cm::Use{}, t0), std::nullopt);
  EXPECT_TRUE(admit(m, cm::Use{}, t0).has_value());
  EXPECT_EQ(admit(m, cm::Place{}, t0), std::nullopt);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(admit(m, cm::PlayerInput{}, t0), std::nullopt);
    EXPECT_EQ(admit(m, cm::Chat{}, t0), std::nullopt);  // the hub's chat meter has it
  }
  EXPECT_FALSE(held::kind_of(cm::Hello{}).has_value());
  EXPECT_EQ(held::meter_of(held::Kind::Setting), limits::Metered::Setting);
  EXPECT_EQ(held::meter_of(held::Kind::KeyChange), limits::Metered::KeyChange);
  EXPECT_FALSE(held::meter_of(held::Kind::Chat).has_value());
}

// Adding and rotating keys share one bucket: a client's handful of either passes, a flood of
// both together gets one a second.
TEST(Meters, KeyAdditionsAndRotationsShareABucket) {
  Meters m;
  const Instant t0{1s};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(admit(m, cm::AddKey{}, t0), std::nullopt);
    ASSERT_EQ(admit(m, cm::RotateKey{}, t0), std::nullopt);
  }
  EXPECT_EQ(admit(m, cm::AddKey{}, t0), t0 + 1s);
  EXPECT_EQ(admit(m, cm::RotateKey{}, t0), t0 + 1s);
  EXPECT_EQ(admit(m, cm::RotateKey{}, t0 + 1s), std::nullopt);
  EXPECT_EQ(admit(m, cm::AddKey{}, t0 + 1s), t0 + 2s);
}

// The load program's probe, a ViewDistance every 500 ms, never waits, even after a burst of
// changes in the options.
TEST(Meters, AViewDistanceProbeTwiceASecondNeverWaits) {
  Meters m;
  Instant t{1s};
  for (int i = 0; i < 6; ++i) ASSERT_EQ(admit(m, cm::ViewDistance{}, t), std::nullopt);
  t += 2s;
  for (int i = 0; i < 200; ++i, t += 500ms) EXPECT_EQ(admit(m, cm::ViewDistance{}, t), std::nullopt) << i;
}

}  // namespace

// Refusals are counted all of them: past the pace's burst the reader waits one interval for each
// refusal beyond it, and a pace that refilled lets the reader read at once.
TEST(Meters, RefusalsPastTheirBurstHoldTheReaderForEachOneBeyond) {
  RefusalPace pace;
  const Instant t0{1s};
  const auto every = std::chrono::duration_cast<ostrel_core::clock::Duration>(limits::kRefusals.every);
  for (std::uint32_t i = 0; i + 1 < limits::kRefusals.burst; ++i) {
    pace.refuse(t0);
    ASSERT_EQ(pace.resume_at(t0), std::nullopt) << i;
  }
  pace.refuse(t0);
  EXPECT_EQ(pace.resume_at(t0), t0 + every);
  EXPECT_EQ(pace.resume_at(t0 + every - 1ns), t0 + every);
  EXPECT_EQ(pace.resume_at(t0 + every), std::nullopt);
  for (int i = 0; i < 10; ++i) pace.refuse(t0 + every);
  EXPECT_EQ(pace.resume_at(t0 + every), t0 + every * 11);
  EXPECT_EQ(pace.resume_at(t0 + every * 11), std::nullopt);
  // Refilled: a whole burst again before the reader waits.
  const Instant later = t0 + every * (11 + limits::kRefusals.burst);
  for (std::uint32_t i = 0; i + 1 < limits::kRefusals.burst; ++i) pace.refuse(later);
  EXPECT_EQ(pace.resume_at(later), std::nullopt);
}

// What a budget of `b` allows from `t0` to `t`: its burst and its rate since, in whole bytes.
std::uint64_t allowed(const limits::ByteBudget& b, Instant t0, Instant t) {
  constexpr std::uint64_t kNs = 1'000'000'000;
  const auto ns = static_cast<std::uint64_t>((t - t0).count());
  return b.burst + ns / kNs * b.per_second + ns % kNs * b.per_second / kNs;
}

// Within the pace's burst the reader reads and nothing is skimmed; past it, the stream may be
// skimmed its burst at once and then its rate per second of the pace's clock, never more however
// the time and the bytes are cut, and, taken as it comes, every byte of that; skim_at says when a
// slice will fit. Once the pace has room again, nothing is skimmed though the bytes' budget is full.
TEST(Meters, PastItsPaceAStreamIsSkimmedAtItsRate) {
  RefusalPace pace;
  const Instant t0{1s};
  for (std::uint32_t i = 0; i + 1 < limits::kRefusals.burst; ++i) pace.refuse(t0);
  EXPECT_EQ(pace.skim_room(t0), 0u);
  pace.refuse(t0);
  EXPECT_EQ(pace.skim_room(t0), limits::kSkim.burst);
  std::uint64_t taken = 0;
  Instant t = t0;
  for (int i = 0; i < 3000; ++i) {
    pace.refuse(t);  // a refusal every step keeps it past the pace
    const std::uint64_t room = pace.skim_room(t);
    const std::uint64_t most = allowed(limits::kSkim, t0, t);
    ASSERT_LE(taken + room, most) << i;
    ASSERT_GE(taken + room + 1 + static_cast<std::uint64_t>(i) / 500, most) << i;  // costs round up
    // Alternately all of the room, and an odd part of it.
    const std::uint64_t take = i % 2 == 0 ? room : room / 3;
    pace.skimmed(take, t);
    taken += take;
    // When the next 40 KiB fit: not a nanosecond before.
    const Instant at = pace.skim_at(40 * 1024, t);
    EXPECT_GE(pace.skim_room(at), 40u * 1024) << i;
    if (at > t) {
      EXPECT_LT(pace.skim_room(at - 1ns), 40u * 1024) << i;
    }
    t += std::chrono::microseconds(300 + 700 * (i % 7));
  }
  const Instant refilled = t + limits::kRefusals.every * (limits::kRefusals.burst + 3000);
  EXPECT_EQ(pace.resume_at(refilled), std::nullopt);
  EXPECT_EQ(pace.skim_room(refilled), 0u);
}

// The skims of one network thread together keep to its share, however many connections are past
// their pace: twelve flooders taking all they may each get less than their own rate, their sum
// the share's.
TEST(Meters, AThreadsSkimsTogetherKeepToItsShare) {
  std::vector<RefusalPace> paces(12);
  SkimShare share;
  const Instant t0{1s};
  for (auto& pace : paces)
    for (std::uint32_t i = 0; i < limits::kRefusals.burst; ++i) pace.refuse(t0);  // each past its pace
  Instant t = t0;
  std::vector<std::uint64_t> took(paces.size());
  for (int step = 0; step < 200; ++step, t += 5ms) {
    for (std::size_t c = 0; c < paces.size(); ++c) {
      auto& pace = paces[(c + static_cast<std::size_t>(step)) % paces.size()];  // each its turn first
      for (std::uint32_t i = 0; i < 8; ++i) pace.refuse(t);
      const std::uint64_t room = std::min(pace.skim_room(t), share.room(t));
      pace.skimmed(room, t);
      share.skimmed(room, room / 40, t);
      took[(c + static_cast<std::size_t>(step)) % paces.size()] += room;
    }
    ASSERT_LE(share.bytes(), allowed(limits::kShardSkim, t0, t)) << step;
  }
  EXPECT_GE(share.bytes() + 64, allowed(limits::kShardSkim, t0, t - 5ms));
  for (std::size_t c = 0; c < took.size(); ++c) {
    EXPECT_LT(took[c], allowed(limits::kSkim, t0, t)) << c;
    EXPECT_GT(took[c], share.bytes() / took.size() / 2) << c;
  }
  std::uint64_t sum = 0;
  for (const auto b : took) sum += b;
  EXPECT_EQ(sum, share.bytes());
}

}  // namespace ostrel_server::transport::meters
