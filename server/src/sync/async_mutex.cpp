#include "sync/async_mutex.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ostrel_server::sync {

using ostrel_core::sync::PlainLock;

bool AsyncLock::try_acquire() {
  PlainLock l(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

std::optional<AsyncLock::Ticket> AsyncLock::acquire_or_wait(Grant grant) {
  PlainLock l(mu_);
  if (!locked_) {
    locked_ = true;
    return std::nullopt;
  }
  Ticket t = next_ticket_++;
  line_.emplace_back(t, std::move(grant));
  return t;
}

bool AsyncLock::leave(Ticket ticket) {
  PlainLock l(mu_);
  auto it = std::find_if(line_.begin(), line_.end(), [&](const auto& w) { return w.first == ticket; });
  if (it == line_.end()) return false;
  line_.erase(it);
  return true;
}

void AsyncLock::acquire_blocking() {
  std::mutex m;
  std::condition_variable cv;
  bool granted = false;
  auto ticket = acquire_or_wait([&] {
    // Notifying under the lock keeps `cv` alive until the waiter can return.
    std::lock_guard g(m);
    granted = true;
    cv.notify_one();
  });
  if (!ticket) return;
  std::unique_lock g(m);
  cv.wait(g, [&] { return granted; });
}

bool AsyncLock::acquire_blocking_for(std::chrono::nanoseconds timeout) {
  // Shared with the grant, which may still run after a wait that ran out.
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool granted = false;
  };
  auto wait = std::make_shared<Wait>();
  auto ticket = acquire_or_wait([wait] {
    std::lock_guard g(wait->m);
    wait->granted = true;
    wait->cv.notify_one();
  });
  if (!ticket) return true;
  {
    std::unique_lock g(wait->m);
    if (wait->cv.wait_for(g, timeout, [&] { return wait->granted; })) return true;
  }
  // Out of time: leave the line, unless the turn came meanwhile and the lock is ours.
  return !leave(*ticket);
}

void AsyncLock::release() {
  Grant next;
  {
    PlainLock l(mu_);
    if (line_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(line_.front().second);
    line_.pop_front();
    // locked_ stays true: the lock passes to the waiter without ever being free.
  }
  next();
}

std::size_t AsyncLock::waiting() {
  PlainLock l(mu_);
  return line_.size();
}

bool AsyncLock::locked() {
  PlainLock l(mu_);
  return locked_;
}

}  // namespace ostrel_server::sync
