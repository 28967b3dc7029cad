#pragma once
// The simulation's script side (`ScriptSide`): the script engine and the handles its slots share
// with the tick (entities, mod storage, containers, material names, stamps, screens), and the
// record the tick ranks the engine's entry times in. Part of the Sim; a phase that runs mod code
// takes it.

#include <memory>
#include <vector>

#include "containers/containers.hpp"
#include "entities/access.hpp"
#include "plans/names.hpp"
#include "plans/shared.hpp"
#include "plans/stamps.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "services/screens.hpp"
#include "world/mod_storage.hpp"
#include "world/script_host.hpp"

namespace ostrel_server::sim {

// The engine is declared last: it goes first, and with it its slots and the services in them,
// which hold copies of the handles above it.
struct ScriptSide {
  std::shared_ptr<ent::Shared> entities;           // also the script engine's entity slot
  std::shared_ptr<storage::Shared> storage;        // also the script engine's storage slot
  std::shared_ptr<containers::Shared> containers;  // also the script engine's container slot
  std::shared_ptr<const plans::Names> names;       // also `stamps` and the script engine's plans::Shared
  std::shared_ptr<plans::Stamps> stamps;           // also the script engine's plans::Shared
  std::shared_ptr<plans::StoreLock> plan_store;    // also the script engine's plans::Shared
  std::shared_ptr<handle::Screens> screens;        // also the script engine's dialog slot; null without mods
  // The engine's entry times as charge_mod_hooks ranks them, kept between ticks so that ranking
  // allocates nothing once it has had room for every mod's entries.
  std::vector<const ostrel_core::script::lua_vm::HookTime*> hook_ranks;
  std::unique_ptr<world::LuaHost> script;  // null without mods
};

}  // namespace ostrel_server::sim
