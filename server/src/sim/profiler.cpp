/*
 * Collects where a tick's time went and renders it as one line of text. begin resets the figures,
 * mark closes phases one after another, and parts, counters and SQL calls are tied to a phase by
 * its name. SQL calls are placed by start time against the phases already marked, so attribute_sql
 * belongs after the marks and before report, which only reads.
 */
#include "sim/profiler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace ostrel_server::sim {

// Gives back a view that outlives the caller's text. Names are never erased, so the set is capped;
// the lookup comes before the cap check, so a name already held still resolves once the set is
// full and only new ones become kOtherName.
std::string_view lasting_name(std::string_view text) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> names;  // nodes never move: views stay valid
  std::lock_guard lock(mu);
  if (auto it = names.find(text); it != names.end()) return *it;
  if (names.size() >= kMaxLastingNames) return kOtherName;
  return *names.emplace(text).first;
}

namespace {

using ledger_text::join;
using ledger_text::ms;
using ledger_text::phase_text;

// The text "nothing over 0.5ms" in report spells out this threshold and has to change with it.
constexpr Nanos kListedPhase = std::chrono::microseconds(500);
constexpr Nanos kListedPart = std::chrono::microseconds(50);
constexpr double kMiB = 1048576.0;

// Durations below one microsecond count as zero for the thresholds, as whole microseconds do.
bool at_least(Nanos d, Nanos floor) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d) >= floor;
}

// The cast gives both returns the same pointer type, which auto* deduction requires. The pointer
// is good only until the list next grows.
template <class V, class Match>
auto* find_in(V& list, Match&& match) {
  for (auto& e : list) {
    if (match(e)) return &e;
  }
  return static_cast<typename V::value_type*>(nullptr);
}

}  // namespace

Phases Phases::start(Instant now) {
  Phases p;
  p.phases_.reserve(16);
  p.parts_.reserve(kPartsRoom);
  p.counts_.reserve(16);
  p.sql_totals_.reserve(8);
  p.started_ = now;
  p.last_mark_ = now;
  return p;
}

// Clearing keeps the vectors' capacity, so the room reserved in start serves later ticks as well.
void Phases::begin(Instant now) {
  started_ = now;
  last_mark_ = now;
  phases_.clear();
  parts_.clear();
  counts_.clear();
  sql_totals_.clear();
  slow_calls_.clear();
  wal_bytes_.reset();
}

// A phase runs from the previous mark to this one, so phases leave no gaps: marks at 3 ms and 5 ms
// after the start give 3 ms and 2 ms. charge relies on this when it sums durations to find where a
// phase ends.
void Phases::mark(std::string_view phase, Instant now) {
  phases_.push_back({phase, ostrel_core::clock::elapsed(last_mark_, now)});
  last_mark_ = now;
}

void Phases::add_part(std::string_view phase, std::string_view part, Nanos duration, bool listed) {
  // Repeated parts add up under one entry, which keeps the listed flag of its first call.
  if (auto* e = find_in(parts_, [&](const Part& p) { return p.phase == phase && p.part == part; })) {
    e->duration += duration;
    return;
  }
  parts_.push_back({duration, phase, part, listed});
}

void Phases::count(std::string_view phase, std::string_view counter, std::uint64_t n) {
  if (auto* e = find_in(counts_, [&](const Count& c) { return c.phase == phase && c.counter == counter; })) {
    e->n += n;
    return;
  }
  counts_.push_back({phase, counter, n});
}

// A call belongs wholly to the phase it started in, even if it ran on into the next. With phases
// of 3 ms and 2 ms, a call at offset 3 ms falls in the second, because an end must be greater than
// the offset. One at 6 ms matches none and stays with the last phase; with no phases at all it
// goes to kUnmarked.
void Phases::charge(const sqlclock::Call& call) {
  const Nanos offset = ostrel_core::clock::elapsed(started_, call.start);
  std::string_view phase = kUnmarked;
  if (!phases_.empty()) {
    phase = phases_.back().name;
    Nanos end{};
    for (const Phase& p : phases_) {
      end += p.duration;
      if (end > offset) {
        phase = p.name;
        break;
      }
    }
  }
  // A negative duration counts as zero time, yet still as a call.
  const Nanos took = std::max(call.duration, Nanos::zero());
  if (auto* e = find_in(sql_totals_, [&](const SqlTotal& t) { return t.phase == phase; })) {
    e->duration += took;
    ++e->calls;
  } else {
    sql_totals_.push_back({took, phase, 1});
  }
  if (took >= kSlowCall) slow_calls_.push_back({phase, call.label, took});
}

void Phases::attribute_sql(std::span<const sqlclock::Call> calls) {
  for (const auto& call : calls) charge(call);
}

void Phases::attribute_sql(const sqlclock::Taken& taken) {
  attribute_sql(taken.calls);
  // The unlisted entry is placed by its own start and adds one to that phase's call count, like
  // any single call.
  if (taken.unlisted) charge(*taken.unlisted);
}

std::string Phases::report(Instant now) const {
  std::vector<const Phase*> selected;
  for (const Phase& p : phases_) {
    if (at_least(p.duration, kListedPhase)) selected.push_back(&p);
  }
  // Longest first; the stable sort leaves phases of equal length in the order they were marked.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const Phase* a, const Phase* b) { return a->duration > b->duration; });
  std::vector<std::string> texts;
  for (const Phase* p : selected) {
    std::vector<std::string> pieces;
    std::vector<std::string> items;
    for (const Part& part : parts_) {
      if (part.phase == p->name && part.listed && at_least(part.duration, kListedPart))
        items.push_back(fmt::format("{} {:.1f}ms", part.part, ms(part.duration)));
    }
    if (!items.empty()) join(pieces.emplace_back(), items, ", ");
    items.clear();
    for (const Count& c : counts_) {
      if (c.phase == p->name) items.push_back(fmt::format("{} {}", c.n, c.counter));
    }
    if (!items.empty()) join(pieces.emplace_back(), items, ", ");
    for (const SqlTotal& t : sql_totals_) {
      // A phase whose SQL total is under the part threshold loses its slow calls and WAL size from
      // the line too, as both hang on this piece.
      if (t.phase != p->name || !at_least(t.duration, kListedPart)) continue;
      std::string sql =
          fmt::format("sqlite {:.1f}ms in {} call{}", ms(t.duration), t.calls, t.calls == 1 ? "" : "s");
      items.clear();
      for (const SlowCall& s : slow_calls_) {
        if (s.phase == p->name) items.push_back(fmt::format("{} {:.1f}ms", s.label, ms(s.duration)));
      }
      if (!items.empty()) {
        sql += ": ";
        join(sql, items, ", ");
        if (wal_bytes_) sql += fmt::format(", WAL {:.1f} MiB", static_cast<double>(*wal_bytes_) / kMiB);
      }
      pieces.push_back(std::move(sql));
    }
    texts.push_back(phase_text(p->name, fmt::format("{:.1f}ms", ms(p->duration)), pieces));
  }
  std::string body;
  if (texts.empty()) {
    body = "nothing over 0.5ms";
  } else {
    join(body, texts, ", ");
  }
  // The total runs to now rather than to the last mark, so it can exceed the sum of the phases.
  return fmt::format("{:.1f}ms total: {}", ms(ostrel_core::clock::elapsed(started_, now)), body);
}

}  // namespace ostrel_server::sim
