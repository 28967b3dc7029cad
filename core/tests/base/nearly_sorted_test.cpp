/*
 * Checks nearly_sorted::sort by its results and by its cost. The first two tests compare it with
 * std::sort, on int lists from empty to fully shuffled and then on strings; the last counts calls
 * to the comparator. The int inputs mostly start from ascending and are disturbed by moved, which
 * takes and returns its vector by value, so calls can be nested and each index refers to the list
 * the inner call left.
 */
#include "base/nearly_sorted.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace nearly_sorted = ostrel_core::nearly_sorted;

std::vector<int> ascending(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

// Moves the element at `from` to `to`, the ones between shifting over.
std::vector<int> moved(std::vector<int> v, std::size_t from, std::size_t to) {
  // The value is copied out before the erase destroys it. The index to counts in the list after
  // the erase, so moved(ascending(50), 0, 49) inserts at the end of the remaining 49 elements.
  const int x = v[from];
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(from));
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(to), x);
  return v;
}

TEST(NearlySorted, SortsEveryShapeAsStdSortDoes) {
  // A fixed seed gives the same shuffles and moves on each run with the same standard library, so
  // a failure can be repeated.
  std::mt19937 rng(20261217);
  std::vector<int> shuffled = ascending(500);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<int> reversed = ascending(300);
  std::reverse(reversed.begin(), reversed.end());
  std::vector<int> displaced = ascending(2000);
  for (int k = 0; k < 40; ++k) {
    const auto a = std::uniform_int_distribution<std::size_t>(0, displaced.size() - 1)(rng);
    const auto b = std::uniform_int_distribution<std::size_t>(0, displaced.size() - 1)(rng);
    displaced = moved(displaced, a, b);
  }
  std::vector<int> block = ascending(100);  // the first ten moved to the end together
  std::rotate(block.begin(), block.begin() + 10, block.end());
  // In the row with two neighbours, the first move puts 10 at index 30. Index 10 then holds 11,
  // whose move to 30 pushes 10 back to 29, so the pair stays in order.
  const std::vector<std::pair<const char*, std::vector<int>>> cases{
      {"empty", {}},
      {"one", {7}},
      {"sorted", ascending(50)},
      {"equal ones", {3, 3, 3, 1, 3, 3}},
      {"a pair swapped", {0, 1, 3, 2, 4, 5}},
      {"the first last", moved(ascending(50), 0, 49)},
      {"the last first", moved(ascending(50), 49, 0)},
      {"one moved up", moved(ascending(50), 10, 30)},
      {"one moved down", moved(ascending(50), 30, 10)},
      {"two neighbours moved up", moved(moved(ascending(50), 10, 30), 10, 30)},
      {"high, then low", {0, 1, 90, 2, 3, -5, 4, 5}},
      {"the last two out", {0, 1, 2, 3, 9, -1}},
      {"reversed", reversed},
      {"shuffled", shuffled},
      {"forty displaced", displaced},
      {"a block moved", block},
  };
  std::vector<int> scratch{42, 43};  // left over from an earlier call: ignored
  for (const auto& [name, input] : cases) {
    std::vector<int> want = input;
    std::sort(want.begin(), want.end());
    std::vector<int> got = input;
    nearly_sorted::sort(got, std::less<>(), scratch);
    EXPECT_EQ(got, want) << name;
  }
}

TEST(NearlySorted, MovesElementsThatOwnMemory) {
  std::vector<std::string> v{"alpha", "bravo", "zulu-out-of-place-and-long-enough-to-own-memory", "charlie",
                             "delta", "echo",  "a-low-one-that-is-long-enough-to-own-memory"};
  std::vector<std::string> want = v;
  std::sort(want.begin(), want.end());
  nearly_sorted::sort(v, std::less<>());
  EXPECT_EQ(v, want);
}

// The point of it: a long list with a few out of place costs about one comparison an element,
// where a full sort costs about log2(n).
TEST(NearlySorted, AFewOutOfPlaceCostAboutOnePass) {
  // Three values end up out of place: 100 goes to index 9000, 9500 to index 3, and then 5000 to
  // index 5100. The two earlier moves shift index 5000 by one each way, so it still holds 5000.
  std::vector<int> v = moved(moved(moved(ascending(10000), 100, 9000), 9500, 3), 5000, 5100);
  std::size_t comparisons = 0;
  nearly_sorted::sort(v, [&](int a, int b) {
    ++comparisons;
    return a < b;
  });
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_EQ(v, ascending(10000));
  // For 10000 elements the limit is 20100 comparisons, while n times log2(n) is about 133000.
  EXPECT_LT(comparisons, 2u * v.size() + 100);
}

}  // namespace
