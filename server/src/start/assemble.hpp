#pragma once
// The pieces of ServerHandle::start after the world tables that are worth naming on their own:
// the world seed, the mod-set hash and the operators.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "identity/identity.hpp"
#include "persist/world_db.hpp"
#include "proto/records/content.hpp"
#include "start/start_error.hpp"

namespace ostrel_server::handle {

inline constexpr std::string_view kModSetContext = "ostrel:mod-set:v1";
inline constexpr std::string_view kWorldSeedKey = "world_seed";

// The seed the world keeps: its stored "world_seed" when it has one, else `configured`, else 8
// random bytes (0 when the source fails). A stored value that is not 8 bytes is damaged: the
// configured seed replaces it (logged at ERROR), and without one the start stops, since another
// seed would generate new chunks unlike the stored ones. `db_path` names the database in errors.
[[nodiscard]] std::expected<std::uint64_t, StartError> choose_world_seed(
    ostrel_core::persist::WorldDb& db, std::optional<std::uint64_t> configured,
    const std::filesystem::path& db_path);

// BLAKE3 of kModSetContext, then each entry's id, version text and 32-byte hash, nothing
// between them; the first 8 bytes of the digest, little-endian.
std::uint64_t mod_set_hash(std::span<const ostrel_core::proto::ModEntry> mods);

// Each text that is a player id, once; every other text logged at ERROR and left out.
std::set<ostrel_core::identity::PlayerUuid> parse_operators(std::span<const std::string> texts);

}  // namespace ostrel_server::handle
