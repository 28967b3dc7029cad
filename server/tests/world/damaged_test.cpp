/*
 * Tests a set of chunks, keyed by domain and position, whose stored data could not be read.
 * Marking a chunk makes refusals for it return true, and those refusals share one log limit per
 * chunk with reported read failures, so repeats are counted instead of written. Erasing the mark
 * ends the refusals and logs the count. The second test runs marking and clearing against
 * concurrent queries.
 */
#include "world/damaged.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_world.hpp"

namespace ostrel_server::world {
namespace {

using ostrel_core::coords::ChunkPos;

TEST(DamagedChunks, HeldByDomainAndChunkEachRefusalToldOnceThroughItsChunksLimit) {
  // Nothing advances this clock, so no time passes for the log limit and the repeats below stay
  // counted.
  const ostrel_core::clock::ManualClock clock;
  DamagedChunks damaged(clock);
  damaged.insert("overworld", {1, 2, 3});
  damaged.insert("overworld", {1, 2, 3});  // once
  damaged.insert("dun/a", {1, 2, 3});
  EXPECT_EQ(damaged.size(), 2u);
  EXPECT_TRUE(damaged.contains("overworld", {1, 2, 3}));
  EXPECT_FALSE(damaged.contains("overworld", {1, 2, 4}));
  EXPECT_FALSE(damaged.contains("dun/b", {1, 2, 3}));

  test::plain_logs();
  test::LogLines logs;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(damaged.refuse("overworld", {1, 2, 3}, "a write was refused"));
    // An unmarked neighbour is not refused and adds no line, which the total of two lines below
    // confirms.
    EXPECT_FALSE(damaged.refuse("overworld", {0, 2, 3}, "a write was refused"));
  }
  EXPECT_TRUE(damaged.refuse("dun/a", {1, 2, 3}, "a write was refused"));
  EXPECT_EQ(
      logs.count("ERROR ostrel_server::world: a write was refused: the chunk's stored data could not be "
                 "read, so it takes no writes until the data is repaired domain=\"overworld\" "
                 "pos=ChunkPos { x: 1, y: 2, z: 3 }"),
      1);
  EXPECT_EQ(logs.count("domain=\"dun/a\""), 1);
  EXPECT_EQ(logs.lines().size(), 2u);

  // The damage itself goes through the same limit: counted, not written again.
  damaged.failed("overworld", {1, 2, 3}, ostrel_core::log::Level::Error, "ostrel_server::world",
                 "a chunk's stored data could not be read");
  EXPECT_EQ(logs.lines().size(), 2u);
  damaged.erase("overworld", {1, 2, 3}, "reading the chunk");
  // 20 refusals in the loop plus the one reported failure make 21; the dun/a refusal counts under
  // its own chunk.
  EXPECT_EQ(logs.count("INFO ostrel_server::world: reading the chunk works again after 21 failures"), 1);
  EXPECT_FALSE(damaged.refuse("overworld", {1, 2, 3}, "a write was refused"));
  damaged.erase_domain("dun/a");
  EXPECT_EQ(damaged.size(), 0u);
}

// The world's set, met by the tick's loads on one thread and by scripts' writers on others.
TEST(DamagedChunksStress, LoadsMarkAndClearWhileWritersAsk) {
  DamagedChunks damaged;
  test::plain_logs();
  test::LogLines logs;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> refused{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      while (!stop.load()) {
        for (std::int32_t x = 0; x < 16; ++x) {
          // Threads with even and odd t take opposite domains for the same x, so both domains are
          // queried at every position.
          const std::string domain = (x + t) % 2 == 0 ? "overworld" : "dun/a";
          if (damaged.refuse(domain, {x, 0, 0}, "a write was refused")) ++refused;
          (void)damaged.contains(domain, {x, 0, 0});
        }
      }
    });
  }
  // At least 2000 rounds, and on until a writer has met a marked chunk: on two busy processors
  // the writers may not have run at all in the first 2000.
  for (int round = 0; round < 2000 || refused.load() == 0; ++round) {
    const std::int32_t x = round % 16;
    damaged.insert("overworld", {x, 0, 0});
    damaged.insert("dun/a", {x, 0, 0});
    // 3 shares no factor with 16, so over 48 rounds each x is erased once.
    if (round % 3 == 0) damaged.erase("overworld", {x, 0, 0}, "reading the chunk");
    if (round % 97 == 0) damaged.erase_domain("dun/a");
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(refused.load(), 0u);
  // 16 positions in two domains allow at most 32 marks, however the inserts and erases fell.
  EXPECT_LE(damaged.size(), 32u);
  for (std::int32_t x = 0; x < 16; ++x) damaged.insert("overworld", {x, 0, 0});
  for (std::int32_t x = 0; x < 16; ++x) EXPECT_TRUE(damaged.contains("overworld", {x, 0, 0}));
}

}  // namespace
}  // namespace ostrel_server::world
