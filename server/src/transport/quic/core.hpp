#pragma once
// Internals of the QUIC transport, shared by endpoint.cpp, conn.cpp and tls.cpp only.
// Not for use outside server/src/transport/quic.
//
// Connection phases:
//   Handshaking -> Open      [on_handshake_completed]  ALPN checked
//   Handshaking/Open -> Closing  [start_closing]      CONNECTION_CLOSE sent and kept for resends
//   Handshaking/Open -> Draining [read: ERR_DRAINING]  peer closed; we stay silent
//   Closing/Draining -> Gone     [timer: 3 x PTO]
//   any -> Gone                  [destroy]            idle timeout, handshake timeout, dropped
// In Gone the connection ids are unrouted and the endpoint forgets the connection.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/thread_safety.hpp"
#include "transport/quic/endpoint.hpp"

namespace ostrel_server::transport::quic::detail {

inline constexpr std::size_t kCidBytes = 18;            // every connection id we issue
inline constexpr std::size_t kMaxDatagram = 1452;       // our largest UDP payload
inline constexpr std::size_t kSendChunk = 32 * 1024;    // send buffer pieces, stable until acked
inline constexpr std::size_t kRecvKeep = 256 * 1024;    // receive room kept once everything is read
inline constexpr std::size_t kSendBatch = 64;           // datagrams handed to the kernel in one call
inline constexpr std::size_t kReceiveSlots = 16;        // datagrams taken from the kernel in one call
inline constexpr std::size_t kReceiveSlot = 65536;      // room for any UDP datagram
inline constexpr std::size_t kDeadlineDrain = 4096;     // read before a deadline acts: a full socket
inline constexpr std::size_t kCreditWrite = 64 * 1024;  // bytes read that make a pass to offer credit

using ostrel_core::clock::Clock;
using ostrel_core::clock::Instant;

// A set of coroutines waiting for "something changed"; notify wakes them all.
class Waiters {
 public:
  // Until notified, or until `until` on `clock` when given. A manual clock's step notifies
  // every waiter of the endpoint, so a deadline on it is seen at the next step. False when the
  // waiting coroutine was cancelled (asio's cancellation slot, as `||` does to the loser).
  asio::awaitable<bool> wait(const asio::any_io_executor& ex, const Clock& clock,
                             std::optional<Instant> until = std::nullopt);
  void notify();

 private:
  std::vector<asio::steady_timer*> timers_;
};

// Stream bytes given to the QUIC library stay at one address until acknowledged. Held in
// pieces of kSendChunk; a piece is freed once every byte in it is acknowledged, the last one
// too, so a connection whose data is all acknowledged holds nothing.
using SendPiece = std::array<std::uint8_t, kSendChunk>;

// Send buffer pieces a shard keeps for its connections' next writes, at most kSparePieces: a
// piece new from the allocator is touched page by page the first time (a page fault and a page
// cleared by the kernel each), one kept here is warm. One shard's, used on its executor only.
class PiecePool {
 public:
  static constexpr std::size_t kSparePieces = 64;
  std::unique_ptr<SendPiece> take();
  void give(std::unique_ptr<SendPiece> piece);
  std::size_t spare() const { return spare_.size(); }

 private:
  std::vector<std::unique_ptr<SendPiece>> spare_;
};

class SendBuffer {
 public:
  SendBuffer() = default;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  // Its pieces go back to `pool`, when it has one (which outlives it), as they are freed.
  ~SendBuffer();
  void use_pool(PiecePool* pool) { pool_ = pool; }
  std::size_t append(std::span<const std::uint8_t> data);  // all of it
  // Vectors over bytes [from, end); at most `max` of them. REQUIRES: from >= released().
  std::size_t gather(std::uint64_t from, ngtcp2_vec* out, std::size_t max) const;
  void release_before(std::uint64_t offset);  // frees the pieces wholly below offset
  std::uint64_t end() const { return end_; }
  std::size_t pieces() const { return chunks_.size(); }

 private:
  std::deque<std::unique_ptr<SendPiece>> chunks_;
  PiecePool* pool_ = nullptr;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front()->data()
  std::uint64_t end_ = 0;   // stream offset one past the last byte appended
};

// Received stream bytes not yet read, in one buffer whose room is reused: appending a packet's
// data allocates only while the backlog grows past what is held. Room over kRecvKeep is given
// back once everything has been read.
class RecvBuffer {
 public:
  void append(std::span<const std::uint8_t> data);
  std::size_t take(std::span<std::uint8_t> out);  // copies and drops up to out.size() bytes
  // Copies up to out.size() bytes, dropping none.
  std::size_t peek(std::span<std::uint8_t> out) const;
  bool empty() const { return read_ == bytes_.size(); }
  std::size_t size() const { return bytes_.size() - read_; }  // not yet taken
  // The bytes not yet taken, in place (until the next append or take).
  std::span<const std::uint8_t> unread() const { return {bytes_.data() + read_, size()}; }
  std::uint64_t taken() const { return taken_; }  // bytes taken since the stream's start

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t read_ = 0;     // bytes_[0, read_) were taken
  std::uint64_t taken_ = 0;  // in all
};

struct TlsContext;  // credentials, defined in tls.cpp
std::shared_ptr<TlsContext> make_server_tls(const cert::ServerCert& cert, std::string* error);
std::shared_ptr<TlsContext> make_client_tls(std::string* error);
// Sets up `session` for `conn`; false on failure.
bool configure_tls(const TlsContext& ctx, bool server, const std::vector<std::string>& alpn,
                   gnutls_session_t* session, ngtcp2_crypto_conn_ref* ref);

enum class Phase : std::uint8_t { Handshaking, Open, Closing, Draining, Gone };

// The address a client is counted under: an IPv4 address as its IPv6-mapped form, an IPv6
// address cut to its /64 prefix.
using AddressKey = std::array<std::uint8_t, 16>;
AddressKey address_key(const sockaddr* addr);
struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const {
    return std::hash<std::string_view>{}({reinterpret_cast<const char*>(k.data()), k.size()});
  }
};
// Connections of one address, as counted by the endpoint.
struct AddressLoad {
  std::size_t connections = 0;
  std::size_t unproven = 0;  // half-open, admitted without a Retry token
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<EndpointCore> ep, bool server);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Constant after set-up.
  std::shared_ptr<EndpointCore> ep;  // the endpoint forgets us in destroy(); no cycle after that
  const bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage ps{};
  asio::ip::udp::endpoint remote_ep;
  Settings settings;
  AddressKey address{};  // server: the address it is counted under
  bool proven = false;   // server: its Initial carried a valid Retry token

  // Owned by the endpoint's strand.
  Phase phase = Phase::Handshaking;
  bool first_read_ok = false;     // a good packet arrived: the endpoint may offer the connection
  bool alpn_refused = false;      // set in the handshake callback, acted on after the read
  bool half_open = true;          // counted as handshaking at the endpoint
  std::vector<std::string> cids;  // routing keys at the endpoint
  asio::steady_timer timer;       // an OS wait for `due`, when the clock's time passes by itself
  std::optional<Instant> due;     // the library's next expiry or the deadline, or the closing period's end
  std::optional<asio::steady_timer::time_point> armed_at;  // when `timer`'s wait ends, at or before `due`
  Instant opened_at{};                                     // when the handshake completed
  std::optional<Instant> deadline;                         // set_deadline(), from opened_at
  std::string deadline_reason;
  // The deadline passed while the application was still to read input that had arrived: it
  // acts when the application next waits for more (see deadline_passed).
  bool deadline_due = false;
  int input_waiters = 0;  // the application's waits for the stream or its bytes
  // Waits by what wakes them, so that a datagram wakes only those it concerns (an acknowledgement
  // no reader): input (the stream opened, bytes, the peer's end or reset), output (room to write,
  // bytes acknowledged, the peer's stop, the end sent) and state (handshake, close). Every
  // change of phase wakes all three (notify_all).
  Waiters input;
  Waiters output;
  Waiters state;
  void notify_all() {
    input.notify();
    output.notify();
    state.notify();
  }
  std::optional<CloseInfo> close;  // how it ended (or is ending)
  std::vector<std::uint8_t> close_pkt;
  int close_resends = 0;
  bool write_scheduled = false;  // a write_out is posted
  bool write_wanted = false;     // something to write came since the last write_out
  std::size_t credit_taken = 0;  // bytes read since flow-control credit last had a pass of its own
  // Bytes read that make a pass of their own: a quarter of the stream's window, at most kCreditWrite.
  std::size_t credit_every = kCreditWrite;
  bool in_dirty = false;  // listed in the endpoint's dirty list, written after the batch

  // The stream.
  std::int64_t sid = -1;
  bool stream_taken = false;  // a server's accept_stream returned it
  RecvBuffer rx;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;  // the peer reset its side with this code
  bool tx_stopped = false;                // the peer asked us to stop sending
  bool stream_closed = false;
  SendBuffer tx;
  std::uint64_t tx_sent = 0;   // bytes handed to the library
  std::uint64_t tx_acked = 0;  // bytes acknowledged, from 0
  bool fin_wanted = false;
  bool fin_sent = false;
  bool tx_blocked = false;

  // Set-up: false on failure (then destroy without sending).
  // `odcid`: the client's first destination id when its Initial carried a Retry token.
  bool init_server(const ngtcp2_pkt_hd& hd, const std::optional<ngtcp2_cid>& odcid, const sockaddr* local,
                   socklen_t local_len, const sockaddr* remote, socklen_t remote_len);
  bool init_client(const sockaddr* local, socklen_t local_len, const sockaddr* remote, socklen_t remote_len,
                   const ClientOptions& options);

  void on_datagram(const std::uint8_t* data, std::size_t n, const sockaddr* remote, socklen_t remote_len);
  void write_out();
  void schedule_write();
  void arm_timer();
  void on_timer();
  void on_clock_step();  // a manual clock moved: run what is due, wake waiters
  // The deadline has passed: judged on what the peer had sent by now (see conn.cpp).
  void deadline_passed();
  // Closes with the deadline's reason, as a Deadline close.
  void close_for_deadline();
  // Input that arrived and the application has not taken: stream bytes, or the stream itself.
  bool input_untaken() const { return !rx.empty() || (sid >= 0 && !stream_taken); }
  void handshake_done();
  void start_closing(const ngtcp2_connection_close_error& ccerr, CloseInfo info);
  void close_app(std::uint64_t code, std::string_view reason);
  void destroy(std::optional<CloseInfo> info);
  void consumed(std::size_t n);  // flow-control credit for bytes the application took
  bool alive() const { return phase == Phase::Handshaking || phase == Phase::Open; }
  ostrel_core::IoError closed_error() const;
};

// Counts one wait of the application for its connection's input (the stream, or its bytes) for
// as long as the wait lasts, also when the frame is destroyed unresumed. Not file-local: the
// frames of the stream's calls, which have linkage, hold one.
struct InputWait {
  explicit InputWait(Conn& conn) : c(conn) { ++c.input_waiters; }
  ~InputWait() { --c.input_waiters; }
  InputWait(const InputWait&) = delete;
  InputWait& operator=(const InputWait&) = delete;
  Conn& c;
};

// Hashes connection ids held as strings and viewed in datagrams alike, so a lookup copies nothing.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
};

// A datagram handed from the shard that read it to the shard whose connection it is for.
struct Forwarded {
  std::vector<std::uint8_t> bytes;
  sockaddr_storage from{};
  socklen_t from_len = 0;
};

// What the shards of one endpoint share. Each shard is an EndpointCore on an executor of its
// own with a socket of its own (SO_REUSEPORT on one address; the kernel hands each datagram to
// the shard its connection id names, see steer_by_connection_id) and owns the connections it
// admitted: their packets, timers and
// streams never leave its thread. The group holds what admission needs across shards and what
// the accept loop takes; its lock is taken per connection (admitted, opened, gone, accepted),
// never per packet. An endpoint of one shard (every client endpoint) has a group of one.
enum class Admission : std::uint8_t { Admit, Retry, Refuse };

struct Group {
  Group(const Limits& limits, bool server) : limits(limits), server(server) {}

  const Limits limits;
  const bool server;
  // Set once by bind before any shard runs; read-only afterwards.
  std::vector<std::weak_ptr<EndpointCore>> shards;
  bool steered = false;  // steer_by_connection_id took
  std::atomic<bool> closing{false};
  std::atomic<std::size_t> live{0};         // connections not yet gone, over every shard
  std::atomic<std::size_t> handed_over{0};  // datagrams one shard read for another's connection

  // Server: whether an Initial from `key` may open a connection; Admit counts it in.
  Admission admit(const AddressKey& key, bool proven);
  void count_opened(Conn& c);  // its handshake completed
  void count_out(Conn& c);     // gone
  void count_retry();
  void count_refused();
  Stats stats();
  // The accept loop's queue: offered by any shard, taken on shard 0.
  void offer(std::shared_ptr<Conn> c);
  std::shared_ptr<Conn> take_incoming();
  void drop_incoming();

 private:
  void opened_locked(Conn& c) OSTREL_REQUIRES(mu_);
  ostrel_core::sync::PlainMutex mu_;
  std::unordered_map<AddressKey, AddressLoad, AddressKeyHash> loads_
      OSTREL_GUARDED_BY(mu_);                           // no zero entries
  std::size_t connections_ OSTREL_GUARDED_BY(mu_) = 0;  // server: admitted, not yet gone
  std::size_t half_open_ OSTREL_GUARDED_BY(mu_) = 0;    // server: of those, handshaking
  std::size_t retries_ OSTREL_GUARDED_BY(mu_) = 0;
  std::size_t refused_ OSTREL_GUARDED_BY(mu_) = 0;
  std::deque<std::shared_ptr<Conn>> incoming_ OSTREL_GUARDED_BY(mu_);  // offered, not yet accepted
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  // `own_thread`: `ex` is run by one thread only, and serves as it is (Settings::own_threads).
  EndpointCore(const asio::any_io_executor& ex, bool server, const Clock& clock, bool own_thread = false);

  asio::any_io_executor strand;  // every handler of this shard runs here, one at a time
  asio::ip::udp::socket socket;
  const bool server;
  const Clock& clock;
  Settings settings;
  std::shared_ptr<Group> group;
  std::size_t shard = 0;        // this core's index in the group
  std::size_t shard_count = 1;  // the group's size
  std::shared_ptr<TlsContext> tls;
  std::array<std::uint8_t, 32> reset_secret{};  // for stateless reset tokens; the same in every shard
  std::array<std::uint8_t, 32> token_secret{};  // for Retry tokens; the same in every shard
  ostrel_core::clock::StepWatch step_watch;     // a manual clock's steps reach the connections
  PiecePool pieces;  // the send buffers' spare pieces; before the connections, which give them back
  // connection id -> connection
  std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> routes;
  std::atomic<std::size_t> routed{0};       // routes.size(), readable from any thread
  std::unordered_set<Conn*> conns;          // this shard's, not yet gone
  std::atomic<std::size_t> owned{0};        // conns.size(), readable from any thread
  std::atomic<std::uint64_t> datagrams{0};  // read from this shard's socket
  std::atomic<std::uint64_t> drops{0};      // the kernel's count of datagrams it dropped here
  // What this shard's work came to (ShardStats): counted by batch where one exists.
  std::atomic<std::uint64_t> receives{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<std::uint64_t> sends{0};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> timer_fires{0};
  std::atomic<std::uint64_t> unacknowledged{0};  // over this shard's streams
  std::atomic<std::uint64_t> unread{0};          // over this shard's streams
  std::vector<std::shared_ptr<Conn>> dirty;      // to write after a batch, once each
  std::vector<std::shared_ptr<Conn>> writing;    // after_batch's list while it writes
  std::vector<std::vector<Forwarded>> forward;   // by shard: read here, owned there
  // Datagrams queued by send(), not yet handed to the kernel.
  struct Outgoing {
    std::array<std::uint8_t, kMaxDatagram> bytes;
    std::size_t len = 0;
    sockaddr_storage to{};
    socklen_t to_len = 0;
    const void* conn = nullptr;  // the connection's address, compared only
  };
  std::unique_ptr<std::array<Outgoing, kSendBatch>> outgoing;  // made at the first send
  std::size_t outgoing_count = 0;
  bool flush_posted = false;  // a flush_sends is waiting on the strand
  // read_datagrams' slots, one datagram each (made at the first read), and whether in use.
  std::unique_ptr<std::uint8_t[]> received;
  bool reading = false;
  Waiters accept_waiters;  // shard 0: the accept loop
  Waiters idle_waiters;    // shard 0: wait_idle
  bool closing = false;

  std::uint64_t now_ns() const { return ostrel_core::clock::nanos(clock.now()); }
  void start_receiving();
  void watch_clock();
  // Reads and handles what the socket holds, at most `max` datagrams, then writes what they
  // made dirty. Answers how many it read. Not reentrant: a call from within one reads nothing.
  std::size_t read_datagrams(std::size_t max);
  // Keeps the socket's drop count a received datagram carries, if any.
  void note_drops(const msghdr& h);
  // `forwarded`: handed over by another shard, so never handed on again.
  void handle_datagram(std::span<const std::uint8_t> pkt, const sockaddr* from, socklen_t from_len,
                       bool forwarded = false);
  // Writes the connections a batch of datagrams made dirty, and hands on what belongs elsewhere.
  void after_batch();
  // A first packet of no known connection: admitted as a new connection, answered with a Retry
  // or a refusal, or dropped.
  void admit(std::span<const std::uint8_t> pkt, const sockaddr* from, socklen_t from_len);
  void send_retry(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t from_len);
  void send_refusal(const ngtcp2_pkt_hd& hd, std::uint64_t error_code, const sockaddr* from,
                    socklen_t from_len);
  // A fresh connection id of this shard: random, its first byte naming the shard.
  bool new_cid(std::uint8_t* data, std::size_t len, int quality) const;
  // Queues a datagram of the connection at `from`, compared only (none: the endpoint's own, a
  // Retry or a refusal).
  // Queued datagrams go to the kernel together (one sendmmsg) once the handlers already waiting
  // on the strand have run, at the end of a batch of received ones, or when kSendBatch are
  // queued; a full socket buffer loses them as the network would. A connection's consecutive
  // datagrams to one peer go as one segmented message.
  void send(std::span<const std::uint8_t> pkt, const ngtcp2_addr& to, const void* from = nullptr);
  void flush_sends();
  // Hands datagrams [begin, end) of `outgoing` to the kernel, runs to one peer as one message
  // when `segmenting`. Answers where to go on: `end`, or the first datagram of a run the path
  // refused to segment (segmenting is then off).
  std::size_t send_from(std::size_t begin, std::size_t end);
  bool segmenting = true;
  void route(const std::string& cid, const std::shared_ptr<Conn>& c);
  void unroute(const std::string& cid);
  void track(Conn* c);  // a new connection of this shard
  void forget(Conn* c);
  std::vector<std::shared_ptr<Conn>> routed_conns() const;  // each routed connection once
  // Shard 0's waiters, woken from any shard.
  void wake_accept();
  void wake_idle();
  // On this shard's executor: no new connections, every open one closed with code and reason.
  void close_shard(std::uint64_t code, const std::string& reason);
  void shutdown_socket_if_idle();
  sockaddr_storage local_addr{};
  socklen_t local_len = 0;
};

// Consecutive datagrams sent as one segmented UDP message: outgoing[first, first + count).
struct SendRun {
  std::size_t first = 0;
  std::size_t count = 0;
};
inline constexpr std::size_t kMaxSegments = 64;           // the kernel's limit a message
inline constexpr std::size_t kMaxSegmentedBytes = 65000;  // within a UDP payload over IPv4
// Splits datagrams of sizes `lens` into runs, written to `runs` (room for one a datagram), and
// answers how many: each run's datagrams but its last have one size, its last no larger;
// same_peer[i] != 0 when datagram i goes where datagram i - 1 goes, for the same connection.
std::size_t send_runs(std::span<const std::size_t> lens, std::span<const std::uint8_t> same_peer,
                      std::span<SendRun> runs);

// The shard a connection id of ours belongs to: its first byte names it.
inline std::size_t shard_of_cid(const std::uint8_t* cid, std::size_t count) { return cid[0] % count; }

// Has the kernel hand each datagram to the socket of the shard its destination connection id
// names (shard_of_cid), whatever address and port it comes from: a client's Initial carries an
// id of its own choosing, random, so new connections spread evenly over the shards, and every
// later datagram of a connection reaches its owner directly. `fd`: any socket of the group,
// once the `shards` sockets are bound, in shard order (the kernel numbers them so). False when
// the kernel refuses; the hash of the addresses then picks the socket, and the shards hand each
// other what is not theirs.
bool steer_by_connection_id(int fd, std::size_t shards);

inline std::string_view cid_view(const std::uint8_t* data, std::size_t len) {
  return {reinterpret_cast<const char*>(data), len};
}
inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(cid_view(data, len));
}

}  // namespace ostrel_server::transport::quic::detail
