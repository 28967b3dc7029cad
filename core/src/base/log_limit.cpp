#include "base/log_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/log_emit.hpp"

namespace ostrel_core::log {

namespace {

// The limits with failures counted, for the summaries that go out without a failure. Taken
// before a limit's own lock, never while one is held.
struct Counting {
  sync::PlainMutex mu;
  std::set<Limited*> limits OSTREL_GUARDED_BY(mu);
};

Counting& counting() {
  static Counting* c = new Counting();  // never destroyed: limits may outlive static destruction
  return *c;
}

constexpr std::string_view kSummary = "{} more times in the last 10 s: {}";
constexpr std::string_view kHeaviestSummary = "{} more times in the last 10 s, {}: {}";

}  // namespace

Limited::~Limited() {
  Counting& c = counting();
  sync::PlainLock registry(c.mu);
  c.limits.erase(this);
  sync::PlainLock lock(mu_);
  if (unwritten_ != 0) write_counted(unwritten_);
}

void Limited::write_counted(std::uint64_t n) {
  std::vector<Field> fields;
  fields.reserve(counted_.fields.size());
  for (const auto& [name, value] : counted_.fields) fields.push_back(Field{name, value});
  const std::string text =
      heaviest_ ? fmt::format(fmt::runtime(kHeaviestSummary), n, heaviest_->label, counted_.message)
                : fmt::format(fmt::runtime(kSummary), n, counted_.message);
  emit_fields(counted_.level, counted_.target, text, fields);
  unwritten_ = 0;
}

void Limited::failed(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields, std::uint64_t weight) {
  {
    sync::PlainLock lock(mu_);
    ++failures_;
    const clock::Instant now = clock_.now();
    if (last_line_ && now - *last_line_ < kLimitedWindow) {
      ++unwritten_;
      // A lighter failure than one already counted leaves the kept one as it is.
      const bool keep = heaviest_ && unwritten_ != 1 && weight < counted_.weight;
      if (keep) return;
      counted_.weight = weight;
      counted_.level = level;
      counted_.target = target;
      counted_.message = message;
      counted_.fields.clear();
      for (const auto& f : fields) counted_.fields.emplace_back(f.name, f.value);
      if (unwritten_ != 1) return;  // already in the set
    } else {
      // A window that ended with failures counted: this one is counted in its summary.
      const std::uint64_t n = unwritten_;
      last_line_ = now;
      unwritten_ = 0;
      if (!enabled(level, target)) return;
      if (n == 0) {
        emit(level, target, message, fields);
      } else if (heaviest_ && counted_.weight > weight) {
        write_counted(n + 1);  // the heaviest of the ended window is one counted before this one
      } else if (heaviest_) {
        emit(level, target, fmt::format(fmt::runtime(kHeaviestSummary), n + 1, heaviest_->label, message),
             fields);
      } else {
        emit(level, target, fmt::format(fmt::runtime(kSummary), n + 1, message), fields);
      }
      return;
    }
  }
  // The first failure counted in this window: its summary is due when the window ends.
  Counting& c = counting();
  sync::PlainLock registry(c.mu);
  c.limits.insert(this);
}

bool Limited::count_if_open(std::uint64_t n) {
  {
    sync::PlainLock lock(mu_);
    // Only beside a failure counted in this window, whose message the summary carries; a limit
    // keeping the heaviest needs each failure's weight.
    if (heaviest_ || unwritten_ == 0 || !last_line_ || clock_.now() - *last_line_ >= kLimitedWindow)
      return false;
    failures_ += n;
    unwritten_ += n;  // the limit is in the set since its first counted failure
  }
  return true;
}

void Limited::cleared(std::string_view target, std::string_view what) {
  sync::PlainLock lock(mu_);
  if (failures_ == 0) return;
  OSTREL_INFO(target, fmt::format("{} works again after {} failures", what, failures_));
  failures_ = 0;
  unwritten_ = 0;
  last_line_.reset();
}

std::uint64_t Limited::failures() const {
  sync::PlainLock lock(mu_);
  return failures_;
}

bool Limited::write_summary(bool at_once) {
  sync::PlainLock lock(mu_);
  if (unwritten_ == 0) return false;
  const clock::Instant now = clock_.now();
  if (!at_once && last_line_ && now - *last_line_ < kLimitedWindow) return true;
  // The summary is a line: the next window opens with it.
  last_line_ = now;
  if (enabled(counted_.level, counted_.target)) {
    write_counted(unwritten_);
  } else {
    unwritten_ = 0;
  }
  return false;
}

void Limited::write_summaries(bool at_once) {
  Counting& c = counting();
  sync::PlainLock registry(c.mu);
  for (auto it = c.limits.begin(); it != c.limits.end();) {
    if ((*it)->write_summary(at_once)) {
      ++it;
    } else {
      it = c.limits.erase(it);
    }
  }
}

std::shared_ptr<Limited> LimitedByKey::limit_of(std::string_view key) {
  sync::PlainLock lock(mu_);
  auto it = limits_.find(key);
  if (it == limits_.end()) it = limits_.emplace(std::string(key), std::make_shared<Limited>(clock_)).first;
  return it->second;
}

void LimitedByKey::failed(std::string_view key, Level level, std::string_view target,
                          std::string_view message, std::initializer_list<Field> fields) {
  limit_of(key)->failed(level, target, message, fields);
}

std::shared_ptr<Limited> LimitedByKey::take(std::string_view key) {
  sync::PlainLock lock(mu_);
  auto it = limits_.find(key);
  if (it == limits_.end()) return nullptr;
  auto limit = std::move(it->second);
  limits_.erase(it);
  return limit;
}

bool LimitedByKey::count_if_open(std::string_view key, std::uint64_t n) {
  std::shared_ptr<Limited> limit;
  {
    sync::PlainLock lock(mu_);
    auto it = limits_.find(key);
    if (it == limits_.end()) return false;
    limit = it->second;
  }
  return limit->count_if_open(n);
}

void LimitedByKey::cleared(std::string_view key, std::string_view target, std::string_view what) {
  // Outside the map's lock: the "works again" line is written here.
  if (auto limit = take(key)) limit->cleared(target, what);
}

// The taken limit's destructor writes what it still counts.
void LimitedByKey::forget(std::string_view key) { (void)take(key); }

std::uint64_t LimitedByKey::failures(std::string_view key) const {
  std::shared_ptr<Limited> limit;
  {
    sync::PlainLock lock(mu_);
    auto it = limits_.find(key);
    if (it == limits_.end()) return 0;
    limit = it->second;
  }
  return limit->failures();
}

std::size_t LimitedByKey::failing() const {
  sync::PlainLock lock(mu_);
  return limits_.size();
}

void LimitedThings::failed(std::string_view thing, Level level, std::string_view target,
                           std::string_view message, std::initializer_list<Field> fields) {
  {
    sync::PlainLock lock(mu_);
    if (!failing_.contains(thing)) failing_.emplace(thing);
  }
  limit_.failed(level, target, message, fields);
}

void LimitedThings::failed(std::span<const std::string> things, Level level, std::string_view target,
                           std::string_view message, std::initializer_list<Field> fields) {
  {
    sync::PlainLock lock(mu_);
    failing_.insert(things.begin(), things.end());
  }
  limit_.failed(level, target, message, fields);
}

void LimitedThings::worked(std::string_view thing, std::string_view target, std::string_view what) {
  // The set's lock is held while the limit is cleared (and writes its line), so that a failure of
  // another thing is either in the set first or counted after the clear.
  sync::PlainLock lock(mu_);
  auto it = failing_.find(thing);
  if (it == failing_.end()) return;
  failing_.erase(it);
  if (failing_.empty()) limit_.cleared(target, what);
}

std::size_t LimitedThings::failing() const {
  sync::PlainLock lock(mu_);
  return failing_.size();
}

clock::Duration ByteRate::cost(std::uint64_t bytes) const {
  // Whole nanoseconds, rounded up: 64 KiB a second is 15258.79 ns a byte. Whole seconds and the
  // rest apart, so that no product passes 64 bits (rest < per_second_ < 2^34), saturated past what
  // a duration holds.
  constexpr std::uint64_t kNs = 1'000'000'000;
  const std::uint64_t whole = bytes / per_second_;
  const std::uint64_t rest = bytes % per_second_;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (whole > kMax / kNs) return clock::Duration(static_cast<std::int64_t>(kMax));
  const std::uint64_t ns = whole * kNs + (rest * kNs + per_second_ - 1) / per_second_;
  return clock::Duration(static_cast<std::int64_t>(std::min(ns, kMax)));
}

bool ByteRate::admit(std::uint64_t bytes, clock::Instant now) {
  if (bytes > burst_) return false;
  if (!full_ || *full_ < now) full_ = now;
  const clock::Duration after = *full_ - now + cost(bytes);
  if (after > cost(burst_)) return false;
  *full_ += cost(bytes);
  return true;
}

std::uint64_t ByteRate::room(clock::Instant now) const {
  if (!full_ || *full_ <= now) return burst_;
  const clock::Duration spare = cost(burst_) - (*full_ - now);
  if (spare.count() <= 0) return 0;
  // Rounded down: what these bytes cost, rounded up, still fits in `spare`. Whole seconds and the
  // rest apart, as in cost() (rest * per_second_ < 10^9 * 2^34 < 2^64).
  constexpr std::uint64_t kNs = 1'000'000'000;
  const auto ns = static_cast<std::uint64_t>(spare.count());
  const std::uint64_t bytes = ns / kNs * per_second_ + ns % kNs * per_second_ / kNs;
  return std::min(bytes, burst_);
}

clock::Instant ByteRate::ready_at(std::uint64_t bytes, clock::Instant now) const {
  if (!full_) return now;
  return std::max(now, *full_ + cost(bytes) - cost(burst_));
}

void write_due_summaries() { Limited::write_summaries(false); }
void write_pending_summaries() { Limited::write_summaries(true); }

}  // namespace ostrel_core::log
