// The console under a local process flooding it with 40 sockets on loopback, on the steady clock
// (the door's and the greeting's deadlines as they run in a server): sockets that send nothing
// and reconnect as soon as they are closed, sockets that send half a line and wait until they are
// closed, and sockets that send a wrong token each time, each coming back at once. An operator who connects
// and sends the right `auth` at once gets in within a second in at least 35 of 36 tries, and the flood is
// told in a few lines. Serial: 40 threads hammer the listener.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "console/rcon.hpp"
#include "support/raw_console.hpp"

namespace ostrel_server::rcon {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::SteppedConsole;
using test::ThreadLogs;

constexpr int kSockets = 40;
constexpr int kTries = 36;
constexpr int kEnough = 35;

enum class Form { Reconnect, HalfLine, WrongToken };

// Whether `c` has something to read (or was closed) within `wait`.
bool readable(RawClient& c, std::chrono::milliseconds wait) { return !c.quiet_for(wait); }

// kSockets threads, each one socket at a time in `form`, until destroyed.
class Flood {
 public:
  Flood(std::uint16_t port, Form form, int sockets = kSockets) {
    for (int t = 0; t < sockets; ++t) threads_.emplace_back([this, port, form] { run(port, form); });
  }
  ~Flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int connects() const { return connects_; }

 private:
  void run(std::uint16_t port, Form form) {
    while (!stop_) {
      RawClient c(port);
      if (!c.connected()) continue;
      ++connects_;
      if (form == Form::HalfLine) c.send("auth 0123");
      if (form == Form::WrongToken) c.send("auth not-the-token-at-all\n");
      // Held until the server closes it, whatever it writes (a greeting, an answer).
      while (!stop_) {
        if (!readable(c, 20ms)) continue;
        if (c.read_until_within("\n.\n", 20ms).empty()) break;  // closed
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::vector<std::thread> threads_;
};

const std::string kWelcome = std::string(kGreeting) + std::string(kAuthenticated);

// Tries of an operator who connects and sends `auth` at once, a tenth of a second apart: how many
// were in within a second of the connect.
int operator_tries(std::uint16_t port) {
  int in = 0;
  for (int i = 0; i < kTries; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    RawClient op(port);
    if (!op.connected()) continue;
    op.send(test::kRawAuth);
    const std::string got = op.read_until_within(kAuthenticated, 1s);
    if (got == kWelcome && std::chrono::steady_clock::now() - start < 1s) {
      ++in;
      op.send("quit\n");
      (void)op.read_until_within("bye\n.\n", 1s);
    }
  }
  return in;
}

TEST(ConsoleFlood, AnOperatorGetsInThroughEachFloodAndTheFloodIsToldInAFewLines) {
  struct Case {
    const char* name;
    Form form;
    const char* told;  // the line the flood is told in
  };
  const Case cases[] = {
      {"reconnect_loop", Form::Reconnect, "at the door"},
      {"half_lines", Form::HalfLine, "at the door"},
      {"wrong_tokens", Form::WrongToken, "RCON authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedConsole console(&ostrel_core::clock::steady());
    ThreadLogs logs;
    int in = 0;
    {
      Flood flood(console.port, c.form);
      // The flood holds every greeted seat before the operator comes.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (flood.connects() < 2 * kSockets && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      in = operator_tries(console.port);
      EXPECT_GT(flood.connects(), kSockets);
    }
    EXPECT_GE(in, kEnough);
    // Told once, then at most one summary every 10 s (at the door: silent, and a full door).
    const auto lines = logs.containing(c.told);
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 4u);
  }
}

// Tries of an operator whose tool waits for the greeting before it sends `auth`, a tenth of a
// second apart: how many were in.
int tries_after_the_greeting(std::uint16_t port, int tries) {
  int in = 0;
  for (int i = 0; i < tries; ++i) {
    std::this_thread::sleep_for(100ms);
    RawClient op(port);
    if (!op.connected()) continue;
    if (op.read_until_within(kGreeting, 1s) != kGreeting) continue;
    op.send(test::kRawAuth);
    if (op.read_until_within(kAuthenticated, 1s) == kAuthenticated) {
      ++in;
      op.send("quit\n");
      (void)op.read_until_within("bye\n.\n", 1s);
    }
  }
  return in;
}

// Sockets that hold the console (each reconnects as soon as it is closed): beside 40 of them, and
// beside 300 (the door full, each newcomer evicting the longest waiting there), an operator who
// waits for the greeting and then sends `auth` gets in every time.
TEST(ConsoleFlood, AnOperatorWhoWaitsForTheGreetingGetsInBesideHolders) {
  constexpr int kTriesEach = 16;
  for (const int holders : {40, 300}) {
    SCOPED_TRACE(holders);
    SteppedConsole console(&ostrel_core::clock::steady());
    ThreadLogs logs;
    Flood flood(console.port, Form::Reconnect, holders);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (flood.connects() < holders && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(tries_after_the_greeting(console.port, kTriesEach), kTriesEach);
  }
}

}  // namespace
}  // namespace ostrel_server::rcon
