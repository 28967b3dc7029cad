/*
 * Drives the console over real loopback sockets while capturing the log. SteppedConsole binds a
 * listener on a port the kernel picks, then runs its io_context on a second thread; the test's
 * thread talks to it through RawClient, whose calls block. The log sink is process-wide, so
 * ThreadLogs claims it on construction and gives it up on destruction, with a mutex between the
 * writing threads and the reading test. Sessions build up in order: connect, consume the greeting,
 * send the token, consume the reply.
 */
#include "support/raw_console.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/log.hpp"
#include "console/rcon.hpp"

namespace ostrel_server::test {

ThreadLogs::ThreadLogs() {
  ostrel_core::log::Options o;
  o.colour = false;
  ostrel_core::log::install(o);
  ostrel_core::log::set_sink(&ThreadLogs::sink, this);
}

ThreadLogs::~ThreadLogs() { ostrel_core::log::set_sink(nullptr, nullptr); }

std::vector<std::string> ThreadLogs::containing(std::string_view part) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

bool ThreadLogs::wait_for(std::string_view part, std::size_t count) const {
  const auto until = std::chrono::steady_clock::now() + kRawWait;
  // Each pass takes and drops the lock inside containing(), so writers can add lines during the
  // sleep. The count is checked before the deadline, so lines already there succeed at once.
  while (containing(part).size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void ThreadLogs::sink(std::string_view line, void* self) {
  auto* me = static_cast<ThreadLogs*>(self);
  std::lock_guard lock(me->mu_);
  // The view is copied into a string of its own, which stays valid after the logger's call ends.
  me->lines_.emplace_back(line);
}

RawClient::RawClient() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The timeout applies to each recv, not to a whole read: a server that keeps sending small
  // pieces can hold read_until longer than kRawWait.
  timeval wait{static_cast<time_t>(kRawWait.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

RawClient::RawClient(std::uint16_t port) : RawClient() { connect(port); }

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; the self check keeps an object
    // from closing the one it is about to keep.
    close_now();
    fd_ = std::exchange(other.fd_, -1);
    connected_ = other.connected_;
  }
  return *this;
}

RawClient::~RawClient() { close_now(); }

bool RawClient::connect(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return connected_;
}

void RawClient::send(std::string_view bytes) {
  // With MSG_NOSIGNAL a write to a closed peer returns an error, which the expectation reports,
  // where SIGPIPE would end the test process.
  const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
}

std::string RawClient::read_until(std::string_view end) {
  std::string got;
  // Only the tail of what has arrived is compared, so `end` may be split over several recv calls.
  while (!std::string_view(got).ends_with(end)) {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string RawClient::read_until_within(std::string_view end, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (!std::string_view(got).ends_with(end)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so with 0.4 ms left the count is 0 and the loop
    // ends.
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

RawClient::Rest RawClient::read_to_close() {
  Rest rest;
  for (;;) {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      rest.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // recv gives 0 for an orderly end and ECONNRESET for a reset; a timeout sets another errno and
    // leaves closed false.
    rest.closed = n == 0 || errno == ECONNRESET;
    return rest;
  }
}

bool RawClient::quiet_for(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // poll returns 0 only on a timeout; data, a close and an error all give something else.
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

bool RawClient::answered() { return !quiet_for(std::chrono::milliseconds(0)); }

void RawClient::close_now(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering on with zero seconds makes close() drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(std::exchange(fd_, -1));
}

SteppedConsole::SteppedConsole(const ostrel_core::clock::Clock* on, std::size_t door) {
  world.ctx->clock = on != nullptr ? on : &clock;
  world.ctx->door = door;
  auto acceptor = rcon::bind_listener(io.get_executor(), config::SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!acceptor) {
    ADD_FAILURE() << acceptor.error().message();
    return;
  }
  // The port is read before the acceptor is moved into the accept loop.
  port = acceptor->local_endpoint().port();
  asio::co_spawn(io, rcon::accept_loop(std::move(*acceptor), world.ctx), asio::detached);
  // The thread starts after co_spawn, since run() returns at once when the io_context has no work.
  runner = std::thread([this] { io.run(); });
}

SteppedConsole::~SteppedConsole() {
  io.stop();
  // After a failed bind no thread was started, so there is nothing to join.
  if (runner.joinable()) runner.join();
}

RawClient SteppedConsole::greeted() {
  RawClient c(port);
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(c.read_until(rcon::kGreeting), rcon::kGreeting);
  return c;
}

RawClient SteppedConsole::authenticated() {
  RawClient c = greeted();
  c.send(kRawAuth);
  EXPECT_EQ(c.read_until(rcon::kAuthenticated), rcon::kAuthenticated);
  return c;
}

}  // namespace ostrel_server::test
