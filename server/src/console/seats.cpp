/*
 * Counts the console's sessions by seat kind and keeps the evict callbacks of those still waiting
 * for a first line, in order of arrival. Seats and Waiting have a mutex apiece, and no function
 * here holds both. Callers must pair the calls: a seat taken is later given back with leave, under
 * its new kind if authenticate moved it, and an enter is followed by one done, which tells whether
 * an eviction came first.
 */
#include "console/seats.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace ostrel_server::rcon {

namespace {

constexpr std::size_t at(SeatKind kind) { return static_cast<std::size_t>(kind); }

// Descriptors open in this process; none when they cannot be counted.
std::optional<std::size_t> open_descriptors() {
  for (const char* dir : {"/proc/self/fd", "/dev/fd"}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) continue;
    std::size_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++n;
    }
    // A failed increment also ends the loop, so the count stands only when ec is clear; otherwise
    // the next directory is tried.
    if (!ec) return n;
  }
  return std::nullopt;
}

}  // namespace

std::size_t door_seats() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxDoorSeats;
  const auto open = open_descriptors();
  if (!open) return kMaxDoorSeats;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t spare = soft > *open ? soft - *open : 0;
  // With a soft limit of 300 and 100 open, 200 are spare and the door gets 100 seats; with 1024
  // and 24 the half is 500, cut to kMaxDoorSeats. With nothing spare, one seat remains.
  return std::clamp<std::size_t>(spare / 2, 1, kMaxDoorSeats);
}

std::size_t Seats::cap(SeatKind kind) const {
  switch (kind) {
    case SeatKind::Greeted:
      return kMaxGreetedSessions;
    case SeatKind::Door:
      return door_;
    case SeatKind::Authenticated:
      return kMaxAuthenticatedSessions;
  }
  return 0;
}

bool Seats::take(SeatKind kind) {
  assert(kind != SeatKind::Authenticated);
  ostrel_core::sync::PlainLock lock(mu_);
  // The door's count can stand above its cap after take_over_door, so equality would not be enough
  // here.
  if (held_[at(kind)] >= cap(kind)) return false;
  ++held_[at(kind)];
  return true;
}

void Seats::take_over_door() {
  ostrel_core::sync::PlainLock lock(mu_);
  ++held_[at(SeatKind::Door)];
}

bool Seats::authenticate(SeatKind from) {
  assert(from != SeatKind::Authenticated);
  ostrel_core::sync::PlainLock lock(mu_);
  if (held_[at(SeatKind::Authenticated)] >= kMaxAuthenticatedSessions) return false;
  --held_[at(from)];
  ++held_[at(SeatKind::Authenticated)];
  return true;
}

void Seats::leave(SeatKind kind) {
  ostrel_core::sync::PlainLock lock(mu_);
  assert(held_[at(kind)] > 0);
  --held_[at(kind)];
}

std::size_t Seats::held(SeatKind kind) const {
  ostrel_core::sync::PlainLock lock(mu_);
  return held_[at(kind)];
}

std::uint64_t Waiting::enter(Evict evict) {
  ostrel_core::sync::PlainLock lock(mu_);
  const std::uint64_t id = next_++;
  waiting_.emplace(id, std::move(evict));
  return id;
}

bool Waiting::done(std::uint64_t id) {
  ostrel_core::sync::PlainLock lock(mu_);
  return waiting_.erase(id) == 1;
}

bool Waiting::evict_oldest() {
  Evict evict;
  {
    ostrel_core::sync::PlainLock lock(mu_);
    if (waiting_.empty()) return false;
    // Taken out of the map before it runs, so the session's own done() answers false. The callback
    // runs after the lock is released and may therefore call back into this object.
    evict = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
  }
  if (evict) evict();
  return true;
}

std::size_t Waiting::size() const {
  ostrel_core::sync::PlainLock lock(mu_);
  return waiting_.size();
}

}  // namespace ostrel_server::rcon
