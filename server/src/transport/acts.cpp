#include "transport/acts.hpp"

#include <string>
#include <utility>
#include <variant>

#include "hub/hub.hpp"
#include "hub/parts.hpp"
#include "hub/queues.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

namespace cm = ostrel_core::proto::client;
namespace session = ostrel_core::session;

ostrel_core::phys::Intent intent_of(const cm::PlayerInput& m, bool may_fly) {
  ostrel_core::phys::Intent in;
  in.walk_x = m.walk[0];
  in.walk_z = m.walk[2];
  in.jump = (m.buttons & cm::kButtonJump) != 0;
  if ((m.buttons & cm::kButtonSneak) != 0) {
    in.gait = ostrel_core::phys::Gait::Sneak;
  } else if ((m.buttons & cm::kButtonSprint) != 0) {
    in.gait = ostrel_core::phys::Gait::Sprint;
  }
  in.fly = (m.buttons & cm::kButtonFly) != 0 && may_fly;
  return in;
}

// One action of one player, carried out on the hub.
struct ActOn {
  Shared& hub;
  const PlayerUuid& id;
  std::string_view name;

  Queues& queues() { return queues_of(hub); }
  // A record the whole queue refused: said through the limit of the player and the kind.
  Pushed cap(Pushed p, std::string_view kind, std::string_view line) {
    if (p == Pushed::Full) queues().refused(id, name, kind, line);
    return p;
  }
  Pushed operator()(const session::action::None&) { return Pushed::Queued; }
  Pushed operator()(ostrel_core::proto::Edit& e) {
    return cap(queues().queue_edit(id, std::move(e)), "edits", "edit queue is full; dropping an edit");
  }
  Pushed operator()(cm::Chat& m) { return queues().queue_chat(id, std::move(m.text)); }
  Pushed operator()(const session::action::Dig& m) {
    hub.set_dig(id, m.target);
    return Pushed::Queued;
  }
  Pushed operator()(cm::SelectTool& m) {
    (void)hub.select_tool(id, std::move(m.tool));
    return Pushed::Queued;
  }
  Pushed operator()(cm::Place& m) {
    PlacementRequest request{
        id, m.target, m.material, m.occupancy, m.orient, std::move(m.detail), std::move(m.cells)};
    return cap(queues().queue_placement(std::move(request)), "placements",
               "placement queue is full; dropping a placement");
  }
  Pushed operator()(const cm::Use& m) {
    return cap(queues().queue_use(id, m.target), "uses", "use queue is full; dropping a use");
  }
  Pushed operator()(const cm::Punch& m) { return queues().queue_punch(id, m.entity); }
  Pushed operator()(cm::Action& m) { return queues().queue_action(id, std::move(m.id), m.pressed); }
  Pushed operator()(cm::DialogEvent& m) {
    return queues().queue_dialog_event(id, std::move(m.form), std::move(m.event));
  }
  Pushed operator()(const cm::SwapOffhand& m) {
    (void)hub.swap_offhand(id, m.slot);
    return Pushed::Queued;
  }
  Pushed operator()(const cm::SelectSlot& m) {
    hub.select_slot(id, m.slot);
    return Pushed::Queued;
  }
  Pushed operator()(cm::SetSetting& m) { return queues().queue_setting_change(id, std::move(m.id), m.value); }
  Pushed operator()(const cm::PlayerInput& m) {
    const bool fly = hub.may_fly(id);
    (void)hub.queue_input(id, m.sequence, intent_of(m, fly), m.yaw, m.pitch);
    return Pushed::Queued;
  }
};

}  // namespace

Pushed act(Shared& hub, const ostrel_core::identity::PlayerUuid& player, std::string_view name,
           session::Action& action) {
  return std::visit(ActOn{hub, player, name}, action);
}

}  // namespace ostrel_server::transport::endpoint
