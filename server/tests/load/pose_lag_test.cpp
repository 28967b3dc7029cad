// The load program's lag measure: a client's held poses by the tick of their update against the
// poses the server published by tick.

#include "support/pose_lag.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel_server::test {
namespace {

using ostrel_core::coords::ChunkPos;
using ostrel_server::sim::PoseKind;
using ostrel_server::sim::PoseRecord;

constexpr ChunkPos kHere{0, 0, 0};

PoseRecord published(std::uint64_t tick, std::uint64_t id, ChunkPos chunk = kHere, float x = 0.0f,
                     PoseKind kind = PoseKind::Published) {
  return PoseRecord{tick, id, chunk, {x, 1.0f, 2.0f}, kind, 0, 0, 0};
}

// The lags of one band, sample by sample: how many samples were 0, 1, 2... behind.
std::vector<std::uint64_t> lags(const LagCount& c, LagBand band) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t k = 0; k <= c.percentile(band, 100); ++k) out.push_back(c.count(band, k));
  return out;
}

TEST(PoseLag, AClientIsBehindFromTheFirstPublicationAfterItsUpdate) {
  // Publications at 10, 11 and 14; moves stamped 10 and 13 (13 carries 11's pose, still the latest).
  const std::vector<PoseRecord> truth{published(5, 7, kHere, 0.0f, PoseKind::Appeared), published(10, 7),
                                      published(11, 7), published(14, 7)};
  HeldLog log;
  log.stamp(10, kHere);
  log.moved(7, kHere, {0.0f, 1.0f, 2.0f});
  log.stamp(13, kHere);
  log.moved(7, kHere, {0.0f, 1.0f, 2.0f});
  LagCount c;
  c.add(log, Published(truth), 10, 14);
  // Ticks 10..14: 0, 1, 2, 0, 1 behind.
  EXPECT_EQ(lags(c, LagBand::Near), (std::vector<std::uint64_t>{2, 2, 1}));
  EXPECT_EQ(c.samples(LagBand::Near), 5u);
  EXPECT_EQ(c.untraced(), 0u);

  // The window cuts the samples, not the lag: from 12 on, 12 is still 2 behind.
  LagCount late;
  late.add(log, Published(truth), 12, 12);
  EXPECT_EQ(lags(late, LagBand::Near), (std::vector<std::uint64_t>{0, 0, 1}));
}

TEST(PoseLag, SpawnsCountFromTheEarliestTickAndDeparturesToTheLatest) {
  // Entity 3 publishes every tick from 20 to 30. Updates stamped 20, 24 and 25; its spawn comes
  // between 20 and 24, so it is taken as held from 21 (with 21's pose); it departs between 24 and
  // 25, so it is held until 25.
  std::vector<PoseRecord> truth{published(1, 3, kHere, 0.0f, PoseKind::Appeared)};
  for (std::uint64_t t = 20; t <= 30; ++t) truth.push_back(published(t, 3));
  HeldLog log;
  log.stamp(20, kHere);
  log.spawned(3);
  log.stamp(24, kHere);
  log.departed(3);
  log.stamp(25, kHere);
  LagCount c;
  c.add(log, Published(truth), 20, 30);
  // 21: 0, 22: 1, 23: 2, 24: 3; nothing held at 20 nor from 25 on.
  EXPECT_EQ(lags(c, LagBand::Near), (std::vector<std::uint64_t>{1, 1, 1, 1}));

  // A spawn before the client's first update is held from the entity's coming into being.
  std::vector<PoseRecord> newborn{published(20, 4, kHere, 0.0f, PoseKind::Appeared), published(23, 4)};
  HeldLog first;
  first.spawned(4);
  first.stamp(21, kHere);
  first.stamp(22, kHere);
  first.stamp(24, kHere);
  LagCount from_birth;
  from_birth.add(first, Published(newborn), 21, 24);
  // 21, 22: 0 (it holds 20's, the latest); 23: 1; 24: 2.
  EXPECT_EQ(lags(from_birth, LagBand::Near), (std::vector<std::uint64_t>{2, 1, 1}));

  // With no updates for a while, the PlayerStates bound a spawn and a departure: the spawn came
  // with the second PlayerState after the one of sequence 26, so at 26 or later; the departure
  // before the one of sequence 28 was taken, so by 29.
  HeldLog quiet;
  quiet.stamp(20, kHere);
  quiet.state(24);
  quiet.state(26);
  quiet.state(27);
  quiet.spawned(3);
  quiet.state(28);
  quiet.departed(3);
  quiet.stamp(30, kHere);
  LagCount bounded;
  bounded.add(quiet, Published(truth), 20, 30);
  // 26: 0, 27: 1, 28: 2 (held until 29).
  EXPECT_EQ(lags(bounded, LagBand::Near), (std::vector<std::uint64_t>{1, 1, 1}));

  // Held again by a move: from the move's stamp, with its pose.
  log.moved(3, kHere, {0.0f, 1.0f, 2.0f});
  log.stamp(28, kHere);
  LagCount again;
  again.add(log, Published(truth), 20, 30);
  // 25: 0, 26: 1, 27: 2, 28: 3, 29: 4, 30: 5 beside the first hold's 0..3.
  EXPECT_EQ(lags(again, LagBand::Near), (std::vector<std::uint64_t>{2, 2, 2, 2, 1, 1}));
}

TEST(PoseLag, BandsByWhereTheEntityStandsFromTheViewer) {
  struct Case {
    ChunkPos at;
    LagBand band;
  };
  const Case cases[] = {{{0, 0, 0}, LagBand::Near}, {{1, 1, 1}, LagBand::Near}, {{-1, 0, 1}, LagBand::Near},
                        {{2, 0, 0}, LagBand::Mid},  {{2, 2, 0}, LagBand::Mid},  {{0, -2, 2}, LagBand::Mid},
                        {{2, 2, 1}, LagBand::Far},  {{3, 0, 0}, LagBand::Far},  {{0, 0, -4}, LagBand::Far}};
  const ChunkPos viewer{10, -3, 7};
  for (const Case& c : cases) {
    const ChunkPos at{viewer.x + c.at.x, viewer.y + c.at.y, viewer.z + c.at.z};
    EXPECT_EQ(lag_band(viewer, at), c.band) << c.at.x << " " << c.at.y << " " << c.at.z;
  }

  // An entity walking away while its client holds an old pose: each tick in the band of where it
  // stands then, from the chunk the viewer stood in at its last update.
  const std::vector<PoseRecord> truth{published(1, 9, {0, 0, 0}, 0.0f, PoseKind::Appeared),
                                      published(40, 9, {0, 0, 1}), published(41, 9, {0, 0, 2}),
                                      published(42, 9, {0, 0, 3})};
  HeldLog log;
  log.stamp(40, {0, 0, 0});
  log.moved(9, {0, 0, 1}, {0.0f, 1.0f, 2.0f});
  log.stamp(43, {0, 0, 1});
  LagCount c;
  c.add(log, Published(truth), 40, 43);
  EXPECT_EQ(lags(c, LagBand::Near), (std::vector<std::uint64_t>{1}));  // 40
  EXPECT_EQ(lags(c, LagBand::Mid),
            (std::vector<std::uint64_t>{0, 1, 0, 1}));  // 41: 1 behind, 43: 3 (from (0,0,1))
  EXPECT_EQ(lags(c, LagBand::Far), (std::vector<std::uint64_t>{0, 0, 1}));  // 42: 2 behind
}

TEST(PoseLag, UntracedEntitiesAndCheckedPoses) {
  // Entity 5 is traced; 6 never is. The stamp 100 keeps its moves to be checked.
  const std::vector<PoseRecord> truth{published(1, 5, kHere, 0.0f, PoseKind::Appeared),
                                      published(99, 5, kHere, 4.0f), published(100, 5, kHere, 4.5f)};
  HeldLog log;
  log.stamp(100, kHere);
  log.moved(5, kHere, {4.5f, 1.0f, 2.0f});
  log.moved(6, kHere, {0.0f, 0.0f, 0.0f});
  log.stamp(101, kHere);
  LagCount right;
  right.add(log, Published(truth), 100, 101);
  EXPECT_EQ(right.untraced(), 2u);
  EXPECT_EQ(right.samples(LagBand::Near), 2u);
  EXPECT_EQ(right.checked(), 2u);
  EXPECT_EQ(right.mismatched(), 1u);  // 6, which the trace does not know

  // A move stamped 100 with 99's pose is not what was published last at or before 100.
  HeldLog stale;
  stale.stamp(100, kHere);
  stale.moved(5, kHere, {4.0f, 1.0f, 2.0f});
  LagCount wrong;
  wrong.add(stale, Published(truth), 100, 100);
  EXPECT_EQ(wrong.checked(), 1u);
  EXPECT_EQ(wrong.mismatched(), 1u);

  // Counts of several clients add up; percentiles are read from the sum.
  LagCount all;
  all.merge(right);
  all.merge(wrong);
  EXPECT_EQ(all.samples(LagBand::Near), 3u);
  EXPECT_EQ(all.mismatched(), 2u);
  EXPECT_EQ(all.percentile(LagBand::Near, 50), 0u);
  EXPECT_EQ(all.percentile(LagBand::Far, 99), 0u);  // no samples
}

TEST(PoseLag, PercentilesOfTheSamples) {
  // 100 samples of one entity over ticks 0..99 held from its publication at 0, which publishes
  // again at 1: 1 at 0 behind, then 1, 2, ... 99 behind.
  const std::vector<PoseRecord> truth{published(0, 1), published(1, 1)};
  HeldLog log;
  log.stamp(0, kHere);
  log.moved(1, kHere, {0.0f, 1.0f, 2.0f});
  LagCount c;
  c.add(log, Published(truth), 0, 99);
  EXPECT_EQ(c.percentile(LagBand::Near, 1), 0u);
  EXPECT_EQ(c.percentile(LagBand::Near, 50), 49u);
  EXPECT_EQ(c.percentile(LagBand::Near, 99), 98u);
  EXPECT_EQ(c.percentile(LagBand::Near, 100), 99u);
}

}  // namespace
}  // namespace ostrel_server::test
