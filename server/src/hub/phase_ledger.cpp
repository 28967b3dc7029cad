/*
 * Sums durations and counters by phase and part, and turns them into per-tick means and one line
 * of text. Totals only grow; a period is read by keeping a copy and calling `since` on the later
 * ledger, whose result is a ledger that `line` can print. Times are divided by ticks, counters by
 * their own samples.
 */
#include "hub/phase_ledger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrel_server::sim {

namespace ledger_text {

// Splits off whole seconds first: 1,500,000,000 ns becomes 1 s and 500,000,000 ns, giving 1500.0.
double ms(Nanos d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

void join(std::string& out, const std::vector<std::string>& pieces, std::string_view sep) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
}

std::string phase_text(std::string_view name, std::string_view ms_text,
                       const std::vector<std::string>& pieces) {
  std::string out = fmt::format("{} {}", name, ms_text);
  if (pieces.empty()) return out;
  out += " (";
  join(out, pieces, "; ");
  out += ')';
  return out;
}

}  // namespace ledger_text

namespace {

using ledger_text::join;
using ledger_text::ms;
using ledger_text::phase_text;

// Compared with means per tick, not with single durations.
constexpr Nanos kMinuteFloor = std::chrono::microseconds(5);

Nanos mean(Nanos total, std::uint64_t ticks) {
  // Guards the division for a ledger without ticks. The division below drops the remainder: 10 ns
  // over 3 ticks is 3 ns.
  if (ticks == 0) return Nanos::zero();
  return Nanos(static_cast<Nanos::rep>(static_cast<std::uint64_t>(total.count()) / ticks));
}

}  // namespace

void PhaseLedger::add_time(std::string_view phase, std::string_view part, Nanos duration) {
  // The key keeps views, not copies, so the text behind both names must outlive this ledger and
  // every copy or difference made from it.
  Sum& s = times_[{phase, part}];
  s.total += duration;
  ++s.samples;
}

PhaseLedger PhaseLedger::since(const PhaseLedger& earlier) const {
  PhaseLedger out;
  out.ticks_ = ticks_ > earlier.ticks_ ? ticks_ - earlier.ticks_ : 0;
  for (const auto& [key, sum] : times_) {
    const auto it = earlier.times_.find(key);
    const Sum before = it == earlier.times_.end() ? Sum{} : it->second;
    // Entries without new samples are left out, which also keeps the unsigned subtraction from
    // wrapping. With 40 samples now and 30 before, the result holds 10.
    if (sum.samples <= before.samples) continue;
    out.times_.emplace(key,
                       Sum{std::max(sum.total - before.total, Nanos::zero()), sum.samples - before.samples});
  }
  for (const auto& [key, tally] : counts_) {
    const auto it = earlier.counts_.find(key);
    const Tally before = it == earlier.counts_.end() ? Tally{} : it->second;
    if (tally.samples <= before.samples) continue;
    out.counts_.emplace(key, Tally{tally.total > before.total ? tally.total - before.total : 0,
                                   tally.samples - before.samples});
  }
  return out;
}

Nanos PhaseLedger::part_mean(std::string_view phase, std::string_view part) const {
  const auto it = times_.find({phase, part});
  if (it == times_.end()) return Nanos::zero();
  // A part that took 300 us in total over 100 ticks gives 3 us, even if it ran in only 10 of them.
  return mean(it->second.total, ticks_);
}

Nanos PhaseLedger::tick_mean() const {
  Nanos total{};
  for (const auto& [key, sum] : times_) {
    // Only the phases' own entries count; adding parts and sqlite entries would mix in their
    // separate sums.
    if (key.second.empty()) total += sum.total;
  }
  return mean(total, ticks_);
}

std::string PhaseLedger::line() const {
  std::vector<std::pair<std::string_view, Nanos>> listed;
  if (ticks_ > 0) {
    for (const auto& [key, sum] : times_) {
      const Nanos m = mean(sum.total, ticks_);
      if (key.second.empty() && m >= kMinuteFloor) listed.emplace_back(key.first, m);
    }
  }
  // Longest first; equal means keep the map's order by name.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> texts;
  for (const auto& [phase, m] : listed) {
    std::vector<std::string> pieces;
    std::vector<std::string> items;
    // The empty part sorts before every other, so this starts at the phase's first entry and runs
    // until the phase changes.
    for (auto it = times_.lower_bound({phase, {}}); it != times_.end() && it->first.first == phase; ++it) {
      const Nanos part = mean(it->second.total, ticks_);
      if (it->first.second.empty() || it->first.second == "sqlite" || part < kMinuteFloor) continue;
      items.push_back(fmt::format("{} {:.2f}ms", it->first.second, ms(part)));
    }
    if (!items.empty()) join(pieces.emplace_back(), items, ", ");
    items.clear();
    for (auto it = counts_.lower_bound({phase, {}}); it != counts_.end() && it->first.first == phase; ++it) {
      if (it->second.samples == 0) continue;
      // Averaged over samples: a total of 12 from 3 samples prints 4, however many ticks passed.
      items.push_back(fmt::format("{} {}", it->second.total / it->second.samples, it->first.second));
    }
    if (!items.empty()) join(pieces.emplace_back(), items, ", ");
    // Skipped in the loop above so that it comes last, as a piece of its own after the parts and
    // counters.
    if (const Nanos sql = part_mean(phase, "sqlite"); sql >= kMinuteFloor)
      pieces.push_back(fmt::format("sqlite {:.2f}ms", ms(sql)));
    texts.push_back(phase_text(phase, fmt::format("{:.2f}ms", ms(m)), pieces));
  }
  std::string body;
  if (texts.empty()) {
    body = "nothing";
  } else {
    join(body, texts, ", ");
  }
  // The leading mean includes phases under the floor, so the listed ones can add up to less.
  return fmt::format("{:.2f}ms a tick over {} ticks: {}", ms(tick_mean()), ticks_, body);
}

}  // namespace ostrel_server::sim
