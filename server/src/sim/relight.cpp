#include "sim/relight.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/channels.hpp"
#include "hub/parts.hpp"
#include "light/lights.hpp"
#include "sim/books.hpp"
#include "sim/serving.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {

void relight_edits(WorldSide& world_side, Books& books, Hub& hub, const TickState& state,
                   const world::World& world, const ostrel_core::clock::Clock& clock) {
  const Instant t = clock.now();
  auto lights = world_side.lights->write();
  if (!lights) throw std::runtime_error("lighting lock");
  if (!state.edited.empty()) {
    books.phases.count("fluid", "relit", state.edited.size());
    std::vector<light::Edited> edits;
    edits.reserve(state.edited.size());
    // A block whose chunk left memory, or whose domain was destroyed, since it was written has
    // no light to mend; relighting it would bring back a destroyed domain's light state.
    for (const EditedBlock& e : state.edited) {
      if (world.resident(e.domain, e.pos.chunk()) != nullptr) edits.push_back({e.domain, e.pos});
    }

    std::map<std::string, light::Touched, std::less<>> changed;
    {
      auto ponds = world_side.ponds->read();
      if (!ponds) throw std::runtime_error("fluid lock");
      changed = light::relight(**lights, **ponds, edits, world);
    }
    for (const auto& [domain, chunks] : changed) (*lights)->to_send(domain, chunks);
  }
  // The tick's light: what serving, the arrivals and this relight changed, each chunk once.
  handle::send_changed_light(hub, **lights);
  transport::endpoint::channels_of(hub).tick_light_sent();
  books.phases.add_part("fluid", "relight", clock.now() - t, true);
}

}  // namespace ostrel_server::sim
