// Skies and the cloud deck: `register_sky`, `register_clouds` and their readers. One value per
// world-wide slot (the sky of one domain, the deck): mods that are not reference mods come
// first, then the lowest mod id in byte order; only that first registration is read.

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/num.hpp"
#include "domain/domain.hpp"
#include "proto/protocol_error.hpp"
#include "proto/sky_size.hpp"
#include "script/api/media.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::media {

// Flattens the nested grade into the protocol's frame. The values are matched by position, so
// their order here must follow the fields of proto::SkyFrame; a swap between two fields of the
// same type would compile unnoticed.
proto::SkyFrame sky_frame(const SkyKeyframe& k) {
  return proto::SkyFrame{k.time,
                         k.sky,
                         k.sun,
                         k.intensity,
                         k.grade.exposure,
                         k.grade.tint,
                         k.grade.offset,
                         k.grade.contrast,
                         k.grade.saturation,
                         k.grade.gamma,
                         k.stars};
}

namespace {

constexpr std::string_view kSky = "register_sky";
constexpr std::string_view kGradeRange = "{ctx}: `grade.{field}` must be {lo}..={hi}, got {got}";
constexpr std::string_view kSkyMissing = "{ctx}: missing required field `{field}`";
constexpr std::size_t kDomainBytes = 128;

std::string f(float v) { return num::format_number(v); }

// ---- Validation (registration side) --------------------------------------------------------

// A keyframe's time and intensity: absent or unreadable is missing; read in this order. The
// keyframe's own fields and colours, the cave fog and the sky table's day and keyframes are read
// through the tables' metatables, lengths by the length operator.
constexpr fields::Field kKeyframeNumbers[] = {
    fields::f32("time")
        .through_metatable()
        .within(0.0, 1.0)
        .missing("{ctx}: every keyframe needs a `time`")
        .mismatch_refused()
        .refusal("{ctx}: keyframe time must be 0..=1, got {got}"),
    fields::f32("intensity")
        .through_metatable()
        .within(0.0, 1.0)
        .missing("{ctx}: every keyframe needs an `intensity`")
        .mismatch_refused()
        .refusal("{ctx}: keyframe intensity must be 0..=1, got {got}"),
};

// The keyframe's colours, each checked and copied before the next is read.
constexpr fields::Field kKeyframeColours[] = {
    fields::table("sky")
        .through_metatable()
        .missing("{ctx}: every keyframe needs a `sky` colour")
        .mismatch_refused(),
    fields::table("sun")
        .through_metatable()
        .missing("{ctx}: every keyframe needs a `sun` colour")
        .mismatch_refused(),
};

// Copies the three elements of the colour table `c` into a new table set as `name` of `out`,
// each number as given; an element that is not a number is left out, so reading the keyframe
// back passes it over. A number that is not finite once single precision (NaN, an infinity,
// past the float range) is refused: clients would get it.
void copy_colour(lua_State* L, int c, int out, std::string_view name) {
  // The new table stays on top while its elements are set, so `c` and `out` must be absolute
  // indexes.
  lua_createtable(L, 3, 0);
  for (int i = 1; i <= 3; ++i) {
    const auto v =
        fields::read_one(L, c, kSky, fields::f32(name).at(i).through_metatable().mismatch_ignored());
    if (!v.given()) continue;
    // The test is made on the single-precision value although the number is stored as given: 1e39
    // is finite in Lua but an infinity as a float, and is refused.
    if (!std::isfinite(v.f32())) {
      convert::raise(L, fmt::format("register_sky: `{}` must hold finite numbers, got {}", name, f(v.f32())));
    }
    lua_pushnumber(L, v.number());
    lua_rawseti(L, -2, i);
  }
  // The field name is a string_view, which need not end in a zero byte, so it is copied into a
  // string for the C call.
  lua_setfield(L, out, std::string(name).c_str());
}

// Scalars of the grade, each optional. The gamma starts at 0.1, so a gamma of 0 is refused where
// the other three accept it.
constexpr fields::Field kGradeScalars[] = {
    fields::f32("exposure").within(0.0, 4.0).refusal(kGradeRange),
    fields::f32("contrast").within(0.0, 4.0).refusal(kGradeRange),
    fields::f32("saturation").within(0.0, 4.0).refusal(kGradeRange),
    fields::f32("gamma").within(0.1, 4.0).refusal(kGradeRange),
};

constexpr fields::Field kStars =
    fields::f32("stars").within(0.0, 1.0).refusal("{ctx}: keyframe stars must be 0..=1, got {got}");

// The grade's triples: an element absent within the length is a nil of the wrong type; the
// range refusal is the default one, "{ctx}: `grade.tint` must be 0..=4, got {got}".
constexpr fields::Field kGradeTriples[] = {
    fields::f32("tint")
        .shown_as("grade.tint")
        .through_metatable()
        .within(0.0, 4.0)
        .missing(fields::kBadField),
    fields::f32("offset")
        .shown_as("grade.offset")
        .through_metatable()
        .within(-1.0, 1.0)
        .missing(fields::kBadField),
};

// Copies the grade at `g` into the table at `out`; both must be absolute indexes, since the stack
// grows in between. Only what the author gave is copied, and read_keyframe puts in the neutral
// values for the rest.
void validate_grade(lua_State* L, int g, int out) {
  if (auto k = fields::unknown_key(L, g, {"tint", "gamma", "offset", "exposure", "contrast", "saturation"},
                                   true)) {
    convert::raise(L, fmt::format("register_sky: unknown `grade` field `{}`", *k));
  }
  const auto got = fields::read(L, g, kSky, kGradeScalars);
  for (const auto& s : kGradeScalars) {
    if (!got.given(s.name)) continue;
    lua_vm::push_text(L, s.name);
    lua_pushnumber(L, got.f32(s.name));
    lua_rawset(L, out);
  }
  for (const auto& triple : kGradeTriples) {
    const auto given = fields::read_one(L, g, kSky, fields::table(triple.name));
    if (!given.given()) continue;
    const int c = given.table();
    // luaL_len honours a `__len` metamethod, in keeping with the element reads that go through the
    // metatable. The length must be exactly three: four numbers are refused, not cut short.
    if (luaL_len(L, c) != 3) {
      convert::raise(L,
                     fmt::format("register_sky: `grade.{}` must be three numbers, {{r, g, b}}", triple.name));
    }
    lua_createtable(L, 3, 0);
    for (int i = 1; i <= 3; ++i) {
      // The element is read and range-checked before it is pushed; a refusal raises from here and
      // the half-filled copy is dropped with the call.
      lua_pushnumber(L, fields::read_one(L, c, kSky, triple.at(i)).f32());
      lua_rawseti(L, -2, i);
    }
    lua_setfield(L, out, std::string(triple.name).c_str());
    // Cuts the stack back to just below the triple that was read, so the next round starts from
    // the same height.
    lua_settop(L, c - 1);
  }
}

// Checks the keyframe at `k` and pushes its copy: the values as converted, colours as given.
void validate_keyframe(lua_State* L, int k) {
  // Callers pass -1, which would mean the copy itself as soon as that is pushed; the index is
  // fixed first.
  k = lua_absindex(L, k);
  lua_createtable(L, 0, 6);
  const int out = lua_gettop(L);
  // Both numbers are read and checked before any colour, so a keyframe with several mistakes is
  // reported for its time first.
  const auto numbers = fields::read(L, k, kSky, kKeyframeNumbers);
  lua_pushnumber(L, numbers.f32("time"));
  lua_setfield(L, out, "time");
  lua_pushnumber(L, numbers.f32("intensity"));
  lua_setfield(L, out, "intensity");
  for (const auto& colour : kKeyframeColours) {
    // Reading a table field leaves that table on the stack, at the index returned. It is popped at
    // the end of the round, after copy_colour has taken its elements.
    const int c = fields::read_one(L, k, kSky, colour).table();
    if (luaL_len(L, c) != 3) {
      convert::raise(L, fmt::format("register_sky: `{}` must be three numbers, {{r, g, b}}", colour.name));
    }
    copy_colour(L, c, out, colour.name);
    lua_pop(L, 1);
  }
  // Two tables lie on the stack here, the author's grade and above it the copy being filled.
  // lua_setfield takes the copy, and the pop after it removes the author's.
  if (const auto grade = fields::read_one(L, k, kSky, fields::table("grade")); grade.given()) {
    lua_createtable(L, 0, 6);
    validate_grade(L, grade.table(), lua_gettop(L));
    lua_setfield(L, out, "grade");
    lua_pop(L, 1);
  }
  // Absent stars are left out of the copy; read_keyframe turns that into 0.
  if (const auto got = fields::read_one(L, k, kSky, kStars); got.given()) {
    lua_pushnumber(L, got.f32());
    lua_setfield(L, out, "stars");
  }
}

constexpr fields::Field kCaveFog = fields::table("cave_fog")
                                       .through_metatable()
                                       .mismatch_refused()
                                       .refusal("{ctx}: `cave_fog` must be three numbers, {{r, g, b}}");
// Each channel by name, else by position; a value that is not a number is passed over.
constexpr fields::Field fog_channel(std::string_view name, std::int64_t at) {
  // Position 0 means the channel is read by its name. For the others the name only labels the
  // value: `fog_channel("2", 2)` reads element 2, and the result is looked up under "2".
  const fields::Field f = fields::f32(name).through_metatable().mismatch_ignored();
  return at == 0 ? f : f.at(at);
}
// Named and positional channels must alternate: cave_fog_of takes channel i from places 2i and 2i
// + 1.
constexpr fields::Field kCaveFogChannels[] = {
    fog_channel("r", 0), fog_channel("1", 1), fog_channel("g", 0),
    fog_channel("2", 2), fog_channel("b", 0), fog_channel("3", 3),
};

// Returns nothing when the fog is absent; a fog that is present must give all three channels, or
// the call raises.
std::optional<Vec3f> cave_fog_of(lua_State* L, int table) {
  const auto fog = fields::read_one(L, table, kSky, kCaveFog);
  if (!fog.given()) return std::nullopt;
  const auto channels = fields::read(L, fog.table(), kSky, kCaveFogChannels);
  Vec3f out{};
  const char* names[] = {"r", "g", "b"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view named = kCaveFogChannels[2 * i].name;
    const std::string_view placed = kCaveFogChannels[2 * i + 1].name;
    // The name wins over the position, channel by channel: `{r = 0.2, 0.9, 0.5, 0.1}` gives red
    // 0.2 by name, then green 0.5 and blue 0.1 from elements 2 and 3.
    const std::optional<float> v = channels.given(named)    ? std::optional(channels.f32(named))
                                   : channels.given(placed) ? std::optional(channels.f32(placed))
                                                            : std::nullopt;
    const float x = v.value_or(0.0f);
    // The 0 put in for an absent value only keeps the finite test defined; absence itself is
    // caught by the first half of the condition.
    if (!v || !std::isfinite(x)) {
      convert::raise(L, fmt::format("register_sky: `cave_fog` must be three numbers, {{r, g, b}}; "
                                    "`{}` is missing or not a number",
                                    names[i]));
    }
    // Finite values outside the range are pulled in, so 1.5 becomes 1; the keyframe colours, in
    // contrast, are kept as given.
    out[i] = std::clamp(x, 0.0f, 1.0f);
  }
  // Removes the fog table that read_one left, so the caller finds its stack at the height it had.
  lua_pop(L, 1);
  return out;
}

// Sets the checked fog as the sequence `cave_fog` of the table at `out`.
void set_cave_fog(lua_State* L, int out, const Vec3f& fog) {
  // register_sky passes -1, which would point at the new sequence after the next line.
  out = lua_absindex(L, out);
  lua_createtable(L, 3, 0);
  for (int i = 0; i < 3; ++i) {
    lua_pushnumber(L, fog[static_cast<std::size_t>(i)]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setfield(L, out, "cave_fog");
}

// Unicode white space at the start of `s`: its length in bytes, 0 when none.
std::size_t space_at(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; the loop in is_domain_id only passes
  // positions inside the text.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// Accepts 1 to 128 bytes, counted as bytes and not characters, with no white space anywhere. `my
// world` fails at index 2.
bool is_domain_id(std::string_view d) {
  if (d.empty() || d.size() > kDomainBytes) return false;
  // Testing at every byte cannot go wrong inside a longer character of valid UTF-8: the first byte
  // of a space is never a continuation byte.
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (space_at(d.substr(i)) != 0) return false;
  }
  return true;
}

// The day and the keyframes: another type counts as missing.
constexpr fields::Field kDayLength = fields::integer<std::uint32_t>("day_length_ticks")
                                         .through_metatable()
                                         .needed()
                                         .mismatch_refused()
                                         .refusal(kSkyMissing);
constexpr fields::Field kKeyframes =
    fields::table("keyframes").through_metatable().needed().mismatch_refused().refusal(kSkyMissing);
// An element of the keyframe list.
constexpr fields::Field kKeyframe = fields::table("keyframes").shown_as("keyframes").through_metatable();

// Checks the whole table, copying the keyframes as it goes, and writes to the registry only at the
// end, so a call that raises leaves an earlier sky of the mod in place. The stored entry is turned
// into a Sky by sky_from_entry when a reader asks.
int register_sky(lua_State* L) {
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_vm::arg_table(L, kSky);
  lua_settop(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);
  if (auto k = fields::unknown_key(
          L, 1, {"domain", "cave_fog", "keyframes", "start_time", "day_length_ticks"}, true)) {
    convert::raise(L, fmt::format("register_sky: unknown field `{}`", *k));
  }
  const auto day = fields::read_one(L, 1, kSky, kDayLength).integer<std::uint32_t>();
  if (day == 0) {
    convert::raise(L,
                   "register_sky: day_length_ticks must be at least 1; a day of no ticks "
                   "never advances");
  }
  const int given = fields::read_one(L, 1, kSky, kKeyframes).table();
  // The keyframes are copied: a mod changing its table later changes nothing registered.
  lua_newtable(L);
  // Absolute indexes are kept for the author's list and for the copy because each round of the
  // loop pushes and pops above them.
  const int frames = lua_gettop(L);
  lua_Integer count = 0;
  for (lua_Integer i = 1;; ++i) {
    // The list ends at its first absent element: in `{a, nil, c}` only `a` is taken.
    if (!fields::read_one(L, given, kSky, kKeyframe.at(i)).given()) break;
    validate_keyframe(L, -1);
    // validate_keyframe has pushed the copy on top of the author's keyframe. lua_rawseti takes the
    // copy, and the pop after it removes the original.
    lua_rawseti(L, frames, ++count);
    lua_pop(L, 1);
  }
  // Drops whatever the last, unsuccessful read left above the copied list.
  lua_settop(L, frames);
  if (count == 0) {
    convert::raise(L,
                   "register_sky: `keyframes` is empty; a sky with no colours has nothing to "
                   "draw");
  }
  const auto domain = fields::read_one(L, 1, kSky, fields::text("domain")).text_if();
  if (domain && !is_domain_id(*domain)) {
    convert::raise(
        L, fmt::format("register_sky: `domain` must be a domain id, got {:?}", convert::valid_utf8(*domain)));
  }
  const auto start_time = fields::read_one(L, 1, kSky, fields::f32("start_time"));
  const auto start = start_time.given() ? std::optional(start_time.f32()) : std::nullopt;
  // Only finiteness is tested. The number is stored as given, and sky_from_entry wraps it into the
  // day when it reads the entry.
  if (start && !std::isfinite(*start)) {
    convert::raise(L, "register_sky: start_time must be a number, 0..1");
  }
  const auto fog = cave_fog_of(L, 1);

  lua_vm::push_registry_table(L, "ostrel.skies");
  lua_createtable(L, 0, 6);
  lua_vm::push_text(L, mod_id);
  lua_setfield(L, -2, "mod_id");
  if (domain) {
    lua_vm::push_text(L, *domain);
    lua_setfield(L, -2, "domain");
  }
  lua_pushinteger(L, day);
  lua_setfield(L, -2, "day_length_ticks");
  // `frames` still holds the index of the copied list, so the entry refers to the copy and not to
  // the author's table.
  lua_pushvalue(L, frames);
  lua_setfield(L, -2, "keyframes");
  if (start) {
    lua_pushnumber(L, *start);
    lua_setfield(L, -2, "start_time");
  }
  if (fog) set_cave_fog(L, -1, *fog);
  // The key joins mod and domain, so a mod has one sky for each domain and registering again
  // replaces it. Mod `alpine` without a domain gets `alpine|`, with domain `caves` it gets
  // `alpine|caves`. Skies of different mods stand side by side until a reader ranks them.
  lua_vm::push_text(L, fmt::format("{}|{}", mod_id, domain.value_or("")));
  // The entry was on top before its key; the insert puts the key below it, the order lua_rawset
  // expects, with the registry table at -3.
  lua_insert(L, -2);
  lua_rawset(L, -3);
  return 0;
}

// ---- register_clouds -----------------------------------------------------------------------

constexpr std::string_view kClouds = "register_clouds";
constexpr std::string_view kBadElement = "{ctx}: bad element {index} ({why})";

// Each by name and by position, both read; the name wins.
constexpr fields::Field kDrift[] = {
    fields::f32("x"),
    fields::f32("1").at(1).mismatch_refused().refusal(kBadElement),
    fields::f32("z"),
    fields::f32("2").at(2).mismatch_refused().refusal(kBadElement),
};
// Laid out in pairs like the fog channels: cloud_colour reads the name at 2i and the position at
// 2i + 1, so the order carries meaning.
constexpr fields::Field kCloudChannels[] = {
    fields::f32("r"), fields::f32("1").at(1).mismatch_refused().refusal(kBadElement),
    fields::f32("g"), fields::f32("2").at(2).mismatch_refused().refusal(kBadElement),
    fields::f32("b"), fields::f32("3").at(3).mismatch_refused().refusal(kBadElement),
};

// The deck's numbers, in the order they are read; the two bytes through the table's metatable.
constexpr fields::Field kCloudNumbers[] = {
    fields::f32("base"),      fields::f32("thickness"),
    fields::f32("cell"),      fields::integer<std::uint8_t>("detail").through_metatable(),
    fields::f32("frequency"), fields::integer<std::uint8_t>("octaves").through_metatable(),
    fields::f32("towers"),    fields::f32("evolve"),
};

// The value of `named`, else of `placed`, else `otherwise`.
template <std::size_t N>
float by_name_or_place(const fields::BasicValues<N>& v, std::string_view named, std::string_view placed,
                       float otherwise) {
  if (v.given(named)) return v.f32(named);
  return v.given(placed) ? v.f32(placed) : otherwise;
}

// Takes the default by value and overwrites it channel by channel. With the default shade of 0.42,
// 0.44, 0.58, a table `{g = 0.5}` gives 0.42, 0.5, 0.58.
Vec3f cloud_colour(lua_State* L, int table, std::string_view field, Vec3f dflt) {
  const auto given = fields::read_one(L, table, kClouds, fields::table(field));
  if (!given.given()) return dflt;
  const auto channels = fields::read(L, given.table(), kClouds, kCloudChannels);
  for (std::size_t i = 0; i < 3; ++i) {
    dflt[i] = by_name_or_place(channels, kCloudChannels[2 * i].name, kCloudChannels[2 * i + 1].name, dflt[i]);
  }
  lua_pop(L, 1);
  return dflt;
}

// Builds a complete deck from defaults and the author's fields, puts it in range and stores it
// under the mod id. Since the stored entry has every field, registered_clouds needs no defaults of
// its own.
int register_clouds(lua_State* L) {
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_vm::arg_table(L, kClouds);
  lua_settop(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);
  if (auto k = fields::unknown_key(L, 1,
                                   {"base", "cell", "drift", "shade", "detail", "towers", "evolve", "colour",
                                    "octaves", "thickness", "frequency"},
                                   true)) {
    convert::raise(L, fmt::format("register_clouds: unknown field `{}`", *k));
  }
  atmosphere::CloudLayer c;
  // These two replace the defaults of CloudLayer for a registered deck; the other members keep
  // theirs until a field is given.
  c.octaves = 3;
  c.shade = {0.42f, 0.44f, 0.58f};
  if (const auto drift = fields::read_one(L, 1, kClouds, fields::table("drift")); drift.given()) {
    const auto d = fields::read(L, drift.table(), kClouds, kDrift);
    // Each axis is settled on its own: `{x = 2, 5, 7}` gives 2 by name for x and 7 from element 2
    // for z. An axis given neither way is 0.
    c.drift = {by_name_or_place(d, "x", "1", 0.0f), by_name_or_place(d, "z", "2", 0.0f)};
    lua_pop(L, 1);
  }
  const auto got = fields::read(L, 1, kClouds, kCloudNumbers);
  for (auto [name, into] : {std::pair{"base", &c.base}, std::pair{"thickness", &c.thickness},
                            std::pair{"cell", &c.cell}, std::pair{"frequency", &c.frequency},
                            std::pair{"towers", &c.towers}, std::pair{"evolve", &c.evolve}}) {
    // The pointer leads into `c`, and is written only for a field that was given, so an absent one
    // leaves the default standing.
    if (got.given(name)) *into = got.f32(name);
  }
  if (got.given("detail")) c.detail = got.integer<std::uint8_t>("detail");
  if (got.given("octaves")) c.octaves = got.integer<std::uint8_t>("octaves");
  c.colour = cloud_colour(L, 1, "colour", c.colour);
  c.shade = cloud_colour(L, 1, "shade", c.shade);
  // Comes after the last field is set and before the first is stored, so that no value given by
  // the author reaches the registry without passing through it.
  c = atmosphere::sanitise_clouds(c);

  lua_vm::push_registry_table(L, "ostrel.clouds");
  lua_createtable(L, 0, 16);
  // Relies on the entry being on top of the stack; a push left over between two calls would send
  // the next field to the wrong place.
  const auto num = [&](const char* key, double v) {
    lua_pushnumber(L, v);
    lua_setfield(L, -2, key);
  };
  num("base", c.base);
  num("thickness", c.thickness);
  num("cell", c.cell);
  lua_pushinteger(L, c.detail);
  lua_setfield(L, -2, "detail");
  num("frequency", c.frequency);
  lua_pushinteger(L, c.octaves);
  lua_setfield(L, -2, "octaves");
  num("towers", c.towers);
  num("drift_x", c.drift[0]);
  num("drift_z", c.drift[1]);
  num("evolve", c.evolve);
  // The triples are stored flat as `colour0` to `colour2` and `shade0` to `shade2`.
  // registered_clouds looks for these very keys, so both ends must change together.
  for (std::size_t i = 0; i < 3; ++i) num(fmt::format("colour{}", i).c_str(), c.colour[i]);
  for (std::size_t i = 0; i < 3; ++i) num(fmt::format("shade{}", i).c_str(), c.shade[i]);
  // Keyed by mod id, so a mod has one deck and a second call replaces the first.
  lua_vm::push_text(L, mod_id);
  lua_insert(L, -2);
  lua_rawset(L, -3);
  return 0;
}

// ---- Reading back --------------------------------------------------------------------------

// Elements 1..3 of the table field `name` of `t`, when all three read.
std::optional<Vec3f> raw_triple(lua_State* L, int t, const char* name) {
  // The name is pushed before the lookup, so `t` must be an absolute index. Access is raw, which
  // fits the plain copies the registration side makes.
  lua_pushstring(L, name);
  std::optional<Vec3f> out;
  if (lua_rawget(L, t) == LUA_TTABLE) {
    Vec3f v{};
    bool ok = true;
    // Stops at the first element that does not read as a number and then yields nothing; a triple
    // is never returned half filled.
    for (int i = 0; i < 3 && ok; ++i) {
      lua_rawgeti(L, -1, i + 1);
      auto x = fields::read_number(L, -1);
      lua_pop(L, 1);
      ok = x.has_value();
      if (ok) v[static_cast<std::size_t>(i)] = fields::to_f32(*x);
    }
    if (ok) out = v;
  }
  // Removes what the lookup pushed, be it the table or the nil of an absent field.
  lua_pop(L, 1);
  return out;
}

// Time, intensity and both colours are required, and a keyframe without one of them is dropped.
// This is where a colour element that copy_colour left out takes effect. Grade and stars are
// optional.
std::optional<SkyKeyframe> read_keyframe(lua_State* L, int k) {
  SkyKeyframe out;
  const auto time = fields::get_f32(L, k, "time");
  const auto intensity = fields::get_f32(L, k, "intensity");
  const auto sky = raw_triple(L, k, "sky");
  const auto sun = raw_triple(L, k, "sun");
  if (!time || !intensity || !sky || !sun) return std::nullopt;
  out.time = *time;
  out.intensity = *intensity;
  out.sky = *sky;
  out.sun = *sun;
  lua_pushliteral(L, "grade");
  if (lua_rawget(L, k) == LUA_TTABLE) {
    const int g = lua_gettop(L);
    SkyGrade& gr = out.grade;
    // A grade that names only some fields gets neutral values for the others: 1 for the scalars
    // and the tint, 0 for the offset. Without a grade table the defaults of SkyGrade stay.
    gr.exposure = fields::get_f32(L, g, "exposure").value_or(1.0f);
    gr.contrast = fields::get_f32(L, g, "contrast").value_or(1.0f);
    gr.saturation = fields::get_f32(L, g, "saturation").value_or(1.0f);
    gr.gamma = fields::get_f32(L, g, "gamma").value_or(1.0f);
    gr.tint = raw_triple(L, g, "tint").value_or(Vec3f{1.0f, 1.0f, 1.0f});
    gr.offset = raw_triple(L, g, "offset").value_or(Vec3f{0.0f, 0.0f, 0.0f});
  }
  lua_pop(L, 1);
  const float stars = fields::get_f32(L, k, "stars").value_or(0.0f);
  // NaN is sorted out first because std::clamp would return it unchanged.
  out.stars = std::isnan(stars) ? 0.0f : std::clamp(stars, 0.0f, 1.0f);
  return out;
}

// IEEE total order on the key, so -0 sorts before +0.
bool time_before(float a, float b) {
  // NaN goes last, and two NaNs count as equal. With a plain `<`, NaN would break the strict weak
  // ordering that std::stable_sort requires.
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

// Builds a Sky from a stored entry at the absolute index `e`. It gives nothing when the keyframes
// are not a table, when none of them can be read, or when the day length does not convert. A
// single bad keyframe only costs itself.
std::optional<Sky> sky_from_entry(lua_State* L, int e, std::string_view mod_id,
                                  const std::optional<std::string>& domain) {
  Sky sky;
  lua_pushliteral(L, "keyframes");
  if (lua_rawget(L, e) != LUA_TTABLE) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  for (lua_Integer i = 1;; ++i) {
    const int t = lua_rawgeti(L, -1, i);
    if (t == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (t == LUA_TTABLE) {
      if (auto k = read_keyframe(L, lua_gettop(L))) sky.keyframes.push_back(*k);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  if (sky.keyframes.empty()) return std::nullopt;
  // Authors may list keyframes in any order. The stable sort keeps two of the same time in the
  // order they were listed.
  std::stable_sort(sky.keyframes.begin(), sky.keyframes.end(),
                   [](const auto& a, const auto& b) { return time_before(a.time, b.time); });
  lua_pushliteral(L, "day_length_ticks");
  lua_rawget(L, e);
  auto day = convert::to_integer<std::uint32_t>(L, -1);
  lua_pop(L, 1);
  if (!day) return std::nullopt;
  sky.day_length_ticks = *day;
  const float start = fields::get_f32(L, e, "start_time").value_or(0.35f);
  // Wraps the start into one day: 1.25 becomes 0.25, while -0.25 keeps its sign through the
  // subtraction and becomes 0.75 on the next line.
  float r = start - std::trunc(start);
  if (r < 0.0f) r += 1.0f;
  sky.start_time = r;
  if (auto fog = raw_triple(L, e, "cave_fog")) sky.cave_fog = *fog;
  sky.mod_id = std::string(mod_id);
  sky.domain = domain;
  return sky;
}

// Orders candidates: mods that are not reference mods first, then by mod id.
template <class T>
void sort_candidates(const lua_vm::LuaVm& vm, std::vector<std::pair<std::string, T>>& c) {
  std::stable_sort(c.begin(), c.end(), [&](const auto& a, const auto& b) {
    const bool ra = vm.is_reference_mod(a.first);
    const bool rb = vm.is_reference_mod(b.first);
    // When exactly one of the two is a reference mod, `a` comes first if `b` is that one. A
    // reference mod `alpine` therefore loses to an ordinary mod `zeta` in spite of its name.
    if (ra != rb) return rb;
    return a.first < b.first;
  });
}

}  // namespace

void detail::set_sky_functions(lua_State* L, std::string_view mod_id, int game) {
  lua_vm::set_function(L, game, "register_sky", register_sky, mod_id);
  lua_vm::set_function(L, game, "register_clouds", register_clouds, mod_id);
}

// Looks for an exact match of the domain: with none given, only skies registered without a domain
// are considered, and a domain without a sky of its own gives nothing here.
std::optional<Sky> sky_for(const lua_vm::LuaVm& vm, const std::optional<std::string>& domain) {
  std::optional<Sky> out;
  lua_vm::read_registry_table(vm, "ostrel.skies", [&](lua_State* L, int skies) {
    std::vector<std::pair<std::string, lua_Integer>> candidates;  // mod id, index in `refs`
    // A C++ vector cannot hold Lua values, so the matching entries are parked in this table and
    // the candidates carry their index in it, which sorting does not disturb.
    lua_newtable(L);
    const int refs = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, skies) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE) {
        const int e = lua_gettop(L);
        auto mod = fields::get_string(L, e, "mod_id");
        if (mod && fields::get_string(L, e, "domain") == domain) {
          const auto n = static_cast<lua_Integer>(candidates.size()) + 1;
          lua_pushvalue(L, e);
          lua_rawseti(L, refs, n);
          candidates.emplace_back(std::move(*mod), n);
        }
      }
      // Pops the value only; lua_next needs the key left on the stack to find the next pair.
      lua_pop(L, 1);
    }
    if (candidates.empty()) return;
    sort_candidates(vm, candidates);
    lua_rawgeti(L, refs, candidates.front().second);
    // Only the first candidate is tried. If its entry cannot be read the result is empty, and the
    // next mod does not step in.
    out = sky_from_entry(L, lua_gettop(L), candidates.front().first, domain);
  });
  return out;
}

namespace {

// An element of the keyframe list of a run-time sky.
constexpr fields::Field kListedKeyframe = fields::table("keyframes")
                                              .through_metatable()
                                              .mismatch_refused()
                                              .refusal("{ctx}: `keyframes` is a list of keyframe tables");

}  // namespace

// Puts a sky table given at run time through the same keyframe checks and the same reader as a
// registered one, by way of a temporary entry that never enters the registry. The work runs in a
// protected call, so a Lua error raised in it comes back as text.
std::expected<domain::DomainSky, std::string> domain_sky_of(lua_State* L, int table, std::string_view what) {
  domain::DomainSky out;
  lua_pushvalue(L, table);
  auto r = lua_vm::protect(L, 1, [&](lua_State* s) {
    lua_pushnil(s);
    while (lua_next(s, 1) != 0) {
      // Popping the value at once leaves the key on top, where the checks below read it and the
      // next lua_next needs it; for that reason `continue` needs no cleanup.
      lua_pop(s, 1);
      if (lua_type(s, -1) != LUA_TSTRING) continue;
      const std::string key =
          convert::valid_utf8(fields::read_value(s, -1, what, fields::text("key")).text());
      if (key == "domain") {
        convert::raise(s, fmt::format("{}: a sky table here has no `domain`; the domain is the "
                                      "call's own argument",
                                      what));
      }
      if (key != "keyframes" && key != "start_time" && key != "day_length_ticks" && key != "cave_fog") {
        convert::raise(s, fmt::format("{}: unknown field `{}`", what, key));
      }
    }
    const int given = fields::read_one(s, 1, what, kKeyframes).table();
    lua_createtable(s, 0, 3);  // the temporary entry
    const int entry = lua_gettop(s);
    // The new list lands directly above the entry, which is what `entry + 1` refers to in the loop
    // and in the lua_settop after it.
    lua_newtable(s);
    lua_Integer count = 0;
    for (lua_Integer i = 1;; ++i) {
      if (!fields::read_one(s, given, what, kListedKeyframe.at(i)).given()) break;
      validate_keyframe(s, -1);
      lua_rawseti(s, entry + 1, ++count);
      lua_pop(s, 1);
    }
    // Leaves the list on top of the stack, where lua_setfield below takes it into the entry.
    lua_settop(s, entry + 1);
    if (count == 0) {
      convert::raise(s, fmt::format("{}: `keyframes` is empty; a sky with no colours has nothing "
                                    "to draw",
                                    what));
    }
    lua_setfield(s, entry, "keyframes");
    // sky_from_entry gives no sky without a readable day length, so the entry carries a 1; only
    // the keyframes and the fog are passed on to `out`.
    lua_pushinteger(s, 1);
    lua_setfield(s, entry, "day_length_ticks");
    if (auto fog = cave_fog_of(s, 1)) set_cave_fog(s, entry, *fog);
    auto sky = sky_from_entry(s, entry, "", std::nullopt);
    // Reached when no keyframe survives the reading, for example a single one whose colour is `{1,
    // "x", 0}`: the length is three, the text is left out of the copy, and the colour then fails
    // to read.
    if (!sky) convert::raise(s, fmt::format("{}: the sky could not be read", what));
    for (const auto& k : sky->keyframes) out.keyframes.push_back(sky_frame(k));
    out.cave_fog = sky->cave_fog;
  });
  if (!r) {
    // The shared keyframe checks speak as register_sky; the caller is named instead.
    std::string text = std::move(r.error());
    // The search resumes behind the text just put in, so a `what` that itself contains the
    // searched name is not replaced again without end.
    for (auto at = text.find(kSky); at != std::string::npos; at = text.find(kSky, at + what.size())) {
      text.replace(at, kSky.size(), what);
    }
    return std::unexpected(std::move(text));
  }
  // The table goes whole to every player of the domain, in one message.
  if (const std::size_t bytes = proto::sky_table_bytes(out.keyframes.size());
      bytes > proto::kMaxMessageBytes) {
    // A table of exactly the limit still passes. The message names the largest number of keyframes
    // that fits, so the author knows how far to cut.
    return std::unexpected(
        fmt::format("{}: a sky of {} keyframes is {} bytes, over the {}-byte message limit; "
                    "at most {} keyframes fit",
                    what, out.keyframes.size(), bytes, proto::kMaxMessageBytes, proto::max_sky_keyframes()));
  }
  return out;
}

// One walk over the entries, grouped by domain: each domain's candidates ranked as sky_for
// ranks them.
std::vector<Sky> registered_skies(const lua_vm::LuaVm& vm) {
  std::vector<Sky> out;
  lua_vm::read_registry_table(vm, "ostrel.skies", [&](lua_State* L, int skies) {
    // Domain (absent first, then byte order) -> candidates: mod id, index in `refs`.
    std::map<std::optional<std::string>, std::vector<std::pair<std::string, lua_Integer>>> by_domain;
    lua_newtable(L);
    const int refs = lua_gettop(L);
    // Counts across all domains, not within one, so each entry has its own place in `refs`.
    lua_Integer n = 0;
    lua_pushnil(L);
    while (lua_next(L, skies) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE) {
        const int e = lua_gettop(L);
        if (auto mod = fields::get_string(L, e, "mod_id")) {
          lua_pushvalue(L, e);
          lua_rawseti(L, refs, ++n);
          by_domain[fields::get_string(L, e, "domain")].emplace_back(std::move(*mod),
                                                                     n);  // unreadable: absent
        }
      }
      lua_pop(L, 1);
    }
    for (auto& [domain, candidates] : by_domain) {
      sort_candidates(vm, candidates);
      lua_rawgeti(L, refs, candidates.front().second);
      // As in sky_for, only the first candidate of a domain is read; if that fails the domain is
      // left out. The result follows the map's order, the sky without a domain first.
      if (auto sky = sky_from_entry(L, lua_gettop(L), candidates.front().first, domain)) {
        out.push_back(std::move(*sky));
      }
      lua_pop(L, 1);
    }
  });
  return out;
}

// Picks the winning mod's deck and returns it only when every one of its fields can be read.
std::optional<atmosphere::CloudLayer> registered_clouds(const lua_vm::LuaVm& vm) {
  std::optional<atmosphere::CloudLayer> out;
  lua_vm::read_registry_table(vm, "ostrel.clouds", [&](lua_State* L, int clouds) {
    // The int is unused: it gives the pair the shape sort_candidates takes. The mod id is itself
    // the key of the entry, so no second table of references is needed as it is for the skies.
    std::vector<std::pair<std::string, int>> candidates;
    lua_pushnil(L);
    while (lua_next(L, clouds) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE) {
        candidates.emplace_back(*fields::read_text(L, -2), 0);
      }
      lua_pop(L, 1);
    }
    if (candidates.empty()) return;
    sort_candidates(vm, candidates);
    // Fetches the winner by its mod id, the key register_clouds stored it under.
    lua_vm::push_text(L, candidates.front().first);
    lua_rawget(L, clouds);
    const int e = lua_gettop(L);
    atmosphere::CloudLayer c;
    const char* floats[] = {"base",   "thickness", "cell",    "frequency", "towers", "drift_x", "drift_z",
                            "evolve", "colour0",   "colour1", "colour2",   "shade0", "shade1",  "shade2"};
    // Runs in step with `floats`: place i here receives the field named at place i there, so a
    // member added to one list must be added to the other at the same place.
    float* into[] = {&c.base,      &c.thickness, &c.cell,     &c.frequency, &c.towers,
                     &c.drift[0],  &c.drift[1],  &c.evolve,   &c.colour[0], &c.colour[1],
                     &c.colour[2], &c.shade[0],  &c.shade[1], &c.shade[2]};
    for (std::size_t i = 0; i < std::size(floats); ++i) {
      auto v = fields::get_f32(L, e, floats[i]);
      // Leaves with `out` still empty, since it is assigned only after the last field; a half-read
      // deck never gets out.
      if (!v) return;
      *into[i] = *v;
    }
    for (auto [name, field] : {std::pair{"detail", &c.detail}, std::pair{"octaves", &c.octaves}}) {
      lua_pushstring(L, name);
      lua_rawget(L, e);
      // The conversion is to a byte, so a stored value that does not convert drops the whole deck
      // like an unreadable float does.
      auto v = convert::to_integer<std::uint8_t>(L, -1);
      lua_pop(L, 1);
      if (!v) return;
      *field = *v;
    }
    out = c;
  });
  return out;
}

}  // namespace ostrel_core::script::media
