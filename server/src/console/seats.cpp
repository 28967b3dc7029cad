#include "console/seats.hpp"

#include <cassert>
#include <utility>

namespace ostrel_server::rcon {

namespace {

constexpr std::size_t cap(SeatKind kind) {
  switch (kind) {
    case SeatKind::Greeted:
      return kMaxGreetedSessions;
    case SeatKind::Door:
      return kMaxDoorReads;
    case SeatKind::Authenticated:
      return kMaxAuthenticatedSessions;
  }
  return 0;
}

constexpr std::size_t at(SeatKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

bool Seats::take(SeatKind kind) {
  assert(kind != SeatKind::Authenticated);
  ostrel_core::sync::PlainLock lock(mu_);
  if (held_[at(kind)] >= cap(kind)) return false;
  ++held_[at(kind)];
  return true;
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
