// The world's log checkpointed on a thread of its own: the file takes the log's pages while the
// world's own commits no longer checkpoint, the close still closes cleanly, and a writer beside
// the thread loses nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/stone_chunks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::world {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::StoneChunks;

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// Generates and saves `count` chunks in a row of x from `from`.
void write_chunks(World& w, int from, int count) {
  StoneChunks src;
  for (int x = from; x < from + count; ++x) {
    ASSERT_TRUE(w.chunk("overworld", ChunkPos{x, 0, 0}, src).has_value());
    if ((x - from) % 16 == 15) (void)w.save_dirty_within(std::chrono::seconds(10));
  }
  (void)w.save_dirty_within(std::chrono::seconds(10));
}

TEST(WorldCheckpointer, TheFileTakesTheLogWithoutTheWritersCheckpointsAndTheCloseStaysClean) {
  ostrel_core::test::TempDir dir;
  const fs::path file = dir.path() / "world.sqlite";
  {
    auto w = test::open_test_world(dir.path(), {"test:stone"});
    w.checkpoint_in_background(10ms);
    const std::uintmax_t before = size_of(file);
    write_chunks(w, 0, 200);
    ASSERT_EQ(test::chunk_rows(w, "overworld"), 200);
    // The writer's own checkpoints wait for a log far larger than these chunks: only the
    // thread grows the file.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (size_of(file) <= before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_GT(size_of(file), before);
    write_chunks(w, 200, 20);
    ASSERT_TRUE(World::close(std::move(w)).has_value());
  }
  auto again = test::open_test_world(dir.path(), {"test:stone"});
  EXPECT_EQ(test::chunk_rows(again, "overworld"), 220);
}

// The thread checkpoints every millisecond while the simulation's connection writes batch after
// batch and reads them back: no write is refused or lost, and the close leaves every row stored.
TEST(WorldCheckpointerStress, AWriterBesideTheThreadLosesNothing) {
  ostrel_core::test::TempDir dir;
  {
    auto w = test::open_test_world(dir.path(), {"test:stone"});
    w.checkpoint_in_background(1ms);
    for (int round = 0; round < 20; ++round) {
      write_chunks(w, round * 25, 25);
      ASSERT_EQ(test::chunk_rows(w, "overworld"), (round + 1) * 25);
    }
    ASSERT_TRUE(World::close(std::move(w)).has_value());
  }
  auto again = test::open_test_world(dir.path(), {"test:stone"});
  EXPECT_EQ(test::chunk_rows(again, "overworld"), 500);
}

}  // namespace
}  // namespace ostrel_server::world
