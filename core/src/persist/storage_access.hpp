#pragma once
// The script side's way to mods' key-value storage (installed into the script engine). The
// calling mod's id comes with every call, so a mod reaches only its own keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/storage.hpp"

namespace ostrel_core::storage {

// Why `set` stored nothing: the value would grow the mod's store past its quota.
struct Full {
  std::string mod_id;
  std::uint64_t bytes = 0;  // what the store would hold with the value
  std::uint64_t quota = 0;
  // "mod `{}`: storage is full ({} bytes of {})".
  std::string message() const;
  friend bool operator==(const Full&, const Full&) = default;
};

class Access {
 public:
  virtual ~Access() = default;
  virtual std::optional<Value> get(std::string_view mod_id, std::string_view key) = 0;
  // None deletes the key. Refused, storing nothing, when the value would grow the mod's store
  // past its quota.
  virtual std::expected<void, Full> set(std::string_view mod_id, std::string_view key,
                                        std::optional<Value> value) = 0;
  // The mod's keys that begin with `prefix` (bytewise), ascending.
  virtual std::vector<std::string> keys(std::string_view mod_id, std::string_view prefix) = 0;
};

}  // namespace ostrel_core::storage
