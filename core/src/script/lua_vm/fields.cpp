#include "script/lua_vm/fields.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/num.hpp"

namespace ostrel_core::script::fields {

using detail::Slot;

namespace {

// What a field's type is called in a conversion error for an absent required value.
std::string_view wanted(Kind kind) {
  switch (kind) {
    case Kind::Text:
    case Kind::Player:
      return "string";
    case Kind::Number:
    case Kind::F32:
      return "number";
    case Kind::Integer:
    case Kind::Whole:
    case Kind::Bits:
    case Kind::Material:
      return "integer";
    case Kind::Boolean:
      return "boolean";
    case Kind::Table:
    case Kind::Colour:
    case Kind::Point:
      return "table";
    case Kind::Userdata:
      return "userdata";
    case Kind::Any:
      break;
  }
  return "value";
}

// What a refusal names: the field, or one of its channels.
struct Where {
  const Field* f;
  int axis = -1;  // a channel's position in f->axes; -1 for the field itself
};

// The field's name as refusals show it; made only when one is raised.
std::string label(const Where& w) {
  const Field& f = *w.f;
  std::string base;
  if (!f.label.empty()) {
    base = f.label;
  } else if (f.index != 0) {
    base = fmt::format("{}[{}]", f.name, f.index);
  } else {
    base = f.name;
  }
  if (w.axis < 0) return base;
  const std::string_view axis = f.axes[static_cast<std::size_t>(w.axis)];
  return base.empty() ? std::string(axis) : fmt::format("{}.{}", base, axis);
}

// The kind whose range a value is checked against: a channel's kind for a channel.
Kind range_kind(const Where& w) { return w.axis >= 0 ? w.f->channel : w.f->kind; }

std::string end_text(const Where& w, bool low) {
  const Field& f = *w.f;
  switch (range_kind(w)) {
    case Kind::Integer:
    case Kind::Whole:
      return fmt::format("{}", low ? f.ilo : f.ihi);
    default:
      return num::format_number(low ? f.lo : f.hi);
  }
}

// What a refusal shows of the value: {got}, {why} (the conversion error, if any) and {type}.
struct Shown {
  std::string_view got;
  std::string_view why;
  std::string_view type;
};

// `missing`: the field itself is absent or of the wrong type, and its missing text (when it has
// one) is the refusal.
[[noreturn]] void refuse(lua_State* L, const Where& w, std::string_view ctx, const Shown& shown,
                         bool missing = false) {
  const Field& f = *w.f;
  std::string_view pattern = missing && !f.missing_text.empty() ? f.missing_text : f.refusal_text;
  if (pattern.empty()) pattern = "{ctx}: `{field}` must be {lo}..={hi}, got {got}";
  convert::raise(
      L, fmt::format(fmt::runtime(pattern), fmt::arg("ctx", ctx), fmt::arg("field", label(w)),
                     fmt::arg("got", shown.got), fmt::arg("why", shown.why), fmt::arg("type", shown.type),
                     fmt::arg("a_type", convert::with_article(shown.type)), fmt::arg("lo", end_text(w, true)),
                     fmt::arg("hi", end_text(w, false)), fmt::arg("index", f.index)));
}

// A value of the wrong type on top of the stack: raises, or answers that it reads as absent.
bool mismatched(lua_State* L, const Where& w, std::string_view ctx, const convert::ConvertError& why) {
  switch (w.axis >= 0 ? w.f->channel_mismatch : w.f->mismatch) {
    case Mismatch::Convert:
      field_error(L, ctx, label(w), why);
    case Mismatch::Refuse:
      refuse(L, w, ctx, Shown{value_text(L, -1), why.text, convert::type_name(L, -1)}, w.axis < 0);
    case Mismatch::Ignore:
      break;
  }
  return false;
}

// The conversion error of the nil on top of the stack, read as `kind`.
convert::ConvertError nil_error(lua_State* L, const Field& f, Kind kind) {
  if (kind == Kind::Bits) {
    return convert::ConvertError{convert::bits_from_lua(L, -1, f.noun).error()};
  }
  return convert::mismatch(L, -1, wanted(kind));
}

bool in_range(const Field& f, double v) {
  if (!f.bounded) return true;
  if (std::isnan(v)) return false;
  const bool above_lo = f.lo_open ? v > f.lo : v >= f.lo;
  const bool below_hi = f.hi_open ? v < f.hi : v <= f.hi;
  return above_lo && below_hi;
}

bool in_whole_range(const Where& w, std::int64_t v) {
  const Field& f = *w.f;
  if (!f.bounded) return true;
  if (range_kind(w) == Kind::Integer && !f.type_signed) {
    // An unsigned value keeps its bits; the range of an unsigned field is not negative.
    const auto u = static_cast<std::uint64_t>(v);
    return u >= static_cast<std::uint64_t>(f.ilo) && u <= static_cast<std::uint64_t>(f.ihi);
  }
  return v >= f.ilo && v <= f.ihi;
}

std::string whole_text(const Field& f, Kind kind, std::int64_t v) {
  if (kind == Kind::Integer && !f.type_signed) {
    return fmt::format("{}", static_cast<std::uint64_t>(v));
  }
  return fmt::format("{}", v);
}

// Whether the value on top of the stack is of the Lua type `kind` strictly takes.
bool strictly_typed(lua_State* L, Kind kind) {
  const int type = lua_type(L, -1);
  switch (kind) {
    case Kind::Text:
    case Kind::Player:
      return type == LUA_TSTRING;
    case Kind::Boolean:
      return type == LUA_TBOOLEAN;
    default:
      return type == LUA_TNUMBER;
  }
}

// A value converted, with what its refusal would show, before its range is checked.
struct Converted {
  bool given = false;
  std::string_view type_name;  // the value's Lua type, as refusals show it
  int type = 0;                // Whole: the Lua type given
  std::string text;
  double number = 0.0;
  std::int64_t whole = 0;
  bool is_integer = false;    // Number: a Lua integer, exactly in `whole`
  bool ok = true;             // Whole: a whole number at all; Player: a player's id
  bool numeric_text = false;  // Whole: a text that reads as a number, in `number`
};

// Converts the value on top of the stack as `kind` (Text, Number, F32, Integer, Whole, Bits or
// Player). Answers not given when a mismatch reads as absent.
Converted convert_value(lua_State* L, const Where& w, Kind kind, std::string_view ctx) {
  const Field& f = *w.f;
  Converted c;
  c.given = true;
  c.type_name = convert::type_name(L, -1);
  if (f.strict_type && !strictly_typed(L, kind)) {
    c.given = mismatched(L, w, ctx, convert::mismatch(L, -1, wanted(kind)));
    return c;
  }
  switch (kind) {
    case Kind::Text:
    case Kind::Player: {
      auto v = f.utf8_only && kind == Kind::Text ? convert::to_utf8(L, -1) : convert::to_text(L, -1);
      if (!v) {
        // A text that is not UTF-8 is of the right type: never read as absent.
        if (v.error().text == convert::kNotUtf8 && f.mismatch == Mismatch::Ignore) {
          field_error(L, ctx, label(w), v.error());
        }
        c.given = mismatched(L, w, ctx, v.error());
        return c;
      }
      if (kind == Kind::Player) c.ok = identity::PlayerUuid::from_hex(*v).has_value();
      c.text = std::move(*v);
      return c;
    }
    case Kind::Number:
    case Kind::F32: {
      auto v = convert::to_number(L, -1);
      if (!v) {
        c.given = mismatched(L, w, ctx, v.error());
        return c;
      }
      if (kind == Kind::F32) {
        c.number = to_f32(*v);
      } else {
        c.number = *v;
        if (lua_isinteger(L, -1)) {
          c.is_integer = true;
          c.whole = lua_tointeger(L, -1);
        }
      }
      return c;
    }
    case Kind::Material:
      // A block's full id: its number (an id no block has is refused by the lookup). A text
      // that reads as a number is a number.
      if (lua_type(L, -1) == LUA_TSTRING && !convert::to_number(L, -1)) {
        c.whole = convert::material_of(L, -1);
        return c;
      }
      [[fallthrough]];
    case Kind::Integer: {
      if (f.exact && lua_type(L, -1) != LUA_TNIL && !lua_isinteger(L, -1)) {
        const auto n = convert::to_number(L, -1);
        if (n && std::trunc(*n) != *n) {
          c.given = mismatched(
              L, w, ctx,
              convert::ConvertError{fmt::format("expected integer, got {}", num::format_number(*n))});
          return c;
        }
      }
      std::expected<std::int64_t, convert::ConvertError> v;
      const auto want = convert::detail::integer_name(f.type_signed, f.type_bits);
      if (!f.type_signed && f.type_bits == 64) {
        auto u = convert::detail::to_whole_unsigned(L, -1, std::numeric_limits<std::uint64_t>::max(), want);
        if (u) {
          v = static_cast<std::int64_t>(*u);
        } else {
          v = std::unexpected(u.error());
        }
      } else {
        const std::int64_t hi = f.type_bits == 64
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : (std::int64_t{1} << (f.type_bits - (f.type_signed ? 1 : 0))) - 1;
        const std::int64_t lo = f.type_signed ? -hi - 1 : 0;
        v = convert::detail::to_whole(L, -1, lo, hi, want);
      }
      if (!v) {
        c.given = mismatched(L, w, ctx, v.error());
        return c;
      }
      c.whole = *v;
      return c;
    }
    case Kind::Whole: {
      if (lua_type(L, -1) != LUA_TNUMBER && lua_type(L, -1) != LUA_TSTRING) {
        c.given = mismatched(L, w, ctx, convert::mismatch(L, -1, "integer"));
        return c;
      }
      c.type = lua_type(L, -1);
      c.is_integer = lua_isinteger(L, -1) != 0;
      if (c.type == LUA_TNUMBER) {
        c.number = lua_tonumber(L, -1);
      } else if (auto n = convert::to_number(L, -1)) {
        c.number = *n;
        c.numeric_text = true;
      }
      const auto v = convert::whole_number(L, -1);
      c.ok = v.has_value();
      c.whole = v.value_or(0);
      return c;
    }
    case Kind::Bits: {
      auto v = convert::bits_from_lua(L, -1, f.noun);
      if (!v) {
        c.given = mismatched(L, w, ctx, convert::ConvertError{std::move(v.error())});
        return c;
      }
      c.whole = static_cast<std::int64_t>(*v);
      return c;
    }
    default:
      return c;
  }
}

// What a refusal of the converted value shows as {got}; made only when one is raised.
std::string got_text(const Where& w, Kind kind, const Converted& c) {
  switch (kind) {
    case Kind::Player:
      return convert::valid_utf8(c.text);
    case Kind::Number:
      return c.is_integer ? fmt::format("{}", c.whole) : num::format_number(c.number);
    case Kind::F32:
      return num::format_number(static_cast<float>(c.number));
    case Kind::Integer:
    case Kind::Material:
      return whole_text(*w.f, Kind::Integer, c.whole);
    case Kind::Whole:
      // A number, or a text that reads as one, as the number it is; other text by its type.
      if (c.type == LUA_TSTRING && !c.numeric_text) return "string";
      if (c.is_integer || (c.ok && c.type == LUA_TSTRING)) return fmt::format("{}", c.whole);
      return num::format_number(c.number);
    default:
      return c.text;
  }
}

// Raises when the converted value is outside the field's range or choices.
void check_range(lua_State* L, const Where& w, Kind kind, std::string_view ctx, const Converted& c) {
  if (!c.given) return;
  const Field& f = *w.f;
  switch (kind) {
    case Kind::Text:
      if (!f.choices.empty()) {
        bool known = false;
        for (auto choice : f.choices) known = known || choice == c.text;
        if (!known) refuse(L, w, ctx, Shown{got_text(w, kind, c), {}, c.type_name});
      }
      return;
    case Kind::Player:
      if (!c.ok) refuse(L, w, ctx, Shown{got_text(w, kind, c), {}, c.type_name});
      return;
    case Kind::Number:
    case Kind::F32:
      if (!in_range(f, c.number)) refuse(L, w, ctx, Shown{got_text(w, kind, c), {}, c.type_name});
      return;
    case Kind::Integer:
    case Kind::Whole:
    case Kind::Material:
      if (!c.ok || !in_whole_range(w, c.whole))
        refuse(L, w, ctx, Shown{got_text(w, kind, c), {}, c.type_name});
      return;
    default:
      return;
  }
}

// Pushes t[name], or t[index] when index is not 0, raw unless the field reads through the
// table's metatable; answers the value's type.
int push_key(lua_State* L, int t, const Field& f, std::string_view name, std::int64_t index) {
  if (!f.metamethods) {
    // raw_field answers nil for a value that is not a table; lua_rawgeti would read it as one.
    if (index != 0 && lua_type(L, t) != LUA_TTABLE) {
      lua_pushnil(L);
      return LUA_TNIL;
    }
    return index != 0 ? lua_rawgeti(L, t, static_cast<lua_Integer>(index)) : raw_field(L, t, name);
  }
  t = lua_absindex(L, t);
  if (index != 0) return lua_geti(L, t, static_cast<lua_Integer>(index));
  lua_pushlstring(L, name.data(), name.size());
  return lua_gettable(L, t);
}

double channel_default(const Field& f) {
  switch (f.channel) {
    case Kind::F32:
      return static_cast<double>(to_f32(f.number_default));
    case Kind::Number:
      return f.number_default;
    default:
      return static_cast<double>(f.whole_default);
  }
}

Channels channels_of(lua_State* L, int idx, std::string_view ctx, const Field& f) {
  idx = lua_absindex(L, idx);
  if (lua_type(L, idx) != LUA_TTABLE && !f.metamethods) {
    convert::raise(L, fmt::format("{}: {}", ctx, convert::mismatch(L, idx, "table").text));
  }
  Channels out;
  for (std::size_t i = 0; i < f.axes.size() && i < out.value.size(); ++i) {
    const Where w{&f, static_cast<int>(i)};
    int type = push_key(L, idx, f, f.axes[i], 0);
    if (type == LUA_TNIL && f.by_position) {
      lua_pop(L, 1);
      type = push_key(L, idx, f, {}, static_cast<std::int64_t>(i) + 1);
    }
    double value = channel_default(f);
    bool given = false;
    if (type == LUA_TNIL) {
      // A needed channel that is absent is a nil of the wrong type.
      if (f.channels_required) mismatched(L, w, ctx, nil_error(L, f, f.channel));
    } else {
      const Converted c = convert_value(L, w, f.channel, ctx);
      check_range(L, w, f.channel, ctx, c);
      if (c.given) {
        given = true;
        value =
            f.channel == Kind::Integer || f.channel == Kind::Whole ? static_cast<double>(c.whole) : c.number;
      }
    }
    lua_pop(L, 1);
    out.value[i] = value;
    out.given[i] = given;
  }
  return out;
}

}  // namespace

// ---- Values --------------------------------------------------------------------------------------

namespace detail {

const Slot& find(std::span<const Slot> slots, std::string_view name) {
  for (const Slot& s : slots) {
    if (s.name.data() == name.data() && s.name.size() == name.size()) return s;  // the same literal
  }
  for (const Slot& s : slots) {
    if (s.name == name) return s;
  }
  std::abort();  // a name the field table does not have: a mistake in the calling function
}

const Slot& only(std::span<const Slot> slots) {
  if (slots.size() != 1) std::abort();  // a nameless accessor of a reading of several fields
  return slots.front();
}

std::optional<std::string> text_if(const Slot& s) {
  if (!s.given) return std::nullopt;
  return s.text;
}

std::optional<std::int64_t> lua_integer(const Slot& s) {
  if (!s.given || !s.is_integer) return std::nullopt;
  return s.whole;
}

float f32_of(const Slot& s) { return to_f32(s.number); }

identity::PlayerUuid player_of(const Slot& s) {
  // The text was read as a player's id, or the reading refused it.
  return identity::PlayerUuid::from_hex(s.text).value_or(identity::PlayerUuid{});
}

}  // namespace detail

// ---- Reading ---------------------------------------------------------------------------------------

namespace {

// The common case without the general conversion: a Lua number for a number, an f32 or an
// integer field, inside the field's range (and an integer's type). Pops it and answers true;
// otherwise leaves it for convert_value.
bool fast_number(lua_State* L, const Field& f, Slot& s) {
  if (lua_type(L, -1) != LUA_TNUMBER) return false;
  switch (f.kind) {
    case Kind::Integer: {
      if (!lua_isinteger(L, -1)) return false;
      const lua_Integer v = lua_tointeger(L, -1);
      if (f.type_bits < 64) {
        const std::int64_t hi = (std::int64_t{1} << (f.type_bits - (f.type_signed ? 1 : 0))) - 1;
        const std::int64_t lo = f.type_signed ? -hi - 1 : 0;
        if (v < lo || v > hi) return false;
      } else if (!f.type_signed && v < 0) {
        return false;
      }
      if (f.bounded && !in_whole_range(Where{&f}, v)) return false;
      s.whole = v;
      break;
    }
    case Kind::Number:
    case Kind::F32: {
      const double v = lua_tonumber(L, -1);
      const double x = f.kind == Kind::F32 ? static_cast<double>(to_f32(v)) : v;
      if (!in_range(f, x)) return false;
      s.number = x;
      if (f.kind == Kind::Number && lua_isinteger(L, -1)) {
        s.is_integer = true;
        s.whole = lua_tointeger(L, -1);
      }
      break;
    }
    default:
      return false;
  }
  s.given = true;
  lua_pop(L, 1);
  return true;
}

// Reads the value on top of the stack as `f` into `s` and pops it (a table or userdata given
// stays). Checks the range now, or leaves the conversion in `pending` for a later check.
void take(lua_State* L, std::string_view ctx, const Field& f, Slot& s, bool check_now, Converted* pending) {
  s.name = f.name;
  if (!f.text_default.empty()) s.text.assign(f.text_default);
  s.number = f.kind == Kind::F32 ? static_cast<double>(to_f32(f.number_default)) : f.number_default;
  s.whole = f.whole_default;
  s.truth = f.truth_default;
  if (f.kind == Kind::Colour || f.kind == Kind::Point) s.channels.value.fill(channel_default(f));

  const Where w{&f};
  const int type = lua_type(L, -1);
  s.type = type;
  if (type == LUA_TNIL) {
    if (f.required) {
      const convert::ConvertError why = nil_error(L, f, f.kind);
      if (f.refusal_text.empty() && f.missing_text.empty()) field_error(L, ctx, label(w), why);
      refuse(L, w, ctx, Shown{"nil", why.text, "nil"}, true);
    }
    lua_pop(L, 1);
    return;
  }
  switch (f.kind) {
    case Kind::Boolean:
      if (f.strict_type && !strictly_typed(L, Kind::Boolean)) {
        mismatched(L, w, ctx, convert::mismatch(L, -1, "boolean"));
      } else {
        s.given = true;
        s.truth = lua_toboolean(L, -1) != 0;
      }
      lua_pop(L, 1);
      return;
    case Kind::Any:
      s.given = true;
      s.table = lua_gettop(L);  // left on the stack for the caller
      return;
    case Kind::Table:
    case Kind::Userdata: {
      const int want = f.kind == Kind::Table ? LUA_TTABLE : LUA_TUSERDATA;
      if (type != want) {
        mismatched(L, w, ctx, convert::mismatch(L, -1, wanted(f.kind)));
        lua_pop(L, 1);
        return;
      }
      s.given = true;
      s.table = lua_gettop(L);  // left on the stack for the caller
      return;
    }
    case Kind::Colour:
    case Kind::Point:
      if (type != LUA_TTABLE) {
        mismatched(L, w, ctx, convert::mismatch(L, -1, "table"));
        lua_pop(L, 1);
        return;
      }
      s.given = true;
      s.channels = channels_of(L, -1, ctx, f);
      lua_pop(L, 1);
      return;
    default: {
      if (check_now && fast_number(L, f, s)) return;
      Converted c = convert_value(L, w, f.kind, ctx);
      lua_pop(L, 1);
      if (check_now) check_range(L, w, f.kind, ctx, c);
      s.given = c.given;
      if (c.given) {
        s.text = pending != nullptr ? c.text : std::move(c.text);
        s.number = c.number;
        s.whole = c.whole;
        s.is_integer = c.is_integer;
      }
      if (pending != nullptr) *pending = std::move(c);
      return;
    }
  }
}

}  // namespace

void detail::read_into(lua_State* L, int t, std::string_view ctx, std::span<const Field> fields,
                       std::span<Slot> out, bool types_first) {
  t = lua_absindex(L, t);
  if (lua_type(L, t) != LUA_TTABLE) {
    // Read as t[k] is in Lua, a field may come from another value's metatable; read raw, a value
    // that is not a table is refused.
    bool through = false;
    for (const Field& f : fields) through = through || f.metamethods;
    if (!through) convert::raise(L, fmt::format("{}: {}", ctx, convert::mismatch(L, t, "table").text));
  }
  std::vector<Converted> pending(types_first ? fields.size() : 0);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    push_key(L, t, f, f.name, f.index);
    take(L, ctx, f, out[i], !types_first, types_first ? &pending[i] : nullptr);
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    check_range(L, Where{&fields[i]}, fields[i].kind, ctx, pending[i]);
  }
}

void detail::read_value_into(lua_State* L, int idx, std::string_view ctx, const Field& field, Slot& out) {
  lua_pushvalue(L, idx);
  take(L, ctx, field, out, true, nullptr);
}

Values read(lua_State* L, int t, std::string_view ctx, std::span<const Field> fields, bool types_first) {
  Values out;
  auto& slots = detail::Filler::slots(out);
  slots.resize(fields.size());
  detail::read_into(L, t, ctx, fields, slots, types_first);
  return out;
}

Channels read_channels(lua_State* L, int idx, std::string_view ctx, const Field& field) {
  return channels_of(L, idx, ctx, field);
}

std::optional<std::string> unknown_key(lua_State* L, int t, std::span<const std::string_view> allowed,
                                       bool valid) {
  t = lua_absindex(L, t);
  if (lua_type(L, t) != LUA_TTABLE) return std::nullopt;  // no keys to name
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) != LUA_TSTRING) continue;
    std::size_t len = 0;
    const char* p = lua_tolstring(L, -1, &len);
    const std::string_view key(p, len);
    bool known = false;
    for (auto a : allowed) known = known || a == key;
    if (!known) {
      std::string out = valid ? convert::valid_utf8(key) : std::string(key);
      lua_pop(L, 1);
      return out;
    }
  }
  return std::nullopt;
}

void field_error(lua_State* L, std::string_view ctx, std::string_view field,
                 const convert::ConvertError& why) {
  convert::raise(L, fmt::format("{}: bad field `{}` ({})", ctx, field, why.text));
}

void require_utf8(lua_State* L, std::string_view text, std::string_view ctx, std::string_view field) {
  if (!convert::is_utf8(text))
    field_error(L, ctx, field, convert::ConvertError{std::string(convert::kNotUtf8)});
}

// ---- Texts and rounding the fields use ---------------------------------------------------

std::string value_text(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TNUMBER) return std::string(convert::type_name(L, idx));
  if (lua_isinteger(L, idx)) return fmt::format("{}", lua_tointeger(L, idx));
  return num::format_number(static_cast<double>(lua_tonumber(L, idx)));
}

float to_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);  // NaN stays NaN
}

}  // namespace ostrel_core::script::fields
