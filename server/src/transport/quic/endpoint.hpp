#pragma once
// The QUIC transport: one UDP socket serving many connections, each with at most one
// bidirectional stream opened by the client. The surface is kept narrow (endpoint, connection,
// stream) so that the QUIC library behind it can change without touching its users.
//
// Threads: every object here belongs to one executor (a strand, or an executor run by one thread
// only, Settings::own_threads): an endpoint's calls to its first shard's, a Connection or Stream
// to Connection::executor(). An endpoint of one shard has one executor for all of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "transport/limits.hpp"

namespace ostrel_server::cert {
struct ServerCert;
}

namespace ostrel_server::transport::quic {

namespace detail {
struct Conn;
struct EndpointCore;
}  // namespace detail

inline constexpr std::string_view kAlpn = "ostrel/1";
// Unacknowledged bytes a stream holds before its writes wait.
inline constexpr std::uint64_t kSendLimit = 1 << 20;
// What a server's stream and connection take from a client ahead of what was read.
inline constexpr std::uint64_t kReceiveWindow = 256 * 1024;

// "127.0.0.1:4433", "[::1]:4433".
std::string format_addr(const asio::ip::udp::endpoint& addr);

// What one endpoint lets clients hold; the defaults are those of limits.hpp.
struct Limits {
  std::size_t connections = transport::limits::kMaxConnections;
  std::size_t per_address = transport::limits::kMaxPerAddress;
  std::size_t unproven_per_address = transport::limits::kMaxUnprovenPerAddress;
  std::size_t retry_above = transport::limits::kRetryAbove;
  std::chrono::milliseconds retry_token_lifetime = transport::limits::kRetryTokenLifetime;
};

struct Settings {
  std::chrono::milliseconds idle_timeout = transport::limits::kIdleTimeout;
  std::chrono::milliseconds keep_alive = transport::limits::kKeepAlive;
  std::chrono::milliseconds handshake_timeout = transport::limits::kHandshakeTimeout;
  Limits limits{};  // a server's admission of new connections
  // The login's deadlines, which the accept loop arms on a server's connections
  // (transport/endpoint.hpp).
  std::chrono::milliseconds hello_within = transport::limits::kHelloWithin;
  std::chrono::milliseconds world_within = transport::limits::kWorldWithin;
  // A server endpoint's time: timestamps, timers and deadlines. Outlives the endpoint. (A client
  // endpoint takes its clock in Endpoint::client.)
  const ostrel_core::clock::Clock* clock = &ostrel_core::clock::steady();
  // A server's executors are each run by one thread only (the network runtime's shards): each
  // shard uses its executor as it is. Otherwise each shard runs on a strand over its executor,
  // which serialises its handlers at the cost of a second dispatch (and an allocation) for each.
  bool own_threads = false;
};

// One shard of a server endpoint.
struct ShardStats {
  std::size_t connections = 0;    // admitted by this shard, not yet gone
  std::uint64_t datagrams = 0;    // read from its socket
  std::uint64_t drops = 0;        // dropped by the kernel at its socket (its receive buffer full)
  std::uint64_t receives = 0;     // system calls that read datagrams (each takes up to a batch)
  std::uint64_t sent = 0;         // datagrams handed to the kernel
  std::uint64_t sent_bytes = 0;   // their payloads' bytes
  std::uint64_t sends = 0;        // system calls that handed them over
  std::uint64_t writes = 0;       // connections' passes that built packets (some build none)
  std::uint64_t timer_fires = 0;  // connections' timers that fired
};

// What a server endpoint holds and has turned away, for tests and benchmarks.
struct Stats {
  std::size_t connections = 0;       // not yet gone
  std::size_t half_open = 0;         // of those, still handshaking
  std::size_t retries = 0;           // Retry packets sent
  std::size_t refused = 0;           // Initials answered with a refusal
  std::size_t handed_over = 0;       // datagrams read by one shard's socket for another shard's connection
  bool steered = false;              // the kernel hands each datagram to its connection's shard
  std::vector<ShardStats> shards;    // in shard order
  std::uint64_t unacknowledged = 0;  // bytes written to the streams, not yet acknowledged
  std::uint64_t unread = 0;          // bytes received on the streams, not yet read
};

// How a connection was closed, as reported by the peer or decided here.
struct CloseInfo {
  enum class Kind : std::uint8_t {
    Application,  // an application code and reason (ours: 0 "server shutting down", ...)
    Transport,    // a QUIC transport error code, e.g. 0x178 for a refused ALPN
    IdleTimeout,  // nothing heard for the idle timeout
    Handshake,    // the handshake never completed in time
    Deadline,     // closed here because it missed a deadline; reason says which
  };
  Kind kind = Kind::Application;
  std::uint64_t code = 0;
  std::string reason;
  bool by_peer = false;

  std::string describe() const;  // "closed by peer with code 0: server shutting down"
};

enum class EndpointErrorKind : std::uint8_t {
  Bind,  // the UDP socket could not be opened or bound; source: the OS error
  Tls,   // the TLS library refused the certificate, key or settings; source: its error
  Quic,  // the QUIC library could not be set up; source: its error
};

class EndpointError {
 public:
  EndpointError(EndpointErrorKind kind, std::string addr, ostrel_core::SourcePtr source)
      : kind_(kind), addr_(std::move(addr)), source_(std::move(source)) {}
  EndpointErrorKind kind() const { return kind_; }
  std::string message() const;
  const ostrel_core::ErrorSource* source() const { return source_.get(); }

 private:
  EndpointErrorKind kind_;
  std::string addr_;  // the address of Bind
  ostrel_core::SourcePtr source_;
};

// Why a connection did not get as far as asked (handshake, stream).
class ConnectionError {
 public:
  explicit ConnectionError(CloseInfo info) : info_(std::move(info)) {}
  const CloseInfo& info() const { return info_; }
  std::string message() const { return info_.describe(); }
  const ostrel_core::ErrorSource* source() const { return nullptr; }

 private:
  CloseInfo info_;
};

// The one bidirectional stream of a connection. A handle: copies share the stream. Reading
// returns flow-control credit to the peer as bytes are taken; writing waits while too much
// sent data is still unacknowledged (kSendLimit). A server lets a client send at most
// kReceiveWindow bytes more than it has read.
class Stream {
 public:
  explicit Stream(std::shared_ptr<detail::Conn> conn);

  // At least one byte, or 0 at the end of the peer's data. Errors carry a StreamErrc code. A read
  // or write cancelled while it waits (asio's cancellation slot) ends with Cancelled and has
  // taken nothing.
  asio::awaitable<std::expected<std::size_t, ostrel_core::IoError>> read_some(std::span<std::uint8_t> buf);
  asio::awaitable<std::expected<std::size_t, ostrel_core::IoError>> write_some(
      std::span<const std::uint8_t> buf);
  // Until `n` more bytes can be written without waiting (or the stream can take no more, so that
  // the next write fails at once), or `limit` passed on the endpoint's clock. False when the
  // limit passed first.
  asio::awaitable<bool> writable(std::size_t n, std::chrono::milliseconds limit);
  // Writes every byte of `head` and then of `body` at once when the stream takes them all now
  // (open, not stopped or finished, and their sum within kSendLimit of what is unacknowledged);
  // otherwise writes nothing and answers false, and write_some says what holds them back.
  bool try_write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  // No more data will be written; what was written is still delivered.
  void finish();
  // Until the peer has acknowledged every byte written (and the end, after finish), or stopped
  // the stream, or the connection ended, or `limit` passed. True when everything was
  // acknowledged.
  asio::awaitable<bool> delivered(std::chrono::milliseconds limit);

  // Bytes written and not yet acknowledged by the peer: what the send side holds.
  std::uint64_t unacknowledged() const;
  // Bytes of the stream the peer has acknowledged so far, from its start.
  std::uint64_t acknowledged() const;
  // Bytes received and not yet read.
  std::size_t unread() const;
  // Without a wait: up to buf.size() of the bytes received and not yet read, taken as read_some
  // takes them (their flow-control credit returned), or copied and left (peek). 0 when none.
  std::size_t try_read(std::span<std::uint8_t> buf);
  std::size_t peek(std::span<std::uint8_t> buf) const;
  // Those bytes in place, without taking them (until the next read or arrival), and how many
  // were read before them since the stream's start.
  std::span<const std::uint8_t> peek() const;
  std::uint64_t taken() const;
  // Until more than `n` bytes are unread, or no more can come (the peer's end or reset, the
  // connection's end). False when the wait was cancelled.
  asio::awaitable<bool> arrived_beyond(std::size_t n);
  // The peer has ended its side of the stream (not reset it): every byte it sent has arrived.
  bool peer_finished() const;

 private:
  std::shared_ptr<detail::Conn> conn_;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::Conn> conn);

  // Until the handshake has completed (ALPN checked) or failed.
  asio::awaitable<std::expected<void, ConnectionError>> handshake();
  // Server: until the client opens its stream, or the connection ends.
  asio::awaitable<std::expected<Stream, ConnectionError>> accept_stream();
  // Client: opens the one bidirectional stream. REQUIRES: the handshake has completed.
  std::expected<Stream, ConnectionError> open_stream();
  // Closes with an application code and reason; idempotent, the first close wins. Before the
  // handshake completes the peer sees a transport-level application error without reason.
  void close(std::uint64_t code, std::string_view reason);
  // Closes at the transport level with `code` (0 is NO_ERROR), with no application code.
  // Idempotent like close().
  void close_transport(std::uint64_t code);
  // Until the connection is gone (its closing period over). Returns how it ended.
  asio::awaitable<CloseInfo> closed();
  // How it ended or is ending; nothing while it is open.
  std::optional<CloseInfo> close_info() const;
  // Closes the connection with application code 0 and `reason` once `after` has passed on the
  // endpoint's clock since the handshake completed, unless another deadline replaces it or
  // clear_deadline() removes it first. When it passes, the datagrams the socket holds are read
  // first; if the stream then holds input the application waits to take, the deadline acts only
  // once the application has taken it and waits for more (unless that moved the deadline).
  // REQUIRES: the handshake has completed.
  void set_deadline(std::chrono::milliseconds after, std::string reason);
  void clear_deadline();

  asio::ip::udp::endpoint remote() const;
  // What the connection was made with: its endpoint's settings, or a client's options'.
  const Settings& settings() const;
  // The executor this connection belongs to (its endpoint shard's): every coroutine that uses it
  // or its stream runs there.
  const asio::any_io_executor& executor() const;
  // The peer's first certificate (DER); empty when it sent none.
  std::vector<std::uint8_t> peer_certificate() const;
  std::string alpn() const;  // the negotiated protocol, empty when none

 private:
  std::shared_ptr<detail::Conn> conn_;
};

struct ClientOptions {
  std::vector<std::string> alpn{std::string(kAlpn)};  // offered protocols; empty offers none
  Settings settings{};  // the timeouts; a client uses its endpoint's clock and admits nothing
  // What the client takes on its stream ahead of what it read, never grown; 0: 4 MiB, grown as
  // it reads up to 16 MiB.
  std::uint64_t receive_window = 0;
};

class Endpoint {
 public:
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  // Closes the socket; connections still open are dropped without a word.
  // REQUIRES: called on executor(), or once the runtime no longer runs.
  ~Endpoint();

  // A server endpoint at `addr` presenting `cert`, on a strand of `ex`.
  [[nodiscard]] static std::expected<Endpoint, EndpointError> bind(const asio::any_io_executor& ex,
                                                                   const asio::ip::udp::endpoint& addr,
                                                                   const cert::ServerCert& cert,
                                                                   const Settings& settings = {});
  // The same in shards, one on a strand of each executor (at most 255): each has a UDP socket of
  // its own on `addr` (SO_REUSEPORT) and owns the connections it admits, so packet work runs on
  // as many threads as there are shards. The kernel hands each datagram to the socket of the
  // shard its connection id names, so connections spread evenly whatever their addresses.
  // The limits hold over all shards together. The endpoint's own calls (accept, close,
  // wait_idle) belong to the first shard's executor; a connection's to its own executor().
  // REQUIRES (several shards): the endpoint is destroyed once no shard's executor runs.
  [[nodiscard]] static std::expected<Endpoint, EndpointError> bind(
      std::span<const asio::any_io_executor> shards, const asio::ip::udp::endpoint& addr,
      const cert::ServerCert& cert, const Settings& settings = {});
  // A client endpoint on an ephemeral port of the same address family as `server_family`,
  // bound to `local` when given (a loopback address of its own, in tests). `clock` outlives it.
  [[nodiscard]] static std::expected<Endpoint, EndpointError> client(
      const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server_family,
      const ostrel_core::clock::Clock& clock = ostrel_core::clock::steady(),
      std::optional<asio::ip::address> local = std::nullopt);

  const asio::any_io_executor& executor() const;  // the first shard's
  std::size_t shard_count() const;
  std::optional<asio::ip::udp::endpoint> local_address() const;

  // Server: the next connection whose first packet was good, or nothing once closed.
  asio::awaitable<std::optional<Connection>> accept();
  // Client: starts a handshake with `server`; wait with Connection::handshake().
  std::expected<Connection, ConnectionError> connect(const asio::ip::udp::endpoint& server,
                                                     const ClientOptions& options = {});
  // Stops accepting and closes every connection with `code` and `reason` (those of other shards
  // on their own executors, shortly after).
  void close(std::uint64_t code, std::string_view reason);
  // Until every connection has finished closing.
  asio::awaitable<void> wait_idle();
  // Connections not yet gone, and the connection ids routed to them; any thread may ask.
  std::size_t connection_count() const;
  std::size_t routed_id_count() const;
  Stats stats() const;

 private:
  explicit Endpoint(std::vector<std::shared_ptr<detail::EndpointCore>> shards);
  std::vector<std::shared_ptr<detail::EndpointCore>> shards_;  // the first runs accept and close
};

}  // namespace ostrel_server::transport::quic
