// game.emit_particles and game.show_over.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <lua.hpp>

#include "presentation/particle.hpp"
#include "script/api/presentation_readers.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime_call.hpp"
#include "script/api/runtime_presentation.hpp"
#include "script/lua_vm/fields.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

// An optional integer of `values`, clamped to lo..=hi.
template <std::size_t N>
std::int64_t clamped(const fields::BasicValues<N>& values, std::string_view name, std::int64_t lo,
                     std::int64_t hi) {
  // Callers cast the result to a narrower type, so `lo` and `hi` must both fit that type, and `lo`
  // must not exceed `hi` as std::clamp requires.
  return std::clamp(values.template integer<std::int64_t>(name), lo, hi);
}

// emit_particles: the count once the burst and its place are read, then the domain, then these.
constexpr fields::Field kEmitCount = fields::integer<std::int64_t>("count").otherwise(8);
constexpr fields::Field kEmitRadius = fields::f32("radius").otherwise(32.0);

// show_over: the count, read after the colour; the rest after the picture, then the player.
constexpr fields::Field kBadgeCount = fields::integer<std::int64_t>("count").otherwise(1);
constexpr fields::Field kBadgeFields[] = {
    fields::f32("seconds").otherwise(2.0),
    fields::f32("size").otherwise(0.4),
    fields::f32("radius").otherwise(32.0),
};

// Calls `fn` on the particle service; 0 for an empty or poisoned slot.
template <class F>
std::uint32_t through_particles(lua_State* L, F&& fn) {
  // `fn` runs while the slot is held, so it should only call the service. Callers finish reading
  // their arguments first, which keeps Lua errors from being raised in here.
  return slots_of(L).particles->with(
      [&](particle::Access* p) -> std::uint32_t { return p == nullptr ? 0 : fn(*p); });
}

constexpr fields::Field kEmitPos =
    fields::table("pos").missing("{ctx} needs a `pos` table").mismatch_refused();

int emit_particles(lua_State* L) {
  constexpr std::string_view kFn = "emit_particles";
  convert::arg_table(L, 1, kFn);
  lua_settop(L, 1);
  const int pos = fields::read_one(L, 1, kFn, kEmitPos).table();
  particle::ParticleRequest r;
  r.burst = readers::burst_of(L, 1, kFn);
  // burst_of returns a whole burst, so the place and the count are written after it; set any
  // earlier they would be overwritten.
  r.burst.pos = fields::read_channels(L, pos, kFn, fields::point("pos")).value;
  // Clamping comes before the cast: 70000 becomes 65535, where the bare cast would wrap it to
  // 4464, and -5 becomes 0. An absent count is 8.
  r.burst.count =
      static_cast<std::uint16_t>(clamped(fields::read_one(L, 1, kFn, kEmitCount), "count", 0, 65535));
  r.domain = convert::domain_of(L, pos);
  r.radius = fields::read_one(L, 1, kFn, kEmitRadius).f32();
  r.player = readers::player_field(L, 1, kFn);
  // The radius was read without limits, and the request goes through sanitise as a whole before
  // the slot is taken. show_over clamps field by field instead.
  r = particle::sanitise(std::move(r));
  const std::uint32_t told = through_particles(L, [&](particle::Access& p) { return p.emit(r); });
  lua_pushinteger(L, told);
  return 1;
}

int show_over(lua_State* L) {
  constexpr std::string_view kFn = "show_over";
  // The entity id is checked before the table, so a call with both wrong reports the id.
  auto entity = convert::bits_from_lua(L, 1, "an entity id");
  if (!entity) convert::raise(L, entity.error());
  convert::arg_table(L, 2, kFn);
  lua_settop(L, 2);
  particle::BadgeRequest r;
  r.badge.entity = *entity;
  r.badge.colour = readers::colour_of(L, 2, kFn);
  // The limit of 16 keeps the count within eight bits: 300 becomes 16 and not the 44 a bare cast
  // would leave.
  r.badge.count =
      static_cast<std::uint8_t>(clamped(fields::read_one(L, 2, kFn, kBadgeCount), "count", 0, 16));
  r.badge.picture = readers::content_hash(L, 2, "picture", kFn);
  const auto got = fields::read(L, 2, kFn, kBadgeFields);
  // The last argument of each clamp_field call equals that field's default in kBadgeFields, so a
  // changed default belongs in both places.
  r.badge.seconds = particle::clamp_field(got.f32("seconds"), 0.0f, 30.0f, 2.0f);
  r.badge.size = particle::clamp_field(got.f32("size"), 0.0f, 4.0f, 0.4f);
  r.radius = particle::clamp_field(got.f32("radius"), 0.0f, 128.0f, 32.0f);
  r.player = readers::player_field(L, 2, kFn);
  const std::uint32_t told = through_particles(L, [&](particle::Access& p) { return p.show_over(r); });
  lua_pushinteger(L, told);
  return 1;
}

}  // namespace

void install_particles(lua_State* L, int game_idx, const Slots& slots) {
  // No mod id is handed to set_closures here, unlike in install_sound_api, so a function added to
  // this list cannot rely on mod_of.
  const Closure functions[] = {{"emit_particles", emit_particles}, {"show_over", show_over}};
  set_closures(L, game_idx, slots, functions);
}

}  // namespace ostrel_core::script::lua_vm
