/*
 * Parses the text forms of a fingerprint and an address; malformed digits or addresses throw.
 */
#include "support/server_address.hpp"

#include <asio/ip/address.hpp>

namespace ostrel_server::test {

cert::Fingerprint fingerprint_of(const std::string& hex) {
  cert::Fingerprint f{};
  // Two digits make one byte: "0aff" gives 0x0a, then 0xff. Bytes past the text's end stay zero.
  for (std::size_t i = 0; i < f.size() && 2 * i + 1 < hex.size(); ++i) {
    f[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return f;
}

asio::ip::udp::endpoint endpoint_of(const std::string& local_addr) {
  const auto colon = local_addr.rfind(':');
  return {asio::ip::make_address(local_addr.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoul(local_addr.substr(colon + 1)))};
}

}  // namespace ostrel_server::test
