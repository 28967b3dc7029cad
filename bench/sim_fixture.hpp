#pragma once
// The simulation thread's state as set-up makes it, for benchmarks of the tick: a new world in a
// scratch directory, the given materials registered in order (ids from 2), a hub, mods if given,
// the given fluids.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/hub.hpp"
#include "persist/sqlite.hpp"
#include "scratch.hpp"
#include "sim/setup.hpp"
#include "world/material.hpp"
#include "world/world.hpp"

namespace ostrel_bench {

// None when a step fails. The hub's world seed and the handoff's are 1; `host`: the mods, if any.
inline std::optional<ostrel_server::sim::Sim> make_sim(
    const Scratch& dir, const std::vector<std::string>& materials,
    ostrel_server::transport::endpoint::HubInit init = {},
    std::optional<ostrel_server::sim::Host> host = std::nullopt, ostrel_core::fluid::Fluids fluids = {}) {
  namespace sim = ostrel_server::sim;
  ostrel_core::material::Registry registry;
  sim::MaterialNames blocks;
  for (const auto& name : materials) {
    auto id = registry.register_material(name);
    if (!id) return std::nullopt;
    blocks.emplace(name, *id);
  }
  auto conn = ostrel_core::persist::sqlite::Connection::open(dir.path() / "world.sqlite");
  if (!conn) return std::nullopt;
  auto db =
      ostrel_server::world::WorldDb::from_connection(std::move(*conn), dir.path() / "world.sqlite", registry);
  if (!db) return std::nullopt;
  init.world_seed = 1;
  auto hub = ostrel_server::transport::endpoint::Shared::create(std::move(init));
  sim::Handoff handoff{.db = std::move(*db),
                       .seed = 1,
                       .host = std::move(host),
                       .fluids = std::move(fluids),
                       .light_tables = {},
                       .absorbs = {},
                       .passable = {},
                       .washes_away = {},
                       .friction = {},
                       .blocks = std::move(blocks),
                       .domains = {},
                       .pool = std::nullopt,
                       .hub = hub,
                       .control = hub->control(),
                       .clock = &ostrel_core::clock::steady()};
  auto made = sim::set_up(std::move(handoff));
  if (!made) return std::nullopt;
  return std::move(*made);
}

}  // namespace ostrel_bench
