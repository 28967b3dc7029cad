#pragma once
// The console as an outsider meets it: a listener on a manual clock run by a thread of its own,
// blocking loopback clients whose reads give up after a generous wait, and the log lines written
// from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "base/clock.hpp"
#include "support/console.hpp"

namespace ostrel_server::test {

inline constexpr auto kRawWait = std::chrono::seconds(20);  // far beyond any answer's time
inline const std::string kRawAuth = std::string("auth ") + kConsoleToken + "\n";

// Log lines written from any thread, read from the test's.
class ThreadLogs {
 public:
  ThreadLogs();
  ~ThreadLogs();
  ThreadLogs(const ThreadLogs&) = delete;
  ThreadLogs& operator=(const ThreadLogs&) = delete;

  std::vector<std::string> containing(std::string_view part) const;
  // Waits until `count` lines hold `part`; false when the wait runs out.
  bool wait_for(std::string_view part, std::size_t count = 1) const;

 private:
  static void sink(std::string_view line, void* self);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A blocking loopback client.
class RawClient {
 public:
  // A socket not connected yet: its descriptor is taken now, the connection by connect().
  RawClient();
  explicit RawClient(std::uint16_t port);
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  ~RawClient();

  bool connect(std::uint16_t port);
  bool connected() const { return connected_; }
  void send(std::string_view bytes);
  // What arrives until it ends with `end`, the server closes or the wait runs out.
  std::string read_until(std::string_view end);
  // The same within `limit` of now.
  std::string read_until_within(std::string_view end, std::chrono::milliseconds limit);
  struct Rest {
    std::string bytes;
    bool closed = false;  // false: the wait ran out first
  };
  // Everything until the server closes.
  Rest read_to_close();
  // Nothing arrives, nor the close, within `wait`. A slow server may pass this by being late,
  // never fail it.
  bool quiet_for(std::chrono::milliseconds wait);
  // Whether the server has closed the connection (or written), without waiting.
  bool answered();
  // Closes at once; with `reset`, as a reset rather than an orderly end.
  void close_now(bool reset = false);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A listener on a manual clock (or `on`), run by a thread of its own.
struct SteppedConsole {
  ostrel_core::clock::ManualClock clock;
  asio::io_context io;
  ConsoleWorld world;
  std::uint16_t port = 0;
  std::thread runner;

  // `door`: the door's seats (0: as the descriptor limit allows).
  explicit SteppedConsole(const ostrel_core::clock::Clock* on = nullptr, std::size_t door = 0);
  ~SteppedConsole();

  // A session that has been greeted, so it holds a seat.
  RawClient greeted();
  RawClient authenticated();
};

}  // namespace ostrel_server::test
