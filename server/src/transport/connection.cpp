#include "transport/connection.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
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
#include <string>
#include <utility>
#include <variant>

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
#include "transport/acts.hpp"
#include "transport/chunk_feed.hpp"
#include "transport/conn_bound.hpp"
#include "transport/endpoint_proto.hpp"
#include "transport/held.hpp"
#include "transport/inbox.hpp"
#include "transport/intake.hpp"
#include "transport/session_run.hpp"
#include "transport/skim.hpp"
#include "transport/tick_send.hpp"
#include "transport/ticker.hpp"
#include "transport/writer.hpp"

namespace ostrel_server::transport::endpoint {

namespace {

namespace cm = ostrel_core::proto::client;
namespace sm = ostrel_core::proto::server;
namespace session = ostrel_core::session;
namespace broadcast = ostrel_core::sync::broadcast;
using ostrel_core::proto::ClientMessage;
using ostrel_core::proto::DisconnectReason;
using ostrel_core::proto::Frame;
using Result = std::expected<void, frame::FrameError>;

constexpr std::string_view kUnnamed = "<unnamed>";

// What woke the task.
struct Tick {};
struct FromClient {
  bool ended = false;  // closed at the client's goodbye, or gone while the reader stood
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
  skim::Taken taken;
};
using Event = std::variant<Tick, FromClient, KickEvent, BroadcastEvent, HeldDue, Skimmed>;

class Task {
 public:
  Task(quic::Connection conn, quic::Stream stream, std::shared_ptr<Shared> hub,
       std::shared_ptr<ostrel_core::log::Limited> stalls, const asio::any_io_executor& ex)
      : conn_(std::move(conn)),
        stream_(std::move(stream)),
        hub_(std::move(hub)),
        stalls_(std::move(stalls)),
        inbox_(std::make_shared<Inbox>(ex)),
        left_(std::make_shared<ClientLeft>()),
        broadcasts_(hub_->subscribe_broadcasts()),
        kicks_(hub_->subscribe_kicks()),
        clock_(hub_->clock()),
        ringer_(ringer(inbox_)),
        // A clock that moves in steps wakes the task at each: the task looks at its time then.
        steps_(clock_.on_step(ringer_)),
        ticker_(clock_, ex, [inbox = inbox_.get()] { inbox->ring(); }),
        intake_([this] { return chat_wait(); }),
        skim_(asio::query(ex, asio::execution::context)),
        writer_(
            conn_, stream_, *left_, clock_, [this] { return broadcasts_missed(); },
            [this] { return held(); }),
        tick_send_(*hub_, writer_, transfers_, [this] { return held(); }),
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
  }

  asio::awaitable<Result> run() {
    asio::co_spawn(executor(), read_into(conn_, stream_, inbox_, left_), asio::detached);
    for (;;) {
      Event event = co_await next_event();
      Step step = co_await std::visit([this](auto& e) { return handle(e); }, event);
      // The reader stood at the bound, or at a full inbox: it goes on once it may.
      release_reader();
      if (step.end) {
        // Behind the broadcasts, or stopped reading: told why and closed.
        if (co_await writer_.send_away(*stalls_)) co_return Result{};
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

  // The connection's executor, where its reader and watches run beside the task.
  asio::any_io_executor executor() const { return inbox_->bell.get_executor(); }

  // --- Waiting.
  // The task ticks (ticker.hpp) in the world, or while content downloads are queued.
  bool ticker_armed() const { return feed_.has_value() || transfers_.queued() > 0; }

  // When the task's own times are due, the soonest first: the tick, a held message's meter, the
  // refusals' pace letting the reader go on. None on a stepped clock, whose steps ring.
  std::optional<std::chrono::steady_clock::time_point> own_times() {
    std::optional<std::chrono::steady_clock::time_point> soonest;
    const auto at = [&](std::optional<ostrel_core::clock::Instant> when) {
      const auto steady = when ? clock_.on_steady(*when) : std::nullopt;
      if (steady && (!soonest || *steady < *soonest)) soonest = steady;
    };
    at(ticker_.due_at(ticker_armed()));
    at(intake_.wake_at());
    release_reader();
    if (inbox_->reader_waiting) {
      at(intake_.reader_paused(clock_.now()));
      at(skim_.due(clock_.now(), intake_, stream_.unread()));
    }
    return soonest;
  }

  // The first of the four sources that is ready, polled in random order so none starves; with
  // none ready, sleeps until one rings the inbox's bell. Sleeping consumes nothing (the reader
  // puts the client's messages in the inbox), and a ring that comes while the task is awake is
  // kept, so no wake-up is lost.
  asio::awaitable<Event> next_event() {
    const auto on_signal = asio::experimental::as_tuple(asio::use_awaitable);
    for (;;) {
      const unsigned first = rng_() % 4;
      for (unsigned k = 0; k < 4; ++k) {
        if (auto e = poll((first + k) % 4)) co_return std::move(*e);
      }
      if (std::exchange(inbox_->rung, false)) continue;
      ticker_.follow(ticker_armed());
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
        if (ticker_.take(ticker_armed())) return Tick{};
        return std::nullopt;
      case 1: {
        if (intake_.due(clock_.now())) return HeldDue{};
        if (inbox_->reader_waiting && !std::exchange(watching_close_, true)) {
          asio::co_spawn(executor(), watch_close(conn_, inbox_), asio::detached);
        }
        // The reader starts the goodbye watch as it stops; again here should it have ended.
        if (inbox_->reader_waiting && !std::exchange(inbox_->goodbye_watch, true)) {
          asio::co_spawn(executor(), watch_goodbye(conn_, stream_, inbox_, left_), asio::detached);
        }
        // Gone while the reader stood at the bound, or closed at its goodbye: what it sent
        // meanwhile no longer matters.
        if (inbox_->closed || left_->closed) return FromClient{true};
        if (auto e = skim()) return e;
        if (!inbox_->items.empty()) {
          // Taken at once, whatever its kind: one that cannot go yet is held (handle).
          return FromClient{false, inbox_->pop()};
        }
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

  // --- Lag, asked by writer_ (writer.hpp) while it waits for room. Broadcasts lost to this
  // receiver if it read now: it lags the ring. None before the world, where nothing would have
  // been forwarded.
  std::optional<std::uint64_t> broadcasts_missed() const {
    if (session_.phase() != session::Phase::InWorld) return std::nullopt;
    const std::uint64_t behind = hub_->broadcasts_sent() - broadcasts_.position();
    if (behind <= kBroadcastCapacity) return std::nullopt;
    return behind - kBroadcastCapacity;
  }

  // --- What the connection holds for its client (conn_bound.hpp).
  Held held() const {
    Held h;
    h.sending = static_cast<std::size_t>(stream_.unacknowledged());
    h.queued = writer_.queued_bytes();
    if (feed_) h.queued += feed_->held_bytes();
    h.received = stream_.unread() + received_held_bytes();
    return h;
  }
  // What was read and not yet handled: the messages the inbox holds and those held for their
  // meter or share.
  std::size_t received_held_bytes() const { return inbox_->bytes + intake_.held_bytes(); }
  bool at_bound() const { return held().at_bound(); }
  // Whether the reader is to stop: at the bound, or past the refusals' pace.
  bool hold_reader() const { return at_bound() || intake_.reader_paused(clock_.now()).has_value(); }
  void release_reader() {
    if (inbox_->reader_to_wake()) inbox_->space.cancel();
  }

  // Past the refusals' pace, while the reader waits, the stream is skimmed (skim.hpp): what a
  // look took is told as refusals are, and the client's goodbye it finds closes at once.
  std::optional<Event> skim() {
    const skim::Look look =
        skim_.look(clock_.now(), inbox_->reader_waiting, intake_, stream_, left_->boundary);
    inbox_->skim_wants = look.wants_bytes ? std::optional(received(stream_)) : std::nullopt;
    switch (look.kind) {
      case skim::Look::Kind::Nothing:
        break;
      case skim::Look::Kind::Goodbye:
        said_goodbye(conn_, *left_);
        return FromClient{true};
      case skim::Look::Kind::Took:
        inbox_->poke.cancel();
        return Skimmed{look.taken};
    }
    return std::nullopt;
  }

  // --- The client's messages.
  std::string display_name() const { return session_.name().value_or(std::string(kUnnamed)); }
  std::optional<PlayerUuid> player_id() const {
    if (!session_.authenticated()) return std::nullopt;
    return session_.uuid();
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
      co_await writer_.disconnect(reason);
      co_return end_with(std::move(error));
    }
    ClientMessage& message = *e.item;
    if (session_.phase() != session::Phase::InWorld) co_return (co_await process(message)).step;
    // A kind that may wait: behind one of its own (or what it acts on), for its meter, or for
    // its player's share; the others go on meanwhile.
    intake::Offered offered = intake_.offer(clock_.now(), message);
    if (offered.verdict != intake::Verdict::Go) co_return co_await settle(std::move(offered));
    Handled h = co_await process(message);
    if (h.pushed == Pushed::Share && !h.step.end) {
      co_return co_await settle(intake_.put_back(clock_.now(), std::move(message)));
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
    for (std::uint64_t n = e.taken.frames; n > 0 && !queues_of(*hub_).count_refusal(*id, kUnread, n); --n) {
      queues_of(*hub_).refused(
          *id, display_name(), kUnread,
          fmt::format("player {} sends past its refusals' pace; dropping its messages unread",
                      display_name()));
    }
    const auto now = clock_.now();
    if (e.taken.chat()) hub_->drop_chat(*id);
    if (e.taken.use() && intake_.skimmed_notice(now, held::Kind::Use, false).tell_uses) {
      hub_->tell(*id, std::string(kUsesTooFast));
    }
    if (e.taken.key_change()) {
      auto r = intake_.skimmed_notice(now, held::Kind::KeyChange, e.taken.rotation());
      if (r.answer) {
        writer_.queue_frame(std::move(*r.answer));
        if (auto f = co_await writer_.flush(); !f) co_return end_with(std::move(f.error()));
      }
    }
    co_return go_on();
  }

  // The hub's chat meter of this connection's player; a chat line of a player no longer online
  // goes (and is dropped by the queue).
  std::optional<ostrel_core::clock::Instant> chat_wait() {
    const auto id = player_id();
    if (!id) return std::nullopt;
    const ChatGate gate = hub_->admit_chat(*id);
    if (gate.kind == ChatGate::Kind::Wait) return gate.at;
    return std::nullopt;
  }

  // A message refused past its kind's buffer: the sender or the log told.
  asio::awaitable<Step> settle(intake::Offered offered) {
    if (offered.verdict != intake::Verdict::Refused) co_return go_on();
    intake::Refusal& r = offered.refusal;
    const auto id = player_id();
    if (!id) co_return go_on();
    if (r.kind == held::Kind::Chat) {
      hub_->drop_chat(*id);
      co_return go_on();
    }
    if (r.tell_uses) hub_->tell(*id, std::string(kUsesTooFast));
    // A flood's refusals after its first are counted without a line made for each.
    if (!queues_of(*hub_).count_refusal(*id, held::many_of(r.kind))) {
      queues_of(*hub_).refused(*id, display_name(), held::many_of(r.kind),
                               intake::refusal_line(r, display_name()));
    }
    if (!r.answer) co_return go_on();
    writer_.queue_frame(std::move(*r.answer));
    if (auto f = co_await writer_.flush(); !f) co_return end_with(std::move(f.error()));
    co_return go_on();
  }

  // One pass over the held messages: each that nothing before it holds is tried again, in order.
  asio::awaitable<Step> hand_on_held() {
    auto pass = intake_.pass();
    while (ClientMessage* m = pass.next(clock_.now())) {
      Handled h = co_await process(*m);
      if (h.step.end) co_return std::move(h.step);
      if (h.pushed == Pushed::Share) {
        pass.put_back();
        continue;
      }
      pass.take();
    }
    co_return go_on();
  }

  // Runs one message through the session and carries out its answer.
  asio::awaitable<Handled> process(const ClientMessage& message) {
    const bool was_in_world = session_.phase() == session::Phase::InWorld;
    session::Response response = co_await runner_.run(message);
    if (!was_in_world && session_.phase() == session::Phase::InWorld) enter_world();
    for (const Frame& f : response.messages) {
      if (writer_.try_send(f)) continue;
      if (auto r = co_await writer_.send(f); !r) co_return Handled{end_with(std::move(r.error()))};
    }
    if (joined_now_) {
      if (auto r = co_await after_join(); !r) co_return Handled{end_with(std::move(r.error()))};
    }
    if (const auto* m = std::get_if<cm::ViewDistance>(&message); m && !response.close && feed_) {
      writer_.queue_all(feed_->change_view(m->horizontal, m->vertical));
      if (auto r = co_await writer_.flush(); !r) co_return Handled{end_with(std::move(r.error()))};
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
    if (auto id = player_id()) {
      const auto& name = session_.name();
      out.pushed = act(*hub_, *id, name ? std::string_view(*name) : kUnnamed, response.action);
    }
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
    writer_.queue_all(feed_->joined());
    writer_.queue(sm::ViewDistanceLimit{hub_->view_distance_cap(), hub_->vertical_view_distance_cap()});
    if (auto id = player_id()) {
      hub_->ensure_inventory(*id);
      for (const auto& v : hub_->view_updates(*id)) writer_.queue(v);
    }
    co_return co_await writer_.flush();
  }

  // --- Kicks and broadcasts.
  asio::awaitable<Step> handle(KickEvent& e) {
    using Kind = broadcast::Received<SharedKick>::Kind;
    if (e.got.kind != Kind::Value) co_return go_on();
    const auto id = player_id();
    if (!id || (*e.got.value)->player != *id) co_return go_on();
    co_await writer_.kick((*e.got.value)->reason);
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
        writer_.fell_behind(e.got.missed);
        co_return end_clean();
      case Kind::Value:
        break;
    }
    const Broadcast& b = **e.got.value;
    if (session_.phase() != session::Phase::InWorld) co_return go_on();
    if (b.domain && (!feed_ || feed_->domain() != *b.domain)) co_return go_on();
    if (b.chunk && (!feed_ || !feed_->forward_now(*b.chunk, b.frame, e.seq))) co_return go_on();
    if (writer_.try_send(*b.frame)) co_return go_on();
    if (auto r = co_await writer_.send(*b.frame); !r) co_return end_with(std::move(r.error()));
    co_return go_on();
  }

  // --- The tick: what it sends (tick_send.hpp), then what waits for its player's share.
  asio::awaitable<Step> handle(Tick&) {
    if (const auto why = writer_.stalled()) {
      co_return end_with(frame::FrameError::stream(
          ostrel_core::IoError(std::string(*why), make_error_code(StreamErrc::Closed))));
    }
    const auto id = player_id();
    const std::string name = display_name();
    ChunkFeed* const feed = feed_ ? &*feed_ : nullptr;
    const std::uint64_t broadcasts_read = broadcasts_.position();
    if (auto r = co_await tick_send_.send(feed, id, name, broadcasts_read); !r) {
      co_return end_with(std::move(r.error()));
    }
    // What waits for its player's share goes again each tick: the hub drains every tick.
    if (intake_.waits_for_share()) {
      if (Step step = co_await hand_on_held(); step.end) co_return step;
    }
    if (slot_ && slot_->superseded()) {
      const DisconnectReason reason = ostrel_core::proto::disconnect::Kicked{std::string(kSupersededReason)};
      co_await writer_.disconnect(reason);
      co_return end_clean();
    }
    co_return go_on();
  }

  // Released in reverse order of declaration: the chunk feed with its replies, transfers,
  // ticker, receivers, slot, session, inbox, stream and last the connection.
  quic::Connection conn_;
  quic::Stream stream_;
  std::shared_ptr<Shared> hub_;
  // Clients sent away for not reading, of every connection: a line, then a count every 10 s.
  std::shared_ptr<ostrel_core::log::Limited> stalls_;
  std::shared_ptr<Inbox> inbox_;      // shared with the reader, which fills it
  std::shared_ptr<ClientLeft> left_;  // set by the reader
  session::Session session_;
  SessionRunner runner_{*hub_, session_};  // runs the session with what each message needs
  std::optional<PlayerSlot> slot_;
  broadcast::Receiver<SharedBroadcast> broadcasts_;
  broadcast::Receiver<SharedKick> kicks_;
  const ostrel_core::clock::Clock& clock_;  // the hub's: the tick's time
  const broadcast::Waker ringer_;           // rings the inbox from the receivers
  ostrel_core::clock::StepWatch steps_;     // a stepped clock's steps ring the inbox
  Ticker ticker_;                           // when the task ticks; rings inbox_
  content::Transfers transfers_;
  std::optional<ChunkFeed> feed_;  // from the entry into the world
  intake::Intake intake_;          // what the client may send, and when; the skim's pace
  skim::Skim skim_;                // past the refusals' pace, while the reader waits
  Writer writer_;                  // the stream's only writer
  TickSend tick_send_;             // what each tick takes from the hub and writes
  bool watching_close_ = false;    // watch_close runs: from the reader's first stop at the bound
  bool joined_now_ = false;
  std::minstd_rand rng_;  // which source is polled first
};

// The body of serve: its frame holds the file-local Task.
asio::awaitable<std::expected<void, frame::FrameError>> serve_connection(
    quic::Connection conn, std::shared_ptr<Shared> hub, std::shared_ptr<ostrel_core::log::Limited> stalls) {
  auto stream = co_await accept_stream(conn);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const auto ex = co_await asio::this_coro::executor;
  Task task(std::move(conn), std::move(*stream), std::move(hub), std::move(stalls), ex);
  co_return co_await task.run();
}

}  // namespace

asio::awaitable<std::expected<void, frame::FrameError>> serve(
    quic::Connection conn, std::shared_ptr<Shared> hub, std::shared_ptr<ostrel_core::log::Limited> stalls) {
  return serve_connection(std::move(conn), std::move(hub), std::move(stalls));
}

Handler serving(std::shared_ptr<Shared> hub) {
  auto stalls = std::make_shared<ostrel_core::log::Limited>(hub->clock());
  return [hub = std::move(hub), stalls = std::move(stalls)](quic::Connection conn) {
    return serve(std::move(conn), hub, stalls);
  };
}

}  // namespace ostrel_server::transport::endpoint
