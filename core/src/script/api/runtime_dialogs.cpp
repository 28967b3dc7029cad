// game.show_dialog, game.update_dialog, game.close_dialog and game.set_hover.

#include <fmt/format.h>

#include <lua.hpp>
#include <map>
#include <string>
#include <utility>

#include "presentation/ui/host.hpp"
#include "presentation/ui/limits.hpp"
#include "script/api/dialog_widgets.hpp"
#include "script/api/dialogs.hpp"
#include "script/api/runtime_call.hpp"
#include "script/lua_vm/exports.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

constexpr fields::Field kPlayer = fields::text("player").needed();
constexpr fields::Field kForm = fields::text("form").utf8().needed();

// The form qualified with the calling mod's id (upvalue 2).
std::string qualified_form(lua_State* L, std::string_view fn) {
  // A missing or badly encoded form raises here, before it is joined with the mod id.
  const std::string form = fields::read_one(L, 1, fn, kForm).text();
  auto qualified = convert::qualify_id(upvalue_text(L, 2), form);
  if (!qualified) convert::raise(L, qualified.error());
  // Longer, no client could answer it, and a close would carry it whole.
  convert::refuse_longer(L, fn, "form", *qualified, ui::limits::kMaxFormBytes);
  return std::move(*qualified);
}

// Calls the dialog service; an empty or poisoned slot answers false.
template <class F>
bool to_service(lua_State* L, F&& fn) {
  return slots_of(L).dialogs->with([&](ui::host::Access* s) { return s != nullptr && fn(*s); });
}

// show_dialog (upvalue 3 false) and update_dialog (true).
int show(lua_State* L) {
  // The flag set at install time picks the name used in errors and the `update` field of the
  // request; all the rest is shared.
  const bool update = lua_toboolean(L, lua_upvalueindex(3)) != 0;
  const std::string_view fn = update ? "update_dialog" : "show_dialog";
  convert::arg_table(L, 1, fn);
  ui::host::ShowRequest request;
  request.player = fields::read_one(L, 1, fn, kPlayer).text();
  request.form = qualified_form(L, fn);
  (void)fields::read_one(L, 1, fn, fields::table("tree").needed());  // left on the stack
  // The tree may hold proxies for another mod's exports. The opened value is pushed on top, so
  // index -1 below is the tree to read in either case.
  if (holds_proxy(L, -1, kViewSearchDepth)) {
    push_opened_value(L, -1, kViewSearchDepth);
    // The earlier check saw the value before it was opened, and an export can stand for something
    // other than a table, so the type is tested again.
    if (lua_type(L, -1) != LUA_TTABLE) {
      convert::raise(L, fmt::format("an export stood for a {}, not a table", luaL_typename(L, -1)));
    }
  }
  // The room for widgets is worked out from the form, so request.form must be filled in before
  // this line.
  WidgetReading reading{.ctx = fn, .room = WidgetReading::room_for(request.form)};
  request.tree = widget_tree(L, -1, reading);
  // The finished tree is checked against the limits before the service sees it, so a tree over
  // them raises and nothing is shown.
  if (auto ok = ui::limits::check(request.tree, ui::limits::Limits{}); !ok)
    convert::raise(L, ok.error().message());
  // The argument table is addressed as index 1, so the tree values still on the stack do not
  // disturb this read.
  request.compact = fields::read_one(L, 1, fn, fields::boolean("compact")).boolean();
  request.update = update;
  request.mod = upvalue_text(L, 2);
  lua_pushboolean(L, to_service(L, [&](ui::host::Access& s) { return s.show(request); }) ? 1 : 0);
  return 1;
}

// The form is qualified exactly as in show, so a mod names a dialog here by the same text it used
// to open it.
int close(lua_State* L) {
  convert::arg_table(L, 1, "close_dialog");
  const std::string player = fields::read_one(L, 1, "close_dialog", kPlayer).text();
  const std::string form = qualified_form(L, "close_dialog");
  lua_pushboolean(L, to_service(L, [&](ui::host::Access& s) { return s.close(player, form); }) ? 1 : 0);
  return 1;
}

int set_hover(lua_State* L) {
  const std::string player = convert::arg_text(L, 1, "set_hover");
  // The map keeps one line for each material and sorts them by number.
  std::map<std::uint16_t, std::string> lines;
  // Without a table, the empty set of lines is still sent to the service.
  if (convert::arg_optional_table(L, 2, "set_hover")) {
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
      std::string line = fields::read_value(L, -1, "set_hover", fields::text("lines")).text();
      lua_pushvalue(L, -2);  // a copy of the key: converting it must not disturb the traversal
      const std::uint16_t material = convert::material_of(L, -1);
      // This drops the converted key copy and the value, leaving the original key on top for
      // lua_next.
      lua_pop(L, 2);
      if (line.size() > ui::limits::kMaxHoverBytes) {
        convert::raise(L, fmt::format("set_hover: the line for material {} is {} bytes, over the cap of {}",
                                      material, line.size(), ui::limits::kMaxHoverBytes));
      }
      fields::require_utf8(L, line, "set_hover", "lines");
      // Two keys that convert to the same material leave one line, the one visited last. Lua does
      // not define the traversal order, so scripts cannot rely on which wins.
      lines.insert_or_assign(material, std::move(line));
      // The count is taken after the insert, so a repeated material does not use up room.
      if (lines.size() > ui::limits::kMaxHoverLines) {
        convert::raise(L, fmt::format("set_hover: {} lines, over the cap of {}", lines.size(),
                                      ui::limits::kMaxHoverLines));
      }
    }
  }
  // Walking the map gives ascending material numbers without repeats, which is the order the
  // service receives.
  ui::host::HoverLines sorted(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  lua_pushboolean(
      L, to_service(L, [&](ui::host::Access& s) { return s.set_hover(player, std::move(sorted)); }) ? 1 : 0);
  return 1;
}

}  // namespace

void install_dialogs(lua_State* L, std::string_view mod_id, int game_idx, const Slots& slots) {
  game_idx = lua_absindex(L, game_idx);
  push_slots(L, slots);
  for (const bool update : {false, true}) {
    // Making a closure pops its upvalues, so each one gets a copy of the slots userdata while the
    // original stays for the next.
    lua_pushvalue(L, -1);
    push_text(L, mod_id);
    lua_pushboolean(L, update ? 1 : 0);
    lua_pushcclosure(L, show, 3);
    lua_setfield(L, game_idx, update ? "update_dialog" : "show_dialog");
  }
  lua_pushvalue(L, -1);
  push_text(L, mod_id);
  lua_pushcclosure(L, close, 2);
  lua_setfield(L, game_idx, "close_dialog");
  // The last closure takes the original userdata itself, which leaves the stack as it was on
  // entry.
  lua_pushcclosure(L, set_hover, 1);
  lua_setfield(L, game_idx, "set_hover");
}

}  // namespace ostrel_core::script::lua_vm
