// ServerHandle::start in the test process: the seed, the mod-set hash, the operators, a failed
// start leaving no thread, and the stop with clients connected.
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.hpp"
#include "persist/sqlite.hpp"
#include "start/assemble.hpp"
#include "start/handle.hpp"
#include "start/start_error.hpp"
#include "start/world_lock.hpp"
#include "support/ed25519.hpp"
#include "support/log_capture.hpp"
#include "support/login_client.hpp"
#include "support/mod_files.hpp"
#include "support/program.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_server::handle {
namespace {

namespace sm = ostrel_core::proto::server;
using ostrel_core::test::LogCapture;
using ostrel_core::test::TempDir;

Settings start_settings_in(const TempDir& dir) {
  Settings s;
  s.bind_addr = config::SocketAddr::v4({127, 0, 0, 1}, 0);
  s.world_path = dir.path() / "world";
  s.max_players = 16;
  return s;
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The names in a directory, sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

asio::ip::udp::endpoint udp_of(const config::SocketAddr& a) {
  return {asio::ip::make_address("127.0.0.1"), a.port()};
}

TEST(ModSetHash, IsTheHashOfTheContextAndEachEntry) {
  EXPECT_EQ(mod_set_hash({}), 5472684234481542140u);
  const std::vector<ostrel_core::proto::ModEntry> one{{"a", "1.0.0", {}}};
  const std::vector<ostrel_core::proto::ModEntry> newer{{"a", "1.0.1", {}}};
  EXPECT_NE(mod_set_hash(one), mod_set_hash({}));
  EXPECT_NE(mod_set_hash(one), mod_set_hash(newer));
  // The pieces run together: "a" "b1" and "ab" "1" are the same bytes.
  const std::vector<ostrel_core::proto::ModEntry> x{{"a", "b1", {}}};
  const std::vector<ostrel_core::proto::ModEntry> y{{"ab", "1", {}}};
  EXPECT_EQ(mod_set_hash(x), mod_set_hash(y));
}

TEST(Operators, ABadTextIsLoggedOnceAndARepeatedIdHeldOnce) {
  LogCapture logs;
  const std::string valid(64, 'a');
  const std::string short_text(63, 'b');
  const std::vector<std::string> texts{valid, short_text, valid};
  const auto ops = parse_operators(texts);
  EXPECT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops.begin()->to_hex(), valid);
  const auto logged = logs.containing("operator is not a UUID and was ignored");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(" ERROR ostrel_server::handle: "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("operator=\"" + short_text + "\""), std::string::npos) << logged[0];
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(WorldSeed, TheStoredSeedWinsThenTheConfiguredOneThenARandomOne) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> first, second;
  };
  const Case cases[] = {{"configured", 42, 42}, {"configured_then_changed", 42, 7}, {"random", {}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto s = start_settings_in(dir);
    std::vector<std::uint64_t> seeds;
    for (const auto& seed : {c.first, c.second}) {
      s.seed = seed;
      auto h = ServerHandle::start(s);
      ASSERT_TRUE(h.has_value()) << h.error().message();
      seeds.push_back(h->hub->world_seed());
      EXPECT_TRUE(std::move(*h).stop());
    }
    if (c.first) {
      EXPECT_EQ(seeds[0], *c.first);
    }
    EXPECT_EQ(seeds[1], seeds[0]);
  }
  // Two new worlds without a seed draw two seeds.
  TempDir a, b;
  auto ha = ServerHandle::start(start_settings_in(a));
  auto hb = ServerHandle::start(start_settings_in(b));
  ASSERT_TRUE(ha.has_value() && hb.has_value());
  EXPECT_NE(ha->hub->world_seed(), hb->hub->world_seed());
  EXPECT_TRUE(std::move(*ha).stop());
  EXPECT_TRUE(std::move(*hb).stop());
}

// A stored seed that is not 8 bytes: the configured seed replaces it, with an ERROR naming the
// row, its length and the seed; without a configured seed the start stops and the row stays.
TEST(WorldSeed, ADamagedStoredSeedNeedsTheConfiguredOne) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> value;
  };
  const Case cases[] = {{"short_row", {42, 0, 0, 0}}, {"one_byte_more", {42, 0, 0, 0, 0, 0, 0, 0, 9}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto s = start_settings_in(dir);
    s.seed = 42;
    {
      auto h = ServerHandle::start(s);
      ASSERT_TRUE(h.has_value()) << h.error().message();
      EXPECT_TRUE(std::move(*h).stop());
    }
    const auto db_path = s.world_path / "world.sqlite";
    auto seed_row = [&]() -> std::optional<std::vector<std::uint8_t>> {
      auto db = ostrel_core::persist::sqlite::Connection::open(db_path);
      if (!db) return std::nullopt;
      auto stmt = db->prepare("SELECT value FROM meta WHERE key = 'world_seed'");
      if (!stmt) return std::nullopt;
      auto row = stmt->step();
      if (!row || !*row) return std::nullopt;
      const auto blob = stmt->column_blob(0);
      return std::vector<std::uint8_t>(blob.begin(), blob.end());
    };
    {
      auto db = ostrel_core::persist::sqlite::Connection::open(db_path);
      ASSERT_TRUE(db.has_value());
      auto stmt = db->prepare("UPDATE meta SET value = ?1 WHERE key = 'world_seed'");
      ASSERT_TRUE(stmt && stmt->bind_blob(1, c.value) && stmt->run());
    }

    s.seed = std::nullopt;
    auto refused = ServerHandle::start(s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StartErrorKind::DamagedSeed);
    EXPECT_EQ(
        refused.error().message(),
        "the world's stored seed (meta `world_seed`) is damaged; set `seed` in the configuration to this "
        "world's seed to start it");
    EXPECT_EQ(seed_row(), c.value);

    s.seed = 42;
    LogCapture log;
    auto h = ServerHandle::start(s);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->hub->world_seed(), 42u);
    const auto lines = log.containing("the world's stored seed (meta `world_seed`) is damaged");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" ERROR "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("length=" + std::to_string(c.value.size()) + " seed=42"), std::string::npos)
        << lines[0];
    EXPECT_TRUE(std::move(*h).stop());
    EXPECT_EQ(seed_row(), (std::vector<std::uint8_t>{42, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// Meta rows that cannot be read: the start names each once and goes on, neither the run nor its
// stop writes over them, and a restart finds them as they were. A schema version that cannot be
// read stops the start instead, the file left as it was.
TEST(Start, DamagedMetaRowsAreNamedOnceAndStayAsTheyWere) {
  TempDir dir;
  ostrel_core::test::write_mod(dir.path() / "mods", "m", "",
                               "[[world_option]]\nid = \"biome\"\nname = \"Biome\"\n"
                               "options = [\"a\", \"b\", \"c\"]\ndefault = 1\n");
  auto s = start_settings_in(dir);
  s.mods_path = dir.path() / "mods";
  s.seed = 42;
  {
    auto h = ServerHandle::start(s);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_TRUE(std::move(*h).stop());
  }
  auto bytes = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  const std::pair<const char*, std::vector<std::uint8_t>> damaged[] = {
      {"world_options", {0x8f, 0x3a, 0xc4, 0x11, 0x09, 0xd2}},               // random bytes
      {"domain_instances", bytes("m:cave/a\tm:cave\n\x92:cave/b\tm:cave")},  // a flipped byte
      {"domain_positions", bytes("m:cave/a\t1\t2")},                         // a short row
      {"domain_skies", {0xfe, 0x01}},                                        // a flipped count
  };
  const auto db_path = s.world_path / "world.sqlite";
  auto row = [&](const char* key) -> std::optional<std::vector<std::uint8_t>> {
    auto db = ostrel_core::persist::sqlite::Connection::open(db_path);
    if (!db) return std::nullopt;
    auto stmt = db->prepare("SELECT value FROM meta WHERE key = ?1");
    if (!stmt || !stmt->bind_text(1, key)) return std::nullopt;
    auto found = stmt->step();
    if (!found || !*found) return std::nullopt;
    const auto blob = stmt->column_blob(0);
    return std::vector<std::uint8_t>(blob.begin(), blob.end());
  };
  auto store = [&](const char* key, const std::vector<std::uint8_t>& value) {
    auto db = ostrel_core::persist::sqlite::Connection::open(db_path);
    ASSERT_TRUE(db.has_value());
    auto stmt = db->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt && stmt->bind_text(1, key) && stmt->bind_blob(2, value) && stmt->run());
  };
  for (const auto& [key, value] : damaged) store(key, value);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    LogCapture log;
    auto h = ServerHandle::start(s);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_TRUE(std::move(*h).stop());
    for (const auto& [key, value] : damaged) {
      SCOPED_TRACE(key);
      // Options that are not text read as none, as the start's peek read them for the mods.
      const auto lines =
          log.containing(std::string_view(key) == "world_options"
                             ? std::string("meta `world_options` held 8f 3a c4 11 09 d2 (6 bytes), "
                                           "which is not UTF-8 text; the world's options read "
                                           "as none")
                             : fmt::format("meta `{}` cannot be read: ", key));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" ERROR "), std::string::npos) << lines[0];
      EXPECT_EQ(row(key), value);
    }
  }

  store("schema_version", {1, 0, 0, 0});
  const auto before = ostrel_core::test::file_bytes(db_path);
  auto refused = ServerHandle::start(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StartErrorKind::World);
  const auto chain = ostrel_core::error_chain(refused.error());
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1],
            "meta `schema_version` cannot be read: it holds 01 00 00 00 (4 bytes), where a world of this "
            "engine holds the 8 bytes 01 00 00 00 00 00 00 00 (version 1); to open it, write those 8 bytes "
            "into the row if this engine made the world, or else open it with the engine that made it; the "
            "row is kept as it is");
  EXPECT_EQ(ostrel_core::test::file_bytes(db_path), before);
}

TEST(Start, AnEmptyWorldPathKeepsTheWorldInTheWorkingDirectory) {
  TempDir dir;
  auto s = start_settings_in(dir);
  s.world_path = "";
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto h = ServerHandle::start(s);
  const bool started = h.has_value();
  const std::string why = started ? std::string() : h.error().message();
  bool locked_here = false;  // the running server's lock refuses a second one in this directory
  if (started) {
    const auto second = WorldLock::take("");
    locked_here = !second && second.error().in_use;
    EXPECT_TRUE(std::move(*h).stop());
  }
  std::filesystem::current_path(before);
  ASSERT_TRUE(started) << why;
  for (const char* f : {"world.sqlite", "server-cert.pem", "server-key.pem", "world.lock"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / f)) << f;
  }
  EXPECT_TRUE(locked_here);
}

TEST(Start, AnAddressInUseFailsWithNoThreadLeft) {
  const test::HeldPort held(SOCK_DGRAM);
  ASSERT_NE(held.port(), 0);
  TempDir dir;
  auto s = start_settings_in(dir);
  s.bind_addr = config::SocketAddr::v4({127, 0, 0, 1}, held.port());
  const std::size_t before = thread_count();
  auto h = ServerHandle::start(s);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), StartErrorKind::Endpoint);
  EXPECT_EQ(h.error().message(), "could not bind " + s.bind_addr.to_string());
  EXPECT_NE(h.error().source(), nullptr);
  EXPECT_EQ(thread_count(), before);
  // Bound before the world is made: no world, and the certificate it wrote is gone again.
  EXPECT_EQ(file_names(s.world_path), std::vector<std::string>{"world.lock"});
}

// A first start refused after it made files of the world (here no file may grow past 2 KiB: the
// certificate fits, the database does not) removes what it made and nothing that was there
// before, and keeps the world's lock file. Run in a child, whose file size limit is its own.
TEST(Start, AFirstStartRefusedAfterMakingFilesRemovesThemAndNothingElse) {
  TempDir dir;
  auto s = start_settings_in(dir);
  std::filesystem::create_directories(s.world_path);
  ostrel_core::test::write_file(s.world_path / "notes.txt", "the operator's own");
  constexpr int kAsExpected = 3;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{2048, 2048};
    int code = 4;
    if (::setrlimit(RLIMIT_FSIZE, &small) == 0) {
      auto h = ServerHandle::start(s);
      if (!h && h.error().kind() == StartErrorKind::World) code = kAsExpected;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
  EXPECT_EQ(file_names(s.world_path), (std::vector<std::string>{"notes.txt", "world.lock"}));
}

TEST(Start, TheHubGetsTheTablesTheFingerprintAndTheFixedValues) {
  TempDir dir;
  auto s = start_settings_in(dir);
  s.max_players = 3;
  s.view_distance = 5;
  s.vertical_view_distance = 4;
  s.operators = {std::string(64, 'c')};
  s.cert_dir = dir.path() / "certs";
  auto h = ServerHandle::start(s);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  const auto& hub = *h->hub;
  EXPECT_EQ(hub.max_players(), 3u);
  EXPECT_EQ(hub.view_distance_cap(), 5);
  EXPECT_EQ(hub.vertical_view_distance_cap(), 4);
  EXPECT_EQ(hub.operators().size(), 1u);
  EXPECT_EQ(hub.mod_set_hash(), 5472684234481542140u);
  EXPECT_EQ(hub.control(), h->control);
  EXPECT_EQ(hub.day_length(), 0u);
  EXPECT_EQ(hub.time_of_day(), 0u);
  EXPECT_EQ(hub.slot_grain(), 1u);
  EXPECT_EQ(hub.tables().materials.size(), 2u);  // engine:air and engine:unknown
  EXPECT_EQ(hub.block_ids().size(), 2u);
  auto cert = cert::ServerCert::load_or_create(dir.path() / "certs");
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(hub.cert_fingerprint(), cert->fingerprint);
  EXPECT_NE(h->local_addr.port(), 0);
  EXPECT_TRUE(std::move(*h).stop());
}

// Every connected client is told the server is shutting down; afterwards no connection or console
// task holds the hub, and an idle console session is closed with the runtime.
TEST(Start, StoppingWithTenClientsClosesEveryConnectionAndConsole) {
  TempDir dir;
  auto s = start_settings_in(dir);
  const std::uint16_t port = test::free_port(SOCK_STREAM);
  s.rcon = config::RconConfig{config::SocketAddr::v4({127, 0, 0, 1}, port), "correct-horse-battery-staple"};
  auto h = ServerHandle::start(s);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  std::shared_ptr<transport::endpoint::Shared> hub = h->hub;
  const auto fingerprint = hub->cert_fingerprint();
  asio::io_context io;
  std::vector<test::LoginClient> clients;
  for (std::uint8_t i = 1; i <= 10; ++i) {
    // Each from a loopback address of its own: the server admits only a few an address.
    const auto from = asio::ip::make_address("127.0.1." + std::to_string(i));
    auto c = test::run_sync(
        io, test::LoginClient::connect_from(io.get_executor(), udp_of(h->local_addr), fingerprint, from));
    ASSERT_TRUE(c.has_value()) << c.error();
    auto login =
        test::run_sync(io, c->login(ostrel_core::test::TestKey::from_seed(i), "p" + std::to_string(i)));
    ASSERT_TRUE(login.has_value()) << login.error();
    auto join = test::run_sync(io, c->join(0));
    ASSERT_TRUE(join.has_value()) << join.error();
    clients.push_back(std::move(*c));
  }
  EXPECT_EQ(hub->online_count(), 10u);
  // An idle console session: greeted, then nothing.
  const int idle = test::open_console(port);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(test::read_some(idle).rfind("ostrel rcon.", 0), 0u);

  EXPECT_TRUE(std::move(*h).stop());
  for (auto& c : clients) {
    const auto closed = test::run_sync(io, c.quic().connection().closed());
    EXPECT_EQ(closed.kind, transport::quic::CloseInfo::Kind::Application);
    EXPECT_EQ(closed.reason, "server shutting down");
  }
  EXPECT_EQ(hub->online_count(), 0u);
  EXPECT_EQ(hub.use_count(), 1) << "a task or thread still holds the hub";
  EXPECT_EQ(test::read_some(idle), "") << "the console session is closed";
  close(idle);
}

// The configuration refuses such an address; a console that cannot listen all the same is
// logged and the server runs on.
TEST(Start, AConsoleThatCannotListenIsLoggedAndTheServerRunsOn) {
  LogCapture logs;
  TempDir dir;
  auto s = start_settings_in(dir);
  s.rcon = config::RconConfig{config::SocketAddr::v4({10, 0, 0, 1}, 47812), "correct-horse-battery-staple"};
  auto h = ServerHandle::start(s);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  asio::io_context io;
  auto c = test::run_sync(
      io, test::LoginClient::connect(io.get_executor(), udp_of(h->local_addr), h->hub->cert_fingerprint()));
  EXPECT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE(std::move(*h).stop());
  // Read once every thread that logs has ended.
  const auto stopped = logs.containing("RCON listener stopped: ");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_NE(
      stopped[0].find(" ERROR ostrel_server::rcon: RCON listener stopped: RCON must bind a loopback address, "
                      "not 10.0.0.1:47812"),
      std::string::npos)
      << stopped[0];
}

// The server started and stopped again and again while a client logs in and a console session
// renames it (the simulation thread flushes identities under the registry's lock the console
// takes) and, every other round, stops the server while the handle's own stop follows.
TEST(ServerStartStopStress, ClientsAndTheConsoleRaceTheStop) {
  constexpr const char* kToken = "correct-horse-battery-staple";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto s = start_settings_in(dir);
    const std::uint16_t port = test::free_port(SOCK_STREAM);
    s.rcon = config::RconConfig{config::SocketAddr::v4({127, 0, 0, 1}, port), kToken};
    std::atomic<int> woken{0};
    auto h = ServerHandle::start(s, [&woken] { woken.fetch_add(1); });
    ASSERT_TRUE(h.has_value()) << h.error().message();
    const auto addr = udp_of(h->local_addr);
    const auto fingerprint = h->hub->cert_fingerprint();
    std::thread player([&] {
      asio::io_context io;
      auto c = test::run_sync(io, test::LoginClient::connect(io.get_executor(), addr, fingerprint));
      if (!c) return;  // the console's stop may come first
      auto login = test::run_sync(io, c->login(ostrel_core::test::TestKey::from_seed(1), "ada"));
      if (login) [[maybe_unused]]
        auto join = test::run_sync(io, c->join(0));
    });
    const bool console_stops = round % 2 == 1;
    std::thread operator_([&] {
      const std::string input = std::string("auth ") + kToken + "\nstatus\nrename ada bea\nsave\n" +
                                (console_stops ? "stop\n" : "quit\n");
      const std::string got = test::console_talk(port, input);
      EXPECT_NE(got.find("ok: authenticated"), std::string::npos) << got;
    });
    operator_.join();
    player.join();
    EXPECT_TRUE(std::move(*h).stop());
    EXPECT_EQ(woken.load(), console_stops ? 1 : 0);
  }
}

// What a mod registered reaches the hub through the world tables.
TEST(Start, TheModsRegistrationsReachTheHub) {
  LogCapture logs;
  TempDir dir;
  ostrel_core::test::write_mod(dir.path() / "mods", "alpha", R"(
game.register_block{ id = "water" }
game.register_fluid{ id = "a", material = "alpha:nothing" }
game.register_fluid{ id = "b", material = "alpha:water" }
game.register_fluid{ id = "c", material = "alpha:water" }
game.register_sky{ day_length_ticks = 24000, start_time = 0.5,
                   keyframes = { { time = 0, intensity = 1, sky = { 0, 0, 0 }, sun = { 0, 0, 0 } } } }
game.set_slot_grain(3)
game.register_tool{ id = "hand", default = true }
)");
  auto s = start_settings_in(dir);
  s.mods_path = dir.path() / "mods";
  auto h = ServerHandle::start(s);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  const auto& hub = *h->hub;
  const auto& fluids = hub.tables().fluids;
  ASSERT_EQ(fluids.size(), 2u);
  EXPECT_EQ(fluids[0].name, "alpha:b");
  EXPECT_EQ(fluids[0].id, 1);
  EXPECT_EQ(fluids[1].name, "alpha:c");
  EXPECT_EQ(fluids[1].id, 2);
  EXPECT_EQ(hub.day_length(), 24000u);
  EXPECT_EQ(hub.time_of_day(), 12000u);
  EXPECT_EQ(hub.slot_grain(), 3u);
  EXPECT_EQ(hub.default_tool(), "alpha:hand");
  EXPECT_TRUE(hub.block_ids().contains("alpha:water"));
  EXPECT_EQ(hub.tables().mods.size(), 1u);
  EXPECT_NE(hub.mod_set_hash(), 5472684234481542140u);
  EXPECT_TRUE(std::move(*h).stop());
  EXPECT_EQ(logs.containing("a fluid names a block nothing registered; it will not be drawn").size(), 1u);
  EXPECT_EQ(logs.containing("a mod registered a sky day_length_ticks=24000").size(), 1u);
  EXPECT_EQ(logs.containing("a right-click moves loose material in whole grains slot_grain=3").size(), 1u);
}

}  // namespace
}  // namespace ostrel_server::handle

namespace ostrel_server::handle {
namespace {

// Mods whose registrations make a table no single message can carry; each start is refused with
// the table and the mod that gives it most, before any client could log in and fail.
struct Oversized {
  const char* name;
  const char* mod;
  const char* init;
  const char* want;  // the start's refusal, as a pattern
};
constexpr Oversized kOversized[] = {
    {"sky_of_40000_keyframes", "vast", R"(
local k = {}
for i = 1, 40000 do k[i] = { time = i / 40000, intensity = 1, sky = { 0, 0, 0 }, sun = { 1, 1, 1 } } end
game.register_sky{ day_length_ticks = 24000, keyframes = k })",
     "the `sky` table is 3040051 bytes, over the 1048576-byte message limit: mod `vast` registers a sky of "
     "40000 keyframes for every domain; at most 13796 fit"},
    {"domain_sky_of_20000_keyframes", "vast", R"(
local k = {}
for i = 1, 20000 do k[i] = { time = i / 20000, intensity = 1, sky = { 0, 0, 0 }, sun = { 1, 1, 1 } } end
game.register_sky{ domain = "vast:moon", day_length_ticks = 24000, keyframes = k })",
     "the `sky` table is 1520051 bytes, over the 1048576-byte message limit: mod `vast` registers a sky of "
     "20000 keyframes for domain `vast:moon`; at most 13796 fit"},
    {"30000_sounds", "loud", R"(
for i = 1, 30000 do game.register_sound{ id = "sound_" .. i, file = "sounds/a.ogg" } end)",
     "the `sounds` table is [0-9]+ bytes, over the 1048576-byte message limit: mod `loud` gives 30000 of the "
     "30001 entries \\([0-9]+ bytes\\)"},
    {"40000_cue_bindings", "cues", R"(
for i = 1, 40000 do game.bind_sound(string.format("cue_number_%05d", i), "sound") end)",
     "the `sound_bindings` table is [0-9]+ bytes, over the 1048576-byte message limit: mod `cues` gives 40000 "
     "of the 40001 entries \\([0-9]+ bytes\\)"},
};

TEST(Start, ATableNoMessageCanCarryStopsTheStart) {
  for (const auto& c : kOversized) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TempDir dir;
    const auto mods = dir.path() / "mods";
    ostrel_core::test::write_mod(mods, c.mod, c.init);
    ostrel_core::test::write_file(mods / c.mod / "sounds" / "a.ogg", "OggS");
    // A second mod's entries are in the same tables, and are not the ones named.
    ostrel_core::test::write_mod(mods, "zz_small", R"(
game.register_sound{ id = "ping", file = "sounds/a.ogg" }
game.bind_sound("door", "ping"))");
    ostrel_core::test::write_file(mods / "zz_small" / "sounds" / "a.ogg", "OggS");
    auto s = start_settings_in(dir);
    s.mods_path = mods;
    auto h = ServerHandle::start(s);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().kind(), StartErrorKind::TableUnsendable);
    EXPECT_THAT(h.error().message(), ::testing::MatchesRegex(c.want));
    EXPECT_TRUE(logs.containing("mod failed to load").empty());
    // Sized before the world is made: nothing of it, nor a certificate, and no pre-pass ran.
    EXPECT_EQ(file_names(s.world_path), std::vector<std::string>{"world.lock"});
    EXPECT_TRUE(logs.containing("server certificate ready").empty());
  }
}

}  // namespace
}  // namespace ostrel_server::handle
