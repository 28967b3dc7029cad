#pragma once
// Ticker: when one connection task ticks, every kTickPeriod while the task has something to tick
// for (its caller says so with `armed`). On a clock whose time passes by itself the shard's one
// timer rings the tick (shard_ticks.hpp), followed only while armed; on a clock that moves in
// steps the task's own next tick is looked at whenever a step wakes the task. Not for use outside
// server/src/transport.
//
//   follow(armed)   before the task sleeps: subscribed to the shard's ticks while armed
//   take(armed)     whether a tick is due now; one reported is taken
//   due_at(armed)   when the task's own next tick is due, for its sleep
//
// Used on the task's executor only.

#include <functional>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "base/clock.hpp"
#include "transport/shard_ticks.hpp"

namespace ostrel_server::transport::endpoint {

class Ticker {
 public:
  // Ticks on `clock`: the shard's ticks of executor `ex` when the clock passes by itself and `ex`
  // has them (ShardTicks::of), else the ticker's own. `ring` wakes the task when the shard's tick
  // rings.
  Ticker(const ostrel_core::clock::Clock& clock, const asio::any_io_executor& ex, std::function<void()> ring);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Rung by the shard's tick while `armed`, and only then: a ring not yet taken is dropped once
  // disarmed. Nothing with the ticker's own ticks.
  void follow(bool armed);
  // Whether a tick is due now while `armed`: the shard's tick rang since the last one taken, or
  // the ticker's own next tick has come (the next is then a period from now).
  bool take(bool armed);
  // The ticker's own next tick while `armed`; none with the shard's ticks, which ring.
  std::optional<ostrel_core::clock::Instant> due_at(bool armed) const {
    if (!armed || shard_ != nullptr) return std::nullopt;
    return next_;
  }

 private:
  const ostrel_core::clock::Clock& clock_;
  ShardTicks* const shard_;  // the shard's, on a clock that passes by itself
  const std::function<void()> ring_;
  std::optional<ShardTicks::Subscription> beat_;  // while armed; sets rung_ and rings
  bool rung_ = false;                             // the shard's tick rang since the last taken
  ostrel_core::clock::Instant next_;              // the own next tick, when no shard ticks
};

}  // namespace ostrel_server::transport::endpoint
