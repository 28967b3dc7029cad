/*
 * Follows a starting server through its output and picks out the fingerprint, identity count and
 * address. The waits are expectations that do not stop the test, so a missing line leaves its
 * value empty and the later waits still run, each failure printing the program's output so far.
 */
#include "support/running.hpp"

#include <gtest/gtest.h>

namespace ostrel_server::test {
namespace {

// Strips one pair of enclosing quotes: "ab" in quotes becomes ab, while a lone quote character,
// shorter than two, stays as it is.
std::string unquoted(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

Running wait_running(Program& p) {
  Running r;
  const auto starting = p.wait_for("ostrel server starting");
  EXPECT_TRUE(starting.has_value()) << p.out();
  EXPECT_TRUE(p.wait_for("material table built").has_value()) << p.out();
  // The certificate and the bound endpoint come before the world's tables: a start refused there
  // has made no world.
  const auto cert = p.wait_for("server certificate ready — clients pin this on first connection");
  EXPECT_TRUE(cert.has_value()) << p.out();
  if (cert) r.fingerprint = unquoted(field_of(*cert, "fingerprint"));
  EXPECT_TRUE(p.wait_for("breaking rules built").has_value()) << p.out();
  const auto identities = p.wait_for("identity registry loaded");
  EXPECT_TRUE(identities.has_value()) << p.out();
  if (identities) r.identities = field_of(*identities, "identities");
  EXPECT_TRUE(p.wait_for("server listening").has_value()) << p.out();
  const auto running = p.wait_for("server running — waiting for shutdown signal (ctrl-c or SIGTERM)");
  EXPECT_TRUE(running.has_value()) << p.out();
  // The line is read only if it came; dereferencing an empty optional would be undefined.
  if (running) {
    r.local_addr = field_of(*running, "local_addr");
    EXPECT_EQ(field_of(*running, "tick_rate_hz"), "20") << *running;
  }
  return r;
}

}  // namespace ostrel_server::test
