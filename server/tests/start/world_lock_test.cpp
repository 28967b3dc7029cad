// One server per world: the world's lock file, taken once and refused while held.
#include "start/world_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "start/stage_mods.hpp"
#include "start/start_error.hpp"
#include "support/temp_dir.hpp"

namespace ostrel_server::handle {
namespace {

namespace fs = std::filesystem;

TEST(WorldLock, HeldByOneHolderAtATimeAndTheFileStays) {
  ostrel_core::test::TempDir dir;
  const fs::path world = dir.path() / "worlds" / "a";  // neither directory exists yet
  auto first = WorldLock::take(world);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(fs::is_regular_file(world / "world.lock"));

  auto second = WorldLock::take(world);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().in_use);

  // Another process is refused as well; the kernel releases a dead holder's lock.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto other = WorldLock::take(world);
    ::_exit(!other && other.error().in_use ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  *first = WorldLock();  // released
  EXPECT_TRUE(fs::is_regular_file(world / "world.lock"));
  auto again = WorldLock::take(world);
  EXPECT_TRUE(again.has_value());
}

TEST(WorldLock, AnEmptyWorldPathLocksTheWorkingDirectory) {
  ostrel_core::test::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  {
    auto lock = WorldLock::take("");
    EXPECT_TRUE(lock.has_value());
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "world.lock"));
    auto refused = lock_world("");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StartErrorKind::WorldInUse);
    EXPECT_EQ(refused.error().message(), "world at `.` is in use by another server process");
    EXPECT_EQ(refused.error().source(), nullptr);
  }
  fs::current_path(before);
}

// What cannot be made or opened is the operating system's error with the path: no database
// wrapper, no SQLite code.
TEST(WorldLock, AFileOrDirectoryThatCannotBeMadeIsTheSystemsErrorWithThePath) {
  ostrel_core::test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directories(dir.path() / "odd" / "world.lock");  // a directory where the file should be
  struct Case {
    const char* name;
    fs::path world;
    std::string text;
  };
  const Case cases[] = {
      {"directory under a file", dir.path() / "file" / "world",
       "could not create the world directory `" + (dir.path() / "file" / "world").string() +
           "`: Not a directory (os error 20)"},
      {"lock file a directory", dir.path() / "odd",
       "could not open `" + (dir.path() / "odd" / "world.lock").string() + "`: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = lock_world(c.world);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StartErrorKind::WorldFiles);
    EXPECT_EQ(refused.error().message(), c.text);
    EXPECT_EQ(refused.error().source(), nullptr);
  }
}

}  // namespace
}  // namespace ostrel_server::handle
