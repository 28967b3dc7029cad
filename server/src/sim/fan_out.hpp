#pragma once
// A few helper threads that share one job's indices with the simulation thread: `run` hands out
// the indices in blocks, works on them itself too, and returns once every index is done. It
// never waits for a helper that has not woken yet (on a busy machine one may wake after the
// caller has done everything): such a helper finds nothing left. The helpers start at the first
// run that has work for them and are joined when the fan-out goes. Each call may be told the
// worker number of its thread, for a store of that thread's own. One caller at a time. The
// helpers keep off the processor the caller last ran a round on, where one woken would take
// the processor from the caller until its blocks are done. Once every index is handed out, the
// caller waits for the helpers' last blocks awake for a moment before it sleeps.

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel_server::sim {

class FanOut {
 public:
  // `helpers` threads beside the caller; with none, `run` calls every index on the caller.
  explicit FanOut(std::size_t helpers);
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Helpers for this machine: a quarter of its processors, at most 3.
  static std::size_t helpers_for_this_machine();
  // The helper threads it runs with: those asked for until the first run with work for them
  // starts them, then those the system gave.
  std::size_t helpers() const { return wanted_; }

  // Calls `each(i, worker)` once for every i below `count`, on the caller and the helpers, and
  // returns when all calls have returned. `worker` names the thread of the call: 0 the caller,
  // 1 to helpers() the helpers (helpers() as it was before the run), so that each thread may
  // work in a store of its own that no other thread touches during the run. When a call throws,
  // the indices not yet handed out are skipped and the first exception is thrown here.
  void run(std::size_t count, const std::function<void(std::size_t i, std::size_t worker)>& each);
  // The same for calls that need not know their thread.
  void run(std::size_t count, const std::function<void(std::size_t)>& each);

 private:
  void start();
  void helper_body(std::size_t worker);
  void work(std::size_t worker);
  void keep_off_callers_processor();

  std::size_t wanted_;
  std::vector<std::thread> threads_;
  cpu_set_t allowed_{};  // the processors the process may run on, at the start
  int avoided_ = -1;     // the processor the helpers keep off; -1: none

  std::mutex mutex_;
  std::condition_variable wake_;  // a new round, or the end
  std::condition_variable done_;  // no helper is working
  std::uint64_t round_ = 0;
  bool ending_ = false;
  // Helpers that took up a round and are not done with it: changed under the mutex, read
  // without it while the caller waits a moment for the last blocks before it sleeps.
  std::atomic<std::size_t> active_{0};
  std::exception_ptr failed_;

  // Set under the mutex while no helper is active; read by a helper once it took up the round.
  const std::function<void(std::size_t, std::size_t)>* each_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
};

}  // namespace ostrel_server::sim
