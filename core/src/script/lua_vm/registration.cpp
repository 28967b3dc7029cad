/*
 * Gives the functions of a mod's `game` table their shared steps: checking the registration
 * window, reading ids, checking file paths and walking the engine's registry tables. The path
 * steps come in two forms, one that returns the refusal as a value and one that raises it as a Lua
 * error through convert::raise. A file name is first checked as plain text by check_mod_path, then
 * find_mod_dir supplies the mod's directory and locate_mod_file looks at the disk, relying on the
 * earlier check.
 */
#include "script/lua_vm/registration.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/error.hpp"
#include "modload/files.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/state.hpp"

namespace ostrel_core::script::lua_vm {

namespace fs = std::filesystem;

bool frozen(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "ostrel.frozen");
  const bool out = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return out;
}

void refuse_if_frozen(lua_State* L, std::string_view mod_id) {
  if (frozen(L)) convert::raise(L, fmt::format("mod `{}`: registration is closed", mod_id));
}

// On success the table stays on top of the stack and the caller has to pop it.
void push_registry_table(lua_State* L, std::string_view name) {
  if (lua_getfield(L, LUA_REGISTRYINDEX, std::string(name).c_str()) != LUA_TTABLE) {
    convert::raise(L, fmt::format("the engine's table \"{}\" cannot be read", name));
  }
}

// The view points into Lua's own string without a copy, so it must not outlive the closure that
// holds the upvalue.
std::string_view upvalue_text(lua_State* L, int i) {
  std::size_t len = 0;
  const char* p = lua_tolstring(L, lua_upvalueindex(i), &len);
  return {p, len};
}

void push_text(lua_State* L, std::string_view s) { lua_pushlstring(L, s.data(), s.size()); }

// `game` must be an absolute index: the closure is on top when lua_setfield runs, so -1 would name
// the closure instead of the table.
void set_function(lua_State* L, int game, const char* name, int (*fn)(lua_State*), std::string_view mod_id) {
  push_text(L, mod_id);
  lua_pushcclosure(L, fn, 1);
  lua_setfield(L, game, name);
}

std::optional<std::string> registration_id(lua_State* L, int table) {
  // Never refused here: the caller names the function in its refusal.
  return fields::read_one(L, table, "", fields::text("id").mismatch_ignored()).text_if();
}

std::string required_id(lua_State* L, int table, std::string_view fn) {
  auto id = registration_id(L, table);
  if (!id) convert::raise(L, fmt::format("{}: missing required field `id`", fn));
  fields::require_utf8(L, *id, fn, "id");
  return std::move(*id);
}

std::string qualify(lua_State* L, std::string_view mod_id, std::string_view id) {
  auto q = convert::qualify_id(mod_id, id);
  // raise does not return, so the dereference below is reached only with a value.
  if (!q) convert::raise(L, q.error());
  return std::move(*q);
}

void arg_table(lua_State* L, std::string_view fn) {
  if (lua_type(L, 1) != LUA_TTABLE) {
    convert::arg_error(L, 1, fn, convert::mismatch(L, 1, "table").text);
  }
}

std::expected<std::string, std::string_view> check_mod_path(std::string_view path) {
  std::string copy(path);
  for (auto& c : copy) {
    if (c == '\\') c = '/';
  }
  if (copy.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    return std::unexpected(std::string_view("is empty"));
  }
  // front() needs a character, which the blank check above guarantees. The colon test also catches
  // drive prefixes such as `C:/x`.
  if (copy.front() == '/' || copy.find(':') != std::string::npos) {
    return std::unexpected(std::string_view("is absolute"));
  }
  std::string_view rest = copy;
  while (true) {
    const auto slash = rest.find('/');
    // Compares whole segments: `a/../b` is refused at its second segment, while `a..b` passes.
    // Without a further slash, substr takes the rest, so the last segment is checked too.
    if (rest.substr(0, slash) == "..") return std::unexpected(std::string_view("escapes the mod directory"));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return copy;
}

// `reason` is a verb phrase from check_mod_path, so `../a` reads "path `../a` escapes the mod
// directory".
std::string path_refusal(std::string_view ctx, std::string_view path, std::string_view reason) {
  return fmt::format("{}: path `{}` {}. Paths are relative to your mod's own directory.", ctx, path, reason);
}

std::expected<std::string, std::string> validate_mod_path(std::string_view path, std::string_view ctx) {
  auto r = check_mod_path(path);
  if (!r) return std::unexpected(path_refusal(ctx, path, r.error()));
  return std::move(*r);
}

std::string mod_path(lua_State* L, std::string_view what, std::string_view path) {
  auto p = validate_mod_path(path, what);
  if (!p) convert::raise(L, p.error());
  return std::move(*p);
}

std::expected<std::string, std::string> find_mod_dir(lua_State* L, std::string_view what,
                                                     std::string_view mod_id) {
  std::optional<std::string> dir;
  if (lua_getfield(L, LUA_REGISTRYINDEX, "ostrel.mod_dirs") == LUA_TTABLE) {
    push_text(L, mod_id);
    if (lua_rawget(L, -2) == LUA_TSTRING) dir = fields::read_text(L, -1);
    lua_pop(L, 1);
  }
  // lua_getfield pushes a value even when the name holds nothing, so this pop runs on both paths.
  lua_pop(L, 1);
  if (!dir) {
    return std::unexpected(fmt::format("{}: mod `{}` has no directory to read from", what, mod_id));
  }
  return std::move(*dir);
}

std::string mod_dir(lua_State* L, std::string_view what, std::string_view mod_id) {
  auto dir = find_mod_dir(L, what, mod_id);
  if (!dir) convert::raise(L, dir.error());
  return std::move(*dir);
}

std::string not_a_mod_file(std::string_view what, std::string_view given, std::string_view mod_id,
                           std::string_view why) {
  return fmt::format("{}: `{}` is not a file in mod `{}`'s directory: {}", what, given, mod_id, why);
}

std::expected<std::string, std::string> locate_mod_file(std::string_view what, std::string_view mod_id,
                                                        std::string_view dir, std::string_view given,
                                                        std::string_view normalised) {
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(dir), ec);
  const auto missing = [&](const std::string& why) {
    return std::unexpected(not_a_mod_file(what, given, mod_id, why));
  };
  if (ec) return missing(IoError::from_errno(ec.value()).message());
  // canonical fails on a path that does not exist and resolves links. Joining an absolute path
  // would replace `root` altogether, which is why `normalised` must have passed check_mod_path.
  const fs::path full = fs::canonical(root / fs::path(normalised), ec);
  if (ec) return missing(IoError::from_errno(ec.value()).message());
  // The text check cannot see links: one inside the directory may lead out of it, so the resolved
  // path is compared with the resolved root.
  if (!modload::files::lies_within(root, full)) {
    return std::unexpected(path_refusal(what, given, "escapes the mod directory"));
  }
  const auto st = fs::status(full, ec);
  if (ec) return missing(IoError::from_errno(ec.value()).message());
  if (!fs::is_regular_file(st)) return missing("not a regular file");
  return full.string();
}

std::string require_mod_file(lua_State* L, std::string_view what, std::string_view mod_id,
                             std::string_view path) {
  std::string p = mod_path(L, what, path);
  const std::string dir = mod_dir(L, what, mod_id);
  auto found = locate_mod_file(what, mod_id, dir, path, p);
  if (!found) convert::raise(L, found.error());
  // Answers the path relative to the mod, not the canonical one that locate_mod_file found.
  return p;
}

void each_entry(const lua_vm::LuaVm& vm, const char* name, const std::function<bool(lua_State*, int)>& fn) {
  read_registry_table(vm, name, [&](lua_State* L, int list) {
    for (lua_Integer i = 1;; ++i) {
      const int t = lua_rawgeti(L, list, i);
      if (t == LUA_TNIL) break;
      // Elements of another type are skipped without ending the walk: {t1, 5, t2} visits t1 and
      // t2. `fn` must leave the stack height as it found it, since the pop below removes whatever
      // is on top.
      if (t == LUA_TTABLE && !fn(L, lua_gettop(L))) break;
      lua_pop(L, 1);
    }
  });
}

// Searches by value, entry by entry, as the table maps ids to numbers. Should two ids hold the
// same number, either may be answered, because lua_next has no fixed order.
std::optional<std::string> block_name_of(lua_State* L, std::uint16_t material) {
  push_registry_table(L, "ostrel.blocks");
  const int blocks = lua_gettop(L);
  std::optional<std::string> out;
  lua_pushnil(L);
  while (lua_next(L, blocks) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && lua_isinteger(L, -1) &&
        lua_tointeger(L, -1) == static_cast<lua_Integer>(material)) {
      out = *convert::to_text(L, -2);
      lua_pop(L, 2);
      break;
    }
    // Drops the value but keeps the key, which the next lua_next call needs to go on.
    lua_pop(L, 1);
  }
  lua_settop(L, blocks - 1);
  return out;
}

void read_registry_table(const LuaVm& vm, std::string_view name,
                         const std::function<void(lua_State*, int)>& read) {
  (void)protect(vm.state(), [&](lua_State* s) {
    if (lua_getfield(s, LUA_REGISTRYINDEX, std::string(name).c_str()) != LUA_TTABLE) return;
    read(s, lua_gettop(s));
  });
}

std::expected<void, vm::ScriptError> install_content(lua_State* L, std::string_view mod_id, int game_idx) {
  // The copy on top is handed to the protected call as its single argument, so the setters find
  // the table at index 1 whatever `game_idx` was.
  lua_pushvalue(L, game_idx);
  auto r = protect(L, 1, [&](lua_State* s) {
    set_block_functions(s, mod_id, 1);
    set_lookup_functions(s, 1);
    set_tool_functions(s, mod_id, 1);
    set_fluid_functions(s, mod_id, 1);
    set_domain_functions(s, mod_id, 1);
  });
  if (!r) return std::unexpected(engine_error(r.error()));
  return {};
}

}  // namespace ostrel_core::script::lua_vm
