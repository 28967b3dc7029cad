// Texts a mod hands the engine are checked where it hands them: a text that reaches a client
// (ids, names, descriptions, labels) must be UTF-8, or the registration is refused with the
// binding's conversion error; and a text a client sends back (an action's, a setting's or a tool's
// id) or a play carries (a sound's) is at most what that message may hold.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "script/lua_vm/lua_vm.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script {
namespace {

using test::load;
using test::lua_rep;
using test::make_engine;

struct Case {
  const char* name;
  std::string code;  // run as the init.lua of mod `m`
  std::string want;  // the error text exactly; empty: it loads
};

constexpr const char* kNotUtf8 = "(expected UTF-8 text, got bytes that are not)";

// Each case as the init.lua of a fresh mod `m`: loaded, or refused with its text exactly.
void expect_loads(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_engine();
    auto r = load(vm, "m", c.code);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().detail();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), c.want);
  }
}

TEST(RegistrationTexts, NotUtf8IsRefusedWhereItIsHanded) {
  const std::string bad = "'\\xff'";
  const Case cases[] = {
      {"block id", "game.register_block({ id = " + bad + " })",
       std::string("register_block: bad field `id` ") + kNotUtf8},
      {"block name", "game.register_block({ id = 'b', name = " + bad + " })",
       std::string("register_block(\"b\"): bad field `name` ") + kNotUtf8},
      {"block description", "game.register_block({ id = 'b', description = 'a\\xc3' })",
       std::string("register_block(\"b\"): bad field `description` ") + kNotUtf8},
      {"block step sound", "game.register_block({ id = 'b', sounds = { step = " + bad + " } })",
       std::string("register_block(\"b\"): bad field `sounds.step` ") + kNotUtf8},
      {"block model", "game.register_block({ id = 'b', model = " + bad + " })",
       std::string("register_block(\"b\"): bad field `model` ") + kNotUtf8},
      {"block tag", "game.register_block({ id = 'b', tags = { 'ok', " + bad + " } })",
       std::string("register_block(\"b\"): bad field `tags[2]` ") + kNotUtf8},
      {"item id", "game.register_item({ id = " + bad + " })",
       std::string("register_item: bad field `id` ") + kNotUtf8},
      {"item name", "game.register_item({ id = 'i', name = " + bad + " })",
       std::string("register_item(\"i\"): bad field `name` ") + kNotUtf8},
      {"tool id", "game.register_tool({ id = " + bad + " })",
       std::string("register_tool: bad field `id` ") + kNotUtf8},
      {"tool name", "game.register_tool({ id = 't', name = " + bad + " })",
       std::string("register_tool(\"m:t\"): bad field `name` ") + kNotUtf8},
      {"fluid id", "game.register_fluid({ id = " + bad + ", material = 'm:w' })",
       std::string("register_fluid: bad field `id` ") + kNotUtf8},
      {"domain id", "game.register_domain({ id = " + bad + " })",
       std::string("register_domain: bad field `id` ") + kNotUtf8},
      {"view id", "game.register_view({ id = " + bad + ", slots = 1 })",
       std::string("register_view: bad field `id` ") + kNotUtf8},
      {"action id", "game.register_action({ id = " + bad + " })",
       std::string("register_action: bad field `id` ") + kNotUtf8},
      {"action description", "game.register_action({ id = 'a', description = " + bad + " })",
       std::string("register_action: bad field `description` ") + kNotUtf8},
      {"action key", "game.register_action({ id = 'a', default_key = " + bad + " })",
       std::string("register_action: bad field `default_key` ") + kNotUtf8},
      {"setting id", "game.register_setting({ id = " + bad + " })",
       "register_setting: `id`: expected UTF-8 text, got bytes that are not"},
      {"setting name", "game.register_setting({ id = 's', name = " + bad + " })",
       "register_setting(\"s\"): `name`: expected UTF-8 text, got bytes that are not"},
      {"setting description", "game.register_setting({ id = 's', description = " + bad + " })",
       "register_setting(\"s\"): `description`: expected UTF-8 text, got bytes that are not"},
      {"setting option", "game.register_setting({ id = 's', options = { 'a', " + bad + " } })",
       "register_setting(\"s\"): `options[2]`: expected UTF-8 text, got bytes that are not"},
      {"sound id", "game.register_sound({ id = " + bad + ", file = 'a.ogg' })",
       std::string("register_sound: bad field `id` ") + kNotUtf8},
      {"font id", "game.register_font({ id = " + bad + ", file = 'a.ttf' })",
       std::string("register_font: bad field `id` ") + kNotUtf8},
      {"model id", "game.register_model({ id = " + bad + ", file = 'a.glb' })",
       std::string("register_model: bad field `id` ") + kNotUtf8},
      {"cue", "game.bind_sound(" + bad + ", 's')",
       std::string("bad argument #1 to 'bind_sound' ") + kNotUtf8},
      // Texts that are not handed on are taken as they are.
      {"a tool's speed key", "game.register_tool({ id = 't', speeds = { ['\\xff'] = 2 } })", ""},
  };
  expect_loads(cases);
}

// Each id a client sends back, or a play carries, at its longest and one byte past it (mod `m`
// puts "m:" in front): the longest is taken (a sound's then fails on its file, which is checked
// after its id), one more is refused naming the field and the limit.
TEST(RegistrationTexts, IdsAreAtMostWhatTheirMessagesHold) {
  const Case cases[] = {
      {"action 128", "game.register_action({ id = " + lua_rep('a', 126) + " })", ""},
      {"action 129", "game.register_action({ id = " + lua_rep('a', 127) + " })",
       "register_action: `id` is at most 128 bytes qualified, and this one is 129"},
      {"setting 128", "game.register_setting({ id = " + lua_rep('s', 126) + " })", ""},
      {"setting 129", "game.register_setting({ id = " + lua_rep('s', 127) + " })",
       "register_setting: `id` is at most 128 bytes qualified, and this one is 129"},
      {"view 129", "game.register_view({ id = " + lua_rep('v', 127) + ", slots = 1 })",
       "register_view: `id` is at most 128 bytes qualified, and this one is 129"},
      {"tool 32", "game.register_tool({ id = " + lua_rep('t', 30) + " })", ""},
      {"tool 33", "game.register_tool({ id = " + lua_rep('t', 31) + " })",
       "register_tool: `id` is at most 32 bytes qualified, and this one is 33"},
      {"sound 256", "game.register_sound({ id = " + lua_rep('s', 254) + ", file = 'a.ogg' })",
       "register_sound: `a.ogg` is not a file in mod `m`'s directory: No such file or directory (os error 2)"},
      {"sound 257", "game.register_sound({ id = " + lua_rep('s', 255) + ", file = 'a.ogg' })",
       "register_sound: `id` is at most 256 bytes, and this one is 257"},
      {"bound sound 256", "game.bind_sound('door', " + lua_rep('s', 254) + ")", ""},
      {"bound sound 257", "game.bind_sound('door', " + lua_rep('s', 255) + ")",
       "bind_sound: `sound` is at most 256 bytes, and this one is 257"},
      {"another mod's sound 257", "game.bind_sound('door', 'o:' .. " + lua_rep('s', 255) + ")",
       "bind_sound: `sound` is at most 256 bytes, and this one is 257"},
  };
  expect_loads(cases);
}

}  // namespace
}  // namespace ostrel_core::script
