/*
 * Checks the paths by which mods reach the server's fluid and blocks. Fluid calls go through a
 * Shared accessor, which works on the Ponds behind a PondsLock, and Ponds keeps one Fluidics per
 * domain name. Block edits go through Edits, which turns a block name into a material id and
 * offers a seed or a merge to the hub's queue. The last part builds the absorb, passable and
 * washing tables from block rules and asks a Wet view about them. Tests that look into the Ponds
 * directly must let go of their guard before the next accessor call, as both use the same lock.
 */
#include "fluid/ponds.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "fluid/edits.hpp"
#include "fluid/rules.hpp"
#include "support/chunks.hpp"
#include "support/test_world.hpp"

namespace ostrel_server::fluid {
namespace {

using ostrel_core::fluid::Registered;
namespace seed = transport::endpoint::seed;

// The id that m:water gets by being registered first in one_fluid(); changing the order there
// breaks this constant.
constexpr FluidId kPondWater = 1;

// Registers m:water before the old:oil placeholder, so they hold ids 1 and 2. The checks are
// EXPECT_ because the fatal ASSERT_ macros return without a value and can't be used in a function
// that returns one.
Fluids one_fluid() {
  Fluids f;
  Registered water;
  water.name = "m:water";
  EXPECT_TRUE(f.register_fluid(water).has_value());
  EXPECT_TRUE(f.register_placeholder("old:oil").has_value());
  return f;
}

std::shared_ptr<PondsLock> stores() { return std::make_shared<PondsLock>(Ponds(one_fluid(), AbsorbTable{})); }

// Poisons the lock the way a failing tick would: a failure unwinds through a held guard.
void poison(PondsLock& lock) {
  try {
    // The guard needs a name: an unnamed temporary would be released at the end of its own
    // statement, before the throw, and nothing would unwind through it.
    auto guard = lock.write();
    throw std::runtime_error("tick failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(FluidAccess, AReadMakesNoStateAndAWriteDoes) {
  auto lock = stores();
  Shared access(lock);
  EXPECT_EQ(access.fluid_at("overworld", {1, 2, 3}), Fluid{});
  // The guard is a temporary that lives to the end of this statement, so the lock is free again
  // for the next accessor call. An empty list shows that the read above did not create the
  // overworld.
  EXPECT_TRUE((*lock->write())->wet_domains().empty());

  EXPECT_TRUE(access.set_fluid_at("dun/a", {1, 2, 3}, Fluid::of(kPondWater, 12)));
  // The answer tells whether the cell changed, so writing the same state a second time gives
  // false.
  EXPECT_FALSE(access.set_fluid_at("dun/a", {1, 2, 3}, Fluid::of(kPondWater, 12)));
  EXPECT_EQ(access.fluid_at("dun/a", {1, 2, 3}), Fluid::of(kPondWater, 12));
  EXPECT_EQ(access.fluid_at("overworld", {1, 2, 3}), Fluid{});
  EXPECT_EQ((*lock->write())->wet_domains(), std::vector<std::string>{"dun/a"});

  EXPECT_EQ(access.fluid_id("m:water"), FluidId{1});
  EXPECT_EQ(access.fluid_id("old:oil"), FluidId{2});  // a placeholder keeps its id
  // Names are matched whole, with the part before the colon.
  EXPECT_EQ(access.fluid_id("water"), std::nullopt);
}

TEST(FluidAccess, NothingIsWrittenOutsideTheWorld) {
  auto lock = stores();
  Shared access(lock);
  for (const BlockPos at : {BlockPos{100000, 0, 0}, BlockPos{0, -60001, 0}, BlockPos{0, 0, 60000}}) {
    EXPECT_FALSE(access.set_fluid_at("overworld", at, Fluid::of(kPondWater, 12)));
    EXPECT_EQ(access.fluid_at("overworld", at), Fluid{});
  }
  EXPECT_TRUE((*lock->write())->wet_domains().empty());
  // The far corner cells are accepted: -60000 and 59999 are inside while -60001 and 60000 above
  // are not, so the lower bound is inclusive and the upper one exclusive.
  EXPECT_TRUE(access.set_fluid_at("overworld", {59999, -60000, 59999}, Fluid::of(kPondWater, 12)));
}

TEST(FluidAccess, APoisonedLockAnswersNothing) {
  auto lock = stores();
  Shared access(lock);
  // Fatal on failure, since a dry read after the poisoning proves something only if the cell held
  // fluid before.
  ASSERT_TRUE(access.set_fluid_at("overworld", {0, 0, 0}, Fluid::of(kPondWater, 3)));
  poison(*lock);
  EXPECT_EQ(access.fluid_at("overworld", {0, 0, 0}), Fluid{});
  EXPECT_FALSE(access.set_fluid_at("overworld", {0, 0, 0}, Fluid::of(kPondWater, 5)));
  EXPECT_EQ(access.fluid_id("m:water"), std::nullopt);
}

// Refused writes answer false, change nothing and are told once through their limit: into a
// chunk the world holds as damaged (that chunk's limit), and a pour into one more chunk not taken
// in while as many as may wait do (the backlog's limit); the waiting chunks still take pours.
TEST(FluidAccess, WritesIntoDamagedChunksAndPastTheWaitingChunksAreRefusedAndToldOnce) {
  auto lock = stores();
  const ostrel_core::clock::ManualClock clock;  // no window ends: later refusals stay counted
  auto damaged = std::make_shared<world::DamagedChunks>(clock);
  Shared access(lock, damaged, clock);
  damaged->insert("overworld", {0, 0, 0});
  test::plain_logs();
  test::LogLines logs;
  // Position {1, 2, 3} lies in damaged chunk {0, 0, 0}. Pours and clears together make twenty
  // refused calls, which must leave a single log line.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(access.set_fluid_at("overworld", {1, 2, 3}, Fluid::of(kPondWater, 12)));
    EXPECT_FALSE(access.set_fluid_at("overworld", {1, 2, 3}, Fluid{}));
  }
  EXPECT_EQ(access.fluid_at("overworld", {1, 2, 3}), Fluid{});
  EXPECT_TRUE((*lock->write())->wet_domains().empty());
  EXPECT_TRUE(access.set_fluid_at("other", {1, 2, 3}, Fluid::of(kPondWater, 12)));  // another domain
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::world: a mod's fluid write was refused: the chunk's stored data "
                 "could not be read, so it takes no writes until the data is repaired domain=\"overworld\""),
      1);
  EXPECT_EQ(logs.lines().size(), 1u);

  // Starts at 1 because chunk 0 is the damaged one. Each i names a new chunk in a grid 64 wide: i
  // = 65 gives block {16, 0, 16}, chunk {1, 0, 1}. The pour into "other" waits already, so with a
  // cap of 4096 the loop adds 4095 chunks and ends after i = 4095, chunk {63, 0, 63}.
  for (std::int32_t i = 1; (*lock->write())->waiting_pours() < kMaxWaitingPours; ++i) {
    ASSERT_TRUE(
        access.set_fluid_at("overworld", {16 * (i % 64), 0, 16 * (i / 64)}, Fluid::of(kPondWater, 1)));
  }
  for (int i = 0; i < 10; ++i) {
    // Chunk {-1, 0, 0} is outside the grid filled above, so each of these pours would need one
    // more waiting chunk.
    EXPECT_FALSE(access.set_fluid_at("overworld", {-16, 0, 0}, Fluid::of(kPondWater, 1)));
  }
  EXPECT_EQ(access.fluid_at("overworld", {-16, 0, 0}), Fluid{});
  // Block 17 is in chunk 1, which has waited since the first pass of the loop, so the pour adds
  // nothing to the count.
  EXPECT_TRUE(access.set_fluid_at("overworld", {17, 0, 0}, Fluid::of(kPondWater, 1)));  // a waiting chunk
  EXPECT_EQ(
      logs.count("WARN ostrel_server::fluid: a mod's pour into a chunk not yet taken in was refused: 4096 "
                 "such chunks wait already in the world"),
      1);
  EXPECT_EQ(logs.lines().size(), 2u);
}

// The cap on waiting pours holds for the world, every domain together: pouring over the
// overworld and two instances keeps at most kMaxWaitingPours waiting in all; a chunk waiting
// already still takes writes; a domain forgotten takes its waiting chunks out of the count.
TEST(FluidAccess, TheWaitingCapHoldsForEveryDomainTogether) {
  auto lock = stores();
  Shared access(lock);
  const std::array<const char*, 3> domains{"overworld", "cave/1", "cave/2"};
  std::size_t poured = 0;
  for (; (*lock->read())->waiting_pours() < kMaxWaitingPours; ++poured) {
    // Deals the pours out in turn: poured = 7 gives i = 2 and domain index 1, so chunk {2, 0, 0}
    // of cave/1. No chunk is poured into twice, which is why the number of pours must equal the
    // cap afterwards.
    const auto i = static_cast<std::int32_t>(poured / domains.size());
    ASSERT_TRUE(access.set_fluid_at(domains[poured % domains.size()], {16 * (i % 64), 0, 16 * (i / 64)},
                                    Fluid::of(kPondWater, 1)));
  }
  EXPECT_EQ(poured, kMaxWaitingPours);
  for (const char* d : domains) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(access.set_fluid_at(d, {-16, 0, 0}, Fluid::of(kPondWater, 1)));
    EXPECT_TRUE(access.set_fluid_at(d, {1, 1, 1}, Fluid::of(kPondWater, 1)));  // chunk 0 waits there
  }
  // A domain that had no fluid before gets no allowance of its own; its first chunk is refused as
  // well.
  EXPECT_FALSE(access.set_fluid_at("cave/3", {1, 1, 1}, Fluid::of(kPondWater, 1)));

  std::size_t in_cave_2 = 0;
  {
    // Held in its own block so that the count, the forgetting and the recount see one state, and
    // released before the accessor call below needs the lock.
    auto ponds = lock->write();
    in_cave_2 = (*ponds)->of("cave/2").waiting_count();
    EXPECT_TRUE((*ponds)->forget_domain("cave/2"));
    EXPECT_EQ((*ponds)->waiting_pours(), kMaxWaitingPours - in_cave_2);
  }
  EXPECT_GT(in_cave_2, 0u);
  EXPECT_TRUE(access.set_fluid_at("cave/3", {1, 1, 1}, Fluid::of(kPondWater, 1)));
  // The extra one is the chunk of cave/3 just poured into.
  EXPECT_EQ((*lock->read())->waiting_pours(), kMaxWaitingPours - in_cave_2 + 1);
}

TEST(Ponds, SharedListsAreSortedAndReachEveryDomain) {
  Ponds ponds(one_fluid(), AbsorbTable{});
  // Taken before the lists are set, while "nether" is made after them: the lists must reach both a
  // domain that exists and one made later. The reference must also stay valid while further
  // domains are added.
  Fluidics& before = ponds.of("overworld");
  ponds.set_passable({9, 3, 7, 3});
  ponds.set_washes_away({5, 1});
  // Sorted by value with the duplicate 3 kept: the lists are not reduced to distinct entries.
  const Materials passable{3, 3, 7, 9};
  EXPECT_EQ(ponds.passable(), passable);
  EXPECT_EQ(before.passable(), passable);
  EXPECT_EQ(before.washes_away(), (Materials{1, 5}));
  const Fluidics& after = ponds.of("nether");
  EXPECT_EQ(after.passable(), passable);
  EXPECT_EQ(after.washes_away(), (Materials{1, 5}));
  EXPECT_EQ(&ponds.of("overworld"), &before);  // made once
}

TEST(Ponds, TakeDirtyGoesByDomainNameThenChunk) {
  Ponds ponds(one_fluid(), AbsorbTable{});
  test::Chunks world;
  world.air({-1, 0, 0}, {1, 0, 0});
  for (const char* d : {"overworld", "b"}) {
    for (std::int32_t x = -1; x <= 1; ++x) ponds.of(d).chunk_loaded({x, 0, 0}, FluidLayer{}, world);
  }
  // Written in the reverse of the expected order, so insertion order can't pass the test. Block 20
  // is in chunk 1, and block -5 is in chunk -1, since division rounds down and not towards zero.
  ASSERT_TRUE(ponds.of("overworld").set({20, 0, 0}, Fluid::of(kPondWater, 2)));
  ASSERT_TRUE(ponds.of("overworld").set({-5, 0, 0}, Fluid::of(kPondWater, 2)));
  ASSERT_TRUE(ponds.of("b").set({3, 0, 0}, Fluid::of(kPondWater, 2)));
  const auto dirty = ponds.take_dirty();
  ASSERT_EQ(dirty.size(), 3u);
  EXPECT_EQ(dirty[0].domain, "b");
  EXPECT_EQ(dirty[1].domain, "overworld");
  EXPECT_EQ(dirty[1].pos, (ChunkPos{-1, 0, 0}));
  EXPECT_EQ(dirty[2].pos, (ChunkPos{1, 0, 0}));
  EXPECT_EQ(dirty[2].layer.wet(), 1u);
  // Taking the dirty chunks also clears their marks, so a second call without new writes returns
  // nothing.
  EXPECT_TRUE(ponds.take_dirty().empty());
}

TEST(Ponds, ADestroyedDomainsFluidIsDroppedAndANewOneStartsDry) {
  Ponds ponds(one_fluid(), AbsorbTable{});
  ASSERT_TRUE(ponds.of("dun/a").set({1, 1, 1}, Fluid::of(kPondWater, 27)));
  EXPECT_TRUE(ponds.forget_domain("dun/a"));
  // False the second time, as there is no longer anything to forget.
  EXPECT_FALSE(ponds.forget_domain("dun/a"));
  // find() only looks, whereas of() makes a missing domain; calling of() here would hide whether
  // the old one was gone.
  EXPECT_EQ(ponds.find("dun/a"), nullptr);
  EXPECT_TRUE(ponds.take_dirty().empty());  // nothing of it is saved over the deleted rows
  Fluidics& fresh = ponds.of("dun/a");
  EXPECT_EQ(fresh.at({1, 1, 1}), Fluid{});
  EXPECT_TRUE(fresh.solver().idle());
}

TEST(FluidAccessStress, ConcurrentReadsAndWritesKeepEveryWrite) {
  auto lock = stores();
  constexpr int kThreads = 4;
  constexpr int kWrites = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the lock is captured
    // by reference, so the threads must be joined before it goes out of scope.
    threads.emplace_back([&, t] {
      Shared access(lock);
      for (int i = 0; i < kWrites; ++i) {
        // Threads sharing a domain differ in y (0 and 40 in "b", 20 and 60 in "a"), so no two
        // write the same cell. Each covers x from 0 to 399, which is 25 chunks, or 100 in all:
        // well below the waiting cap, so no write is refused for it.
        const BlockPos p{i, t * 20, 0};
        // Volumes run from 1 to 27 and are never 0, so each write changes a dry cell and must
        // answer true.
        const Fluid state = Fluid::of(kPondWater, static_cast<std::uint8_t>(1 + i % 27));
        EXPECT_TRUE(access.set_fluid_at(t % 2 ? "a" : "b", p, state));
        EXPECT_EQ(access.fluid_at(t % 2 ? "a" : "b", p), state);  // nobody else writes it
        EXPECT_EQ(access.fluid_id("m:water"), FluidId{1});
      }
    });
  }
  threads.emplace_back([&] {  // the tick: takes what was written
    for (int i = 0; i < 200; ++i) {
      auto ponds = lock->write();
      // A fatal check in a lambda leaves only the lambda, so this ends the thread's work and not
      // the test.
      ASSERT_TRUE(ponds);
      (*ponds)->take_dirty();
    }
  });
  for (auto& th : threads) th.join();
  Shared access(lock);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(access.fluid_at(t % 2 ? "a" : "b", {i, t * 20, 0}),
                Fluid::of(kPondWater, static_cast<std::uint8_t>(1 + i % 27)));
    }
  }
}

// The hub's edit queue as the writer sees it: records what it was offered and answers as told.
class Queue final : public plans::EditQueue {
 public:
  plans::Queued answer = plans::Queued::Queued;
  std::vector<std::pair<std::string, transport::endpoint::Seed>> seeds;
  std::vector<std::tuple<std::string, BlockPos, MaterialId, std::uint32_t>> merges;

  // Records the edit before answering, so an edit that is refused by answer still lands in the
  // list. The domain is copied into a string because a view may not outlive the call.
  plans::Queued queue_seed(std::string_view domain, const transport::endpoint::Seed& s) override {
    seeds.emplace_back(std::string(domain), s);
    return answer;
  }
  plans::Queued queue_merge(std::string_view domain, BlockPos pos, MaterialId m,
                            std::uint32_t mask) override {
    merges.emplace_back(std::string(domain), pos, m, mask);
    return answer;
  }
  bool is_whole(MaterialId) const override { return false; }
};

TEST(Edits, QueueByBlockNameAndAnswerWhetherTheHubQueued) {
  auto queue = std::make_shared<Queue>();
  // Stands for the registered blocks, name to material id; the expected seeds and merge below
  // carry 4 and 5 and not the names.
  Edits edits(queue, {{"m:stone", 4}, {"m:slab", 5}});
  EXPECT_TRUE(edits.set_block("overworld", {1, 2, 3}, "m:stone"));
  EXPECT_TRUE(edits.set_partial("dun/a", {4, 5, 6}, "m:slab", 0x1FF));
  EXPECT_TRUE(edits.merge_partial("overworld", {7, 8, 9}, "m:slab", 0x7));
  ASSERT_EQ(queue->seeds.size(), 2u);
  EXPECT_EQ(queue->seeds[0].first, "overworld");
  EXPECT_EQ(queue->seeds[0].second, transport::endpoint::Seed(seed::Whole{4, {1, 2, 3}}));
  EXPECT_EQ(queue->seeds[1].first, "dun/a");
  EXPECT_EQ(queue->seeds[1].second, transport::endpoint::Seed(seed::Masked{5, {4, 5, 6}, 0x1FF}));
  ASSERT_EQ(queue->merges.size(), 1u);
  EXPECT_EQ(queue->merges[0],
            std::make_tuple(std::string("overworld"), BlockPos{7, 8, 9}, MaterialId{5}, 0x7u));

  // The writer's caller learns only true or false, so a full queue and a refusal look the same to
  // it.
  for (auto refusal : {plans::Queued::Full, plans::Queued::Refused}) {
    queue->answer = refusal;
    EXPECT_FALSE(edits.set_block("overworld", {0, 0, 0}, "m:stone"));
    EXPECT_FALSE(edits.set_partial("overworld", {0, 0, 0}, "m:slab", 1));
    EXPECT_FALSE(edits.merge_partial("overworld", {0, 0, 0}, "m:slab", 1));
  }
}

// A write into a chunk the world holds as damaged queues nothing and answers false, told once;
// the chunk's neighbours take writes as ever.
TEST(Edits, AWriteIntoADamagedChunkIsRefusedAndToldOnce) {
  auto queue = std::make_shared<Queue>();
  const ostrel_core::clock::ManualClock clock;  // no window ends: later refusals stay counted
  auto damaged = std::make_shared<world::DamagedChunks>(clock);
  damaged->insert("overworld", {0, 0, 0});
  Edits edits(queue, {{"m:stone", 4}, {"m:slab", 5}}, damaged);
  test::plain_logs();
  test::LogLines logs;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(edits.set_block("overworld", {1, 2, 3}, "m:stone"));
    // Cells {15, 15, 15} and {0, 0, 0} are opposite corners of the damaged chunk, and x = 16 below
    // is the first cell past it.
    EXPECT_FALSE(edits.set_partial("overworld", {15, 15, 15}, "m:slab", 0x1FF));
    EXPECT_FALSE(edits.merge_partial("overworld", {0, 0, 0}, "m:slab", 0x7));
  }
  EXPECT_TRUE(queue->seeds.empty());
  EXPECT_TRUE(queue->merges.empty());
  EXPECT_TRUE(edits.set_block("overworld", {16, 2, 3}, "m:stone"));
  EXPECT_TRUE(edits.set_block("dun/a", {1, 2, 3}, "m:stone"));
  EXPECT_EQ(queue->seeds.size(), 2u);
  // Thirty refusals through three different calls share one limit, so they give one line between
  // them.
  EXPECT_EQ(logs.count("ERROR ostrel_server::world: a mod's block write was refused: "), 1);
  EXPECT_EQ(logs.lines().size(), 1u);
  // Once the chunk leaves the damaged set, the same Edits accepts writes to it again; it looks at
  // the shared set on each call and keeps no answer of its own.
  damaged->erase("overworld", {0, 0, 0}, "reading the chunk");  // read again, whole
  EXPECT_TRUE(edits.set_block("overworld", {1, 2, 3}, "m:stone"));
}

TEST(Edits, EngineAirClearsThoughNoModRegisteredIt) {
  auto queue = std::make_shared<Queue>();
  // The table holds no engine:air, yet it must resolve to material 0 in all three calls.
  Edits edits(queue, {{"m:stone", 4}});
  EXPECT_TRUE(edits.set_block("overworld", {1, 2, 3}, "engine:air"));
  EXPECT_TRUE(edits.set_partial("overworld", {1, 2, 3}, "engine:air", 0x7));
  EXPECT_TRUE(edits.merge_partial("overworld", {1, 2, 3}, "engine:air", 0x7));
  ASSERT_EQ(queue->seeds.size(), 2u);
  EXPECT_EQ(queue->seeds[0].second, transport::endpoint::Seed(seed::Whole{0, {1, 2, 3}}));
  EXPECT_EQ(queue->seeds[1].second, transport::endpoint::Seed(seed::Masked{0, {1, 2, 3}, 0x7}));
  ASSERT_EQ(queue->merges.size(), 1u);
  EXPECT_EQ(std::get<2>(queue->merges[0]), MaterialId{0});
  // The engine: prefix is not enough by itself: another unknown name under it is still refused.
  EXPECT_FALSE(edits.set_block("overworld", {1, 2, 3}, "engine:unknown"));
}

TEST(Edits, AnUnknownBlockQueuesNothingAndSaysSoAtDebugLevel) {
  auto queue = std::make_shared<Queue>();
  Edits edits(queue, {{"m:stone", 4}});
  ostrel_core::log::Options options;
  options.filter = *ostrel_core::log::Filter::parse("debug");
  options.colour = false;
  ostrel_core::log::install(options);
  test::LogLines lines;
  EXPECT_FALSE(edits.set_block("overworld", {0, 0, 0}, "m:Stone"));  // matched exactly
  EXPECT_FALSE(edits.set_partial("overworld", {0, 0, 0}, "m:nope", 1));
  EXPECT_FALSE(edits.merge_partial("overworld", {0, 0, 0}, "", 1));
  // Puts the default options back before the fatal check below, which could return early and leave
  // debug logging on for later tests.
  ostrel_core::log::install(ostrel_core::log::Options{});
  EXPECT_TRUE(queue->seeds.empty());
  EXPECT_TRUE(queue->merges.empty());
  // One line for each of the three calls: these messages are not limited to the first.
  ASSERT_EQ(lines.lines().size(), 3u);
  EXPECT_NE(
      lines.lines()[0].find("DEBUG ostrel_server::fluid: a mod asked to place a block nothing registered"),
      std::string::npos);
  EXPECT_NE(lines.lines()[0].find("block=\"m:Stone\""), std::string::npos);
}

TEST(FluidRules, TablesFromTheBlockRules) {
  ostrel_core::material::Registry materials;
  for (const char* name : {"m:sponge", "m:wet_sponge", "m:grass", "m:moss", "m:reed"}) {
    ASSERT_TRUE(materials.register_material(name).has_value());
  }
  std::vector<BlockRules> rules(6);
  rules[0].block = "m:sponge";
  rules[0].absorbs = {std::string("m:water"), std::string("m:wet_sponge"), 4};
  rules[1].block = "m:moss";
  rules[1].absorbs = {std::string("m:nothing"), std::nullopt, 2};  // names a fluid nobody registered
  rules[2].block = "m:grass";
  rules[2].absorbs = {std::nullopt, std::string("m:unknown_block"), 1};
  rules[2].washes_away = true;
  rules[3].block = "m:reed";
  rules[3].absorbs = {std::nullopt, std::nullopt, 0};  // no rate: no rule
  rules[3].passable = true;
  rules[3].washes_away = true;
  // No material of this name is registered, so the rule has no id to be filed under and must
  // vanish from the absorb and passable tables.
  rules[4].block = "m:unregistered";
  rules[4].absorbs = {std::nullopt, std::nullopt, 9};
  rules[4].passable = true;
  // Rules of one block add up: this one makes grass passable without undoing the absorb rule or
  // the washing flag from rules[2].
  rules[5].block = "m:grass";  // a second rule of one block
  rules[5].passable = true;

  const auto table = absorb_table(rules, materials, one_fluid());
  const MaterialId sponge = *materials.id_of("m:sponge"), moss = *materials.id_of("m:moss"),
                   grass = *materials.id_of("m:grass"), reed = *materials.id_of("m:reed");
  // Guards the indexing below: a table that ended earlier would be read past its end.
  ASSERT_GT(table.size(), std::size_t{moss});
  EXPECT_EQ(table[sponge],
            (ostrel_core::fluid::solver::AbsorbRule{materials.id_of("m:wet_sponge"), 4, kPondWater}));
  // An unregistered fluid name becomes id 0, not nullopt. Nullopt is what grass has below, from a
  // rule that names no fluid, so mixing them up would turn a misspelt name into a rule without a
  // fluid limit.
  EXPECT_EQ(table[moss], (ostrel_core::fluid::solver::AbsorbRule{std::nullopt, 2, FluidId{0}}));
  EXPECT_EQ(table[grass], (ostrel_core::fluid::solver::AbsorbRule{std::nullopt, 1, std::nullopt}));
  // The table may end before reed's id or hold an empty entry there; both mean that there is no
  // rule.
  EXPECT_TRUE(reed >= table.size() || !table[reed].has_value());
  // In id order and not rule order: reed is passable by rules[3] and grass only by rules[5], yet
  // grass comes first.
  EXPECT_EQ(passable_materials(rules, materials), (Materials{grass, reed}));
  EXPECT_EQ(washing_materials(rules, materials), (Materials{grass, reed}));

  // The moss rule names no fluid anyone has: it absorbs nothing, whatever flows by.
  test::Chunks world;
  world.set({0, 0, 0}, ostrel_core::block::BlockValue::whole(moss));
  world.set({1, 0, 0}, ostrel_core::block::BlockValue::whole(sponge));
  Layers layers;
  const Materials none;
  Wet wet(layers, table, none, none, world);
  // Starts at 0 on purpose: even asking with the very id stored in moss's rule must give no
  // absorbency.
  for (FluidId f = 0; f <= 15; ++f) EXPECT_EQ(wet.absorbency({0, 0, 0}, f), 0u) << int{f};
  EXPECT_EQ(wet.absorbency({1, 0, 0}, kPondWater), 4u);
  // The sponge's rule names m:water, so another fluid id gets nothing from it.
  EXPECT_EQ(wet.absorbency({1, 0, 0}, 2), 0u);
}

}  // namespace
}  // namespace ostrel_server::fluid
