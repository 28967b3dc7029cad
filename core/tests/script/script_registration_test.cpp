// Hook registration: the refusals with their exact texts, and what a registration leaves in the
// registry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/lua_vm/lua_vm.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script {
namespace {

using test::inspect;
using test::load;
using test::make_engine;
using Strings = std::vector<std::string>;

// One script that must fail to load, with the message it must fail with.
struct Refusal {
  const char* name;
  const char* code;  // run as the init.lua of mod `m`
  // Compared whole, so rewording a message in the runtime means changing it here too.
  const char* text;  // the error text, exactly
};

// The type names in these messages split Lua numbers into `integer` and `number`, the latter for
// floats, so 1 and 1.5 are reported differently. `{true}` stores its value under the integer key
// 1, hence the refusal by key type. For random ticks, text is looked up as a block id even when it
// looks numeric, so '12' is an unknown block and not material 12. A number is checked for range
// first, as 70000 and -1 show, and then for a block that carries it.
const Refusal kRegistrationRefusals[] = {
    {"options_on_a_hook_without_options", "game.register_on_place(function() end, {})",
     "mod `m`: `register_on_place` takes no options"},
    {"options_with_content_on_a_hook_without_options",
     "game.register_on_chat(function() end, {anywhere = true})",
     "mod `m`: `register_on_chat` takes no options"},
    {"second_on_place", "game.register_on_place(function() end)\ngame.register_on_place(function() end)",
     "mod `m` already registered `on_place`. One callback per hook per mod — combine them into "
     "one function."},
    {"third_on_use_listed",
     "game.register_on_use(function() end, {materials = {'a'}})\n"
     "game.register_on_use(function() end)\n"
     "game.register_on_use(function() end, {materials = {'b'}})",
     "mod `m` already registered a listed `on_use` (one with `materials`). `on_use` may be "
     "registered twice — once with `materials`, once without — and no more; combine your listed "
     "handlers into the one call."},
    {"third_on_use_unlisted",
     "game.register_on_use(function() end)\n"
     "game.register_on_use(function() end, {materials = {'a'}})\n"
     "game.register_on_use(function() end, {anywhere = true})",
     "mod `m` already registered an unlisted `on_use` (one with no `materials`). `on_use` may be "
     "registered twice — once with `materials`, once without — and no more; combine your "
     "unlisted handlers into the one call."},
    {"materials_empty", "game.register_on_use(function() end, {materials = {}})",
     "mod `m`: `materials` names no blocks; leave it out to hear every use"},
    {"materials_only_text_keys", "game.register_on_use(function() end, {materials = {x = 'a'}})",
     "mod `m`: `materials` names no blocks; leave it out to hear every use"},
    {"materials_as_text", "game.register_on_use(function() end, {materials = 'stone'})",
     "mod `m`: `materials` is a list of block ids, not string"},
    {"materials_holding_a_number", "game.register_on_use(function() end, {materials = {'stone', 5}})",
     "mod `m`: every entry of `materials` is a block id string"},
    {"anywhere_integer", "game.register_on_use(function() end, {anywhere = 1})",
     "mod `m`: `anywhere` is true or false, not integer"},
    {"anywhere_float", "game.register_on_use(function() end, {anywhere = 1.5})",
     "mod `m`: `anywhere` is true or false, not number"},
    {"anywhere_with_materials", "game.register_on_use(function() end, {anywhere = true, materials = {'a'}})",
     "mod `m`: `anywhere` is for the handler with no `materials` — a listed `on_use` is asked "
     "only at its blocks, never at nothing"},
    {"option_key_integer", "game.register_on_use(function() end, {true})",
     "mod `m`: `register_on_use` has no option of type integer"},
    {"option_key_unknown", "game.register_on_use(function() end, {colour = 'red'})",
     "mod `m`: `register_on_use` has no option `colour`"},
    {"callback_not_a_function", "game.register_on_place('f')",
     "bad argument #1 to 'register_on_place' (expected function, got string)"},
    {"options_not_a_table", "game.register_on_use(function() end, 5)",
     "bad argument #2 to 'register_on_use' (expected table, got integer)"},
    {"random_tick_twice_same_mod",
     "local n = game.register_block({id = 'a'})\n"
     "game.register_random_tick(n, function() end)\ngame.register_random_tick(n, function() end)",
     "mod `m`: a random tick is already registered for that material; one handler per material"},
    {"random_tick_out_of_range", "game.register_random_tick(70000, function() end)",
     "material id 70000 is out of range"},
    {"random_tick_negative", "game.register_random_tick(-1, function() end)",
     "material id -1 is out of range"},
    {"random_tick_float", "game.register_random_tick(3.0, function() end)",
     "material must be a block id or a numeric material, got number"},
    {"random_tick_nil", "game.register_random_tick(nil, function() end)",
     "material must be a block id or a numeric material, got nil"},
    {"random_tick_unknown_block", "game.register_random_tick('stone', function() end)",
     "no block registered with id `stone`"},
    {"random_tick_numeric_text", "game.register_random_tick('12', function() end)",
     "no block registered with id `12`"},
    {"random_tick_callback", "game.register_random_tick(7, 7)",
     "bad argument #2 to 'register_random_tick' (expected function, got integer)"},
    {"random_tick_air", "game.register_random_tick(0, function() end)",
     "mod `m`: material 0 is not a registered block; a random tick runs on blocks a mod registers"},
    {"random_tick_unknown_material", "game.register_random_tick(1, function() end)",
     "mod `m`: material 1 is not a registered block; a random tick runs on blocks a mod registers"},
    {"random_tick_number_no_block_carries",
     "game.register_block({id = 'a'})\ngame.register_random_tick(3, function() end)",
     "mod `m`: material 3 is not a registered block; a random tick runs on blocks a mod registers"},
    {"world_init_callback", "game.register_on_world_init({})",
     "bad argument #1 to 'register_on_world_init' (expected function, got table)"},
};

TEST(Registration, RefusalsHaveExactTexts) {
  for (const auto& c : kRegistrationRefusals) {
    SCOPED_TRACE(c.name);
    // Each case gets a new engine. The scripts load under the same mod id, so a hook registered by
    // one case would otherwise make the next fail as a second registration.
    auto vm = make_engine();
    auto r = load(vm, "m", c.code);
    // Stops the test here if the script loaded, since there would be no error to read below.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vm::ScriptErrorKind::Runtime);
    EXPECT_EQ(r.error().detail(), c.text);
  }
}

TEST(Registration, ARefusedCallWritesNothing) {
  auto vm = make_engine();
  // The refused calls sit inside pcall so the script itself finishes and the load succeeds. What
  // the registry then holds comes from the accepted call alone. The last two calls each carry one
  // option that is fine by itself next to something that is refused, so a registration that wrote
  // as it went would leave traces.
  ASSERT_TRUE(load(vm, "m", R"(
    first = function() return "first" end
    game.register_on_place(first)
    assert(not pcall(game.register_on_place, function() return "second" end))
    assert(not pcall(game.register_on_use, function() end, {materials = {"a"}, anywhere = true}))
    assert(not pcall(game.register_on_use, function() end, {anywhere = true, colour = 1}))
  )"));
  // A single entry shows that the refused second call did not append the mod again.
  EXPECT_EQ(vm.registry_strings("ostrel.placers"), Strings{"m"});
  // Calling the stored function tells the two callbacks apart: `first` must still be there, not
  // the one from the refused call.
  EXPECT_EQ(inspect(vm, "return R['ostrel.on_place.m']()"), "first");
  EXPECT_TRUE(vm.registry_strings("ostrel.users").empty());
  EXPECT_TRUE(vm.registry_strings("ostrel.users_anywhere").empty());
  EXPECT_TRUE(vm.registry_strings("ostrel.users_scoped").empty());
  // The plain handler, the scoped handler and the material list live under separate keys, so each
  // is checked for leftovers.
  EXPECT_EQ(vm.registry_type("ostrel.on_use.m"), "nil");
  EXPECT_EQ(vm.registry_type("ostrel.on_use.scoped.m"), "nil");
  EXPECT_EQ(vm.registry_type("ostrel.use_materials.m"), "nil");
}

TEST(Registration, ListsHoldModsInLoadOrder) {
  auto vm = make_engine();
  // An explicit nil for the options counts as leaving them out, even on a hook that takes none.
  ASSERT_TRUE(load(vm, "b", "game.register_on_place(function() end, nil)"));
  ASSERT_TRUE(load(vm, "a", "game.register_on_place(function() end)"));
  // Mod `b` loads first and stays first, so the list follows load order and not the alphabet.
  EXPECT_EQ(vm.registry_strings("ostrel.placers"), (Strings{"b", "a"}));
  EXPECT_EQ(vm.registry_type("ostrel.on_place.a"), "function");
  EXPECT_EQ(vm.registry_type("ostrel.on_place.b"), "function");

  // Every cancellable hook writes its own list under its own key.
  struct Hook {
    // Used twice: after `game.register_` it gives the function to call, and after `ostrel.` the
    // start of the key that holds the callback.
    std::string hook;
    const char* list;
  };
  // The list names do not follow from the hook names, so each pair is spelled out. A new hook of
  // this kind needs a row here to be covered.
  const Hook hooks[] = {
      {"on_dig_complete", "ostrel.diggers"},
      {"on_dig_start", "ostrel.dig_starters"},
      {"on_place", "ostrel.placers"},
      {"on_punch", "ostrel.punchers"},
      {"on_use", "ostrel.users"},
      {"on_use_entity", "ostrel.entity_users"},
      {"on_fluid_flow", "ostrel.flowers"},
      {"on_player_move", "ostrel.movers"},
      {"on_dismount", "ostrel.dismounters"},
      {"on_player_join", "ostrel.joiners"},
      {"on_player_leave", "ostrel.leavers"},
      {"on_domain_exit", "ostrel.domain_exiters"},
      {"on_domain_enter", "ostrel.domain_enterers"},
      {"on_action", "ostrel.actors"},
      {"on_chat", "ostrel.chatters"},
      {"on_dialog_event", "ostrel.dialogists"},
  };
  std::string code;
  // One mod registers for the whole table in a single script, which also shows that the limit of
  // one callback applies per hook and not per mod.
  for (const auto& h : hooks) code += "game.register_" + h.hook + "(function() end)\n";
  ASSERT_TRUE(load(vm, "all", code));
  for (const auto& h : hooks) {
    SCOPED_TRACE(h.hook);
    auto list = vm.registry_strings(h.list);
    // Guards the call to back() below, which is undefined on an empty vector.
    ASSERT_FALSE(list.empty());
    // Only the last entry is compared, because `ostrel.placers` already holds `b` and `a` from the
    // loads above.
    EXPECT_EQ(list.back(), "all");
    EXPECT_EQ(vm.registry_type("ostrel." + h.hook + ".all"), "function");
  }
}

TEST(Registration, ListedAndUnlistedUse) {
  struct Case {
    const char* name;
    const char* code;
    // The mods expected in each list. A listed handler puts its mod in `scoped`; an unlisted one
    // puts it in `users`, and in `anywhere` as well when that option is true.
    Strings users, anywhere, scoped;
    const char* materials;  // ostrel.use_materials.m joined by ",", or "" when absent
  };
  // A bare id gets the id of the registering mod in front, so 'campfire_lit' becomes
  // `m:campfire_lit`, while 'other:kiln' already names its mod and is kept. Duplicates stay: {'a',
  // 'a'} is stored as two entries. Reading stops at the first nil, so {'a', nil, 'c'} keeps only
  // `m:a`. `anywhere = false` is the same as leaving it out, and is therefore allowed beside
  // `materials`, where true is refused.
  const Case cases[] = {
      {"listed_qualifies_ids",
       "game.register_on_use(function() end, {materials = {'campfire_lit', 'other:kiln'}})",
       {},
       {},
       {"m"},
       "m:campfire_lit,other:kiln"},
      {"unlisted_then_listed",
       "game.register_on_use(function() end)\n"
       "game.register_on_use(function() end, {materials = {'a', 'a'}})",
       {"m"},
       {},
       {"m"},
       "m:a,m:a"},
      {"listed_then_unlisted_anywhere",
       "game.register_on_use(function() end, {materials = {'a'}, anywhere = false})\n"
       "game.register_on_use(function() end, {anywhere = true})",
       {"m"},
       {"m"},
       {"m"},
       "m:a"},
      {"hole_ends_the_list",
       "game.register_on_use(function() end, {materials = {'a', nil, 'c'}})",
       {},
       {},
       {"m"},
       "m:a"},
      {"anywhere_false_is_plain",
       "game.register_on_use(function() end, {anywhere = false})",
       {"m"},
       {},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_engine();
    ASSERT_TRUE(load(vm, "m", c.code));
    EXPECT_EQ(vm.registry_strings("ostrel.users"), c.users);
    EXPECT_EQ(vm.registry_strings("ostrel.users_anywhere"), c.anywhere);
    EXPECT_EQ(vm.registry_strings("ostrel.users_scoped"), c.scoped);
    const auto materials = vm.registry_strings("ostrel.use_materials.m");
    std::string joined;
    // The comma goes in only once something has been joined, so an absent list gives an empty
    // string and two ids give `m:a,m:a`.
    for (const auto& m : materials) joined += (joined.empty() ? "" : ",") + m;
    EXPECT_EQ(joined, c.materials);
    // A mod's presence in a list and its stored callback must agree: listed without a function, or
    // the reverse, fails here.
    EXPECT_EQ(vm.registry_type("ostrel.on_use.scoped.m"), c.scoped.empty() ? "nil" : "function");
    EXPECT_EQ(vm.registry_type("ostrel.on_use.m"), c.users.empty() ? "nil" : "function");
  }
}

TEST(Registration, RandomTicksHaveOneHandlerPerMaterial) {
  auto vm = make_engine();
  // A block id resolves through the block table; numbers must name a registered block.
  ASSERT_EQ(inspect(vm,
                    "R['ostrel.blocks']['m:grass'] = 40 "
                    "R['ostrel.blocks']['m:sand'] = 300 "
                    "R['ostrel.blocks']['m:dirt'] = 2 return 1"),
            "1");
  // Registered in the order 300, 40, 2, with 40 reached through its block id. The mod is `first`,
  // yet it may name a block of mod `m` by its full id.
  ASSERT_TRUE(load(vm, "first", R"(
    game.register_random_tick(300, function() end)
    game.register_random_tick("m:grass", function() end)
    game.register_random_tick(2, function() end)
  )"));
  // Uses the number where `first` used the text `m:grass`. Both come down to material 40, so the
  // clash is found across mods and across the two ways of naming a block.
  auto second = load(vm, "second", "game.register_random_tick(40, function() end)");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().detail(),
            "mod `second`: a random tick is already registered for that material; one handler "
            "per material");
  // The owner is unchanged after the refusal.
  EXPECT_EQ(inspect(vm, "return R['ostrel.random_tick_owners'][40]"), "first");
  // The result is in ascending order, not in the order of registration. 300 also shows that a
  // material number is wider than one byte.
  EXPECT_EQ(vm.random_tick_materials(), (std::vector<std::uint16_t>{2, 40, 300}));
}

TEST(Registration, OncePerModHooksReplaceTheirHandler) {
  auto vm = make_engine();
  // Unlike `on_place`, these two hooks accept a second call from the same mod: the later function
  // takes the place of the earlier one.
  ASSERT_TRUE(load(vm, "m", R"(
    game.register_on_world_init(function() return 1 end)
    game.register_on_world_init(function() return 2 end)
    game.register_on_entity_step(function() end)
    game.register_on_entity_step(function() end)
  )"));
  ASSERT_TRUE(load(vm, "n", "game.register_on_entity_step(function() end)"));
  // Registering twice must not list the mod twice, or its handler could be run twice.
  EXPECT_EQ(vm.registry_strings("ostrel.world_init"), Strings{"m"});
  // The handlers return different numbers so that the answer shows which one was kept; 2 is the
  // later.
  EXPECT_EQ(inspect(vm, "return R['ostrel.on_world_init.m']()"), "2");
  // `m` appears once despite its two calls, and `n` follows in load order.
  EXPECT_EQ(vm.entity_steppers(), (Strings{"m", "n"}));
}

TEST(Registration, EveryRegistrationIsClosedAfterTheFreeze) {
  auto vm = make_engine();
  // Frozen with no mods loaded, so whatever the lists hold at the end could only come from the
  // late calls.
  ASSERT_TRUE(vm.freeze());
  EXPECT_EQ(inspect(vm, "return R['ostrel.frozen']"), "true");
  // Some of these calls would be refused even before the freeze: options on `on_chat`, an empty
  // `materials`, and material 5, which no block carries. They must still report the closed
  // registration, which fixes the order of the checks: the freeze is tested before the options and
  // the material are looked at.
  const char* calls[] = {
      "game.register_on_chat(function() end)",
      "game.register_on_chat(function() end, {anywhere = 1})",
      "game.register_on_use(function() end, {materials = {}})",
      "game.register_random_tick(5, function() end)",
      "game.register_on_world_init(function() end)",
      "game.register_on_entity_step(function() end)",
  };
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    auto r = load(vm, "late", call);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), "mod `late`: registration is closed");
  }
  // The refusal must also come before any write, so the lists are still empty after the late
  // calls.
  EXPECT_TRUE(vm.registry_strings("ostrel.chatters").empty());
  EXPECT_TRUE(vm.entity_steppers().empty());
}

TEST(Registration, FreezeWarnsAboutListedBlocksNobodyRegistered) {
  // Has to exist before the freeze below, because that is when the warning is logged.
  test::LogCapture logs;
  auto vm = make_engine();
  // Gives `m:known` a material number, so that only `m:ghost` is left without a block.
  ASSERT_EQ(inspect(vm, "R['ostrel.blocks']['m:known'] = 2 return 1"), "1");
  // An unknown block in `materials` does not refuse the registration. The check waits for the
  // freeze, so a mod can list blocks of a mod that loads after it.
  ASSERT_TRUE(load(vm, "m", "game.register_on_use(function() end, {materials = {'known', 'ghost'}})"));
  ASSERT_TRUE(vm.freeze());
  auto warned = logs.containing("lists a block nobody registered");
  // Exactly one warning: `known` must not cause one. The assertion also protects the reads of
  // warned[0] below.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos);
  // The log carries the qualified id, although the script wrote only 'ghost'.
  EXPECT_NE(warned[0].find("block=\"m:ghost\""), std::string::npos);
  EXPECT_NE(warned[0].find("mod_id=\"m\""), std::string::npos);
}

}  // namespace
}  // namespace ostrel_core::script
