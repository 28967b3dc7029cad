#pragma once
// The `server` program once it runs: what its start-up lines tell a client (the certificate's
// fingerprint and the address it listens on), read in the order the program writes them.

#include <asio/ip/udp.hpp>
#include <string>

#include "support/program.hpp"
#include "transport/cert.hpp"

namespace ostrel_server::test {

struct Running {
  std::string fingerprint;  // 64 hex digits
  std::string local_addr;
  std::string identities;  // the registry's count at start
};

// Waits for the start's lines in their order and reads the values a client needs; a line that
// does not come in time fails the test.
Running wait_running(Program& p);

// The fingerprint a start-up line gives as hex.
cert::Fingerprint fingerprint_of(const std::string& hex);
// "127.0.0.1:port" as an endpoint.
asio::ip::udp::endpoint endpoint_of(const std::string& local_addr);

}  // namespace ostrel_server::test
