#pragma once
// The `server` program once it runs: what its start-up lines tell a client (the certificate's
// fingerprint and the address it listens on), read in the order the program writes them.

#include <string>

#include "support/program.hpp"
#include "support/server_address.hpp"

namespace ostrel_server::test {

struct Running {
  std::string fingerprint;  // 64 hex digits
  std::string local_addr;
  std::string identities;  // the registry's count at start
};

// Waits for the start's lines in their order and reads the values a client needs; a line that
// does not come in time fails the test.
Running wait_running(Program& p);

}  // namespace ostrel_server::test
