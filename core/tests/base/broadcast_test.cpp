#include "base/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel_core::sync::broadcast {
namespace {

using Kind = Received<int>::Kind;

TEST(Broadcast, OverrunReceiverLearnsHowManyItMissed) {
  Sender<int> tx(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(tx.send(i));  // 0 and 1 are overwritten
  auto lag = rx.try_recv();
  EXPECT_EQ(lag.kind, Kind::Lagged);
  EXPECT_EQ(lag.missed, 2u);
  for (int want = 2; want < 6; ++want) {
    auto r = rx.try_recv();
    ASSERT_EQ(r.kind, Kind::Value);
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
}

// A receiver's position is the sequence number of what it reads next; a value's number is the
// count the sender had sent before it, so the two tell which of them came first.
TEST(Broadcast, SequenceNumbersOrderValuesAcrossReceivers) {
  Sender<int> tx(4);
  EXPECT_FALSE(tx.send(0));  // discarded: numbers nothing
  EXPECT_EQ(tx.sent(), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.position(), 0u);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(tx.sent(), 6u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.position(), 6u);
  EXPECT_EQ(rx.try_recv().kind, Kind::Lagged);
  EXPECT_EQ(rx.position(), 2u);  // 0 and 1 are missed
  auto r = rx.try_recv();
  ASSERT_EQ(r.kind, Kind::Value);
  EXPECT_EQ(*r.value, 2);
  EXPECT_EQ(rx.position() - 1, 2u);
  while (rx.try_recv().kind == Kind::Value) {
  }
  EXPECT_EQ(rx.position(), tx.sent());
}

TEST(Broadcast, SendWithNoReceiverIsDiscarded) {
  Sender<int> tx(4);
  EXPECT_FALSE(tx.send(1));
  {
    auto rx = tx.subscribe();
    EXPECT_TRUE(tx.send(2));
  }
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, EachReceiverHasItsOwnPositionFromWhenItSubscribed) {
  Sender<int> tx(8);
  auto early = tx.subscribe();
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(*early.try_recv().value, 1);
  EXPECT_EQ(*early.try_recv().value, 2);
  EXPECT_EQ(*late.try_recv().value, 2);
  EXPECT_EQ(late.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, LastSenderGoneClosesAfterWhatIsLeft) {
  auto tx = std::make_unique<Sender<int>>(4);
  auto rx = tx->subscribe();
  {
    Sender<int> copy(*tx);
    tx->send(7);
    tx.reset();
    EXPECT_EQ(rx.try_recv().kind, Kind::Value);
    EXPECT_EQ(rx.try_recv().kind, Kind::Empty);  // a copy still sends
  }
  EXPECT_EQ(rx.try_recv().kind, Kind::Closed);
}

TEST(Broadcast, ArmedWakeUpRunsOnceOnTheNextSendOrTheClose) {
  auto tx = std::make_unique<Sender<int>>(4);
  auto rx = tx->subscribe();
  int woken = 0;
  ASSERT_TRUE(rx.arm([&] { ++woken; }));
  tx->send(1);
  tx->send(2);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(rx.arm([&] { ++woken; }));  // something is there already
  rx.try_recv();
  rx.try_recv();
  ASSERT_TRUE(rx.arm([&] { ++woken; }));
  EXPECT_TRUE(rx.disarm());
  tx->send(3);
  EXPECT_EQ(woken, 1);
  rx.try_recv();
  ASSERT_TRUE(rx.arm([&] { ++woken; }));
  tx.reset();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(rx.disarm());
  EXPECT_FALSE(rx.arm([&] { ++woken; }));  // closed
}

// A kept wake-up stays as it was while armed (a second waker is not taken), runs once, and is
// armed anew (with the waker given then) only after it ran.
TEST(Broadcast, AKeptWakeUpStaysUntilItRuns) {
  auto tx = std::make_unique<Sender<int>>(4);
  auto rx = tx->subscribe();
  int first = 0;
  int second = 0;
  ASSERT_TRUE(rx.keep_armed([&] { ++first; }));
  ASSERT_TRUE(rx.keep_armed([&] { ++second; }));  // still armed: the first stays
  tx->send(1);
  tx->send(2);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(rx.keep_armed([&] { ++second; }));  // something is there already
  EXPECT_EQ(rx.try_recv().kind, Kind::Value);
  EXPECT_FALSE(rx.keep_armed([&] { ++second; }));  // 2 is still there
  EXPECT_EQ(rx.try_recv().kind, Kind::Value);
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
  ASSERT_TRUE(rx.keep_armed([&] { ++second; }));  // the first ran: this one is armed
  ASSERT_TRUE(rx.keep_armed([&] { ++first; }));
  tx->send(3);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  rx.try_recv();
  // Kept and plain arming mix: arm replaces, disarm removes, the close runs what is armed.
  ASSERT_TRUE(rx.keep_armed([&] { ++first; }));
  ASSERT_TRUE(rx.arm([&] { ++second; }));
  EXPECT_TRUE(rx.disarm());
  EXPECT_FALSE(rx.disarm());
  ASSERT_TRUE(rx.keep_armed([&] { ++first; }));
  tx.reset();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(rx.try_recv().kind, Kind::Closed);
  EXPECT_FALSE(rx.keep_armed([&] { ++first; }));  // closed
}

// Receivers that sleep between reads with kept wake-ups, never disarmed, while senders send
// from other threads: every value is read or counted missed, and no sleep outlives the last
// send (a lost wake-up would leave a receiver asleep with values waiting).
TEST(BroadcastStress, KeptWakeUpsAreNeverLost) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 3000;
  constexpr int kReceivers = 4;
  struct Bell {
    std::mutex mutex;
    std::condition_variable cv;
    bool rung = false;
    void ring() {
      {
        std::lock_guard lock(mutex);
        rung = true;
      }
      cv.notify_one();
    }
  };
  auto tx = std::make_unique<Sender<int>>(64);
  std::vector<Receiver<int>> rxs;
  for (int r = 0; r < kReceivers; ++r) rxs.push_back(tx->subscribe());
  std::vector<Bell> bells(kReceivers);
  std::vector<std::uint64_t> seen(kReceivers);
  std::vector<int> stalled(kReceivers);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      Bell& bell = bells[r];
      const Waker waker = [&bell] { bell.ring(); };
      for (;;) {
        auto got = rxs[r].try_recv();
        if (got.kind == Kind::Value) {
          ++seen[r];
          continue;
        }
        if (got.kind == Kind::Lagged) {
          seen[r] += got.missed;
          continue;
        }
        if (got.kind == Kind::Closed) return;
        if (!rxs[r].keep_armed(waker)) continue;
        std::unique_lock lock(bell.mutex);
        if (!bell.cv.wait_for(lock, std::chrono::seconds(10), [&] { return bell.rung; })) {
          ++stalled[r];
          return;
        }
        bell.rung = false;
      }
    });
  }
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        Sender<int> mine(*tx);
        for (int i = 0; i < kPerSender; ++i) {
          mine.send(s * kPerSender + i);
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& t : senders) t.join();
  }
  tx.reset();  // the close wakes every receiver still asleep
  for (auto& t : threads) t.join();
  for (int r = 0; r < kReceivers; ++r) {
    EXPECT_EQ(stalled[r], 0) << r;
    EXPECT_EQ(seen[r], std::uint64_t{kSenders * kPerSender}) << r;
  }
}

TEST(BroadcastStress, EveryReceiverSeesEachSendOnceOrCountsItMissed) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 5000;
  constexpr int kReceivers = 4;
  Sender<int> tx(64);
  std::vector<Receiver<int>> rxs;
  for (int r = 0; r < kReceivers; ++r) rxs.push_back(tx.subscribe());
  std::vector<std::uint64_t> seen(kReceivers);
  std::atomic<int> senders_done{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      std::vector<int> last(kSenders, -1);
      for (;;) {
        bool senders_finished = senders_done.load() == kSenders;  // read before the receive
        auto got = rxs[r].try_recv();
        if (got.kind == Kind::Value) {
          int s = *got.value / kPerSender;
          int i = *got.value % kPerSender;
          EXPECT_GT(i, last[s]);  // one sender's values arrive in order, never twice
          last[s] = i;
          ++seen[r];
        } else if (got.kind == Kind::Lagged) {
          seen[r] += got.missed;
        } else if (senders_finished) {
          break;
        }
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      Sender<int> mine(tx);
      for (int i = 0; i < kPerSender; ++i) mine.send(s * kPerSender + i);
      ++senders_done;
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kReceivers; ++r) EXPECT_EQ(seen[r], std::uint64_t{kSenders * kPerSender});
}

}  // namespace
}  // namespace ostrel_core::sync::broadcast
