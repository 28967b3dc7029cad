#pragma once
// The script side's way to mods' key-value storage (installed into the script engine). The
// calling mod's id comes with every call, so a mod reaches only its own keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persist/storage.hpp"

namespace ostrel_core::storage {

enum class RefusedKind : std::uint8_t {
  Full,        // the value would grow the mod's store past its quota: `bytes`, `quota`
  Unreadable,  // the mod's stored rows could not be read at start: its store is read-only this run
};

// Why `set` stored nothing.
struct Refused {
  RefusedKind kind = RefusedKind::Full;
  std::string mod_id;
  std::uint64_t bytes = 0;  // Full: what the store would hold with the value
  std::uint64_t quota = 0;  // Full

  static Refused full(std::string mod_id, std::uint64_t bytes, std::uint64_t quota) {
    return {RefusedKind::Full, std::move(mod_id), bytes, quota};
  }
  static Refused unreadable(std::string mod_id) { return {RefusedKind::Unreadable, std::move(mod_id), 0, 0}; }
  // Full: "mod `{}`: storage is full ({} bytes of {})". Unreadable: "mod `{}`: its storage could
  // not be read at start; nothing is written this run".
  std::string message() const;
  friend bool operator==(const Refused&, const Refused&) = default;
};

class Access {
 public:
  virtual ~Access() = default;
  virtual std::optional<Value> get(std::string_view mod_id, std::string_view key) = 0;
  // None deletes the key. Refused, storing nothing, when the value would grow the mod's store
  // past its quota, or when the mod's store is read-only for the run.
  virtual std::expected<void, Refused> set(std::string_view mod_id, std::string_view key,
                                           std::optional<Value> value) = 0;
  // The mod's keys that begin with `prefix` (bytewise), ascending.
  virtual std::vector<std::string> keys(std::string_view mod_id, std::string_view prefix) = 0;
};

}  // namespace ostrel_core::storage
