// How the accept loop logs the end of a connection whose task failed, under a flood of clients.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "support/test_world.hpp"
#include "transport/endpoint.hpp"
#include "transport/stream.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

namespace proto = ostrel_core::proto;
using std::chrono::milliseconds;

struct Failure {
  const char* name;
  frame::FrameError error;
};

const Failure failures[] = {
    {"an empty frame", frame::FrameError::declared_empty()},
    {"a frame over the limit", frame::FrameError::declared_too_large(1048577)},
    {"a message that does not decode", frame::FrameError::protocol(proto::ProtocolError::trailing_bytes(3))},
    {"a reset stream", frame::FrameError::stream(
                           ostrel_core::IoError("stream reset by peer", make_error_code(StreamErrc::Reset)))},
    {"a timed-out connection",
     frame::FrameError::stream(ostrel_core::IoError("idle timeout", make_error_code(StreamErrc::Closed)))},
};

// Clients failing in every way at once, 40 connections a second of each kind for a minute:
// each kind is named once, then in at most one summary per 10 s.
TEST(FailedConnections, EachKindOfFailureIsLoggedThroughItsOwnLimit) {
  ostrel_core::clock::ManualClock clock;
  ConnectionEnds ends(clock);
  test::plain_logs();
  test::LogLines logs;
  constexpr int kSteps = 40 * 60;
  for (int i = 0; i < kSteps; ++i) {
    for (const Failure& f : failures) ends.log(std::nullopt, f.error, fmt::format("127.0.0.1:{}", 1000 + i));
    ostrel_core::log::write_due_summaries();
    clock.advance(milliseconds(25));
  }
  ostrel_core::log::write_pending_summaries();
  // The two stream failures print one text (the stream's cause is not in the line), so a text
  // counts the kinds that share it: each kind named once, then at most one summary per 10 s.
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    const int kinds =
        static_cast<int>(std::count_if(std::begin(failures), std::end(failures), [&](const Failure& g) {
          return g.error.message() == f.error.message();
        }));
    EXPECT_EQ(logs.count(fmt::format("WARN ostrel_server::transport::endpoint: connection failed: {} remote=",
                                     f.error.message())),
              kinds);
    const int lines = logs.count(fmt::format("connection failed: {} remote=", f.error.message()));
    EXPECT_GE(lines, 2 * kinds);  // the summaries go out as their windows end
    EXPECT_LE(lines, 8 * kinds);  // one line, then at most one per 10 s, and the last at the end
  }
  EXPECT_EQ(logs.count("WARN"), static_cast<int>(logs.lines().size()));
  EXPECT_LE(logs.lines().size(), std::size(failures) * 8);
}

// A missed login deadline and an end of stream are ordinary ends: DEBUG, never limited.
TEST(FailedConnections, OrdinaryEndsAreDebugLines) {
  ostrel_core::clock::ManualClock clock;
  ConnectionEnds ends(clock);
  ostrel_core::log::install({.filter = *ostrel_core::log::Filter::parse("debug"), .colour = false});
  test::LogLines logs;
  quic::CloseInfo deadline;
  deadline.kind = quic::CloseInfo::Kind::Deadline;
  deadline.reason = "no Hello in time";
  for (int i = 0; i < 3; ++i) {
    ends.log(deadline, frame::FrameError::stream(early_eof()), "127.0.0.1:9");
    ends.log(std::nullopt, frame::FrameError::stream(early_eof()), "127.0.0.1:9");
  }
  EXPECT_EQ(logs.count("DEBUG ostrel_server::transport::endpoint: connection closed: no Hello in time "
                       "remote=127.0.0.1:9"),
            3);
  EXPECT_EQ(logs.count("DEBUG ostrel_server::transport::endpoint: connection closed remote=127.0.0.1:9"), 3);
  EXPECT_EQ(logs.count("WARN"), 0);
  ostrel_core::log::install({.filter = {}, .colour = false});
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
