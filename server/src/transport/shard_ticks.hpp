#pragma once
// ShardTicks: the 50 ms tick of the connection tasks of one shard, an io_context run by one
// thread. Every task of the shard that ticks is rung by one timer, all at once, instead of
// sleeping on a timer of its own: one wake-up of the thread a tick instead of one a connection,
// and the tick's packets of every connection handed to the kernel together. Not for use outside
// server/src/transport.
//
// Used on the shard's thread only: the service, its subscriptions and their rings.

#include <chrono>
#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace ostrel_server::transport::endpoint {

inline constexpr std::chrono::milliseconds kTickPeriod{50};

class ShardTicks final : public asio::execution_context::service {
 public:
  using key_type = ShardTicks;
  static asio::execution_context::id id;

  explicit ShardTicks(asio::execution_context& owner);
  ShardTicks(const ShardTicks&) = delete;
  ShardTicks& operator=(const ShardTicks&) = delete;

  // The ticks of the io_context whose own executor `ex` is, made at its first use; none for any
  // other executor (a strand, which may run on several threads).
  static ShardTicks* of(const asio::any_io_executor& ex);

  // Rung at every tick while it exists, after those made before it. A ring must neither make
  // nor end a subscription.
  class Subscription {
   public:
    Subscription(ShardTicks& ticks, std::function<void()> ring);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class ShardTicks;
    ShardTicks& ticks_;
    std::function<void()> ring_;
    Subscription* prev_ = nullptr;
    Subscription* next_ = nullptr;
  };

  // Ticks so far: timer fires that rang at least one subscription.
  std::uint64_t ticks() const { return ticks_; }

 private:
  void shutdown() override;
  void link(Subscription& s);
  void unlink(Subscription& s);
  void arm();
  void fire();

  asio::steady_timer timer_;
  Subscription* head_ = nullptr;
  Subscription* tail_ = nullptr;
  bool armed_ = false;
  bool stopped_ = false;
  std::uint64_t ticks_ = 0;
};

}  // namespace ostrel_server::transport::endpoint
