#include "base/sorted_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using ostrel_core::sorted_walk::ForwardFind;

TEST(ForwardFind, AnswersKeysAsFindDoesInAnyOrder) {
  const std::map<int, std::string> map{{2, "b"}, {3, "c"}, {7, "g"}, {9, "i"}};
  const std::set<int> set{2, 3, 7, 9};
  // Sorted vectors: of pairs, found by their first, and of keys.
  const std::vector<std::pair<int, std::string>> pairs(map.begin(), map.end());
  const std::vector<int> keys_only(set.begin(), set.end());
  const auto in_pairs = [&](int k) {
    return std::find_if(pairs.begin(), pairs.end(), [&](const auto& e) { return e.first == k; });
  };
  // Each row one pass: ascending (repeats too), then descending and mixed, found anew.
  const std::vector<std::vector<int>> passes{{2, 3, 7, 9},    {0, 1, 2},     {4, 5, 6, 8}, {9, 10, 11},
                                             {3, 3, 8, 9, 9}, {-5, 100},     {},           {9, 7, 3, 2},
                                             {7, 2, 9, 3, 3}, {10, 4, 8, 1}, {2, 9, 2, 9}};
  for (const auto& keys : passes) {
    ForwardFind m(map);
    ForwardFind s(set);
    ForwardFind p(pairs);
    ForwardFind v(keys_only);
    for (int k : keys) {
      EXPECT_EQ(p.find(k), in_pairs(k)) << "pairs, key " << k;
      EXPECT_EQ(v.find(k), std::find(keys_only.begin(), keys_only.end(), k)) << "keys, key " << k;
      const auto got = m.find(k);
      EXPECT_EQ(got, map.find(k)) << "map, key " << k;
      if (got != map.end()) {
        EXPECT_EQ(got->first, k);
      }
      EXPECT_EQ(s.find(k), set.find(k)) << "set, key " << k;
    }
  }
  const std::map<int, int> empty;
  ForwardFind e(empty);
  EXPECT_EQ(e.find(1), empty.end());
  EXPECT_EQ(e.position(), empty.end());
}

TEST(ForwardFind, ItsPositionIsAnInsertionHintAndItResumesAfterAnErase) {
  // A merge of sorted keys into a map: absent keys inserted at the walk's position, present ones
  // with an odd value erased; the walk goes on from what the change answered.
  std::map<int, int> map{{1, 0}, {2, 1}, {4, 0}, {6, 1}, {8, 0}};
  ForwardFind f(map);
  for (int k : {0, 2, 3, 4, 6, 9}) {
    if (auto it = f.find(k); it == map.end()) {
      f.resume(map.emplace_hint(f.position(), k, 10 * k));
    } else if (it->second % 2 == 1) {
      f.resume(map.erase(it));
    }
  }
  EXPECT_EQ(map, (std::map<int, int>{{0, 0}, {1, 0}, {3, 30}, {4, 0}, {8, 0}, {9, 90}}));

  // A key inserted at the walk's position without resuming there is found when asked again.
  std::map<int, int> grown{{2, 0}, {6, 0}};
  ForwardFind g(grown);
  EXPECT_EQ(g.find(4), grown.end());
  grown.emplace_hint(g.position(), 4, 40);
  const auto again = g.find(4);
  ASSERT_NE(again, grown.end());
  EXPECT_EQ(again->second, 40);
  EXPECT_EQ(g.find(6), grown.find(6));
}

}  // namespace
