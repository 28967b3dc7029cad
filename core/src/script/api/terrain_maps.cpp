// game.map and the map handle: a mod's named maps in the engine's registry ("ostrel.maps"), each
// shared by every handle fetched for it, with ten whole-map methods; and the heightmap handle.

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <lua.hpp>

#include "base/num.hpp"
#include "detgen/fp.hpp"
#include "script/api/generation.hpp"
#include "script/api/terrain.hpp"
#include "script/api/terrain_read.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::lua_vm {

using detgen::map::Map;

namespace {

constexpr const char* kMapPoisoned = "this map was poisoned by an earlier error";

// Native bytes a map keeps: its samples and room for one cached snapshot of them.
std::size_t map_bytes(std::uint32_t side) {
  // The cast comes first so the product is formed in std::size_t and not in 32 bits. A side of 256
  // gives 2 * 65536 * 4 = 524288 bytes.
  return 2 * static_cast<std::size_t>(side) * side * sizeof(float);
}

// Runs `fn(map)` under the map's lock and returns what it returns; a poisoned map raises. The
// lock is released before anything is raised, so refusals never poison the map.
template <class F>
auto with_map(lua_State* L, const MapHandle& h, F&& fn) {
  // The result is carried out of the locked block in an optional, which cannot hold void. This is
  // why callbacks with nothing to report return true. A callback must not raise a Lua error
  // itself; it returns its failure for the caller to raise.
  std::optional<decltype(fn(std::declval<Map&>()))> out;
  {
    auto map = h.locked();
    if (map) out.emplace(fn(**map));
  }
  if (!out) convert::raise(L, kMapPoisoned);
  return std::move(*out);
}

// As with_map for an operation whose refusal is a MapError.
void map_operation(lua_State* L, const MapHandle& h,
                   const std::function<std::expected<void, detgen::map::MapError>(Map&)>& fn) {
  // `r` is the operation's own result, already outside the lock; a poisoned map has raised inside
  // with_map before this point.
  const auto r = with_map(L, h, fn);
  if (!r) convert::raise(L, r.error().message());
}

float number_arg(lua_State* L, int arg, std::string_view fn) {
  const auto v = convert::to_number(L, arg);
  if (!v) convert::arg_error(L, arg, fn, v.error().text);
  return static_cast<float>(*v);
}

Heightmap& push_heightmap(lua_State* L) { return userdata::push<Heightmap>(L); }

std::uint64_t samples_of(lua_State* L, const MapHandle& h) { return map_samples(L, h); }

int map_side(lua_State* L) {
  const MapHandle& h = userdata::self<MapHandle>(L, "side");
  lua_pushinteger(L, with_map(L, h, [](Map& m) { return m.side; }));
  return 1;
}

int map_scale(lua_State* L) {
  const MapHandle& h = userdata::self<MapHandle>(L, "scale");
  lua_pushinteger(L, with_map(L, h, [](Map& m) { return m.scale; }));
  return 1;
}

constexpr fields::Field kAmplitude = fields::f32("amplitude").otherwise(1.0).mismatch_ignored();

// Options, amplitude and seed are all read and checked before the work is charged and the lock
// taken, so a bad argument leaves the samples as they were.
int map_noise(lua_State* L) {
  const MapHandle& h = userdata::self<MapHandle>(L, "noise");
  refuse_map_change_while_generating(L);
  convert::arg_table(L, 2, "noise");
  const auto options = terrain_read::noise_options(fields::read(L, 2, "noise", terrain_read::kNoiseFields));
  const float amplitude = fields::read_one(L, 2, "noise", kAmplitude).f32();
  const auto seed = convert::seed_in(L, 2, "seed");
  if (!seed) convert::raise(L, seed.error());
  // The octave count is clamped for the price only: 0 octaves pay for 1, and a count above
  // kMaxOctaves pays for kMaxOctaves. The options themselves are passed on unchanged.
  budget::charge_work(
      L, samples_of(L, h) *
             std::uint64_t{std::clamp<std::uint32_t>(options.octaves, 1, detgen::noise::kMaxOctaves)} *
             detgen::density::kNoiseOctaveWork);
  with_map(L, h, [&](Map& m) {
    m.noise(*seed, options, amplitude);
    return true;
  });
  return 0;
}

// Evaluates a density on a flat grid, one sample high, and writes the results straight into the
// map's samples. Without the optional table both y and the seed are 0. The density holds a
// snapshot of any map it reads, so filling a map from a density built on that same map reads the
// earlier samples.
int map_fill(lua_State* L) {
  const MapHandle& h = userdata::self<MapHandle>(L, "fill");
  refuse_map_change_while_generating(L);
  const DensityHandle* d = userdata::test<DensityHandle>(L, 2);
  if (d == nullptr) convert::raise(L, "map:fill wants a density, from game.density");
  float y = 0.0f;
  std::uint64_t seed = 0;
  if (convert::arg_optional_table(L, 3, "fill")) {
    y = fields::read_one(L, 3, "fill", fields::f32("y")).f32();
    const auto s = convert::seed_in(L, 3, "seed");
    if (!s) convert::raise(L, s.error());
    seed = *s;
  }
  {
    // The side is fetched under a lock of its own because charging may raise, and nothing may
    // raise while the map is locked.
    const std::uint64_t side = with_map(L, h, [](Map& m) { return m.side; });
    budget::charge_work(L, d->program->work({side, 1, side, 0.0f, y, 0.0f, 1.0f}));
  }
  const auto r = with_map(L, h, [&](Map& m) {
    // The revision rises first: a failed evaluation still leaves the cached snapshot stale.
    ++m.revision;
    // Neighbouring samples lie `scale` apart in the world: with scale 16 and origin 0, sample 3 of
    // a row is evaluated at x = 48.
    const float step = static_cast<float>(m.scale);
    const detgen::noise::Grid3 grid{
        m.side, 1, m.side, static_cast<float>(m.origin_x), y, static_cast<float>(m.origin_z), step};
    detgen::density::Scratch scratch;
    return d->program->evaluate_with(seed, grid, m.samples, scratch);
  });
  if (!r) convert::raise(L, r.error().message());
  return 0;
}

// A pass of one number over every sample: offset or scale_by.
int map_pass(lua_State* L, const char* name, void (Map::*pass)(float)) {
  // `name` serves both as the method name in errors and as the label for the argument, so it has
  // to match the entry in kMapMethods.
  const MapHandle& h = userdata::self<MapHandle>(L, name);
  refuse_map_change_while_generating(L);
  const float by = number_arg(L, 2, name);
  budget::charge_work(L, samples_of(L, h));
  with_map(L, h, [&](Map& m) {
    (m.*pass)(by);
    return true;
  });
  return 0;
}

int map_offset(lua_State* L) { return map_pass(L, "offset", &Map::offset); }
int map_scale_by(lua_State* L) { return map_pass(L, "scale_by", &Map::scale_by); }

int map_clamp(lua_State* L) {
  const MapHandle& h = userdata::self<MapHandle>(L, "clamp");
  refuse_map_change_while_generating(L);
  const float low = number_arg(L, 2, "clamp");
  const float high = number_arg(L, 3, "clamp");
  budget::charge_work(L, samples_of(L, h));
  // A reversed or NaN bound is refused after the poison check and changes nothing.
  const bool done = with_map(L, h, [&](Map& m) {
    // Written as a negated comparison because any comparison with NaN is false, so a NaN bound is
    // caught along with a reversed pair. Equal bounds pass: low = high = 2 is accepted.
    if (!(low <= high)) return false;
    m.clamp(low, high);
    return true;
  });
  if (!done) {
    convert::raise(L, fmt::format("min > max, or either was NaN. min = {}, max = {}", num::format_number(low),
                                  num::format_number(high)));
  }
  return 0;
}

int map_blur(lua_State* L) {
  const MapHandle& h = userdata::self<MapHandle>(L, "blur");
  refuse_map_change_while_generating(L);
  // The radius is widened to 64 bits in the price below, so a huge value cannot wrap round to a
  // cheap one. A radius of 2 on a map of side 256 is charged 65536 * 2 * 5 = 655360.
  const auto radius = convert::arg_integer<std::uint32_t>(L, 2, "blur");
  // Each sample sums 2r + 1 terms along rows, then again along columns (a radius the map refuses
  // is paid for as what it would do).
  budget::charge_work(L, samples_of(L, h) * 2 * (2 * std::uint64_t{radius} + 1));
  map_operation(L, h, [&](Map& m) { return m.blur(radius); });
  return 0;
}

int map_combine(lua_State* L) {
  const MapHandle& h = userdata::self<MapHandle>(L, "combine");
  refuse_map_change_while_generating(L);
  // The way first, before `other` is looked at.
  const std::string how = convert::arg_text(L, 3, "combine");
  detgen::map::CombineWay way;
  if (how == "add") {
    way = detgen::map::CombineWay::Add;
  } else if (how == "mul") {
    way = detgen::map::CombineWay::Mul;
  } else if (how == "min") {
    way = detgen::map::CombineWay::Min;
  } else if (how == "max") {
    way = detgen::map::CombineWay::Max;
  } else {
    convert::raise(
        L, fmt::format("`{}` is not a way to combine two maps. The list is: add, mul, min, max.", how));
  }
  const MapHandle* other = userdata::test<MapHandle>(L, 2);
  if (other == nullptr) convert::arg_error(L, 2, "combine", convert::mismatch(L, 2, "Ostrel.Map").text);
  // Compares the shared state and not the handles, because two calls of game.map with the same
  // name and shape return different handles to one map.
  if (other->shared == h.shared)
    convert::raise(L, "a map cannot be combined with itself; use scale_by or offset");
  // Never two maps' locks at once: copy the other, release it, then change this one.
  budget::charge_work(L, samples_of(L, *other) + samples_of(L, h));
  const Map copy = with_map(L, *other, [](Map& m) { return m; });
  map_operation(L, h, [&](Map& m) { return m.combine(copy, way); });
  return 0;
}

constexpr fields::Field kColumn[] = {terrain_read::kX, terrain_read::kZ};

// Only reads the map, so unlike the methods that change samples it has no check for running
// generators.
int map_heightmap(lua_State* L) {
  const MapHandle& h = userdata::self<MapHandle>(L, "heightmap");
  convert::arg_table(L, 2, "heightmap");
  const auto got = fields::read(L, 2, "heightmap", kColumn);
  const std::int32_t x = got.integer<std::int32_t>("x");
  const std::int32_t z = got.integer<std::int32_t>("z");
  budget::charge_work(L, 256 * 4 * budget::kFillBlockWork);
  // The heights are copied out before the userdata is pushed, so an allocation error from Lua
  // cannot occur while the map is locked.
  const auto heights = with_map(L, h, [&](Map& m) { return m.heightmap(x, z); });
  push_heightmap(L).heights = heights;
  return 1;
}

int heightmap_len(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(userdata::self<Heightmap>(L, "len").heights.size()));
  return 1;
}

// The map's name (absent, empty or not text: missing) and its lenient numbers.
constexpr fields::Field kGameMapFields[] = {
    fields::text("name").missing("game.map: missing required field `name`").mismatch_refused(),
    fields::integer<std::uint32_t>("side").otherwise(256).mismatch_ignored(),
    fields::integer<std::uint32_t>("scale").otherwise(16).mismatch_ignored(),
    fields::integer<std::int32_t>("origin_x").otherwise(0).mismatch_ignored(),
    fields::integer<std::int32_t>("origin_z").otherwise(0).mismatch_ignored(),
};

// game.map, for the mod in upvalue 1.
int map(lua_State* L) {
  // Fetches or creates. A stored map whose side, scale and origin all match is returned through a
  // new handle with its samples untouched; any difference, or no stored map, leads to a new one.
  // The check for running generators comes after the lookup, so a generator may fetch an existing
  // map by repeating its shape but cannot create or replace one.
  const std::string_view mod_id = upvalue_text(L, 1);
  convert::arg_table(L, 1, "map");
  const auto got = fields::read(L, 1, "map", kGameMapFields);
  const std::uint32_t side = got.integer<std::uint32_t>("side");
  const std::uint32_t scale = got.integer<std::uint32_t>("scale");
  const std::int32_t ox = got.integer<std::int32_t>("origin_x");
  const std::int32_t oz = got.integer<std::int32_t>("origin_z");
  // The mod's id is part of the key, so two mods may use the same map name without sharing a map.
  const std::string key = map_key(mod_id, got.text("name"));

  push_registry_table(L, "ostrel.maps");
  const int maps = lua_gettop(L);
  lua_pushlstring(L, key.data(), key.size());
  lua_rawget(L, maps);
  if (const MapHandle* stored = userdata::test<MapHandle>(L, -1)) {
    // All four numbers count, defaults included: a map made with side 512 and then asked for by
    // name alone is compared with side 256 and does not match.
    const bool same = with_map(L, *stored, [&](Map& m) {
      return m.side == side && m.scale == scale && m.origin_x == ox && m.origin_z == oz;
    });
    if (same) {
      push_map_handle(L, stored->shared);
      return 1;
    }
  }
  lua_pop(L, 1);

  // A new blank map replaces whatever the key held; handles taken before keep the old one.
  refuse_map_change_while_generating(L);
  // Checked before the byte and work charges, so their products are formed only from a side within
  // the limit.
  if (side == 0 || side > detgen::map::kMaxSide) {
    convert::raise(L, detgen::map::MapError{detgen::map::MapErrorKind::SideOutOfRange, side}.message());
  }
  // Taken before Map::create so that the memory is accounted for before it is allocated. If
  // creation then fails, the charge has not been handed to any map.
  auto charge = userdata::NativeCharge::take(L, map_bytes(side));
  budget::charge_work(L, std::uint64_t{side} * side);
  auto made = Map::create(side, scale, ox, oz);
  if (!made) convert::raise(L, made.error().message());
  auto shared = std::make_shared<MapShared>(std::move(*made));
  // The charge belongs to the shared state and not to one handle, so a replaced map stays
  // accounted for as long as an older handle still holds it.
  shared->charge = std::move(charge);
  // Key and value go on the stack in the order lua_rawset takes them, and it pops both. The caller
  // therefore gets a second handle to the same state, and only that last push may move `shared`
  // away.
  lua_pushlstring(L, key.data(), key.size());
  push_map_handle(L, shared);
  lua_rawset(L, maps);
  push_map_handle(L, std::move(shared));
  return 1;
}

constexpr userdata::Method kMapMethods[] = {
    {"side", map_side},       {"scale", map_scale},        {"noise", map_noise}, {"fill", map_fill},
    {"offset", map_offset},   {"scale_by", map_scale_by},  {"clamp", map_clamp}, {"blur", map_blur},
    {"combine", map_combine}, {"heightmap", map_heightmap}};
constexpr userdata::Method kHeightmapMethods[] = {{"len", heightmap_len}};

constexpr fields::Field kChunkAt[] = {terrain_read::kX, terrain_read::kY, terrain_read::kZ};
constexpr fields::Field kHeightShape[] = {
    fields::f32("amplitude").otherwise(6.0).mismatch_ignored(),
    fields::integer<std::int32_t>("base").otherwise(0).mismatch_ignored()};

// game.noise_heightmap: 2D fractal noise over one chunk's columns, truncated toward zero.
int noise_heightmap(lua_State* L) {
  // The first table gives the position and seed, the second the fractal options together with the
  // amplitude and base height. Absent or mistyped amplitude and base fall back to 6 and 0.
  convert::arg_table(L, 1, "noise_heightmap");
  convert::arg_table(L, 2, "noise_heightmap");
  // y is needed, though it changes nothing.
  const auto at = fields::read(L, 1, "noise_heightmap", kChunkAt);
  const auto seed = convert::seed_in(L, 1, "seed");
  if (!seed) convert::raise(L, seed.error());
  const auto options =
      terrain_read::noise_options(fields::read(L, 2, "noise_heightmap", terrain_read::kNoiseFields));
  const auto shape = fields::read(L, 2, "noise_heightmap", kHeightShape);
  // The price is fixed at 256 columns, one chunk, times the octaves clamped as in map_noise.
  budget::charge_work(
      L, 256 * std::uint64_t{std::clamp<std::uint32_t>(options.octaves, 1, detgen::noise::kMaxOctaves)} *
             detgen::density::kNoiseOctaveWork);
  push_heightmap(L).heights =
      detgen::noise::column_heights(*seed, at.integer<std::int32_t>("x"), at.integer<std::int32_t>("z"),
                                    options, shape.f32("amplitude"), shape.integer<std::int32_t>("base"));
  return 1;
}

int flat_heightmap(lua_State* L) {
  const auto height = convert::arg_integer<std::int32_t>(L, 1, "flat_heightmap");
  push_heightmap(L).heights.fill(height);
  return 1;
}

}  // namespace

namespace userdata {
template <>
const TypeInfo& type_of<MapHandle>() {
  static const TypeInfo info{"Ostrel.Map", kMapMethods, destroy_box<MapHandle>, box_alive<MapHandle>};
  return info;
}
template <>
const TypeInfo& type_of<Heightmap>() {
  static const TypeInfo info{"Ostrel.Heightmap", kHeightmapMethods, destroy_box<Heightmap>,
                             box_alive<Heightmap>};
  return info;
}
}  // namespace userdata

// The separator byte keeps the two parts distinct: mod "a" with name "bc" and mod "ab" with name
// "c" would otherwise both give "abc".
std::string map_key(std::string_view mod_id, std::string_view name) {
  std::string key(mod_id);
  key += '\x1f';
  key += name;
  return key;
}

// The map stays locked for as long as the returned guard lives, so callers keep it in a narrow
// scope and let it go before raising.
std::expected<sync::Mutex<Map>::Guard, std::string> MapHandle::locked() const {
  auto g = shared->map.lock();
  if (!g) return std::unexpected(kMapPoisoned);
  return std::move(*g);
}

// Takes the map's lock itself, so it is called before a caller locks the same map and not from
// inside a with_map callback. The side is widened to 64 bits before it is squared.
std::uint64_t map_samples(lua_State* L, const MapHandle& h) {
  const std::uint64_t side = with_map(L, h, [](Map& m) { return m.side; });
  return side * side;
}

// Returns an immutable copy of the map with its lowest and highest sample, reusing the cached copy
// while the revision is unchanged. Every change to the samples must therefore raise the revision,
// or programs compiled later would read old values. The map is locked before the cache, and both
// stay locked to the end, so the copy, its range and its revision agree.
std::expected<MapSnapshot, std::string> MapHandle::snapshot() const {
  auto map = locked();
  if (!map) return std::unexpected(map.error());
  auto cache = shared->cache.lock();
  if (!cache) return std::unexpected("this map's snapshot was poisoned");
  const Map& m = **map;
  // A hit copies only the small snapshot record; the samples are shared through its pointer.
  if (**cache && (**cache)->revision == m.revision) return ***cache;
  // The range starts inverted, at +infinity and -infinity, so the first finite sample replaces
  // both ends. If no sample narrows it, the ends stay infinite and the check below refuses the
  // map.
  float low = std::numeric_limits<float>::infinity();
  float high = -low;
  for (float v : m.samples) {
    low = detgen::fp::min_num(low, v);
    high = detgen::fp::max_num(high, v);
  }
  // One infinite sample is enough to fail here, since it becomes one end of the range even when
  // the others are finite.
  if (!std::isfinite(low) || !std::isfinite(high)) {
    return std::unexpected("a `map` node's map holds no finite values to read");
  }
  // Replacing the cached entry does not disturb programs compiled earlier, which hold the previous
  // copy through their own shared pointer.
  MapSnapshot s{m.revision, std::make_shared<const Map>(m), low, high};
  **cache = s;
  return s;
}

void push_map_handle(lua_State* L, std::shared_ptr<MapShared> shared) {
  userdata::push<MapHandle>(L, MapHandle{std::move(shared)});
}

// Binds the mod's id to the function, which `map` reads back as upvalue 1; each mod's `game` table
// therefore needs its own installation.
void install_map(lua_State* L, std::string_view mod_id, int game_idx) {
  set_function(L, lua_absindex(L, game_idx), "map", map, mod_id);
}

// This and the next function only leave the function on the stack; the caller decides where to
// store it.
void push_noise_heightmap(lua_State* L) { lua_pushcfunction(L, noise_heightmap); }
void push_flat_heightmap(lua_State* L) { lua_pushcfunction(L, flat_heightmap); }

}  // namespace ostrel_core::script::lua_vm
