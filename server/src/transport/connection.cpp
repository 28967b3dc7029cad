#include "transport/connection.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "mods/content.hpp"
#include "proto/client.hpp"
#include "proto/server.hpp"
#include "session/session.hpp"
#include "sync/await.hpp"
#include "transport/chunk_feed.hpp"
#include "transport/conn_bound.hpp"
#include "transport/drain.hpp"
#include "transport/endpoint_proto.hpp"
#include "transport/meters.hpp"
#include "transport/reader.hpp"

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

constexpr const char* kConnectionTarget = "ostrel_server::transport::endpoint";
constexpr std::chrono::milliseconds kTickPeriod{50};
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
using Event = std::variant<Tick, FromClient, KickEvent, BroadcastEvent>;

// Clients sent away for not reading, any number of them: a line, then a count every 10 s.
ostrel_core::log::Limited& stalled_log() {
  static ostrel_core::log::Limited log;
  return log;
}

// Whether handling `message` reads or writes the identity registry or the allowlist.
bool touches_identities(const ClientMessage& message) {
  return std::holds_alternative<cm::AuthResponse>(message) || std::holds_alternative<cm::AddKey>(message) ||
         std::holds_alternative<cm::RotateKey>(message);
}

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
      : bell(ex, asio::steady_timer::time_point::max()), space(ex, asio::steady_timer::time_point::max()) {}
  // Wakes the task, or, when it is not asleep, makes its next sleep return at once.
  void ring() {
    rung = true;
    bell.cancel();
  }
  void ring_closed() {
    closed = true;
    ring();
  }
  std::deque<reader::Item<ClientMessage>> items;  // at most one
  bool ended = false;                             // the channel closed
  bool stopped = false;                           // the connection task is gone
  bool rung = false;                              // rung since the task last slept
  bool tick_waiting = false;                      // a wait of the ticker is outstanding
  bool meter_waiting = false;                     // a wait of the meters' timer is outstanding
  bool closed = false;                            // the connection is closed
  asio::steady_timer bell;                        // never expires; a ring cancels its wait
  asio::steady_timer space;                       // cancelled when the task takes the item, or stops
};

// Rings `inbox` from any thread (a broadcast is sent from the simulation's).
broadcast::Waker ringer(const std::shared_ptr<Inbox>& inbox) {
  return [weak = std::weak_ptr<Inbox>(inbox)] {
    if (auto i = weak.lock()) asio::post(i->bell.get_executor(), [i] { i->ring(); });
  };
}

asio::awaitable<void> fill_inbox(std::shared_ptr<reader::Channel<ClientMessage>> channel,
                                 std::shared_ptr<Inbox> inbox) {
  const auto on_signal = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    while (!inbox->items.empty() && !inbox->stopped) {
      inbox->space.expires_at(asio::steady_timer::time_point::max());
      (void)co_await inbox->space.async_wait(on_signal);
    }
    if (inbox->stopped) co_return;
    auto [ec, item] = co_await channel->async_receive(on_signal);
    if (inbox->stopped) co_return;
    if (ec) {
      inbox->ended = true;
      inbox->ring();
      co_return;
    }
    inbox->items.push_back(std::move(item));
    inbox->ring();
  }
}

// A client whose next message waits for its meter is not read meanwhile, so its reader would
// not see the connection end: this tells the task.
asio::awaitable<void> watch_close(quic::Connection conn, std::weak_ptr<Inbox> weak) {
  (void)co_await conn.closed();
  if (auto i = weak.lock()) i->ring_closed();
}

}  // namespace

// The client's goodbye (its Disconnect, or the end of its stream) as the reader reads it. A task
// that would get to it only later, held back by a client that takes no more bytes or by a
// message waiting for its meter, has the connection closed by the reader at once: the close
// does not wait behind what the client no longer wants.
struct ClientLeft {
  bool seen = false;
  bool writing_blocked = false;  // the task waits for room in the stream
  bool metered = false;          // the task's next message waits for its meter
  bool closed = false;           // the reader closed the connection
};

// The login's Hello deadline moves as the reader reads the Hello, the client's first message,
// not when the task gets to it: what a client sent in time counts however busy the server is.
// (A Hello the session refuses still ends the connection: the task answers it.) Outside the
// unnamed namespace: the reader's coroutine frame holds it, which must not use internal types.
struct HelloRead {
  quic::Connection conn;
  std::shared_ptr<ClientLeft> left;
  bool first = true;
  void operator()(const reader::Item<ClientMessage>& item) {
    if (item ? std::holds_alternative<cm::Disconnect>(*item) : item.error().is_early_eof()) {
      left->seen = true;
      if (left->writing_blocked || left->metered) {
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
        ticker_(ex),
        meter_timer_(ex),
        ringer_(ringer(inbox_)),
        // A clock that moves in steps wakes the task at each: the task looks at its time then.
        steps_(clock_.on_step(ringer_)),
        next_tick_(clock_.now() + kTickPeriod),
        rng_(std::random_device{}()) {}

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  ~Task() {
    inbox_->stopped = true;
    inbox_->space.cancel();
    reader::close_channel(*channel_);
  }

  asio::awaitable<Result> run() {
    asio::co_spawn(channel_->get_executor(),
                   reader::run<ClientMessage>(stream_, channel_, HelloRead{conn_, left_}), asio::detached);
    asio::co_spawn(channel_->get_executor(), fill_inbox(channel_, inbox_), asio::detached);
    for (;;) {
      Event event = co_await next_event();
      Step step = co_await std::visit([this](auto& e) { return handle(e); }, event);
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
      // An OS timer for a clock whose time passes by itself; a stepped clock's steps ring.
      const auto tick_at = clock_.on_steady(next_tick_);
      if (ticker_armed() && !inbox_->tick_waiting && tick_at) {
        inbox_->tick_waiting = true;
        ticker_.expires_at(*tick_at);
        ticker_.async_wait([weak = std::weak_ptr<Inbox>(inbox_)](std::error_code) {
          if (auto i = weak.lock()) {
            i->tick_waiting = false;
            i->ring();
          }
        });
      }
      // The client's next message waits for its meter: the task wakes when it may be taken.
      const auto read_at = read_from_ ? clock_.on_steady(*read_from_) : std::nullopt;
      if (read_at && !inbox_->meter_waiting) {
        inbox_->meter_waiting = true;
        meter_timer_.expires_at(*read_at);
        meter_timer_.async_wait([weak = std::weak_ptr<Inbox>(inbox_)](std::error_code) {
          if (auto i = weak.lock()) {
            i->meter_waiting = false;
            i->ring();
          }
        });
      }
      // An armed receiver rings once when something arrives; false when something is there.
      // Both stay armed while the task is awake (arming again is then free of the shared
      // rings' locks): a ring that comes meanwhile costs one more look.
      if (!kicks_.keep_armed(ringer_)) continue;
      if (!broadcasts_.keep_armed(ringer_)) continue;
      (void)co_await inbox_->bell.async_wait(on_signal);
      inbox_->rung = false;
    }
  }

  std::optional<Event> poll(unsigned which) {
    using Kind = broadcast::Received<SharedKick>::Kind;
    switch (which) {
      case 0:
        if (ticker_armed() && clock_.now() >= next_tick_) {
          next_tick_ = clock_.now() + kTickPeriod;
          return Tick{};
        }
        return std::nullopt;
      case 1: {
        if (!inbox_->items.empty()) {
          // A message past its meter stays unread, and the reader with it: the client waits.
          const auto& front = inbox_->items.front();
          read_from_ =
              front ? meters_.admit(static_cast<std::uint32_t>(front->index()), clock_.now()) : std::nullopt;
          left_->metered = read_from_.has_value();
          if (read_from_) {
            // Gone while its messages waited: what it sent meanwhile no longer matters.
            if (inbox_->closed) return FromClient{true};
            if (!std::exchange(watching_close_, true)) {
              asio::co_spawn(channel_->get_executor(), watch_close(conn_, inbox_), asio::detached);
            }
            return std::nullopt;
          }
          FromClient out{false, std::move(inbox_->items.front())};
          inbox_->items.pop_front();
          inbox_->space.cancel();
          return out;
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
  // The reader's own buffers: what it read and has not handed to the task. It keeps none but the
  // channel's few messages.
  std::size_t received_held_bytes() const { return 0; }
  bool at_bound() const { return held().at_bound(); }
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
    auto identities = co_await sync::lock(hub_->identities());
    auto allowlist = hub_->allowlist().read();
    if (!allowlist) co_return session_.handle(message, ctx, provider_, *identities);
    ctx.allowlist = &**allowlist;
    co_return session_.handle(message, ctx, provider_, *identities);
  }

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
    const ClientMessage& message = *e.item;
    const bool was_in_world = session_.phase() == session::Phase::InWorld;
    session::Response response = co_await run_session(message);
    if (!was_in_world && session_.phase() == session::Phase::InWorld) enter_world();
    for (const Frame& f : response.messages) {
      if (auto r = co_await send(f); !r) co_return end_with(std::move(r.error()));
    }
    if (joined_now_) {
      if (auto r = co_await after_join(); !r) co_return end_with(std::move(r.error()));
    }
    if (const auto* m = std::get_if<cm::ViewDistance>(&message); m && !response.close && feed_) {
      queue_all(feed_->change_view(m->horizontal, m->vertical));
      if (auto r = co_await flush(); !r) co_return end_with(std::move(r.error()));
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
    if (auto id = player_id()) carry_out(*id, std::move(response.action));
    if (response.close) {
      // The client's goodbye needs no answer, and what waits for it is no longer wanted: the
      // close does not wait behind it (run() closes).
      if (std::holds_alternative<cm::Disconnect>(message)) co_return end_clean();
      co_await flush_and_close(stream_, conn_);
      co_return end_clean();
    }
    co_return go_on();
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

  void carry_out(const PlayerUuid& id, session::Action action) {
    std::visit([&](auto& a) { act(id, a); }, action);
  }
  void act(const PlayerUuid&, const session::action::None&) {}
  // A refused record is logged through the hub's limit for its kind: a flood writes one line.
  void refused(Queues::Refusal kind, std::string_view line) {
    hub_->refusal_log(kind).failed(ostrel_core::log::Level::Warn, kConnectionTarget, line);
  }
  void act(const PlayerUuid& id, ostrel_core::proto::Edit& e) {
    if (!hub_->queue_edit(id, std::move(e)))
      refused(Queues::Refusal::Edit, "edit queue is full; dropping an edit");
  }
  void act(const PlayerUuid& id, cm::Chat& m) { (void)hub_->offer_chat(id, std::move(m.text)); }
  void act(const PlayerUuid& id, const session::action::Dig& m) { hub_->set_dig(id, m.target); }
  void act(const PlayerUuid& id, cm::SelectTool& m) { (void)hub_->select_tool(id, std::move(m.tool)); }
  void act(const PlayerUuid& id, cm::Place& m) {
    PlacementRequest request{
        id, m.target, m.material, m.occupancy, m.orient, std::move(m.detail), std::move(m.cells)};
    if (!hub_->queue_placement(std::move(request))) {
      refused(Queues::Refusal::Placement, "placement queue is full; dropping a placement");
    }
  }
  void act(const PlayerUuid& id, const cm::Use& m) {
    if (!hub_->queue_use(id, m.target)) refused(Queues::Refusal::Use, "use queue is full; dropping a use");
  }
  void act(const PlayerUuid& id, const cm::Punch& m) { (void)hub_->queue_punch(id, m.entity); }
  void act(const PlayerUuid& id, cm::Action& m) { (void)hub_->queue_action(id, std::move(m.id), m.pressed); }
  void act(const PlayerUuid& id, cm::DialogEvent& m) {
    (void)hub_->queue_dialog_event(id, std::move(m.form), std::move(m.event));
  }
  void act(const PlayerUuid& id, const cm::SwapOffhand& m) { (void)hub_->swap_offhand(id, m.slot); }
  void act(const PlayerUuid& id, const cm::SelectSlot& m) { hub_->select_slot(id, m.slot); }
  void act(const PlayerUuid& id, cm::SetSetting& m) {
    (void)hub_->queue_setting_change(id, std::move(m.id), m.value);
  }
  void act(const PlayerUuid& id, const cm::PlayerInput& m) {
    const bool fly = hub_->may_fly(id);
    (void)hub_->queue_input(id, m.sequence, intent_of(m, fly), m.yaw, m.pitch);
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
    if (auto r = co_await send(*b.frame); !r) co_return end_with(std::move(r.error()));
    co_return go_on();
  }

  // --- The tick.
  asio::awaitable<Step> handle(Tick&) {
    if (auto r = co_await tick(); !r) co_return end_with(std::move(r.error()));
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
  const ostrel_core::clock::Clock& clock_;                // the hub's: the tick's time
  asio::steady_timer ticker_;                             // rings the inbox at next_tick_
  asio::steady_timer meter_timer_;                        // rings the inbox at read_from_
  meters::Meters meters_;                                 // the client's metered messages
  std::optional<ostrel_core::clock::Instant> read_from_;  // on clock_: the next message waits till then
  bool watching_close_ = false;            // watch_close runs: from the first message that waited
  const broadcast::Waker ringer_;          // rings the inbox from the receivers
  ostrel_core::clock::StepWatch steps_;    // a stepped clock's steps ring the inbox
  ostrel_core::clock::Instant next_tick_;  // on clock_
  content::Transfers transfers_;
  std::optional<ChunkFeed> feed_;             // from the entry into the world
  std::vector<Frame> out_;                    // encoded, not yet written
  std::optional<std::uint64_t> fell_behind_;  // broadcasts missed, once the client fell behind
  StallWatch stall_watch_;
  std::optional<std::string_view> stalled_;  // why the client is sent away, once it stopped reading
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
