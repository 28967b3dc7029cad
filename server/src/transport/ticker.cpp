/*
 * Ticks a connection task by one of two means, fixed at construction: the shard's ring, noted in
 * rung_ until taken, or the clock compared with next_.
 */
#include "transport/ticker.hpp"

#include <utility>

namespace ostrel_server::transport::endpoint {

Ticker::Ticker(const ostrel_core::clock::Clock& clock, const asio::any_io_executor& ex,
               std::function<void()> ring)
    : clock_(clock),
      shard_(clock.on_steady(clock.now()) ? ShardTicks::of(ex) : nullptr),
      ring_(std::move(ring)),
      next_(clock.now() + kTickPeriod) {}

void Ticker::follow(bool armed) {
  if (shard_ == nullptr) return;
  if (!armed) {
    beat_.reset();
    rung_ = false;
    return;
  }
  if (!beat_) {
    beat_.emplace(*shard_, [this] {
      rung_ = true;
      ring_();
    });
  }
}

bool Ticker::take(bool armed) {
  if (shard_ != nullptr) return armed && std::exchange(rung_, false);
  if (!armed || clock_.now() < next_) return false;
  // Counted from now, so a task that looks three periods late ticks once, not three times.
  next_ = clock_.now() + kTickPeriod;
  return true;
}

}  // namespace ostrel_server::transport::endpoint
