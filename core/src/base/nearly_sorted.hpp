#pragma once
// Sorts a vector that is mostly in order already, as a list sorted last time and changed a
// little since: one pass keeps the elements that stay in order and sets the rest aside, the
// few set aside are sorted and merged back. k out of place cost n + k log k comparisons, not
// n log n; any input is sorted, a shuffled one in about the time of std::sort.
//   nearly_sorted::sort(keys, less);  // `scratch` keeps its room for the next call

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace ostrel_core::nearly_sorted {

template <class T, class Less>
void sort(std::vector<T>& v, Less less, std::vector<T>& scratch) {
  scratch.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (kept == 0 || !less(v[i], v[kept - 1])) {
      if (kept != i) v[kept] = std::move(v[i]);
      ++kept;
    } else if (kept >= 2 && !less(v[i], v[kept - 2]) && (i + 1 == v.size() || !less(v[i + 1], v[i]))) {
      // It fits after the one before the last kept, and its successor fits after it: the last
      // kept is the one out of place (one that moved up), not this one.
      scratch.push_back(std::move(v[kept - 1]));
      v[kept - 1] = std::move(v[i]);
    } else {
      scratch.push_back(std::move(v[i]));
    }
  }
  if (scratch.empty()) return;
  // Past a quarter out of place, merging gains nothing on sorting the whole.
  if (scratch.size() > v.size() / 4) {
    std::move(scratch.begin(), scratch.end(), v.begin() + static_cast<std::ptrdiff_t>(kept));
    std::sort(v.begin(), v.end(), less);
    return;
  }
  std::sort(scratch.begin(), scratch.end(), less);
  // Merged from the back, so the kept ones move once each.
  std::size_t out = v.size();
  std::size_t a = kept;
  std::size_t b = scratch.size();
  while (b > 0) {
    if (a > 0 && less(scratch[b - 1], v[a - 1])) {
      v[--out] = std::move(v[--a]);
    } else {
      v[--out] = std::move(scratch[--b]);
    }
  }
}

template <class T, class Less>
void sort(std::vector<T>& v, Less less) {
  std::vector<T> scratch;
  sort(v, less, scratch);
}

}  // namespace ostrel_core::nearly_sorted
