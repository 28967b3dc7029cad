/*
 * Keeps a server usable without simulating: it answers chunk requests empty, advances the clock
 * and saves at intervals. The world is taken out of its slot for the storage work and put back
 * last, since the next tick throws if the slot is empty.
 */
#include "sim/upkeep.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"
#include "hub/hub.hpp"
#include "session/store.hpp"
#include "sim/saves.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {

void upkeep_tick(Sim& sim, std::uint64_t tick) {
  auto& hub = *sim.hub;
  for (auto& request : hub.take_chunk_requests()) {
    [[maybe_unused]] auto unsent = std::move(request.reply).send(std::nullopt);
  }
  hub.advance_time_of_day();

  std::optional<world::World> world = take_world(sim);
  if (!world) throw std::logic_error("the world is put back at the end of every tick");
  if (auto registry = hub.identities().try_lock()) {
    // A failed flush is only logged; the rest of the tick still runs.
    if (auto r = ostrel_core::session::store::flush(world->db(), **registry); !r) {
      OSTREL_ERROR(kSaveTarget,
                   fmt::format("could not persist identity changes: {}", ostrel_core::report(r.error())));
    }
  }
  // Tick 0 saves too. On multiples of kSaveEvery the request is not looked at, so one pending then
  // is left for a later tick.
  if (tick % kSaveEvery == 0 || sim.control->take_save_request()) {
    flush_mod_storage(*world, *sim.storage);
    save_time_of_day(*world, hub);
    flush_containers(*world, *sim.containers);
  }
  put_world(sim, std::move(*world));
}

}  // namespace ostrel_server::sim
