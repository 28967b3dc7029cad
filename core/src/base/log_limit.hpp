#pragma once
// A failure that may repeat every tick, logged without flooding the log.
//
//   first failure                 the line as it is; a 10 s window opens
//   failures within the window    counted, not written
//   the window's end              with failures counted: "{n} more times in the last 10 s:
//                                 {message}" (the last one's message and fields; for a limit
//                                 that keeps the heaviest, "{n} more times in the last 10 s,
//                                 {label}: {message}" with the heaviest one's), and the next
//                                 window opens; with none: the window closes
//   cleared() after failures      INFO "{what} works again after {n} failures"
//
// The window's end is seen by the next failure (which is then counted in n too and gives the
// message) or by write_due_summaries(), whichever comes first: the simulation thread calls it
// every tick, so the summary goes out as its window ends even when the failing stops. What is
// still counted when a Limited is dropped, or at write_pending_summaries(), is written then.
//
// One `Limited` stands for one failing thing (saving chunks, one damaged row, the listener's
// accept). Safe to share between threads; lines are written under its own lock, which is taken
// before the logger's and never the other way round. The set of limits with failures counted is
// behind a lock of its own, taken before any limit's.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/assert.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/thread_safety.hpp"

namespace ostrel_core::log {

inline constexpr clock::Duration kLimitedWindow = std::chrono::seconds(10);

class Limited {
 public:
  // A summary that carries the counted failure of the greatest weight (the slowest of a window's
  // slow ticks), named by `label` ("the slowest"). REQUIRES: `label` outlives the limit.
  struct KeepHeaviest {
    std::string_view label;
  };

  // REQUIRES: `clock` outlives this.
  explicit Limited(const clock::Clock& clock = clock::steady()) : clock_(clock) {}
  Limited(const clock::Clock& clock, KeepHeaviest keep) : clock_(clock), heaviest_(keep) {}
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;
  // Writes the summary of failures still counted.
  ~Limited();

  // Writes or counts one failure.
  void failed(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields = {}, std::uint64_t weight = 0);
  // `n` more failures like the last one counted, counted without their message while its window
  // is open and holds a counted failure: true then. False, nothing done, when failed() is due.
  bool count_if_open(std::uint64_t n = 1);
  // The failing thing works again: one INFO line when it had failed since the last clear.
  void cleared(std::string_view target, std::string_view what);

  // Failures since the last clear.
  std::uint64_t failures() const;

 private:
  friend void write_due_summaries();
  friend void write_pending_summaries();

  // The last failure counted, kept for the summary.
  struct Counted {
    std::uint64_t weight = 0;  // a limit keeping the heaviest: the greatest counted
    Level level = Level::Error;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // name, written value
  };

  // Writes the summary when the window has ended (or at once). True while failures stay counted.
  bool write_summary(bool at_once);
  // write_summary of every limit with failures counted.
  static void write_summaries(bool at_once);
  void write_counted(std::uint64_t n) OSTREL_REQUIRES(mu_);

  const clock::Clock& clock_;
  const std::optional<KeepHeaviest> heaviest_;  // none: the summary carries the last failure
  mutable sync::PlainMutex mu_;                 // guards everything below
  std::uint64_t failures_ OSTREL_GUARDED_BY(mu_) = 0;
  std::uint64_t unwritten_ OSTREL_GUARDED_BY(mu_) = 0;              // counted since the last line
  std::optional<clock::Instant> last_line_ OSTREL_GUARDED_BY(mu_);  // the window opened then
  Counted counted_ OSTREL_GUARDED_BY(mu_);
};

// One Limited per failing thing of a kind (a domain's chunk saves, a mod's storage saves), all
// on one clock, each made when its key first fails. A key that works again gives its line and
// its limit is dropped, so only failing keys are held. Safe to share between threads: its own
// lock is taken before a limit's and released before the limit logs.
class LimitedByKey {
 public:
  // REQUIRES: `clock` outlives this.
  explicit LimitedByKey(const clock::Clock& clock = clock::steady()) : clock_(clock) {}
  LimitedByKey(const LimitedByKey&) = delete;
  LimitedByKey& operator=(const LimitedByKey&) = delete;

  // Writes or counts one failure of `key`.
  void failed(std::string_view key, Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields = {});
  // Limited::count_if_open for `key`; false when the key has no limit.
  bool count_if_open(std::string_view key, std::uint64_t n = 1);
  // `key` works again: its INFO line when it had failed, "{what} works again after {n} failures".
  void cleared(std::string_view key, std::string_view target, std::string_view what);
  // Lets `key` go without a line (a damaged row written over): a later failure is a first line.
  // Counted failures not yet written are written first.
  void forget(std::string_view key);

  // Failures of `key` since its last clear.
  std::uint64_t failures(std::string_view key) const;
  // Keys with failures held.
  std::size_t failing() const;

 private:
  // The key's limit, made when missing.
  std::shared_ptr<Limited> limit_of(std::string_view key);
  // Removes the key's limit from the map; null when it has none.
  std::shared_ptr<Limited> take(std::string_view key);

  const clock::Clock& clock_;
  mutable sync::PlainMutex mu_;  // guards the map; never held while a limit logs
  std::map<std::string, std::shared_ptr<Limited>, std::less<>> limits_ OSTREL_GUARDED_BY(mu_);
};

// One Limited for a failure that several things meet each on its own (the chunks of a save, the
// domains to remove): the lines go through the one limit, and "{what} works again after {n}
// failures" is said only once every thing that failed has worked since, so that one thing
// working never clears another that still fails. Safe to share between threads.
class LimitedThings {
 public:
  // REQUIRES: `clock` outlives this.
  explicit LimitedThings(const clock::Clock& clock = clock::steady()) : limit_(clock) {}
  LimitedThings(const LimitedThings&) = delete;
  LimitedThings& operator=(const LimitedThings&) = delete;

  // Writes or counts one failure, met by `thing` (or by each of `things`).
  void failed(std::string_view thing, Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields = {});
  void failed(std::span<const std::string> things, Level level, std::string_view target,
              std::string_view message, std::initializer_list<Field> fields = {});
  // `thing` works: the INFO line when it was the last failing thing.
  void worked(std::string_view thing, std::string_view target, std::string_view what);
  // Things failing now.
  std::size_t failing() const;

 private:
  Limited limit_;
  mutable sync::PlainMutex mu_;  // guards the set; taken before the limit's lock
  std::set<std::string, std::less<>> failing_ OSTREL_GUARDED_BY(mu_);
};

// Bytes that one writer (a mod's log lines) may write: `per_second` a second with a burst of
// `burst`, kept as the moment the bucket is full again (no fractions). A line longer than the
// burst never passes. What is refused is said by the caller, through a Limited.
class ByteRate {
 public:
  // REQUIRES: 0 < per_second < 2^34.
  ByteRate(std::uint64_t per_second, std::uint64_t burst) : per_second_(per_second), burst_(burst) {
    OSTREL_ASSERT(per_second > 0 && per_second < (std::uint64_t{1} << 34));
  }
  // Whether `bytes` may be written at `now`; counted when they may.
  bool admit(std::uint64_t bytes, clock::Instant now);
  // The most bytes admit() takes at `now`.
  std::uint64_t room(clock::Instant now) const;
  // From when admit() takes `bytes` (REQUIRES: at most the burst): `now` when it takes them now.
  clock::Instant ready_at(std::uint64_t bytes, clock::Instant now) const;

 private:
  // What `bytes` take from the bucket, as time to refill them.
  clock::Duration cost(std::uint64_t bytes) const;

  std::uint64_t per_second_;
  std::uint64_t burst_;
  std::optional<clock::Instant> full_;  // when the bucket holds `burst` again; none: full
};

// The summary of every limit whose window has ended with failures counted. Cheap when none
// counts any.
void write_due_summaries();
// The summary of every limit with failures counted, windows ended or not: before the process
// ends.
void write_pending_summaries();

}  // namespace ostrel_core::log
