// The console under abuse: its seats, the deadline before `auth`, the delayed answer to a wrong
// token and a listener that outlives running out of descriptors. The listener runs on a manual
// clock and a thread of its own; the test talks to it with blocking sockets whose reads give up
// after a generous wait, and moves the clock itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "console/rcon.hpp"
#include "support/console.hpp"
#include "support/raw_console.hpp"

namespace ostrel_server::rcon {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kLimitsWait = test::kRawWait;
const std::string& kLimitsAuth = test::kRawAuth;
using LimitsLogs = test::ThreadLogs;
using test::RawClient;
using test::SteppedConsole;

TEST(ConsoleLimits, SixteenGreetedFourAtTheDoorAndApartFromThemFourAuthenticated) {
  EXPECT_EQ(kTooManySessions, "error: too many console sessions\n.\n");
  SteppedConsole console(nullptr, 4);  // a door of four seats
  std::vector<RawClient> greeted;
  for (int i = 0; i < 16; ++i) greeted.push_back(console.greeted());
  // Four more are greeted at the door; a fifth takes the seat of the one there that has waited
  // longest, which is closed unanswered.
  std::vector<RawClient> door;
  for (int i = 0; i < 5; ++i) {
    door.emplace_back(console.port);
    EXPECT_EQ(door.back().read_until(kGreeting), kGreeting);
  }
  const auto evicted = door.front().read_to_close();
  EXPECT_EQ(evicted.bytes, "");
  EXPECT_TRUE(evicted.closed);
  for (std::size_t i = 1; i < door.size(); ++i) EXPECT_TRUE(door[i].quiet_for(50ms));
  door.clear();

  // Four greeted ones authenticate; their greeted seats come free for four more.
  std::vector<RawClient> operators;
  for (int i = 0; i < 4; ++i) {
    greeted.back().send(kLimitsAuth);
    EXPECT_EQ(greeted.back().read_until(kAuthenticated), kAuthenticated);
    operators.push_back(std::move(greeted.back()));
    greeted.pop_back();
  }
  for (int i = 0; i < 4; ++i) greeted.push_back(console.greeted());

  // A fifth good token finds no authenticated seat: answered and closed.
  greeted.back().send(kLimitsAuth);
  auto rest = greeted.back().read_to_close();
  EXPECT_EQ(rest.bytes, kTooManySessions);
  EXPECT_TRUE(rest.closed);
  greeted.pop_back();

  // The seats it and a leaving operator held are free again, and the others still work.
  greeted.push_back(console.greeted());
  operators.back().send("quit\n");
  rest = operators.back().read_to_close();
  EXPECT_EQ(rest.bytes, "bye\n.\n");
  operators.pop_back();
  greeted.back().send(kLimitsAuth + "save\n");
  EXPECT_EQ(greeted.back().read_until("ok: save requested\n.\n"),
            std::string(kAuthenticated) + "ok: save requested\n.\n");
  operators.front().send("status\n");
  EXPECT_EQ(operators.front().read_until("us\n.\n"),
            "tick 0 | players 0/16 | dropped 0 | slowest tick 0us\n.\n");
}

TEST(ConsoleLimits, ASessionNotAuthenticatedWithinFiveSecondsIsClosed) {
  struct Case {
    const char* name;
    std::string input;  // sent after the greeting
  };
  const Case cases[] = {
      {"silent", ""},
      {"blank_lines", "\n\r\n   \n"},
      {"half_line", "auth " + std::string(test::kConsoleToken).substr(0, 6)},
      {"binary_bytes", std::string("\x00\xff\x1b[2J\xc2\x9b", 8)},
  };
  SteppedConsole console;
  LimitsLogs logs;
  std::vector<RawClient> clients;
  for (const auto& c : cases) {
    clients.push_back(console.greeted());
    clients.back().send(c.input);
  }
  // One that authenticates just before its deadline is kept past it; its half line is finished.
  RawClient late = console.greeted();
  late.send("auth " + std::string(test::kConsoleToken).substr(0, 6));
  console.clock.advance(4999ms);
  late.send(std::string(test::kConsoleToken).substr(6) + "\n");
  EXPECT_EQ(late.read_until(kAuthenticated), kAuthenticated);

  console.clock.advance(1ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto rest = clients[i].read_to_close();
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(rest.closed);
  }
  console.clock.advance(50s);
  late.send("save\n");
  EXPECT_EQ(late.read_until(".\n"), "ok: save requested\n.\n");
  EXPECT_TRUE(logs.containing("RCON session ended").empty());
}

TEST(ConsoleLimits, AWrongTokenIsAnsweredOnlyAfterASecond) {
  const std::string token = test::kConsoleToken;
  const std::string wrong[] = {
      "auth " + token.substr(0, token.size() - 1) + "X\n",  // one byte different
      "auth " + token + "x\n",                              // one byte longer
      "auth \x1b[31m\n",
  };
  for (const auto& line : wrong) {
    SCOPED_TRACE(line);
    SteppedConsole console;
    LimitsLogs logs;
    RawClient c = console.greeted();
    c.send(line);
    // The line is read once it is logged; the answer then waits for the clock.
    ASSERT_TRUE(logs.wait_for("WARN ostrel_server::rcon: RCON authentication failed"));
    console.clock.advance(999ms);
    EXPECT_TRUE(c.quiet_for(200ms));
    console.clock.advance(1ms);
    const auto rest = c.read_to_close();
    EXPECT_EQ(rest.bytes, kBadToken);
    EXPECT_TRUE(rest.closed);
  }
}

// On the process's clock: a burst of wrong tokens, each answered no sooner than a second after
// it was sent, is logged once.
TEST(ConsoleLimits, WrongTokensInABurstAreLoggedOnce) {
  constexpr int kTries = 6;
  SteppedConsole console(&ostrel_core::clock::steady());
  LimitsLogs logs;
  std::vector<RawClient> clients;
  for (int i = 0; i < kTries; ++i) clients.push_back(console.greeted());
  const auto sent = std::chrono::steady_clock::now();
  for (auto& c : clients) c.send("auth not-the-token-at-all\n");
  for (auto& c : clients) {
    const auto rest = c.read_to_close();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_EQ(rest.bytes, kBadToken);
    EXPECT_TRUE(rest.closed);
  }
  EXPECT_EQ(logs.containing("RCON authentication failed").size(), 1u);
}

// While alive, this process can open no descriptor: the soft limit is set to the lowest free
// number, below which every number is taken. The limit comes back as it was.
class NoDescriptors {
 public:
  NoDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY);
    if (lowest < 0) {
      ADD_FAILURE() << std::strerror(errno);
      return;
    }
    ::close(lowest);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    set_ = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
    EXPECT_TRUE(set_) << std::strerror(errno);
  }
  ~NoDescriptors() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptors(const NoDescriptors&) = delete;
  NoDescriptors& operator=(const NoDescriptors&) = delete;

 private:
  rlimit saved_{};
  bool set_ = false;
};

// An accept that failed for want of descriptors is tried again 100 ms later on the listener's
// clock, not sooner: until then the connection it could not take waits unanswered.
TEST(ConsoleLimits, AFailedAcceptIsTriedAgainAHundredMillisecondsLater) {
  SteppedConsole console;
  LimitsLogs logs;
  RawClient c;  // its descriptor before there are none
  {
    NoDescriptors starved;
    ASSERT_TRUE(c.connect(console.port));
    ASSERT_TRUE(
        logs.wait_for("WARN ostrel_server::rcon: RCON could not accept a connection: Too many open files; "
                      "trying again"));
  }
  EXPECT_TRUE(c.quiet_for(200ms));
  console.clock.advance(99ms);
  EXPECT_TRUE(c.quiet_for(200ms));
  EXPECT_TRUE(logs.containing("works again").empty());
  console.clock.advance(1ms);
  EXPECT_EQ(c.read_until(kGreeting), kGreeting);
  EXPECT_TRUE(logs.wait_for("INFO ostrel_server::rcon: accepting RCON connections works again after "));
  EXPECT_EQ(logs.containing("RCON could not accept a connection").size(), 1u);
}

// --- Running out of descriptors, in a child process of its own.

constexpr std::size_t kChildRoom = 4;  // sessions the child's descriptor limit leaves room for

// The child: a listener whose process may open kChildRoom descriptors more. Writes "port {}"
// and then its log lines to standard output; ends once `stop` has ended the listener and the
// sessions. Never returns into the test framework.
[[noreturn]] void run_starved_listener() {
  std::vector<int> inherited;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    inherited.push_back(std::atoi(entry.path().filename().c_str()));
  }
  for (int fd : inherited) {
    if (fd > STDERR_FILENO) ::close(fd);  // what the test process held (the listing's own is gone)
  }
  ostrel_core::log::set_sink(nullptr, nullptr);
  ostrel_core::log::Options o;
  o.colour = false;
  ostrel_core::log::install(o);
  test::ConsoleWorld world;
  asio::io_context io;
  auto acceptor = bind_listener(io.get_executor(), config::SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!acceptor) _exit(2);
  int highest = STDERR_FILENO;
  {
    std::vector<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      open.push_back(std::atoi(entry.path().filename().c_str()));
    }
    // The iterator's own descriptor is the highest listed and closed by now.
    std::sort(open.begin(), open.end());
    if (!open.empty()) open.pop_back();
    if (!open.empty()) highest = open.back();
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(highest + 1 + static_cast<int>(kChildRoom));
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
  std::printf("port %u\n", static_cast<unsigned>(acceptor->local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(
      io,
      [](tcp::acceptor a, Context ctx) -> asio::awaitable<void> {
        auto ended = co_await accept_loop(std::move(a), std::move(ctx));
        std::printf("the listener ended: %s\n", ended ? "stopped" : ended.error().message().c_str());
      }(std::move(*acceptor), world.ctx),
      asio::detached);
  io.run();
  std::fflush(stdout);
  _exit(0);
}

// The child's standard output, read line by line with a bound.
class ChildOutput {
 public:
  ChildOutput(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  ~ChildOutput() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // The first line holding `part`, or none when the output ends or the wait runs out first.
  std::optional<std::string> wait_for(std::string_view part) {
    const auto until = std::chrono::steady_clock::now() + kLimitsWait;
    for (;;) {
      for (std::size_t start = 0, nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text_.substr(start, nl - start);
        if (line.find(part) != std::string::npos) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The child's exit status once it has ended, or none when it outlives the wait.
  std::optional<int> wait_exit() {
    const auto until = std::chrono::steady_clock::now() + kLimitsWait;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_;
  pid_t pid_;
  std::string text_;
};

TEST(ConsoleLimits, TheListenerOutlivesRunningOutOfDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    run_starved_listener();
  }
  ::close(pipe_fds[1]);
  ChildOutput child(pipe_fds[0], pid);
  const auto port_line = child.wait_for("port ");
  ASSERT_TRUE(port_line) << child.text();
  const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));

  // More connections than the child has descriptors for: the kernel completes them all, the
  // child's accepts run out.
  std::vector<RawClient> flood;
  for (std::size_t i = 0; i < 3 * kChildRoom; ++i) {
    flood.emplace_back(port);
    ASSERT_TRUE(flood.back().connected());
  }
  const auto failed = child.wait_for("RCON could not accept a connection: Too many open files; trying again");
  ASSERT_TRUE(failed) << child.text();
  EXPECT_NE(failed->find(" WARN ostrel_server::rcon: "), std::string::npos) << *failed;
  for (auto& c : flood) c.close_now();

  // Once the flood is gone the console answers again.
  RawClient op(port);
  EXPECT_EQ(op.read_until(kGreeting), kGreeting);
  op.send(kLimitsAuth + "status\n");
  EXPECT_EQ(op.read_until("us\n.\n"),
            std::string(kAuthenticated) + "tick 0 | players 0/16 | dropped 0 | slowest tick 0us\n.\n");
  EXPECT_TRUE(child.wait_for("INFO ostrel_server::rcon: accepting RCON connections works again after "))
      << child.text();
  op.send("stop\n");
  EXPECT_EQ(op.read_to_close().bytes, "ok: stopping\n.\n");
  // The loop ended for the stop, not for an accept failure.
  EXPECT_EQ(child.wait_for("the listener ended: "), std::optional<std::string>("the listener ended: stopped"))
      << child.text();
  EXPECT_EQ(child.wait_exit(), std::optional<int>(0)) << child.text();
}

TEST(ConsoleLimits, TemporaryAcceptFailures) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN,
                ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH}) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(is_temporary_accept_failure(std::error_code(e, std::system_category())));
  }
  // The listening socket itself is broken: the listener ends.
  for (int e : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
    SCOPED_TRACE(e);
    EXPECT_FALSE(is_temporary_accept_failure(std::error_code(e, std::system_category())));
  }
  // As Asio reports them, and as the standard library does.
  EXPECT_TRUE(is_temporary_accept_failure(asio::error::no_descriptors));
  EXPECT_TRUE(is_temporary_accept_failure(asio::error::no_buffer_space));
  EXPECT_FALSE(is_temporary_accept_failure(asio::error::bad_descriptor));
  EXPECT_TRUE(is_temporary_accept_failure(std::make_error_code(std::errc::too_many_files_open)));
  // Errors that are no errno at all.
  EXPECT_FALSE(is_temporary_accept_failure(asio::error::eof));
  EXPECT_FALSE(is_temporary_accept_failure(std::error_code(EMFILE, asio::error::get_misc_category())));
}

// Seats taken, moved and given back from many threads never pass their caps and all come back.
TEST(ConsoleSeatsStress, CapsHoldUnderContention) {
  Seats seats;
  std::atomic<int> greeted{0}, door{0}, authenticated{0}, over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const SeatKind kind = t % 2 == 0 ? SeatKind::Greeted : SeatKind::Door;
      auto& count = kind == SeatKind::Greeted ? greeted : door;
      const int cap = static_cast<int>(kind == SeatKind::Greeted ? kMaxGreetedSessions : kMaxDoorSeats);
      for (int i = 0; i < 2000; ++i) {
        if (!seats.take(kind)) continue;
        if (++count > cap) ++over;
        const bool up = i % 2 == 0 && seats.authenticate(kind);
        --count;
        if (up && ++authenticated > static_cast<int>(kMaxAuthenticatedSessions)) ++over;
        if (!up) ++count;
        std::this_thread::yield();
        if (up) {
          --authenticated;
        } else {
          --count;
        }
        seats.leave(up ? SeatKind::Authenticated : kind);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(over.load(), 0);
  for (auto kind : {SeatKind::Greeted, SeatKind::Door, SeatKind::Authenticated})
    EXPECT_EQ(seats.held(kind), 0u);
}

}  // namespace
}  // namespace ostrel_server::rcon
