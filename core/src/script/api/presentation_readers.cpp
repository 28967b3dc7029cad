/*
 * Turns Lua tables into the colour, burst and content hash values used for particles. A burst is
 * read by first taking its colour, then its remaining fields in one pass, and finally its texture
 * through the hash reader, which accepts either hex text or a list of bytes. Values that the field
 * reader leaves on the Lua stack are dropped again before a normal return, so callers find the
 * stack as they left it. Bad input raises a Lua error instead of returning.
 */
#include "script/api/presentation_readers.hpp"

#include <fmt/format.h>

#include <cmath>
#include <lua.hpp>

#include "base/text.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/fields.hpp"

namespace ostrel_core::script::readers {
namespace {

// `colour`: a table of the optional numbers r, g, b, a.
constexpr fields::Field kColour =
    fields::table("colour").mismatch_refused("{ctx}: `colour` is a table {{ r, g, b, a }}");
constexpr fields::Field kColourChannels[] = {
    fields::f32("r").shown_as("colour.r"),
    fields::f32("g").shown_as("colour.g"),
    fields::f32("b").shown_as("colour.b"),
    fields::f32("a").shown_as("colour.a"),
};

// A burst's shape: `velocity` and `area` are tables of the optional x, y, z.
constexpr std::string_view kVector = "{ctx}: `{field}` is a table {{ x, y, z }}";
// `texture` is read as any kind because this pass needs just its presence; content_hash reads the
// value again and judges its type.
constexpr fields::Field kBurstFields[] = {
    fields::f32("size").otherwise(0.1),
    fields::f32("lifetime").otherwise(1.0),
    fields::point("velocity").axes_optional().f32_channels().mismatch_refused(kVector),
    fields::f32("spread").otherwise(0.0),
    fields::point("area").axes_optional().f32_channels().mismatch_refused(kVector),
    fields::f32("gravity").otherwise(0.0),
    fields::boolean("collide").otherwise(true),
    fields::any("texture"),
};

particle::Vec3f vec_of(const std::array<double, 3>& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};  // f32 already
}

}  // namespace

particle::Colour colour_of(lua_State* L, int t, std::string_view fn) {
  particle::Colour out{255, 255, 255, 255};
  const auto colour = fields::read_one(L, t, fn, kColour);
  // Nothing was pushed for an absent colour, so this path has nothing to pop, unlike the one at
  // the end.
  if (!colour.given()) return out;
  const auto channels = fields::read(L, colour.table(), fn, kColourChannels);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view name = kColourChannels[i].name;
    if (!channels.given(name)) continue;
    const float v = channels.f32(name);
    // NaN is skipped before clamping because fmax and fmin return their other argument for it: it
    // would come out as 0 and not keep the 255 already in `out`.
    if (!std::isnan(v)) {
      // 0..1 to 0..255, cut toward zero: 0.5 is 127.
      const float scaled = std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f;
      out[i] = static_cast<std::uint8_t>(std::fmin(scaled, 255.0f));
    }
  }
  lua_pop(L, 1);
  return out;
}

particle::Burst burst_of(lua_State* L, int t, std::string_view fn) {
  t = lua_absindex(L, t);
  particle::Burst b;
  b.pos = {0.0, 0.0, 0.0};
  b.count = 0;
  b.colour = colour_of(L, t, fn);
  // Remembers the height so that whatever the pass leaves behind, such as the `velocity`, `area`
  // and `texture` values, goes in one step however many were given.
  const int top = lua_gettop(L);
  const auto got = fields::read(L, t, fn, kBurstFields);
  lua_settop(L, top);
  b.size = got.f32("size");
  b.lifetime = got.f32("lifetime");
  b.velocity = vec_of(got.point("velocity"));
  b.spread = got.f32("spread");
  b.area = vec_of(got.point("area"));
  b.gravity = got.f32("gravity");
  b.collide = got.boolean("collide");
  if (got.given("texture")) b.texture = content_hash(L, t, "texture", fn);
  return b;
}

particle::Hash content_hash(lua_State* L, int t, std::string_view key, std::string_view fn) {
  t = lua_absindex(L, t);
  const auto given = fields::read_one(L, t, fn, fields::any(key));
  if (given.type() == LUA_TSTRING) {
    const std::string hex = fields::read_value(L, given.table(), fn, fields::text(key).utf8()).text();
    lua_pop(L, 1);
    // Text that does not decode falls out of the branch to the shared refusal at the end, as does
    // a value of another kind.
    if (auto bytes = text::bytes_from_hex(hex)) return *bytes;
  } else if (given.type() == LUA_TTABLE) {
    particle::Hash out{};
    const fields::Field byte = fields::integer<std::uint8_t>(key);
    // One past the hash's length is enough to know the list is too long.
    std::size_t n = 0;
    // `n` ends as the number of elements seen. A list of 31 stops at the nil with n = 31, a full
    // one ends with 32, and a longer one is bumped to 33, so a single comparison refuses both
    // short and long lists.
    for (; n <= out.size(); ++n) {
      const auto at = static_cast<std::int64_t>(n) + 1;
      if (n == out.size()) {
        // Only whether a 33rd element is there.
        const auto extra = fields::read_one(L, given.table(), fn, fields::any(key).at(at));
        if (extra.given()) {
          lua_pop(L, 1);
          ++n;
        }
        break;
      }
      const auto v = fields::read_one(L, given.table(), fn, byte.at(at));
      if (!v.given()) break;
      out[n] = v.integer<std::uint8_t>();
    }
    lua_pop(L, 1);
    if (n != out.size()) convert::raise(L, fmt::format("`{}` must be 32 bytes of content hash", key));
    return out;
  } else if (given.given()) {
    lua_pop(L, 1);
  }
  convert::raise(
      L, fmt::format("`{}` must be a content hash: 64 hex characters, as game.content_hash answers", key));
}

}  // namespace ostrel_core::script::readers
