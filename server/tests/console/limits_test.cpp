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
#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "console/rcon.hpp"
#include "support/console.hpp"

namespace ostrel_server::rcon {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kLimitsWait = std::chrono::seconds(20);  // far beyond any answer's time
const std::string kLimitsAuth = std::string("auth ") + test::kConsoleToken + "\n";

// Log lines written from any thread, read from the test's.
class LimitsLogs {
 public:
  LimitsLogs() {
    ostrel_core::log::Options o;
    o.colour = false;
    ostrel_core::log::install(o);
    ostrel_core::log::set_sink(&LimitsLogs::sink, this);
  }
  ~LimitsLogs() { ostrel_core::log::set_sink(nullptr, nullptr); }
  LimitsLogs(const LimitsLogs&) = delete;
  LimitsLogs& operator=(const LimitsLogs&) = delete;

  std::vector<std::string> containing(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits until `count` lines hold `part`; false when the wait runs out.
  bool wait_for(std::string_view part, std::size_t count = 1) const {
    const auto until = std::chrono::steady_clock::now() + kLimitsWait;
    while (containing(part).size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  static void sink(std::string_view line, void* self) {
    auto* me = static_cast<LimitsLogs*>(self);
    std::lock_guard lock(me->mu_);
    me->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A blocking loopback client.
class RawClient {
 public:
  // A socket not connected yet: its descriptor is taken now, the connection by connect().
  RawClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{static_cast<time_t>(kLimitsWait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  explicit RawClient(std::uint16_t port) : RawClient() { connect(port); }
  bool connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  RawClient& operator=(RawClient&&) = delete;
  ~RawClient() { close_now(); }

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
  }
  // What arrives until it ends with `end`, the server closes or the wait runs out.
  std::string read_until(std::string_view end) {
    std::string got;
    while (!std::string_view(got).ends_with(end)) {
      if (!read_some(got)) break;
    }
    return got;
  }
  struct Rest {
    std::string bytes;
    bool closed = false;  // false: the wait ran out first
  };
  // Everything until the server closes.
  Rest read_to_close() {
    Rest rest;
    for (;;) {
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        rest.bytes.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      rest.closed = n == 0 || errno == ECONNRESET;
      return rest;
    }
  }
  // Nothing arrives, nor the close, within `wait`. A slow server may pass this by being late,
  // never fail it.
  bool quiet_for(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }
  void close_now() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  bool read_some(std::string& into) {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// A listener on a manual clock, run by a thread of its own.
struct SteppedConsole {
  ostrel_core::clock::ManualClock clock;
  asio::io_context io;
  test::ConsoleWorld world;
  std::uint16_t port = 0;
  std::thread runner;

  explicit SteppedConsole(const ostrel_core::clock::Clock* on = nullptr) {
    world.ctx->clock = on != nullptr ? on : &clock;
    auto acceptor = bind_listener(io.get_executor(), config::SocketAddr::v4({127, 0, 0, 1}, 0));
    if (!acceptor) {
      ADD_FAILURE() << acceptor.error().message();
      return;
    }
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, accept_loop(std::move(*acceptor), world.ctx), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  ~SteppedConsole() {
    io.stop();
    if (runner.joinable()) runner.join();
  }

  // A session that has been greeted, so it holds a seat.
  RawClient greeted() {
    RawClient c(port);
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.read_until(kGreeting), kGreeting);
    return c;
  }
  RawClient authenticated() {
    RawClient c = greeted();
    c.send(kLimitsAuth);
    EXPECT_EQ(c.read_until(kAuthenticated), kAuthenticated);
    return c;
  }
  // A connection that is refused for want of a seat.
  void expect_turned_away() {
    RawClient c(port);
    const auto rest = c.read_to_close();
    EXPECT_EQ(rest.bytes, kTooManySessions);
    EXPECT_TRUE(rest.closed);
  }
};

TEST(ConsoleLimits, SixteenGreetedAndApartFromThemFourAuthenticated) {
  EXPECT_EQ(kTooManySessions, "error: too many console sessions\n.\n");
  SteppedConsole console;
  std::vector<RawClient> greeted;
  for (int i = 0; i < 16; ++i) greeted.push_back(console.greeted());
  console.expect_turned_away();

  // Four of them authenticate; their greeted seats come free for four more.
  std::vector<RawClient> operators;
  for (int i = 0; i < 4; ++i) {
    greeted.back().send(kLimitsAuth);
    EXPECT_EQ(greeted.back().read_until(kAuthenticated), kAuthenticated);
    operators.push_back(std::move(greeted.back()));
    greeted.pop_back();
  }
  for (int i = 0; i < 4; ++i) greeted.push_back(console.greeted());
  console.expect_turned_away();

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
  std::atomic<int> greeted{0}, authenticated{0}, over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!seats.greet()) continue;
        if (++greeted > static_cast<int>(kMaxGreetedSessions)) ++over;
        const bool up = i % 2 == 0 && seats.authenticate();
        --greeted;
        if (up && ++authenticated > static_cast<int>(kMaxAuthenticatedSessions)) ++over;
        if (!up) ++greeted;
        std::this_thread::yield();
        if (up) {
          --authenticated;
        } else {
          --greeted;
        }
        seats.leave(up);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(seats.greeted(), 0u);
  EXPECT_EQ(seats.authenticated(), 0u);
}

}  // namespace
}  // namespace ostrel_server::rcon
