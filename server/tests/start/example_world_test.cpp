// The example world of the repository (examples/server.toml and examples/mods) as the README's
// run command serves it: the mods pass the check, and the program started with the example's
// configuration (on loopback, a free port and a temporary world) sends a joining player the
// ground it stands on.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "persist/idmap.hpp"
#include "persist/records/codec.hpp"
#include "proto/server.hpp"
#include "support/ed25519.hpp"
#include "support/login_client.hpp"
#include "support/program.hpp"
#include "support/run.hpp"
#include "support/running.hpp"
#include "world/chunk.hpp"

namespace ostrel_server::test {
namespace {

namespace fs = std::filesystem;
namespace sm = ostrel_core::proto::server;
using ostrel_core::coords::ChunkPos;
using ::testing::HasSubstr;

const fs::path kExamples = fs::path(OSTREL_SOURCE_DIR) / "examples";

class ExampleWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel_example_world_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The example configuration with the lines a test must own replaced: each key must be there.
std::string example_config(const std::map<std::string, std::string>& replaced) {
  std::string text = read_file(kExamples / "server.toml");
  for (const auto& [key, value] : replaced) {
    const std::regex line("^" + key + " = .*$", std::regex::multiline);
    EXPECT_TRUE(std::regex_search(text, line)) << "examples/server.toml sets no `" << key << "`";
    text = std::regex_replace(text, line, key + " = " + value);
  }
  return text;
}

TEST_F(ExampleWorld, TheCheckLoadsEveryExampleModAndBlock) {
  Program p({"--check-mods", (kExamples / "mods").string()}, dir_);
  const Finished f = p.finish();
  EXPECT_EQ(f.exit_code, 0) << f.out << f.err;
  EXPECT_EQ(f.err, "");
  const auto lines = lines_of(f.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "OK") << f.out;
  EXPECT_THAT(f.out, HasSubstr("  1 mod(s) loaded, in order:\n    example 0.1.0\n"));
  for (const char* id : {"stone", "dirt", "grass", "sand", "lamp", "water", "stick"}) {
    EXPECT_THAT(f.out, HasSubstr(fmt::format("    example:{} (id ", id))) << f.out;
  }
  EXPECT_EQ(f.out.find("warning"), std::string::npos) << f.out;
}

// Whether any cell of the chunk holds a material.
bool holds_material(const ostrel_core::chunk::Chunk& c) {
  for (std::uint8_t z = 0; z < 16; ++z) {
    for (std::uint8_t y = 0; y < 16; ++y) {
      for (std::uint8_t x = 0; x < 16; ++x) {
        if (c.get_block_local({x, y, z}).filled_cells() != 0) return true;
      }
    }
  }
  return false;
}

TEST_F(ExampleWorld, TheRunConfigurationServesGroundUnderTheSpawnPoint) {
  std::ofstream(dir_ / "server.toml")
      << example_config({{"bind_addr", "\"127.0.0.1:0\""},
                         {"world_path", "\"world\""},
                         {"mods_path", fmt::format("\"{}\"", (kExamples / "mods").string())}})
      << "seed = 11\n";
  Program p({"--config", "server.toml"}, dir_);
  const Running r = wait_running(p);
  ASSERT_FALSE(r.local_addr.empty()) << p.out();
  EXPECT_THAT(p.out(),
              ::testing::ContainsRegex("mods loaded and registries frozen mods=1 disabled=0 blocks=9"));

  asio::io_context io;
  auto c = run_sync(
      io, LoginClient::connect(io.get_executor(), endpoint_of(r.local_addr), fingerprint_of(r.fingerprint)));
  ASSERT_TRUE(c.has_value()) << c.error();
  auto login = run_sync(io, c->login(ostrel_core::test::TestKey::from_seed(1), "ada"));
  ASSERT_TRUE(login.has_value()) << login.error();
  bool listed = false;
  for (const auto& m : *login) {
    if (const auto* l = std::get_if<sm::ModList>(&m)) {
      for (const auto& mod : l->mods) listed = listed || mod.id == "example";
    }
  }
  EXPECT_TRUE(listed) << "the example mod is not in the login's mod list";
  ASSERT_TRUE(run_sync(io, c->join(0)).has_value());

  // Chunks arrive nearest first: the spawn point's own chunk, then its neighbours. Read until the
  // spawn chunk and a chunk holding blocks have come, within a bound.
  const auto map = ostrel_core::persist::idmap::MaterialMap::identity_map();
  std::optional<ostrel_core::chunk::Chunk> spawn;
  bool ground = false;
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
  while ((!spawn || !ground) && std::chrono::steady_clock::now() < deadline) {
    auto m = run_sync(io, c->receive());
    ASSERT_TRUE(m.has_value()) << m.error() << "\n" << p.out();
    const auto* d = std::get_if<sm::ChunkData>(&*m);
    if (d == nullptr) continue;
    auto chunk = ostrel_core::persist::codec::decode_chunk(d->pos, d->data, map, {});
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    ground = ground || holds_material(*chunk);
    if (d->pos == ChunkPos{0, 0, 0}) spawn = std::move(*chunk);
  }
  ASSERT_TRUE(spawn.has_value()) << "the spawn chunk never came";
  EXPECT_TRUE(ground) << "no chunk near spawn holds a block";
  // A player joins at block (0, 1, 0): on the ground at y = 0, with room to stand.
  EXPECT_EQ(spawn->get_block_local({0, 0, 0}).filled_cells(), 27u);
  EXPECT_EQ(spawn->get_block_local({0, 1, 0}).filled_cells(), 0u);
  EXPECT_EQ(spawn->get_block_local({0, 2, 0}).filled_cells(), 0u);

  c->quic().connection().close(0, "bye");
  p.send(SIGTERM);
  const Finished f = p.finish();
  EXPECT_EQ(f.exit_code, 0) << f.out;
  EXPECT_EQ(f.out.find(" ERROR "), std::string::npos) << f.out;
  EXPECT_EQ(f.out.find("disabling mod"), std::string::npos) << f.out;
}

}  // namespace
}  // namespace ostrel_server::test
