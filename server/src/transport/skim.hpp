#pragma once
// The skim of a flooder's stream. Past its refusals' pace (meters::RefusalPace), while its reader
// waits (at the pace or at the connection's bound), whole frames are taken off the stream unread
// within the connection's budget (the intake's) and its network thread's (meters::SkimShare), and
// dropped as refused. A Disconnect is never taken: it closes the connection. A connection not past
// the pace is never skimmed: one held at the bound alone keeps every message.
//
//   look()   what one look at the stream came to: nothing, the client's goodbye next, or frames
//            taken (and which kinds were among them, told as refusals are)
//   due()    when the budgets have room again for the frame a look stopped at
//
// The connection task asks, owns one Skim and carries out what a look came to. Not thread-safe:
// the tasks of one network thread share its budget, on that thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace asio {
class execution_context;
}

namespace ostrel_server::transport::quic {
class Stream;
}

namespace ostrel_server::transport::intake {
class Intake;
}

namespace ostrel_server::transport::skim {

class ShardSkims;  // a network thread's budget and scratch: an asio service (skim.cpp)

// What the skims of the connections of one network thread (the execution context their tasks run
// on) took off their streams; for tests and benchmarks, read on that thread.
struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
};
Totals skimmed_on(asio::execution_context& shard);

// A look that waits for its budgets wakes once they have room for this much of what waits.
inline constexpr std::size_t kSlice = 64 * 1024;

// Frames a look took, and the kinds of message among them.
struct Taken {
  std::size_t frames = 0;
  std::uint32_t firsts = 0;  // bit i: one of them was a message of wire index i

  bool chat() const;
  bool use() const;
  bool key_change() const;  // an AddKey or a RotateKey
  bool rotation() const;    // a RotateKey
};

struct Look {
  enum class Kind : std::uint8_t {
    Nothing,  // nothing taken
    Goodbye,  // the next frame is the client's Disconnect: the connection closes
    Took,     // `taken` was taken off the stream
  };
  Kind kind = Kind::Nothing;
  bool wants_bytes = false;  // stopped at a frame not wholly there: an arrival is to look again
  Taken taken;
};

// One connection's skim.
class Skim {
 public:
  // `shard`: the execution context the connection's tasks run on, whose budget it shares.
  explicit Skim(asio::execution_context& shard);
  Skim(const Skim&) = delete;
  Skim& operator=(const Skim&) = delete;

  // Takes what it may off `stream` at `now`. `reader_waiting`: the connection's reader waits;
  // `boundary`: the stream's bytes taken when the reader last read or skimmed a whole frame,
  // moved past what is taken. What is taken is counted against both budgets.
  Look look(ostrel_core::clock::Instant now, bool reader_waiting, intake::Intake& intake,
            quic::Stream& stream, std::uint64_t& boundary);
  // When the budgets have room again for the frame the last look stopped at and up to kSlice of
  // the `unread` bytes; none when it waits for bytes or for the reader, or for a frame the
  // connection's budget never holds.
  std::optional<ostrel_core::clock::Instant> due(ostrel_core::clock::Instant now,
                                                 const intake::Intake& intake, std::uint64_t unread) const;

 private:
  ShardSkims& shard_;      // the skims of the connection's network thread
  std::size_t needs_ = 0;  // the frame the budgets stopped the last look at: its bytes
};

}  // namespace ostrel_server::transport::skim
