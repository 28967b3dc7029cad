#pragma once
// Tools and digs: each player's selected tool, dig in progress and yield live in the player's
// record and change under the players lock only; the rules say what a tool does.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "hub/presence.hpp"
#include "inventory/stack.hpp"
#include "proto/server_encoders.hpp"

namespace ostrel_server::transport::endpoint {

using ostrel_core::inventory::Stack;
class Rules;

class Digs {
 public:
  // Changes the dig, tool and yield in `players`' records. `clock` stamps the limited line of
  // unregistered drops. REQUIRES: all three outlive this.
  Digs(const Rules& rules, Players& players, const ostrel_core::clock::Clock& clock)
      : rules_(rules), players_(players), unknown_drops_(clock) {}
  Digs(const Digs&) = delete;
  Digs& operator=(const Digs&) = delete;

  // An id no tool has counts as none; the player's dig ends. False, and nothing done, for a
  // player not present or a poisoned lock.
  bool select_tool(const PlayerUuid& player, std::optional<std::string> id);
  // The brush of the player's resolved tool; 0 without a record or a tool.
  std::uint8_t place_brush(const PlayerUuid& player);
  // Starts, moves or (with no target, or no tool) ends the player's dig. Ending, and a move
  // that discards progress, clear the dig hook's drops; the carry stays.
  void set_dig(const PlayerUuid& player, std::optional<SubNodePos> target);
  void make_dig_whole(const PlayerUuid& player);
  // One tick of the player's dig; (0, false, false) without a dig or a tool.
  DigAdvance advance_dig(const PlayerUuid& player, std::uint32_t cells, MaterialId material, float hardness);
  std::optional<ostrel_core::proto::server::DigProgress> dig_progress(const PlayerUuid& player);
  // Every dig, in player order.
  std::vector<DigEntry> digs_in_progress();
  // A dig hook's answer (block name, units per block): names nobody registered are left out
  // with a WARN naming the `block`, through one limit (a hook answers at every dig); none makes
  // the block's own drops apply again.
  void set_dig_drops(const PlayerUuid& player,
                     const std::optional<std::vector<std::pair<std::string, std::uint32_t>>>& drops);
  // What the removed stacks would earn the player, on a copy of its yield; the input itself for
  // a player not present.
  std::vector<Stack> would_yield(const PlayerUuid& player, const std::vector<Stack>& removed);
  // The same, on the player's own yield.
  std::vector<Stack> yield_of(const PlayerUuid& player, const std::vector<Stack>& removed);

 private:
  std::vector<Stack> earn(ostrel_core::dig::drops::Yield& yield, const std::vector<Stack>& removed) const;

  const Rules& rules_;
  Players& players_;
  ostrel_core::log::Limited unknown_drops_;  // drops naming blocks nobody registered
};

}  // namespace ostrel_server::transport::endpoint
