// Chunk request serving against a temporary world, with a fake generation pool and a stepped
// clock.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "fluid/codec.hpp"
#include "hub/hub.hpp"
#include "light/codec.hpp"
#include "proto/records/edit.hpp"
#include "proto/server.hpp"
#include "proto/server_message.hpp"
#include "sim/serving.hpp"
#include "support/damage.hpp"
#include "support/hub_fixture.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::handle {
namespace {

using ostrel_core::chunk::Chunk;
using ostrel_core::coords::LocalPos;
using transport::endpoint::Served;
using transport::endpoint::ServedReceiver;

constexpr ostrel_core::material::MaterialId kServedStone = 2;  // opaque, dark
constexpr ostrel_core::material::MaterialId kServedGlass = 3;  // passes light
constexpr ostrel_core::material::MaterialId kServedLamp = 4;   // glows
constexpr ostrel_core::material::MaterialId kServedDirt = 5;   // opaque, dark

class FakePool final : public GenPool {
 public:
  bool stopped = false;
  std::size_t cap = 8;
  std::vector<worldgen::Job> jobs;  // submitted, in order
  std::deque<worldgen::Done> ready;
  std::vector<std::string> faulted;

  bool all_stopped() const override { return stopped; }
  void fault(std::span<const std::string> mods) override { faulted.assign(mods.begin(), mods.end()); }
  std::vector<worldgen::Done> finished() override {
    std::vector<worldgen::Done> out(std::make_move_iterator(ready.begin()),
                                    std::make_move_iterator(ready.end()));
    ready.clear();
    return out;
  }
  bool is_generating(std::string_view domain, ChunkPos pos) const override {
    for (const auto& j : jobs)
      if (j.domain == domain && j.pos == pos) return true;
    return false;
  }
  bool submit(std::string_view domain, ChunkPos pos, std::uint64_t seed) override {
    if (jobs.size() >= cap) return false;
    jobs.push_back(worldgen::Job{std::string(domain), pos, seed, jobs.size()});
    return true;
  }
  // The finished job `number`, filled with `m`.
  void finish(std::uint64_t number, ostrel_core::material::MaterialId m, bool stand_in = false,
              world::Chain chain = {}) {
    const worldgen::Job& j = jobs.at(number);
    ready.push_back(worldgen::Done{.domain = j.domain,
                                   .pos = j.pos,
                                   .seed = j.seed,
                                   .number = j.number,
                                   .chunk = Chunk::filled(j.pos, m),
                                   .fluid = {},
                                   .chain = std::move(chain),
                                   .tint = {1, 2, 3},
                                   .fog = std::nullopt,
                                   .newly_faulted = {},
                                   .elapsed = {},
                                   .stand_in = stand_in});
  }
};

void debug_logs() {
  ostrel_core::log::Options options;
  options.filter = *ostrel_core::log::Filter::parse("debug");
  options.colour = false;
  ostrel_core::log::install(options);
}

light::Tables tables() {
  light::Tables t;
  t.passes = {1, 0, 0, 1, 0, 0};
  t.emission = {0, 0, 0, 0, 14, 0};
  t.falloff = {0, 0, 0, 0, 0, 0};
  return t;
}

class Serving : public ::testing::Test {
 protected:
  Serving()
      : world(test::open_test_world(dir.path(), {"test:stone", "test:glass", "test:lamp", "test:dirt"}, 7,
                                    clock)),
        hub(test::make_hub()),
        lights(light::Lights(tables())),
        ponds(fluid::Ponds({}, {})) {}

  ServedReceiver ask(ChunkPos pos, std::optional<std::uint8_t> level = std::nullopt,
                     std::string domain = "overworld") {
    auto r = hub->request_chunk_at({}, domain, pos, level);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  void serve(GenPool* pool = nullptr) {
    serve_chunk_requests(stats, *hub, world, source, lights, ponds, pool, parked, clock);
  }
  // The answer; none when it was answered with nothing. Fails when no answer came.
  static std::optional<Served> answer_of(ServedReceiver& r) {
    auto p = r.poll();
    EXPECT_TRUE(p.value.has_value()) << "not answered";
    if (!p.value) return std::nullopt;
    return std::move(*p.value);
  }
  static bool answered(ServedReceiver& r) { return r.poll().value.has_value(); }
  void store(ChunkPos pos, Chunk chunk) {
    ASSERT_TRUE(world.adopt_generated("overworld", pos, std::move(chunk), {}).has_value());
    (void)world.take_arrived("overworld");
  }

  ostrel_core::test::TempDir dir;
  test::SteppedClock clock;  // the world's and serving's; time stands still unless stepped
  world::World world;
  std::shared_ptr<Hub> hub;
  world::Generator source;
  light::LightsLock lights;
  fluid::PondsLock ponds;
  Parked parked;
  ServeStats stats;
};

TEST_F(Serving, TwoRequestsForOneUnstoredChunkShareOneJobAndAreBothAnswered) {
  FakePool pool;
  auto a = ask({1, 0, 0});
  auto b = ask({1, 0, 0});
  serve(&pool);
  EXPECT_EQ(pool.jobs.size(), 1u);
  EXPECT_EQ(stats.to_workers, 2u);
  EXPECT_EQ(stats.waiting, 2u);
  EXPECT_FALSE(answered(a));
  EXPECT_FALSE(answered(b));

  pool.finish(0, kServedStone);
  serve(&pool);
  EXPECT_EQ(stats.back, 1u);
  EXPECT_EQ(stats.chunks, 2u);
  EXPECT_EQ(stats.waiting, 0u);
  for (auto* r : {&a, &b}) {
    auto s = answer_of(*r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tint, (ostrel_core::proto::Rgb{1, 2, 3}));  // the result's
  }
  EXPECT_NE(world.resident("overworld", {1, 0, 0}), nullptr);
  EXPECT_TRUE(world.space_of("overworld").is_dirty({1, 0, 0}));
}

// The requests parked on one job are answered in the order they were parked, summaries among
// them: the clock, read between any two answers, notes who has been answered so far.
TEST_F(Serving, RequestsParkedOnOneJobAreAnsweredInParkingOrder) {
  FakePool pool;
  std::vector<ServedReceiver> replies;
  replies.push_back(ask({1, 0, 0}));
  replies.push_back(ask({1, 0, 0}, 2));
  replies.push_back(ask({1, 0, 0}));
  replies.push_back(ask({1, 0, 0}, 1));
  serve(&pool);
  ASSERT_EQ(pool.jobs.size(), 1u);
  ASSERT_EQ(stats.waiting, 4u);
  pool.finish(0, kServedStone);
  std::vector<std::size_t> order;
  clock.on_read = [&] {
    // Last first, so that two answers between two readings would show in the wrong order.
    for (std::size_t i = replies.size(); i-- > 0;) {
      if (std::find(order.begin(), order.end(), i) == order.end() && replies[i].poll().value)
        order.push_back(i);
    }
  };
  serve(&pool);
  (void)clock.now();
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(stats.chunks, 2u);
  EXPECT_EQ(stats.summaries, 2u);
}

TEST_F(Serving, AResultOnlySummariesWaitForIsNotAdoptedAndAStandInStoresNothing) {
  FakePool pool;
  auto summary = ask({2, 0, 0}, 1);
  auto full = ask({3, 0, 0});
  serve(&pool);
  ASSERT_EQ(pool.jobs.size(), 2u);
  pool.finish(0, kServedStone);
  pool.finish(1, kServedStone, /*stand_in=*/true);
  serve(&pool);
  EXPECT_EQ(stats.back, 2u);
  EXPECT_EQ(world.resident("overworld", {2, 0, 0}), nullptr);
  EXPECT_EQ(stats.summaries, 1u);
  answer_of(summary);  // answered (empty: the fake result has no summaries)
  auto s = answer_of(full);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(world.is_stand_in("overworld", {3, 0, 0}));
  (void)world.save_dirty_within(std::chrono::seconds(5));
  EXPECT_EQ(test::chunk_rows(world, "overworld"), 0);
}

TEST_F(Serving, AStandInAnswersAWaitingSummaryWithNothing) {
  FakePool pool;
  auto summary = ask({2, 0, 0}, 1);
  serve(&pool);
  pool.finish(0, kServedStone, /*stand_in=*/true);
  serve(&pool);
  EXPECT_FALSE(answer_of(summary).has_value());
  EXPECT_EQ(world.db().summary_rows(), 0u);
}

// A crowd waiting on one chunk's summaries: its chain is written once, and each request gets
// its own level. When that write fails, every summary request waiting on it gets nothing.
TEST_F(Serving, SummariesACrowdWaitsForAreStoredOnceAndEachGetsItsLevel) {
  Chunk mixed = Chunk::filled({4, 0, 0}, kServedStone);
  mixed.set_block_local({3, 3, 3}, ostrel_core::block::BlockValue::whole(kServedGlass));
  const auto encoded = world::World::encode_chain(mixed, {}, {}, world.db().materials());
  ASSERT_TRUE(encoded.has_value());
  const world::Chain& chain = *encoded;
  ASSERT_GE(chain.size(), 3u);
  ASSERT_EQ(chain[0].first, 1);
  const auto saves = [&] {
    return std::ranges::count_if(world.calls().take().calls,
                                 [](const sqlclock::Call& c) { return c.label == "save summaries"; });
  };
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    const ChunkPos pos{refused ? 5 : 4, 0, 0};
    if (refused) {
      ASSERT_TRUE(world.db()
                      .connection()
                      .exec("CREATE TRIGGER refuse_summaries BEFORE INSERT ON chunk_summaries "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                      .has_value());
    }
    FakePool pool;
    std::vector<std::pair<std::uint8_t, ServedReceiver>> asked;
    for (std::uint8_t p = 0; p < 9; ++p) {
      const std::uint8_t level = chain[p % 3].first;
      auto r = hub->request_chunk_at({test::player(p)}, "overworld", pos, level);
      ASSERT_TRUE(r.has_value());
      asked.emplace_back(level, std::move(*r));
    }
    serve(&pool);
    ASSERT_EQ(pool.jobs.size(), 1u);
    pool.finish(0, kServedStone, false, chain);
    (void)saves();
    serve(&pool);
    EXPECT_EQ(saves(), 1);
    EXPECT_EQ(stats.summaries, 9u);
    for (auto& [level, r] : asked) {
      SCOPED_TRACE(static_cast<int>(level));
      auto s = answer_of(r);
      if (refused) {
        EXPECT_FALSE(s.has_value());
        continue;
      }
      ASSERT_TRUE(s.has_value());
      const auto& bytes = std::ranges::find(chain, level, &world::Chain::value_type::first)->second;
      EXPECT_EQ(s->bytes, bytes);
      auto stored = world.summary_stored("overworld", level, pos);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(*stored, bytes);
    }
  }
}

TEST_F(Serving, TheBudgetHoldsBackAllButTheFirstAnswerInOrder) {
  std::vector<ServedReceiver> replies;
  for (int z = 0; z < 23; ++z) replies.push_back(ask({0, 0, z}));
  clock.step = std::chrono::milliseconds(20);
  serve();
  EXPECT_EQ(stats.chunks, 1u);
  EXPECT_EQ(stats.deferred, 22u);
  EXPECT_TRUE(answered(replies[0]));
  // Put back in their order, ahead of any asked since.
  auto later = ask({5, 0, 0});
  auto queued = hub->take_chunk_requests(kServeSlice);
  ASSERT_EQ(queued.size(), 23u);
  for (int z = 0; z < 22; ++z) EXPECT_EQ(queued[static_cast<std::size_t>(z)].pos, (ChunkPos{0, 0, z + 1}));
  EXPECT_EQ(queued[22].pos, (ChunkPos{5, 0, 0}));
}

// Replies watched from the clock: every answer seen at a reading moves time on by `cost`, so
// each answer costs that much to serving's budget, however often it reads the clock.
struct Watched {
  std::vector<ServedReceiver> replies;
  std::vector<bool> levels;  // the request was for a summary
  std::vector<bool> seen;
  std::size_t chunks = 0, summaries = 0;

  void add(ServedReceiver r, bool summary) {
    replies.push_back(std::move(r));
    levels.push_back(summary);
    seen.push_back(false);
  }
  void look(test::SteppedClock& clock, std::chrono::nanoseconds cost) {
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (seen[i] || !replies[i].poll().value) continue;
      seen[i] = true;
      ++(levels[i] ? summaries : chunks);
      clock.at += cost;
    }
  }
  bool answered(std::size_t from, std::size_t to) const {
    return std::all_of(seen.begin() + static_cast<std::ptrdiff_t>(from),
                       seen.begin() + static_cast<std::ptrdiff_t>(to), [](bool b) { return b; });
  }
};

// With answers costing 1 ms each, the 30 ms budget is what stops serving: about 29 answers of
// a backlog of 4 players' 32 requests each (a quarter of them summaries), summaries a quarter of
// what is answered; what is left stays queued, none lost. With time standing still the whole
// backlog is answered in one call.
TEST_F(Serving, ABacklogIsServedUntilTheBudgetRunsOutWithSummariesAQuarterOfIt) {
  Watched w;
  for (std::uint8_t p = 0; p < 4; ++p) {
    for (int i = 0; i < 32; ++i) {
      const bool summary = i % 4 == 0;
      auto r = hub->request_chunk_at({test::player(p)}, "overworld", {i, p, 0},
                                     summary ? std::optional<std::uint8_t>(1) : std::nullopt);
      ASSERT_TRUE(r.has_value());
      w.add(std::move(*r), summary);
    }
  }
  clock.on_read = [&] { w.look(clock, std::chrono::milliseconds(1)); };
  serve();
  clock.on_read = nullptr;
  const std::size_t answered = stats.chunks + stats.summaries;
  EXPECT_GE(answered, 28u);
  EXPECT_LE(answered, 30u);
  EXPECT_EQ(w.chunks + w.summaries, answered);
  EXPECT_GE(stats.summaries * 4, answered - 3);
  EXPECT_LE(stats.summaries * 4, answered + 3);
  EXPECT_GT(stats.deferred, 0u);
  EXPECT_EQ(hub->queued_chunk_requests(), 128u - answered);

  serve();
  EXPECT_EQ(stats.chunks + stats.summaries, 128u - answered);
  EXPECT_EQ(stats.deferred, 0u);
  EXPECT_EQ(hub->queued_chunk_requests(), 0u);
}

// A player lacking its nearest chunks joins beside 8 players whose 32 requests each fill the
// queue: its requests are answered in the first call, within a budget that answers far fewer
// than the backlog.
TEST_F(Serving, ANewcomerIsServedBeforeTheBacklogOfPlayersWhoHaveTheirNearestChunks) {
  Watched w;
  for (std::uint8_t p = 0; p < 8; ++p) {
    for (int i = 0; i < 32; ++i) {
      auto r = hub->request_chunk_at({test::player(p), 1}, "overworld", {i, p, 0}, std::nullopt);
      ASSERT_TRUE(r.has_value());
      w.add(std::move(*r), false);
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto level = i == 2 ? std::optional<std::uint8_t>(1) : std::nullopt;
    auto r = hub->request_chunk_at({test::player(9), 27}, "overworld", {i, 20, 0}, level);
    ASSERT_TRUE(r.has_value());
    w.add(std::move(*r), level.has_value());
  }
  clock.on_read = [&] { w.look(clock, std::chrono::milliseconds(1)); };
  serve();
  clock.on_read = nullptr;
  EXPECT_LT(stats.chunks + stats.summaries, 40u);
  EXPECT_TRUE(w.answered(256, 259));
}

TEST_F(Serving, HeldResultsAreDealtWithBeforeTheFirstAnswerWhateverTheTime) {
  FakePool pool;
  for (int x = 0; x < 3; ++x) pool.submit("overworld", {x, 5, 0}, 0);  // nobody waits for them
  for (std::uint64_t n = 0; n < 3; ++n) pool.finish(n, kServedStone);
  auto r = ask({0, 0, 0});
  auto late = ask({0, 0, 1});
  store({0, 0, 0}, Chunk::filled({0, 0, 0}, kServedStone));
  store({0, 0, 1}, Chunk::filled({0, 0, 1}, kServedStone));
  clock.step = std::chrono::milliseconds(20);
  serve(&pool);
  EXPECT_EQ(stats.back, 3u);
  EXPECT_EQ(stats.chunks, 1u);
  EXPECT_TRUE(answered(r));
  EXPECT_EQ(stats.deferred, 1u);
  EXPECT_FALSE(answered(late));
}

TEST_F(Serving, ARefusedJobRequeuesThatRequestAndEveryLaterOne) {
  FakePool pool;
  pool.cap = 1;
  store({9, 0, 0}, Chunk::filled({9, 0, 0}, kServedStone));
  auto a = ask({1, 0, 0});
  auto b = ask({2, 0, 0});
  auto stored = ask({9, 0, 0});
  serve(&pool);
  EXPECT_EQ(stats.to_workers, 1u);
  EXPECT_EQ(stats.deferred, 2u);
  EXPECT_FALSE(answered(stored));
  auto queued = hub->take_chunk_requests(kServeSlice);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].pos, (ChunkPos{2, 0, 0}));
  EXPECT_EQ(queued[1].pos, (ChunkPos{9, 0, 0}));
}

TEST_F(Serving, WhenEveryWorkerHasEndedParkedRequestsAreServedOnTheTick) {
  FakePool pool;
  auto a = ask({1, 0, 0});
  auto s = ask({1, 0, 0}, 2);
  serve(&pool);
  EXPECT_EQ(stats.waiting, 2u);
  pool.stopped = true;
  serve(&pool);
  EXPECT_EQ(stats.chunks, 1u);
  EXPECT_EQ(stats.summaries, 1u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_TRUE(answer_of(a).has_value());
  EXPECT_TRUE(answer_of(s).has_value());
  EXPECT_EQ(pool.jobs.size(), 1u);
}

TEST_F(Serving, TheDarkFlagFollowsTheChunksOnlyBlockValue) {
  struct Case {
    const char* name;
    std::string domain;
    Chunk chunk;
    bool dark;
  };
  Chunk two = Chunk::filled({5, 0, 0}, kServedStone);
  two.set_block_local(LocalPos::from_index(7), ostrel_core::block::BlockValue::whole(kServedDirt));
  Chunk part = Chunk::filled({6, 0, 0}, ostrel_core::material::kAir);
  for (std::uint16_t i = 0; i < 4096; ++i)
    part.set_block_local(LocalPos::from_index(i), ostrel_core::block::BlockValue::partial(kServedStone, 0x7));
  std::vector<Case> cases;
  cases.push_back({"stone", "overworld", Chunk::filled({1, 0, 0}, kServedStone), true});
  cases.push_back({"air", "overworld", Chunk::filled({2, 0, 0}, ostrel_core::material::kAir), false});
  cases.push_back({"glass", "overworld", Chunk::filled({3, 0, 0}, kServedGlass), false});
  cases.push_back({"lamp", "overworld", Chunk::filled({4, 0, 0}, kServedLamp), false});
  cases.push_back({"two", "overworld", std::move(two), false});
  cases.push_back({"partial", "overworld", std::move(part), false});
  cases.push_back({"no lighting", "elsewhere", Chunk::filled({7, 0, 0}, kServedStone), false});
  (*lights.write())->of("overworld");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkPos pos = c.chunk.position();
    ASSERT_TRUE(world.adopt_generated(c.domain, pos, std::move(c.chunk), {}).has_value());
    auto r = ask(pos, std::nullopt, c.domain);
    serve();
    auto s = answer_of(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->solid, c.dark);
    EXPECT_EQ(s->tint, (ostrel_core::proto::Rgb{128, 128, 128}));
    EXPECT_FALSE(s->fog.has_value());
    EXPECT_EQ(s->fluid, ostrel_core::fluid::codec::encode(world::FluidLayer()));
  }
}

TEST_F(Serving, SummariesCarryNoFluidOrFogAndABadLevelIsAnsweredWithNothing) {
  test::LogLines logs;
  debug_logs();
  store({1, 0, 0}, Chunk::filled({1, 0, 0}, kServedStone));
  auto good = ask({1, 0, 0}, 2);
  auto zero = ask({1, 0, 0}, 0);
  auto six = ask({1, 0, 0}, 6);
  serve();
  EXPECT_EQ(stats.summaries, 3u);
  auto s = answer_of(good);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->bytes.empty());
  EXPECT_FALSE(s->fluid.has_value());
  EXPECT_FALSE(s->fog.has_value());
  EXPECT_FALSE(s->solid);
  EXPECT_EQ(s->tint, (ostrel_core::proto::Rgb{128, 128, 128}));
  EXPECT_FALSE(answer_of(zero).has_value());
  EXPECT_FALSE(answer_of(six).has_value());
  EXPECT_EQ(logs.count("could not summarise: "), 2);
  test::plain_logs();
}

// A chunk whose fluid row does not read is answered with its air stand-in, once, and set aside:
// it is not kept in memory, its fluid is not taken in, and the row stays as it is.
TEST_F(Serving, AChunkWhoseStoredFluidCannotBeReadIsAnsweredWithAStandIn) {
  test::plain_logs();
  test::LogLines logs;
  store({1, 0, 0}, Chunk::filled({1, 0, 0}, kServedGlass));
  (void)world.save_dirty_within(std::chrono::seconds(5));  // stored and in memory
  auto stmt = world.db().connection().prepare(
      "INSERT INTO chunk_fluid (domain, x, y, z, data) VALUES ('overworld', 1, 0, 0, x'FFFF')");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().has_value());
  auto r = ask({1, 0, 0});
  serve();
  EXPECT_EQ(stats.chunks, 1u);
  auto s = answer_of(r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->bytes, *world.db().encode("overworld", {1, 0, 0}, Chunk::filled({1, 0, 0}, 0)));
  EXPECT_EQ(world.resident("overworld", {1, 0, 0}), nullptr);
  EXPECT_TRUE(world.is_damaged("overworld", {1, 0, 0}));
  {
    auto p = ponds.read();
    ASSERT_TRUE(p.has_value());
    const fluid::Fluidics* state = (*p)->find("overworld");
    EXPECT_TRUE(state == nullptr || !state->is_loaded({1, 0, 0}));
  }
  // Asked again: the stand-in again, from the rows read again; still one ERROR line.
  auto again = ask({1, 0, 0});
  serve();
  EXPECT_TRUE(answer_of(again).has_value());
  EXPECT_EQ(logs.count("ERROR ostrel_server::world: a chunk's stored data could not be read"), 1);
  // Served: the line says so (where nothing is served, it says the chunk stays out of memory).
  EXPECT_EQ(
      logs.count("could not be read; an unsaved stand-in is served and its rows are kept as they are: "), 1);
  EXPECT_EQ(
      test::blob_of(world.db().connection(),
                    "SELECT data FROM chunk_fluid WHERE domain = 'overworld' AND x = 1 AND y = 0 AND z = 0"),
      (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

// Damaged chunks among good ones, with and without a pool: every request is answered in the one
// call, the damaged ones with their stand-in; none is parked on a job, none made resident.
TEST_F(Serving, DamagedChunksAreAnsweredAtOnceAndNothingWaitsOnThem) {
  for (const bool with_pool : {false, true}) {
    SCOPED_TRACE(with_pool ? "pool" : "on the tick");
    FakePool pool;
    std::vector<ChunkPos> bad;
    for (int x = 0; x < 6; ++x) {
      const ChunkPos pos{x, with_pool ? 1 : 0, 0};
      store(pos, Chunk::filled(pos, kServedStone));
      if (x % 2 == 0) bad.push_back(pos);
    }
    (void)world.save_dirty_within(std::chrono::seconds(5));
    for (int x = 0; x < 6; ++x) ASSERT_TRUE(world.unload("overworld", {x, with_pool ? 1 : 0, 0}));
    for (std::size_t i = 0; i < bad.size(); ++i) {
      const std::string where =
          fmt::format("WHERE domain = 'overworld' AND x = {} AND y = {} AND z = 0", bad[i].x, bad[i].y);
      auto good = test::blob_of(world.db().connection(), "SELECT data FROM chunks " + where);
      ASSERT_TRUE(good.has_value());
      const test::Harm how = test::kEveryHarm[i % 3];
      ASSERT_TRUE(test::set_blob(world.db().connection(), "UPDATE chunks SET data = ?1 " + where,
                                 test::harmed(*good, how, 2)));
    }
    std::vector<ServedReceiver> replies;
    for (int x = 0; x < 6; ++x) replies.push_back(ask({x, with_pool ? 1 : 0, 0}));
    serve(with_pool ? &pool : nullptr);
    EXPECT_TRUE(pool.jobs.empty());
    EXPECT_EQ(stats.waiting, 0u);
    EXPECT_EQ(stats.deferred, 0u);
    const auto air = [&](ChunkPos pos) {
      return *world.db().encode("overworld", pos, Chunk::filled(pos, 0));
    };
    for (int x = 0; x < 6; ++x) {
      const ChunkPos pos{x, with_pool ? 1 : 0, 0};
      auto s = answer_of(replies[static_cast<std::size_t>(x)]);
      ASSERT_TRUE(s.has_value()) << x;
      if (x % 2 == 0) {
        EXPECT_EQ(s->bytes, air(pos)) << x;
        EXPECT_EQ(world.resident("overworld", pos), nullptr) << x;
      } else {
        EXPECT_EQ(s->bytes, *world.db().encode("overworld", pos, Chunk::filled(pos, kServedStone))) << x;
      }
    }
  }
}

TEST_F(Serving, AnInstancesChunkGetsItsStoredFluid) {
  std::vector<ostrel_core::fluid::Fluid> states(4096);
  states[0] = ostrel_core::fluid::Fluid::of(1, 27);
  const auto layer = world::FluidLayer::from_blocks(states);
  ASSERT_TRUE(world
                  .adopt_generated("instance:7", {1, 0, 0},
                                   Chunk::filled({1, 0, 0}, ostrel_core::material::kAir), layer)
                  .has_value());
  auto r = ask({1, 0, 0}, std::nullopt, "instance:7");
  serve();
  auto s = answer_of(r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fluid, ostrel_core::fluid::codec::encode(layer));
}

// A served chunk's light is its requester's, in the answer; the neighbours its arrival relit
// wait to be sent with the tick's light, and only they are broadcast then, keyed by chunk.
TEST_F(Serving, TheAnswerCarriesTheChunksLightAndRelitNeighboursWaitForTheTick) {
  // (1, -1, 0) lit under open sky; (1, 0, 0) above it has a stone floor, so lighting it takes
  // the sky from the chunk below.
  const ChunkPos below{1, -1, 0};
  store(below, Chunk::filled(below, ostrel_core::material::kAir));
  {
    auto l = lights.write();
    (*l)->of("overworld").chunk_loaded_with_fluid("overworld", world, below, light::Dry());
  }
  Chunk floored = Chunk::filled({1, 0, 0}, ostrel_core::material::kAir);
  for (std::uint8_t x = 0; x < 16; ++x) {
    for (std::uint8_t z = 0; z < 16; ++z)
      floored.set_block_local({x, 0, z}, ostrel_core::block::BlockValue::whole(kServedStone));
  }
  store({1, 0, 0}, std::move(floored));
  auto rx = hub->subscribe_broadcasts();
  hub->broadcast(ostrel_core::proto::server::ChatLine{std::nullopt, "before"});
  const auto layer_of = [&](ChunkPos pos) {
    auto l = lights.read();
    const auto* layer = (*l)->find("overworld")->layer(pos);
    EXPECT_NE(layer, nullptr);
    return layer ? ostrel_core::light::codec::encode(*layer) : std::vector<std::uint8_t>();
  };
  struct Case {
    const char* name;
    std::set<ChunkPos> to_send;  // what the serving leaves to send
  };
  // First unlit: lit on serving, which relights the chunk below. Then lit already: nothing relit.
  for (const Case& c : {Case{"unlit", {below}}, Case{"lit", {}}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t mark = hub->broadcasts_sent();
    auto r = ask({1, 0, 0});
    serve();
    auto s = answer_of(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->light, layer_of({1, 0, 0}));
    EXPECT_EQ(s->mark, mark);
    // Final once this tick's light is sent: the chunk may be relit again before the tick ends.
    EXPECT_EQ(s->light_final_at, hub->ticks_light_sent() + 1);
    auto unsent = (*lights.write())->take_to_send();
    EXPECT_EQ(unsent["overworld"], c.to_send);
    // Nothing was broadcast by the serving itself.
    EXPECT_EQ(hub->broadcasts_sent(), mark);
  }
  EXPECT_TRUE(rx.try_recv().value.has_value());  // "before"
  {
    auto l = lights.write();
    (*l)->to_send("overworld", {below, {9, 9, 9}});  // (9, 9, 9) has no light: skipped
    send_changed_light(*hub, **l);
    EXPECT_TRUE((*l)->take_to_send().empty());
  }
  auto got = rx.try_recv();
  ASSERT_TRUE(got.value.has_value());
  const auto& b = **got.value;
  EXPECT_EQ(b.domain, std::optional<std::string>("overworld"));
  EXPECT_EQ(b.chunk, std::optional<ChunkPos>(below));
  EXPECT_EQ(ostrel_core::proto::decode_server_as<ostrel_core::proto::server::ChunkLight>(*b.frame),
            (ostrel_core::proto::server::ChunkLight{below, layer_of(below)}));
  EXPECT_FALSE(rx.try_recv().value.has_value());
  EXPECT_EQ(stats.dark_for_free, 0u);
}

// Three players asking for one chunk in a call get one answer made once (read, encoded, lit)
// and copied, and two asking for one summary one summary; the answers are not kept past the
// call, so an edit between calls is served.
TEST_F(Serving, AChunkAskedForByManyInOneCallIsMadeOnceAndEveryoneGetsItsAnswer) {
  const ChunkPos pos{2, 0, 0};
  Chunk lit = Chunk::filled(pos, ostrel_core::material::kAir);
  lit.set_block_local({3, 3, 3}, ostrel_core::block::BlockValue::whole(kServedLamp));
  store(pos, std::move(lit));
  store({3, 0, 0}, Chunk::filled({3, 0, 0}, ostrel_core::material::kAir));
  const auto ask_as = [&](std::uint8_t p, ChunkPos at, std::optional<std::uint8_t> level = std::nullopt) {
    auto r = hub->request_chunk_at({test::player(p)}, "overworld", at, level);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  std::vector<ServedReceiver> same;
  for (std::uint8_t p = 0; p < 3; ++p) same.push_back(ask_as(p, pos));
  auto other = ask_as(0, {3, 0, 0});
  std::vector<ServedReceiver> summaries;
  for (std::uint8_t p = 0; p < 2; ++p) summaries.push_back(ask_as(p, {0, 0, 0}, 1));
  serve();
  EXPECT_EQ(stats.chunks, 4u);
  EXPECT_EQ(stats.summaries, 2u);
  EXPECT_EQ(stats.reused, 3u);
  auto summary = answer_of(summaries[0]);
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->bytes.empty());
  auto second_summary = answer_of(summaries[1]);
  ASSERT_TRUE(second_summary.has_value());
  EXPECT_EQ(second_summary->bytes, summary->bytes);
  std::vector<Served> got;
  for (auto& r : same) {
    auto s = answer_of(r);
    ASSERT_TRUE(s.has_value());
    got.push_back(std::move(*s));
  }
  auto first_other = answer_of(other);
  ASSERT_TRUE(first_other.has_value());
  EXPECT_NE(first_other->bytes, got[0].bytes);
  ASSERT_TRUE(got[0].light.has_value());
  for (std::size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].bytes, got[0].bytes);
    EXPECT_EQ(got[i].fluid, got[0].fluid);
    EXPECT_EQ(got[i].light, got[0].light);
    EXPECT_EQ(got[i].tint, got[0].tint);
    EXPECT_EQ(got[i].fog, got[0].fog);
    EXPECT_EQ(got[i].solid, got[0].solid);
    EXPECT_EQ(got[i].mark, got[0].mark);
    EXPECT_EQ(got[i].light_final_at, got[0].light_final_at);
  }

  ASSERT_TRUE(world.apply("overworld", ostrel_core::proto::edit::Set{{32 + 3, 3, 3}, kServedStone}, source));
  auto again = ask_as(1, pos);
  serve();
  EXPECT_EQ(stats.reused, 0u);
  auto after = answer_of(again);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->bytes, got[0].bytes);
  auto expected = world.db().encode("overworld", pos, **world.chunk("overworld", pos, source));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(after->bytes, *expected);
}

// The hub's queue holds 8192 requests of all players together, 32 of any one: 256 players fill
// it, and a new request is refused. A batch the tick took and gives back is queued whole even
// when new requests filled the queue meanwhile; serving then answers one.
TEST_F(Serving, RequestsPutBackAreNeverDroppedForTheQueuesCap) {
  constexpr std::size_t kCap = 8192;
  constexpr std::size_t kShare = 32;
  std::vector<ServedReceiver> replies;
  for (std::size_t i = 0; i < kCap; ++i) {
    const auto who = static_cast<std::uint8_t>(i / kShare);
    auto reply = hub->request_chunk_at({test::player(who)}, "overworld",
                                       {0, who, static_cast<int>(i % kShare)}, std::nullopt);
    ASSERT_TRUE(reply.has_value()) << "request " << i;
    replies.push_back(std::move(*reply));
  }
  auto fresh = test::player(1);
  fresh.bytes[31] = 9;
  EXPECT_FALSE(hub->request_chunk_at({fresh}, "overworld", {1, 1, 1}, std::nullopt).has_value());  // over
  // The tick takes a batch, new requests fill the room it left, and the batch comes back.
  auto batch = hub->take_chunk_requests(32);
  for (int i = 0; i < 32; ++i) {
    auto reply = hub->request_chunk_at({fresh}, "overworld", {2, 0, i}, std::nullopt);
    ASSERT_TRUE(reply.has_value()) << "request " << i;
    replies.push_back(std::move(*reply));
  }
  hub->requeue_chunk_requests(std::move(batch));
  EXPECT_EQ(hub->queued_chunk_requests(), kCap + 32);
  clock.step = std::chrono::milliseconds(20);
  serve();
  EXPECT_EQ(hub->queued_chunk_requests(), kCap + 31);
}

TEST_F(Serving, AnAnswerToAConnectionThatHasGoneIsDropped) {
  { auto gone = ask({1, 0, 0}); }
  serve();
  EXPECT_EQ(stats.chunks, 1u);
  EXPECT_EQ(hub->queued_chunk_requests(), 0u);
}

TEST_F(Serving, ASparseDomainsRequestIsAnsweredWithNothing) {
  world.set_sparse({"void"});
  FakePool pool;
  auto full = ask({0, 0, 0}, std::nullopt, "void");
  auto summary = ask({0, 0, 0}, 1, "void");
  serve(&pool);
  EXPECT_TRUE(pool.jobs.empty());
  EXPECT_FALSE(answer_of(full).has_value());
  EXPECT_FALSE(answer_of(summary).has_value());
}

TEST_F(Serving, ModsAResultNamesAsFaultedAreHandedToThePool) {
  FakePool pool;
  auto r = ask({1, 0, 0});
  serve(&pool);
  pool.finish(0, kServedStone);
  pool.ready.back().newly_faulted = {"m:bad"};
  serve(&pool);
  EXPECT_EQ(pool.faulted, (std::vector<std::string>{"m:bad"}));
  EXPECT_TRUE(answer_of(r).has_value());
}

}  // namespace
}  // namespace ostrel_server::handle
