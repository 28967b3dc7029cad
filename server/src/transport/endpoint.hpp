#pragma once
// What brackets every client connection: binding the endpoint, the accept loop that starts one
// task per connection and logs how it ended, the login's deadlines, and the orderly close after
// the last message.
//
// Deadlines, counted from the end of the handshake on the endpoint's clock (its settings'
// hello_within and world_within, limits::kHelloWithin and kWorldWithin by default):
//   handshake done ──> Hello read within hello_within                [armed by the accept loop]
//   hello_received ──> in the world within world_within              [the connection's reader calls
//                                                                     it as it reads the Hello]
//   entered_world  ──> none
// A connection that misses one is closed with code 0 and the deadline's reason, logged at DEBUG.
// A deadline is judged on what the client had sent when it passed: a server too busy to have
// read it yet first reads it (quic::Connection::set_deadline).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "transport/frame.hpp"
#include "transport/quic/endpoint.hpp"

namespace ostrel_server::transport::endpoint {

// The task of one established connection; it accepts the stream itself.
using Handler = std::function<asio::awaitable<std::expected<void, frame::FrameError>>(quic::Connection)>;

inline constexpr std::uint64_t kShutdownCode = 0;
inline constexpr std::string_view kShutdownReason = "server shutting down";
inline constexpr std::string_view kDisconnectedReason = "disconnected";
inline constexpr std::chrono::milliseconds kFlushLimit{2000};
inline constexpr std::string_view kNoHelloReason = "no Hello in time";
inline constexpr std::string_view kNoWorldReason = "login took too long";

// Binds the server endpoint at `addr` (the caller is on the network runtime).
[[nodiscard]] std::expected<quic::Endpoint, quic::EndpointError> bind(const asio::any_io_executor& ex,
                                                                      const asio::ip::udp::endpoint& addr,
                                                                      const cert::ServerCert& cert,
                                                                      const quic::Settings& settings = {});

// The same in shards, one per executor (quic::Endpoint::bind): connections spread over them.
[[nodiscard]] std::expected<quic::Endpoint, quic::EndpointError> bind(
    std::span<const asio::any_io_executor> shards, const asio::ip::udp::endpoint& addr,
    const cert::ServerCert& cert, const quic::Settings& settings = {});

// How the accept loop logs connections whose task failed: a missed login deadline, or a close by
// either side without a frame error, at DEBUG; any other failure at WARN "connection failed: {}"
// through the limit of its kind (the frame error's kind, and for a stream how it failed), so
// clients failing the same way all day give one line and a summary every 10 s. Thread-safe.
class ConnectionEnds {
 public:
  // REQUIRES: `clock` outlives this.
  explicit ConnectionEnds(const ostrel_core::clock::Clock& clock) : failed_(clock) {}
  void log(const std::optional<quic::CloseInfo>& info, const frame::FrameError& error,
           std::string_view remote);

 private:
  ostrel_core::log::LimitedByKey failed_;  // by failure_kind
};

// Accepts connections until the endpoint is closed or one arrives while `stop` is set (it is
// refused), then closes the endpoint with code 0 "server shutting down" and returns once every
// connection and its task have finished. Runs on the endpoint's executor; each connection's task
// runs on the connection's own executor.
asio::awaitable<void> accept_loop(quic::Endpoint& endpoint, Handler handler, const std::atomic<bool>& stop);

// The client's stream. A connection that closes first ends with a Stream error: of kind
// "unexpected end of file" when either side closed it with an application code or the peer
// closed it at the transport level.
asio::awaitable<std::expected<quic::Stream, frame::FrameError>> accept_stream(quic::Connection& conn);

// The connection's first message has been read: it now has until the login's deadline to enter
// the world.
void hello_received(quic::Connection& conn);
// The connection's player is in the world: no deadline any more.
void entered_world(quic::Connection& conn);

// Finishes the stream, waits at most 2 s for the peer to acknowledge everything, then closes
// the connection with code 0 "disconnected". Never fails.
asio::awaitable<void> flush_and_close(quic::Stream& stream, quic::Connection& conn);
// The same, closing with code 0 and `reason` instead of "disconnected".
asio::awaitable<void> flush_and_close(quic::Stream& stream, quic::Connection& conn, std::string_view reason);

}  // namespace ostrel_server::transport::endpoint
