// A world whose stored chunk rows near the spawn were damaged, played by a client of the built
// `server` program: every chunk of the player's view arrives (the damaged ones as air stand-ins),
// each damaged chunk is named once, and the damaged rows are byte for byte as they were after
// the server stopped. An undamaged copy of the same world is joined too, and both times are
// printed for comparison; the test asserts completion, not speed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "persist/sqlite.hpp"
#include "support/damage.hpp"
#include "support/ed25519.hpp"
#include "support/game_client.hpp"
#include "support/program.hpp"
#include "support/run.hpp"
#include "support/running.hpp"
#include "support/server_address.hpp"

namespace ostrel_server::test {
namespace {

namespace fs = std::filesystem;
using ostrel_core::coords::ChunkPos;
using ostrel_core::test::TestKey;
using ::testing::HasSubstr;
using Client = std::shared_ptr<GameClient>;
using Rows = std::map<ChunkPos, std::vector<std::uint8_t>>;

constexpr std::chrono::seconds kDamagedWait = kPatience;
// View distance 4 and vertical 1: 49 columns (dx^2 + dz^2 <= 16), three chunks high.
constexpr int kDamagedView = 4;
constexpr std::size_t kDamagedViewChunks = 49 * 3;
constexpr std::size_t kDamagedRows = 90;

std::vector<ChunkPos> view_around(ChunkPos c) {
  std::vector<ChunkPos> out;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -kDamagedView; dx <= kDamagedView; ++dx) {
      for (int dz = -kDamagedView; dz <= kDamagedView; ++dz) {
        if (dx * dx + dz * dz <= kDamagedView * kDamagedView) out.push_back({c.x + dx, c.y + dy, c.z + dz});
      }
    }
  }
  return out;
}

std::string chunk_where(ChunkPos p) {
  return " WHERE domain = 'overworld' AND x = " + std::to_string(p.x) + " AND y = " + std::to_string(p.y) +
         " AND z = " + std::to_string(p.z);
}

class DamagedWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ostrel_damaged_world_" + std::to_string(getpid()));
    fs::remove_all(root_);
    for (const char* d : {"damaged", "intact"}) {
      fs::create_directories(root_ / d);
      std::ofstream(root_ / d / "server.toml")
          << "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\nseed = 7\nmax_players = 8\n"
          << "mods_path = \"" << OSTREL_SOURCE_DIR << "/examples/mods\"\n"
          << "view_distance = " << kDamagedView << "\nvertical_view_distance = 1\n";
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts the server in `dir`, joins one player and waits until it holds its whole view; the
  // time that took, or none. The client is kept in `client`.
  std::optional<std::chrono::milliseconds> join_and_fill(Program& server, Client& client) {
    const Running running = wait_running(server);
    const auto t0 = std::chrono::steady_clock::now();
    auto c = run_sync(
        io_, GameClient::join(io_.get_executor(), endpoint_of(running.local_addr),
                              fingerprint_of(running.fingerprint), TestKey::from_seed(1), "ada", {}));
    if (!c) {
      ADD_FAILURE() << c.error() << "\n" << server.out();
      return std::nullopt;
    }
    client = *c;
    const bool full = eventually(
        io_, [&] { return client->held_chunks >= kDamagedViewChunks || !client->open(); }, kDamagedWait);
    if (!full || !client->open()) {
      ADD_FAILURE() << "held " << client->held_chunks << " of " << kDamagedViewChunks << " chunks"
                    << (client->ended ? "; ended: " + *client->ended : std::string());
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  void stop(Program& server) {
    server.send(SIGTERM);
    const auto stopped = server.finish();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out;
  }

  fs::path root_;
  asio::io_context io_;
};

TEST_F(DamagedWorld, NinetyDamagedRowsNearTheSpawnStallNoOneAndStayAsTheyAre) {
  // ---- 1. A world made by a first run: the view around the spawn is stored. ----
  const fs::path damaged_dir = root_ / "damaged";
  ChunkPos centre{};
  {
    Program server({"--config", "server.toml"}, damaged_dir);
    Client c;
    ASSERT_TRUE(join_and_fill(server, c).has_value());
    centre = c->accepted->spawn.chunk();
    c->leave();
    stop(server);
  }
  fs::copy(damaged_dir / "world", root_ / "intact" / "world", fs::copy_options::recursive);

  // ---- 2. The 90 stored view chunks nearest the spawn damaged, three ways in turn. ----
  std::vector<ChunkPos> view = view_around(centre);
  std::sort(view.begin(), view.end(), [&](ChunkPos a, ChunkPos b) {
    const auto ra = stream_rank({a.x - centre.x, a.y - centre.y, a.z - centre.z});
    const auto rb = stream_rank({b.x - centre.x, b.y - centre.y, b.z - centre.z});
    return ra != rb ? ra < rb : a < b;
  });
  Rows damaged;
  {
    auto db = ostrel_core::persist::sqlite::Connection::open(damaged_dir / "world" / "world.sqlite");
    ASSERT_TRUE(db.has_value());
    for (const ChunkPos p : view) {
      if (damaged.size() == kDamagedRows) break;
      auto good = blob_of(*db, "SELECT data FROM chunks" + chunk_where(p));
      if (!good) continue;
      const auto bad =
          harmed(*good, kEveryHarm[damaged.size() % 3], 2, static_cast<std::uint32_t>(damaged.size()));
      ASSERT_TRUE(set_blob(*db, "UPDATE chunks SET data = ?1" + chunk_where(p), bad));
      damaged.emplace(p, bad);
    }
  }
  ASSERT_EQ(damaged.size(), kDamagedRows);

  // ---- 3. The damaged world: the whole view arrives; each damaged chunk is named once. ----
  std::optional<std::chrono::milliseconds> damaged_time;
  {
    Program server({"--config", "server.toml"}, damaged_dir);
    Client c;
    damaged_time = join_and_fill(server, c);
    ASSERT_TRUE(damaged_time.has_value()) << server.out();
    const std::set<ChunkPos> want(view.begin(), view.end());
    std::set<ChunkPos> got;
    for (const auto& [p, solid] : c->held()) got.insert(p);
    EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end()));
    for (const auto& [p, bytes] : damaged)
      EXPECT_FALSE(c->holds_non_air(p)) << "damaged chunk not a stand-in";
    std::size_t solid = 0;
    for (const ChunkPos p : view) solid += damaged.contains(p) ? 0 : (c->holds_non_air(p) ? 1 : 0);
    EXPECT_GT(solid, 0u);  // readable ground arrived as stored
    c->leave();
    stop(server);
    const auto lines = lines_of(server.out());
    std::size_t named = 0;
    // The first line of each; repeats, if any, are counted on lines of their own.
    for (const auto& l : lines) {
      named += l.find("a chunk's stored data could not be read") != std::string::npos &&
               l.find("more times in the last") == std::string::npos;
    }
    EXPECT_EQ(named, kDamagedRows) << server.out();
    for (const auto& l : lines) {
      EXPECT_THAT(l, ::testing::Not(HasSubstr("could not reload a chunk a body met")));
      EXPECT_THAT(l, ::testing::Not(HasSubstr("\\n  caused by")));
    }
  }

  // ---- 4. The rows after the restart's stop: byte for byte. ----
  {
    auto db =
        ostrel_core::persist::sqlite::Connection::open_read_only(damaged_dir / "world" / "world.sqlite");
    ASSERT_TRUE(db.has_value());
    for (const auto& [p, bytes] : damaged)
      EXPECT_EQ(blob_of(*db, "SELECT data FROM chunks" + chunk_where(p)), bytes);
  }

  // ---- 5. The undamaged copy, for the time it takes. ----
  {
    Program server({"--config", "server.toml"}, root_ / "intact");
    Client c;
    const auto intact_time = join_and_fill(server, c);
    ASSERT_TRUE(intact_time.has_value()) << server.out();
    std::printf("whole view of %zu chunks: damaged world %lld ms, undamaged copy %lld ms\n",
                kDamagedViewChunks, static_cast<long long>(damaged_time->count()),
                static_cast<long long>(intact_time->count()));
    c->leave();
    stop(server);
  }
}

}  // namespace
}  // namespace ostrel_server::test
