/*
 * Builds, parses and prints an IPv4 or IPv6 address with its port. Both families share one 16-byte
 * array, so the factories differ in how much of it they fill and comparison can cover the whole
 * object. Parsing splits off the port, lets inet_pton judge the host and passes the bytes to a
 * factory; printing goes back through inet_ntop.
 */
#include "transport/socket_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace ostrel_server::config {

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddr a;
  a.family_ = Family::V4;
  // The other twelve bytes stay zero from the member's initialiser; the defaulted operator==
  // compares all sixteen, so equal V4 addresses depend on that.
  std::copy(octets.begin(), octets.end(), a.octets_.begin());
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port) {
  SocketAddr a;
  a.family_ = Family::V6;
  a.octets_ = octets;
  a.port_ = port;
  return a;
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits are at most 99999, which fits `unsigned`, so from_chars below cannot overflow.
  // Leading zeros count: "00080" gives 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // inet_pton wants a terminated string; an address is never longer than this.
  char host[INET6_ADDRSTRLEN + 1] = {};
  std::string_view host_part;
  std::string_view port_part;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host_part = text.substr(1, close - 1);
    port_part = text.substr(close + 2);
  } else {
    // The last colon splits, so an unbracketed "::1:80" yields host "::1", which the IPv4
    // conversion below rejects.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host_part = text.substr(0, colon);
    port_part = text.substr(colon + 1);
  }
  // Strictly shorter than the buffer, so at least one zero byte remains behind the copy as
  // terminator.
  if (host_part.empty() || host_part.size() >= sizeof(host)) return std::nullopt;
  std::memcpy(host, host_part.data(), host_part.size());
  auto port = parse_port(port_part);
  if (!port) return std::nullopt;

  if (text.starts_with('[')) {
    std::array<std::uint8_t, 16> octets{};
    if (inet_pton(AF_INET6, host, octets.data()) != 1) return std::nullopt;
    return v6(octets, *port);
  }
  std::array<std::uint8_t, 4> octets{};
  if (inet_pton(AF_INET, host, octets.data()) != 1) return std::nullopt;
  return v4(octets, *port);
}

std::span<const std::uint8_t> SocketAddr::octets() const {
  return {octets_.data(), family_ == Family::V4 ? std::size_t{4} : std::size_t{16}};
}

bool SocketAddr::is_loopback() const {
  if (family_ == Family::V4) return octets_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return octets_ == kLoopback6;
}

std::string SocketAddr::to_string() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family_ == Family::V4) {
    inet_ntop(AF_INET, octets_.data(), host, sizeof(host));
    return fmt::format("{}:{}", host, port_);
  }
  inet_ntop(AF_INET6, octets_.data(), host, sizeof(host));
  return fmt::format("[{}]:{}", host, port_);
}

}  // namespace ostrel_server::config
