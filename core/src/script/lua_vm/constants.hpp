#pragma once
// The pre-scan of a Lua text before it is compiled (`load`, `require`, init.lua): the compiler
// keeps every numeric constant of a text in one hash table, whose integer hash has no seed, so
// constants chosen to share one chain make the compile take time that grows with their square,
// in one native call nothing can interrupt. The scan reads the text's numeric literals (a unary
// minus folded in, as the compiler folds it) as the compiler keys them and refuses the text
// when more than kMaxShared of them would share one main position at a size the table passes
// through; ordinary numbers spread over the table and pass (constants.cpp).
// The engine's own header. Not for use outside core/src/script.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel_core::script::constants {

inline constexpr std::size_t kMaxShared = 64;

// Why `text` is refused ("{n} numeric constants of the text share one slot of the compiler's
// constant table (at most 64 may): its compile would take time that grows with their square"),
// or nothing when it may be compiled. The scan's own time grows with the text's length.
std::optional<std::string> refusal(std::string_view text);

}  // namespace ostrel_core::script::constants
