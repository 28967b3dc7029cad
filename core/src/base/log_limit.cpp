#include "base/log_limit.hpp"

#include <fmt/format.h>

namespace ostrel_core::log {

void Limited::failed(clock::Instant now, Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields) {
  sync::PlainLock lock(mu_);
  ++failures_;
  if (last_line_ && now - *last_line_ < kLimitedWindow) {
    ++unwritten_;
    return;
  }
  last_line_ = now;
  if (!enabled(level, target)) {
    unwritten_ = 0;
    return;
  }
  if (unwritten_ == 0) {
    emit(level, target, message, fields);
  } else {
    emit(level, target, fmt::format("{} more times in the last 10 s: {}", unwritten_ + 1, message), fields);
  }
  unwritten_ = 0;
}

void Limited::cleared(std::string_view target, std::string_view what) {
  sync::PlainLock lock(mu_);
  if (failures_ == 0) return;
  OSTREL_INFO(target, fmt::format("{} works again after {} failures", what, failures_));
  failures_ = 0;
  unwritten_ = 0;
  last_line_.reset();
}

std::uint64_t Limited::failures() const {
  sync::PlainLock lock(mu_);
  return failures_;
}

}  // namespace ostrel_core::log
