#pragma once
// Movement abilities not yet sent, and the log line of a transfer whose destination cannot be
// reached: two small pieces of the tick.
//
//   stored          sent
//   none            speed 1, gravity 1, fly only for operators, operator_fly, sprint
//   speed 40        16        (gravity 10 -> 4; a negative factor -> 0; NaN or inf -> 1)
//   fly off, operator_fly on   fly for an operator only

#include <string_view>
#include <vector>

#include "identity/identity.hpp"
#include "persist/world_error.hpp"
#include "proto/records/entity.hpp"

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

struct Books;

// What a player gets when no mod set anything: an operator may fly, nobody else.
inline constexpr ostrel_core::proto::AbilitiesDef kUnsetAbilities{
    .fly = false, .speed = 1.0f, .operator_fly = true, .sprint = true, .gravity = 1.0f};

// One player's abilities as the client gets them: `fly` says whether the player may fly now.
struct PlayerAbilities {
  ostrel_core::identity::PlayerUuid player;
  ostrel_core::proto::AbilitiesDef abilities;
  friend bool operator==(const PlayerAbilities&, const PlayerAbilities&) = default;
};

// Every player record whose abilities were not sent, in ascending player id, each marked sent.
// A poisoned record lock answers nothing.
std::vector<PlayerAbilities> take_unsent_abilities(transport::endpoint::Shared& hub);

// ERROR "a transfer was abandoned: its destination could not be reached: {}" with `domain`,
// through the destination's limit.
void log_abandoned_transfer(Books& books, std::string_view domain,
                            const ostrel_core::persist::WorldError& error);

}  // namespace ostrel_server::sim
