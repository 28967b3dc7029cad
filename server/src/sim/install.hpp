#pragma once
// Filling a script engine's access slots, in their fixed order, with the containers and mod
// storage restored where the order puts them. A template so that a test can hand in an engine
// that records the order; the thread's one instance is the Lua engine's (setup.cpp).

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "containers/containers.hpp"
#include "fluid/edits.hpp"
#include "fluid/ponds.hpp"
#include "hub/hub.hpp"
#include "lease/lease_shared.hpp"
#include "light/lights.hpp"
#include "plans/shared.hpp"
#include "services/carried.hpp"
#include "services/earshot.hpp"
#include "services/held_tools.hpp"
#include "services/hud.hpp"
#include "services/screens.hpp"
#include "services/sprayer.hpp"
#include "sim/script_side.hpp"
#include "sim/world_side.hpp"
#include "sky/atmosphere.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {

inline constexpr std::string_view kSetupTarget = "ostrel_server::handle";

// The slots from the world seed to the dialogs; `mods` in load order for their storage.
template <class Vm>
void install_services(Vm& vm, WorldSide& world_side, ScriptSide& script_side, const std::shared_ptr<Hub>& hub,
                      const ostrel_core::clock::Clock& clock, world::World& world,
                      const MaterialNames& blocks, std::span<const std::string> mods) {
  namespace log = ostrel_core::log;
  vm.set_world_seed(world.seed());
  vm.set_light_source(std::make_shared<light::Shared>(world_side.lights));
  vm.set_fluid_access(std::make_shared<fluid::Shared>(world_side.ponds, world.damaged_chunks(), clock));
  vm.set_entity_access(script_side.entities);
  vm.set_domain_access(world_side.domain_access);
  vm.set_hud_access(std::make_shared<hud::Shared>(hub));
  vm.set_atmosphere_access(std::make_shared<atmosphere::Shared>(hub));

  if (auto dropped = containers::restore_all(*script_side.containers, world); !dropped) {
    OSTREL_ERROR(kSetupTarget, fmt::format("could not read the world's containers: {}",
                                           ostrel_core::report(dropped.error())));
  } else if (*dropped > 0) {
    OSTREL_WARN(kSetupTarget, "some stacks in containers hold a material this world can no longer name",
                log::value("dropped", *dropped));
  }
  world_side.random_tick = vm.random_tick_materials();
  vm.set_container_access(script_side.containers);

  for (const std::string& mod : mods) {
    auto values = world::load_mod_storage(world, mod);
    if (!values) {
      // Read-only for the run: an empty store written back would replace the stored rows.
      script_side.storage->mark_unreadable(mod);
      // What could not be read goes last: its "caused by" lines follow it.
      OSTREL_ERROR(
          kSetupTarget,
          fmt::format("could not load storage for mod `{}`, so its storage is read-only for this run "
                      "(it reads as empty and nothing of it is written): {}",
                      mod, ostrel_core::report(values.error())));
      continue;
    }
    script_side.storage->load(mod, std::move(*values));
  }

  vm.set_storage_access(script_side.storage);
  plans::load_all(*script_side.plan_store, world);
  vm.set_plan_access(std::make_shared<plans::Shared>(world_side.world(), script_side.plan_store,
                                                     script_side.names, script_side.stamps, clock));
  vm.set_world_edit(std::make_shared<fluid::Edits>(hub, blocks, world.damaged_chunks()));
  auto lent = std::make_shared<lease::Shared>(world_side.lease);
  vm.set_sight_access(lent);
  vm.set_path_access(lent);
  vm.set_tools_access(std::make_shared<handle::HeldTools>(hub));
  vm.set_inventory_access(std::make_shared<handle::Carried>(hub));
  vm.set_sound_access(std::make_shared<handle::Earshot>(hub));
  vm.set_particle_access(std::make_shared<handle::Sprayer>(hub, world_side.population));
  script_side.screens = std::make_shared<handle::Screens>(hub);
  vm.set_dialog_access(script_side.screens);
}

}  // namespace ostrel_server::sim
