#include "transport/skim.hpp"

#include <algorithm>
#include <array>
#include <asio/execution_context.hpp>
#include <span>
#include <variant>

#include "proto/client.hpp"
#include "transport/frame.hpp"
#include "transport/inbox.hpp"
#include "transport/intake.hpp"
#include "transport/limits.hpp"
#include "transport/meters.hpp"
#include "transport/quic/endpoint.hpp"

namespace ostrel_server::transport::skim {

// The skims of one network thread's connections (meters::SkimShare), kept by its execution
// context: the network runtime runs each shard's context on one thread, and a connection's tasks
// on its shard's.
class ShardSkims final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ShardSkims(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  meters::SkimShare share;
  std::array<std::uint8_t, 16 * 1024> scratch{};  // where skimmed bytes are taken to

 private:
  void shutdown() override {}
};

namespace {

namespace cm = ostrel_core::proto::client;
using ostrel_core::clock::Instant;
using ostrel_core::proto::ClientMessage;

// The bit of client message T among a skim's `firsts`.
template <class T>
std::uint32_t bit_of() {
  static_assert(std::variant_size_v<ClientMessage> < 32);
  return std::uint32_t{1} << ClientMessage(std::in_place_type<T>).index();
}
// The frames a skim takes: those of every client message but the Disconnect.
std::uint32_t skimmable_frames() {
  static const std::uint32_t mask =
      ((std::uint32_t{1} << std::variant_size_v<ClientMessage>)-1) & ~bit_of<cm::Disconnect>();
  return mask;
}

}  // namespace

Totals skimmed_on(asio::execution_context& shard) {
  if (!asio::has_service<ShardSkims>(shard)) return {};
  const meters::SkimShare& share = asio::use_service<ShardSkims>(shard).share;
  return {share.bytes(), share.frames()};
}

bool Taken::chat() const { return (firsts & bit_of<cm::Chat>()) != 0; }
bool Taken::use() const { return (firsts & bit_of<cm::Use>()) != 0; }
bool Taken::key_change() const { return (firsts & (bit_of<cm::AddKey>() | bit_of<cm::RotateKey>())) != 0; }
bool Taken::rotation() const { return (firsts & bit_of<cm::RotateKey>()) != 0; }

Skim::Skim(asio::execution_context& shard) : shard_(asio::use_service<ShardSkims>(shard)) {}

Look Skim::look(Instant now, bool reader_waiting, intake::Intake& intake, quic::Stream& stream,
                std::uint64_t& boundary) {
  needs_ = 0;
  if (!reader_waiting) return {};
  // Not past the pace; or the reader stands inside a frame, whose bytes are its own.
  if (!intake.reader_paused(now) || stream.taken() != boundary) return {};
  const std::uint64_t room = std::min(intake.skim_room(now), shard_.share.room(now));
  const frame::Skim s = frame::skim(stream.peek(), static_cast<std::size_t>(room), skimmable_frames(),
                                    endpoint::goodbye_frame_payload());
  if (s.marked) return {Look::Kind::Goodbye};
  Look look;
  look.wants_bytes = s.stop == frame::Skim::Stop::Short;
  if (s.stop == frame::Skim::Stop::Budget) needs_ = s.needs;
  if (s.frames == 0) return look;
  for (std::size_t rest = s.bytes; rest > 0;) {
    const std::size_t n =
        stream.try_read(std::span(shard_.scratch).first(std::min(rest, shard_.scratch.size())));
    if (n == 0) break;
    rest -= n;
  }
  boundary = stream.taken();
  intake.skimmed(s.bytes, now);
  shard_.share.skimmed(s.bytes, s.frames, now);
  look.kind = Look::Kind::Took;
  look.taken = {s.frames, s.firsts};
  return look;
}

std::optional<Instant> Skim::due(Instant now, const intake::Intake& intake, std::uint64_t unread) const {
  if (needs_ == 0 || needs_ > limits::kSkim.burst) return std::nullopt;
  const std::uint64_t want = std::max<std::uint64_t>(needs_, std::min<std::uint64_t>(unread, kSlice));
  return std::max(intake.skim_at(want, now), shard_.share.ready_at(want, now));
}

}  // namespace ostrel_server::transport::skim
