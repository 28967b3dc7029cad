/*
 * Speaks the client side of the protocol step by step, and stands in for the simulation that
 * answers chunk requests. A LoginClient is made by connecting, then login and join exchange
 * messages in a fixed order and return what the server sent; the flood functions write messages as
 * fast as the connection takes them. FakeChunkServer runs a thread that pulls requests from the
 * hub and either answers them or keeps them while a filter holds them. Its held requests and
 * filter are shared with the test under mu_.
 */
#include "support/login_client.hpp"

// g++ 12 pairs Asio's coroutine frame delete with the wrong new when a coroutine returns a large
// variant; the frame is allocated and freed by Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>

#include "hub/hub.hpp"
#include "identity/identity.hpp"
#include "proto/codec.hpp"

namespace ostrel_server::test {

namespace proto = ostrel_core::proto;
namespace cm = proto::client;
namespace sm = proto::server;

std::string_view name_of(const proto::ServerMessage& m) { return proto::server_message_name(m); }

asio::awaitable<std::expected<LoginClient, std::string>> LoginClient::connect(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server,
    const cert::Fingerprint& fingerprint) {
  auto c = co_await QuicClient::connect(ex, server, fingerprint);
  if (!c) co_return std::unexpected(c.error());
  co_return LoginClient(std::move(*c), fingerprint);
}

asio::awaitable<std::expected<LoginClient, std::string>> LoginClient::connect_from(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server,
    const cert::Fingerprint& fingerprint, asio::ip::address local) {
  // Lives in this coroutine's frame because the overload takes the options by reference and is
  // awaited here.
  const transport::quic::ClientOptions options = patient_client();
  co_return co_await connect_from(ex, server, fingerprint, local, options);
}

asio::awaitable<std::expected<LoginClient, std::string>> LoginClient::connect_from(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server,
    const cert::Fingerprint& fingerprint, asio::ip::address local,
    const transport::quic::ClientOptions& options) {
  auto c = co_await QuicClient::connect_from(ex, server, fingerprint, options, local);
  if (!c) co_return std::unexpected(c.error());
  co_return LoginClient(std::move(*c), fingerprint);
}

asio::awaitable<std::expected<void, transport::frame::FrameError>> LoginClient::send(
    const proto::ClientMessage& m) {
  // A named local, so the encoded bytes outlive the suspended send.
  const auto bytes = proto::encode(m);
  co_return co_await quic_.send(bytes);
}

proto::ClientMessage LoginClient::next_flood_message() {
  const std::uint64_t n = flooded_++;
  // Runs of 16 alternate: 0 to 15 are inputs, 16 to 31 chat lines, and 32 starts inputs again.
  if (n % 32 < 16) return cm::PlayerInput{n, {1.0f, 0.0f, 0.0f}, 0.0f, 0.0f, 0};
  return cm::Chat{fmt::format("flooding the chat, line {}", n)};
}

// Never suspends: it writes until the next message would leave fewer than `leave` bytes below the
// send limit, or the stream refuses it. Returns the bytes written, frame headers included.
std::uint64_t LoginClient::flood(std::size_t leave) {
  std::uint64_t written = 0;
  auto& stream = quic_.stream();
  for (;;) {
    const std::uint64_t at = flooded_;
    const auto payload = proto::encode(next_flood_message());
    const std::size_t size = transport::frame::kHeaderBytes + payload.size();
    const bool room = stream.unacknowledged() + size + leave <= transport::quic::kSendLimit;
    if (!room || !stream.try_write(transport::frame::header_for(payload.size()), payload)) {
      // next_flood_message has already advanced the counter; without this the numbering would skip
      // the unsent message.
      flooded_ = at;  // made again next time
      return written;
    }
    written += size;
  }
}

// Has no end of its own: it returns only once a send fails.
asio::awaitable<void> LoginClient::flood_on() {
  for (;;) {
    const proto::ClientMessage m = next_flood_message();
    if (!co_await send(m)) co_return;
  }
}

asio::awaitable<std::expected<proto::ServerMessage, std::string>> LoginClient::receive(
    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first wins and the other is cancelled. Index 0 is the payload or the
  // stream's error, index 1 the expired limit.
  auto got = co_await (quic_.receive() || sleep_for(limit));
  if (got.index() == 1) co_return std::unexpected("nothing within the limit");
  auto& payload = std::get<0>(got);
  if (!payload) co_return std::unexpected(payload.error().message());
  auto m = proto::decode_server(*payload);
  if (!m) co_return std::unexpected(m.error().message());
  co_return std::move(*m);
}

asio::awaitable<std::expected<proto::ServerMessage, std::string>> LoginClient::receive_skipping(
    std::vector<std::string_view> skip, std::chrono::milliseconds limit) {
  // The limit starts afresh for each message, so a steady run of skipped ones can make the whole
  // wait longer than it.
  for (;;) {
    auto m = co_await receive(limit);
    if (!m || std::find(skip.begin(), skip.end(), name_of(*m)) == skip.end()) co_return m;
  }
}

// A Disconnect is returned as a success, as the last message, so callers check back(). A login
// that goes through returns 2 + 15 = 17 messages.
asio::awaitable<std::expected<std::vector<proto::ServerMessage>, std::string>> LoginClient::login(
    const ostrel_core::test::TestKey& key, std::string name) {
  std::vector<proto::ServerMessage> out;
  // Messages are named locals: g++ 12 destroys a temporary in an awaited call's arguments twice.
  const proto::ClientMessage hello = cm::Hello{proto::kProtocolVersion, key.pk, std::move(name)};
  if (auto s = co_await send(hello); !s) co_return std::unexpected(s.error().message());
  for (int i = 0; i < 2; ++i) {
    auto m = co_await receive();
    if (!m) co_return std::unexpected(m.error());
    out.push_back(std::move(*m));
    if (name_of(out.back()) == "Disconnect") co_return out;
  }
  // The loop above either returned or stored two messages, so index 1 exists.
  const auto* challenge = std::get_if<sm::AuthChallenge>(&out[1]);
  if (challenge == nullptr) co_return std::unexpected("no challenge");
  // The signature covers the nonce, the certificate fingerprint given at connect and the protocol
  // version, so the server must build the same bytes from its own values.
  const auto signed_bytes =
      ostrel_core::identity::challenge_message(challenge->nonce, fingerprint_, proto::kProtocolVersion);
  const proto::ClientMessage answer = cm::AuthResponse{{key.sign(signed_bytes)}};
  if (auto s = co_await send(answer); !s) co_return std::unexpected(s.error().message());
  // The count must match what the server sends after a good answer: with fewer, receive runs into
  // its limit and the login fails; with more, the rest turns up in join.
  for (int i = 0; i < 15; ++i) {
    auto m = co_await receive();
    if (!m) co_return std::unexpected(m.error());
    out.push_back(std::move(*m));
    if (name_of(out.back()) == "Disconnect") co_return out;
  }
  co_return out;
}

// Reads up to ViewDistanceLimit or a Disconnect, then `views` further messages of whatever kind.
asio::awaitable<std::expected<std::vector<proto::ServerMessage>, std::string>> LoginClient::join(
    std::size_t views) {
  std::vector<proto::ServerMessage> out;
  const proto::ClientMessage join = cm::JoinWorld{};
  if (auto s = co_await send(join); !s) co_return std::unexpected(s.error().message());
  for (;;) {
    auto m = co_await receive();
    if (!m) co_return std::unexpected(m.error());
    out.push_back(std::move(*m));
    if (name_of(out.back()) == "ViewDistanceLimit" || name_of(out.back()) == "Disconnect") break;
  }
  for (std::size_t i = 0; i < views; ++i) {
    auto m = co_await receive();
    if (!m) co_return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  co_return out;
}

// The thread starts during construction, so the members run uses must be declared before thread_.
FakeChunkServer::FakeChunkServer(std::shared_ptr<transport::endpoint::Shared> hub, Answer answer)
    : hub_(std::move(hub)), answer_(std::move(answer)), thread_([this] { run(); }) {}

FakeChunkServer::~FakeChunkServer() {
  // Must be set before the join, which would otherwise wait forever. A round in progress finishes
  // first; requests still held get no answer from here.
  stop_ = true;
  thread_.join();
}

// Also covers requests already waiting, since run tests each held request again every round.
void FakeChunkServer::hold(Filter which) {
  std::lock_guard l(mu_);
  hold_ = std::move(which);
}

// Answers nothing itself; the next round of run finds no filter and answers what was held.
void FakeChunkServer::release() {
  std::lock_guard l(mu_);
  hold_ = nullptr;
}

std::size_t FakeChunkServer::held_full() const {
  std::lock_guard l(mu_);
  return static_cast<std::size_t>(
      std::count_if(held_.begin(), held_.end(), [](const auto& r) { return !r.level; }));
}

std::optional<transport::endpoint::Served> FakeChunkServer::plain(
    const transport::endpoint::ChunkRequest& r) {
  transport::endpoint::Served s;
  // Each coordinate keeps its low 8 bits: position (-1, 2, 300) gives 255, 2, 44. A full chunk and
  // a level 0 summary get the same bytes.
  s.bytes = {static_cast<std::uint8_t>(r.pos.x), static_cast<std::uint8_t>(r.pos.y),
             static_cast<std::uint8_t>(r.pos.z), r.level.value_or(0)};
  return s;
}

void FakeChunkServer::run() {
  while (!stop_) {
    auto batch = hub_->take_chunk_requests(transport::endpoint::kChunkRequestCap);
    std::vector<transport::endpoint::ChunkRequest> answer_now;
    {
      std::lock_guard l(mu_);
      for (auto& r : batch) held_.push_back(std::move(r));
      // Counted after the new batch joins and before anything is answered, so the maxima include
      // requests that were never held back.
      std::size_t full = 0, summaries = 0;
      for (const auto& r : held_) (r.level ? summaries : full)++;
      max_full_ = std::max(max_full_.load(), full);
      max_summaries_ = std::max(max_summaries_.load(), summaries);
      std::vector<transport::endpoint::ChunkRequest> keep;
      // The filter runs under mu_, so it must not call hold, release or held_full, which lock it
      // too.
      for (auto& r : held_) (hold_ && hold_(r) ? keep : answer_now).push_back(std::move(r));
      held_ = std::move(keep);
    }
    // Outside the lock, so a slow answer does not block a test calling hold or held_full.
    for (auto& r : answer_now) {
      auto reply = answer_(r);
      (void)std::move(r.reply).send(std::move(reply));
      // Raised after the send, so a test that sees the new count knows the reply has been handed
      // over.
      ++answered_;
    }
    // The simulation answers once a tick; a millisecond keeps this thread from spinning.
    if (batch.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ostrel_server::test
