#pragma once
// The remote console's settings, as the configuration file's `rcon` table gives them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/socket_addr.hpp"

namespace ostrel_server::config {

inline constexpr std::uint16_t kDefaultRconPort = 47812;
// The shortest console token accepted, in bytes.
inline constexpr std::size_t kMinTokenBytes = 16;

// The `rcon` table: the remote console's listener.
struct RconConfig {
  SocketAddr bind_addr = SocketAddr::v4({127, 0, 0, 1}, kDefaultRconPort);  // loopback only
  std::string token;  // required, not blank, at least kMinTokenBytes bytes

  bool operator==(const RconConfig&) const = default;
};

}  // namespace ostrel_server::config
