// game.spawn_entity, despawn_entity, entity, set_entity and entities_in_radius: entities as the
// script sees them (blocks, integer ids, tables of named fields) through the entity access.
//
// Each function copies the service out of its slot and releases the slot before it reads the
// rest of its arguments; where that happens decides which malformed argument an empty slot hides.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/num.hpp"
#include "base/text.hpp"
#include "detgen/trig.hpp"
#include "movement/ent/access.hpp"
#include "script/api/entity_args.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime.hpp"
#include "script/api/runtime_call.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/lua_vm/stack_table.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using ent::Entity;
using ent::EntityId;
using ent::component::Transform;

constexpr std::string_view kPoisoned = "the entity store is poisoned; the simulation thread panicked";
constexpr float kMaxSpeed = 16.0f;
constexpr float kMaxColliderCells = 48.0f;  // 16 blocks

// The service after the slot is released: null for an empty slot; a poisoned one raises.
std::shared_ptr<ent::access::Access> entity_service(lua_State* L) {
  const Slots& slots = slots_of(L);
  if (slots.entities->poisoned()) convert::raise(L, kPoisoned);
  return slots.entities->get();
}

// A multiplier 0..=16 as a 32-bit float.
constexpr fields::Field kEntitySpeed = fields::f32("speed")
                                           .within(0.0, kMaxSpeed)
                                           .refusal("{ctx}: `speed` is a multiplier from 0 to 16, got {got}");
static_assert(kMaxSpeed == 16.0f);

bool finite(const std::array<double, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

void push_xyz(lua_State* L, double x, double y, double z) {
  lua_createtable(L, 0, 3);
  lua_pushnumber(L, x);
  lua_setfield(L, -2, "x");
  lua_pushnumber(L, y);
  lua_setfield(L, -2, "y");
  lua_pushnumber(L, z);
  lua_setfield(L, -2, "z");
}

void push_entity(lua_State* L, const Entity& e) {
  lua_createtable(L, 0, 20);
  const auto blocks = entity_blocks(e.transform);
  push_xyz(L, blocks[0], blocks[1], blocks[2]);
  lua_setfield(L, -2, "pos");
  lua_pushnumber(L, e.transform.yaw);
  lua_setfield(L, -2, "yaw");
  lua_pushnumber(L, e.transform.pitch);
  lua_setfield(L, -2, "pitch");
  const float cos_pitch = detgen::trig::cos(e.transform.pitch);
  push_xyz(L, cos_pitch * detgen::trig::sin(e.transform.yaw), detgen::trig::sin(e.transform.pitch),
           cos_pitch * detgen::trig::cos(e.transform.yaw));
  lua_setfield(L, -2, "facing");
  push_xyz(L, e.velocity[0], e.velocity[1], e.velocity[2]);
  lua_setfield(L, -2, "velocity");
  lua_pushboolean(L, e.on_ground ? 1 : 0);
  lua_setfield(L, -2, "on_ground");
  lua_pushnumber(L, e.submerged);
  lua_setfield(L, -2, "submerged");
  lua_pushnumber(L, e.fell);
  lua_setfield(L, -2, "fell");
  push_text(L, e.source);
  lua_setfield(L, -2, "source");
  if (e.model) {
    push_text(L, *e.model);
    lua_setfield(L, -2, "model");
  }
  if (e.item) {
    stack_table::push_stack_table(L, *e.item);
    lua_setfield(L, -2, "item");
  }
  lua_pushinteger(L, e.anim);
  lua_setfield(L, -2, "anim");
  readers::tint_table(L,
                      std::uint32_t{e.tint.r} | std::uint32_t{e.tint.g} << 8 | std::uint32_t{e.tint.b} << 16);
  lua_setfield(L, -2, "tint");
  if (e.owner) {
    push_text(L, e.owner->uuid.to_hex());
    lua_setfield(L, -2, "owner");
  }
  if (e.nametag) {
    if (const auto* literal = std::get_if<ent::component::NametagText>(&*e.nametag)) {
      push_text(L, literal->text);
      lua_setfield(L, -2, "nametag");
    } else {
      push_text(L, std::get<ent::component::NametagPlayer>(*e.nametag).uuid.to_hex());
      lua_setfield(L, -2, "nametag_player");
    }
  }
  if (e.health) {
    lua_pushinteger(L, e.health->current);
    lua_setfield(L, -2, "health");
    lua_pushinteger(L, e.health->max);
    lua_setfield(L, -2, "max_health");
  }
}

// What spawn_entity reads after its position, in this order: the model and the item (whose
// stack is read before the rest), then the others.
constexpr fields::Field kSpawnLooks[] = {fields::text("model").utf8(), fields::table("item")};
constexpr fields::Field kSpawnFields[] = {
    fields::integer<std::uint32_t>("health").exact_only(),
    kEntitySpeed,
    fields::text("nametag").utf8(),
    fields::player("nametag_player")
        .refusal("nametag_player takes a player UUID in hex, as `game.entity` reports one"),
    fields::table("collider"),
};

// A text every client is sent with the entity: at most `max` bytes, so that a spawn always fits
// its message.
void check_length(lua_State* L, std::string_view field, const std::optional<std::string>& text,
                  std::size_t max) {
  if (text && text->size() > max)
    convert::raise(L, fmt::format("spawn_entity: `{}` is at most {} bytes, and this one is {}", field, max,
                                  text->size()));
}

// A box with no extent, or one no chunk window can hold, would break the body step.
constexpr std::string_view kColliderRefusal =
    "{ctx}: `collider` is {{ width, height }} in cells, each above 0 and at most 48";
constexpr fields::Field kCollider[] = {
    fields::f32("width")
        .shown_as("collider.width")
        .missing(fields::kBadField)
        .above(0.0)
        .at_most(kMaxColliderCells)
        .refusal(kColliderRefusal),
    fields::f32("height")
        .shown_as("collider.height")
        .missing(fields::kBadField)
        .above(0.0)
        .at_most(kMaxColliderCells)
        .refusal(kColliderRefusal),
};

int spawn_entity(lua_State* L) {
  constexpr std::string_view fn = "spawn_entity";
  convert::arg_table(L, 1, fn);
  const auto service = entity_service(L);
  if (!service) {
    lua_pushnil(L);
    return 1;
  }
  const auto pos = fields::read_one(L, 1, fn, fields::point("pos").needed()).point();
  if (!finite(pos)) convert::raise(L, "spawn_entity was given a position that is not a number");
  Entity e;
  e.transform = Transform::from_world(pos[0], pos[1], pos[2]);
  e.source = std::string(mod_of(L));
  const int top = lua_gettop(L);
  const auto looks = fields::read(L, 1, fn, kSpawnLooks);
  e.model = looks.text_if("model");
  check_length(L, "model", e.model, ent::kMaxModelBytes);
  if (looks.given("item")) e.item = stack_table::stack_of(L, looks.table("item"));
  const auto got = fields::read(L, 1, fn, kSpawnFields);
  if (got.given("health")) {
    const auto h = got.integer<std::uint32_t>("health");
    e.health = ent::component::Health{h, h};
  }
  if (got.given("speed")) e.speed = got.f32("speed");
  if (got.given("nametag")) {
    check_length(L, "nametag", got.text_if("nametag"), ent::kMaxNametagBytes);
    e.nametag = ent::component::NametagText{got.text("nametag")};
  }
  if (got.given("nametag_player")) e.nametag = ent::component::NametagPlayer{got.player("nametag_player")};
  if (got.given("collider")) {
    const auto sides = fields::read(L, got.table("collider"), fn, kCollider);
    e.collider = phys::Shape{sides.f32("width"), sides.f32("height")};
  }
  lua_settop(L, top);
  // A place no chunk of the world holds: nothing to spawn into.
  if (!readers::in_world(pos)) {
    lua_pushnil(L);
    return 1;
  }
  push_id(L, service->spawn(std::move(e)));
  return 1;
}

int despawn_entity(lua_State* L) {
  const EntityId id = entity_arg(L, 1);
  const auto service = entity_service(L);
  bool gone = false;
  if (service) {
    // A player's body goes with its player, never by a mod's call.
    const auto e = service->get(id);
    gone = e && e->source != kPlayerSource && service->despawn(id);
  }
  lua_pushboolean(L, gone ? 1 : 0);
  return 1;
}

int entity(lua_State* L) {
  const auto service = entity_service(L);
  if (!service) {
    lua_pushnil(L);
    return 1;
  }
  const auto e = service->get(entity_arg(L, 1));
  if (e) {
    push_entity(L, *e);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

constexpr fields::Field kTintTable =
    fields::table("tint").mismatch_refused("{ctx}: `tint` is {{ r, g, b }} in 0..=1, or false, not {a_type}");

// The `tint` and `tint_ticks` of the set_entity table at `t` into `patch`.
void read_tint(lua_State* L, int t, ent::access::Patch& patch) {
  constexpr std::string_view fn = "set_entity";
  // false clears the tint; true is refused as the tint's own field refuses any other kind.
  const auto cleared = fields::read_one(L, t, fn, fields::boolean("tint").strict().mismatch_ignored());
  if (cleared.given() && !cleared.boolean()) {
    patch.tint = ent::component::Rgb{};
    return;
  }
  const auto tint = fields::read_one(L, t, fn, kTintTable);
  if (!tint.given()) return;
  const auto bytes = readers::tint_bytes(L, tint.table());
  lua_pop(L, 1);
  const ent::component::Rgb colour{bytes[0], bytes[1], bytes[2]};
  const auto ticks = fields::read_one(L, t, fn, fields::integer<std::uint32_t>("tint_ticks").exact_only());
  const std::uint32_t n = ticks.given() ? ticks.integer<std::uint32_t>() : 0;
  if (n == 0) {
    patch.tint = colour;
  } else {
    patch.flash =
        ent::access::FlashChange{colour, static_cast<std::uint16_t>(std::min<std::uint32_t>(n, 65535))};
  }
}

// The drive's walk: x and z, each needed, shown as "drive.walk.x" (the table itself as "walk").
constexpr fields::Field kWalk = fields::point("drive.walk").axes_named(fields::kXz).f32_channels();
constexpr fields::Field kDriveFields[] = {fields::table("walk"), fields::text("gait"),
                                          fields::boolean("jump")};

// The `drive` of the set_entity table at `t`: walk { x, z }, gait and jump.
std::optional<phys::Intent> read_drive(lua_State* L, int t) {
  constexpr std::string_view fn = "set_entity";
  const auto drive = fields::read_one(L, t, fn, fields::table("drive"));
  if (!drive.given()) return std::nullopt;
  const int top = lua_gettop(L);
  phys::Intent intent;
  const auto walk = fields::read_one(L, drive.table(), fn, kDriveFields[0]);
  if (walk.given()) {
    const auto xz = fields::read_channels(L, walk.table(), fn, kWalk);
    intent.walk_x = static_cast<float>(xz.value[0]);  // single precision already
    intent.walk_z = static_cast<float>(xz.value[1]);
  }
  if (const auto gait = fields::read_one(L, drive.table(), fn, kDriveFields[1]).text_if()) {
    if (*gait == "sprint") {
      intent.gait = phys::Gait::Sprint;
    } else if (*gait == "sneak") {
      intent.gait = phys::Gait::Sneak;
    } else if (*gait != "walk") {
      convert::raise(L, fmt::format("set_entity: unknown gait `{}`; expected walk, sprint or sneak",
                                    convert::valid_utf8(*gait)));
    }
  }
  intent.jump = fields::read_one(L, drive.table(), fn, kDriveFields[2]).boolean();
  lua_settop(L, top - 1);
  return intent;
}

// What set_entity reads before the tint, in this order.
constexpr fields::Field kPatchFields[] = {
    fields::point("pos"),
    fields::point("velocity"),
    fields::f32("yaw"),
    fields::f32("pitch"),
    fields::integer<std::uint32_t>("health").exact_only(),
    kEntitySpeed,
};

int set_entity(lua_State* L) {
  constexpr std::string_view fn = "set_entity";
  convert::arg_table(L, 2, fn);
  const auto service = entity_service(L);
  if (!service) {
    lua_pushboolean(L, 0);
    return 1;
  }
  ent::access::Patch patch;
  const auto got = fields::read(L, 2, fn, kPatchFields);
  bool outside = false;
  if (got.given("pos")) {
    const auto& pos = got.point("pos");
    // A finite place no chunk of the world holds refuses the whole patch, as a spawn there is
    // refused; a position that is not finite is only left out, as the service would.
    if (finite(pos)) {
      outside = !readers::in_world(pos);
      patch.pos = pos;
    }
  }
  if (got.given("velocity")) {
    const auto& v = got.point("velocity");
    patch.velocity = {fields::to_f32(v[0]), fields::to_f32(v[1]), fields::to_f32(v[2])};
  }
  if (got.given("yaw")) patch.yaw = got.f32("yaw");
  if (got.given("pitch")) patch.pitch = got.f32("pitch");
  if (got.given("health")) patch.health = got.integer<std::uint32_t>("health");
  if (got.given("speed")) patch.speed = got.f32("speed");
  read_tint(L, 2, patch);
  const auto anim = fields::read_one(L, 2, fn, fields::integer<std::uint8_t>("anim").exact_only());
  if (anim.given()) patch.anim = anim.integer<std::uint8_t>();
  patch.drive = read_drive(L, 2);
  const EntityId id = entity_arg(L, 1);
  lua_pushboolean(L, !outside && service->patch(id, patch) ? 1 : 0);
  return 1;
}

int entities_in_radius(lua_State* L) {
  constexpr std::string_view fn = "entities_in_radius";
  convert::arg_table(L, 1, fn);
  const auto radius = convert::to_number(L, 2);
  if (!radius) convert::arg_error(L, 2, fn, radius.error().text);
  std::optional<std::string> source;
  if (!lua_isnoneornil(L, 3)) source = convert::arg_text(L, 3, fn);
  const auto service = entity_service(L);
  if (!service) {
    lua_newtable(L);
    return 1;
  }
  const auto at = fields::read_channels(L, 1, fn, fields::point("")).value;
  const std::string domain = convert::domain_of(L, 1);
  // The search walks every entity of the world, whatever it finds: paid for before it starts.
  budget::charge(L, service->searched() * budget::kPerSearchedEntity);
  // The radius is compared squared: a negative one finds what its magnitude finds.
  const auto ids = service->within(domain, at, std::fabs(*radius),
                                   source ? std::optional<std::string_view>(*source) : std::nullopt);
  // Each entity the search found, as it is handed over.
  budget::charge(L, ids.size() * budget::kPerFoundEntity);
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(ids.size(), 1 << 20)), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    lua_pushinteger(L, static_cast<lua_Integer>(ids[i].value));
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

}  // namespace

std::array<double, 3> entity_blocks(const ent::component::Transform& t) {
  return {static_cast<double>(t.chunk.x) * 16.0 + static_cast<double>(t.local[0]) / 3.0,
          static_cast<double>(t.chunk.y) * 16.0 + static_cast<double>(t.local[1]) / 3.0,
          static_cast<double>(t.chunk.z) * 16.0 + static_cast<double>(t.local[2]) / 3.0};
}

void push_id(lua_State* L, std::optional<EntityId> id) {
  if (id) {
    lua_pushinteger(L, static_cast<lua_Integer>(id->value));
  } else {
    lua_pushnil(L);
  }
}

EntityId entity_arg(lua_State* L, int idx) {
  auto bits = convert::bits_from_lua(L, idx, "an entity id");
  if (!bits) convert::raise(L, bits.error());
  return EntityId{*bits};
}

void install_entities(lua_State* L, std::string_view mod_id, int game_idx, const Slots& slots) {
  const Closure closures[] = {{"spawn_entity", spawn_entity},
                              {"despawn_entity", despawn_entity},
                              {"entity", entity},
                              {"set_entity", set_entity},
                              {"entities_in_radius", entities_in_radius}};
  set_closures(L, game_idx, slots, closures, mod_id);
}

}  // namespace ostrel_core::script::lua_vm
