#pragma once
// Changes kept by owner (a mod), taken by a save a whole owner at a time while they fit its
// budget (the first owner always), each take going on from the owner after the last one it
// took, round the owners in ascending order: one owner that changes a great deal is written
// over several saves, and never keeps the others waiting.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel_server::world {

// `take` (owner, its changed entries) answers the owner's changes and their bytes. What is taken
// leaves `changed`; `taken_last` is the owner the take ended with.
template <class Changed, class Take>
auto take_in_turn(std::map<std::string, Changed, std::less<>>& changed, std::string& taken_last,
                  std::uint64_t budget, Take take) {
  using Changes = typename std::invoke_result_t<Take, const std::string&, const Changed&>::first_type;
  std::vector<std::pair<std::string, Changes>> out;
  std::uint64_t used = 0;
  auto it = changed.upper_bound(taken_last);
  for (std::size_t left = changed.size(); left > 0; --left) {
    if (it == changed.end()) it = changed.begin();
    auto [changes, bytes] = take(it->first, it->second);
    if (!out.empty() && bytes > budget - std::min(used, budget)) break;
    used += bytes;
    taken_last = it->first;
    if (!changes.empty()) out.emplace_back(it->first, std::move(changes));
    it = changed.erase(it);
  }
  return out;
}

// One owner's rows changed since the last take: entry -> whether its row may exist (false: the
// entry was made since, so removing it again writes nothing).
using ChangedRows = std::map<std::string, bool, std::less<>>;

// take_in_turn over changed rows: an owner's changes are `Change{entry, now(owner, entry)}`, the
// entry with its form now (empty: delete the row), left out when it has no form and no row (made
// and removed between two takes); their bytes are `bytes(change)` summed.
template <class Change, class Now, class Bytes>
std::vector<std::pair<std::string, std::vector<Change>>> take_rows_in_turn(
    std::map<std::string, ChangedRows, std::less<>>& changed, std::string& taken_last, std::uint64_t budget,
    Now now, Bytes bytes) {
  return take_in_turn(changed, taken_last, budget, [&](const std::string& owner, const ChangedRows& rows) {
    std::vector<Change> changes;
    std::uint64_t total = 0;
    for (const auto& [entry, row_may_exist] : rows) {
      auto form = now(owner, entry);
      if (!form && !row_may_exist) continue;
      Change change{entry, std::move(form)};
      total += bytes(change);
      changes.push_back(std::move(change));
    }
    return std::pair(std::move(changes), total);
  });
}

}  // namespace ostrel_server::world
