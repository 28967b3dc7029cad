#pragma once
// The environment a mod runs in, with its `load`, `require` and `game.log` (sandbox.cpp).
// The engine's own header. Not for use outside core/src/script.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "script/lua_vm/lua_vm.hpp"

struct lua_State;

namespace ostrel_core::script::lua_vm {

// What each mod's log lines (`game.log`, `print`, `warn`) may write, by mod: kModLogBytesPerSecond
// of text a second with a burst of kModLogBurst (lua_vm.hpp). A line past it is dropped, and the
// drops are said through the mod's limit: the first as a line, then how many every 10 s. Used
// under the engine's lock.
class ModLines {
 public:
  explicit ModLines(const clock::Clock& clock = clock::steady()) { set_clock(clock); }
  // Rates and limits start anew on `clock`. REQUIRES: it outlives this.
  void set_clock(const clock::Clock& clock);
  // Whether a line of the mod with `bytes` of text may be written now; one that may not is
  // counted as dropped.
  bool admit(std::string_view mod_id, std::size_t bytes);

 private:
  const clock::Clock* clock_ = nullptr;
  std::map<std::string, log::ByteRate, std::less<>> rates_;
  std::unique_ptr<log::LimitedByKey> dropped_;
};

// Pushes a new mod environment.
void push_environment_table(lua_State* L);
// Pushes the `require` of one mod, bound to its directory, id and the environment at `env`.
void push_require(lua_State* L, std::string_view mod_id, std::string_view directory, int env);
// Pushes `game.log` bound to `mod_id`: one INFO line with the field `mod_id`, within `lines`.
// REQUIRES: `lines` outlives the engine's state.
void push_logger(lua_State* L, std::string_view mod_id, ModLines& lines);
// Sets `print` and `warn` of the environment at `env`: the mod's log lines, INFO and WARN,
// within `lines`.
void set_mod_output(lua_State* L, std::string_view mod_id, int env, ModLines& lines);
// The refusal of a compile the loading's compile allowance cannot pay, `what` naming the
// compiling function ("load", "init.lua").
std::string compile_allowance_refusal(std::string_view what);
// Whether a chunk text starts with Lua's bytecode signature.
bool starts_with_bytecode(std::string_view text);

}  // namespace ostrel_core::script::lua_vm
