#include "transport/ticker.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace ostrel_server::transport::endpoint {
namespace {

// On a clock that passes by itself the shard's tick rings: a ring is one tick, taken once, and a
// ring the task has not taken when it stops ticking is not kept for when it ticks again.
TEST(Ticker, AShardRingIsOneTickAndNoneIsKeptAcrossADisarm) {
  asio::io_context io(1);
  int rings = 0;
  Ticker ticker(ostrel_core::clock::steady(), io.get_executor(), [&] { ++rings; });
  ticker.follow(true);
  EXPECT_FALSE(ticker.due_at(true));  // the shard's timer rings; no time of the task's own
  EXPECT_FALSE(ticker.take(true));
  while (rings < 1) ASSERT_EQ(io.run_one(), 1u);
  EXPECT_FALSE(ticker.take(false));  // not armed: nothing taken
  EXPECT_TRUE(ticker.take(true));
  EXPECT_FALSE(ticker.take(true));

  while (rings < 2) ASSERT_EQ(io.run_one(), 1u);
  ticker.follow(false);
  ticker.follow(true);
  EXPECT_FALSE(ticker.take(true));  // the ring came before the disarm
  while (rings < 3) ASSERT_EQ(io.run_one(), 1u);
  EXPECT_TRUE(ticker.take(true));

  ticker.follow(false);  // no longer rung: the shard's timer stops at its next fire
  io.run();
  EXPECT_EQ(rings, 3);
  EXPECT_FALSE(ticker.take(true));
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
