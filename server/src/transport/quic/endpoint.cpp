// The UDP side of the QUIC transport: the socket, routing datagrams to connections by
// connection id, and the public handles.

#include "transport/quic/endpoint.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/cert.hpp"
#include "transport/quic/core.hpp"
#include "transport/stream.hpp"

namespace ostrel_server::transport::quic {
namespace detail {
namespace {

constexpr std::size_t kReceiveBatch = 256;  // datagrams read before connections write
constexpr int kSocketBuffer = 4 << 20;
// What one shard's socket may hold while its thread is busy: a tick's datagrams from every
// connection it may own (two or three from each, 1-4 KiB apiece in the kernel's accounting) with
// room for a few ticks, so that a shard held up for a moment drops nothing. Past the system's
// cap (net.core.rmem_max) only where the process may force it.
constexpr int kReceiveBuffer = 16 << 20;

// The coroutine holds a shared_ptr, so the endpoint lives at least until the socket closes, which
// makes the wait fail and ends the loop. A batch that stops at its limit loses nothing: the socket
// is still readable, so the next wait completes at once, and other handlers on the strand get a
// turn in between.
asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> ep) {
  for (;;) {
    auto [ec] = co_await ep->socket.async_wait(asio::ip::udp::socket::wait_read,
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !ep->socket.is_open()) co_return;
    ep->read_datagrams(kReceiveBatch);
  }
}

}  // namespace

// Reads up to max datagrams, 0 when a read is already under way further up the stack. Connections
// only mark themselves dirty while datagrams are handled. after_batch then lets each write once
// for the whole batch, and flush_sends passes the queued packets to the kernel. The reading flag
// stays set through both steps, so nothing they call can start a second read over the same buffer.
std::size_t EndpointCore::read_datagrams(std::size_t max) {
  if (reading || !socket.is_open()) return 0;
  reading = true;
  // Untouched slots cost no memory: each is written only as far as its datagram reaches.
  if (!received) received = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveSlots * kReceiveSlot);
  std::array<mmsghdr, kReceiveSlots> msgs{};
  std::array<iovec, kReceiveSlots> iov{};
  std::array<sockaddr_storage, kReceiveSlots> from{};
  // The socket's count of datagrams dropped so far comes with a datagram (SO_RXQ_OVFL), once
  // there is one.
  struct DropCount {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint32_t))> bytes;
  };
  std::array<DropCount, kReceiveSlots> control{};
  std::size_t n = 0;
  while (n < max && socket.is_open()) {  // a datagram handled may close it
    const std::size_t want = std::min(kReceiveSlots, max - n);
    for (std::size_t i = 0; i < want; ++i) {
      iov[i] = {received.get() + i * kReceiveSlot, kReceiveSlot};
      // recvmmsg overwrites the name and control lengths with what it received, so every header is
      // rebuilt before each call. With the old lengths left in place, a long address or a drop
      // count could be cut short on the next round.
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].bytes.data();
      msgs[i].msg_hdr.msg_controllen = control[i].bytes.size();
    }
    const int got =
        ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    receives.fetch_add(1, std::memory_order_relaxed);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The control data is read before any datagram is handled, as the next round of the outer loop
    // reuses the same headers and buffers.
    for (int i = 0; i < got; ++i) note_drops(msgs[i].msg_hdr);
    datagrams.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    for (int i = 0; i < got; ++i) {
      handle_datagram({received.get() + static_cast<std::size_t>(i) * kReceiveSlot, msgs[i].msg_len},
                      reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen);
    }
    n += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < want) break;  // the socket is empty
  }
  after_batch();
  flush_sends();
  reading = false;
  return n;
}

// The kernel reports a running total for the socket, so the value is stored and not added: totals
// of 5, 5 and 9 on three datagrams leave drops at 9, not 19. A total lower than the stored one is
// ignored. Only this endpoint's reader writes drops; the atomic is for Group::stats, which may
// read it from another thread.
void EndpointCore::note_drops(const msghdr& h) {
  for (const cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(cm))) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SO_RXQ_OVFL) continue;
    std::uint32_t count = 0;
    std::memcpy(&count, CMSG_DATA(cm), sizeof count);
    if (count > drops.load(std::memory_order_relaxed)) drops.store(count, std::memory_order_relaxed);
  }
}

// With own_thread the executor is used as it is, without a strand around it, so it must run on one
// thread only; otherwise a strand keeps this endpoint's handlers from overlapping. The socket is
// built on that executor, so its completions run there too.
EndpointCore::EndpointCore(const asio::any_io_executor& ex, bool is_server, const Clock& c, bool own_thread)
    : strand(own_thread ? ex : asio::make_strand(ex)), socket(strand), server(is_server), clock(c) {}

// Needs the endpoint to be owned by a shared_ptr already, so it cannot be called from the
// constructor.
void EndpointCore::start_receiving() {
  asio::co_spawn(strand, receive_loop(shared_from_this()), asio::detached);
}

void EndpointCore::after_batch() {
  // Swapped: both lists keep their capacity.
  writing.swap(dirty);
  // in_dirty is cleared before write_out, so a connection that asks to write again meanwhile joins
  // the now separate dirty list and is served after a later batch. Changing the list being walked
  // would invalidate this loop.
  for (auto& c : writing) {
    c->in_dirty = false;
    c->write_out();
  }
  writing.clear();
  for (std::size_t k = 0; k < forward.size(); ++k) {
    if (forward[k].empty()) continue;
    // The group holds its shards weakly. If the owner is gone, its datagrams are discarded, which
    // QUIC treats like any other loss.
    auto owner = group->shards[k].lock();
    if (!owner) {
      forward[k].clear();
      continue;
    }
    group->handed_over.fetch_add(forward[k].size(), std::memory_order_relaxed);
    // One hand-off per shard and batch, however many datagrams it carries.
    asio::post(owner->strand, [owner, datagrams = std::exchange(forward[k], {})] {
      for (const auto& d : datagrams) {
        owner->handle_datagram(d.bytes, reinterpret_cast<const sockaddr*>(&d.from), d.from_len, true);
      }
      // Handed-over datagrams do not pass through the owner's read_datagrams, so the end-of-batch
      // steps are run here. Without them the replies would wait for the next datagram that arrives
      // on the owner's own socket.
      owner->after_batch();
      owner->flush_sends();
    });
  }
}

// The callback only posts to the strand, as conns may be touched nowhere else. Both steps hold the
// endpoint weakly, so a clock that outlives it does not keep it alive. The connections are copied
// into strong references first, because one that leaves conns while handling the step would
// otherwise invalidate the iteration.
void EndpointCore::watch_clock() {
  step_watch = clock.on_step([w = weak_from_this()] {
    auto ep = w.lock();
    if (!ep) return;
    asio::post(ep->strand, [w] {
      auto ep = w.lock();
      if (!ep) return;
      std::vector<std::shared_ptr<Conn>> all;
      all.reserve(ep->conns.size());
      for (Conn* c : ep->conns) all.push_back(c->shared_from_this());
      for (auto& c : all) c->on_clock_step();
    });
  });
}

// Builds the key under which Group counts an address's connections. An IPv4 address is written in
// its IPv4-mapped IPv6 form, ten zero bytes, two of 0xff and the four address bytes, so one client
// has the same key on an IPv4 socket and on a dual-stack one. For other IPv6 addresses bytes 8 to
// 15 are cleared, so two hosts that differ only there share a key. The port plays no part.
AddressKey address_key(const sockaddr* addr) {
  AddressKey key{};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    key[10] = 0xff;
    key[11] = 0xff;
    std::memcpy(key.data() + 12, &in->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::memcpy(key.data(), &in6->sin6_addr, 16);
    // An IPv4 client of a dual-stack socket keeps its whole address; IPv6 counts by /64.
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) std::fill(key.begin() + 8, key.end(), 0);
  }
  return key;
}

// Decides under the lock and counts only what it admits, so a Retry or Refuse leaves nothing to
// undo. Say unproven_per_address is 2 and an address already has two unproven connections: its
// third Initial gets Retry, and when it comes back with a valid token it is proven, skips that
// test and is held only to the total and per_address limits.
Admission Group::admit(const AddressKey& key, bool proven) {
  ostrel_core::sync::PlainLock lock(mu_);
  if (connections_ >= limits.connections) return Admission::Refuse;
  const auto load = loads_.find(key);
  // Looked up with find and copied, not with operator[], so an address that is turned away gets no
  // entry in loads_.
  const AddressLoad here = load == loads_.end() ? AddressLoad{} : load->second;
  // Any other token (one this server never issues) proves nothing.
  if (!proven && (half_open_ >= limits.retry_above || here.unproven >= limits.unproven_per_address)) {
    return Admission::Retry;
  }
  if (here.connections >= limits.per_address) return Admission::Refuse;
  auto& mine = loads_[key];
  ++mine.connections;
  if (!proven) ++mine.unproven;
  ++half_open_;
  ++connections_;
  return Admission::Admit;
}

// The caller must hold mu_. The half_open flag makes this take effect once per connection:
// count_opened calls it when the handshake is done and count_out calls it again at the end, and
// only the first call lowers the counters. A proven connection was never added to unproven, so it
// is not taken off there.
void Group::opened_locked(Conn& c) {
  if (!c.half_open) return;
  c.half_open = false;
  --half_open_;
  if (!c.proven) --loads_[c.address].unproven;
}

void Group::count_opened(Conn& c) {
  ostrel_core::sync::PlainLock lock(mu_);
  opened_locked(c);
}

// Undoes one admission, whether or not the handshake finished. The address's entry goes with its
// last connection, so loads_ holds only addresses that have connections now. The unproven count
// lives in that entry and must be settled before the erase, which is why opened_locked comes
// first.
void Group::count_out(Conn& c) {
  ostrel_core::sync::PlainLock lock(mu_);
  opened_locked(c);
  --connections_;
  auto it = loads_.find(c.address);
  if (it != loads_.end() && --it->second.connections == 0) loads_.erase(it);
}

void Group::count_retry() {
  ostrel_core::sync::PlainLock lock(mu_);
  ++retries_;
}

void Group::count_refused() {
  ostrel_core::sync::PlainLock lock(mu_);
  ++refused_;
}

// The counters guarded by mu_ are copied together. Those of the shards are atomics read one by one
// while the shards keep working, so they are recent values and not one consistent moment.
Stats Group::stats() {
  Stats out;
  {
    ostrel_core::sync::PlainLock lock(mu_);
    out = Stats{live.load(std::memory_order_acquire),        half_open_, retries_, refused_,
                handed_over.load(std::memory_order_relaxed), steered,    {}};
  }
  for (const auto& weak : shards) {
    const auto shard = weak.lock();
    if (!shard) {
      // A shard that is gone still gets an empty entry, so an index in out.shards remains the
      // shard's number.
      out.shards.emplace_back();
      continue;
    }
    out.shards.push_back(
        {shard->owned.load(std::memory_order_relaxed), shard->datagrams.load(std::memory_order_relaxed),
         shard->drops.load(std::memory_order_relaxed), shard->receives.load(std::memory_order_relaxed),
         shard->sent.load(std::memory_order_relaxed), shard->sent_bytes.load(std::memory_order_relaxed),
         shard->sends.load(std::memory_order_relaxed), shard->writes.load(std::memory_order_relaxed),
         shard->timer_fires.load(std::memory_order_relaxed)});
    out.unacknowledged += shard->unacknowledged.load(std::memory_order_relaxed);
    out.unread += shard->unread.load(std::memory_order_relaxed);
  }
  return out;
}

// Connections admitted on any shard meet in this one queue; accept on the first shard takes them
// out in the order they were offered.
void Group::offer(std::shared_ptr<Conn> c) {
  ostrel_core::sync::PlainLock lock(mu_);
  incoming_.push_back(std::move(c));
}

std::shared_ptr<Conn> Group::take_incoming() {
  ostrel_core::sync::PlainLock lock(mu_);
  if (incoming_.empty()) return nullptr;
  auto c = std::move(incoming_.front());
  incoming_.pop_front();
  return c;
}

// The queue is swapped out under the lock and destroyed after it is released. Dropping what may be
// the last reference to a connection runs its destructor, which should not happen while mu_ is
// held.
void Group::drop_incoming() {
  std::deque<std::shared_ptr<Conn>> gone;
  {
    ostrel_core::sync::PlainLock lock(mu_);
    gone.swap(incoming_);
  }
}

// Fills an id with random bytes and, with several shards, sets the first byte so that its
// remainder modulo shard_count is this shard's number. With 3 shards span is 85, so on shard 2 a
// random 200 becomes 200 % 85 * 3 + 2 = 92, and 92 % 3 is 2. The largest result is 84 * 3 + 2 =
// 254, so the byte cannot overflow. bind allows at most 255 shards, which keeps span at 1 or more.
bool EndpointCore::new_cid(std::uint8_t* data, std::size_t len, int quality) const {
  if (len == 0 || gnutls_rnd(static_cast<gnutls_rnd_level_t>(quality), data, len) != 0) return false;
  if (shard_count > 1) {
    const std::size_t span = 256 / shard_count;
    data[0] = static_cast<std::uint8_t>(data[0] % span * shard_count + shard);
  }
  return true;
}

// accept waits on the first shard's strand, so its waiters may be notified only there: directly
// when this is the first shard, otherwise by a post that also keeps that shard alive until it
// runs.
void EndpointCore::wake_accept() {
  auto first = group->shards.empty() ? nullptr : group->shards[0].lock();
  if (!first) return;
  if (first.get() == this) {
    accept_waiters.notify();
  } else {
    asio::post(first->strand, [first] { first->accept_waiters.notify(); });
  }
}

void EndpointCore::wake_idle() {
  auto first = group->shards.empty() ? nullptr : group->shards[0].lock();
  if (!first) return;
  if (first.get() == this) {
    idle_waiters.notify();
  } else {
    asio::post(first->strand, [first] { first->idle_waiters.notify(); });
  }
}

// Sends a datagram to the connection that owns its destination id, else queues it for the shard
// the id names, else treats it as a possible new connection. from may point into the receive
// buffer and is good only for the call, so whatever outlasts the call copies it. Forwarded
// datagrams come through here again on the owner's strand; the forwarded flag stops them from
// being passed on a second time.
void EndpointCore::handle_datagram(std::span<const std::uint8_t> pkt, const sockaddr* from,
                                   socklen_t from_len, bool forwarded) {
  if (pkt.empty()) return;  // the library asserts on an empty datagram
  ngtcp2_version_cid vc;
  // A short header does not carry the length of its connection id, so the decoder is told to take
  // kCidBytes. Every id this endpoint gives out must therefore have exactly that length, or its
  // packets would find no route.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidBytes);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server || closing) return;
    std::array<std::uint8_t, kMaxDatagram> buf;
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1, 0x1a2a3a4au};
    // The answer swaps the ids: the client's source id becomes the destination, so the client can
    // match the reply to its attempt. No connection state is kept for this exchange.
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 2);
    if (n > 0) {
      ngtcp2_addr to{const_cast<sockaddr*>(from), from_len};
      send({buf.data(), static_cast<std::size_t>(n)}, to);
    }
    return;
  }
  if (rv != 0) return;
  if (auto it = routes.find(cid_view(vc.dcid, vc.dcidlen)); it != routes.end()) {
    auto c = it->second;  // the read may unroute it
    c->on_datagram(pkt.data(), pkt.size(), from, from_len);
    return;
  }
  // Only an Initial opens a connection where it arrives. Anything else addressed to an id of
  // another shard (a client whose address changed reaches another socket) is handed to it.
  const bool initial = (pkt[0] & 0x80) != 0 && (pkt[0] & 0x30) == 0;
  if (!initial && !forwarded && shard_count > 1 && vc.dcidlen == kCidBytes) {
    const std::size_t owner = shard_of_cid(vc.dcid, shard_count);
    if (owner != shard) {
      if (forward.size() < shard_count) forward.resize(shard_count);
      Forwarded d;
      // The bytes and the address are copied because the receive slot is reused by the next round,
      // before the owning shard gets to run.
      d.bytes.assign(pkt.begin(), pkt.end());
      std::memcpy(&d.from, from, std::min<std::size_t>(from_len, sizeof d.from));
      d.from_len = from_len;
      forward[owner].push_back(std::move(d));
      return;
    }
  }
  // Closing stops new connections only. Datagrams for routed ones were handled above, so their
  // close can still complete.
  if (!server || closing || group->closing.load(std::memory_order_acquire)) return;
  admit(pkt, from, from_len);
}

// Goes from cheap to costly: parse the header, check a Retry token, ask the group for a place, and
// only then build a connection. The answers on the way, a Retry or a refusal, leave no per-client
// state behind, apart from counters.
void EndpointCore::admit(std::span<const std::uint8_t> pkt, const sockaddr* from, socklen_t from_len) {
  ngtcp2_pkt_hd hd;
  // Only a client's Initial opens a connection (no 0-RTT without one).
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  const Limits& limits = settings.limits;
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original;
    const auto lifetime =
        static_cast<ngtcp2_duration>(limits.retry_token_lifetime.count()) * NGTCP2_MILLISECONDS;
    // The token is bound to the client's address and to the id this server chose in its Retry, and
    // it expires after the configured lifetime. On success original holds the destination id of
    // the client's very first Initial, which QUIC requires the server to return in its transport
    // parameters; that is why it is passed on to init_server.
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version, from, from_len, &hd.dcid, lifetime,
                                         now_ns()) != 0) {
      send_refusal(hd, NGTCP2_INVALID_TOKEN, from, from_len);
      return;
    }
    odcid = original;
  }
  const AddressKey key = address_key(from);
  switch (group->admit(key, odcid.has_value())) {
    case Admission::Retry:
      send_retry(hd, from, from_len);
      return;
    case Admission::Refuse:
      send_refusal(hd, NGTCP2_CONNECTION_REFUSED, from, from_len);
      return;
    case Admission::Admit:
      break;
  }
  auto c = std::make_shared<Conn>(shared_from_this(), true);
  // The address and the proven flag are set before anything can fail, because count_out uses both
  // to take back exactly what the group's admit counted.
  c->address = key;
  c->proven = odcid.has_value();
  // Tracked before init_server, so a connection whose setup fails is already in conns. forget
  // ignores one that is not there, and the place taken in the group would then never be given
  // back.
  track(c.get());
  if (!c->init_server(hd, odcid, reinterpret_cast<const sockaddr*>(&local_addr), local_len, from, from_len)) {
    c->destroy(std::nullopt);
    return;
  }
  c->remote_ep.resize(from_len);
  std::memcpy(c->remote_ep.data(), from, from_len);
  // The Initial that opened the connection is fed in as its first datagram; it was only parsed up
  // to here.
  c->on_datagram(pkt.data(), pkt.size(), from, from_len);
  // Offered also when its first packet was refused by TLS: the accept loop logs the failure.
  if ((c->first_read_ok && c->alive()) || c->phase == Phase::Closing) {
    group->offer(c);
    wake_accept();
  }
}

// Asks the client to prove its address without storing anything: what is needed later, the
// original id and the time, travels in the token. The new id comes from new_cid, so it names this
// shard, and the client must use it as the destination of its next Initial. If any step fails
// nothing is sent and the client's own retransmission starts over.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t from_len) {
  ngtcp2_cid scid;
  scid.datalen = kCidBytes;
  if (!new_cid(scid.data, scid.datalen, GNUTLS_RND_NONCE)) return;
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize token_len =
      ngtcp2_crypto_generate_retry_token(token.data(), token_secret.data(), token_secret.size(), hd.version,
                                         from, from_len, &scid, &hd.dcid, now_ns());
  if (token_len < 0) return;
  std::array<std::uint8_t, kMaxDatagram> buf;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                static_cast<std::size_t>(token_len));
  if (n <= 0) return;
  group->count_retry();
  send({buf.data(), static_cast<std::size_t>(n)}, ngtcp2_addr{const_cast<sockaddr*>(from), from_len});
}

// Closes an attempt for which no connection was made. The packet is protected with Initial keys,
// which follow from the client's destination id, so the header alone is enough to build it.
void EndpointCore::send_refusal(const ngtcp2_pkt_hd& hd, std::uint64_t error_code, const sockaddr* from,
                                socklen_t from_len) {
  std::array<std::uint8_t, kMaxDatagram> buf;
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid,
                                                              &hd.dcid, error_code, nullptr, 0);
  if (n <= 0) return;
  group->count_refused();
  send({buf.data(), static_cast<std::size_t>(n)}, ngtcp2_addr{const_cast<sockaddr*>(from), from_len});
}

// Copies the packet into the outgoing batch, so the caller's buffer is free on return. A full
// batch goes out at once; otherwise one posted flush is enough for all packets queued until it
// runs. If a batch end flushes earlier, the posted flush finds nothing to do. from is only
// compared, never followed: it tells send_from which packets belong to one connection.
void EndpointCore::send(std::span<const std::uint8_t> pkt, const ngtcp2_addr& to, const void* from) {
  if (!socket.is_open() || pkt.size() > kMaxDatagram || to.addrlen > sizeof(sockaddr_storage)) return;
  if (!outgoing) outgoing = std::make_unique<std::array<Outgoing, kSendBatch>>();
  Outgoing& o = (*outgoing)[outgoing_count++];
  std::memcpy(o.bytes.data(), pkt.data(), pkt.size());
  o.len = pkt.size();
  o.conn = from;
  std::memcpy(&o.to, to.addr, to.addrlen);
  o.to_len = to.addrlen;
  if (outgoing_count == kSendBatch) {
    flush_sends();
    return;
  }
  if (flush_posted) return;
  flush_posted = true;
  asio::post(strand, [w = weak_from_this()] {
    if (auto ep = w.lock()) {
      ep->flush_posted = false;
      ep->flush_sends();
    }
  });
}

// Splits the batch into runs that can each leave as one segmented message, and returns how many
// there are. Limits permitting, lengths 1200, 1200, 1200, 800, 1200 to one peer give the runs {0,
// 4} and {4, 1}: the 800 may end a run, but nothing can follow it. same_peer[j] compares datagram
// j with the one before it. runs needs room for as many entries as lens, since each datagram may
// stand alone.
std::size_t send_runs(std::span<const std::size_t> lens, std::span<const std::uint8_t> same_peer,
                      std::span<SendRun> runs) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < lens.size();) {
    const std::size_t size = lens[i];
    std::size_t j = i + 1;
    // Segments of one size, the last one no larger, to one peer, within one UDP payload.
    while (j < lens.size() && same_peer[j] != 0 && lens[j - 1] == size && lens[j] <= size &&
           j - i < kMaxSegments && (j - i + 1) * size <= kMaxSegmentedBytes) {
      ++j;
    }
    runs[count++] = {i, j - i};
    i = j;
  }
  return count;
}

// The count is reset before sending, so the batch is spent whatever happens, and with a closed
// socket it is simply discarded. send_from is called again from the index it returns, which falls
// short of n only when segmentation has just been turned off.
void EndpointCore::flush_sends() {
  const std::size_t n = std::exchange(outgoing_count, 0);
  if (n == 0 || !socket.is_open()) return;
  for (std::size_t next = 0; next < n;) next = send_from(next, n);
}

// Sends the datagrams from begin up to end and returns where to go on. That is end when they are
// sent, refused or lost, or the first unsent one after the kernel has rejected a segmented
// message. The second call then builds runs of one datagram each, because same_peer stays 0 once
// segmenting is false, so that branch cannot be taken again.
std::size_t EndpointCore::send_from(std::size_t begin, std::size_t end) {
  auto& out = *outgoing;
  const std::size_t n = end - begin;
  std::array<std::size_t, kSendBatch> lens{};
  std::array<std::uint8_t, kSendBatch> same_peer{};
  for (std::size_t i = 0; i < n; ++i) {
    const Outgoing& o = out[begin + i];
    lens[i] = o.len;
    if (i > 0 && segmenting) {
      // One connection's datagrams only: the peer's kernel hands a segmented message to one
      // socket by its first datagram (a server in shards picks by the connection id).
      const Outgoing& prev = out[begin + i - 1];
      same_peer[i] = o.conn != nullptr && prev.conn == o.conn && prev.to_len == o.to_len &&
                             std::memcmp(&prev.to, &o.to, o.to_len) == 0
                         ? 1
                         : 0;
    }
  }
  std::array<SendRun, kSendBatch> run_list;
  const std::span<const SendRun> runs(run_list.data(),
                                      send_runs({lens.data(), n}, {same_peer.data(), n}, run_list));
  std::array<mmsghdr, kSendBatch> msgs{};
  std::array<iovec, kSendBatch> iov{};
  struct Segmentation {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
  };
  std::array<Segmentation, kSendBatch> control{};
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const SendRun run = runs[r];
    Outgoing& first = out[begin + run.first];
    for (std::size_t k = 0; k < run.count; ++k) {
      Outgoing& o = out[begin + run.first + k];
      // The entries are laid out by datagram index, so those of one run are adjacent and the
      // message can point at the first of them.
      iov[run.first + k] = {o.bytes.data(), o.len};
    }
    msghdr& h = msgs[r].msg_hdr;
    h.msg_name = &first.to;
    h.msg_namelen = first.to_len;
    h.msg_iov = &iov[run.first];
    h.msg_iovlen = run.count;
    if (run.count > 1) {
      // The kernel cuts the payload into datagrams of the first one's size.
      h.msg_control = control[r].bytes.data();
      h.msg_controllen = control[r].bytes.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(first.len);
      std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    }
  }
  const int fd = socket.native_handle();
  std::size_t done = 0;
  while (done < runs.size()) {
    // sendmmsg reports an error only when the first message of the call fails; if a later one
    // fails, it returns the number sent before it. The loop then calls again from that message, so
    // in the branches below errno always concerns runs[done].
    const int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(runs.size() - done), MSG_DONTWAIT);
    sends.fetch_add(1, std::memory_order_relaxed);
    if (r > 0) {
      std::size_t datagrams_sent = 0;
      std::size_t bytes_sent = 0;
      // The result counts messages, not datagrams, so each run is expanded. With the runs {0, 4}
      // and {4, 1} above and a result of 2, five datagrams and 3 * 1200 + 800 + 1200 = 5600 bytes
      // are added.
      for (int k = 0; k < r; ++k) {
        const SendRun run = runs[done + static_cast<std::size_t>(k)];
        datagrams_sent += run.count;
        for (std::size_t i = 0; i < run.count; ++i) bytes_sent += out[begin + run.first + i].len;
      }
      sent.fetch_add(datagrams_sent, std::memory_order_relaxed);
      sent_bytes.fetch_add(bytes_sent, std::memory_order_relaxed);
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      // A full socket buffer loses the rest; the QUIC loss recovery sends their data again.
      return end;
    } else if (runs[done].count > 1 &&
               (errno == EIO || errno == EINVAL || errno == EMSGSIZE || errno == EOPNOTSUPP)) {
      // The path cannot segment (no checksum offload, a small MTU): one datagram per message
      // from here on.
      segmenting = false;
      return begin + runs[done].first;
    } else {
      ++done;  // refused (its address): the others still go
    }
  }
  return end;
}

// A connection may be routed under several ids. The map is used on the strand only, and routed
// mirrors its size so that routed_id_count can read it from another thread.
void EndpointCore::route(const std::string& cid, const std::shared_ptr<Conn>& c) {
  routes[cid] = c;
  routed.store(routes.size(), std::memory_order_release);
}

void EndpointCore::unroute(const std::string& cid) {
  routes.erase(cid);
  routed.store(routes.size(), std::memory_order_release);
}

// Returns each connection once, however many ids lead to it, in pointer order. The strong copies
// let callers close or destroy connections, which may change routes, while they walk the list.
std::vector<std::shared_ptr<Conn>> EndpointCore::routed_conns() const {
  std::vector<std::shared_ptr<Conn>> all;
  for (const auto& [key, c] : routes) all.push_back(c);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

void EndpointCore::track(Conn* c) {
  conns.insert(c);
  owned.store(conns.size(), std::memory_order_relaxed);
  group->live.fetch_add(1, std::memory_order_acq_rel);
}

// Counterpart of track. A second call for the same connection finds nothing to erase and returns,
// so the counters drop once. Clients skip count_out because they never went through the group's
// admit. fetch_sub returns the value before the subtraction, so 1 means this was the group's last
// live connection and wait_idle can finish.
void EndpointCore::forget(Conn* c) {
  if (conns.erase(c) == 0) return;
  owned.store(conns.size(), std::memory_order_relaxed);
  if (server) group->count_out(*c);
  const bool last = group->live.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (conns.empty()) shutdown_socket_if_idle();
  if (last) wake_idle();
}

void EndpointCore::close_shard(std::uint64_t code, const std::string& reason) {
  // Set before the connections are closed, so that the last one to be forgotten closes the socket.
  // When there are none to wait for, the call at the end does it.
  closing = true;
  for (auto& c : routed_conns()) c->close_app(code, reason);
  shutdown_socket_if_idle();
}

void EndpointCore::shutdown_socket_if_idle() {
  if (closing && conns.empty() && socket.is_open()) {
    flush_sends();  // the last closes
    asio::error_code ec;
    socket.close(ec);
  }
}

}  // namespace detail

using detail::Conn;
using detail::EndpointCore;
using detail::Phase;
using ostrel_core::clock::Clock;
using ostrel_core::clock::Instant;

std::string format_addr(const asio::ip::udp::endpoint& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

// A peer's application close with code 7 and reason bye reads "closed by peer with code 7: bye"; a
// local transport error 10 without a reason reads "closed with transport error 0xa". A deadline
// gives its reason alone, as set_deadline received it.
std::string CloseInfo::describe() const {
  const char* who = by_peer ? "closed by peer" : "closed";
  switch (kind) {
    case Kind::Application:
      return reason.empty() ? fmt::format("{} with code {}", who, code)
                            : fmt::format("{} with code {}: {}", who, code, reason);
    case Kind::Transport:
      return reason.empty() ? fmt::format("{} with transport error {:#x}", who, code)
                            : fmt::format("{} with transport error {:#x}: {}", who, code, reason);
    case Kind::IdleTimeout:
      return "connection timed out";
    case Kind::Handshake:
      return "handshake timed out";
    case Kind::Deadline:
      return reason;
  }
  return "connection closed";
}

std::string EndpointError::message() const {
  switch (kind_) {
    case EndpointErrorKind::Bind:
      return fmt::format("could not bind {}", addr_);
    case EndpointErrorKind::Tls:
      return "could not configure TLS from the server certificate";
    case EndpointErrorKind::Quic:
      return "could not configure the QUIC endpoint";
  }
  return "could not configure the QUIC endpoint";
}

// Stream

namespace {
ostrel_core::IoError cancelled() {
  return ostrel_core::IoError("stream wait cancelled", make_error_code(StreamErrc::Cancelled));
}
}  // namespace

Stream::Stream(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

// The order of the tests is the contract: bytes already received come first, even after a reset or
// a close, then the reset, the end of the stream and the deadline, and last the state of the
// connection. A result of 0 means the stream has ended, so buf should not be empty. The Stream and
// buf must outlive the call; the connection is held by c.
asio::awaitable<std::expected<std::size_t, ostrel_core::IoError>> Stream::read_some(
    std::span<std::uint8_t> buf) {
  auto c = conn_;
  for (;;) {
    if (!c->rx.empty()) co_return try_read(buf);
    if (c->rx_reset) {
      co_return std::unexpected(
          ostrel_core::IoError(fmt::format("stream reset by peer with code {}", *c->rx_reset),
                               make_error_code(StreamErrc::Reset)));
    }
    if (c->rx_fin) co_return std::size_t{0};
    if (c->deadline_due && c->alive()) {
      // Everything that had arrived when the deadline passed has been taken, and no read moved
      // the deadline: it acts now.
      c->close_for_deadline();
      continue;
    }
    if (!c->alive()) {
      // A peer that closes the connection, with an application code or at the transport level,
      // has ended its stream.
      const bool peer_ended =
          c->close && c->close->by_peer &&
          (c->close->kind == CloseInfo::Kind::Application || c->close->kind == CloseInfo::Kind::Transport);
      if (peer_ended) co_return std::size_t{0};
      co_return std::unexpected(c->closed_error());
    }
    const detail::InputWait waiting(*c);
    if (!co_await c->input.wait(c->ep->strand, c->ep->clock)) co_return std::unexpected(cancelled());
  }
}

// Accepts as much as fits and returns that count, which can be less than buf. With a limit of 1000
// bytes and 900 unacknowledged, a 300-byte buffer has 100 bytes taken and the caller must offer
// the other 200 again. Success means queued, not delivered. Room comes back as the peer
// acknowledges data, not when it is sent.
asio::awaitable<std::expected<std::size_t, ostrel_core::IoError>> Stream::write_some(
    std::span<const std::uint8_t> buf) {
  auto c = conn_;
  for (;;) {
    if (!c->alive()) co_return std::unexpected(c->closed_error());
    if (c->tx_stopped || c->fin_wanted) {
      co_return std::unexpected(ostrel_core::IoError("stream stopped", make_error_code(StreamErrc::Reset)));
    }
    const std::uint64_t unacked = c->tx.end() - c->tx_acked;
    if (unacked < kSendLimit) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kSendLimit - unacked));
      c->tx.append(buf.first(n));
      c->ep->unacknowledged.fetch_add(n, std::memory_order_relaxed);
      c->schedule_write();
      co_return n;
    }
    if (!co_await c->output.wait(c->ep->strand, c->ep->clock)) co_return std::unexpected(cancelled());
  }
}

// Takes head and body together or nothing at all, so a message is never left half written. False
// covers both a full buffer and a stream that can no longer be written.
bool Stream::try_write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  auto& c = *conn_;
  if (!c.alive() || c.tx_stopped || c.fin_wanted) return false;
  const std::uint64_t n = head.size() + body.size();
  if (c.tx.end() - c.tx_acked + n > kSendLimit) return false;
  c.tx.append(head);
  c.tx.append(body);
  c.ep->unacknowledged.fetch_add(n, std::memory_order_relaxed);
  c.schedule_write();
  return true;
}

// True also means that waiting is pointless because the stream or connection is over; the next
// write then reports why. An empty buffer counts as ready even when n exceeds kSendLimit, as no
// acknowledgement could make more room. In that case write_some takes a part, while try_write
// still refuses the whole. False means the time ran out.
asio::awaitable<bool> Stream::writable(std::size_t n, std::chrono::milliseconds limit) {
  auto c = conn_;
  const Clock& clock = c->ep->clock;
  const Instant deadline = clock.now() + limit;
  for (;;) {
    if (!c->alive() || c->tx_stopped || c->fin_wanted) co_return true;
    const std::uint64_t unacked = c->tx.end() - c->tx_acked;
    if (unacked == 0 || unacked + n <= kSendLimit) co_return true;
    if (clock.now() >= deadline) co_return false;
    co_await c->output.wait(c->ep->strand, clock, deadline);
  }
}

std::uint64_t Stream::unacknowledged() const { return conn_->tx.end() - conn_->tx_acked; }

std::uint64_t Stream::acknowledged() const { return conn_->tx_acked; }

std::size_t Stream::unread() const { return conn_->rx.size(); }

// Does not wait: 0 here may just mean that nothing is buffered, unlike in read_some. The shard's
// unread total and the connection are both told how much was taken; peek does neither and leaves
// the bytes in place.
std::size_t Stream::try_read(std::span<std::uint8_t> buf) {
  auto& c = *conn_;
  const std::size_t n = c.rx.take(buf);
  if (c.phase != Phase::Gone) c.ep->unread.fetch_sub(n, std::memory_order_relaxed);  // else counted out
  c.consumed(n);
  return n;
}

std::size_t Stream::peek(std::span<std::uint8_t> buf) const { return conn_->rx.peek(buf); }

std::span<const std::uint8_t> Stream::peek() const { return conn_->rx.unread(); }

std::uint64_t Stream::taken() const { return conn_->rx.taken(); }

// Waits for more than n buffered bytes: with 10 in the buffer and n at 10 it waits, with 11 it
// returns. It also returns true when no more can be expected, so the caller must look at the
// stream again. False is returned only for a cancelled wait.
asio::awaitable<bool> Stream::arrived_beyond(std::size_t n) {
  auto c = conn_;
  for (;;) {
    if (c->rx.size() > n || c->rx_fin || c->rx_reset || !c->alive()) co_return true;
    const detail::InputWait waiting(*c);
    if (!co_await c->input.wait(c->ep->strand, c->ep->clock)) co_return false;
  }
}

bool Stream::peer_finished() const { return conn_->rx_fin && !conn_->rx_reset; }

// Bytes already accepted are still sent before the end of the stream. From here on write_some and
// try_write refuse new data, because they test fin_wanted.
void Stream::finish() {
  conn_->fin_wanted = true;
  conn_->schedule_write();
}

// Waits until the peer has acknowledged every byte written. tx_acked counts bytes only, so an end
// of stream asked for by finish counts as done once it is sent. The acknowledgement is tested
// before the failures, so a stream that closed after everything arrived still gives true. The time
// limit is tested first of all, so a limit of zero gives false.
asio::awaitable<bool> Stream::delivered(std::chrono::milliseconds limit) {
  auto c = conn_;
  const Clock& clock = c->ep->clock;
  const Instant deadline = clock.now() + limit;
  for (;;) {
    if (clock.now() >= deadline) co_return false;
    const bool all_acked = c->tx_acked >= c->tx.end() && (!c->fin_wanted || c->fin_sent);
    if (all_acked) co_return true;
    if (c->tx_stopped || c->stream_closed || !c->alive()) co_return false;
    co_await c->output.wait(c->ep->strand, clock, deadline);
  }
}

// Connection

Connection::Connection(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

// Each wake-up only means that something changed, so the phase is tested again every time round.
// If the connection ended without close information, the error carries a default CloseInfo.
asio::awaitable<std::expected<void, ConnectionError>> Connection::handshake() {
  auto c = conn_;
  for (;;) {
    if (c->phase == Phase::Open) co_return std::expected<void, ConnectionError>{};
    if (!c->alive()) co_return std::unexpected(ConnectionError(c->close.value_or(CloseInfo{})));
    co_await c->state.wait(c->ep->strand, c->ep->clock);
  }
}

// sid stays negative until the connection has a stream. A Stream handle holds just the connection,
// so a further call returns another handle to the same stream and does not wait for a new one.
asio::awaitable<std::expected<Stream, ConnectionError>> Connection::accept_stream() {
  auto c = conn_;
  for (;;) {
    if (c->sid >= 0 && c->alive()) {
      c->stream_taken = true;
      co_return Stream(c);
    }
    if (!c->alive()) co_return std::unexpected(ConnectionError(c->close.value_or(CloseInfo{})));
    const detail::InputWait waiting(*c);
    co_await c->input.wait(c->ep->strand, c->ep->clock);
  }
}

std::expected<Stream, ConnectionError> Connection::open_stream() {
  auto& c = *conn_;
  if (!c.alive()) return std::unexpected(ConnectionError(c.close.value_or(CloseInfo{})));
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
  // ngtcp2 can refuse on a healthy connection, for example when the peer's limit on streams is
  // reached. The caller gets an error value, but the connection is not closed.
  if (rv != 0) {
    return std::unexpected(ConnectionError(CloseInfo{
        CloseInfo::Kind::Transport, 0, fmt::format("stream refused: {}", ngtcp2_strerror(rv)), false}));
  }
  if (c.sid < 0) c.sid = id;
  return Stream(conn_);
}

void Connection::close(std::uint64_t code, std::string_view reason) { conn_->close_app(code, reason); }

void Connection::close_transport(std::uint64_t code) {
  auto& c = *conn_;
  if (!c.alive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error(&ccerr, code, nullptr, 0);
  c.start_closing(ccerr, CloseInfo{CloseInfo::Kind::Transport, code, {}, false});
}

// Waits for Phase::Gone, so a connection that is still closing keeps the caller waiting. The local
// reference keeps the close information readable afterwards.
asio::awaitable<CloseInfo> Connection::closed() {
  auto c = conn_;
  while (c->phase != Phase::Gone) co_await c->state.wait(c->ep->strand, c->ep->clock);
  co_return c->close.value_or(CloseInfo{});
}

std::optional<CloseInfo> Connection::close_info() const {
  if (conn_->phase == Phase::Handshaking || conn_->phase == Phase::Open) return std::nullopt;
  return conn_->close;
}

// The time runs from opened_at, not from this call: with after at 15 s on a connection opened 10 s
// ago, 5 s remain. Setting it again replaces the old deadline and withdraws one that has passed
// but not acted yet, since read_some closes only while deadline_due is set. arm_timer must follow,
// as the timer was set for the old time.
void Connection::set_deadline(std::chrono::milliseconds after, std::string reason) {
  auto& c = *conn_;
  if (!c.alive()) return;
  c.deadline = c.opened_at + after;
  c.deadline_reason = std::move(reason);
  c.deadline_due = false;
  c.arm_timer();
}

void Connection::clear_deadline() {
  auto& c = *conn_;
  if (!c.deadline) return;
  c.deadline.reset();
  c.deadline_due = false;
  c.arm_timer();
}

asio::ip::udp::endpoint Connection::remote() const { return conn_->remote_ep; }

const Settings& Connection::settings() const { return conn_->settings; }

const asio::any_io_executor& Connection::executor() const { return conn_->ep->strand; }

// Returns the first certificate of the peer's chain, its own, in DER form. The bytes are copied
// because GnuTLS owns the originals and they go with the session. Empty when the peer sent none or
// the handshake has not got that far.
std::vector<std::uint8_t> Connection::peer_certificate() const {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(conn_->tls, &n);
  if (certs == nullptr || n == 0) return {};
  return {certs[0].data, certs[0].data + certs[0].size};
}

std::string Connection::alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(conn_->tls, &proto) != 0) return {};
  return {reinterpret_cast<const char*>(proto.data), proto.size};
}

// Endpoint

Endpoint::Endpoint(std::vector<std::shared_ptr<EndpointCore>> shards) : shards_(std::move(shards)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;

// Ends connections at once, where close lets them finish closing. It works on all shards directly
// and does not post to their strands, so none of their handlers may be running at the same time.
Endpoint::~Endpoint() {
  // True for an endpoint that was moved from; it no longer owns any shards.
  if (shards_.empty()) return;
  shards_.front()->group->closing.store(true, std::memory_order_release);
  shards_.front()->group->drop_incoming();
  for (auto& core : shards_) {
    core->closing = true;
    for (auto& c : core->routed_conns()) c->destroy(std::nullopt);
    core->accept_waiters.notify();
    asio::error_code ec;
    core->socket.close(ec);
  }
}

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
using DropCounts = asio::detail::socket_option::boolean<SOL_SOCKET, SO_RXQ_OVFL>;

// One shard's socket at `addr`; `reuse`: one of several sockets on the same address.
std::expected<std::shared_ptr<EndpointCore>, EndpointError> open_socket(
    const asio::any_io_executor& ex, bool server, const asio::ip::udp::endpoint& addr,
    const ostrel_core::clock::Clock& clock, bool reuse, bool own_thread = false) {
  auto core = std::make_shared<EndpointCore>(ex, server, clock, own_thread);
  auto bind_error = [&](const asio::error_code& ec) {
    return std::unexpected(
        EndpointError(EndpointErrorKind::Bind, format_addr(addr),
                      ostrel_core::make_source(ostrel_core::IoError::from_errno(ec.value()))));
  };
  asio::error_code ec;
  core->socket.open(addr.protocol(), ec);
  if (ec) return bind_error(ec);
  if (reuse) {
    // Must be set before bind, and on every socket that shares the address, or the kernel rejects
    // the second bind.
    core->socket.set_option(ReusePort(true), ec);
    if (ec) return bind_error(ec);
  }
  core->socket.bind(addr, ec);
  if (ec) return bind_error(ec);
  core->socket.non_blocking(true, ec);
  const int receive = server ? detail::kReceiveBuffer : detail::kSocketBuffer;
  // The forced option may exceed the system's cap but needs a privilege. Without it, and for
  // clients, the ordinary option is used and the kernel limits the size. Errors from these options
  // are not checked, as the socket works with smaller buffers too.
  if (!server ||
      ::setsockopt(core->socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof receive) != 0) {
    core->socket.set_option(asio::socket_base::receive_buffer_size(receive), ec);
  }
  core->socket.set_option(asio::socket_base::send_buffer_size(detail::kSocketBuffer), ec);
  core->socket.set_option(DropCounts(true), ec);  // counted when given; nothing else needs it
  core->local_len = sizeof core->local_addr;
  // Reads back the address actually bound, as the port may have been left to the system.
  // Connections are given it as the local end of their path.
  if (::getsockname(core->socket.native_handle(), reinterpret_cast<sockaddr*>(&core->local_addr),
                    &core->local_len) != 0) {
    return bind_error(asio::error_code(errno, asio::system_category()));
  }
  return core;
}

std::expected<void, EndpointError> random_secrets(EndpointCore& core) {
  if (gnutls_rnd(GNUTLS_RND_KEY, core.reset_secret.data(), core.reset_secret.size()) != 0 ||
      gnutls_rnd(GNUTLS_RND_KEY, core.token_secret.data(), core.token_secret.size()) != 0) {
    return std::unexpected(EndpointError(
        EndpointErrorKind::Quic, {}, ostrel_core::make_source(ostrel_core::TextError("no random bytes"))));
  }
  return {};
}

}  // namespace

std::expected<Endpoint, EndpointError> Endpoint::bind(const asio::any_io_executor& ex,
                                                      const asio::ip::udp::endpoint& addr,
                                                      const cert::ServerCert& cert,
                                                      const Settings& settings) {
  return bind(std::span<const asio::any_io_executor>(&ex, 1), addr, cert, settings);
}

std::expected<Endpoint, EndpointError> Endpoint::bind(std::span<const asio::any_io_executor> shards,
                                                      const asio::ip::udp::endpoint& addr,
                                                      const cert::ServerCert& cert,
                                                      const Settings& settings) {
  std::string tls_error;
  auto tls = detail::make_server_tls(cert, &tls_error);
  if (!tls) {
    return std::unexpected(EndpointError(EndpointErrorKind::Tls, {},
                                         ostrel_core::make_source(ostrel_core::TextError(tls_error))));
  }
  // More than 255 executors are accepted, but the rest stay unused: 300 give 255 shards. new_cid
  // depends on this bound to fit a shard number into one byte.
  const std::size_t count = std::clamp<std::size_t>(shards.size(), 1, 255);
  auto group = std::make_shared<detail::Group>(settings.limits, true);
  std::vector<std::shared_ptr<EndpointCore>> cores;
  asio::ip::udp::endpoint at = addr;
  if (count > 1) {
    // Sockets with SO_REUSEPORT would share the address with another program's: first make sure
    // it is free (a plain socket binds only then), and learn the port when the system picks it.
    asio::ip::udp::socket probe(shards[0]);
    asio::error_code ec;
    probe.open(addr.protocol(), ec);
    if (!ec) probe.bind(addr, ec);
    // If port 0 was asked for, at now has the port the system chose. Binding each shard to port 0
    // instead would give every one a different port.
    if (!ec) at = probe.local_endpoint(ec);
    if (ec) {
      return std::unexpected(
          EndpointError(EndpointErrorKind::Bind, format_addr(addr),
                        ostrel_core::make_source(ostrel_core::IoError::from_errno(ec.value()))));
    }
    // The probe has no SO_REUSEPORT, so the shards' sockets could not bind while it is open.
    probe.close(ec);
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto core = open_socket(shards[i], true, at, *settings.clock, count > 1, settings.own_threads);
    if (!core) return std::unexpected(std::move(core.error()));
    // Only the first shard draws secrets and the others copy them. A client's second Initial may
    // reach another shard than the one that sent the Retry, and its token must verify there as
    // well.
    if (i == 0) {
      if (auto r = random_secrets(**core); !r) return std::unexpected(std::move(r.error()));
    } else {
      (*core)->reset_secret = cores[0]->reset_secret;
      (*core)->token_secret = cores[0]->token_secret;
    }
    (*core)->tls = tls;
    (*core)->settings = settings;
    (*core)->group = group;
    (*core)->shard = i;
    (*core)->shard_count = count;
    group->shards.push_back(*core);
    cores.push_back(std::move(*core));
  }
  // Steering only saves hand-overs between shards: handle_datagram forwards whatever lands on the
  // wrong one, so the result is just recorded for stats.
  if (count > 1) group->steered = detail::steer_by_connection_id(cores[0]->socket.native_handle(), count);
  // A separate loop, so that no shard receives before group->shards is complete. The shards index
  // that vector without a lock, and it must not change once they run.
  for (auto& core : cores) {
    core->watch_clock();
    core->start_receiving();
  }
  return Endpoint(std::move(cores));
}

// Only the address family of server_family matters here; one client endpoint can connect to many
// servers of that family. The clock is kept by address in the settings, so it must outlive the
// endpoint.
std::expected<Endpoint, EndpointError> Endpoint::client(const asio::any_io_executor& ex,
                                                        const asio::ip::udp::endpoint& server_family,
                                                        const ostrel_core::clock::Clock& clock,
                                                        std::optional<asio::ip::address> local) {
  std::string tls_error;
  auto tls = detail::make_client_tls(&tls_error);
  if (!tls) {
    return std::unexpected(EndpointError(EndpointErrorKind::Tls, {},
                                         ostrel_core::make_source(ostrel_core::TextError(tls_error))));
  }
  asio::ip::udp::endpoint here(server_family.protocol(), 0);
  if (local) here.address(*local);
  auto core = open_socket(ex, false, here, clock, false);
  if (!core) return std::unexpected(std::move(core.error()));
  if (auto r = random_secrets(**core); !r) return std::unexpected(std::move(r.error()));
  (*core)->tls = std::move(tls);
  (*core)->settings.clock = &clock;
  (*core)->group = std::make_shared<detail::Group>(Limits{}, false);
  (*core)->group->shards.push_back(*core);
  (*core)->watch_clock();
  (*core)->start_receiving();
  std::vector<std::shared_ptr<EndpointCore>> cores{std::move(*core)};
  return Endpoint(std::move(cores));
}

const asio::any_io_executor& Endpoint::executor() const { return shards_.front()->strand; }

std::size_t Endpoint::shard_count() const { return shards_.size(); }

std::optional<asio::ip::udp::endpoint> Endpoint::local_address() const {
  asio::error_code ec;
  auto ep = shards_.front()->socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

// Runs on the first shard's strand, where accept_waiters are notified. The queue is checked again
// after each wake-up, because another accept may have taken the connection. What it returns may
// still be in its handshake or already failing; handshake tells which.
asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  auto core = shards_.front();
  for (;;) {
    if (core->closing) co_return std::nullopt;
    if (auto c = core->group->take_incoming()) co_return Connection(std::move(c));
    co_await core->accept_waiters.wait(core->strand, core->clock);
  }
}

std::expected<Connection, ConnectionError> Endpoint::connect(const asio::ip::udp::endpoint& server,
                                                             const ClientOptions& options) {
  auto& core = shards_.front();
  auto c = std::make_shared<Conn>(core, false);
  // Tracked first for the same reason as on the server: destroy on the failure path then finds it
  // in conns and the live count returns to what it was.
  core->track(c.get());
  c->remote_ep = server;
  if (!c->init_client(reinterpret_cast<const sockaddr*>(&core->local_addr), core->local_len, server.data(),
                      static_cast<socklen_t>(server.size()), options)) {
    c->destroy(CloseInfo{CloseInfo::Kind::Transport, 0, "could not start the handshake", false});
    return std::unexpected(ConnectionError(*c->close));
  }
  c->write_out();
  core->flush_sends();  // the first Initial leaves now, whether or not the executor runs
  return Connection(std::move(c));
}

// Call it on the first shard's strand, as that shard is closed directly and the others through
// posts. The group's flag is set first, so the other shards stop admitting even before their post
// runs. reason is only a view, so each post carries its own string.
void Endpoint::close(std::uint64_t code, std::string_view reason) {
  auto& first = shards_.front();
  first->group->closing.store(true, std::memory_order_release);
  first->group->drop_incoming();
  first->close_shard(code, std::string(reason));
  first->accept_waiters.notify();
  for (std::size_t i = 1; i < shards_.size(); ++i) {
    asio::post(shards_[i]->strand,
               [core = shards_[i], code, text = std::string(reason)] { core->close_shard(code, text); });
  }
}

// Must also run on the first shard's strand: wake_idle notifies there, so no wake-up can fall
// between testing the count and starting to wait. The count covers all shards, and connections
// that are still closing are included.
asio::awaitable<void> Endpoint::wait_idle() {
  auto core = shards_.front();
  while (core->group->live.load(std::memory_order_acquire) > 0) {
    co_await core->idle_waiters.wait(core->strand, core->clock);
  }
}

std::size_t Endpoint::connection_count() const {
  return shards_.front()->group->live.load(std::memory_order_acquire);
}

Stats Endpoint::stats() const { return shards_.front()->group->stats(); }

// Counts ids, not connections, so it can exceed connection_count. The shards are read one after
// another while they may be changing, so the sum is approximate under load.
std::size_t Endpoint::routed_id_count() const {
  std::size_t n = 0;
  for (const auto& core : shards_) n += core->routed.load(std::memory_order_acquire);
  return n;
}

}  // namespace ostrel_server::transport::quic
