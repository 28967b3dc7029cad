#include "start/new_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_server::handle {
namespace {

namespace fs = std::filesystem;
using ostrel_core::test::TempDir;

// A start refused after it wrote to an existing world: its database's log may hold writes a
// failed checkpoint left there, so only what goes with a new database or certificate is removed.
TEST(NewFiles, ARefusedStartRemovesOnlyWhatItMadeAndNeverAnExistingDatabasesLog) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // files there when the start began
    std::vector<std::string> kept;    // files left after its refusal
  };
  const std::vector<std::string> all{"world.sqlite", "world.sqlite-wal", "world.sqlite-shm",
                                     "server-cert.pem", "server-key.pem"};
  const std::vector<Case> cases{
      {"a new world", {}, {}},
      {"an existing world", {"world.sqlite"}, {"world.sqlite", "world.sqlite-wal", "world.sqlite-shm"}},
      {"an existing world and certificate",
       {"world.sqlite", "server-cert.pem", "server-key.pem"},
       {"world.sqlite", "world.sqlite-wal", "world.sqlite-shm", "server-cert.pem", "server-key.pem"}},
      {"a certificate alone", {"server-cert.pem", "server-key.pem"}, {"server-cert.pem", "server-key.pem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.before) ostrel_core::test::write_file(dir.path() / f, "before");
    const NewFiles made(dir.path() / "world.sqlite", dir.path());
    for (const auto& f : all) {
      if (!fs::exists(dir.path() / f)) ostrel_core::test::write_file(dir.path() / f, "made");
    }
    made.remove_made();
    std::vector<std::string> left;
    for (const auto& f : all) {
      if (fs::exists(dir.path() / f)) left.push_back(f);
    }
    EXPECT_EQ(left, c.kept);
  }
}

}  // namespace
}  // namespace ostrel_server::handle
