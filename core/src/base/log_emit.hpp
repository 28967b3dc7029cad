#pragma once
// The logger's emit with fields made at run time: a line kept to be written later
// (log_limit.hpp keeps its summary's fields). Not for use outside core/src/base.

#include <span>
#include <string_view>

#include "base/log.hpp"

namespace ostrel_core::log {

void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields);

}  // namespace ostrel_core::log
