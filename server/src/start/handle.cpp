/*
 * Turns the loaded configuration into start settings, runs the server's threads and stops them in
 * order. A thread's body records its end in an atomic shared with its ServerThread, and join()
 * reads it once the thread is done. ServerHandle::shutdown() signals first, joins both threads and
 * folds their two ends into one answer; stop() and the destructor go through it too.
 */
#include "start/handle.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include "base/log.hpp"
#include "start/endpoint_link.hpp"

namespace ostrel_server::handle {

// With the maximum of 32, 0 gives 1, 20 stays 20 and 200 gives 32.
std::uint8_t clamp_view_distance(std::uint8_t chunks) {
  return std::clamp<std::uint8_t>(chunks, 1, kMaxViewDistance);
}

std::uint8_t clamp_vertical_view_distance(std::uint8_t chunks) {
  return std::clamp<std::uint8_t>(chunks, 1, kMaxVerticalViewDistance);
}

// The configuration has no counterpart for extra_materials and cert_dir, which keep their
// defaults: empty and absent.
Settings Settings::from_config(const config::Config& config) {
  Settings s;
  s.bind_addr = config.bind_addr;
  s.world_path = config.world_path;
  s.max_players = config.max_players;
  s.seed = config.seed;
  s.world_options.assign(config.world_options.begin(), config.world_options.end());  // map order: ascending
  s.operators = config.operators;
  s.mods_path = config.mods_path;
  s.enabled_mods = config.enabled_mods;
  s.view_distance = clamp_view_distance(config.view_distance);
  s.vertical_view_distance = clamp_vertical_view_distance(config.vertical_view_distance);
  s.rcon = config.rcon;
  return s;
}

// ---- ServerThread -----------------------------------------------------------------------------

ServerThread& ServerThread::operator=(ServerThread&& other) noexcept {
  if (this != &other) {
    // Move-assigning over a joinable std::thread would call std::terminate, so the old thread is
    // joined first; the assignment blocks until its body returns.
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

ServerThread::~ServerThread() {
  if (thread_.joinable()) thread_.join();
}

std::expected<ServerThread, ostrel_core::IoError> ServerThread::spawn(std::string name,
                                                                      std::function<void()> body) {
  // An exception from the body skips the return, so it still reaches spawn_judged's handler and
  // counts as Panicked.
  return spawn_judged(std::move(name), [body = std::move(body)] {
    body();
    return ThreadEnd::Clean;
  });
}

std::expected<ServerThread, ostrel_core::IoError> ServerThread::spawn_judged(
    std::string name, std::function<ThreadEnd()> body) {
  ServerThread t;
  // The thread's closure holds its own reference, so the ServerThread can be moved while the body
  // runs.
  t.ended_ = std::make_shared<std::atomic<ThreadEnd>>(ThreadEnd::Clean);
  // The minimum keeps a shorter name from being padded with NULs; pthread_setname_np refuses a
  // name that is too long instead of cutting it.
  name.resize(std::min<std::size_t>(name.size(), 15));  // the kernel keeps 15 bytes and a NUL
  try {
    t.thread_ = std::thread([ended = t.ended_, name = std::move(name), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      try {
        ended->store(body(), std::memory_order_release);
      } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread must finish unwinding
      } catch (...) {
        // The thread's owner sees it as panicked; the payload is not its business.
        ended->store(ThreadEnd::Panicked, std::memory_order_release);
      }
    });
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start a thread; `t` then holds none and is dropped
    // without a join.
    return std::unexpected(ostrel_core::IoError::from_code(e.code()));
  }
  return t;
}

ThreadEnd ServerThread::join() {
  // A default-constructed ServerThread has no ended_ to read, so this check must come first. A
  // second join() also ends here and answers Clean, even when the first answered Panicked.
  if (!thread_.joinable()) return ThreadEnd::Clean;
  thread_.join();
  return ended_->load(std::memory_order_acquire);
}

// ---- ServerHandle -----------------------------------------------------------------------------

ServerHandle::ServerHandle(config::SocketAddr local_addr, sim::Control control,
                           std::shared_ptr<EndpointLink> endpoint,
                           std::shared_ptr<transport::endpoint::Shared> hub, ServerThread network,
                           ServerThread simulation)
    : local_addr(local_addr),
      control(std::move(control)),
      endpoint(std::move(endpoint)),
      hub(std::move(hub)),
      network_(std::move(network)),
      simulation_(std::move(simulation)) {}

ServerHandle::~ServerHandle() {
  // True after a move or an earlier shutdown(), so the stop does not run again.
  if (!network_.holds_thread() && !simulation_.holds_thread()) return;
  // Dropped while running (an early return, an unwinding failure in main): the same orderly
  // stop. It logs a thread that panicked itself; nobody is left to read its answer.
  try {
    [[maybe_unused]] const bool clean = shutdown();
  } catch (const std::exception& e) {
    // Only running out of memory gets here; the threads are still joined as the members go.
    std::fprintf(stderr, "the server stop failed: %s\n", e.what());
  }
}

bool ServerHandle::stop() && {
  // The local takes the threads, so the caller's handle is left with none and its destructor does
  // nothing.
  ServerHandle dropped = std::move(*this);
  return dropped.shutdown();
}

bool ServerHandle::shutdown() {
  // Both signals go out before the first join, which has no timeout and would otherwise wait for
  // threads nobody told to end.
  if (control) control->request_stop();
  if (endpoint) endpoint->close();
  // The exchange empties the member before the wait, so a repeated shutdown() joins an empty
  // ServerThread and gets Clean.
  const ThreadEnd network = std::exchange(network_, ServerThread()).join();
  const ThreadEnd simulation = std::exchange(simulation_, ServerThread()).join();
  if (network == ThreadEnd::Panicked) OSTREL_ERROR(kTarget, "the network thread panicked");
  if (simulation == ThreadEnd::Panicked)
    OSTREL_ERROR(kTarget, "the simulation thread panicked; the world may be inconsistent");
  return network == ThreadEnd::Clean && simulation == ThreadEnd::Clean;
}

}  // namespace ostrel_server::handle
