#include "transport/shard_ticks.hpp"

#include <asio/error.hpp>
#include <typeinfo>
#include <utility>

namespace ostrel_server::transport::endpoint {

asio::execution_context::id ShardTicks::id;

// Made only through of(), over an io_context.
ShardTicks::ShardTicks(asio::execution_context& owner)
    : asio::execution_context::service(owner), timer_(static_cast<asio::io_context&>(owner)) {}

ShardTicks* ShardTicks::of(const asio::any_io_executor& ex) {
  // This Asio's target() casts without looking at the type.
  if (!ex || ex.target_type() != typeid(asio::io_context::executor_type)) return nullptr;
  const auto* own = ex.target<asio::io_context::executor_type>();
  return &asio::use_service<ShardTicks>(own->context());
}

ShardTicks::Subscription::Subscription(ShardTicks& ticks, std::function<void()> ring)
    : ticks_(ticks), ring_(std::move(ring)) {
  ticks_.link(*this);
}

ShardTicks::Subscription::~Subscription() { ticks_.unlink(*this); }

void ShardTicks::link(Subscription& s) {
  s.prev_ = tail_;
  if (tail_ != nullptr) {
    tail_->next_ = &s;
  } else {
    head_ = &s;
  }
  tail_ = &s;
  if (!armed_) {
    // The first subscription sets the beat: a period from now, as a task's own timer did.
    timer_.expires_after(kTickPeriod);
    arm();
  }
}

void ShardTicks::unlink(Subscription& s) {
  (s.prev_ != nullptr ? s.prev_->next_ : head_) = s.next_;
  (s.next_ != nullptr ? s.next_->prev_ : tail_) = s.prev_;
  s.prev_ = s.next_ = nullptr;
}

void ShardTicks::arm() {
  if (stopped_) return;
  armed_ = true;
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    fire();
  });
}

void ShardTicks::fire() {
  armed_ = false;
  if (head_ == nullptr) return;  // the next subscription starts the beat again
  ++ticks_;
  for (Subscription* s = head_; s != nullptr; s = s->next_) s->ring_();
  // One full period after the tick was taken: a late tick is not made up for by a burst.
  timer_.expires_after(kTickPeriod);
  arm();
}

void ShardTicks::shutdown() {
  stopped_ = true;
  timer_.cancel();
}

}  // namespace ostrel_server::transport::endpoint
