#pragma once
// Reading a mod's table (the Lua table a mod hands to a `game` function) field by field: the one
// vocabulary of every `game` function, so a mod author meets one set of refusal texts. At the
// end, apart: reading back the tables the engine stored.
//
// One reader per field kind, and per function a table of its fields: name, kind, range, default
// and refusal text. A registration function is its table plus code for the checks that involve
// several fields:
//
//   constexpr fields::Field kFluidNumbers[] = {
//       fields::whole("waterlogs_at", 1, 27).otherwise(14).mismatch_refused().refusal(
//           "{ctx}: waterlogs_at must be 1..={hi}, got {got}. It is how many of a block's 27 "
//           "cells must be filled before this fluid treats it as floor."),
//       fields::f32("opacity").within(0.0, 1.0).otherwise(0.72).mismatch_refused().refusal(
//           "{ctx}: opacity must be 0.0..=1.0, got {got}."),
//       fields::colour("color").whole_channels(0, 255).otherwise(255)
//           .channel_mismatch_refused().refusal("{ctx}: {field} must be 0..=255, got {got}"),
//       fields::boolean("washes").otherwise(true),
//   };
//   const auto got = fields::read(L, 1, ctx, kFluidNumbers);  // raises the first refusal
//   const auto waterlogs_at = got.integer<std::uint32_t>("waterlogs_at");
//   const float opacity = got.f32("opacity");
//
// One field on its own reads with read_one, its value asked without a name:
//
//   const auto radius = fields::read_one(L, 1, fn, fields::f32("radius").otherwise(16.0)).f32();
//
// Kinds (the conversion rules are script/lua_vm/convert.hpp's):
//   text     a string, or a number in its Lua text form; `one_of` limits it to a list;
//            `utf8` refuses bytes that are not UTF-8 (texts bound for a client)
//   number   a number or numeric text, as a double (and, for a Lua integer, the integer exactly)
//   f32      a number rounded to single precision (beyond its range: infinite, NaN stays NaN)
//   integer  the binding's integer of a C++ type: a float is cut toward zero (`exact_only`: refused
//            instead); a value outside the type is a conversion error, one outside `whole_within`
//            a refusal
//   whole    a number with no fraction (never cut), lo..=hi
//   boolean  Lua truth: absent, nil and false are false, everything else true
//   table    a table, left on the stack for the caller (Values::table gives its index)
//   userdata a full userdata, left on the stack as a table is
//   colour   a table of three channels r, g, b (`positions_too`: elements 1, 2, 3 where a name
//            is absent), each read as a whole, integer, number or f32 channel with the field's
//            range; a channel that is absent takes the default
//   point    a table of the numbers x, y, z (`axes_named` names others), each needed unless
//            `axes_optional` (then absent takes the default); read as colour channels are
//   bits     64 raw bits, for entity ids and seeds (convert::bits_from_lua, its refusal text
//            naming the field's noun: "an entity id must be an integer, not string")
//   player   a player named by 64 hexadecimal digits, read as text; other text is refused with
//            "{ctx}: `{field}` is a player's UUID in hex, not `{got}`"
//   material a material number, read as an unsigned 16-bit integer, or a registered block's full
//            id (convert::material_of: an id no block has raises its own refusal)
//   any      any value but nil, left on the stack as a table is: whether it is given and its
//            Lua type are read (a field of several types, read again as the one it is)
//
// `strict` takes only a value of the kind's own Lua type: no numeric text for a number or an
// integer, no number for a text, no truth of other values for a boolean (for a colour or a
// point: of its channels).
//
// A list is read by position: `at(i)` reads element i of the table in place of a key, and
// shows as "{name}[{i}]" unless `shown_as` names it otherwise. read_value() reads a value
// already on the stack (an argument, a key or value met in a traversal) as a field.
//
// Fields are read raw: no metamethod of the mod's table runs, unless the field reads
// `through_metatable` (a colour's or point's channels alike). An absent (nil) field takes its
// default, or is refused when `needed` (with its refusal text, or the conversion error of a nil
// when it has none). A value of the wrong type is refused with the binding's conversion error,
// "{ctx}: bad field `{field}` ({why})", unless the field says `mismatch_refused` (its refusal
// text, or the text given to it) or `mismatch_ignored` (read as absent). `missing` gives absence
// and a refused type a text of their own, apart from the range's. A value outside the field's
// range (`within`, `above`, `at_least`, `at_most`, `whole_within`) or choices is refused with its
// refusal text; a field with no range takes every value of its kind, NaN included.
//
// Refusal texts are fmt patterns with named arguments, so each reads as the sentence it gives:
//   {ctx}    the function's context, e.g. register_fluid("m:water")
//   {field}  the field's name; a colour channel's is "color.r", an element's "tags[2]"
//   {got}    the value: a number in its shortest form (f32 fields: of the rounded value), a text
//            as given (a player's with bytes that are not UTF-8 replaced), else its Lua type name
//            ("nil" for an absent required field)
//   {why}    the conversion error, e.g. "expected number, got table"
//   {lo} {hi} the range's ends
//   {type}   the value's Lua type name ("integer" for an integer, "number" for a float)
//   {a_type} the same with its article ("an integer", "a number")
//   {index}  the element's position, for a field read `at` one
// Braces meant literally are doubled: "{{r, g, b}}".
//
// REQUIRES for every function taking a lua_State: called on the engine's thread. The readers
// that refuse raise Lua errors and must run where a Lua error may be raised (a `game` function,
// or inside protect()).

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/num.hpp"
#include "identity/identity.hpp"
#include "script/lua_vm/convert.hpp"

struct lua_State;

namespace ostrel_core::script::fields {

enum class Kind : std::uint8_t {
  Text,
  Number,
  F32,
  Integer,
  Whole,
  Boolean,
  Table,
  Userdata,
  Colour,
  Point,
  Bits,
  Player,
  Material,
  Any,
};

// What a value of the wrong type does.
enum class Mismatch : std::uint8_t {
  Convert,  // "{ctx}: bad field `{field}` ({why})"
  Refuse,   // the field's refusal text
  Ignore,   // read as absent
};

// The conversion error as a refusal text: for a field whose absence reads as a nil of the wrong
// type while its range has a text of its own (`.missing(kBadField)`).
inline constexpr std::string_view kBadField = "{ctx}: bad field `{field}` ({why})";

inline constexpr std::string_view kRgb[] = {"r", "g", "b"};
inline constexpr std::string_view kXyz[] = {"x", "y", "z"};
inline constexpr std::string_view kXz[] = {"x", "z"};

// One field of a registration table. Built with the functions below and the chained setters,
// all usable in constant expressions.
struct Field {
  std::string_view name{};   // the key read
  std::string_view label{};  // the name refusals show, when not the key ("flicker.depth")
  std::int64_t index = 0;    // not 0: element `index` is read in place of the key `name`
  Kind kind = Kind::Text;
  Kind channel = Kind::Whole;                // Colour, Point: the kind of each channel
  bool by_position = false;                  // Colour: elements 1..3 stand in for absent names
  std::span<const std::string_view> axes{};  // Colour, Point: the channels' keys
  bool channels_required = false;            // Point: an absent channel is refused
  Mismatch mismatch = Mismatch::Convert;
  Mismatch channel_mismatch = Mismatch::Convert;  // Colour, Point: a channel of the wrong type
  bool required = false;
  bool strict_type = false;  // only a value of the kind's own Lua type
  bool utf8_only = false;    // Text: refuses bytes that are not UTF-8
  bool metamethods = false;  // read through the table's metatable (__index) when it has one
  bool exact = false;        // Integer, Material: a number with a fraction is of the wrong type
  std::string_view noun{};   // Bits: what the value is, in its refusal ("an entity id")

  // Whether the field has a range at all: one without accepts every value of its kind (NaN
  // included).
  bool bounded = false;
  // Number, F32: [lo, hi]; an open end excludes itself; NaN is outside every range.
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool lo_open = false;
  bool hi_open = false;
  // Integer, Whole: lo..=hi. Integer also names its C++ type (a value outside the type is a
  // conversion error, as the binding's integer reads are).
  std::int64_t ilo = std::numeric_limits<std::int64_t>::min();
  std::int64_t ihi = std::numeric_limits<std::int64_t>::max();
  int type_bits = 64;
  bool type_signed = true;
  // Text: the only texts accepted, when not empty.
  std::span<const std::string_view> choices{};

  // Defaults of an absent field (a colour's or a point's, of each absent channel).
  std::string_view text_default{};
  double number_default = 0.0;
  std::int64_t whole_default = 0;
  bool truth_default = false;

  std::string_view refusal_text{};  // range, choices, and (as set below) type and absence
  std::string_view missing_text{};  // absence and a refused type, when not the refusal text

  // ---- Chained setters ----------------------------------------------------------------------
  constexpr Field within(double l, double h) const {
    Field f = *this;
    f.lo = l, f.hi = h, f.bounded = true;
    return f;
  }
  // (l, h]; above(l) alone is (l, +inf): a positive finite number for l = 0.
  constexpr Field above(double l) const {
    Field f = *this;
    f.lo = l, f.lo_open = true, f.hi_open = true, f.bounded = true;
    return f;
  }
  // [l, +inf): a finite number not below l.
  constexpr Field at_least(double l) const {
    Field f = *this;
    f.lo = l, f.hi_open = true, f.bounded = true;
    return f;
  }
  // Closes the upper end at h: above(0).at_most(48) is (0, 48].
  constexpr Field at_most(double h) const {
    Field f = *this;
    f.hi = h, f.hi_open = false, f.bounded = true;
    return f;
  }
  constexpr Field whole_within(std::int64_t l, std::int64_t h) const {
    Field f = *this;
    f.ilo = l, f.ihi = h, f.bounded = true;
    return f;
  }
  template <class V>
  constexpr Field otherwise(V v) const {
    Field f = *this;
    if constexpr (std::is_same_v<V, bool>) {
      f.truth_default = v;
    } else if constexpr (std::is_integral_v<V>) {
      f.whole_default = static_cast<std::int64_t>(v);
      f.number_default = static_cast<double>(v);
    } else if constexpr (std::is_floating_point_v<V>) {
      f.number_default = v;
    } else {
      f.text_default = std::string_view(v);
    }
    return f;
  }
  constexpr Field refusal(std::string_view text) const {
    Field f = *this;
    f.refusal_text = text;
    return f;
  }
  // Absent is refused with the refusal text.
  constexpr Field needed() const {
    Field f = *this;
    f.required = true;
    return f;
  }
  // Absent (and, with mismatch_refused, a value of the wrong type) is refused with `text`; the
  // refusal text is left for the range and a colour's or point's channels.
  constexpr Field missing(std::string_view text) const {
    Field f = *this;
    f.required = true;
    f.missing_text = text;
    return f;
  }
  constexpr Field shown_as(std::string_view l) const {
    Field f = *this;
    f.label = l;
    return f;
  }
  constexpr std::string_view shown() const { return label.empty() ? name : label; }
  // Element i (from 1) of the table, in place of the key.
  constexpr Field at(std::int64_t i) const {
    Field f = *this;
    f.index = i;
    return f;
  }
  constexpr Field mismatch_refused() const {
    Field f = *this;
    f.mismatch = Mismatch::Refuse;
    return f;
  }
  // A value of the wrong type is refused with `text`, the refusal text left for the range (a
  // colour's or point's channels keep the refusal text for both).
  constexpr Field mismatch_refused(std::string_view text) const {
    Field f = *this;
    f.mismatch = Mismatch::Refuse;
    f.missing_text = text;
    return f;
  }
  constexpr Field mismatch_ignored() const {
    Field f = *this;
    f.mismatch = Mismatch::Ignore;
    return f;
  }
  constexpr Field strict() const {
    Field f = *this;
    f.strict_type = true;
    return f;
  }
  // Integer, Material: a number with a fraction (or NaN) is refused as of the wrong type ("expected
  // integer, got 0.5") rather than cut toward zero.
  constexpr Field exact_only() const {
    Field f = *this;
    f.exact = true;
    return f;
  }
  constexpr Field utf8() const {
    Field f = *this;
    f.utf8_only = true;
    return f;
  }
  // Read as t[k] is in Lua, through the table's metatable when it has one (its __index runs, and
  // may raise); for the few functions whose reading has always honoured it.
  constexpr Field through_metatable() const {
    Field f = *this;
    f.metamethods = true;
    return f;
  }
  constexpr Field one_of(std::span<const std::string_view> texts) const {
    Field f = *this;
    f.choices = texts;
    return f;
  }
  // Colour and point channels.
  constexpr Field whole_channels(std::int64_t l, std::int64_t h) const {
    Field f = *this;
    f.channel = Kind::Whole, f.ilo = l, f.ihi = h, f.bounded = true;
    return f;
  }
  template <std::integral I>
  constexpr Field integer_channels(std::int64_t l, std::int64_t h) const {
    Field f = *this;
    f.channel = Kind::Integer, f.ilo = l, f.ihi = h, f.bounded = true;
    f.type_bits = std::numeric_limits<I>::digits + (std::is_signed_v<I> ? 1 : 0);
    f.type_signed = std::is_signed_v<I>;
    return f;
  }
  constexpr Field number_channels(double l, double h) const {
    Field f = *this;
    f.channel = Kind::Number, f.lo = l, f.hi = h, f.bounded = true;
    return f;
  }
  constexpr Field f32_channels(double l, double h) const {
    Field f = *this;
    f.channel = Kind::F32, f.lo = l, f.hi = h, f.bounded = true;
    return f;
  }
  // Channels of single precision with no range.
  constexpr Field f32_channels() const {
    Field f = *this;
    f.channel = Kind::F32;
    return f;
  }
  constexpr Field channel_mismatch_refused() const {
    Field f = *this;
    f.channel_mismatch = Mismatch::Refuse;
    return f;
  }
  constexpr Field positions_too() const {
    Field f = *this;
    f.by_position = true;
    return f;
  }
  constexpr Field axes_named(std::span<const std::string_view> names) const {
    Field f = *this;
    f.axes = names;
    return f;
  }
  // A point whose absent channels take the default.
  constexpr Field axes_optional() const {
    Field f = *this;
    f.channels_required = false;
    return f;
  }
};

constexpr Field text(std::string_view name) { return Field{.name = name, .kind = Kind::Text}; }
constexpr Field number(std::string_view name) { return Field{.name = name, .kind = Kind::Number}; }
constexpr Field f32(std::string_view name) { return Field{.name = name, .kind = Kind::F32}; }
// The binding's integer of type I; `within` narrows it with a refusal.
template <std::integral I>
constexpr Field integer(std::string_view name) {
  return Field{.name = name,
               .kind = Kind::Integer,
               .type_bits = std::numeric_limits<I>::digits + (std::is_signed_v<I> ? 1 : 0),
               .type_signed = std::is_signed_v<I>};
}
template <std::integral I>
constexpr Field integer(std::string_view name, std::int64_t lo, std::int64_t hi) {
  return integer<I>(name).whole_within(lo, hi);
}
constexpr Field whole(std::string_view name, std::int64_t lo, std::int64_t hi) {
  return Field{.name = name, .kind = Kind::Whole, .bounded = true, .ilo = lo, .ihi = hi};
}
constexpr Field boolean(std::string_view name) { return Field{.name = name, .kind = Kind::Boolean}; }
constexpr Field table(std::string_view name) { return Field{.name = name, .kind = Kind::Table}; }
constexpr Field userdata(std::string_view name) { return Field{.name = name, .kind = Kind::Userdata}; }
constexpr Field colour(std::string_view name) {
  return Field{.name = name, .kind = Kind::Colour, .axes = kRgb};
}
// x, y, z, each a needed number (NaN and the infinities kept for the caller to judge). An empty
// name reads the channels of the table itself (read_channels) and shows them as "x", "y", "z".
constexpr Field point(std::string_view name) {
  return Field{
      .name = name, .kind = Kind::Point, .channel = Kind::Number, .axes = kXyz, .channels_required = true};
}
constexpr Field bits(std::string_view name, std::string_view noun) {
  return Field{
      .name = name, .kind = Kind::Bits, .mismatch = Mismatch::Refuse, .noun = noun, .refusal_text = "{why}"};
}
constexpr Field player(std::string_view name) {
  return Field{.name = name,
               .kind = Kind::Player,
               .refusal_text = "{ctx}: `{field}` is a player's UUID in hex, not `{got}`"};
}
// A material number (an unsigned 16-bit integer) or a registered block's full id.
constexpr Field material(std::string_view name) {
  return Field{.name = name, .kind = Kind::Material, .type_bits = 16, .type_signed = false};
}
constexpr Field any(std::string_view name) { return Field{.name = name, .kind = Kind::Any}; }

// Three channels as read: integers exactly, f32 channels as their single-precision values,
// number channels as given. A point of two axes uses the first two.
struct Channels {
  std::array<double, 3> value{};
  std::array<bool, 3> given{};  // false: the default stands in

  // An integer channel's value.
  std::int64_t whole(std::size_t i) const { return num::saturate<std::int64_t>(value[i]); }
};

namespace detail {

// One field's reading.
struct Slot {
  std::string_view name;  // the field's key
  bool given = false;
  bool is_integer = false;  // Number: the value was a Lua integer, held in `whole`
  bool truth = false;
  int type = 0;  // the Lua type found
  int table = 0;
  double number = 0.0;
  std::int64_t whole = 0;  // an unsigned 64-bit value (and bits) keeps its bits
  std::string text;        // Text, Player
  Channels channels;
};

// The slot of `name` (aborts when there is none: a mistake in the calling function).
const Slot& find(std::span<const Slot> slots, std::string_view name);
// The one slot (aborts unless there is exactly one).
const Slot& only(std::span<const Slot> slots);
std::optional<std::string> text_if(const Slot& s);
std::optional<std::int64_t> lua_integer(const Slot& s);
float f32_of(const Slot& s);
identity::PlayerUuid player_of(const Slot& s);

void read_into(lua_State* L, int t, std::string_view ctx, std::span<const Field> fields, std::span<Slot> out,
               bool types_first);
void read_value_into(lua_State* L, int idx, std::string_view ctx, const Field& field, Slot& out);

struct Filler;  // the readers' way to the slots

}  // namespace detail

// What read() found, by field name; or, for a reading of one field (read_one, read_value), by
// the accessors without a name. REQUIRES: every name asked for is a field of the table read
// (asking for another aborts), and a nameless accessor is asked of one field's reading. It keeps
// the fields' names, not the fields, so a field made for the call will do. The references the
// readers return live as long as the Values: keep the Values, not a reference into a temporary.
//
// N is the number of fields read, held in place; 0 (`Values`) holds any number on the heap.
template <std::size_t N>
class BasicValues {
 public:
  BasicValues() = default;
  // A reading of a fixed number of fields, held as one of any number.
  template <std::size_t M>
    requires(N == 0 && M != 0)
  BasicValues(const BasicValues<M>& other) : slots_(other.slots_.begin(), other.slots_.end()) {}

  bool given(std::string_view name) const { return slot(name).given; }
  // The Lua type of the value found (0, nil, when absent).
  int type(std::string_view name) const { return slot(name).type; }
  // Text or Player: the text, or the default.
  const std::string& text(std::string_view name) const { return slot(name).text; }
  // Text: none when absent.
  std::optional<std::string> text_if(std::string_view name) const { return detail::text_if(slot(name)); }
  // Number or F32 (as read, before rounding for F32).
  double number(std::string_view name) const { return slot(name).number; }
  float f32(std::string_view name) const { return detail::f32_of(slot(name)); }
  // Number: the value when it was a Lua integer, exactly.
  std::optional<std::int64_t> lua_integer(std::string_view name) const {
    return detail::lua_integer(slot(name));
  }
  // Integer or Whole, within the field's range.
  template <std::integral I>
  I integer(std::string_view name) const {
    return static_cast<I>(slot(name).whole);
  }
  std::uint64_t bits(std::string_view name) const { return static_cast<std::uint64_t>(slot(name).whole); }
  bool boolean(std::string_view name) const { return slot(name).truth; }
  // Table, Userdata or Any: its absolute stack index, 0 when absent.
  int table(std::string_view name) const { return slot(name).table; }
  const Channels& colour(std::string_view name) const { return slot(name).channels; }
  // Point: the channels' values in axis order.
  const std::array<double, 3>& point(std::string_view name) const { return slot(name).channels.value; }
  identity::PlayerUuid player(std::string_view name) const { return detail::player_of(slot(name)); }

  // The same, of the one field read.
  bool given() const { return only().given; }
  int type() const { return only().type; }
  const std::string& text() const { return only().text; }
  std::optional<std::string> text_if() const { return detail::text_if(only()); }
  double number() const { return only().number; }
  float f32() const { return detail::f32_of(only()); }
  std::optional<std::int64_t> lua_integer() const { return detail::lua_integer(only()); }
  template <std::integral I>
  I integer() const {
    return static_cast<I>(only().whole);
  }
  std::uint64_t bits() const { return static_cast<std::uint64_t>(only().whole); }
  bool boolean() const { return only().truth; }
  int table() const { return only().table; }
  const Channels& colour() const { return only().channels; }
  const std::array<double, 3>& point() const { return only().channels.value; }
  identity::PlayerUuid player() const { return detail::player_of(only()); }

 private:
  template <std::size_t M>
  friend class BasicValues;
  friend struct detail::Filler;
  const detail::Slot& slot(std::string_view name) const { return detail::find(slots_, name); }
  const detail::Slot& only() const { return detail::only(slots_); }
  std::conditional_t<N == 0, std::vector<detail::Slot>, std::array<detail::Slot, N>> slots_;
};
using Values = BasicValues<0>;

namespace detail {
struct Filler {
  template <std::size_t N>
  static auto& slots(BasicValues<N>& v) {
    return v.slots_;
  }
};
}  // namespace detail

// Reads every field of the table at `t` in order and raises the first refusal. Table, userdata
// and any fields given are left pushed on the stack in order. With `types_first`, every field's type
// is checked before any range, so a wrong type anywhere is reported before a value out of range.
template <std::size_t N>
BasicValues<N> read(lua_State* L, int t, std::string_view ctx, const Field (&fields)[N],
                    bool types_first = false) {
  BasicValues<N> out;
  detail::read_into(L, t, ctx, fields, detail::Filler::slots(out), types_first);
  return out;
}
// As above, for a count of fields known at run time.
Values read(lua_State* L, int t, std::string_view ctx, std::span<const Field> fields,
            bool types_first = false);
// One field on its own (a name known only at run time, an element, or a field read between
// other checks).
inline BasicValues<1> read_one(lua_State* L, int t, std::string_view ctx, const Field& field) {
  BasicValues<1> out;
  detail::read_into(L, t, ctx, std::span<const Field>(&field, 1), detail::Filler::slots(out), false);
  return out;
}
// The value at stack index `idx` read as the field (nil is absent): an argument, or a key or a
// value met while traversing a table. A table, userdata or any value is pushed again for the
// caller.
inline BasicValues<1> read_value(lua_State* L, int idx, std::string_view ctx, const Field& field) {
  BasicValues<1> out;
  detail::read_value_into(L, idx, ctx, field, detail::Filler::slots(out)[0]);
  return out;
}
// The channels of the colour or point table at `idx` (already read as a table, or the table
// the function was given), for one whose table is checked apart from its channels.
Channels read_channels(lua_State* L, int idx, std::string_view ctx, const Field& field);

// The first text key of the table at `t` that is not in `allowed`, in iteration order. `valid`:
// with each invalid UTF-8 sequence replaced, for texts that reach logs.
std::optional<std::string> unknown_key(lua_State* L, int t, std::span<const std::string_view> allowed,
                                       bool valid = false);
inline std::optional<std::string> unknown_key(lua_State* L, int t,
                                              std::initializer_list<std::string_view> allowed,
                                              bool valid = false) {
  return unknown_key(L, t, std::span<const std::string_view>(allowed.begin(), allowed.size()), valid);
}

// Raises "{ctx}: bad field `{field}` ({why})", the conversion error of a field: for a check made
// on a value once read (a text bound for a client, say).
[[noreturn]] void field_error(lua_State* L, std::string_view ctx, std::string_view field,
                              const convert::ConvertError& why);

// Raises field_error's "{ctx}: bad field `{field}` (expected UTF-8 text, got bytes that are not)"
// unless `text` is valid UTF-8: for a text bound for a client, read or made some other way.
void require_utf8(lua_State* L, std::string_view text, std::string_view ctx, std::string_view field);

// A value for a refusal text: a number in its shortest form, else its type name.
std::string value_text(lua_State* L, int idx);
// A double as single precision: beyond the float range it becomes infinite; NaN stays NaN. The
// rounding of f32 fields, for numbers computed from them.
float to_f32(double v);

// ---- Reading back the engine's own tables (never raise) ---------------------------------------
//
// A different job from the readers above: the registry tables the registration functions wrote
// (and the engine's own packing) are read back once registration has closed, on paths that
// may not raise, and an entry or value the engine did not write is passed over or takes its
// default, never refused. A mod's table is read with the field readers above, never with these.

// Pushes the raw value of `t[name]` (t a stack index) and returns its type.
int raw_field(lua_State* L, int t, std::string_view name);
// The value at `idx` as text (a number counts as its text), as a number, or as the binding's
// integer of type I; none when it does not convert.
std::optional<std::string> read_text(lua_State* L, int idx);
std::optional<double> read_number(lua_State* L, int idx);
template <std::integral I>
std::optional<I> read_integer(lua_State* L, int idx);

// The raw field `name` of the table at `t`: text or number as text / a string only / a number
// or numeric text / its single-precision value / the binding's integer of type I.
std::optional<std::string> get_text(lua_State* L, int t, const char* name);
std::optional<std::string> get_string(lua_State* L, int t, const char* name);
std::optional<double> get_number(lua_State* L, int t, const char* name);
std::optional<float> get_f32(lua_State* L, int t, const char* name);
template <std::integral I>
std::optional<I> get_integer(lua_State* L, int t, const char* name);
// Lua truth of the field; `absent` when it is nil.
bool get_truth(lua_State* L, int t, const char* name, bool absent);

namespace detail {
void pop(lua_State* L);
inline constexpr int kNil = 0;  // LUA_TNIL, without lua.h in this header
}  // namespace detail

template <std::integral I>
std::optional<I> read_integer(lua_State* L, int idx) {
  auto v = convert::to_integer<I>(L, idx);
  if (!v) return std::nullopt;
  return *v;
}

template <std::integral I>
std::optional<I> get_integer(lua_State* L, int t, const char* name) {
  std::optional<I> out;
  if (raw_field(L, t, name) != detail::kNil) out = read_integer<I>(L, -1);
  detail::pop(L);
  return out;
}

}  // namespace ostrel_core::script::fields
