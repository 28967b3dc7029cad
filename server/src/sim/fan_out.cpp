#include "sim/fan_out.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace ostrel_server::sim {
namespace {

// Indices taken at a time: few enough to share a thousand players evenly, enough that the
// shared counter is not fought over.
constexpr std::size_t kBlock = 8;
// How long the caller waits on its processor for the helpers' last blocks before it sleeps:
// several blocks' work.
constexpr std::chrono::microseconds kWaitAwake{300};

// A moment's pause in a busy wait.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

FanOut::FanOut(std::size_t helpers) : wanted_(helpers) {}

FanOut::~FanOut() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t FanOut::helpers_for_this_machine() {
  return std::min<std::size_t>(std::thread::hardware_concurrency() / 4, 3);
}

// A helper the system refuses is done without: fewer helpers, or the caller alone.
void FanOut::start() {
  if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) CPU_ZERO(&allowed_);
  threads_.reserve(wanted_);
  for (std::size_t i = 0; i < wanted_; ++i) {
    try {
      threads_.emplace_back([this, worker = i + 1] { helper_body(worker); });
    } catch (const std::system_error&) {
      break;
    }
  }
  wanted_ = threads_.size();
}

// Where the system gives no processor number, or the caller may run nowhere else, the helpers
// go anywhere they may.
void FanOut::keep_off_callers_processor() {
  const int cpu = sched_getcpu();
  if (cpu == avoided_ || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed_) ||
      CPU_COUNT(&allowed_) < 2)
    return;
  cpu_set_t others = allowed_;
  CPU_CLR(cpu, &others);
  for (auto& t : threads_) (void)pthread_setaffinity_np(t.native_handle(), sizeof others, &others);
  avoided_ = cpu;
}

void FanOut::run(std::size_t count, const std::function<void(std::size_t)>& each) {
  run(count, [&each](std::size_t i, std::size_t) { each(i); });
}

void FanOut::run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& each) {
  if (count > kBlock && threads_.empty() && wanted_ > 0) start();
  if (count <= kBlock || threads_.empty()) {
    for (std::size_t i = 0; i < count; ++i) each(i, 0);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    // A helper that took up the last round late may still be looking at it.
    done_.wait(lock, [&] { return active_ == 0; });
    each_ = &each;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    failed_ = nullptr;
    ++round_;
  }
  keep_off_callers_processor();
  wake_.notify_all();
  work(0);
  // Every index is handed out: what is left is the blocks helpers are running, most often a
  // few dozen microseconds of them. The caller waits for those awake first: on a busy machine,
  // a caller that slept may wait milliseconds for a processor once woken.
  const auto until = std::chrono::steady_clock::now() + kWaitAwake;
  while (active_.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64; ++i) relax();
  }
  std::exception_ptr failed;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return active_ == 0; });
    failed = failed_;
  }
  if (failed) std::rethrow_exception(failed);
}

void FanOut::helper_body(std::size_t worker) {
  pthread_setname_np(pthread_self(), "ostrel-fan-out");
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return ending_ || round_ != seen; });
      if (ending_) return;
      seen = round_;
      ++active_;
    }
    work(worker);
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --active_ == 0;
    }
    if (last) done_.notify_all();
  }
}

// Blocks of indices until none is left. A failure is kept for the caller (the first one) and
// ends the handing out; it is thrown again on the caller's thread.
void FanOut::work(std::size_t worker) {
  for (;;) {
    const std::size_t from = next_.fetch_add(kBlock, std::memory_order_relaxed);
    if (from >= count_) return;
    const std::size_t to = std::min(count_, from + kBlock);
    try {
      for (std::size_t i = from; i < to; ++i) (*each_)(i, worker);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failed_) failed_ = std::current_exception();
      next_.store(count_, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace ostrel_server::sim
