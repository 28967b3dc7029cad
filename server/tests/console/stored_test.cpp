// What rename and rebind change reaches the world database through the identity flush, and a
// restart reads it back: the new name, and the new root key as the identity's only key.
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "console/rcon.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "identity/keyset.hpp"
#include "session/store.hpp"
#include "support/ed25519.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"

namespace ostrel_server::rcon {
namespace {

using ostrel_core::session::store::flush;
using ostrel_core::session::store::load;
using ostrel_core::test::TestKey;

// Works in three stages, each with its own opening of the same database: write an identity, change
// it through the console, read it back. The inner blocks close the database before the next stage
// opens it.
TEST(ConsoleStored, RenameAndRebindSurviveARestart) {
  ostrel_core::test::TempDir dir;
  const auto old_key = TestKey::from_seed(1);
  const auto new_key = TestKey::from_seed(2);
  ostrel_core::identity::PlayerUuid alice;
  {
    auto db = test::open_test_db(dir.path());
    ostrel_core::session::registry::IdentityRegistry registry;
    auto set = ostrel_core::identity::keyset::KeySet::create(old_key.key(), std::nullopt, 1000);
    // Taken before the set is moved into the registry; the later stages find the player by it.
    alice = set.uuid();
    registry.insert(std::move(set));
    ASSERT_TRUE(registry.bind_name("alice", alice).has_value());
    ASSERT_TRUE(flush(db, registry).has_value());
  }
  {
    auto db = test::open_test_db(dir.path());
    auto report = load(db);
    ASSERT_TRUE(report.has_value());
    transport::endpoint::HubInit init;
    init.identities = std::move(report->registry);
    auto ctx = std::make_shared<RconContext>();
    ctx->token = "correct-horse-battery";
    ctx->hub = transport::endpoint::Shared::create(std::move(init));
    asio::io_context io;
    // PlayerUuid serves here just to print the new public key as hex, the form `rebind` takes.
    const std::string new_hex = ostrel_core::identity::PlayerUuid{new_key.pk}.to_hex();
    EXPECT_TRUE(test::run_sync(io, execute("rename alice ann", *ctx)).has_value());
    // The player is named by uuid, which the rename before it leaves unchanged.
    EXPECT_TRUE(test::run_sync(io, execute("rebind " + alice.to_hex() + " " + new_hex, *ctx)).has_value());
    // The tick's identity flush.
    auto registry = ctx->hub->identities().try_lock();
    // try_lock comes back empty if a command still holds the registry, so both must have released
    // it.
    ASSERT_TRUE(registry);
    ASSERT_TRUE(flush(db, **registry).has_value());
  }
  auto db = test::open_test_db(dir.path());
  auto restarted = load(db);
  ASSERT_TRUE(restarted.has_value());
  const auto& registry = restarted->registry;
  EXPECT_EQ(registry.name_of(alice), "ann");
  EXPECT_FALSE(registry.names().contains("alice"));
  // The new key leads to the old uuid: a rebind replaces the key and keeps the identity.
  EXPECT_EQ(registry.identity_of(new_key.key()), alice);
  EXPECT_EQ(registry.identity_of(old_key.key()), std::nullopt);
}

}  // namespace
}  // namespace ostrel_server::rcon
