#pragma once
// Online players' inventories at every save (periodic or requested), so that a crash loses at
// most one save interval of them. Leaving and the shutdown flush write inventories on their own.
//
//   written       a player known to the tick (joined, not yet left) whose slots the hub marked
//                 changed since they were last taken for a save, and whose record differs from
//                 the stored one (an unchanged row is not rewritten); all in one transaction
//   left out      the views of containers the player holds open: still lent, never closed here
//   with them     each open container's row, as its holder's lent view holds it now (an unchanged
//                 row is not rewritten), so that a stack moved between the container and the
//                 inventory is stored in exactly one of the two; a lent view changes only through
//                 its holder's slots, so the holder is marked whenever it changes
//   never written a player whose stored row could not be read (the row stays as it is), and a
//                 player the tick has not joined yet (the hub may hold a fresh inventory)
//
// A taken player not written (a failed transaction, a poisoned lock, not joined, unreadable) is
// marked again in the hub. A failed transaction writes none of them; each is tried again at the
// next save, the failure logged through the given rate limit. Stacks whose material this world
// cannot name are left out, named through the world's own rate limit; their holder is marked
// again, so every save meets them while they are held.

#include <cstddef>
#include <set>

#include "base/log_limit.hpp"
#include "identity/identity.hpp"

namespace ostrel_server::containers {
class Shared;
}
namespace ostrel_server::transport::endpoint {
class Shared;
}
namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

struct Books;

// Answers the number of rows that changed, players' and containers'. Runs no mod code: of the
// script side it takes only the containers.
std::size_t save_online_inventories(containers::Shared& containers, const Books& books,
                                    transport::endpoint::Shared& hub,
                                    const std::set<ostrel_core::identity::PlayerUuid>& online,
                                    world::World& world, ostrel_core::log::Limited& failures);

}  // namespace ostrel_server::sim
