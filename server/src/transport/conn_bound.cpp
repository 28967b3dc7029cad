#include "transport/conn_bound.hpp"

namespace ostrel_server::transport::endpoint {

std::optional<std::string_view> StallWatch::look(ostrel_core::clock::Instant now, const Held& held,
                                                 std::uint64_t acknowledged) {
  if (!held.at_bound()) {
    at_bound_since_.reset();
  } else if (!at_bound_since_) {
    at_bound_since_ = now;
  } else if (now - *at_bound_since_ >= kStallLimit) {
    return kHeldAtBoundReason;
  }
  // Only bytes in the stream wait on the client: what the task holds may wait on the tick.
  const bool waiting = held.sending > 0;
  if (acknowledged != acknowledged_ || !waiting) {
    acknowledged_ = acknowledged;
    waiting_since_.reset();
    if (waiting) waiting_since_ = now;
    return std::nullopt;
  }
  if (!waiting_since_) {
    waiting_since_ = now;
  } else if (now - *waiting_since_ >= kStallLimit) {
    return kNoProgressReason;
  }
  return std::nullopt;
}

}  // namespace ostrel_server::transport::endpoint
