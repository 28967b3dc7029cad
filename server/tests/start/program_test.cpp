// The `server` program serving: started as a subprocess on loopback with a temporary world, a
// test client logging in, stopped by a signal.
#include "support/program.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "identity/keyset.hpp"
#include "persist/rows/mod_rows.hpp"
#include "persist/sqlite.hpp"
#include "proto/server.hpp"
#include "start/stage_mods.hpp"
#include "support/ed25519.hpp"
#include "support/game_client.hpp"
#include "support/login_client.hpp"
#include "support/refused_writes.hpp"
#include "support/run.hpp"
#include "support/running.hpp"
#include "world/material.hpp"

namespace ostrel_server::test {
namespace {

namespace fs = std::filesystem;
namespace sm = ostrel_core::proto::server;
using ::testing::HasSubstr;

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel_program_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    test::set_world_immutable(dir_ / "world", false);  // left by a test that failed half-way
    fs::remove_all(dir_);
  }

  void write(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  fs::path dir_;
};

// Logs in with the key of `seed` and joins: the join's JoinAccepted and the ModList.
struct Joined {
  std::optional<sm::JoinAccepted> accepted;
  std::optional<sm::ModList> mods;
};

Joined log_in(const Running& r, std::uint8_t seed, std::string name) {
  Joined out;
  asio::io_context io;
  auto c = run_sync(
      io, LoginClient::connect(io.get_executor(), endpoint_of(r.local_addr), fingerprint_of(r.fingerprint)));
  if (!c) {
    ADD_FAILURE() << c.error();
    return out;
  }
  auto login = run_sync(io, c->login(ostrel_core::test::TestKey::from_seed(seed), std::move(name)));
  if (!login) {
    ADD_FAILURE() << login.error();
    return out;
  }
  for (const auto& m : *login) {
    if (const auto* l = std::get_if<sm::ModList>(&m)) out.mods = *l;
  }
  auto join = run_sync(io, c->join(0));
  if (!join) {
    ADD_FAILURE() << join.error();
    return out;
  }
  for (const auto& m : *join) {
    if (const auto* a = std::get_if<sm::JoinAccepted>(&m)) out.accepted = *a;
  }
  // Leaves as a client does, so the player is gone at once rather than at the idle timeout.
  c->quic().connection().close(0, "bye");
  run_sync(io, []() -> asio::awaitable<int> {
    co_await sleep_for(std::chrono::milliseconds(100));
    co_return 0;
  }());
  return out;
}

// The world seed rows stored in the world at `world`, read beside a running server; -1 when the
// database cannot be read yet.
std::int64_t stored_seed_rows(const fs::path& world) {
  auto db = ostrel_core::persist::sqlite::Connection::open_read_only(world / "world.sqlite");
  if (!db) return -1;
  auto stmt = db->prepare("SELECT count(*) FROM meta WHERE key = 'world_seed'");
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_i64(0);
}

// The simulation thread stores the seed once it opens the world, which may come after "server
// listening": true once it is there.
bool wait_for_stored_seed(const fs::path& world) {
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
  while (stored_seed_rows(world) != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return stored_seed_rows(world) == 1;
}

// Every file of a directory by name, with its bytes.
std::map<std::string, std::string> file_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// True once every thread of the process `pid` is stopped (state T), within a few seconds.
bool wait_stopped(pid_t pid) {
  const auto stopped = [](const fs::path& stat_file) {
    std::ifstream stat(stat_file);
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (comm) state ...": the state follows the last ')'.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
  };
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      all = all && stopped(task.path() / "stat");
    }
    if (all && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(Serving, StartsInOrderServesAClientAndStopsOnEachSignal) {
  write("server.toml", "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\nseed = 42\n");
  std::string first_fingerprint;
  int round = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Program p({"--config", "server.toml"}, dir_);
    const Running r = wait_running(p);
    EXPECT_TRUE(std::regex_match(r.fingerprint, std::regex("[0-9a-f]{64}"))) << r.fingerprint;
    if (round == 0) {
      first_fingerprint = r.fingerprint;
      EXPECT_EQ(r.identities, "0");
    } else {
      // The certificate and the first start's identity are kept with the world.
      EXPECT_EQ(r.fingerprint, first_fingerprint);
      EXPECT_EQ(r.identities, "1");
    }
    EXPECT_THAT(r.local_addr, ::testing::StartsWith("127.0.0.1:"));
    const Joined j = log_in(r, 1, "ada");
    ASSERT_TRUE(j.accepted.has_value()) << p.out();
    EXPECT_EQ(j.accepted->seed, 42u);
    ++round;

    p.send(sig);
    auto f = p.finish();
    EXPECT_EQ(f.exit_code, 0) << f.out;
    EXPECT_EQ(f.err, "");
    const auto lines = lines_of(f.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(f.out, ::testing::ContainsRegex(" INFO server: shutting down ticks=[0-9]+ dropped=[0-9]+\n"));
    EXPECT_THAT(lines.back(), HasSubstr(" INFO server: world flushed and closed"));
  }
}

TEST_F(Serving, ARandomSeedIsKeptByTheWorldAndAnEmptyModSetHasItsHash) {
  write("server.toml", "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\n");
  std::vector<std::uint64_t> seeds;
  for (int round = 0; round < 2; ++round) {
    Program p({"--config", "server.toml"}, dir_);
    const Joined j = log_in(wait_running(p), 1, "ada");
    ASSERT_TRUE(j.accepted.has_value()) << p.out();
    ASSERT_TRUE(j.mods.has_value());
    EXPECT_TRUE(j.mods->mods.empty());
    EXPECT_EQ(j.mods->set_hash, 5472684234481542140u);
    seeds.push_back(j.accepted->seed);
    p.send(SIGTERM);
    EXPECT_EQ(p.finish().exit_code, 0);
  }
  EXPECT_EQ(seeds[0], seeds[1]);
}

TEST_F(Serving, StartFailuresEndWithTheirErrorAndExitOne) {
  // A port held by another socket.
  const test::HeldPort held(SOCK_DGRAM);
  ASSERT_NE(held.port(), 0);
  const std::string port = std::to_string(held.port());
  write("busy.toml", "bind_addr = \"127.0.0.1:" + port + "\"\nworld_path = \"busy\"\n");
  // A certificate without its key.
  fs::create_directories(dir_ / "lone");
  std::ofstream(dir_ / "lone" / "server-cert.pem") << "-----BEGIN CERTIFICATE-----\n";
  write("lone.toml", "bind_addr = \"127.0.0.1:0\"\nworld_path = \"lone\"\n");

  struct Case {
    const char* name;
    const char* config;
    std::string error;
  };
  const Case cases[] = {
      {"port_in_use", "busy.toml", " ERROR server: could not bind 127.0.0.1:" + port},
      {"lone_certificate", "lone.toml", " ERROR server: could not access `lone/server-key.pem`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p({"--config", c.config}, dir_);
    auto f = p.finish();
    EXPECT_EQ(f.exit_code, 1) << f.out;
    EXPECT_EQ(f.out.find("server listening"), std::string::npos) << f.out;
    const auto lines = lines_of(f.out);
    ASSERT_GE(lines.size(), 2u) << f.out;
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr(c.error)) << f.out;
    EXPECT_THAT(lines.back(), HasSubstr(" ERROR server:   caused by: ")) << f.out;
  }
}

// A mod with a world option whose pre-pass stores which terrain it ran under (the one sample of
// map `terrain`: 2 for "flat", 1 for "hills", its default).
void write_terrain_mod(const fs::path& mods) {
  fs::create_directories(mods / "terra");
  std::ofstream(mods / "terra" / "mod.toml")
      << "id = \"terra\"\nname = \"Terra\"\nversion = \"0.1.0\"\n\n[[world_option]]\nid = \"terrain\"\n"
         "name = \"Terrain\"\noptions = [\"hills\", \"flat\"]\ndefault = 1\n";
  std::ofstream(mods / "terra" / "init.lua")
      << "game.register_on_world_init(function()\n"
         "  local flat = game.world_option(\"terra:terrain\") == \"flat\"\n"
         "  game.map{ name = \"terrain\", side = 1 }:offset(flat and 2 or 1)\n"
         "end)\n";
}

// What a world stores of the options and of the pre-pass: its option row, the terrain map's
// sample (-1 without one) and whether the pass is marked done.
struct Stored {
  std::string options;
  float terrain = -1.0f;
  bool pass_done = false;
};

Stored stored_in(const fs::path& world) {
  Stored out;
  ostrel_core::material::Registry registry;
  auto db = handle::open_world(world, registry);
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return out;
  }
  if (auto v = db->meta("world_options"); v && *v) out.options.assign((*v)->begin(), (*v)->end());
  if (auto maps = ostrel_core::persist::mod_rows::all_maps(*db)) {
    for (const auto& m : *maps) {
      if (m.mod_id == "terra" && m.name == "terrain") out.terrain = m.map.samples.at(0);
    }
  }
  auto flag = db->meta("world_pre_pass_done");
  out.pass_done = flag && *flag && **flag == std::vector<std::uint8_t>{1};
  return out;
}

// A first start that is refused (a sky no message can carry, or a login table: both sized before
// the world is made; the UDP port held by another program: bound before it) makes no world:
// nothing is left of it but the world's lock, and a file that was there before stays as it was.
// Once the cause is gone, the next start is a first start: the configured options are the
// world's, and its pre-pass runs under them.
TEST_F(Serving, ARefusedFirstStartMakesNoWorldAndTheNextStartIsTheFirst) {
  const test::HeldPort held(SOCK_DGRAM);
  ASSERT_NE(held.port(), 0);
  struct Case {
    const char* name;
    const char* big_mod;  // a mod making a table too large, or none
    bool port_held;
    const char* error;  // the refusal's line
  };
  const Case cases[] = {
      {"sky", R"(
local k = {}
for i = 1, 40000 do k[i] = { time = i / 40000, intensity = 1, sky = { 0, 0, 0 }, sun = { 1, 1, 1 } } end
game.register_sky{ day_length_ticks = 24000, keyframes = k })",
       false, " ERROR server: the `sky` table is "},
      {"sounds", R"(
for i = 1, 30000 do game.register_sound{ id = "sound_" .. i, file = "sounds/a.ogg" } end)",
       false, " ERROR server: the `sounds` table is "},
      {"port", nullptr, true, " ERROR server: could not bind 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "mods");
    fs::remove_all(dir_ / "world");
    write_terrain_mod(dir_ / "mods");
    if (c.big_mod) {
      fs::create_directories(dir_ / "mods" / "big");
      std::ofstream(dir_ / "mods" / "big" / "mod.toml")
          << "id = \"big\"\nname = \"Big\"\nversion = \"0.1.0\"\n";
      std::ofstream(dir_ / "mods" / "big" / "init.lua") << c.big_mod;
      fs::create_directories(dir_ / "mods" / "big" / "sounds");
      std::ofstream(dir_ / "mods" / "big" / "sounds" / "a.ogg") << "OggS";
    }
    fs::create_directories(dir_ / "world");
    std::ofstream(dir_ / "world" / "notes.txt") << "the operator's own";
    const std::string options =
        "world_path = \"world\"\nmods_path = \"mods\"\n[world_options]\n"
        "\"terra:terrain\" = \"flat\"\n";
    write("refused.toml",
          "bind_addr = \"127.0.0.1:" + std::to_string(c.port_held ? held.port() : 0) + "\"\n" + options);
    {
      Program p({"--config", "refused.toml"}, dir_);
      auto f = p.finish();
      EXPECT_EQ(f.exit_code, 1) << f.out;
      EXPECT_THAT(f.out, HasSubstr(c.error)) << f.out;
      const auto left = file_bytes(dir_ / "world");
      EXPECT_EQ(left.size(), 2u) << f.out;
      EXPECT_TRUE(left.contains("world.lock"));
      ASSERT_TRUE(left.contains("notes.txt"));
      EXPECT_EQ(left.at("notes.txt"), "the operator's own");
    }
    // The cause gone: the next start makes the world.
    fs::remove_all(dir_ / "mods" / "big");
    write("fixed.toml", "bind_addr = \"127.0.0.1:0\"\n" + options);
    Program p({"--config", "fixed.toml"}, dir_);
    wait_running(p);
    p.send(SIGTERM);
    auto f = p.finish();
    EXPECT_EQ(f.exit_code, 0) << f.out;
    const Stored s = stored_in(dir_ / "world");
    EXPECT_EQ(s.options, "terra:terrain\tflat");
    EXPECT_EQ(s.terrain, 2.0f) << f.out;
    EXPECT_TRUE(s.pass_done);
  }
}

// A world start-up can read but the simulation thread cannot open (its database refuses to
// store a seed): the thread stops the server itself and the process ends as failed, without a
// signal.
TEST_F(Serving, AWorldTheSimulationCannotOpenEndsTheProcessWithExitOne) {
  {
    ostrel_core::material::Registry registry;
    auto db = handle::open_world(dir_ / "world", registry);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE(db->connection()
                    .exec("CREATE TRIGGER refuse_seed BEFORE INSERT ON meta WHEN NEW.key = 'world_seed' "
                          "BEGIN SELECT RAISE(ABORT, 'no seed here'); END")
                    .has_value());
  }
  write("server.toml", "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\nseed = 5\n");
  Program p({"--config", "server.toml"}, dir_);
  auto f = p.finish();
  EXPECT_EQ(f.exit_code, 1) << f.out;
  EXPECT_THAT(f.out, HasSubstr(" ERROR ostrel_server::handle: could not read the world seed: ")) << f.out;
  EXPECT_THAT(f.out, HasSubstr("no seed here")) << f.out;
  EXPECT_THAT(f.out, HasSubstr(" INFO server: shutting down ticks=0 dropped=0\n")) << f.out;
  // Nothing panicked: the world was never opened, and the thread said so.
  EXPECT_EQ(f.out.find("panicked"), std::string::npos) << f.out;
  EXPECT_THAT(f.out, HasSubstr(" ERROR server: the server did not shut down cleanly; the last save may be "
                               "incomplete\n"))
      << f.out;
  EXPECT_EQ(f.out.find("simulation stopped"), std::string::npos) << f.out;
  EXPECT_EQ(f.out.find("world flushed and closed"), std::string::npos) << f.out;
}

// One server per world: a second start on a running server's world ends before it reads or
// writes anything of the world, while the world can still be read beside the running server.
TEST_F(Serving, ASecondServerOnARunningWorldExitsOneAndChangesNothing) {
  write("server.toml", "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\nseed = 5\n");
  Program first({"--config", "server.toml"}, dir_);
  const Running r = wait_running(first);
  ASSERT_TRUE(wait_for_stored_seed(dir_ / "world")) << first.out();
  // The first server held still (it saves every 2 s), so that every byte of the world's files
  // can be compared; it keeps its lock while stopped.
  first.send(SIGSTOP);
  ASSERT_TRUE(wait_stopped(first.pid()));
  const auto before = file_bytes(dir_ / "world");

  Program second({"--config", "server.toml"}, dir_);
  auto f = second.finish();
  const auto after = file_bytes(dir_ / "world");
  first.send(SIGCONT);
  EXPECT_EQ(f.exit_code, 1) << f.out;
  const auto lines = lines_of(f.out);
  ASSERT_FALSE(lines.empty()) << f.out;
  EXPECT_THAT(lines.back(), HasSubstr(" ERROR server: world at `world` is in use by another server process"));
  for (const char* later : {"mods loaded", "certificate", "identity registry", "server listening"}) {
    EXPECT_EQ(f.out.find(later), std::string::npos) << later << "\n" << f.out;
  }
  EXPECT_TRUE(before.contains("world.sqlite") && before.contains("world.lock"));
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, bytes] : before) {
    const auto it = after.find(name);
    ASSERT_NE(it, after.end()) << name;
    EXPECT_TRUE(it->second == bytes) << name << " changed";
  }

  // The first server goes on and stops cleanly; the lock file stays behind, unlocked.
  const Joined j = log_in(r, 1, "ada");
  EXPECT_TRUE(j.accepted.has_value()) << first.out();
  first.send(SIGTERM);
  EXPECT_EQ(first.finish().exit_code, 0);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "world" / "world.lock"));
}

// The chunk rows stored in the world at `world`, read beside a running server; -1 when unread.
std::int64_t stored_chunk_rows(const fs::path& world) {
  auto db = ostrel_core::persist::sqlite::Connection::open_read_only(world / "world.sqlite");
  if (!db) return -1;
  auto stmt = db->prepare("SELECT count(*) FROM chunks");
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_i64(0);
}

// A world whose writes fail at the stop ends with what the close could not write, exit 1 and no
// signal. `refuse` is done to the running program and its world; a player then joins and is sent
// more chunks than were stored: the others were made since, and no save could write them.
void stop_with_refused_writes(const fs::path& dir,
                              const std::function<bool(pid_t, const fs::path&)>& refuse) {
  std::ofstream(dir / "server.toml") << "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\nseed = 5\n";
  Program p({"--config", "server.toml"}, dir);
  const Running r = wait_running(p);
  ASSERT_TRUE(wait_for_stored_seed(dir / "world")) << p.out();
  ASSERT_TRUE(refuse(p.pid(), dir / "world"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a save under way has ended
  const std::int64_t stored = stored_chunk_rows(dir / "world");
  ASSERT_GE(stored, 0);
  {
    asio::io_context io;
    auto c = run_sync(
        io, GameClient::join(io.get_executor(), endpoint_of(r.local_addr), fingerprint_of(r.fingerprint),
                             ostrel_core::test::TestKey::from_seed(1), "ada", {}));
    ASSERT_TRUE(c.has_value()) << c.error() << p.out();
    EXPECT_TRUE(eventually(
        io, [&] { return std::ssize((*c)->arrivals) > stored; }, test::kPatience))
        << (*c)->arrivals.size() << " chunks, " << stored << " stored";
  }
  p.send(SIGTERM);
  const auto f = p.finish();
  test::set_world_immutable(dir / "world", false);
  EXPECT_EQ(f.signal, 0) << f.out;
  EXPECT_EQ(f.exit_code, 1) << f.out;
  EXPECT_THAT(f.out,
              ::testing::ContainsRegex(" ERROR ostrel_server::handle: failed to flush the world on "
                                       "shutdown: [0-9]+ chunks were not written when the world closed"))
      << f.out;
  EXPECT_THAT(f.out, HasSubstr(" INFO server: shutting down ticks=")) << f.out;
  EXPECT_EQ(f.out.find("world flushed and closed"), std::string::npos) << f.out;
  // A flush that could not write is not a panic: its own lines, then the unclean stop.
  EXPECT_EQ(f.out.find("panicked"), std::string::npos) << f.out;
  const auto lines = lines_of(f.out);
  ASSERT_FALSE(lines.empty()) << f.out;
  EXPECT_THAT(lines.back(),
              HasSubstr(" ERROR server: the server did not shut down cleanly; the last save may "
                        "be incomplete"))
      << f.out;
  // What was saved before is kept.
  EXPECT_EQ(stored_seed_rows(dir / "world"), 1);
}

// A step of the final flush whose table refuses its writes (a trigger on the running world's
// time of day, which the tick's saves meet first) ends the stop with that step's own line and the
// unclean stop, exit 1.
TEST_F(Serving, AFlushStepRefusedByTheDatabaseEndsTheStopUncleanWithItsLine) {
  write("server.toml", "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\nseed = 5\n");
  Program p({"--config", "server.toml"}, dir_);
  wait_running(p);
  ASSERT_TRUE(wait_for_stored_seed(dir_ / "world")) << p.out();
  {
    auto db = ostrel_core::persist::sqlite::Connection::open(dir_ / "world" / "world.sqlite");
    ASSERT_TRUE(db.has_value());
    for (const char* op : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(
          db->exec(fmt::format("PRAGMA busy_timeout = 10000; CREATE TRIGGER refuse_{0} BEFORE {0} ON meta "
                               "WHEN NEW.key = 'time_of_day' BEGIN SELECT RAISE(ABORT, 'no more days'); END",
                               op))
              .has_value());
    }
  }
  // The tick's save meets it first, through its limit.
  ASSERT_TRUE(p.wait_for("could not save the time of day: ").has_value()) << p.out();
  p.send(SIGTERM);
  const auto f = p.finish();
  EXPECT_EQ(f.signal, 0) << f.out;
  EXPECT_EQ(f.exit_code, 1) << f.out;
  const auto lines = lines_of(f.out);
  const auto stop = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" INFO server: shutting down ") != std::string::npos;
  });
  ASSERT_NE(stop, lines.end()) << f.out;
  const auto refused = std::find_if(stop, lines.end(), [](const std::string& l) {
    return l.find(" ERROR ostrel_server::handle: could not save the time of day: ") != std::string::npos &&
           l.find("no more days") != std::string::npos &&
           l.find("more times in the last") == std::string::npos;
  });
  EXPECT_NE(refused, lines.end()) << f.out;
  EXPECT_EQ(f.out.find("world flushed and closed"), std::string::npos) << f.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(),
              HasSubstr(" ERROR server: the server did not shut down cleanly; the last save may "
                        "be incomplete"))
      << f.out;
}

// The program ignores SIGXFSZ: a write past the limit fails (EFBIG) and is reported like any
// failed write instead of ending the process.
TEST_F(Serving, AFileSizeLimitReachedAtTheStopEndsWithTheUnwrittenChunksAndExitOne) {
  stop_with_refused_writes(dir_, [](pid_t pid, const fs::path&) {
    const rlimit none{0, 0};
    return ::prlimit(pid, RLIMIT_FSIZE, &none, nullptr) == 0;
  });
}

// SQLite's mapped -shm of a file made immutable would raise SIGBUS at the first write.
TEST_F(Serving, FilesMadeImmutableEndTheStopWithTheUnwrittenChunksAndExitOne) {
  if (!test::immutable_flag_works(dir_)) GTEST_SKIP() << "the immutable flag cannot be set here";
  stop_with_refused_writes(
      dir_, [](pid_t, const fs::path& world) { return test::set_world_immutable(world, true); });
}

// ---- The remote console against the running program ------------------------------------------

constexpr const char* kToken = "correct-horse-battery-staple";
constexpr const char* kGreeting = "ostrel rcon. first line must be: auth <token>\n.\n";

std::string auth() { return std::string("auth ") + kToken + "\n"; }
std::string answered(const std::string& reply) { return reply + "\n.\n"; }

class ConsoleServing : public Serving {
 protected:
  void SetUp() override {
    Serving::SetUp();
    port_ = free_port(SOCK_STREAM);
    write("server.toml",
          "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\n[rcon]\nbind_addr = \"127.0.0.1:" +
              std::to_string(port_) + "\"\ntoken = \"" + kToken + "\"\n");
  }
  // The program, running, its console listening.
  std::unique_ptr<Program> start(Running* running = nullptr) {
    auto p = std::make_unique<Program>(std::vector<std::string>{"--config", "server.toml"}, dir_);
    const Running r = wait_running(*p);
    if (running != nullptr) *running = r;
    EXPECT_TRUE(p->out().find("RCON listening on loopback") != std::string::npos ||
                p->wait_for("RCON listening on loopback").has_value())
        << p->out();
    return p;
  }

  std::uint16_t port_ = 0;
};

// The ticks run so far, as the console's `status` says.
std::int64_t ticks_of(std::uint16_t port) {
  static const std::regex kTick(R"(\ntick (\d+) \|)");
  std::smatch m;
  const std::string reply = console_talk(port, auth() + "status\nquit\n");
  return std::regex_search(reply, m, kTick) ? std::stoll(m[1]) : -1;
}

// Nobody reads the program's output (the pipe full for good) while a mod logs four 64 KiB lines
// a tick: the ticks go on, the mod's lines past its rate are dropped and counted, and the stop
// still writes its lines once the output is read again.
TEST_F(ConsoleServing, TheTicksGoOnWhileNobodyReadsTheOutput) {
  fs::create_directories(dir_ / "mods" / "chatty");
  std::ofstream(dir_ / "mods" / "chatty" / "mod.toml")
      << "id = \"chatty\"\nname = \"Chatty\"\nversion = \"0.1.0\"\n";
  std::ofstream(dir_ / "mods" / "chatty" / "init.lua")
      << "local line = ('x'):rep(65536)\n"
         "game.register_on_tick(function() for i = 1, 4 do game.log(line) end end)\n";
  write("server.toml",
        "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\nmods_path = \"mods\"\n[rcon]\n"
        "bind_addr = \"127.0.0.1:" +
            std::to_string(port_) + "\"\ntoken = \"" + kToken + "\"\n");
  auto p = start();
  // From here the output is not read: the pipe fills within the first ticks.
  const std::int64_t first = ticks_of(port_);
  ASSERT_GE(first, 0);
  const auto until = std::chrono::steady_clock::now() + kProgramTimeout;
  std::int64_t now = first;
  while (now < first + 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = ticks_of(port_);
  }
  EXPECT_GE(now, first + 200) << "the ticks stopped at " << now;
  p->send(SIGTERM);
  auto f = p->finish();
  EXPECT_EQ(f.exit_code, 0) << f.out.substr(0, 4096);
  EXPECT_THAT(f.out,
              HasSubstr(" WARN ostrel_core::script::lua_vm: dropped a log line of the mod: it logs more "
                        "than 64 KiB a second mod_id=chatty"));
  EXPECT_THAT(f.out, HasSubstr("more times in the last 10 s: dropped a log line of the mod"));
  EXPECT_THAT(lines_of(f.out).back(), HasSubstr(" INFO server: world flushed and closed"));
}

TEST_F(ConsoleServing, StopEndsTheProcessAsASignalWould) {
  auto p = start();
  EXPECT_EQ(console_talk(port_, "help\n"),
            std::string(kGreeting) + "error: authenticate first: auth <token>\n.\n");
  EXPECT_EQ(console_talk(port_, auth() + "stop\nhelp\n"),
            std::string(kGreeting) + "ok: authenticated\n.\n" + answered("ok: stopping"));
  auto f = p->finish();
  EXPECT_EQ(f.exit_code, 0) << f.out;
  EXPECT_THAT(f.out, HasSubstr("stop requested over RCON"));
  EXPECT_THAT(f.out, HasSubstr(" INFO server: shutting down ticks="));
  EXPECT_THAT(lines_of(f.out).back(), HasSubstr(" INFO server: world flushed and closed"));
}

TEST_F(ConsoleServing, KickRenameAndRebindReachPlayersAndTheWorld) {
  Running r;
  auto p = start(&r);
  const auto ada = ostrel_core::test::TestKey::from_seed(1);
  const auto bea = ostrel_core::test::TestKey::from_seed(2);
  ASSERT_TRUE(log_in(r, 1, "ada").accepted.has_value());  // registered, then gone
  const std::string ada_id =
      ostrel_core::identity::keyset::KeySet::create(ada.key(), std::nullopt, 0).uuid().to_hex();

  // Nobody online, then bea online: ada is registered but not online.
  EXPECT_EQ(console_talk(port_, auth() + "kick ada\n"), std::string(kGreeting) + "ok: authenticated\n.\n" +
                                                            answered("error: nobody is connected to kick"));
  asio::io_context io;
  auto c = run_sync(
      io, LoginClient::connect(io.get_executor(), endpoint_of(r.local_addr), fingerprint_of(r.fingerprint)));
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE(run_sync(io, c->login(bea, "bea")).has_value());
  ASSERT_TRUE(run_sync(io, c->join(0)).has_value());
  EXPECT_EQ(console_talk(port_, auth() + "kick ada\nkick Bea\nkick bea too  slow\n"),
            std::string(kGreeting) + "ok: authenticated\n.\n" + answered("error: `ada` is not online") +
                answered("error: no player named `Bea`") + answered("ok: kicked bea"));
  // Whatever the server was still sending, then the Disconnect.
  const sm::Disconnect* d = nullptr;
  std::optional<ostrel_core::proto::ServerMessage> kicked;
  for (int i = 0; i < 100 && d == nullptr; ++i) {
    auto m = run_sync(io, c->receive());
    ASSERT_TRUE(m.has_value()) << m.error();
    kicked = std::move(*m);
    d = std::get_if<sm::Disconnect>(&*kicked);
  }
  ASSERT_NE(d, nullptr);
  const auto* k = std::get_if<ostrel_core::proto::disconnect::Kicked>(&d->reason);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->text, "too slow");

  // The new name and the new key are stored by the next identity flush and kept by the world.
  const auto cat = ostrel_core::test::TestKey::from_seed(3);
  std::string key_hex;
  for (std::uint8_t b : cat.pk) key_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(console_talk(port_, auth() + "rename ada ada\nrename ada bea\nrename ada abe\nrebind " + ada_id +
                                    " " + key_hex + "\n"),
            std::string(kGreeting) + "ok: authenticated\n.\n" + answered("ok: ada is now ada") +
                answered("error: `bea` is already held by someone else") + answered("ok: ada is now abe") +
                answered("ok: " + ada_id.substr(0, 12) + " rebound to " + key_hex));
  EXPECT_TRUE(p->wait_for("ADMIN REBIND: ").has_value());
  p->send(SIGTERM);
  EXPECT_EQ(p->finish().exit_code, 0);

  auto again = start(&r);
  asio::io_context io2;
  auto c2 = run_sync(io2, LoginClient::connect(io2.get_executor(), endpoint_of(r.local_addr),
                                               fingerprint_of(r.fingerprint)));
  ASSERT_TRUE(c2.has_value()) << c2.error();
  auto login = run_sync(io2, c2->login(cat, "abe"));
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(name_of(login->back()), "ModelTable") << name_of(login->back());
  ASSERT_TRUE(run_sync(io2, c2->join(0)).has_value());
  // The new key is ada's identity, under its new name.
  const auto joined = again->wait_for("player joined");
  ASSERT_TRUE(joined.has_value()) << again->out();
  EXPECT_EQ(field_of(*joined, "player"), "\"abe\"") << *joined;
  EXPECT_EQ(field_of(*joined, "uuid"), "\"" + ada_id.substr(0, 12) + "\"") << *joined;
  again->send(SIGTERM);
  EXPECT_EQ(again->finish().exit_code, 0);
}

}  // namespace
}  // namespace ostrel_server::test
