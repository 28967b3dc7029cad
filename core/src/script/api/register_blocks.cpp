// `game.register_block` and `game.register_item`: the checks of a block's registration table and
// its rule fields, the one material counter both share, and the block readers.
//
// Every check runs before the number is taken: a refused call leaves no id, number, rules or
// texture behind. Numbers run from 2 to kLastMaterial in the order of the calls.

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/num.hpp"
#include "base/text.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/lua_vm/state.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

// Marked noreturn so that the checks below can go straight on to use a value once its refusal has
// been ruled out.
[[noreturn]] void refuse(lua_State* L, std::string_view ctx, std::string_view text) {
  convert::raise(L, fmt::format("{}: {}", ctx, text));
}

// The flags a block's checks look at before anything is read: Lua truth, and whether a model
// or shape is given at all (those two left on the stack).
constexpr fields::Field kBlockLooks[] = {
    fields::boolean("transparent"), fields::boolean("cutout"), fields::boolean("billboard"),
    fields::any("model"),           fields::boolean("sway"),   fields::any("shape"),
    fields::boolean("whole"),
};

// The complete set of accepted keys: a misspelt field is refused instead of being silently
// ignored. A new field needs an entry here as well as its reader, or register_block turns it away.
constexpr std::string_view kBlockKeys[] = {
    "id",     "name",     "description", "textures",    "hardness",  "dominance", "friction", "light_falloff",
    "drops",  "tags",     "sounds",      "light_emit",  "flicker",   "absorbs",   "tint",     "transparent",
    "cutout", "passable", "sway",        "washes_away", "billboard", "whole",     "sweeps",   "shape",
    "model"};

constexpr std::string_view kItemKeys[] = {"id", "name", "texture", "description"};

// A block's or an item's name and description: UTF-8 when given as text (a value of another type
// is passed over, as a block stores neither).
constexpr fields::Field kNamings[] = {
    fields::text("name").utf8().mismatch_ignored(),
    fields::text("description").utf8().mismatch_ignored(),
};

// The numbers of a block, checked one by one in this order after its id.
constexpr fields::Field kBlockNumbers[] = {
    fields::f32("hardness")
        .at_least(0.0)
        .refusal("{ctx}: hardness must be a non-negative number of seconds, got {got}"),
    fields::f32("dominance").above(0.0).refusal("{ctx}: dominance must be a positive number, got {got}"),
    fields::f32("friction")
        .within(0.0, 1.0)
        .refusal("{ctx}: friction is a share of the ordinary grip from 0 (ice with nothing to push "
                 "against) to 1 (the default), got {got}"),
    fields::integer<std::uint8_t>("light_falloff", 0, 15)
        .refusal("{ctx}: light_falloff is levels lost per block, 0..={hi}, got {got}"),
};

constexpr fields::Field kLightEmit = fields::colour("light_emit")
                                         .integer_channels<std::int64_t>(0, 15)
                                         .refusal("{ctx}: {field} must be 0..={hi}, got {got}");

// Both are read before either range is checked.
constexpr fields::Field kFlicker[] = {
    fields::number("depth")
        .shown_as("flicker.depth")
        .within(0.0, 1.0)
        .otherwise(0.3)
        .refusal("{ctx}: flicker.depth must be 0..=1, got {got}"),
    fields::number("rate")
        .shown_as("flicker.rate")
        .within(1.0, 30.0)
        .otherwise(8.0)
        .refusal("{ctx}: flicker.rate must be 1..=30 steps a second, got {got}"),
};

// The id in the mod's namespace; the engine's namespace is kept for the engine's materials.
std::string qualify_material(lua_State* L, std::string_view mod_id, std::string_view id) {
  // The id is qualified before the namespace test, so an error raised by qualify is reported ahead
  // of this one.
  std::string q = qualify(L, mod_id, id);
  if (mod_id == kEngineNamespace) {
    convert::raise(L, fmt::format("mod `{}` may not register into namespace `{}`: it holds the "
                                  "engine's own materials",
                                  mod_id, kEngineNamespace));
  }
  return q;
}

// A string only; absent or another kind is refused alike.
constexpr fields::Field kTextureAll =
    fields::text("all")
        .strict()
        .missing(
            "{ctx}: `textures` must have an `all` key naming a file, e.g. textures = {{ all = "
            "\"white.png\" }}")
        .mismatch_refused();

std::string texture_path(lua_State* L, std::string_view qualified, std::string_view path) {
  auto r = check_mod_path(path);
  if (!r) {
    convert::raise(L, fmt::format("register_block(\"{}\"): texture path `{}` {}. Paths are "
                                  "relative to your mod's own directory.",
                                  qualified, path, r.error()));
  }
  return std::move(*r);
}

// The checked path of `textures` (the table at `t`).
std::string block_texture_path(lua_State* L, int t, std::string_view qualified) {
  // This context carries the qualified name, while register_block's own carries the id as written,
  // so texture messages name the block in full.
  const std::string ctx = fmt::format("register_block(\"{}\")", qualified);
  // Checked before `all` is read, so a table with just per-face keys is told that those are
  // unsupported and not that `all` is missing.
  if (auto k = fields::unknown_key(L, t, {"all"})) {
    refuse(L, ctx,
           fmt::format("unknown texture key `{}`. Only `all` is supported; per-face "
                       "textures are not implemented yet.",
                       *k));
  }
  return texture_path(L, qualified, fields::read_one(L, t, ctx, kTextureAll).text());
}

// Blocks and items are both entered in "ostrel.blocks", so this also refuses an item whose name a
// block holds, and the reverse. The pop of two removes the nil and the table.
void refuse_if_registered(lua_State* L, std::string_view qualified, std::string_view text) {
  push_registry_table(L, "ostrel.blocks");
  push_text(L, qualified);
  if (lua_rawget(L, -2) != LUA_TNIL) convert::raise(L, text);
  lua_pop(L, 2);
}

// Takes the next material number, refusing once none is left.
lua_Integer take_material(lua_State* L, std::string_view ctx) {
  // Reads the counter without moving it; store_material writes the next value. Two calls with no
  // store between them would give the same number, and a call that fails in between uses none up.
  lua_getfield(L, LUA_REGISTRYINDEX, "ostrel.next_material");
  if (!lua_isinteger(L, -1)) {
    convert::raise(L, "the engine's counter \"ostrel.next_material\" cannot be read");
  }
  const lua_Integer n = lua_tointeger(L, -1);
  lua_pop(L, 1);
  // kLastMaterial itself is still handed out. Storing it leaves the counter one higher, and that
  // is the value refused here on the next call.
  if (n < 2 || n > kLastMaterial) {
    refuse(L, ctx,
           fmt::format("every material number from 2 to {} is taken; no further block or "
                       "item can be registered",
                       kLastMaterial));
  }
  return n;
}

// Writes the name's number and moves the counter on together: the first registration stores 2
// under its name and leaves 3 in the counter. Both have to happen for each number handed out, or
// the next block would share it.
void store_material(lua_State* L, std::string_view qualified, lua_Integer n) {
  push_registry_table(L, "ostrel.blocks");
  push_text(L, qualified);
  lua_pushinteger(L, n);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  lua_pushinteger(L, n + 1);
  lua_setfield(L, LUA_REGISTRYINDEX, "ostrel.next_material");
}

// The mod id is kept beside the path because the path is relative to that mod's own directory and
// says nothing by itself.
void store_texture(lua_State* L, std::string_view qualified, std::string_view mod_id, std::string_view path) {
  push_registry_table(L, "ostrel.block_textures");
  push_text(L, qualified);
  lua_createtable(L, 0, 2);
  push_text(L, mod_id);
  lua_setfield(L, -2, "mod");
  push_text(L, path);
  lua_setfield(L, -2, "path");
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// ---- Rule fields ----------------------------------------------------------------------------

void set_rule_number(lua_State* L, int rules, const char* key, double v) {
  // The value is pushed before `rules` is used, so `rules` has to be an absolute index; a relative
  // one would point one entry off. The same holds for the two setters below.
  lua_pushnumber(L, v);
  lua_setfield(L, rules, key);
}

void set_rule_bool(lua_State* L, int rules, const char* key, bool v) {
  lua_pushboolean(L, v ? 1 : 0);
  lua_setfield(L, rules, key);
}

void set_rule_text(lua_State* L, int rules, const char* key, std::string_view v) {
  push_text(L, v);
  lua_setfield(L, rules, key);
}

// Stores a step sound if there is one, qualified by the mod's namespace; a `sounds` table without
// `step` leaves the rules untouched. The last pop removes the `sounds` table that read_one left on
// the stack.
void copy_sounds(lua_State* L, std::string_view mod_id, std::string_view ctx, int table, int rules) {
  const auto sounds = fields::read_one(L, table, ctx, fields::table("sounds"));
  if (!sounds.given()) return;
  const auto step =
      fields::read_one(L, sounds.table(), ctx, fields::text("step").shown_as("sounds.step").utf8());
  if (step.given()) set_rule_text(L, rules, "step_sound", convert::named_block(mod_id, step.text()));
  lua_pop(L, 1);
}

constexpr fields::Field kLightTables[] = {fields::table("light_emit"), fields::table("flicker")};

// Up to two source tables stay on the stack while the copies are built, so the starting height is
// noted and restored on both normal ways out. `flicker` by itself is an error, and neither table
// given means no light rule at all.
void copy_light_emit(lua_State* L, std::string_view ctx, int table, int rules) {
  const int top = lua_gettop(L);
  const auto tables = fields::read(L, table, ctx, kLightTables);
  const bool flicker = tables.given("flicker");
  if (!tables.given("light_emit")) {
    if (flicker) refuse(L, ctx, "`flicker` needs `light_emit`; there is no light to flicker");
    lua_settop(L, top);
    return;
  }
  const int flicker_idx = tables.table("flicker");
  // Only the channels given are stored; the reader takes 0 for the others.
  const auto channels = fields::read_channels(L, tables.table("light_emit"), ctx, kLightEmit);
  lua_newtable(L);
  const int out = lua_gettop(L);
  constexpr const char* kChannels[] = {"r", "g", "b"};
  for (std::size_t i = 0; i < 3; ++i) {
    // `light_emit = { r = 15 }` therefore stores a table with just `r`, and `{}` stores an empty
    // table, which still differs from no rule.
    if (!channels.given[i]) continue;
    lua_pushinteger(L, channels.whole(i));
    lua_setfield(L, out, kChannels[i]);
  }
  lua_setfield(L, rules, "light_emit");
  if (flicker) {
    // An empty `flicker` table is accepted and stored with its defaults, depth 0.3 and rate 8.
    const auto got = fields::read(L, flicker_idx, ctx, kFlicker, /*types_first=*/true);
    lua_createtable(L, 0, 2);
    set_rule_number(L, lua_gettop(L), "depth", got.number("depth"));
    set_rule_number(L, lua_gettop(L), "rate", got.number("rate"));
    lua_setfield(L, rules, "flicker");
  }
  lua_settop(L, top);
}

// The flags stored as given: each only when the block gives it.
constexpr fields::Field kBlockFlags[] = {
    fields::boolean("transparent"), fields::boolean("cutout"),      fields::boolean("passable"),
    fields::boolean("sway"),        fields::boolean("washes_away"), fields::any("billboard"),
};

void copy_block_flags(lua_State* L, int table, int rules) {
  const auto flags = fields::read(L, table, "register_block", kBlockFlags);
  for (const auto& flag : kBlockFlags) {
    // `billboard` is declared as any kind in the same list and is skipped here, since it may also
    // be text. The others are stored even when given as false, so the rules can tell an explicit
    // false from an absent flag.
    if (flag.kind != fields::Kind::Boolean || !flags.given(flag.name)) continue;
    set_rule_bool(L, rules, std::string(flag.name).c_str(), flags.boolean(flag.name));
  }
  // true, false or "cross": a field of two kinds, read again as the one it is.
  const int t = flags.type("billboard");
  const int at = flags.table("billboard");
  // The value is still on the stack at `at` and is read a second time there with its real type.
  // Numbers, tables and other kinds reach the refusal at the end of the chain.
  if (t == LUA_TBOOLEAN) {
    set_rule_bool(L, rules, "billboard",
                  fields::read_value(L, at, "register_block", fields::boolean("billboard")).boolean());
  } else if (t == LUA_TSTRING) {
    const std::string v = fields::read_value(L, at, "register_block", fields::text("billboard")).text();
    if (v != "cross") {
      convert::raise(L, fmt::format("register_block: `billboard` is true, false or \"cross\", "
                                    "not \"{}\"",
                                    v));
    }
    set_rule_text(L, rules, "billboard", "cross");
  } else if (t != LUA_TNIL) {
    convert::raise(L, fmt::format("register_block: `billboard` is true, false or \"cross\", not {}",
                                  convert::a_type_name(L, at)));
  }
  // The pass left the billboard value on the stack only if there was one, so the pop depends on
  // the same condition.
  if (flags.given("billboard")) lua_pop(L, 1);
}

// The characters of `s` (a malformed byte counts as one character of its own).
std::vector<std::pair<std::uint32_t, std::string_view>> characters(std::string_view s) {
  std::vector<std::pair<std::uint32_t, std::string_view>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    // The mask strips the length bits from the lead byte, and each following byte adds six bits.
    // For the bytes C3 A9: len is 2, C3 & 1F is 3, and 3 << 6 | 29 gives E9.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      // On a broken sequence the lead byte alone is taken and the loop moves on by one, so the
      // bytes after it are looked at again as starts of their own. A sequence cut off by the end
      // of the text is treated alike, through the length test above.
      if ((b & 0xC0) != 0x80) {
        len = 1;
        cp = c;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    out.emplace_back(cp, s.substr(i, len));
    i += len;
  }
  return out;
}

constexpr fields::Field kShape = fields::table("shape").mismatch_refused(
    "{ctx}: `shape` is a table of three strings, one layer of nine cells each, bottom first");
constexpr fields::Field kShapeLayer = fields::text("shape");

// The cell mask of the block table's `shape`, which is given.
std::uint32_t shape_mask(lua_State* L, int table, std::string_view ctx) {
  // Reads the layers from element 1 up to the first nil. Each is probed first for presence, then
  // read as text; the probe's value is popped at once so that the stack does not grow with the
  // loop.
  const int shape = fields::read_one(L, table, ctx, kShape).table();
  std::uint32_t mask = 0;
  lua_Integer layers = 0;
  for (lua_Integer i = 1;; ++i) {
    if (!fields::read_one(L, shape, ctx, fields::any("shape").at(i)).given()) break;
    lua_pop(L, 1);
    // A fourth layer is refused before its text is read, which also bounds the loop and keeps the
    // bit positions below 27.
    if (i > 3) refuse(L, ctx, "`shape` has more than three layers; a block is three cells tall");
    const std::string layer = fields::read_one(L, shape, ctx, kShapeLayer.at(i)).text();
    std::vector<std::pair<std::uint32_t, std::string_view>> cells;
    for (const auto& c : characters(layer)) {
      // Dropping white space lets a layer be laid out in rows: "### #.# ###" counts as nine cells.
      if (!text::is_space(c.first)) cells.push_back(c);  // white space is dropped
    }
    if (cells.size() != 9) {
      refuse(L, ctx, fmt::format("`shape` layer {} has {} cells, not nine", i, cells.size()));
    }
    for (std::uint32_t k = 0; k < 9; ++k) {
      if (cells[k].second == "#") {
        // The bit is position in the row, plus 3 for each layer, plus 9 for each row. In the
        // second layer, cell k = 5 is at 2 in row 1, so its bit is 2 + 3 + 9 = 14. The last cell
        // of the top layer gives 2 + 6 + 18 = 26, so the mask fits in 27 bits.
        mask |= 1u << ((k % 3) + 3 * static_cast<std::uint32_t>(i - 1) + 9 * (k / 3));
      } else if (cells[k].second != ".") {
        refuse(L, ctx, fmt::format("`shape` cells are `#` or `.`, not `{}`", cells[k].second));
      }
    }
    layers = i;
  }
  // The loop stops at the first nil, so this catches an empty table, a short one and one with a
  // gap: layers 1 and 3 without 2 count as one.
  if (layers < 3) refuse(L, ctx, fmt::format("`shape` has {} layers, not three (bottom first)", layers));
  if (mask == 0) refuse(L, ctx, "`shape` occupies no cell; a block of nothing is air");
  lua_pop(L, 1);
  return mask;
}

constexpr fields::Field kWhole[] = {
    fields::text("model").strict().mismatch_refused("{ctx}: `model` is a model id (a string), not {a_type}"),
    fields::boolean("whole"),
    fields::boolean("sweeps"),
    fields::any("shape"),
};

// Works out whether the block is whole and stores what depends on it. It relies on register_block
// having refused a `shape` without `whole` or `model`, and does not test that again.
void copy_whole(lua_State* L, std::string_view mod_id, std::string_view ctx, int table, int rules) {
  const int top = lua_gettop(L);
  const auto got = fields::read(L, table, ctx, kWhole);
  // Drops the `model` and `shape` values the pass left behind; `got` is still used below, and
  // shape_mask fetches the shape afresh from the table.
  lua_settop(L, top);
  std::optional<std::string> model;
  if (got.given("model")) {
    if (got.text("model").empty()) refuse(L, ctx, "`model` names a registered model; it is empty");
    fields::require_utf8(L, got.text("model"), ctx, "model");
    model = convert::named_block(mod_id, got.text("model"));
  }
  // A model implies whole, even next to an explicit `whole = false`. Unlike the flags in
  // copy_block_flags, the result is written for each block, false included.
  const bool whole = model.has_value() || got.boolean("whole");
  set_rule_bool(L, rules, "whole", whole);
  if (got.given("sweeps")) {
    // The test is on presence, so `sweeps = false` on a block that is not whole is refused too.
    if (!whole) refuse(L, ctx, "`sweeps` is for a `whole` block (Sub-Node Contract §7.6)");
    set_rule_bool(L, rules, "sweeps", got.boolean("sweeps"));
  }
  if (model) set_rule_text(L, rules, "model", *model);
  if (got.given("shape")) {
    lua_pushinteger(L, shape_mask(L, table, ctx));
    lua_setfield(L, rules, "shape");
  }
}

constexpr fields::Field kAbsorbs[] = {
    fields::integer<std::uint32_t>("rate").shown_as("absorbs.rate"),
    fields::text("becomes").shown_as("absorbs.becomes"),
    fields::text("fluid").shown_as("absorbs.fluid"),
};

void block_absorbs(lua_State* L, std::string_view mod_id, std::string_view ctx, int table, int rules) {
  const auto given = fields::read_one(L, table, ctx, fields::table("absorbs"));
  if (!given.given()) return;
  const int absorbs = given.table();
  lua_pushnil(L);
  // The value is popped before the key is read, which leaves the key on top, where lua_next
  // expects it on the next round.
  while (lua_next(L, absorbs) != 0) {
    lua_pop(L, 1);
    // Read from a copy: a number key is not turned into text in place.
    const std::string key = fields::read_value(L, -1, ctx, fields::text("absorbs")).text();
    if (key != "rate" && key != "becomes" && key != "fluid") {
      refuse(L, ctx, fmt::format("unknown absorbs field `{}`", key));
    }
  }
  const auto rate_field = fields::read_one(L, absorbs, ctx, kAbsorbs[0]);
  // A missing rate is taken as 0 and so meets the same range refusal as a written zero; there is
  // no default rate.
  const std::uint32_t rate = rate_field.given() ? rate_field.integer<std::uint32_t>() : 0;
  if (rate < 1 || rate > 27) {
    refuse(L, ctx,
           fmt::format("absorbs.rate must be 1..={}, got {}. It is how many of a block's "
                       "27 cells this drinks per fluid tick; zero is a block that does not "
                       "absorb, which is what leaving `absorbs` out says.",
                       27, rate));
  }
  lua_newtable(L);
  const int out = lua_gettop(L);
  lua_pushinteger(L, rate);
  lua_setfield(L, out, "rate");
  // Both names are optional. Each is qualified by the mod's namespace when given and left out of
  // the stored table otherwise.
  for (const auto& field : {kAbsorbs[1], kAbsorbs[2]}) {
    const auto v = fields::read_one(L, absorbs, ctx, field);
    if (v.given())
      set_rule_text(L, out, std::string(field.name).c_str(), convert::named_block(mod_id, v.text()));
  }
  // This consumes the new table, so the pop that follows removes the script's `absorbs` table
  // beneath it.
  lua_setfield(L, rules, "absorbs");
  lua_pop(L, 1);
}

// `drops` (the table at `drops`): keys by the reference rule, units as unsigned 32-bit. Two keys
// naming the same block are refused, so the result never depends on the table's order.
void copy_drops(lua_State* L, std::string_view mod_id, std::string_view ctx, int drops, int rules) {
  // Builds a fresh table with qualified names, so the stored rules do not share the table the
  // script passed in. `written` remembers how each name was spelled, for the message when two
  // spellings meet.
  lua_newtable(L);
  const int out = lua_gettop(L);
  std::map<std::string, std::string> written;  // qualified -> the key as written
  lua_pushnil(L);
  while (lua_next(L, drops) != 0) {
    const auto units =
        fields::read_value(L, -1, ctx, fields::integer<std::uint32_t>("drops")).integer<std::uint32_t>();
    lua_pop(L, 1);
    // Read from a copy: a number key is not turned into text in place.
    const std::string key = fields::read_value(L, -1, ctx, fields::text("drops")).text();
    std::string block = convert::named_block(mod_id, key);
    // emplace leaves an existing entry alone and returns it, so `it->second` is the earlier
    // spelling. The message then puts the two in sorted order, because lua_next promises no order
    // and the text would otherwise vary between runs.
    auto [it, fresh] = written.emplace(block, key);
    if (!fresh) {
      refuse(L, ctx,
             fmt::format("drops keys `{}` and `{}` both name `{}`; name each block once",
                         std::min(it->second, key), std::max(it->second, key), block));
    }
    push_text(L, block);
    lua_pushinteger(L, units);
    lua_rawset(L, out);
  }
  lua_setfield(L, rules, "drops");
}

void copy_tags(lua_State* L, std::string_view ctx, int table, int rules) {
  const auto given = fields::read_one(L, table, ctx, fields::table("tags"));
  if (!given.given()) return;
  const int tags = given.table();
  lua_newtable(L);
  // Copies the list up to its first nil, so tags after a gap are left out. An empty list stores an
  // empty table, while an absent one stores nothing.
  for (lua_Integer i = 1;; ++i) {
    const auto tag = fields::read_one(L, tags, ctx, fields::text("tags").at(i).utf8());
    if (!tag.given()) break;
    push_text(L, tag.text());
    lua_rawseti(L, -2, i);
  }
  lua_setfield(L, rules, "tags");
  lua_pop(L, 1);
}

// Upvalue 1: the mod id.
int register_block(lua_State* L) {
  const auto mod_id = upvalue_text(L, 1);
  arg_table(L, "register_block");
  // Drops extra arguments, so the block's table is both at index 1 and on top. The fixed index 1
  // used throughout the function depends on this.
  lua_settop(L, 1);
  refuse_if_frozen(L, mod_id);
  const std::string id = required_id(L, 1, "register_block");
  const std::string ctx = fmt::format("register_block(\"{}\")", id);
  if (auto k = fields::unknown_key(L, 1, kBlockKeys)) refuse(L, ctx, fmt::format("unknown field `{}`", *k));
  (void)fields::read(L, 1, ctx, kNamings);

  const auto looks = fields::read(L, 1, ctx, kBlockLooks);
  lua_settop(L, 1);
  const bool transparent = looks.boolean("transparent");
  const bool cutout = looks.boolean("cutout");
  // Read by Lua truth here, so `billboard = "cross"` counts as true in these checks;
  // copy_block_flags later looks at the text itself.
  const bool billboard = looks.boolean("billboard");
  const bool has_model = looks.given("model");
  if (transparent && cutout) {
    refuse(L, ctx,
           "`transparent` is see-through everywhere and `cutout` is see-through in "
           "places; a block is one or the other");
  }
  if (billboard && (transparent || cutout)) {
    refuse(L, ctx,
           fmt::format("a `billboard` is drawn as a sprite and has no faces for `{}` to "
                       "apply to; declare the billboard alone (it alpha-tests already)",
                       transparent ? "transparent" : "cutout"));
  }
  // Only the presence of `model` is known at this point; copy_whole checks that it is a non-empty
  // string.
  if (has_model) {
    const bool sway = looks.boolean("sway");
    if (transparent || cutout || sway) {
      refuse(L, ctx,
             fmt::format("a block with a `model` is drawn as the model and has no faces "
                         "for `{}` to apply to",
                         transparent ? "transparent"
                         : cutout    ? "cutout"
                                     : "sway"));
    }
    if (billboard) refuse(L, ctx, "a block is drawn as a `model` or as a `billboard`, not both");
  }
  // `whole` is read by truth, so `whole = false` with a `shape` is refused like a missing one.
  if (looks.given("shape") && !has_model && !looks.boolean("whole")) {
    refuse(L, ctx,
           "`shape` needs `whole = true` (or a `model`, which implies it): a shape a "
           "chisel could take apart is a cut, and a cut is carried, not registered");
  }

  const std::string qualified = qualify_material(L, mod_id, id);
  // The path is held here until the number has been taken; writing it now would leave a texture
  // behind if a later check failed.
  std::optional<std::string> texture;
  if (const auto textures = fields::read_one(L, 1, ctx, fields::table("textures")); textures.given()) {
    texture = block_texture_path(L, textures.table(), qualified);
    lua_pop(L, 1);
  }
  refuse_if_registered(L, qualified, fmt::format("block `{}` is already registered", qualified));

  const auto numbers = fields::read(L, 1, ctx, kBlockNumbers);
  // Fetched before the rules table is created so that it lies beneath it. A wrong type for `drops`
  // is thus reported before any of the rule copying starts.
  const auto drops = fields::read_one(L, 1, ctx, fields::table("drops"));  // left on the stack

  lua_newtable(L);
  // The rules table lands at index 2, or at 3 when `drops` is on the stack below it. The helpers
  // that follow take this absolute index and leave the table in place.
  const int rules = lua_gettop(L);
  if (numbers.given("friction")) set_rule_number(L, rules, "friction", numbers.f32("friction"));
  if (numbers.given("light_falloff")) {
    lua_pushinteger(L, numbers.integer<std::uint8_t>("light_falloff"));
    lua_setfield(L, rules, "light_falloff");
  }
  copy_sounds(L, mod_id, ctx, 1, rules);
  if (numbers.given("hardness")) set_rule_number(L, rules, "hardness", numbers.f32("hardness"));
  if (numbers.given("dominance")) set_rule_number(L, rules, "dominance", numbers.f32("dominance"));
  copy_light_emit(L, ctx, 1, rules);
  copy_block_flags(L, 1, rules);
  copy_whole(L, mod_id, ctx, 1, rules);
  block_absorbs(L, mod_id, ctx, 1, rules);
  if (drops.given()) copy_drops(L, mod_id, ctx, drops.table(), rules);
  copy_tags(L, ctx, 1, rules);
  // Stored as given; the rules reader reads its numbers.
  if (fields::read_one(L, 1, ctx, fields::any("tint")).given()) lua_setfield(L, rules, "tint");

  // Every check has passed: take the number and write.
  const lua_Integer n = take_material(L, ctx);
  store_material(L, qualified, n);
  push_registry_table(L, "ostrel.block_rules");
  push_text(L, qualified);
  lua_pushvalue(L, rules);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  if (texture) store_texture(L, qualified, mod_id, *texture);
  lua_pushinteger(L, n);
  return 1;
}

// Upvalue 1: the mod id.
int register_item(lua_State* L) {
  const auto mod_id = upvalue_text(L, 1);
  arg_table(L, "register_item");
  lua_settop(L, 1);
  refuse_if_frozen(L, mod_id);
  const std::string id = required_id(L, 1, "register_item");
  const std::string ctx = fmt::format("register_item(\"{}\")", id);
  if (auto k = fields::unknown_key(L, 1, kItemKeys)) {
    refuse(L, ctx,
           fmt::format("unknown field `{}`. An item is not a block: it has no hardness, "
                       "no drops and no light, because it is never in the world.",
                       *k));
  }
  (void)fields::read(L, 1, ctx, kNamings);
  const std::string qualified = qualify_material(L, mod_id, id);
  const std::string qctx = fmt::format("register_item(\"{}\")", qualified);
  // Here `texture` is a path given directly as text, not a table with an `all` key as for a block;
  // it goes through the same path check.
  std::optional<std::string> texture;
  if (const auto given = fields::read_one(L, 1, qctx, fields::text("texture")); given.given()) {
    texture = texture_path(L, qualified, given.text());
  }
  refuse_if_registered(L, qualified, fmt::format("`{}` is already registered", qualified));
  const std::optional<std::string> name = fields::read_one(L, 1, qctx, fields::text("name")).text_if();

  const lua_Integer n = take_material(L, ctx);
  store_material(L, qualified, n);
  push_registry_table(L, "ostrel.items");
  push_text(L, qualified);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  if (texture) store_texture(L, qualified, mod_id, *texture);
  // The display name is kept in "ostrel.block_rules", so an item without a name gets no entry
  // there.
  if (name) {
    push_registry_table(L, "ostrel.block_rules");
    push_text(L, qualified);
    // Uses the entry already there or creates one: the nil is popped, and the new table is stored
    // through a copy so that the original stays on top. Either way the stack ends as registry
    // table, then entry, which the final pop of two relies on.
    if (lua_rawget(L, -2) != LUA_TTABLE) {
      lua_pop(L, 1);
      lua_newtable(L);
      push_text(L, qualified);
      lua_pushvalue(L, -2);
      lua_rawset(L, -4);
    }
    set_rule_text(L, lua_gettop(L), "name", *name);
    lua_pop(L, 2);
  }
  lua_pushinteger(L, n);
  return 1;
}

}  // namespace

// Binds the mod id to both functions, which read it back as their first upvalue. Each call
// therefore makes functions that register into that one mod's namespace, whatever the script
// passes.
void set_block_functions(lua_State* L, std::string_view mod_id, int game) {
  set_function(L, game, "register_block", register_block, mod_id);
  set_function(L, game, "register_item", register_item, mod_id);
}

}  // namespace ostrel_core::script::lua_vm
