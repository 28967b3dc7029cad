#pragma once
// The console's seats: how many sessions of each kind one listener holds, and the sessions still
// waiting for their first line, oldest first: the greeted ones and those at the door.
//
//   a connection        a Greeted seat while one is free; else a Door seat, where a connection
//                       with the door full evicts the one at the door that has waited longest
//   a right token       Greeted or Door -> Authenticated while one of those is free; from the
//                       door it first evicts the oldest greeted session still waiting
//   a wrong token       its seat given back at once: the bad-token delay is waited out outside
//   the session's end   its seat given back
//
// So a local process holding every greeted seat, reconnecting in a loop, or sending wrong tokens
// costs the operator who sends `auth` at once no more than one door read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "base/sync.hpp"
#include "base/thread_safety.hpp"

namespace ostrel_server::rcon {

inline constexpr std::size_t kMaxGreetedSessions = 16;       // greeted, not yet authenticated
inline constexpr std::size_t kMaxDoorSeats = 256;            // besides them: one line read each
inline constexpr std::size_t kMaxAuthenticatedSessions = 4;  // besides both
inline constexpr std::size_t kMaxBadTokenWaits = 256;        // wrong tokens waiting for their answer

// The door's seats: kMaxDoorSeats, fewer when the process's descriptor limit leaves less spare
// (half of the descriptors free now, at least one).
std::size_t door_seats();

enum class SeatKind : std::uint8_t {
  Greeted,        // greeted; its first line is awaited until the auth deadline
  Door,           // came while every greeted seat was held: not greeted, one line awaited
  Authenticated,  // commands
};

// Safe to share between the listener and its sessions.
class Seats {
 public:
  explicit Seats(std::size_t door = kMaxDoorSeats) : door_(door) {}

  // Takes a Greeted or a Door seat; false when all of that kind are held.
  bool take(SeatKind kind);
  // Takes the Door seat of a session just evicted from the door, which gives its own back as it
  // ends: until then the door holds one more than its seats.
  void take_over_door();
  // Moves a Greeted or Door seat to the authenticated ones; false, the seat still held, when all
  // kMaxAuthenticatedSessions are.
  bool authenticate(SeatKind from);
  // Gives back a seat of `kind`.
  void leave(SeatKind kind);

  std::size_t held(SeatKind kind) const;
  std::size_t door() const { return door_; }

 private:
  std::size_t cap(SeatKind kind) const;

  const std::size_t door_;                                    // the door's seats
  mutable ostrel_core::sync::PlainMutex mu_;                  // guards the counts
  std::array<std::size_t, 3> held_ OSTREL_GUARDED_BY(mu_){};  // by SeatKind
};

// Sessions waiting for their first line, by age. Safe to share between threads.
class Waiting {
 public:
  // Ends one session's wait; called at most once, from any thread, without the lock held.
  using Evict = std::function<void()>;

  // A session starts waiting; the answer names it for done().
  std::uint64_t enter(Evict evict);
  // The session waits no more (its first line came, or it ended). False when it was evicted
  // before: the caller ends it. REQUIRES: called once per enter().
  bool done(std::uint64_t id);
  // Evicts the session that has waited longest, when there is one.
  bool evict_oldest();

  std::size_t size() const;

 private:
  mutable ostrel_core::sync::PlainMutex mu_;                       // guards everything below
  std::uint64_t next_ OSTREL_GUARDED_BY(mu_) = 0;                  // the next session's name
  std::map<std::uint64_t, Evict> waiting_ OSTREL_GUARDED_BY(mu_);  // oldest first
};

}  // namespace ostrel_server::rcon
