#include "transport/shard_ticks.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <optional>
#include <string>

namespace ostrel_server::transport::endpoint {
namespace {

// Runs `io` until the shard has ticked `n` more times (each run_one waits for the next handler:
// the timer's, as nothing else is queued).
void run_ticks(asio::io_context& io, ShardTicks& ticks, std::uint64_t n) {
  const std::uint64_t until = ticks.ticks() + n;
  while (ticks.ticks() < until) ASSERT_EQ(io.run_one(), 1u);
}

TEST(ShardTicks, OneTimerRingsEverySubscriptionInTheOrderMadeAndNoneEnded) {
  asio::io_context io(1);
  ShardTicks* ticks = ShardTicks::of(io.get_executor());
  ASSERT_NE(ticks, nullptr);
  EXPECT_EQ(ShardTicks::of(io.get_executor()), ticks);  // one for the io_context
  std::string rung;
  std::optional<ShardTicks::Subscription> a(std::in_place, *ticks, [&] { rung += 'a'; });
  std::optional<ShardTicks::Subscription> b(std::in_place, *ticks, [&] { rung += 'b'; });
  std::optional<ShardTicks::Subscription> c(std::in_place, *ticks, [&] { rung += 'c'; });
  run_ticks(io, *ticks, 2);
  EXPECT_EQ(rung, "abcabc");
  b.reset();  // from the middle
  rung.clear();
  run_ticks(io, *ticks, 1);
  EXPECT_EQ(rung, "ac");
  a.reset();  // the first
  c.reset();  // the last: none left
  // With no subscription the beat stops at its next fire: nothing more is queued.
  io.run();
  io.restart();
  const std::uint64_t ticked = ticks->ticks();
  rung.clear();
  ShardTicks::Subscription d(*ticks, [&] { rung += 'd'; });  // starts it again
  run_ticks(io, *ticks, 1);
  EXPECT_EQ(rung, "d");
  EXPECT_EQ(ticks->ticks(), ticked + 1);
}

TEST(ShardTicks, OnlyAnIoContextsOwnExecutorHasThem) {
  asio::io_context io(1);
  EXPECT_EQ(ShardTicks::of(asio::make_strand(io)), nullptr);  // a strand may span threads
  EXPECT_NE(ShardTicks::of(io.get_executor()), nullptr);
}

// As the server stops: the connection tasks, each holding a subscription, are destroyed with the
// io_context's queued handlers, after the ticks were shut down and while the timer was armed.
TEST(ShardTicks, SubscriptionsDestroyedWithTheIoContextsHandlersEndCleanly) {
  std::string rung;
  auto io = std::make_unique<asio::io_context>(1);
  ShardTicks* ticks = ShardTicks::of(io->get_executor());
  auto sub = std::make_unique<ShardTicks::Subscription>(*ticks, [&] { rung += 'x'; });
  run_ticks(*io, *ticks, 1);
  asio::post(*io, [held = std::move(sub)] {});  // never run: destroyed by the io_context
  io.reset();
  EXPECT_EQ(rung, "x");
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
