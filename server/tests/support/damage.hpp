#pragma once
// Stored rows damaged the way a fault-injection run damages them with the sqlite3 tool: random
// bytes in a value, one flipped byte, a row cut short.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "persist/sqlite.hpp"

namespace ostrel_server::test {

enum class Harm : std::uint8_t { RandomBytes, FlippedByte, ShortRow };

inline constexpr Harm kEveryHarm[] = {Harm::RandomBytes, Harm::FlippedByte, Harm::ShortRow};

const char* harm_name(Harm how);

// `bytes` harmed: RandomBytes keeps the length and draws each byte from a generator seeded with
// `seed`; FlippedByte inverts the byte at `at`; ShortRow keeps the first half.
std::vector<std::uint8_t> harmed(std::vector<std::uint8_t> bytes, Harm how, std::size_t at = 0,
                                 std::uint32_t seed = 7);

// The blob in the first column of the first row `select` finds; none without a row.
std::optional<std::vector<std::uint8_t>> blob_of(ostrel_core::persist::sqlite::Connection& db,
                                                 std::string_view select);
// Runs `update` with ?1 bound to `bytes`; false when it failed or changed no row.
bool set_blob(ostrel_core::persist::sqlite::Connection& db, std::string_view update,
              std::span<const std::uint8_t> bytes);

}  // namespace ostrel_server::test
