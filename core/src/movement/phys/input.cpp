#include "movement/phys/input.hpp"

#include <algorithm>

namespace ostrel_core::phys::input {

bool InputQueue::offer(std::uint64_t sequence, const Intent& intent) {
  // Written as a difference so that a sequence near 2^64 cannot wrap the window's end.
  if (sequence <= last_taken_ || sequence - last_taken_ > kWindow) return false;
  Slot& slot = slots_[sequence % kWindow];
  if (slot.sequence != 0) return false;  // within the window, only this sequence maps here
  slot = {sequence, intent};
  ++pending_;
  return true;
}

Intent InputQueue::take(std::uint64_t t) {
  bool consumed = false;
  // The sequences past the last take up to t, at most the window's 64, oldest first.
  const std::uint64_t span = t > last_taken_ ? std::min(t - last_taken_, kWindow) : 0;
  for (std::uint64_t k = 1; k <= span && pending_ != 0; ++k) {
    Slot& slot = slots_[(last_taken_ + k) % kWindow];
    if (slot.sequence != last_taken_ + k) continue;
    current_ = slot.intent;
    slot.sequence = 0;
    --pending_;
    consumed = true;
  }
  if (t > last_taken_) last_taken_ = t;
  if (consumed) {
    last_input_ = t;
  } else if (t > last_input_ && t - last_input_ > kStopAfterTicks) {
    current_ = Intent{};
  }
  return current_;
}

}  // namespace ostrel_core::phys::input
