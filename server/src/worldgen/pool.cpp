/*
 * Starts the worker threads, hands them jobs through one channel and collects results through
 * another. Start-up blocks on a report from each worker, so a pool is returned only when all of
 * them accepted. A chunk stays in in_flight_ from submit until finished takes its result, which
 * both bounds the queue and stops duplicate jobs. The disabled set, busy slots and ended flags are
 * shared with the threads, which are detached and never joined.
 */
#include "worldgen/pool.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "script/lua_vm/convert.hpp"
#include "worldgen/worker.hpp"

namespace ostrel_server::worldgen {

namespace log = ostrel_core::log;
namespace sync = ostrel_core::sync;

namespace {

constexpr std::string_view kPoolTarget = "ostrel_server::worldgen";
constexpr std::size_t kMostWorkers = 16;
constexpr std::size_t kMostDefaultWorkers = 4;

// An optional "+" then one or more digits and nothing else, fitting in 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first character that is not a digit, so the end check refuses "4x"; the
  // error code covers overflow and a second sign, as in "++3".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// A readable setting wins and is capped at 16: "+3" gives 3, "40" gives 16, and "0" stays 0.
// Anything else falls back to half the processors, kept within 1 to 4: 2 processors give 1, 6 give
// 3, 12 give 4.
std::size_t worker_count_from(std::optional<std::string_view> env, std::optional<long> processors) {
  if (env) {
    if (const auto v = parse_count(ostrel_core::text::trim(*env))) {
      return static_cast<std::size_t>(std::min<std::uint64_t>(*v, kMostWorkers));
    }
  }
  if (!processors || *processors <= 0) return 1;
  const auto half = static_cast<std::size_t>(*processors) / 2;
  return std::clamp<std::size_t>(half, 1, kMostDefaultWorkers);
}

std::size_t worker_count() {
  std::optional<std::string_view> env;
  if (const char* raw = std::getenv("OSTREL_GEN_THREADS")) {
    const std::string_view text(raw);
    // The value is used only if valid_utf8 gives it back unchanged; otherwise it counts as unset.
    if (ostrel_core::script::convert::valid_utf8(text) == text) env = text;
  }
  const long p = sysconf(_SC_NPROCESSORS_ONLN);
  return worker_count_from(env, p > 0 ? std::optional<long>(p) : std::nullopt);
}

std::string PoolError::message() const {
  if (kind == PoolErrorKind::Spawn)
    return fmt::format("could not spawn a generation worker: {}", io.message());
  return fmt::format("generation worker {} refused to start: {}", worker, reason);
}

std::expected<Pool, PoolError> Pool::start(const WorkerSpec& spec, std::size_t requested,
                                           StartOptions options) {
  const std::size_t n = std::max<std::size_t>(requested, 1);
  std::shared_ptr<const ostrel_core::clock::Clock> clock = options.clock;
  // The empty deleter lets the steady clock travel in a shared_ptr without ever being freed by it.
  if (!clock)
    clock = std::shared_ptr<const ostrel_core::clock::Clock>(&ostrel_core::clock::steady(), [](auto*) {});

  Pool pool;
  auto [job_tx, job_rx] = channel::make<Job>();
  // Taken before job_rx is moved on the next line; a handle made from the moved-from receiver
  // would hold no channel and refuse every put.
  const channel::Requeue<Job> again = job_rx.requeue();
  auto jobs = std::make_shared<sync::Mutex<channel::Receiver<Job>>>(std::move(job_rx));
  auto [done_tx, done_rx] = channel::make<Done>();
  auto [report_tx, report_rx] = channel::make<Report>();
  pool.disabled_ = std::make_shared<Disabled>();
  pool.clock_ = clock;
  // Room for one running and one queued job per worker: 4 workers allow 8 jobs in flight.
  pool.cap_ = 2 * n;

  for (std::size_t i = 0; i < n; ++i) {
    auto slot = std::make_shared<sync::Mutex<Busy>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    WorkerInputs in{i,
                    spec,
                    jobs,
                    done_tx,
                    pool.disabled_,
                    report_tx,
                    slot,
                    clock,
                    options.before_job,
                    again,
                    options.engine_setup};
    try {
      std::thread t([in = std::move(in), ended, setup = options.thread_setup]() mutable {
        const std::size_t index = in.index;
        const std::string name = fmt::format("worldgen-{}", index);
        pthread_setname_np(pthread_self(), name.c_str());
        try {
          if (setup) setup(index);
          run_worker(in);
        } catch (abi::__forced_unwind&) {
          ended->store(true, std::memory_order_release);
          throw;  // a cancelled thread must finish unwinding
        } catch (const std::exception& e) {
          OSTREL_ERROR(kPoolTarget, fmt::format("generation worker panicked: {}", e.what()),
                       log::value("worker", index));
        } catch (...) {
          OSTREL_ERROR(kPoolTarget, "generation worker panicked", log::value("worker", index));
        }
        in = WorkerInputs{};  // its report sender, job receiver and result sender go here
        // Stored after the inputs are released. The release order pairs with the acquire in
        // all_stopped, so whoever sees true also sees this worker's channel handles gone.
        ended->store(true, std::memory_order_release);
      });
      t.detach();
    } catch (const std::system_error& e) {
      // Leaving here destroys job_tx, which closes the job channel for the workers already
      // started.
      return std::unexpected(
          PoolError{PoolErrorKind::Spawn, ostrel_core::IoError::from_code(e.code()), 0, {}});
    }
    pool.slots_.push_back(std::move(slot));
    pool.ended_.push_back(std::move(ended));
  }
  // Only the workers hold the job receiver and the report senders from here on.
  jobs.reset();
  // While this sender lived, recv below would wait forever for a worker that ended without
  // reporting. Likewise, keeping the job receiver would let sends succeed after the last worker
  // had gone.
  report_tx.reset();

  // Reports arrive in any order, so this counts them rather than matching indexes; the first
  // refusal ends the start.
  for (std::size_t got = 0; got < n; ++got) {
    auto report = report_rx.recv();
    if (!report) {
      return std::unexpected(
          PoolError{PoolErrorKind::Refused, {}, PoolError::kNoWorker, "a worker exited before reporting"});
    }
    if (report->failure) {
      return std::unexpected(
          PoolError{PoolErrorKind::Refused, {}, report->worker, std::move(*report->failure)});
    }
  }
  OSTREL_INFO(kPoolTarget, "terrain generates off the tick", log::value("workers", n));
  pool.jobs_.emplace(std::move(job_tx));
  pool.results_.emplace(std::move(done_rx));
  return pool;
}

bool Pool::submit(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  if (in_flight_.size() >= cap_) return false;
  if (is_generating(domain, pos)) return false;
  const std::uint64_t number = next_job_++;
  if (!jobs_ || !jobs_->send(Job{std::string(domain), pos, seed, number})) {
    OSTREL_ERROR(kPoolTarget, "every generation worker has stopped; generating on the tick");
    return false;
  }
  // Recording after the send is sound because finished runs on this same thread, so even a very
  // quick result cannot be taken before its entry exists.
  in_flight_.emplace(std::string(domain), pos);
  return true;
}

std::vector<Done> Pool::finished() {
  std::vector<Done> out;
  if (!results_) return out;
  while (auto done = results_->try_recv()) {
    // Frees the chunk's place under the cap, and must precede the move of `done` below, which may
    // empty the domain used as the key.
    in_flight_.erase(std::pair(done->domain, done->pos));
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(done->elapsed).count();
    if (times_.size() >= kTimesWindow) times_.pop_front();
    times_.push_back(micros < 0 ? 0 : static_cast<std::uint64_t>(micros));
    out.push_back(std::move(*done));
  }
  return out;
}

bool Pool::is_generating(std::string_view domain, ChunkPos pos) const {
  return in_flight_.contains(std::pair(std::string(domain), pos));
}

void Pool::fault(std::span<const std::string> mod_ids) {
  // The lock is held for the whole list, so a worker reading the set sees all of these mods or
  // none. Repeating known ids is harmless: only a first insertion logs.
  auto set = disabled_->write();
  if (!set) return;  // poisoned: the workers skip their copy step too
  for (const std::string& id : mod_ids) {
    if ((*set)->insert(id).second) {
      OSTREL_WARN(kPoolTarget, "mod disabled in every generation worker", log::text("mod_id", id));
    }
  }
}

// Adds each worker's finished total and the running part of its current job: 300 ms finished plus
// a job begun 200 ms before `now` gives 500 ms. The slot's lock keeps the two fields consistent,
// so a job that is just ending is not counted twice. A poisoned slot is left out, which can make
// the sum drop between calls; Lag::look treats a drop as no work.
Duration Pool::busy(Instant now) const {
  Duration sum{};
  for (const auto& slot : slots_) {
    auto busy = slot->lock();
    if (!busy) continue;
    sum += (*busy)->total;
    if ((*busy)->started && now > *(*busy)->started) sum += now - *(*busy)->started;
  }
  return sum;
}

bool Pool::all_stopped() const {
  return std::all_of(ended_.begin(), ended_.end(),
                     [](const auto& e) { return e->load(std::memory_order_acquire); });
}

}  // namespace ostrel_server::worldgen
