/*
 * Carries one player's action to the hub by visiting the action variant with ActOn, which has an
 * overload for each kind. Kinds that go through a bounded queue pass the push result to cap, which
 * reports a refusal by a full queue; digs, tools, slots, the offhand and movement input are handed
 * to the hub directly and answer Queued. The action comes in by mutable reference so that its
 * strings and cells can be moved into the queued records, so a caller must treat it as spent
 * afterwards.
 */
#include "transport/acts.hpp"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "hub/hub.hpp"
#include "hub/parts.hpp"
#include "hub/queues.hpp"
#include "transport/held.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

namespace cm = ostrel_core::proto::client;
namespace session = ostrel_core::session;

// Only the x and z parts of `walk` are read. Sneak is tested first, so a player holding both sneak
// and sprint sneaks; with neither, the gait keeps Intent's default. Flying needs the button and
// `may_fly` together, so the client's button alone does not grant it.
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
  // A record the whole queue refused (the players' shares filled it): said through the limit of
  // the player and the kind (`many`), naming the queue's bound; a flood's later refusals are
  // counted without a line made for each.
  Pushed cap(Pushed p, std::string_view queue, std::string_view many, std::string_view one) {
    // count_refusal runs only for Full, because `||` stops before it otherwise; when it answers
    // true, the line below is not formatted. The result goes back unchanged on both paths.
    if (p != Pushed::Full || queues().count_refusal(id, many)) return p;
    queues().refused(
        id, name, many,
        fmt::format("the {} queue holds all of its {} records; dropping {}", queue, kQueueCap, one));
    return p;
  }
  Pushed cap(Pushed p, held::Kind kind) {
    return cap(p, held::queue_of(kind), held::many_of(kind), held::one_of(kind));
  }
  Pushed operator()(const session::action::None&) { return Pushed::Queued; }
  Pushed operator()(ostrel_core::proto::Edit& e) {
    return cap(queues().queue_edit(id, std::move(e)), "edit", "edits", "an edit");
  }
  Pushed operator()(cm::Chat& m) {
    const Pushed p = queues().queue_chat(id, std::move(m.text));
    // Its sender is told as a line past the chat meter's buffer tells it.
    if (p == Pushed::Full) hub.drop_chat(id);
    return cap(p, held::Kind::Chat);
  }
  Pushed operator()(const session::action::Dig& m) {
    hub.set_dig(id, m.target);
    return Pushed::Queued;
  }
  Pushed operator()(cm::SelectTool& m) {
    (void)hub.select_tool(id, std::move(m.tool));
    return Pushed::Queued;
  }
  Pushed operator()(cm::Place& m) {
    // The braces fill the request by position, so this order must follow PlacementRequest's
    // fields.
    PlacementRequest request{
        id, m.target, m.material, m.occupancy, m.orient, std::move(m.detail), std::move(m.cells)};
    return cap(queues().queue_placement(std::move(request)), held::Kind::Place);
  }
  Pushed operator()(const cm::Use& m) { return cap(queues().queue_use(id, m.target), held::Kind::Use); }
  Pushed operator()(const cm::Punch& m) { return cap(queues().queue_punch(id, m.entity), held::Kind::Punch); }
  Pushed operator()(cm::Action& m) {
    return cap(queues().queue_action(id, std::move(m.id), m.pressed), held::Kind::Action);
  }
  Pushed operator()(cm::DialogEvent& m) {
    return cap(queues().queue_dialog_event(id, std::move(m.form), std::move(m.event)),
               held::Kind::DialogEvent);
  }
  Pushed operator()(const cm::SwapOffhand& m) {
    (void)hub.swap_offhand(id, m.slot);
    return Pushed::Queued;
  }
  Pushed operator()(const cm::SelectSlot& m) {
    hub.select_slot(id, m.slot);
    return Pushed::Queued;
  }
  Pushed operator()(cm::SetSetting& m) {
    return cap(queues().queue_setting_change(id, std::move(m.id), m.value), held::Kind::Setting);
  }
  Pushed operator()(const cm::PlayerInput& m) {
    // Asked anew for each input, so the intent follows the permission as it stands when the input
    // is handled.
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
