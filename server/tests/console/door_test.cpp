// The console under the floods a local process can make: every greeted seat held and reopened
// as the auth deadline closes it, two threads reconnecting in a loop, operators who go silent, and
// sessions that end badly by the thousand. The listener runs on a manual clock and a thread of
// its own; the test talks to it with blocking sockets and moves the clock itself.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/line.hpp"
#include "console/rcon.hpp"
#include "support/raw_console.hpp"

namespace ostrel_server::rcon {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::SteppedConsole;
using test::ThreadLogs;

const std::string kWelcome = std::string(kGreeting) + std::string(kAuthenticated);

// An operator who connects and sends `auth` at once: in, greeted and authenticated, within a
// second of the connect. Left connected on success.
::testing::AssertionResult operator_gets_in(SteppedConsole& console, RawClient& op) {
  const auto start = std::chrono::steady_clock::now();
  if (!op.connect(console.port)) return ::testing::AssertionFailure() << "no connection";
  op.send(test::kRawAuth);
  const std::string got = op.read_until(kAuthenticated);
  const auto took = std::chrono::steady_clock::now() - start;
  if (got != kWelcome) return ::testing::AssertionFailure() << "answered `" << got << "`";
  if (took >= 1s) {
    return ::testing::AssertionFailure()
           << "in after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  return ::testing::AssertionSuccess();
}

TEST(ConsoleDoor, AnOperatorGetsInWhileSixteenSocketsAreReopenedAsTheDeadlineClosesThem) {
  constexpr std::size_t kDoor = 4;
  SteppedConsole console(nullptr, kDoor);
  ThreadLogs logs;
  std::vector<RawClient> held;
  for (std::size_t i = 0; i < kMaxGreetedSessions; ++i) held.push_back(console.greeted());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawClient op;
    ASSERT_TRUE(operator_gets_in(console, op));
    // The session that had waited longest gave its place; the others wait on.
    auto rest = held.front().read_to_close();
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(rest.closed);
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i].answered());
    op.send("status\n");
    EXPECT_EQ(op.read_until("us\n.\n"), "tick 0 | players 0/16 | dropped 0 | slowest tick 0us\n.\n");
    op.send("quit\n");
    EXPECT_EQ(op.read_to_close().bytes, "bye\n.\n");
    // The flood reopens the evicted socket, then every one the deadline closes.
    held.erase(held.begin());
    held.push_back(console.greeted());
    console.clock.advance(kAuthDeadline);
    for (auto& h : held) EXPECT_TRUE(h.read_to_close().closed);
    held.clear();
    for (std::size_t i = 0; i < kMaxGreetedSessions; ++i) held.push_back(console.greeted());
  }
  // Seats and the door full: each connection beyond takes the door seat of the one that has
  // waited longest, which is closed after its greeting, unanswered; one line for them all.
  std::vector<RawClient> door;
  for (std::size_t i = 0; i < kDoor + 20; ++i) {
    door.emplace_back(console.port);
    ASSERT_TRUE(door.back().connected());
  }
  for (std::size_t i = 0; i < 20; ++i) {
    const auto rest = door[i].read_to_close();
    EXPECT_EQ(rest.bytes, kGreeting) << i;
    EXPECT_TRUE(rest.closed) << i;
  }
  for (std::size_t i = 20; i < door.size(); ++i) {
    EXPECT_EQ(door[i].read_until(kGreeting), kGreeting);
    EXPECT_TRUE(door[i].quiet_for(std::chrono::milliseconds(50)));
  }
  // The last at the door is still read: a right token there gets in.
  door.back().send(test::kRawAuth);
  EXPECT_EQ(door.back().read_until(kAuthenticated), kAuthenticated);
  const auto flood = logs.containing("console connection turned away or evicted at the door");
  ASSERT_EQ(flood.size(), 1u);
  EXPECT_NE(
      flood[0].find("WARN ostrel_server::rcon: console connection turned away or evicted at the door: its 4 "
                    "seats and the 16 greeted ones are taken or waited on"),
      std::string::npos)
      << flood[0];
}

// One connection at the door that sends nothing is turned away when its time runs out, told as
// what happened to it (no line in time), not as a door whose seats are all taken.
TEST(ConsoleDoor, ASilentConnectionAtTheDoorIsToldAsSilent) {
  SteppedConsole console(nullptr, 4);
  ThreadLogs logs;
  std::vector<RawClient> held;
  for (std::size_t i = 0; i < kMaxGreetedSessions; ++i) held.push_back(console.greeted());
  RawClient silent(console.port);
  ASSERT_TRUE(silent.connected());
  ASSERT_EQ(silent.read_until_within(kGreeting, std::chrono::seconds(1)), kGreeting);  // at the door
  console.clock.advance(kDoorDeadline);
  EXPECT_TRUE(silent.read_to_close().closed);
  ASSERT_TRUE(logs.wait_for("console connection turned away at the door"));
  const auto told = logs.containing("console connection turned away at the door");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("WARN ostrel_server::rcon: console connection turned away at the door: it sent no "
                         "line within 500 ms, while the 16 greeted seats were taken"),
            std::string::npos)
      << told[0];
  EXPECT_TRUE(logs.containing("seats and the").empty());
}

// An operator whose tool waits for the greeting before it sends `auth` (a person with nc, a
// prompt-driven script) meets a door that greets as a seat does: with every greeted seat held it
// is greeted at the door at once, and its `auth` sent after the greeting (and after the 200 ms a
// person takes) gets it in; the session that had waited longest gives its place.
TEST(ConsoleDoor, AnOperatorWhoWaitsForTheGreetingGetsInAtTheDoor) {
  SteppedConsole console(&ostrel_core::clock::steady());
  std::vector<RawClient> held;
  for (std::size_t i = 0; i < kMaxGreetedSessions; ++i) held.push_back(console.greeted());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawClient op(console.port);
    ASSERT_TRUE(op.connected());
    ASSERT_EQ(op.read_until_within(kGreeting, std::chrono::seconds(1)), kGreeting);
    std::this_thread::sleep_for(200ms);
    op.send(test::kRawAuth);
    ASSERT_EQ(op.read_until(kAuthenticated), kAuthenticated);
    op.send("quit\n");
    EXPECT_EQ(op.read_to_close().bytes, "bye\n.\n");
    EXPECT_TRUE(held.front().read_to_close().closed);
    held.erase(held.begin());
    held.push_back(console.greeted());
  }
}

// Each thread connects, waits for what the server makes of the connection (a greeting: the
// socket is kept; a close: dropped; nothing: waited on) and connects again.
class ReconnectLoop {
 public:
  ReconnectLoop(std::uint16_t port, int threads) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, port] { run(port); });
  }
  ~ReconnectLoop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int connects() const { return connects_; }

 private:
  void run(std::uint16_t port) {
    std::vector<RawClient> kept;
    while (!stop_) {
      RawClient c(port);
      if (!c.connected()) continue;
      ++connects_;
      while (!stop_ && !c.answered()) std::this_thread::sleep_for(1ms);
      if (stop_) break;
      if (c.read_until(kGreeting) == kGreeting) kept.push_back(std::move(c));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::vector<std::thread> threads_;
};

TEST(ConsoleDoor, AnOperatorGetsInWhileTwoThreadsReconnectInALoop) {
  SteppedConsole console;
  ThreadLogs logs;
  ReconnectLoop loop(console.port, 2);
  // The loop has taken every greeted seat.
  const auto until = std::chrono::steady_clock::now() + test::kRawWait;
  while (loop.connects() < static_cast<int>(kMaxGreetedSessions) + 2 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    RawClient op;
    ASSERT_TRUE(operator_gets_in(console, op));
    op.send("quit\n");
    EXPECT_EQ(op.read_to_close().bytes, "bye\n.\n");
  }
}

TEST(ConsoleSessions, AnOperatorSilentForTenMinutesIsClosedWithALine) {
  EXPECT_EQ(kIdleLimit, 10min);
  EXPECT_EQ(kIdleClosed, "error: closed after 10 minutes without a command\n.\n");
  SteppedConsole console;
  RawClient op = console.authenticated();
  console.clock.advance(kIdleLimit - 1s);
  EXPECT_TRUE(op.quiet_for(100ms));
  op.send("status\n");
  EXPECT_EQ(op.read_until("us\n.\n"), "tick 0 | players 0/16 | dropped 0 | slowest tick 0us\n.\n");
  // Counted from the last command; blank lines are no command.
  console.clock.advance(kIdleLimit - 1s);
  op.send("\n  \n");
  EXPECT_TRUE(op.quiet_for(100ms));
  console.clock.advance(1s);
  const auto rest = op.read_to_close();
  EXPECT_EQ(rest.bytes, kIdleClosed);
  EXPECT_TRUE(rest.closed);
  // Its seat is free again: four more operators fit.
  std::vector<RawClient> operators;
  for (std::size_t i = 0; i < kMaxAuthenticatedSessions; ++i) operators.push_back(console.authenticated());
}

// Sessions that end by the peer's reset or by a line too long, by the hundred: each kind is one
// line, then one summary once its 10 s have passed.
TEST(ConsoleSessions, SessionEndsAreLoggedOncePerKind) {
  constexpr int kFlood = 40;
  SteppedConsole console;
  ThreadLogs logs;
  const auto flood = [&] {
    for (int i = 0; i < kFlood; ++i) {
      RawClient c = console.greeted();
      c.close_now(/*reset=*/true);
    }
    for (int i = 0; i < kFlood; ++i) {
      RawClient c = console.greeted();
      c.send(std::string(kMaxLineBytes, 'x'));
      EXPECT_TRUE(c.read_to_close().closed);
    }
  };
  flood();
  ASSERT_TRUE(logs.wait_for("RCON session ended: RCON line too long"));
  ASSERT_TRUE(logs.wait_for("RCON session ended: Connection reset by peer"));
  std::this_thread::sleep_for(200ms);  // the last resets are seen by now
  EXPECT_EQ(logs.containing("RCON session ended").size(), 2u);
  for (const auto& line : logs.containing("RCON session ended")) {
    EXPECT_NE(line.find(" WARN ostrel_server::rcon: "), std::string::npos) << line;
    EXPECT_NE(line.find(" peer=127.0.0.1:"), std::string::npos) << line;
  }
  console.clock.advance(10s);
  flood();
  ASSERT_TRUE(logs.wait_for("more times in the last 10 s: RCON session ended: RCON line too long"));
  ASSERT_TRUE(logs.wait_for("more times in the last 10 s: RCON session ended: Connection reset by peer"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.containing("RCON session ended").size(), 4u);
}

}  // namespace
}  // namespace ostrel_server::rcon
