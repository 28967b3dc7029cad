// Closing a world whose files refuse writes: the close reports what it could not write and the
// process lives on (SQLite writes its mapped -shm in place: a refused write to a mapped page
// would end the process with SIGBUS). Each close runs in a child process, so that a regression
// shows as a signal instead of killing the test program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/refused_writes.hpp"
#include "support/stone_chunks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::world {
namespace {

namespace fs = std::filesystem;

using test::StoneChunks;

constexpr int kCloseSaved = 5;      // chunks written before the files refuse writes
constexpr int kCloseLeft = 40;      // chunks dirty when the world closes
constexpr int kCloseReported = 3;   // the child's exit code: the close named exactly the unwritten chunks
constexpr int kCloseOtherwise = 4;  // the child's exit code: anything else

// Writes the file's dirty pages back; a mapping's next write to one of them faults.
void write_back(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// In a child: a world with kCloseSaved chunks stored and kCloseLeft dirty, `refuse` applied, then
// closed; with `background`, its log checkpointed on a thread of its own from before the files
// refuse writes until the close.
int close_in_child(const fs::path& dir, const std::function<bool(const fs::path&)>& refuse, bool background) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = kCloseOtherwise;
    {
      StoneChunks src;
      auto w = test::open_test_world(dir, {"test:stone"});
      // Turns at 20, 40, 60 ms...; once the thread has its own connection, none runs until the
      // files refuse writes: the log then holds frames no turn has copied, and the -shm's pages
      // are written back first, so that a turn's next write to one faults.
      std::unique_lock<std::mutex> between_turns;
      if (background) {
        w.checkpoint_in_background(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        between_turns = w.hold_checkpoints();
      }
      for (int x = 0; x < kCloseSaved; ++x) (void)w.chunk("overworld", ChunkPos{x, 0, 0}, src);
      if (w.save_dirty_within(std::chrono::seconds(10)).written != kCloseSaved) ::_exit(kCloseOtherwise);
      for (int x = 0; x < kCloseLeft; ++x) (void)w.chunk("overworld", ChunkPos{x, 1, 0}, src);
      if (background) write_back(dir / "world.sqlite-shm");
      const bool refused = refuse(dir);
      if (between_turns) {
        between_turns.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // turns over refused files
      }
      if (refused) {
        auto closed = World::close(std::move(w));
        if (!closed && closed.error().unsaved == kCloseLeft &&
            closed.error().message() == "40 chunks were not written when the world closed" &&
            closed.error().source() != nullptr) {
          code = kCloseReported;
        }
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(WorldCloseOverRefusedWrites, ReportsTheUnwrittenChunksAndNeverDiesOfASignal) {
  {
    // Made immutable: can this file system and user do it at all?
    ostrel_core::test::TempDir probe;
    if (!test::immutable_flag_works(probe.path())) GTEST_SKIP() << "the immutable flag cannot be set here";
  }
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> refuse;
    bool background = false;  // the log's checkpoint thread runs while the files refuse writes
  };
  const auto immutable = [](const fs::path& dir) { return test::set_world_immutable(dir, true); };
  const Case cases[] = {
      {"files made immutable", immutable},
      {"files made immutable, the log's checkpoint thread running", immutable, true},
      {"a file-size limit reached",
       [](const fs::path& dir) {
         // The log cannot grow by one more page.
         std::error_code ec;
         const std::uintmax_t log = fs::file_size(dir / "world.sqlite-wal", ec);
         if (ec) return false;
         ::signal(SIGXFSZ, SIG_IGN);  // as the server program does
         const rlimit limit{log + 4096, log + 4096};
         return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel_core::test::TempDir dir;
    const int status = close_in_child(dir.path(), c.refuse, c.background);
    test::set_world_immutable(dir.path(), false);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kCloseReported);
    // Nothing saved before is lost: the world opens and holds its stored chunks.
    auto w = test::open_test_world(dir.path(), {"test:stone"});
    EXPECT_EQ(test::chunk_rows(w, "overworld"), kCloseSaved);
  }
}

}  // namespace
}  // namespace ostrel_server::world
