#pragma once
// A configured socket address: what the configuration file and the console's settings name.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostrel_server::config {

// An IPv4 or IPv6 address with a port, as written in the file: "127.0.0.1:47812" or
// "[::1]:47812". Displayed in the same form, IPv6 compressed.
class SocketAddr {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  SocketAddr() = default;  // 0.0.0.0:0
  static SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> octets, std::uint16_t port);
  // Null unless `text` is an IPv4 address, or an IPv6 address in square brackets, then a colon
  // and a decimal port 0..=65535. Host names are not resolved.
  static std::optional<SocketAddr> parse(std::string_view text);

  Family family() const { return family_; }
  // 4 bytes for V4, 16 for V6, in network order.
  std::span<const std::uint8_t> octets() const;
  std::uint16_t port() const { return port_; }
  // IPv4 127.0.0.0/8, or exactly ::1. An IPv4-mapped IPv6 address is not loopback.
  bool is_loopback() const;
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> octets_{};  // V4 uses the first four
  std::uint16_t port_ = 0;
};

}  // namespace ostrel_server::config

template <>
struct fmt::formatter<ostrel_server::config::SocketAddr> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const ostrel_server::config::SocketAddr& addr, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(addr.to_string(), ctx);
  }
};
