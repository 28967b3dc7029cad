#pragma once
// A running server's address and certificate fingerprint as its start-up lines give them, read
// without a test framework (the load benchmark uses them too).

#include <asio/ip/udp.hpp>
#include <string>

#include "transport/cert.hpp"

namespace ostrel_server::test {

// The fingerprint a start-up line gives as hex.
cert::Fingerprint fingerprint_of(const std::string& hex);
// "127.0.0.1:port" as an endpoint.
asio::ip::udp::endpoint endpoint_of(const std::string& local_addr);

}  // namespace ostrel_server::test
