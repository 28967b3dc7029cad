// The server's log output: lines go through one bounded queue to a writer thread of their own, so
// a thread that logs never waits for the output's reader. Each test writes to a pipe it reads
// (or does not) itself.
#include "start/log_writer.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/program.hpp"

namespace ostrel_server::handle {
namespace {

namespace log = ostrel_core::log;
using namespace std::chrono_literals;

constexpr std::string_view kTestTarget = "ostrel_server::log_test";

// A pipe whose read end the test reads when it chooses.
class Output {
 public:
  Output() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Output() {
    ::close(read_);
    ::close(write_);
  }
  int fd() const { return write_; }
  // Bytes the pipe holds unread.
  int held() const {
    int n = 0;
    EXPECT_EQ(::ioctl(read_, FIONREAD, &n), 0);
    return n;
  }
  // Reads on a thread of its own until stop_reading(), so a writer waiting on the pipe goes on.
  void start_reading() {
    reading_ = std::thread([this] {
      std::string buf(1 << 16, '\0');
      while (text_.find(kEnd) == std::string::npos) {
        const ssize_t n = ::read(read_, buf.data(), buf.size());
        if (n <= 0) return;
        text_.append(buf.data(), static_cast<std::size_t>(n));
      }
      text_.erase(text_.find(kEnd));
    });
  }
  // What was read, once an end mark written after everything else came through.
  std::string stop_reading() {
    EXPECT_EQ(::write(write_, kEnd.data(), kEnd.size()), static_cast<ssize_t>(kEnd.size()));
    reading_.join();
    return text_;
  }

 private:
  static constexpr std::string_view kEnd = "\x04the test's end\x04";
  int read_ = -1, write_ = -1;
  std::thread reading_;
  std::string text_;
};

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { log::install(log::Options{.filter = {}, .colour = false}); }
  void TearDown() override { log::install(log::Options{}); }
};

TEST_F(LogWriterTest, LinesGoOutWholeAndInOrder) {
  Output out;
  out.start_reading();
  {
    LogWriter writer(out.fd());
    for (int i = 0; i < 2000; ++i) OSTREL_INFO(kTestTarget, "line", log::value("n", i));
    EXPECT_TRUE(writer.stop());
    EXPECT_EQ(writer.dropped(), 0u);
  }
  const auto lines = test::lines_of(out.stop_reading());
  ASSERT_EQ(lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    EXPECT_NE(
        lines[static_cast<std::size_t>(i)].find(" INFO ostrel_server::log_test: line n=" + std::to_string(i)),
        std::string::npos)
        << lines[static_cast<std::size_t>(i)];
  }
}

// Nobody reads: every line returns at once; past the queue's room the lines are dropped and
// counted, an error still finds its reserve; once the reader catches up, the count is one line
// after what was queued.
TEST_F(LogWriterTest, AnOutputNobodyReadsDropsAndCountsLinesAndKeepsRoomForErrors) {
  Output out;
  LogWriter writer(out.fd());
  const std::string text(1000, 'a');
  // Far more than the pipe and the queue hold together.
  constexpr int kLines = 4000;
  for (int i = 0; i < kLines; ++i) OSTREL_INFO(kTestTarget, text, log::value("n", i));
  const std::uint64_t dropped = writer.dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(writer.queued(), kLogQueueBytes - kLogErrorReserve);
  OSTREL_ERROR(kTestTarget, "an error past the others");
  // As long as the lines refused before it: no room is left for it.
  OSTREL_WARN(kTestTarget, text + "a warning past the others");
  EXPECT_EQ(writer.dropped(), dropped + 1);  // the warning; the error went into the reserve
  out.start_reading();
  EXPECT_TRUE(writer.stop());
  const auto lines = test::lines_of(out.stop_reading());
  ASSERT_FALSE(lines.empty());
  // Every line was written or counted; each count follows the lines its writer's turn wrote,
  // the last one after the error.
  static const std::regex kCount(
      R"( WARN ostrel_server::handle: (\d+) log lines dropped: the output is not read fast enough\n?$)");
  std::size_t written = 0;
  std::uint64_t counted = 0;
  std::size_t error_at = lines.size(), last_count_at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    written += lines[i].find(" INFO ostrel_server::log_test: ") != std::string::npos;
    if (lines[i].find(" ERROR ostrel_server::log_test: an error past the others") != std::string::npos)
      error_at = i;
    if (std::regex_search(lines[i], m, kCount)) {
      counted += std::stoull(m[1]);
      last_count_at = i;
    }
  }
  EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(kLines));
  EXPECT_EQ(counted, dropped + 1);
  EXPECT_LT(error_at, last_count_at);
  EXPECT_EQ(last_count_at, lines.size() - 1) << lines.back();
}

// A stop whose output is never read comes back after its limit, what it could not write left;
// a reader that comes later still gets it all.
TEST_F(LogWriterTest, AStopIsBoundedWhenNobodyReads) {
  Output out;
  LogWriter writer(out.fd());
  const std::string text(1000, 'b');
  for (int i = 0; i < 300; ++i) OSTREL_INFO(kTestTarget, text, log::value("n", i));
  EXPECT_FALSE(writer.stop(100ms));
  EXPECT_GT(out.held(), 0);
  out.start_reading();
  EXPECT_TRUE(writer.stop(test::kProgramTimeout));
  const auto lines = test::lines_of(out.stop_reading());
  EXPECT_EQ(lines.size(), 300u);
  EXPECT_EQ(writer.dropped(), 0u);
}

// Threads log at once while the writer writes and the logger's options change: every line comes
// out whole, once, in its thread's order.
TEST_F(LogWriterTest, LogWriterStressManyThreadsWholeLinesInTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  Output out;
  out.start_reading();
  {
    LogWriter writer(out.fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          OSTREL_INFO(kTestTarget, "stress", log::value("t", t), log::value("i", i));
      });
    }
    std::thread installer([] {
      for (int i = 0; i < 100; ++i) log::install(log::Options{.filter = {}, .colour = false});
    });
    for (auto& t : threads) t.join();
    installer.join();
    EXPECT_TRUE(writer.stop(test::kProgramTimeout));
    EXPECT_EQ(writer.dropped(), 0u);
  }
  static const std::regex kLine(R"( INFO ostrel_server::log_test: stress t=(\d) i=(\d+)$)");
  std::vector<int> next(kThreads, 0);
  for (const auto& line : test::lines_of(out.stop_reading())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kLine)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << line;
    next[t] = std::stoi(m[2]) + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
}  // namespace ostrel_server::handle
