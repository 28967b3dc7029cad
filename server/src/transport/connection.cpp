#include "transport/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "hub/chat_meter.hpp"
#include "hub/hub.hpp"
#include "hub/parts.hpp"
#include "hub/player_slot.hpp"
#include "hub/queues.hpp"
#include "mods/content.hpp"
#include "proto/client.hpp"
#include "proto/server.hpp"
#include "session/session.hpp"
#include "sync/await.hpp"
#include "transport/chunk_feed.hpp"
#include "transport/conn_bound.hpp"
#include "transport/drain.hpp"
#include "transport/endpoint_proto.hpp"
#include "transport/held.hpp"
#include "transport/meters.hpp"
#include "transport/reader.hpp"
#include "transport/shard_ticks.hpp"

namespace ostrel_server::transport::endpoint {

// The client's goodbye as the reader reads it. A Disconnect closes the connection at once,
// before the task gets to it, whatever the task waits for (the hub, the registry's lock, room in
// the stream, its tick). The end of the stream does the same when the task would get to it only
// later, held back by a client that takes no more bytes or by the connection at its bound (the
// inbox then takes no more messages). While the reader waits, a Disconnect that arrived behind
// what it has not read is looked for among the stream's unread bytes (watch_goodbye), and past the
// refusals' pace the stream is skimmed up to it (Task::skim). (A message waiting for its meter
// holds nothing back: it waits in the held buffers.)
struct ClientLeft {
  bool seen = false;
  bool writing_blocked = false;  // the task waits for room in the stream
  bool reader_stopped = false;   // the inbox takes no more: the connection is at its bound
  bool closed = false;           // the reader closed the connection
  std::uint64_t boundary = 0;    // stream bytes taken when the reader last read or skimmed a whole frame
};

namespace {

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

}  // namespace

SkimTotals skimmed_on(asio::execution_context& shard) {
  if (!asio::has_service<ShardSkims>(shard)) return {};
  const meters::SkimShare& share = asio::use_service<ShardSkims>(shard).share;
  return {share.bytes(), share.frames()};
}

namespace {

namespace cm = ostrel_core::proto::client;
namespace sm = ostrel_core::proto::server;
namespace session = ostrel_core::session;
namespace broadcast = ostrel_core::sync::broadcast;
using ostrel_core::proto::ClientMessage;
using ostrel_core::proto::DisconnectReason;
using ostrel_core::proto::Frame;
using Result = std::expected<void, frame::FrameError>;

constexpr const char* kConnectionTarget = "ostrel_server::transport::endpoint";
// How often a task whose client takes no more bytes looks whether the broadcasts overran it.
constexpr std::chrono::milliseconds kLagCheck{50};
constexpr std::string_view kUnnamed = "<unnamed>";

// What woke the task.
struct Tick {};
struct FromClient {
  bool ended = false;  // the channel closed: the reader is gone
  reader::Item<ClientMessage> item = std::unexpected(frame::FrameError::declared_empty());
};
struct KickEvent {
  broadcast::Received<SharedKick> got;
};
struct BroadcastEvent {
  broadcast::Received<SharedBroadcast> got;
  std::uint64_t seq = 0;  // the value's sequence number
};
struct HeldDue {};  // a held message's meter has room again
struct Skimmed {    // frames skimmed off the stream
  std::size_t frames = 0;
  std::uint32_t firsts = 0;  // bit i: one of them was a message of wire index i
};
using Event = std::variant<Tick, FromClient, KickEvent, BroadcastEvent, HeldDue, Skimmed>;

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
// A skim that waits for its budgets wakes once they have room for this much of what waits.
constexpr std::size_t kSkimSlice = 64 * 1024;

bool is_key_change(const ClientMessage& message) {
  return std::holds_alternative<cm::AddKey>(message) || std::holds_alternative<cm::RotateKey>(message);
}

// Clients sent away for not reading, any number of them: a line, then a count every 10 s.
ostrel_core::log::Limited& stalled_log() {
  static ostrel_core::log::Limited log;
  return log;
}

// Whether handling `message` reads or writes the identity registry or the allowlist.
bool touches_identities(const ClientMessage& message) {
  return std::holds_alternative<cm::AuthResponse>(message) || is_key_change(message);
}

// How often a key change checked outside the registry's lock is begun again when the key set
// changed meanwhile, before it is checked under the lock.
constexpr int kKeyChangeTries = 3;
// Key changes refused past their buffer are answered at most this often.
constexpr std::chrono::seconds kKeyRefusalAnswerEvery{1};

std::uint64_t unix_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

ostrel_core::phys::Intent intent_of(const cm::PlayerInput& m, bool may_fly) {
  ostrel_core::phys::Intent in;
  in.walk_x = m.walk[0];
  in.walk_z = m.walk[2];
  in.jump = (m.buttons & cm::kButtonJump) != 0;
  if ((m.buttons & cm::kButtonSneak) != 0) {
    in.gait = ostrel_core::phys::Gait::Sneak;
  } else if ((m.buttons & cm::kButtonSprint) != 0) {
    in.gait = ostrel_core::phys::Gait::Sprint;
  }
  in.fly = (m.buttons & cm::kButtonFly) != 0 && may_fly;
  return in;
}

// The client's messages as the task takes them: one at a time off the reader's channel, by a task
// of its own, so that the connection task's waits never consume a message. Also the bell every
// source of the task rings (a client message, the tick, a kick or a broadcast), so that the task
// sleeps on one timer instead of racing a wait per source. Used on the task's executor only.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex)
      : bell(ex, asio::steady_timer::time_point::max()),
        space(ex, asio::steady_timer::time_point::max()),
        poke(ex, asio::steady_timer::time_point::max()) {}
  // Wakes the task, or, when it is not asleep, makes its next sleep return at once.
  void ring() {
    rung = true;
    bell.cancel();
  }
  void ring_closed() {
    closed = true;
    ring();
  }
  // The one question whether the reader stops reading the client: only while the connection
  // holds its bound, or has had more messages refused past their buffers than their pace allows
  // (the task takes every message as it comes, holding what waits for its meter or share in the
  // held buffers). Asked by the inbox's task, never once the connection task is gone.
  bool stop_reading() const { return hold_reader && hold_reader(); }
  void push(reader::Item<ClientMessage> item) {
    if (item) bytes += held::bytes_of(*item);
    items.push_back(std::move(item));
  }
  reader::Item<ClientMessage> pop() {
    reader::Item<ClientMessage> item = std::move(items.front());
    items.pop_front();
    if (item) bytes -= held::bytes_of(*item);
    return item;
  }

  std::function<bool()> hold_reader;              // the connection task's, while it runs
  std::deque<reader::Item<ClientMessage>> items;  // read, not yet taken by the task
  std::size_t bytes = 0;                          // held::bytes_of the items
  bool ended = false;                             // the channel closed
  bool stopped = false;                           // the connection task is gone
  bool rung = false;                              // rung since the task last slept
  bool beat = false;                              // the shard's tick rang since the task last ticked
  bool reader_waiting = false;                    // the inbox's task waits for the bound to clear
  bool goodbye_watch = false;                     // watch_goodbye runs
  bool skim_wants = false;                        // the skim stopped for want of bytes: an arrival rings
  bool closed = false;                            // the connection is closed
  asio::steady_timer bell;                        // the task's sleep: a ring cancels it, its own times end it
  asio::steady_timer space;                       // cancelled when the bound may have cleared, or at the stop
  asio::steady_timer poke;                        // cancelled when the task took bytes, or at the stop
};

// Rings `inbox` from any thread (a broadcast is sent from the simulation's).
broadcast::Waker ringer(const std::shared_ptr<Inbox>& inbox) {
  return [weak = std::weak_ptr<Inbox>(inbox)] {
    if (auto i = weak.lock()) asio::post(i->bell.get_executor(), [i] { i->ring(); });
  };
}

asio::awaitable<void> fill_inbox(std::shared_ptr<reader::Channel<ClientMessage>> channel,
                                 std::shared_ptr<Inbox> inbox, std::shared_ptr<ClientLeft> left) {
  const auto on_signal = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    while (!inbox->stopped && inbox->stop_reading()) {
      inbox->reader_waiting = left->reader_stopped = true;
      inbox->ring();  // the task looks whether the connection is still there
      inbox->space.expires_at(asio::steady_timer::time_point::max());
      (void)co_await inbox->space.async_wait(on_signal);
      inbox->reader_waiting = left->reader_stopped = false;
    }
    if (inbox->stopped) co_return;
    auto [ec, item] = co_await channel->async_receive(on_signal);
    if (inbox->stopped) co_return;
    if (ec) {
      inbox->ended = true;
      inbox->ring();
      co_return;
    }
    inbox->push(std::move(item));
    // What else the reader has read (the channel's few) is taken without a wait, one ring for
    // them all; the bound is looked at again before the next wait.
    bool ended = false;
    while (!ended && channel->try_receive([&](asio::error_code e, reader::Item<ClientMessage> next) {
      if (e) {
        ended = true;
      } else {
        inbox->push(std::move(next));
      }
    })) {
    }
    inbox->ended = ended;
    inbox->ring();
    if (ended) co_return;
  }
}

// A client the reader stopped reading at the bound would not be seen to go: this tells the task.
asio::awaitable<void> watch_close(quic::Connection conn, std::weak_ptr<Inbox> weak) {
  (void)co_await conn.closed();
  if (auto i = weak.lock()) i->ring_closed();
}

// A Disconnect's frame, as the client's message set encodes it.
std::span<const std::uint8_t> goodbye_frame_payload() {
  static const std::array<std::uint8_t, 1> payload{
      static_cast<std::uint8_t>(ClientMessage(std::in_place_type<cm::Disconnect>).index())};
  return payload;
}

// The client's goodbye, found before the reader read it: the connection closes at once.
void said_goodbye(quic::Connection& conn, ClientLeft& left) {
  left.seen = left.closed = true;
  conn.close(0, kDisconnectedReason);
}

// While the reader waits, the frames that arrived behind what it read are looked through, from
// the last whole frame it read, without being taken: a Disconnect among them closes the
// connection at once. An arrival also wakes a skim that waits for bytes; a skim that took bytes
// pokes the look to begin again where they end. Runs on the connection's executor until the
// reader reads again, or no more can arrive.
asio::awaitable<void> watch_goodbye(quic::Connection conn, quic::Stream stream, std::weak_ptr<Inbox> weak,
                                    std::shared_ptr<ClientLeft> left) {
  using namespace asio::experimental::awaitable_operators;
  struct Done {
    std::weak_ptr<Inbox> inbox;
    ~Done() {
      if (auto i = inbox.lock()) i->goodbye_watch = false;
    }
  } done{weak};
  std::uint64_t at = 0;  // a frame's start, counted from the stream's first byte
  for (;;) {
    auto inbox = weak.lock();
    if (!inbox || inbox->stopped || left->closed || !inbox->reader_waiting) co_return;
    // The unread bytes begin at a frame only while the reader stands after one it read whole.
    if (stream.taken() == left->boundary) {
      at = std::max(at, left->boundary);
      auto from = static_cast<std::size_t>(at - stream.taken());
      const bool found = frame::find_frame(stream.peek(), from, goodbye_frame_payload());
      at = stream.taken() + from;
      if (found) {
        said_goodbye(conn, *left);
        inbox->ring_closed();
        co_return;
      }
    }
    const std::size_t had = stream.unread();
    inbox->poke.expires_at(asio::steady_timer::time_point::max());
    auto woke = co_await (stream.arrived_beyond(had) ||
                          inbox->poke.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) continue;  // the task took bytes, or stops
    if (!std::get<0>(woke)) co_return;
    if (stream.unread() <= had) co_return;  // no more can come: the peer's end or the connection's
    if (inbox->skim_wants) inbox->ring();
  }
}

}  // namespace

// The login's Hello deadline moves as the reader reads the Hello, the client's first message,
// not when the task gets to it: what a client sent in time counts however busy the server is.
// (A Hello the session refuses still ends the connection: the task answers it.) Outside the
// unnamed namespace: the reader's coroutine frame holds it, which must not use internal types.
struct HelloRead {
  quic::Connection conn;
  quic::Stream stream;
  std::shared_ptr<ClientLeft> left;
  bool first = true;
  void operator()(const reader::Item<ClientMessage>& item) {
    left->boundary = stream.taken();
    const bool goodbye = item && std::holds_alternative<cm::Disconnect>(*item);
    if (goodbye || (!item && item.error().is_early_eof())) {
      left->seen = true;
      if (goodbye || left->writing_blocked || left->reader_stopped) {
        left->closed = true;
        conn.close(0, kDisconnectedReason);
      }
    }
    if (!std::exchange(first, false)) return;
    if (item && std::holds_alternative<cm::Hello>(*item)) hello_received(conn);
  }
};

namespace {

class Task {
 public:
  Task(quic::Connection conn, quic::Stream stream, std::shared_ptr<Shared> hub,
       const asio::any_io_executor& ex)
      : conn_(std::move(conn)),
        stream_(std::move(stream)),
        hub_(std::move(hub)),
        channel_(reader::make_channel<ClientMessage>(ex)),
        inbox_(std::make_shared<Inbox>(ex)),
        left_(std::make_shared<ClientLeft>()),
        broadcasts_(hub_->subscribe_broadcasts()),
        kicks_(hub_->subscribe_kicks()),
        clock_(hub_->clock()),
        shard_(asio::use_service<ShardSkims>(asio::query(ex, asio::execution::context))),
        ringer_(ringer(inbox_)),
        // A clock that moves in steps wakes the task at each: the task looks at its time then.
        steps_(clock_.on_step(ringer_)),
        next_tick_(clock_.now() + kTickPeriod),
        // The shard's one timer rings the tick of a clock whose time passes by itself; a stepped
        // clock's steps ring the task, which looks at its own next_tick_.
        shard_ticks_(clock_.on_steady(clock_.now()) ? ShardTicks::of(ex) : nullptr),
        rng_(std::random_device{}()) {
    inbox_->hold_reader = [this] { return hold_reader(); };
  }

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  ~Task() {
    inbox_->stopped = true;
    inbox_->hold_reader = nullptr;
    inbox_->space.cancel();
    inbox_->poke.cancel();
    reader::close_channel(*channel_);
  }

  asio::awaitable<Result> run() {
    asio::co_spawn(channel_->get_executor(),
                   reader::run<ClientMessage>(stream_, channel_, HelloRead{conn_, stream_, left_}),
                   asio::detached);
    asio::co_spawn(channel_->get_executor(), fill_inbox(channel_, inbox_, left_), asio::detached);
    for (;;) {
      Event event = co_await next_event();
      Step step = co_await std::visit([this](auto& e) { return handle(e); }, event);
      // The reader stood at the bound: it goes on once the connection is below it.
      release_reader();
      if (step.end) {
        if (fell_behind_) {
          co_await fall_behind(*fell_behind_);
          co_return Result{};
        }
        if (stalled_) {
          stalled_log().failed(ostrel_core::log::Level::Warn, kConnectionTarget,
                               fmt::format("sent away a client that stopped reading: {}", *stalled_),
                               {ostrel_core::log::value("remote", quic::format_addr(conn_.remote()))});
          co_await kick(std::string(*stalled_), *stalled_);
          co_return Result{};
        }
        // Every path closes the connection, so that nothing else holds it open.
        conn_.close(0, kDisconnectedReason);
        co_return std::move(step.result);
      }
    }
  }

 private:
  struct Step {
    bool end = false;
    Result result;
  };
  static Step go_on() { return {}; }
  static Step end_clean() { return {true, {}}; }
  static Step end_with(frame::FrameError e) { return {true, std::unexpected(std::move(e))}; }

  // --- Waiting.
  bool ticker_armed() const { return feed_.has_value() || transfers_.queued() > 0; }
  // Rung by the shard's tick while the ticker is armed, and only then.
  void follow_shard_ticks() {
    if (shard_ticks_ == nullptr) return;
    if (!ticker_armed()) {
      beat_.reset();
      inbox_->beat = false;
      return;
    }
    if (!beat_) {
      beat_.emplace(*shard_ticks_, [inbox = inbox_.get()] {
        inbox->beat = true;
        inbox->ring();
      });
    }
  }
  // A held message waiting for its meter may go now.
  bool held_due() const {
    if (held_.empty()) return false;
    const auto at = held_.wake_at();
    return at && clock_.now() >= *at;
  }

  // When the task's own times are due, the soonest first: the tick, a held message's meter, the
  // refusals' pace letting the reader go on. None on a stepped clock, whose steps ring.
  std::optional<std::chrono::steady_clock::time_point> own_times() {
    std::optional<std::chrono::steady_clock::time_point> soonest;
    const auto at = [&](std::optional<ostrel_core::clock::Instant> when) {
      const auto steady = when ? clock_.on_steady(*when) : std::nullopt;
      if (steady && (!soonest || *steady < *soonest)) soonest = steady;
    };
    if (ticker_armed() && shard_ticks_ == nullptr) at(next_tick_);
    if (!held_.empty()) at(held_.wake_at());
    release_reader();
    if (inbox_->reader_waiting) {
      at(refusals_.resume_at(clock_.now()));
      at(skim_due());
    }
    return soonest;
  }

  // The first of the four sources that is ready, polled in random order so none starves; with
  // none ready, sleeps until one rings the inbox's bell. Sleeping consumes nothing (the client's
  // messages are taken off their channel by the inbox's own task), and a ring that comes while
  // the task is awake is kept, so no wake-up is lost.
  asio::awaitable<Event> next_event() {
    const auto on_signal = asio::experimental::as_tuple(asio::use_awaitable);
    for (;;) {
      const unsigned first = rng_() % 4;
      for (unsigned k = 0; k < 4; ++k) {
        if (auto e = poll((first + k) % 4)) co_return std::move(*e);
      }
      if (std::exchange(inbox_->rung, false)) continue;
      follow_shard_ticks();
      // The sleep ends at the task's own soonest time (an OS timer for a clock whose time passes
      // by itself), or at a ring: one timer, and one wake-up a tick.
      const auto wake = own_times();
      // An armed receiver rings once when something arrives; false when something is there.
      // Both stay armed while the task is awake (arming again is then free of the shared
      // rings' locks): a ring that comes meanwhile costs one more look.
      if (!kicks_.keep_armed(ringer_)) continue;
      if (!broadcasts_.keep_armed(ringer_)) continue;
      inbox_->bell.expires_at(wake.value_or(std::chrono::steady_clock::time_point::max()));
      (void)co_await inbox_->bell.async_wait(on_signal);
      inbox_->rung = false;
    }
  }

  std::optional<Event> poll(unsigned which) {
    using Kind = broadcast::Received<SharedKick>::Kind;
    switch (which) {
      case 0:
        if (shard_ticks_ != nullptr) {
          if (!ticker_armed() || !std::exchange(inbox_->beat, false)) return std::nullopt;
          return Tick{};
        }
        if (ticker_armed() && clock_.now() >= next_tick_) {
          next_tick_ = clock_.now() + kTickPeriod;
          return Tick{};
        }
        return std::nullopt;
      case 1: {
        if (held_due()) return HeldDue{};
        if (inbox_->reader_waiting && !std::exchange(watching_close_, true)) {
          asio::co_spawn(channel_->get_executor(), watch_close(conn_, inbox_), asio::detached);
        }
        if (inbox_->reader_waiting && !std::exchange(inbox_->goodbye_watch, true)) {
          asio::co_spawn(channel_->get_executor(), watch_goodbye(conn_, stream_, inbox_, left_),
                         asio::detached);
        }
        // Gone while the reader stood at the bound, or closed at its goodbye: what it sent
        // meanwhile no longer matters.
        if (inbox_->closed || left_->closed) return FromClient{true};
        if (auto e = skim()) return e;
        if (!inbox_->items.empty()) {
          // Taken at once, whatever its kind: one that cannot go yet is held (handle).
          return FromClient{false, inbox_->pop()};
        }
        if (inbox_->ended) return FromClient{true};
        return std::nullopt;
      }
      case 2: {
        auto r = kicks_.try_recv();
        if (r.kind == Kind::Empty) return std::nullopt;
        return KickEvent{std::move(r)};
      }
      default: {
        auto r = broadcasts_.try_recv();
        if (r.kind == broadcast::Received<SharedBroadcast>::Kind::Empty) return std::nullopt;
        return BroadcastEvent{std::move(r), broadcasts_.position() - 1};
      }
    }
  }

  // --- Writing. Messages are encoded into `out_` and written by flush(), so that no awaited
  // call has a temporary among its arguments (g++ 12 may destroy such a temporary twice).
  //
  // A frame is begun only once the stream can take all of it, so that none is left half written
  // when a client stops reading. While the task waits for room it reads no broadcasts; once they
  // have run a whole ring past it, the client is behind for good: the write fails and the task
  // ends as for any lag (fall_behind).
  //
  // The same wait looks, every kLagCheck, whether the client has stopped reading for good
  // (conn_bound.hpp); a goodbye the reader reads meanwhile ends it at once (ClientLeft).
  asio::awaitable<Result> send(const Frame& f) {
    if (try_send(f)) co_return Result{};
    const std::size_t size = frame::kHeaderBytes + f.payload().size();
    for (;;) {
      left_->writing_blocked = true;
      const bool room = co_await stream_.writable(size, kLagCheck);
      left_->writing_blocked = false;
      // Closed meanwhile by the reader: the client's goodbye, no failure.
      if (left_->closed) co_return std::unexpected(frame::FrameError::stream(transport::early_eof()));
      if (room) break;
      if (auto missed = broadcasts_missed()) {
        fell_behind_ = *missed;
        co_return std::unexpected(frame::FrameError::stream(
            ostrel_core::IoError(std::string(kLaggedReason), make_error_code(StreamErrc::Closed))));
      }
      if (stalled()) {
        co_return std::unexpected(frame::FrameError::stream(
            ostrel_core::IoError(std::string(*stalled_), make_error_code(StreamErrc::Closed))));
      }
    }
    co_return co_await frame::write(stream_, f);
  }
  // Writes `f` at once when the stream takes all of it now, which is the common case: no
  // coroutine lies between the message and the stream. False, nothing written: send() it.
  bool try_send(const Frame& f) {
    if (!ostrel_core::proto::check_message_size(f.payload().size())) return false;
    return stream_.try_write(frame::header_for(f.payload().size()), f.payload());
  }
  template <class M>
  void queue(const M& m) {
    out_.push_back(ostrel_core::proto::encode(m));
  }
  void queue_all(std::vector<Frame> frames) {
    for (Frame& f : frames) out_.push_back(std::move(f));
  }
  // Writes what is queued, in order; on a write error the rest is dropped.
  asio::awaitable<Result> flush() {
    std::vector<Frame> frames = std::exchange(out_, {});
    for (const Frame& f : frames) {
      if (try_send(f)) continue;
      if (auto r = co_await send(f); !r) co_return r;
    }
    co_return Result{};
  }
  // Broadcasts lost to this receiver if it read now: it lags the ring. None before the world,
  // where nothing would have been forwarded.
  std::optional<std::uint64_t> broadcasts_missed() const {
    if (session_.phase() != session::Phase::InWorld) return std::nullopt;
    const std::uint64_t behind = hub_->broadcasts_sent() - broadcasts_.position();
    if (behind <= kBroadcastCapacity) return std::nullopt;
    return behind - kBroadcastCapacity;
  }
  // Tells the client why it is closed (a failed write is ignored), then flushes and closes with
  // `close_reason`. A client whose stream has no room for the Disconnect within the flush limit
  // is closed without it, at once: the close carries `close_reason` all the same.
  asio::awaitable<void> disconnect(const DisconnectReason& reason,
                                   std::string_view close_reason = kDisconnectedReason) {
    queue(sm::Disconnect{reason});
    const std::vector<Frame> frames = std::exchange(out_, {});
    for (const Frame& f : frames) {
      if (!co_await stream_.writable(frame::kHeaderBytes + f.payload().size(), kFlushLimit)) {
        conn_.close(0, close_reason);
        co_return;
      }
      if (auto r = co_await frame::write(stream_, f); !r) break;
    }
    co_await flush_and_close(stream_, conn_, close_reason);
  }
  // Sends the client away with `text`, as the console's kick does; the close says `close_reason`.
  asio::awaitable<void> kick(std::string text, std::string_view close_reason = kDisconnectedReason) {
    const DisconnectReason reason = ostrel_core::proto::disconnect::Kicked{std::move(text)};
    co_await disconnect(reason, close_reason);
  }

  // --- What the connection holds for its client (conn_bound.hpp).
  Held held() const {
    Held h;
    h.sending = static_cast<std::size_t>(stream_.unacknowledged());
    for (const Frame& f : out_) h.queued += f.payload().size();
    if (feed_) h.queued += feed_->held_bytes();
    h.received = stream_.unread() + received_held_bytes();
    return h;
  }
  // What was read and not yet handled: the messages the inbox holds and those held for their
  // meter or share (besides them, only the channel's few messages).
  std::size_t received_held_bytes() const { return inbox_->bytes + held_.held_bytes(); }
  bool at_bound() const { return held().at_bound(); }
  // Whether the reader is to stop: at the bound, or past the refusals' pace.
  bool hold_reader() const { return at_bound() || refusals_.resume_at(clock_.now()).has_value(); }
  void release_reader() {
    if (inbox_->reader_waiting && !hold_reader()) inbox_->space.cancel();
  }

  // Past the refusals' pace, while the reader waits (at the pace or the bound), whole frames are
  // taken off the stream unread within the connection's and its thread's budgets (meters.hpp) and
  // dropped as refused. A Disconnect is never taken: it closes the connection. A connection not
  // past the pace is never skimmed: one held at the bound alone keeps every message.
  std::optional<Event> skim() {
    inbox_->skim_wants = false;
    skim_needs_ = 0;
    if (!inbox_->reader_waiting) return std::nullopt;
    const auto now = clock_.now();
    // Not past the pace; or the reader stands inside a frame, whose bytes are its own.
    if (!refusals_.resume_at(now) || stream_.taken() != left_->boundary) return std::nullopt;
    const std::uint64_t room = std::min(refusals_.skim_room(now), shard_.share.room(now));
    const frame::Skim s = frame::skim(stream_.peek(), static_cast<std::size_t>(room), skimmable_frames(),
                                      goodbye_frame_payload());
    if (s.marked) {
      said_goodbye(conn_, *left_);
      return FromClient{true};
    }
    inbox_->skim_wants = s.stop == frame::Skim::Stop::Short;
    if (s.stop == frame::Skim::Stop::Budget) skim_needs_ = s.needs;
    if (s.frames == 0) return std::nullopt;
    for (std::size_t rest = s.bytes; rest > 0;) {
      const std::size_t n =
          stream_.try_read(std::span(shard_.scratch).first(std::min(rest, shard_.scratch.size())));
      if (n == 0) break;
      rest -= n;
    }
    left_->boundary = stream_.taken();
    refusals_.skimmed(s.bytes, now);
    shard_.share.skimmed(s.bytes, s.frames, now);
    inbox_->poke.cancel();
    return Skimmed{s.frames, s.firsts};
  }
  // When the skim's budgets have room again for the frame it stopped at and up to kSkimSlice of
  // what waits; none when it waits for bytes or for the reader, or for a frame its budget never holds.
  std::optional<ostrel_core::clock::Instant> skim_due() const {
    if (skim_needs_ == 0 || skim_needs_ > limits::kSkim.burst) return std::nullopt;
    const auto now = clock_.now();
    const std::uint64_t want =
        std::max<std::uint64_t>(skim_needs_, std::min<std::uint64_t>(stream_.unread(), kSkimSlice));
    return std::max(refusals_.skim_at(want, now), shard_.share.ready_at(want, now));
  }
  // Whether the client has stopped reading for good; the reason is kept for the end.
  bool stalled() {
    if (!stalled_) stalled_ = stall_watch_.look(clock_.now(), held(), stream_.acknowledged());
    return stalled_.has_value();
  }

  // Messages this client never got cannot be made up for: it is told and closed.
  asio::awaitable<void> fall_behind(std::uint64_t missed) {
    OSTREL_WARN(kConnectionTarget, std::string(kLaggedReason), ostrel_core::log::value("missed", missed));
    const DisconnectReason reason = ostrel_core::proto::disconnect::Kicked{std::string(kLaggedReason)};
    // The close says it too: a client that lags this far may never read the Disconnect.
    co_await disconnect(reason, kLaggedReason);
  }

  // --- The client's messages.
  std::string display_name() const { return session_.name().value_or(std::string(kUnnamed)); }
  std::optional<PlayerUuid> player_id() const {
    if (!session_.authenticated()) return std::nullopt;
    return session_.uuid();
  }

  session::SessionContext context() const {
    session::SessionContext ctx;
    ctx.login_tables = &hub_->login_frames();
    ctx.fingerprint = hub_->cert_fingerprint();
    ctx.allowlist = &no_allowlist_;
    ctx.tick = hub_->control()->ticks();
    ctx.world_seed = hub_->world_seed();
    ctx.spawn = hub_->spawn();
    ctx.op = session_.authenticated() && hub_->operators().contains(session_.uuid());
    ctx.now = unix_seconds();
    ctx.max_players = hub_->max_players();
    ctx.online = hub_->online_count();
    return ctx;
  }

  asio::awaitable<session::Response> run_session(const ClientMessage& message) {
    session::SessionContext ctx = context();
    if (!touches_identities(message)) co_return session_.handle(message, ctx, provider_, no_identities_);
    if (is_key_change(message)) co_return co_await change_key(message, ctx);
    auto identities = co_await sync::lock(hub_->identities());
    auto allowlist = hub_->allowlist().read();
    if (!allowlist) co_return session_.handle(message, ctx, provider_, *identities);
    ctx.allowlist = &**allowlist;
    co_return session_.handle(message, ctx, provider_, *identities);
  }

  // An AddKey or RotateKey: its signature checked without the identities lock, against the key
  // set read under it, and put in place under it only if that set is unchanged; begun again
  // when it changed, and checked under the lock when it keeps changing.
  asio::awaitable<session::Response> change_key(const ClientMessage& message,
                                                const session::SessionContext& ctx) {
    using ostrel_core::identity::keyset::KeySet;
    for (int attempt = 0; attempt < kKeyChangeTries; ++attempt) {
      std::variant<session::Response, KeySet> begun;
      {
        auto identities = co_await sync::lock(hub_->identities());
        begun = session_.begin_key_change(message, *identities);
      }
      if (auto* answer = std::get_if<session::Response>(&begun)) co_return std::move(*answer);
      auto checked = session_.check_key_change(message, std::move(std::get<KeySet>(begun)), ctx);
      if (auto* refusal = std::get_if<session::Response>(&checked)) co_return std::move(*refusal);
      auto identities = co_await sync::lock(hub_->identities());
      if (identities->commit(std::get<ostrel_core::session::registry::KeyChange>(checked))) {
        co_return session::Response{};
      }
    }
    auto identities = co_await sync::lock(hub_->identities());
    co_return session_.handle(message, ctx, provider_, *identities);
  }

  // What handling one client message came to.
  struct Handled {
    Step step;
    Pushed pushed = Pushed::Queued;  // its action's push into the hub's queue, when it has one
  };

  asio::awaitable<Step> handle(FromClient& e) {
    if (e.ended) co_return end_clean();
    if (!e.item) {
      frame::FrameError error = std::move(e.item.error());
      // The client finished its stream: no Disconnect; the accept loop logs it at DEBUG.
      if (error.is_early_eof()) co_return end_with(std::move(error));
      const DisconnectReason reason = frame_error_reason(error);
      co_await disconnect(reason);
      co_return end_with(std::move(error));
    }
    ClientMessage& message = *e.item;
    const auto kind = session_.phase() == session::Phase::InWorld ? held::kind_of(message) : std::nullopt;
    if (!kind) co_return (co_await process(message)).step;
    // A kind that may wait: behind one of its own (or what it acts on), for its meter, or for
    // its player's share; the others go on meanwhile.
    if (held_.behind(*kind)) co_return co_await hold(*kind, std::move(message), held::Wait::Behind, false);
    if (auto at = meter(*kind))
      co_return co_await hold(*kind, std::move(message), held::Wait::Meter, false, at);
    Handled h = co_await process(message);
    if (h.pushed == Pushed::Share && !h.step.end) {
      co_return co_await hold(*kind, std::move(message), held::Wait::Share, true);
    }
    co_return h.step;
  }

  asio::awaitable<Step> handle(HeldDue&) { co_return co_await hand_on_held(); }

  // Skimmed frames are told as refusals are: the chat and use notices, a key change answered, and
  // a line naming the player through its limit, which counts every frame.
  asio::awaitable<Step> handle(Skimmed& e) {
    const auto id = player_id();
    if (!id) co_return go_on();
    constexpr std::string_view kUnread = "unread messages";
    for (std::uint64_t n = e.frames; n > 0 && !queues().count_refusal(*id, kUnread, n); --n) {
      queues().refused(*id, display_name(), kUnread,
                       fmt::format("player {} sends past its refusals' pace; dropping its messages unread",
                                   display_name()));
    }
    if ((e.firsts & bit_of<cm::Chat>()) != 0) hub_->drop_chat(*id);
    if ((e.firsts & bit_of<cm::Use>()) != 0) tell_uses_dropped(*id);
    if ((e.firsts & (bit_of<cm::AddKey>() | bit_of<cm::RotateKey>())) != 0) {
      co_return co_await answer_key_refusal(held::Kind::KeyChange, (e.firsts & bit_of<cm::RotateKey>()) != 0);
    }
    co_return go_on();
  }

  // None: a message of `kind` may go now, counted by its meter. Otherwise when it may; a chat
  // line of a player no longer online goes (and is dropped by the queue).
  std::optional<ostrel_core::clock::Instant> meter(held::Kind kind) {
    if (kind == held::Kind::Chat) {
      const auto id = player_id();
      if (!id) return std::nullopt;
      const ChatGate gate = hub_->admit_chat(*id);
      if (gate.kind == ChatGate::Kind::Wait) return gate.at;
      return std::nullopt;
    }
    const auto metered = metered_kind(kind);
    if (!metered) return std::nullopt;
    return meters_.admit(*metered, clock_.now());
  }
  // The meter of `kind` among the connection's; none for a kind without one.
  static std::optional<limits::Metered> metered_kind(held::Kind kind) {
    switch (kind) {
      case held::Kind::Use:
        return limits::Metered::Use;
      case held::Kind::Place:
        return limits::Metered::Place;
      case held::Kind::StartDig:
        return limits::Metered::StartDig;
      case held::Kind::Punch:
        return limits::Metered::Punch;
      case held::Kind::Action:
        return limits::Metered::Action;
      case held::Kind::DialogEvent:
        return limits::Metered::DialogEvent;
      case held::Kind::ViewDistance:
        return limits::Metered::ViewDistance;
      case held::Kind::Setting:
        return limits::Metered::Setting;
      case held::Kind::KeyChange:
        return limits::Metered::KeyChange;
      default:
        return std::nullopt;
    }
  }

  // Holds `message`; past its kind's buffer it is refused, and the sender or the log told.
  asio::awaitable<Step> hold(held::Kind kind, ClientMessage message, held::Wait wait, bool metered,
                             std::optional<ostrel_core::clock::Instant> at = std::nullopt) {
    const bool rotation = std::holds_alternative<cm::RotateKey>(message);
    if (held_.put(kind, std::move(message), wait, metered, at) != held::Held::Put::Refused) co_return go_on();
    co_return co_await refuse_held(kind, rotation);
  }

  asio::awaitable<Step> refuse_held(held::Kind kind, bool rotation) {
    refusals_.refuse(clock_.now());
    const auto id = player_id();
    if (!id) co_return go_on();
    if (kind == held::Kind::Chat) {
      hub_->drop_chat(*id);
      co_return go_on();
    }
    if (kind == held::Kind::Use) tell_uses_dropped(*id);
    // A flood's refusals after its first are counted without a line made for each.
    if (queues_of(*hub_).count_refusal(*id, held::many_of(kind)))
      co_return co_await answer_key_refusal(kind, rotation);
    const auto why = held_.wait_of(kind);
    const std::string line = why == held::Wait::Share
                                 ? fmt::format("player {} holds its share of the {} queue; dropping {}",
                                               display_name(), held::queue_of(kind), held::one_of(kind))
                                 : fmt::format("player {} sends {} faster than its rate allows; dropping {}",
                                               display_name(), held::many_of(kind), held::one_of(kind));
    queues_of(*hub_).refused(*id, display_name(), held::many_of(kind), line);
    co_return co_await answer_key_refusal(kind, rotation);
  }

  // A use dropped past its buffer: the player is told, once a burst as a chat flooder is.
  void tell_uses_dropped(const PlayerUuid& id) {
    const auto now = clock_.now();
    if (uses_told_ && now - *uses_told_ < kChatNoticeEvery) return;
    uses_told_ = now;
    hub_->tell(id, std::string(kUsesTooFast));
  }

  asio::awaitable<Step> answer_key_refusal(held::Kind kind, bool rotation) {
    if (kind != held::Kind::KeyChange) co_return go_on();
    // The client would take silence for success: the refusal is answered, the session kept; a
    // flood is answered once a second, each answer saying so of all refused since.
    const auto now = clock_.now();
    if (key_refusal_told_ && now - *key_refusal_told_ < kKeyRefusalAnswerEvery) co_return go_on();
    key_refusal_told_ = now;
    queue(sm::Disconnect{ostrel_core::proto::disconnect::Refused{
        fmt::format("{}: too many key changes at once; send it again later",
                    rotation ? "rotation refused" : "key addition refused")}});
    if (auto r = co_await flush(); !r) co_return end_with(std::move(r.error()));
    co_return go_on();
  }

  // One pass over the held messages: each that nothing before it holds is tried again, in order.
  asio::awaitable<Step> hand_on_held() {
    auto pass = held_.pass();
    while (held::Entry* e = pass.next()) {
      if (!e->metered) {
        if (auto at = meter(e->kind)) {
          pass.stay(held::Wait::Meter, at);
          continue;
        }
        e->metered = true;
      }
      Handled h = co_await process(e->message);
      if (h.step.end) co_return std::move(h.step);
      if (h.pushed == Pushed::Share) {
        pass.stay(held::Wait::Share);
        continue;
      }
      pass.take();
    }
    co_return go_on();
  }

  // Runs one message through the session and carries out its answer.
  asio::awaitable<Handled> process(const ClientMessage& message) {
    const bool was_in_world = session_.phase() == session::Phase::InWorld;
    session::Response response = co_await run_session(message);
    if (!was_in_world && session_.phase() == session::Phase::InWorld) enter_world();
    for (const Frame& f : response.messages) {
      if (try_send(f)) continue;
      if (auto r = co_await send(f); !r) co_return Handled{end_with(std::move(r.error()))};
    }
    if (joined_now_) {
      if (auto r = co_await after_join(); !r) co_return Handled{end_with(std::move(r.error()))};
    }
    if (const auto* m = std::get_if<cm::ViewDistance>(&message); m && !response.close && feed_) {
      queue_all(feed_->change_view(m->horizontal, m->vertical));
      if (auto r = co_await flush(); !r) co_return Handled{end_with(std::move(r.error()))};
    }
    if (const auto* m = std::get_if<cm::ContentRequest>(&message)) {
      const auto phase = session_.phase();
      if (phase == session::Phase::Authenticated || phase == session::Phase::InWorld) {
        const std::size_t accepted = transfers_.request(m->hashes, hub_->content());
        OSTREL_DEBUG(kConnectionTarget, "content requested",
                     ostrel_core::log::value("asked", m->hashes.size()),
                     ostrel_core::log::value("accepted", accepted));
      }
    }
    Handled out;
    if (auto id = player_id()) out.pushed = carry_out(*id, std::move(response.action));
    if (response.close) {
      // The client's goodbye needs no answer, and what waits for it is no longer wanted: the
      // close does not wait behind it (run() closes).
      if (std::holds_alternative<cm::Disconnect>(message)) co_return end_clean();
      co_await flush_and_close(stream_, conn_);
      out.step = end_clean();
    }
    co_return out;
  }

  void enter_world() {
    const auto id = player_id();
    if (id) slot_.emplace(PlayerSlot::claim(hub_, *id, display_name()));
    feed_.emplace(*hub_);
    joined_now_ = true;
    entered_world(conn_);
    OSTREL_INFO(kConnectionTarget, "player joined", ostrel_core::log::text("player", display_name()),
                ostrel_core::log::text("uuid", id ? id->short_form() : std::string()));
  }

  asio::awaitable<Result> after_join() {
    joined_now_ = false;
    queue_all(feed_->joined());
    queue(sm::ViewDistanceLimit{hub_->view_distance_cap(), hub_->vertical_view_distance_cap()});
    if (auto id = player_id()) {
      hub_->ensure_inventory(*id);
      for (const auto& v : hub_->view_updates(*id)) queue(v);
    }
    co_return co_await flush();
  }

  // Carries out an in-world action; what its push into the hub's queue came to, when it has one.
  Pushed carry_out(const PlayerUuid& id, session::Action action) {
    return std::visit([&](auto& a) { return act(id, a); }, action);
  }
  Queues& queues() { return queues_of(*hub_); }
  // A record the whole queue refused: said through the limit of the player and the kind.
  Pushed cap(Pushed p, const PlayerUuid& id, std::string_view kind, std::string_view line) {
    if (p == Pushed::Full) queues().refused(id, display_name(), kind, line);
    return p;
  }
  Pushed act(const PlayerUuid&, const session::action::None&) { return Pushed::Queued; }
  Pushed act(const PlayerUuid& id, ostrel_core::proto::Edit& e) {
    return cap(queues().queue_edit(id, std::move(e)), id, "edits", "edit queue is full; dropping an edit");
  }
  Pushed act(const PlayerUuid& id, cm::Chat& m) { return queues().queue_chat(id, std::move(m.text)); }
  Pushed act(const PlayerUuid& id, const session::action::Dig& m) {
    hub_->set_dig(id, m.target);
    return Pushed::Queued;
  }
  Pushed act(const PlayerUuid& id, cm::SelectTool& m) {
    (void)hub_->select_tool(id, std::move(m.tool));
    return Pushed::Queued;
  }
  Pushed act(const PlayerUuid& id, cm::Place& m) {
    PlacementRequest request{
        id, m.target, m.material, m.occupancy, m.orient, std::move(m.detail), std::move(m.cells)};
    return cap(queues().queue_placement(std::move(request)), id, "placements",
               "placement queue is full; dropping a placement");
  }
  Pushed act(const PlayerUuid& id, const cm::Use& m) {
    return cap(queues().queue_use(id, m.target), id, "uses", "use queue is full; dropping a use");
  }
  Pushed act(const PlayerUuid& id, const cm::Punch& m) { return queues().queue_punch(id, m.entity); }
  Pushed act(const PlayerUuid& id, cm::Action& m) {
    return queues().queue_action(id, std::move(m.id), m.pressed);
  }
  Pushed act(const PlayerUuid& id, cm::DialogEvent& m) {
    return queues().queue_dialog_event(id, std::move(m.form), std::move(m.event));
  }
  Pushed act(const PlayerUuid& id, const cm::SwapOffhand& m) {
    (void)hub_->swap_offhand(id, m.slot);
    return Pushed::Queued;
  }
  Pushed act(const PlayerUuid& id, const cm::SelectSlot& m) {
    hub_->select_slot(id, m.slot);
    return Pushed::Queued;
  }
  Pushed act(const PlayerUuid& id, cm::SetSetting& m) {
    return queues().queue_setting_change(id, std::move(m.id), m.value);
  }
  Pushed act(const PlayerUuid& id, const cm::PlayerInput& m) {
    const bool fly = hub_->may_fly(id);
    (void)hub_->queue_input(id, m.sequence, intent_of(m, fly), m.yaw, m.pitch);
    return Pushed::Queued;
  }

  // --- Kicks and broadcasts.
  asio::awaitable<Step> handle(KickEvent& e) {
    using Kind = broadcast::Received<SharedKick>::Kind;
    if (e.got.kind != Kind::Value) co_return go_on();
    const auto id = player_id();
    if (!id || (*e.got.value)->player != *id) co_return go_on();
    co_await kick((*e.got.value)->reason);
    co_return end_clean();
  }

  asio::awaitable<Step> handle(BroadcastEvent& e) {
    using Kind = broadcast::Received<SharedBroadcast>::Kind;
    switch (e.got.kind) {
      case Kind::Closed:
        co_return end_clean();
      case Kind::Empty:
        co_return go_on();
      case Kind::Lagged:
        // Before the world nothing would have been forwarded: nothing was lost.
        if (session_.phase() != session::Phase::InWorld) co_return go_on();
        fell_behind_ = e.got.missed;
        co_return end_clean();
      case Kind::Value:
        break;
    }
    const Broadcast& b = **e.got.value;
    if (session_.phase() != session::Phase::InWorld) co_return go_on();
    if (b.domain && (!feed_ || feed_->domain() != *b.domain)) co_return go_on();
    if (b.chunk && (!feed_ || !feed_->forward_now(*b.chunk, b.frame, e.seq))) co_return go_on();
    if (try_send(*b.frame)) co_return go_on();
    if (auto r = co_await send(*b.frame); !r) co_return end_with(std::move(r.error()));
    co_return go_on();
  }

  // --- The tick.
  asio::awaitable<Step> handle(Tick&) {
    if (auto r = co_await tick(); !r) co_return end_with(std::move(r.error()));
    // What waits for its player's share goes again each tick: the hub drains every tick.
    if (held_.waits_for_share()) {
      if (Step step = co_await hand_on_held(); step.end) co_return step;
    }
    if (slot_ && slot_->superseded()) {
      const DisconnectReason reason = ostrel_core::proto::disconnect::Kicked{std::string(kSupersededReason)};
      co_await disconnect(reason);
      co_return end_clean();
    }
    co_return go_on();
  }

  // Each step takes something from the hub only while the connection is below its bound.
  asio::awaitable<Result> tick() {
    if (stalled()) {
      co_return std::unexpected(frame::FrameError::stream(
          ostrel_core::IoError(std::string(*stalled_), make_error_code(StreamErrc::Closed))));
    }
    if (at_bound()) co_return Result{};
    for (const auto& slice : transfers_.next_slices(hub_->content())) queue(slice);
    const auto id = player_id();
    if (id && hub_->take_inventory_dirty(*id)) {
      sm::Inventory inv;
      for (const auto& stack : hub_->inventory_of(*id)) inv.slots.push_back(hub_->wire_stack(stack));
      queue(inv);
      for (const auto& v : hub_->view_updates(*id)) queue(v);
    }
    if (auto r = co_await flush(); !r) co_return r;
    if (id && feed_) {
      queue_all(feed_->follow(*id, display_name()));
      if (auto r = co_await flush(); !r) co_return r;
    }
    if (feed_ && !at_bound()) {
      if (auto r = co_await deliver_replies(); !r) co_return r;
      if (id && !at_bound()) feed_->request_chunks(*id);
    }
    if (id && !at_bound()) {
      const std::vector<Frame> held = drain(*hub_, *id, drained_);
      for (const Frame& f : held) {
        if (try_send(f)) continue;
        if (auto r = co_await send(f); !r) co_return r;
      }
    }
    co_return Result{};
  }

  // The answers the feed has ready, each written as soon as it is taken, while below the bound.
  asio::awaitable<Result> deliver_replies() {
    for (;;) {
      if (at_bound()) co_return Result{};
      const auto frames = feed_->next_delivery(broadcasts_.position());
      if (!frames) co_return Result{};
      for (const stream::HeldMessage& f : *frames) {
        if (try_send(*f)) continue;
        if (auto r = co_await send(*f); !r) co_return r;
      }
    }
  }

  // Released in reverse order of declaration: the chunk feed with its replies, transfers,
  // ticker, receivers, slot, session, channel, stream and last the connection.
  quic::Connection conn_;
  quic::Stream stream_;
  std::shared_ptr<Shared> hub_;
  std::shared_ptr<reader::Channel<ClientMessage>> channel_;
  std::shared_ptr<Inbox> inbox_;      // shared with the task that fills it
  std::shared_ptr<ClientLeft> left_;  // set by the reader
  session::Session session_;
  // Handed to the session for the messages that never reach the registry or the allowlist.
  ostrel_core::session::registry::IdentityRegistry no_identities_;
  ostrel_core::identity::Allowlist no_allowlist_;
  DrainSeen drained_;  // what this connection's drains last polled
  const ostrel_core::identity::SelfSovereign provider_;
  std::optional<PlayerSlot> slot_;
  broadcast::Receiver<SharedBroadcast> broadcasts_;
  broadcast::Receiver<SharedKick> kicks_;
  const ostrel_core::clock::Clock& clock_;  // the hub's: the tick's time
  meters::Meters meters_;                   // the client's metered messages
  meters::RefusalPace refusals_;            // what was refused past the held buffers; the skim
  ShardSkims& shard_;                       // the skims of the connection's network thread
  std::size_t skim_needs_ = 0;              // the frame the skim's budgets stopped at: its bytes
  held::Held held_;                         // messages waiting for their meter or their share
  // When a key change refused past its buffer was last answered.
  std::optional<ostrel_core::clock::Instant> key_refusal_told_;
  std::optional<ostrel_core::clock::Instant> uses_told_;  // when dropped uses were last told
  const broadcast::Waker ringer_;                         // rings the inbox from the receivers
  ostrel_core::clock::StepWatch steps_;                   // a stepped clock's steps ring the inbox
  ostrel_core::clock::Instant next_tick_;                 // on clock_, when no shard ticks
  ShardTicks* const shard_ticks_;                         // the shard's, on a clock that passes by itself
  std::optional<ShardTicks::Subscription> beat_;          // while the ticker is armed; rings inbox_
  content::Transfers transfers_;
  std::optional<ChunkFeed> feed_;             // from the entry into the world
  std::vector<Frame> out_;                    // encoded, not yet written
  std::optional<std::uint64_t> fell_behind_;  // broadcasts missed, once the client fell behind
  StallWatch stall_watch_;
  std::optional<std::string_view> stalled_;  // why the client is sent away, once it stopped reading
  bool watching_close_ = false;              // watch_close runs: from the reader's first stop at the bound
  bool joined_now_ = false;
  std::minstd_rand rng_;  // which source is polled first
};

// The body of serve: its frame holds the file-local Task.
asio::awaitable<std::expected<void, frame::FrameError>> serve_connection(quic::Connection conn,
                                                                         std::shared_ptr<Shared> hub) {
  auto stream = co_await accept_stream(conn);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const auto ex = co_await asio::this_coro::executor;
  Task task(std::move(conn), std::move(*stream), std::move(hub), ex);
  co_return co_await task.run();
}

}  // namespace

asio::awaitable<std::expected<void, frame::FrameError>> serve(quic::Connection conn,
                                                              std::shared_ptr<Shared> hub) {
  return serve_connection(std::move(conn), std::move(hub));
}

Handler serving(std::shared_ptr<Shared> hub) {
  return [hub = std::move(hub)](quic::Connection conn) { return serve(std::move(conn), hub); };
}

}  // namespace ostrel_server::transport::endpoint
