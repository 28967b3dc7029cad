#pragma once
// Two kinds of work timed against each other on a shared machine: in alternating rounds, on the
// thread's processor time, the best of each, so that what the machine's load does to one round
// it does to its neighbour.

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/clock.hpp"

namespace ostrel_core::test {

using Millis = std::chrono::duration<double, std::milli>;

// `work(prepare_a())` and `work(prepare_b())`, `rounds` times each in turn; the preparing is not
// timed. Answers the best time of each.
template <class PrepareA, class PrepareB, class Work>
std::pair<Millis, Millis> alternating(int rounds, PrepareA prepare_a, PrepareB prepare_b, Work work) {
  const clock::Clock& cpu = clock::thread_cpu();
  Millis best_a = Millis::max();
  Millis best_b = Millis::max();
  for (int i = 0; i < rounds; ++i) {
    {
      auto state = prepare_a();
      const clock::Instant started = cpu.now();
      work(state);
      best_a = std::min<Millis>(best_a, clock::elapsed(started, cpu.now()));
    }
    {
      auto state = prepare_b();
      const clock::Instant started = cpu.now();
      work(state);
      best_b = std::min<Millis>(best_b, clock::elapsed(started, cpu.now()));
    }
  }
  return {best_a, best_b};
}

}  // namespace ostrel_core::test
