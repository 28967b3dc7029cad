// The whole server end to end: the built `server` program on loopback with a temporary world and
// the example mods, driven by players over real QUIC with Ed25519 logins and by an operator on the
// console. Two players join and see terrain, one builds while the other watches, the chat and the
// console answer, a stop keeps the world and the inventories, a kill loses nothing saved, and
// clients sending bad bytes are turned away without the players noticing.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "identity/identity.hpp"
#include "persist/idmap.hpp"
#include "persist/records/codec.hpp"
#include "persist/sqlite.hpp"
#include "proto/codec.hpp"
#include "support/ed25519.hpp"
#include "support/game_client.hpp"
#include "support/program.hpp"
#include "support/run.hpp"
#include "support/running.hpp"

namespace ostrel_server::test {
namespace {

namespace fs = std::filesystem;
namespace proto = ostrel_core::proto;
namespace cm = proto::client;
namespace sm = proto::server;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::ChunkPos;
using ostrel_core::coords::SubNodePos;
using ostrel_core::test::TestKey;
using ::testing::HasSubstr;
using Client = std::shared_ptr<GameClient>;

constexpr const char* kConsoleToken = "end-to-end-console-token";
constexpr std::chrono::seconds kGameWait = kPatience;  // what a condition of the game may take

// The example world: near the spawn, block (0, 1, 0), a meadow whose grass lies at height 0
// over dirt and stone, air above, no structure within six blocks. Dug grass gives dirt; lit dirt
// under air may turn to grass later, so a placed block is checked by its material only at once.
// With view distance 2 and vertical 1, a player is sent the chunks of 13 columns, three high,
// around the spawn chunk.
constexpr std::size_t kViewChunks = 13 * 3;

// Blocks within reach of a player at the spawn, none where a body stands.
constexpr BlockPos kDigs[] = {{2, 0, 2}, {2, 0, -2}, {-2, 0, 2}, {3, 0, 0}, {0, 0, 3}};
constexpr BlockPos kPlaces[] = {{-2, 1, -2}, {0, 1, -3}, {-3, 1, 0}};

SubNodePos middle(BlockPos b) { return b.sub_node({1, 1, 1}); }

std::vector<SubNodePos> cells_of(BlockPos b) {
  std::vector<SubNodePos> out;
  for (std::uint8_t c = 0; c < 27; ++c)
    out.push_back(b.sub_node({static_cast<std::uint8_t>(c % 3), static_cast<std::uint8_t>(c / 3 % 3),
                              static_cast<std::uint8_t>(c / 9)}));
  return out;
}

// How many cells of `b` hold `material` as `c` knows them; -1 while its chunk has not arrived.
// A negative `material` counts the cells that hold anything.
int count_in(const GameClient& c, BlockPos b, int material) {
  int n = 0;
  for (const auto& at : cells_of(b)) {
    const auto m = c.cell(at);
    if (!m) return -1;
    n += (material < 0 ? *m != 0 : *m == material) ? 1 : 0;
  }
  return n;
}
constexpr int kFilled = -1;

// What the server told `c` in chat, and where its body is: why an action did nothing.
std::string told(const GameClient& c) {
  std::string out;
  for (const auto& l : c.chat) out += "\n  told: " + l.text;
  const auto p = c.position();
  return out + "\n  body at cells " + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " +
         std::to_string(p[2]);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel_end_to_end_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    console_ = free_port(SOCK_STREAM);
    std::ofstream(dir_ / "server.toml")
        << "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\nseed = 7\nmax_players = 8\n"
        << "mods_path = \"" << OSTREL_SOURCE_DIR << "/examples/mods\"\n"
        << "view_distance = 2\nvertical_view_distance = 1\n"
        << "[rcon]\nbind_addr = \"127.0.0.1:" << console_ << "\"\ntoken = \"" << kConsoleToken << "\"\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Program> start() {
    auto p = std::make_unique<Program>(std::vector<std::string>{"--config", "server.toml"}, dir_);
    running_ = wait_running(*p);
    return p;
  }

  Client join(std::uint8_t seed, const std::string& name) {
    auto c = run_sync(
        io_, GameClient::join(io_.get_executor(), endpoint_of(running_.local_addr),
                              fingerprint_of(running_.fingerprint), TestKey::from_seed(seed), name, {}));
    if (!c) {
      ADD_FAILURE() << name << ": " << c.error();
      return nullptr;
    }
    return *c;
  }

  void send(GameClient& c, proto::ClientMessage m) {
    auto r = run_sync(io_, c.send(std::move(m)));
    EXPECT_TRUE(r.has_value()) << r.error();
  }

  template <class F>
  bool wait_until(F cond) {
    return eventually(io_, cond, kGameWait);
  }

  std::string console(const std::string& lines) {
    return console_talk(console_, "auth " + std::string(kConsoleToken) + "\n" + lines);
  }

  // Digs `b` whole as `c`; the cells that became air as `watcher` sees them.
  int dig(GameClient& c, const GameClient& watcher, BlockPos b);
  // Places 27 units of `material` into `b` as `c`; the cells `watcher` sees filled with it.
  int place(GameClient& c, const GameClient& watcher, BlockPos b, std::uint16_t material);

  // Clients that send bad bytes, each turned away.
  void bad_clients();
  // The world's stored copy of the chunk holding `b`, read beside the running server.
  std::optional<ostrel_core::chunk::Chunk> stored_chunk(BlockPos b);
  // The stored record of `c`'s player, read beside the running server; empty without a row.
  std::vector<std::uint8_t> stored_player(const GameClient& c);

  fs::path dir_;
  std::uint16_t console_ = 0;
  Running running_;
  asio::io_context io_;
};

int EndToEnd::dig(GameClient& c, const GameClient& watcher, BlockPos b) {
  send(c, cm::StartDig{middle(b)});
  EXPECT_TRUE(wait_until([&] { return count_in(watcher, b, 0) == 27; }))
      << "block " << b.x << "," << b.y << "," << b.z << " air cells: " << count_in(watcher, b, 0) << told(c);
  return count_in(watcher, b, 0);
}

int EndToEnd::place(GameClient& c, const GameClient& watcher, BlockPos b, std::uint16_t material) {
  send(c, cm::Place{.target = middle(b), .material = material, .occupancy = proto::kFullMask});
  EXPECT_TRUE(wait_until([&] { return count_in(watcher, b, material) == 27; }))
      << "block " << b.x << "," << b.y << "," << b.z << " filled cells: " << count_in(watcher, b, material)
      << told(c);
  return count_in(watcher, b, material);
}

// Reads until the server's Disconnect or the stream's end; what the Disconnect said, or "closed".
asio::awaitable<std::string> turned_away(LoginClient& c) {
  for (int i = 0; i < 50; ++i) {
    auto m = co_await c.receive();
    if (!m) co_return "closed";
    if (const auto* d = std::get_if<sm::Disconnect>(&*m)) co_return disconnect_text(*d);
  }
  co_return "still open";
}

void EndToEnd::bad_clients() {
  const auto server = endpoint_of(running_.local_addr);
  const auto fingerprint = fingerprint_of(running_.fingerprint);
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(64);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  noise[0] = 0x7F;  // no message has this index
  std::vector<std::uint8_t> noise_frame = {0, 0, 0, static_cast<std::uint8_t>(noise.size())};
  noise_frame.insert(noise_frame.end(), noise.begin(), noise.end());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;  // bytes written as they are; empty: a login with a bad signature
    std::string want;
  };
  const std::uint32_t over = proto::kMaxMessageBytes + 1;
  const Case cases[] = {
      {"oversized_frame",
       {static_cast<std::uint8_t>(over >> 24), static_cast<std::uint8_t>(over >> 16),
        static_cast<std::uint8_t>(over >> 8), static_cast<std::uint8_t>(over)},
       "violation: peer declared a 1048577-byte message, over the 1048576-byte limit"},
      {"empty_frame", {0, 0, 0, 0}, "violation: peer declared an empty message"},
      {"bad_signature", {}, "refused: authentication failed"},
      {"random_bytes", noise_frame, "violation: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = run_sync(io_, LoginClient::connect(io_.get_executor(), server, fingerprint));
    ASSERT_TRUE(client.has_value()) << client.error();
    if (c.raw.empty()) {
      const auto key = TestKey::from_seed(9);
      ASSERT_TRUE(
          run_sync(io_, client->send(cm::Hello{proto::kProtocolVersion, key.pk, "mallory"})).has_value());
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_sync(io_, client->receive()).has_value());
      // Signed by another key.
      const auto other = TestKey::from_seed(10);
      const std::uint8_t text[] = {1, 2, 3};
      ASSERT_TRUE(run_sync(io_, client->send(cm::AuthResponse{{other.sign(text)}})).has_value());
    } else {
      ASSERT_TRUE(run_sync(io_, client->quic().send_raw(c.raw)).has_value());
    }
    EXPECT_THAT(run_sync(io_, turned_away(*client)), HasSubstr(c.want));
    const auto closed = run_sync(io_, client->quic().connection().closed());
    EXPECT_EQ(closed.kind, transport::quic::CloseInfo::Kind::Application) << closed.reason;
  }
}

std::optional<ostrel_core::chunk::Chunk> EndToEnd::stored_chunk(BlockPos b) {
  auto db = ostrel_core::persist::sqlite::Connection::open_read_only(dir_ / "world" / "world.sqlite");
  if (!db) return std::nullopt;
  auto stmt =
      db->prepare("SELECT data FROM chunks WHERE domain = 'overworld' AND x = ?1 AND y = ?2 AND z = ?3");
  if (!stmt) return std::nullopt;
  const ChunkPos pos = b.chunk();
  if (!stmt->bind_i64(1, pos.x) || !stmt->bind_i64(2, pos.y) || !stmt->bind_i64(3, pos.z))
    return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  const auto blob = stmt->column_blob(0);
  static const auto kWorldIds = ostrel_core::persist::idmap::MaterialMap::identity_map();
  auto chunk = ostrel_core::persist::codec::decode_chunk(pos, blob, kWorldIds, {});
  if (!chunk) return std::nullopt;
  return std::move(*chunk);
}

std::vector<std::uint8_t> EndToEnd::stored_player(const GameClient& c) {
  auto db = ostrel_core::persist::sqlite::Connection::open_read_only(dir_ / "world" / "world.sqlite");
  if (!db || !c.accepted) return {};
  auto stmt = db->prepare("SELECT data FROM players WHERE uuid = ?1");
  ostrel_core::identity::PlayerUuid id;
  id.bytes = c.accepted->player;
  if (!stmt || !stmt->bind_text(1, id.to_hex())) return {};
  auto row = stmt->step();
  if (!row || !*row) return {};
  const auto blob = stmt->column_blob(0);
  return {blob.begin(), blob.end()};
}

// What the sqlite3 command-line tool prints for `sql` over the database `db` (with its exit
// status when not 0): the world read beside the running server, as an operator would.
std::string sqlite3_tool(const fs::path& db, const std::string& sql) {
  const std::string command = "sqlite3 -readonly '" + db.string() + "' \"" + sql + "\" 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (const int status = ::pclose(pipe); status != 0) out += fmt::format("(status {})", status);
  return out;
}

bool integrity_ok(const fs::path& db_path, std::string* answer) {
  auto db = ostrel_core::persist::sqlite::Connection::open_read_only(db_path);
  if (!db) return false;
  auto stmt = db->prepare("PRAGMA integrity_check");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  *answer = std::string(stmt->column_text(0));
  return *answer == "ok";
}

TEST_F(EndToEnd, PlayersBuildTheWorldKeepsItAndBadClientsAreTurnedAway) {
  // ---- 1. Two players join and are sent the terrain around the spawn, nearest first. ----
  auto server = start();
  Client ada = join(1, "ada");
  Client bea = join(2, "bea");
  ASSERT_TRUE(ada && bea) << server->out();
  for (const Client& c : {ada, bea}) {
    ASSERT_TRUE(wait_until([&] { return c->held_chunks >= kViewChunks || !c->open(); }))
        << c->arrivals.size() << " chunks";
    ASSERT_TRUE(c->open()) << *c->ended;
    const ChunkPos centre = c->accepted->spawn.chunk();
    std::vector<std::uint64_t> ranks;
    for (const ChunkPos& p : c->arrivals)
      ranks.push_back(stream_rank({p.x - centre.x, p.y - centre.y, p.z - centre.z}));
    EXPECT_EQ(ranks.front(), 0u);
    const std::size_t half = ranks.size() / 2;
    const double early = std::accumulate(ranks.begin(), ranks.begin() + half, 0.0) / half;
    const double late = std::accumulate(ranks.begin() + half, ranks.end(), 0.0) / (ranks.size() - half);
    EXPECT_LT(early, late) << "chunks did not come nearest first";
    std::size_t solid = 0;
    for (const ChunkPos& p : c->arrivals) solid += c->holds_non_air(p) ? 1 : 0;
    EXPECT_GT(solid, 0u);
    EXPECT_LT(solid, c->arrivals.size());  // the chunks above the ground are air
  }

  // ---- 2. Ada digs a block and places it; Bea sees both edits; the chat reaches Bea. ----
  const auto ground = ada->cell(middle(kDigs[0]));
  ASSERT_TRUE(ground.has_value());
  ASSERT_NE(*ground, 0);
  ASSERT_EQ(count_in(*ada, kDigs[0], *ground), 27);
  ASSERT_EQ(count_in(*bea, kPlaces[0], 0), 27);
  const std::uint64_t before = ada->units();
  EXPECT_EQ(dig(*ada, *bea, kDigs[0]), 27);
  EXPECT_TRUE(wait_until([&] { return ada->units() >= before + 27; }));
  EXPECT_EQ(ada->units(), before + 27);
  // What the dig gave: one stack (grass gives dirt).
  ASSERT_EQ(ada->inventory.size(), 1u);
  const std::uint16_t dug = ada->inventory[0].material;
  EXPECT_EQ(ada->units_of(dug), 27u);
  EXPECT_EQ(place(*ada, *bea, kPlaces[0], dug), 27);
  EXPECT_TRUE(wait_until([&] { return ada->units_of(dug) == 0; }));
  EXPECT_EQ(ada->units(), before);
  send(*ada, cm::Chat{"hello from ada"});
  EXPECT_TRUE(wait_until([&] {
    return std::any_of(bea->chat.begin(), bea->chat.end(), [&](const sm::ChatLine& l) {
      return l.text == "hello from ada" && l.sender == ada->accepted->player;
    });
  }));

  // ---- Bad input from other clients; the two players notice nothing. ----
  const std::size_t ada_seen = ada->messages;
  bad_clients();
  send(*bea, cm::Chat{"still here"});
  EXPECT_TRUE(wait_until([&] {
    return std::any_of(ada->chat.begin(), ada->chat.end(),
                       [](const auto& l) { return l.text == "still here"; });
  }));
  EXPECT_TRUE(ada->open()) << *ada->ended;
  EXPECT_TRUE(bea->open()) << *bea->ended;
  EXPECT_GT(ada->messages, ada_seen);

  // ---- 3. The console: status with both players, then save. ----
  const std::string status = console("status\nsave\n");
  // Players are listed by id: bea's comes first.
  EXPECT_THAT(status, ::testing::ContainsRegex("\ntick [0-9]+ \\| players 2/8 \\| dropped [0-9]+ \\| "
                                               "slowest tick [0-9]+us\n  bea \\([0-9a-f]{12}\\)\n  ada "
                                               "\\([0-9a-f]{12}\\)\n\\.\n"))
      << status;
  EXPECT_THAT(status, HasSubstr("ok: save requested\n.\n"));

  // ---- 4. SIGTERM keeps the world, the certificate and the inventory. ----
  // A dig after the save, just before the stop: only the stop's flush can keep it and the units.
  EXPECT_EQ(dig(*ada, *bea, kDigs[1]), 27);
  EXPECT_TRUE(wait_until([&] { return ada->units_of(dug) == 27; }));
  const auto inventory = ada->inventory;
  ASSERT_EQ(ada->units(), before + 27);
  const std::string fingerprint = running_.fingerprint;
  server->send(SIGTERM);
  const auto stopped = server->finish();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out;
  ASSERT_FALSE(lines_of(stopped.out).empty());
  EXPECT_THAT(lines_of(stopped.out).back(), HasSubstr(" INFO server: world flushed and closed"));
  EXPECT_TRUE(wait_until([&] { return !ada->open() && !bea->open(); }));

  server = start();
  EXPECT_EQ(running_.fingerprint, fingerprint);
  ada = join(1, "ada");
  ASSERT_TRUE(ada) << server->out();
  EXPECT_TRUE(wait_until([&] {
    return count_in(*ada, kDigs[0], 0) == 27 && count_in(*ada, kDigs[1], 0) == 27 &&
           count_in(*ada, kPlaces[0], kFilled) == 27;
  })) << "dug "
      << count_in(*ada, kDigs[0], 0) << " and " << count_in(*ada, kDigs[1], 0) << ", placed "
      << count_in(*ada, kPlaces[0], kFilled);
  EXPECT_TRUE(wait_until([&] { return ada->inventories > 0; }));
  EXPECT_EQ(ada->inventory, inventory);

  // ---- 5. A kill while Ada builds loses nothing the last completed save held. ----
  EXPECT_EQ(dig(*ada, *ada, kDigs[2]), 27);
  EXPECT_EQ(place(*ada, *ada, kPlaces[1], dug), 27);
  // Units only the save can keep: the online player's inventory is written by every save.
  EXPECT_EQ(dig(*ada, *ada, kDigs[4]), 27);
  EXPECT_TRUE(wait_until([&] { return ada->units() == before + 54; }));
  const auto saved_inventory = ada->inventory;
  const auto row_before = stored_player(*ada);
  EXPECT_THAT(console("save\n"), HasSubstr("ok: save requested"));
  // The save has completed once the stored chunks hold both changes and the record changed.
  EXPECT_TRUE(wait_until([&] {
    const auto dug = stored_chunk(kDigs[2]);
    const auto placed = stored_chunk(kPlaces[1]);
    const auto row = stored_player(*ada);
    return dug && placed && dug->get_subnode(middle(kDigs[2])) == 0 &&
           placed->get_subnode(middle(kPlaces[1])).value_or(0) != 0 && !row.empty() && row != row_before;
  })) << "the save never reached the database";
  // The running world as the sqlite3 tool reads it: the same player row, and a sound file.
  {
    const fs::path db = dir_ / "world" / "world.sqlite";
    ostrel_core::identity::PlayerUuid id;
    id.bytes = ada->accepted->player;
    std::string hex;
    for (const std::uint8_t b : stored_player(*ada)) hex += fmt::format("{:02X}", b);
    EXPECT_EQ(sqlite3_tool(db, "SELECT hex(data) FROM players WHERE uuid = '" + id.to_hex() + "'"),
              hex + "\n");
    EXPECT_EQ(sqlite3_tool(db, "PRAGMA quick_check"), "ok\n");
  }
  send(*ada, cm::StartDig{middle(kDigs[3])});
  send(*ada, cm::Place{.target = middle(kPlaces[2]), .material = dug, .occupancy = proto::kFullMask});
  server->send(SIGKILL);
  EXPECT_EQ(server->finish().signal, SIGKILL);

  server = start();
  std::string answer;
  EXPECT_TRUE(integrity_ok(dir_ / "world" / "world.sqlite", &answer)) << answer;
  Client back = join(1, "ada");
  ASSERT_TRUE(back) << server->out();
  EXPECT_TRUE(wait_until([&] {
    return count_in(*back, kDigs[0], 0) == 27 && count_in(*back, kDigs[1], 0) == 27 &&
           count_in(*back, kDigs[2], 0) == 27 && count_in(*back, kPlaces[0], kFilled) == 27 &&
           count_in(*back, kPlaces[1], kFilled) == 27;
  })) << "dug "
      << count_in(*back, kDigs[2], 0) << ", placed " << count_in(*back, kPlaces[1], kFilled);
  EXPECT_TRUE(wait_until([&] { return back->inventories > 0; }));
  EXPECT_EQ(back->inventory, saved_inventory);
  back->leave();
  server->send(SIGTERM);
  EXPECT_EQ(server->finish().exit_code, 0);
}

}  // namespace
}  // namespace ostrel_server::test
