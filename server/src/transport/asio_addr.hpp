#pragma once
// A configured socket address as an Asio endpoint of either protocol, and back. Includes Asio:
// only for the sources that already do.

#include <algorithm>
#include <array>
#include <asio/ip/address.hpp>

#include "transport/socket_addr.hpp"

namespace ostrel_server::config {

// `Endpoint` is asio::ip::udp::endpoint or asio::ip::tcp::endpoint.
template <class Endpoint>
Endpoint to_endpoint(const SocketAddr& addr) {
  if (addr.family() == SocketAddr::Family::V4) {
    std::array<unsigned char, 4> b{};
    std::copy_n(addr.octets().begin(), 4, b.begin());
    return {asio::ip::address_v4(b), addr.port()};
  }
  std::array<unsigned char, 16> b{};
  std::copy_n(addr.octets().begin(), 16, b.begin());
  return {asio::ip::address_v6(b), addr.port()};
}

template <class Endpoint>
SocketAddr to_socket_addr(const Endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v4()) return SocketAddr::v4(address.to_v4().to_bytes(), ep.port());
  return SocketAddr::v6(address.to_v6().to_bytes(), ep.port());
}

}  // namespace ostrel_server::config
