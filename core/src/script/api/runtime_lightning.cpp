// game.lightning: a bolt from `from` to `to`, drawn by every client in reach from one seed.
// Each mod's function keeps its own count of unseeded calls, so two unseeded bolts between the
// same points differ while every client of one message draws the same bolt.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <lua.hpp>
#include <new>
#include <optional>
#include <string>

#include "base/num.hpp"
#include "presentation/atmosphere.hpp"
#include "presentation/lightning.hpp"
#include "script/api/atmosphere_readers.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime.hpp"
#include "script/api/runtime_call.hpp"
#include "script/lua_vm/fields.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using Calls = std::atomic<std::uint64_t>;
static_assert(std::is_trivially_destructible_v<Calls>);

// The bolt's ends, each a table needed.
constexpr fields::Field kEnds[] = {
    fields::table("from").missing("{ctx} needs a `from` table"),
    fields::table("to").missing("{ctx} needs a `to` table"),
};

// The bolt's own fields, read once its ends, colour and seed are (its player after them):
// integers are clamped.
constexpr fields::Field kBoltFields[] = {
    fields::f32("width").otherwise(0.4),
    fields::integer<std::int64_t>("branches").otherwise(3),
    fields::integer<std::int64_t>("ticks").otherwise(8),
    fields::f32("radius").otherwise(256.0),
};

int lightning(lua_State* L) {
  constexpr std::string_view fn = "lightning";
  convert::arg_table(L, 1, fn);
  const auto ends = fields::read(L, 1, fn, kEnds);
  const int from = ends.table("from");
  const int to = ends.table("to");
  lightning::LightningRequest r;
  r.domain = convert::domain_of(L, from);
  if (auto other = fields::read_one(L, to, fn, fields::text("domain")).text_if();
      other && !other->empty() && *other != r.domain) {
    convert::raise(L, fmt::format("lightning: `from` is in `{}` and `to` in `{}`; a bolt is in one domain",
                                  convert::valid_utf8(r.domain), convert::valid_utf8(*other)));
  }
  lightning::Lightning& bolt = r.lightning;
  if (const auto colour = fields::read_one(L, 1, fn, fields::table("colour")); colour.given()) {
    bolt.colour = channels_of(fields::read(L, colour.table(), fn, kColourChannels), {0.85f, 0.8f, 1.0f});
    lua_pop(L, 1);
  }
  const auto seed = fields::read_one(L, 1, fn, fields::bits("seed", "a seed"));
  bolt.from = fields::read_channels(L, from, fn, fields::point("from")).value;
  bolt.to = fields::read_channels(L, to, fn, fields::point("to")).value;
  lua_settop(L, 1);
  const auto got = fields::read(L, 1, fn, kBoltFields);
  bolt.width = got.f32("width");
  bolt.branches =
      static_cast<std::uint8_t>(std::clamp<std::int64_t>(got.integer<std::int64_t>("branches"), 0, 8));
  bolt.ticks =
      static_cast<std::uint16_t>(std::clamp<std::int64_t>(got.integer<std::int64_t>("ticks"), 0, 200));
  r.radius = got.f32("radius");
  r.player = readers::player_field(L, 1, fn);
  if (seed.given()) {
    bolt.seed = seed.bits();
  } else {
    auto* calls = static_cast<Calls*>(lua_touserdata(L, lua_upvalueindex(2)));
    bolt.seed = lightning::engine_seed(calls->fetch_add(1), bolt.from, bolt.to);
  }
  r = lightning::sanitise_lightning(std::move(r));
  const std::uint32_t told = slots_of(L).atmosphere->with(
      [&](atmosphere::Access* a) -> std::uint32_t { return a == nullptr ? 0 : a->lightning(r); });
  lua_pushinteger(L, told);
  return 1;
}

}  // namespace

void install_lightning(lua_State* L, int game_idx, const Slots& slots) {
  game_idx = lua_absindex(L, game_idx);
  push_slots(L, slots);
  new (lua_newuserdatauv(L, sizeof(Calls), 0)) Calls(0);
  lua_pushcclosure(L, lightning, 2);
  lua_setfield(L, game_idx, "lightning");
}

}  // namespace ostrel_core::script::lua_vm
