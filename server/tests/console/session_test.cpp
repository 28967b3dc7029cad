// The console over real loopback TCP: the listener, the session's protocol and its limits. The
// server and the clients share one io_context on the test's thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "console/commands.hpp"
#include "console/line.hpp"
#include "console/rcon.hpp"
#include "hub/hub.hpp"
#include "support/console.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"

namespace ostrel_server::rcon {
namespace {

using asio::ip::tcp;
using config::SocketAddr;
using test::converse;
using test::kConsoleToken;

const std::string kToken = kConsoleToken;
const std::string kAuth = "auth " + kToken + "\n";
const std::string kGreet(kGreeting);
const std::string kOk(kAuthenticated);

// A listener on a free loopback port running its accept loop.
struct Listening {
  // A socket made on this context has to be destroyed before it, so tests declare their client
  // sockets after the Listening.
  asio::io_context io;
  test::ConsoleWorld world;
  // Port 0 leaves the choice to the system, so the real port is known only after the bind. It
  // stays a default endpoint if the bind failed.
  tcp::endpoint at;
  std::optional<std::expected<void, ostrel_core::IoError>> ended;  // the accept loop's result

  explicit Listening(SocketAddr addr = SocketAddr::v4({127, 0, 0, 1}, 0)) {
    auto acceptor = bind_listener(io.get_executor(), addr);
    if (!acceptor) {
      // GoogleTest's ASSERT macros cannot be used in a constructor, so the failure is recorded by
      // hand. No accept loop is spawned then.
      ADD_FAILURE() << acceptor.error().message();
      return;
    }
    // Read before the acceptor is moved into the coroutine.
    at = acceptor->local_endpoint();
    // Nothing runs until io does, first in talk(). The lambda takes its state as parameters
    // because those are kept in the coroutine's frame; captures would die with the temporary
    // lambda.
    asio::co_spawn(
        io,
        [](tcp::acceptor a, Context ctx, Listening* self) -> asio::awaitable<void> {
          // `ended` is empty for as long as the loop is still accepting, so a test can tell a
          // running listener from one that has finished.
          self->ended = co_await accept_loop(std::move(a), std::move(ctx));
        }(std::move(*acceptor), world.ctx, this),
        asio::detached);
  }
  std::string talk(const std::string& input) { return test::run_sync(io, converse(at, input)); }
};

TEST(ConsoleSession, GreetsWith48Bytes) {
  Listening l;
  EXPECT_EQ(kGreeting.size(), 48u);
  EXPECT_EQ(l.talk(""), kGreet);
}

// A wrong token is answered only after a delay: see limits_test.cpp.
TEST(ConsoleSession, Authentication) {
  struct Case {
    const char* name;
    std::string input;
    std::string reply;  // after the greeting
  };
  const std::string bye = "bye\n.\n";
  // The last four cases are refused for their form, not for a wrong token: an empty token, a
  // keyword in capitals, `authx` without the space, and a command sent too early. They share one
  // reply, and no `bye` follows it.
  const Case cases[] = {
      {"token", kAuth + "quit\n", kOk + bye},
      {"spaces_around", "auth    " + kToken + "  \nquit\n", kOk + bye},
      {"crlf", "auth " + kToken + "\r\nquit\r\n", kOk + bye},
      {"blank_lines_first", "\n  \n\r\n\t\n" + kAuth + "\n\nquit\n", kOk + bye},
      {"unterminated_last_line", kAuth + "quit", kOk + bye},
      {"no_token", "auth \n", "error: authenticate first: auth <token>\n.\n"},
      {"capitals", "AUTH " + kToken + "\n", "error: authenticate first: auth <token>\n.\n"},
      {"no_space", "authx\n", "error: authenticate first: auth <token>\n.\n"},
      {"command_first", "status\n", "error: authenticate first: auth <token>\n.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so sessions of an earlier case cannot affect this one.
    Listening l;
    ostrel_core::test::LogCapture logs;
    EXPECT_EQ(l.talk(c.input), kGreet + c.reply);
    // A refusal for form must not be logged as a failed authentication.
    EXPECT_TRUE(logs.containing("RCON authentication failed").empty());
  }
}

TEST(ConsoleSession, BlankLinesAloneGetNoAnswer) {
  Listening l;
  // Blank lines before authentication are skipped: they neither draw the "authenticate first"
  // error nor end the session early.
  EXPECT_EQ(l.talk(std::string(5000, '\n') + "   \r\n"), kGreet);
}

TEST(ConsoleSession, CommandsAreAnsweredAndTerminated) {
  Listening l;
  // Once authenticated, `auth` is looked up like other words and is unknown; its answer does not
  // repeat the token. The byte 0xff is not valid UTF-8 and comes back as the replacement
  // character, ef bf bd.
  const std::string got = l.talk(kAuth + "help\r\n" + "auth " + kToken + "\n" +
                                 "\xff"
                                 "status\n" +
                                 "mods\n");
  EXPECT_EQ(got, kGreet + kOk + std::string(kHelp) + "\n.\n" +
                     "error: unknown command `auth`; try `help`\n.\n" +
                     "error: unknown command `\xef\xbf\xbdstatus`; try `help`\n.\n" + "no mods loaded\n.\n");
}

// A line and its newline together must stay below 8192 bytes: 8190 + 1 passes and 8191 + 1 does
// not. Without a newline, 8191 bytes are still answered at the end of the stream, while 8192 end
// the session.
TEST(ConsoleSession, LineLimit) {
  {
    Listening l;
    const std::string longest(8190, 'x');
    EXPECT_EQ(l.talk(kAuth + longest + "\nquit\n"),
              kGreet + kOk + "error: unknown command `" + longest + "`; try `help`\n.\nbye\n.\n");
  }
  {
    // 8191 bytes and then the end of the stream: a line of 8191 bytes, answered.
    Listening l;
    const std::string last(8191, 'x');
    EXPECT_EQ(l.talk(kAuth + last), kGreet + kOk + "error: unknown command `" + last + "`; try `help`\n.\n");
  }
  for (const std::string& tail :
       {std::string(8191, 'x') + "\n", std::string(8192, 'x'), std::string(100000, 'y')}) {
    SCOPED_TRACE(tail.size());
    Listening l;
    ostrel_core::test::LogCapture logs;
    // An overlong line gets no reply; the reason goes to the log alone.
    EXPECT_EQ(l.talk(kAuth + tail), kGreet + kOk);
    // The text stops at the colon because the client's port differs from run to run.
    auto ended =
        logs.containing("WARN ostrel_server::rcon: RCON session ended: RCON line too long peer=127.0.0.1:");
    EXPECT_EQ(ended.size(), 1u);
  }
}

TEST(ConsoleSession, StopClosesAndEndsTheListener) {
  Listening l;
  int woken = 0;
  l.world.ctx->on_stop = [&] { ++woken; };
  // `help` is already sent when `stop` is handled, yet it gets no answer: the session ends with
  // the reply to `stop`.
  EXPECT_EQ(l.talk(kAuth + "stop\nhelp\n"), kGreet + kOk + "ok: stopping\n.\n");
  EXPECT_TRUE(l.world.hub->control()->stop_requested());
  EXPECT_EQ(woken, 1);
  // A stopped io_context returns from run() at once until it is restarted.
  l.io.restart();
  l.io.run();  // the accept loop sees the flag and ends; nothing else is left to run
  ASSERT_TRUE(l.ended);
  EXPECT_TRUE(l.ended->has_value());
  tcp::socket late(l.io);
  // With an error code, connect reports the refusal instead of throwing.
  std::error_code ec;
  late.connect(l.at, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(ConsoleSession, IdleSessionsHoldNoThread) {
  Listening l;
  std::vector<tcp::socket> idle;
  // Opens one session fewer than the limit. Writing `i + 1 <` rather than subtracting from the
  // limit avoids wrapping an unsigned zero.
  for (std::size_t i = 0; i + 1 < kMaxGreetedSessions; ++i) {
    idle.emplace_back(l.io);
    // The kernel completes this connect from the listen backlog; the accept loop takes the socket
    // up later, when talk() runs io.
    idle.back().connect(l.at);
  }
  // One thread runs the listener, the idle sessions and this conversation, which takes the
  // last greeted seat.
  EXPECT_EQ(l.talk(kAuth + "save\n"), kGreet + kOk + "ok: save requested\n.\n");
  EXPECT_TRUE(l.world.hub->control()->take_save_request());
}

TEST(ConsoleListener, PeerMustBeLoopback) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.0.0.2", true},         {"127.255.255.254", true}, {"::1", true},
      {"10.0.0.1", false}, {"::ffff:127.0.0.1", false}, {"0.0.0.0", false},        {"::", false},
      {"::2", false},      {"192.168.1.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_loopback(asio::ip::make_address(c.address)), c.loopback);
  }
}

TEST(ConsoleListener, RefusesToBindOtherThanLoopback) {
  asio::io_context io;
  for (const char* text : {"0.0.0.0:47812", "10.0.0.1:0", "[::ffff:127.0.0.1]:0", "[::]:0"}) {
    SCOPED_TRACE(text);
    auto bound = bind_listener(io.get_executor(), *SocketAddr::parse(text));
    ASSERT_FALSE(bound);
    // The address is formatted through to_string() so that the test does not depend on how a
    // mapped IPv6 address is spelled.
    EXPECT_EQ(bound.error().message(),
              fmt::format("RCON must bind a loopback address, not {}. Tunnel over SSH for "
                          "remote access; this protocol has no transport encryption.",
                          SocketAddr::parse(text)->to_string()));
  }
}

TEST(ConsoleListener, StartUpLogsWhyItStopped) {
  test::ConsoleWorld world;
  ostrel_core::test::LogCapture logs;
  asio::io_context io;
  // spawn hands no result back here, so the log is where the bind error shows up.
  spawn(io.get_executor(), *SocketAddr::parse("0.0.0.0:0"), world.ctx);
  io.run();  // the listener ends at once; the server would run on without a console
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(
      logs.lines()[0].find("ERROR ostrel_server::rcon: RCON listener stopped: RCON must bind a loopback "
                           "address, not 0.0.0.0:0. Tunnel over SSH"),
      std::string::npos)
      << logs.lines()[0];
}

TEST(ConsoleListener, ServeLogsTheAddressAndEndsOnTheStopFlag) {
  test::ConsoleWorld world;
  ostrel_core::test::LogCapture logs;
  asio::io_context io;
  // Set before serve starts: the listener must still bind and log its address, and then end
  // without an error.
  world.hub->control()->request_stop();
  auto done =
      test::run_sync(io, serve(*SocketAddr::parse("127.0.0.1:0"), world.ctx, std::chrono::milliseconds(1)));
  EXPECT_TRUE(done.has_value());
  // A real port does not start with 0, so this matches the configured address, not the port the
  // system picked.
  EXPECT_EQ(logs.containing("INFO ostrel_server::rcon: RCON listening on loopback addr=127.0.0.1:0").size(),
            1u);
}

TEST(ConsoleListener, StartSpawnsOnlyWithAnRconTable) {
  test::ConsoleWorld world;
  ostrel_core::test::LogCapture logs;
  asio::io_context io;
  EXPECT_FALSE(start(io.get_executor(), std::nullopt, {}, {}, world.hub, {}));
  EXPECT_EQ(io.run(), 0u);  // nothing was spawned
  EXPECT_TRUE(logs.lines().empty());

  int woken = 0;
  config::RconConfig table{*SocketAddr::parse("127.0.0.1:0"), kToken};
  // The run() above had no work and left the context stopped, so it must be restarted before the
  // spawned listener can run.
  io.restart();
  EXPECT_TRUE(start(io.get_executor(), table, {{"base", "1.2.3", {}}}, {}, world.hub, [&] { ++woken; }));
  // One handler is enough, as the bind and the log line come before the listener first waits.
  io.run_one();  // the listener binds and logs
  EXPECT_EQ(logs.containing("RCON listening on loopback addr=127.0.0.1:0").size(), 1u);
  world.hub->control()->request_stop();
  io.run();  // and ends at its next look at the flag
  // Ending on the flag is a normal end and must not be logged as a failure.
  EXPECT_EQ(logs.containing("RCON listener stopped").size(), 0u);
}

}  // namespace
}  // namespace ostrel_server::rcon
