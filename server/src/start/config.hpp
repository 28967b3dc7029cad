#pragma once
// The server's configuration file: a TOML file named with `--config`, read once at start.
//
//   bind_addr = "0.0.0.0:47811"      # UDP address of the QUIC endpoint
//   world_path = "world"             # relative paths resolve against the working directory
//   max_players = 16
//   [rcon]                           # optional; without it there is no remote console
//   bind_addr = "127.0.0.1:47812"    # loopback only
//   token = "at least sixteen bytes"
//
// Unknown keys are refused, every missing key takes its default.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "console/settings.hpp"
#include "transport/socket_addr.hpp"

namespace ostrel_server::config {

inline constexpr std::uint16_t kDefaultPort = 47811;
enum class ConfigErrorKind : std::uint8_t {
  Read,     // the file could not be read, or is not UTF-8; source: the system's reason
  Parse,    // not TOML, an unknown key, a wrong type or range, a missing key; source: the reader's message
  Invalid,  // read fine but breaks a rule the format cannot express; no source
};

class ConfigError {
 public:
  static ConfigError read(std::filesystem::path path, ostrel_core::SourcePtr reason);
  static ConfigError parse(std::filesystem::path path, ostrel_core::SourcePtr reason);
  static ConfigError invalid(std::filesystem::path path, std::string rule);

  ConfigErrorKind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The broken rule of an Invalid error, e.g. "max_players must be at least 1".
  const std::string& detail() const { return detail_; }

  std::string message() const;
  const ostrel_core::ErrorSource* source() const { return source_.get(); }

 private:
  ConfigError(ConfigErrorKind kind, std::filesystem::path path, std::string detail,
              ostrel_core::SourcePtr source)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)), source_(std::move(source)) {}

  ConfigErrorKind kind_;
  std::filesystem::path path_;  // as named on the command line
  std::string detail_;
  ostrel_core::SourcePtr source_;
};

// The configuration file as read and validated.
struct Config {
  SocketAddr bind_addr = SocketAddr::v4({0, 0, 0, 0}, kDefaultPort);
  std::filesystem::path world_path = "world";
  std::uint32_t max_players = 16;                    // at least 1
  std::optional<std::uint64_t> seed;                 // absent: drawn at start
  std::map<std::string, std::string> world_options;  // option id -> value, ascending ids
  std::vector<std::string> operators;                // player ids, parsed at start
  std::optional<std::filesystem::path> mods_path;    // absent: no mods
  std::optional<std::vector<std::string>> enabled_mods;
  std::uint8_t view_distance = 8;            // chunks, clamped when used
  std::uint8_t vertical_view_distance = 12;  // chunks, clamped when used
  std::optional<RconConfig> rcon;            // absent: no remote console

  // Reads, parses and validates the file at `path`. Creates nothing and logs nothing.
  [[nodiscard]] static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
  // The same from text already read; `path` is only used in messages.
  [[nodiscard]] static std::expected<Config, ConfigError> parse(std::string_view text,
                                                                const std::filesystem::path& path);

  bool operator==(const Config&) const = default;
};

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

}  // namespace ostrel_server::config
