// The entity, player, mount, transfer and domain functions of `game` over the server's own
// entity and domain access: what a script asks, what the population, the players' records and
// the registry hold afterwards.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "entities/access.hpp"
#include "hub/records.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/terrain_lua.hpp"
#include "support/log_capture.hpp"
#include "support/lua_dump.hpp"
#include "support/mod_env.hpp"
#include "support/script_engine.hpp"
#include "world/domains.hpp"

namespace ostrel_server::ent {
namespace {

using ostrel_core::coords::BlockPos;
using ostrel_core::ent::component::Transform;
using ostrel_core::script::lua_vm::LuaVm;
using transport::endpoint::PlayerSim;

// Each small number gives one test player, so a test names players by number. The fixture connects
// 1 and 2, and the tests use 9 as a well-formed id that belongs to nobody.
PlayerUuid player_uuid(std::uint8_t n) { return ostrel_core::test::player(n); }
// The single quotes are part of the result, which makes it a Lua string literal that can be joined
// straight into a piece of script code.
std::string hex(std::uint8_t n) { return "'" + player_uuid(n).to_hex() + "'"; }

// GoogleTest builds a new fixture for each test, so Lua globals, entities and queues never carry
// over from one test to the next. Within a test they do: exec stores an id in a global of mod `m`,
// and later eval calls name it. The script side and the C++ helpers work on the same shared
// objects, so a test can act through one and check through the other.
class ScriptEntities : public ::testing::Test {
 protected:
  // The mod is loaded with empty source because it only has to exist: exec and eval run their code
  // inside it, and what it spawns reports `m` as its source.
  ScriptEntities() {
    EXPECT_TRUE(ostrel_core::test::load(vm_, "m", ""));
    // A connected player is two things here, a record in players_ and a body in population_. Both
    // are made, since sim() looks up the first and body() dereferences the second without a check.
    for (std::uint8_t n : {1, 2}) {
      (*players_->lock())->emplace(player_uuid(n), PlayerSim::at_spawn(BlockPos{8, 1, 8}, 0));
      (*population_->write())->sync_player(player_uuid(n), Transform::from_world(8.5, 1.0, 8.5), {}, 0, {});
    }
    {
      // The inner block ends the write guard's life before anything else uses the registry. This
      // registry backs the entity access, so `moon` is a domain an entity can be transferred to;
      // domains are registered before the freeze.
      auto reg = registries_->write();
      EXPECT_TRUE((*reg)->register_domain("moon", {}).has_value());
      (*reg)->freeze();
    }
    {
      // A second, separate registry backs create_domain and its relatives. `m:t` is instanced, so
      // keyed domains can be made from it, while `m:plain` is an ordinary domain from which none
      // can be made. The Domains test relies on that difference.
      auto reg = templates_->write();
      ostrel_core::domain::Spec tmpl;
      tmpl.instanced = true;
      EXPECT_TRUE((*reg)->register_domain("m:t", tmpl).has_value());
      EXPECT_TRUE((*reg)->register_domain("m:plain", {}).has_value());
      (*reg)->freeze();
    }
    // Until these two calls the engine has no link to the fixture's objects, so they come after
    // the players and domains are in place.
    vm_.set_entity_access(access_);
    vm_.set_domain_access(domains_);
  }

  // Dumps every result of `expr`, joined by " | ".
  std::string eval(std::string_view expr) { return ostrel_core::test::dump_results(vm_, "m", expr); }
  // Runs statements; "" when they finished.
  std::string exec(std::string_view code) { return ostrel_core::test::run_in(vm_, "m", std::string(code)); }
  // Tests compare this count with an earlier reading, not with a fixed number, so what the fixture
  // itself put into the population does not matter.
  std::size_t live() { return (*population_->read())->entities().live(); }
  // Returns a copy taken under the lock. It does not follow later changes, so tests call it again
  // after each script call they check.
  PlayerSim sim(std::uint8_t n) { return (*players_->lock())->at(player_uuid(n)); }
  // The lookup result is dereferenced unchecked, so n must be a player the fixture gave a body, 1
  // or 2.
  EntityId body(std::uint8_t n) { return *(*population_->read())->body_of(player_uuid(n)); }

  // Declared first, so it is built before the objects below and destroyed after them.
  LuaVm vm_ = ostrel_core::test::make_engine();
  std::shared_ptr<Guarded> population_ = std::make_shared<Guarded>();
  std::shared_ptr<Shared::Domains> registries_ = std::make_shared<Shared::Domains>();
  std::shared_ptr<Shared::Players> players_ = std::make_shared<Shared::Players>();
  // Members are initialised in the order they are declared, so this must stay below population_,
  // registries_ and players_. Moved above them, it would be built from pointers that are not yet
  // set. The same holds for domains_ and templates_.
  std::shared_ptr<Shared> access_ = std::make_shared<Shared>(population_, registries_, players_);
  std::shared_ptr<ostrel_core::sync::RwLock<ostrel_core::domain::Registry>> templates_ =
      std::make_shared<ostrel_core::sync::RwLock<ostrel_core::domain::Registry>>();
  std::shared_ptr<domains::Shared> domains_ = std::make_shared<domains::Shared>(templates_);
};

TEST_F(ScriptEntities, ASpawnReadsBackExactly) {
  ASSERT_EQ(exec("id = game.spawn_entity({ pos = { x = 10.5, y = 64, z = -3, domain = 'moon' } })"), "");
  // Lua has integers and floats as separate number subtypes. An id has to be an integer, because a
  // float could not hold each 64-bit value exactly.
  EXPECT_EQ(eval("math.type(id)"), "integer");
  // This pins the defaults of a bare spawn: white tint, no motion, and yaw 0 facing along +z. The
  // integers given for y and z come back as floats. Model, health and nametag were not given, so
  // their keys are absent instead of holding a default.
  EXPECT_EQ(
      eval("game.entity(id)"),
      "{anim=0,facing={x=0.0,y=0.0,z=1.0},fell=0.0,on_ground=false,pitch=0.0,pos={x=10.5,y=64.0,z=-3.0},"
      "source=m,submerged=0.0,tint={b=1.0,g=1.0,r=1.0},velocity={x=0.0,y=0.0,z=0.0},yaw=0.0}");
  // A domain in `pos` is not read: it is in the overworld.
  EXPECT_EQ(eval("#game.entities_in_radius({ x = 10.5, y = 64, z = -3 }, 0)"), "1");

  // Everything a spawn spec sets; nametag_player wins over nametag and reads back in lower case.
  const std::string upper(64, 'C');
  // Speed 16 and width 48 are the largest values accepted, so this spawn also checks that both
  // limits are inclusive.
  ASSERT_EQ(exec("full = game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, model = 'm:pig', health = 20, "
                 "speed = 16,"
                 " nametag = 'Bob', nametag_player = '" +
                 upper + "', collider = { width = 48, height = 2.5 } })"),
            "");
  // Health at spawn also sets the maximum: 20 gives both health 20 and max_health 20, which is
  // what later health patches are cut to.
  EXPECT_EQ(eval("game.entity(full).health .. ' ' .. game.entity(full).max_health .. ' ' .. "
                 "game.entity(full).model"),
            "20 20 m:pig");
  EXPECT_EQ(
      eval("game.entity(full).nametag_player == string.rep('c', 64) and game.entity(full).nametag == nil"),
      "true");
  // Joining with `and` checks two things at once. A refused patch would give `false`, and an
  // applied one gives the health afterwards, here 500 cut to the maximum of 20.
  EXPECT_EQ(eval("game.set_entity(full, { health = 500 }) and game.entity(full).health"), "20");
  EXPECT_EQ(eval("game.set_entity(id, { health = 500 })"), "false");  // no health to set
  // eval returns text, so the id is parsed back into a number to read the entity from the C++
  // side. That is needed for speed, which game.entity does not report.
  const Entity full = *access_->get(EntityId{static_cast<std::uint64_t>(std::stoll(eval("full")))});
  EXPECT_EQ(full.speed, 16.0f);
  EXPECT_EQ(full.collider, (ostrel_core::phys::Shape{48.0f, 2.5f}));
}

// Each case must raise its text exactly, and the population is then compared with its state
// beforehand. A check made too late, after part of a spec was applied, would show up as an extra
// entity or a changed `first`.
TEST_F(ScriptEntities, RefusedSpecsRaiseTheirTextsAndSpawnNothing) {
  struct Case {
    const char* code;
    // Held without the `error: ` prefix that eval puts before a raised message; the loop adds it.
    const char* want;
  };
  // The order of checks matters in the last cases. An id of 'x' with a bad tint reports the tint,
  // so the patch is read before the id, while 1.5 with an empty patch reports the id. 2^64 is a
  // float in Lua and too large for an integer, so it gets a different text from 1.5, which is
  // merely not whole. NaN and the infinities are listed separately from plain out-of-range numbers
  // because each is printed in its own way.
  const Case cases[] = {
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, speed = 16.5 })",
       "spawn_entity: `speed` is a multiplier from 0 to 16, got 16.5"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, speed = -0.1 })",
       "spawn_entity: `speed` is a multiplier from 0 to 16, got -0.1"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, speed = 0/0 })",
       "spawn_entity: `speed` is a multiplier from 0 to 16, got NaN"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, speed = math.huge })",
       "spawn_entity: `speed` is a multiplier from 0 to 16, got inf"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, speed = -math.huge })",
       "spawn_entity: `speed` is a multiplier from 0 to 16, got -inf"},
      {"game.spawn_entity({ pos = { x = 0/0, y = 0, z = 0 } })",
       "spawn_entity was given a position that is not a number"},
      {"game.spawn_entity({ pos = { x = 0, y = math.huge, z = 0 } })",
       "spawn_entity was given a position that is not a number"},
      {"game.spawn_entity({ pos = { x = 0, y = 0 } })",
       "spawn_entity: bad field `pos.z` (expected number, got nil)"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, model = string.rep('m', 257) })",
       "spawn_entity: `model` is at most 256 bytes, and this one is 257"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, nametag = string.rep('n', 1100000) })",
       "spawn_entity: `nametag` is at most 256 bytes, and this one is 1100000"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, nametag = 'a\\xff' })",
       "spawn_entity: bad field `nametag` (expected UTF-8 text, got bytes that are not)"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, model = '\\xc3' })",
       "spawn_entity: bad field `model` (expected UTF-8 text, got bytes that are not)"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, nametag_player = 'abc' })",
       "nametag_player takes a player UUID in hex, as `game.entity` reports one"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, collider = { width = 0, height = 1 } })",
       "spawn_entity: `collider` is { width, height } in cells, each above 0 and at most 48"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, collider = { width = 1, height = -1 } })",
       "spawn_entity: `collider` is { width, height } in cells, each above 0 and at most 48"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, collider = { width = 0/0, height = 1 } })",
       "spawn_entity: `collider` is { width, height } in cells, each above 0 and at most 48"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, collider = { width = 1, height = 48.5 } })",
       "spawn_entity: `collider` is { width, height } in cells, each above 0 and at most 48"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, collider = { width = 1e300, height = 1 } })",
       "spawn_entity: `collider` is { width, height } in cells, each above 0 and at most 48"},
      {"game.set_entity(first, { speed = 16.5 })",
       "set_entity: `speed` is a multiplier from 0 to 16, got 16.5"},
      {"game.set_entity(first, { tint = true })",
       "set_entity: `tint` is { r, g, b } in 0..=1, or false, not a boolean"},
      {"game.set_entity(first, { tint = 5 })",
       "set_entity: `tint` is { r, g, b } in 0..=1, or false, not an integer"},
      {"game.set_entity(first, { tint = 0.5 })",
       "set_entity: `tint` is { r, g, b } in 0..=1, or false, not a number"},
      {"game.set_entity(first, { tint = { r = math.maxinteger } })",
       "set_entity: tint.r must be 0..=1, got 9223372036854775807"},
      {"game.set_entity(first, { tint = { b = math.mininteger } })",
       "set_entity: tint.b must be 0..=1, got -9223372036854775808"},
      {"game.spawn_entity({ pos = { x = 0, y = 10, z = 0 }, item = 5 })",
       "spawn_entity: bad field `item` (expected table, got integer)"},
      {"game.spawn_entity({ pos = { x = 0, y = 10, z = 0 }, item = 'm:stone' })",
       "spawn_entity: bad field `item` (expected table, got string)"},
      {"game.spawn_entity({ pos = { x = 0, y = 10, z = 0 }, item = 0/0 })",
       "spawn_entity: bad field `item` (expected table, got number)"},
      {"game.spawn_entity({ pos = { x = 0, y = 10, z = 0 }, item = true })",
       "spawn_entity: bad field `item` (expected table, got boolean)"},
      {"game.spawn_entity({ pos = { x = 0, y = 10, z = 0 }, item = print })",
       "spawn_entity: bad field `item` (expected table, got function)"},
      {"game.spawn_entity({ pos = { x = 0, y = 10, z = 0 }, item = coroutine.create(print) })",
       "spawn_entity: bad field `item` (expected table, got thread)"},
      {"game.spawn_entity({ pos = { x = 0, y = 10, z = 0 }, item = { material = {} } })",
       "material must be a block id or a numeric material, got table"},
      {"game.set_entity(first, { tint = { g = 1.5 } })", "set_entity: tint.g must be 0..=1, got 1.5"},
      {"game.set_entity(first, { drive = { gait = 'run' } })",
       "set_entity: unknown gait `run`; expected walk, sprint or sneak"},
      {"game.set_entity(2^64, {})", "an entity id must be an integer, not number"},
      {"game.set_entity(1.5, {})", "an entity id must be a whole number, not 1.5"},
      {"game.set_entity('x', { tint = true })",
       "set_entity: `tint` is { r, g, b } in 0..=1, or false, not a boolean"},
  };
  // The set_entity cases name this global, so it must exist before the loop. It is spawned before
  // the count is read, so it is part of the baseline.
  ASSERT_EQ(exec("first = game.spawn_entity({ pos = { x = 0, y = 0, z = 0 } })"), "");
  const std::size_t before = live();
  // A full copy to compare with ==, so a change to any compared field shows up, not just one to
  // the field a case names.
  const Entity untouched = *access_->get(EntityId{static_cast<std::uint64_t>(std::stoll(eval("first")))});
  for (const auto& c : cases) {
    // Adds the script line to a failure message; without it, a failure in the loop would not say
    // which case broke.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(eval(c.code), std::string("error: ") + c.want);
  }
  // Checked before the spawn at the end of the test, which succeeds and would raise the count.
  EXPECT_EQ(live(), before);
  EXPECT_EQ(*access_->get(EntityId{static_cast<std::uint64_t>(std::stoll(eval("first")))}), untouched);
  // Exactly 16, and a spawn without speed, are taken.
  EXPECT_EQ(eval("math.type(game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, speed = 16 }))"), "integer");
}

// The texts a spawn carries to every client in view are taken whole at 256 bytes of UTF-8 (longer
// ones are refused with the specs above), so that a spawn always fits its message; numbers given
// as numeric text are those numbers, and an animation number is whole.
TEST_F(ScriptEntities, TextsAtTheirLimitsAndNumbersAsText) {
  ASSERT_EQ(exec("id = game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, model = string.rep('m', 256), "
                 "nametag = string.rep('n', 255) .. 'e' })"),
            "");
  // The # operator counts bytes in Lua, which is the unit of the 256 limit, not characters.
  EXPECT_EQ(eval("#game.entity(id).model .. ' ' .. #game.entity(id).nametag"), "256 256");
  struct Case {
    const char* code;
    const char* want;
  };
  // A numeric string is turned into its number before the range check, so '1.5' is reported as
  // 1.5. 'half' is no number at all, so its type is reported instead.
  const Case refused[] = {
      {"game.set_entity(id, { anim = 1.5 })", "set_entity: bad field `anim` (expected integer, got 1.5)"},
      {"game.set_entity(id, { tint = { r = 'half' } })", "set_entity: tint.r must be 0..=1, got string"},
      {"game.set_entity(id, { tint = { g = '1.5' } })", "set_entity: tint.g must be 0..=1, got 1.5"},
      // Whole numbers, never cut: health 1.5 is not 1, a flash of 2.5 ticks not one of 2.
      {"game.set_entity(id, { health = 1.5 })", "set_entity: bad field `health` (expected integer, got 1.5)"},
      {"game.set_entity(id, { tint = { r = 1 }, tint_ticks = 2.5 })",
       "set_entity: bad field `tint_ticks` (expected integer, got 2.5)"},
      {"game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, health = 0.5 })",
       "spawn_entity: bad field `health` (expected integer, got 0.5)"},
  };
  const std::size_t before = live();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(eval(c.code), std::string("error: ") + c.want);
  }
  EXPECT_EQ(live(), before);
  // The refused 1.5 was neither rounded nor cut into the animation, which still has its starting
  // value.
  EXPECT_EQ(eval("game.entity(id).anim"), "0");
  // Blanks around a numeric string are accepted, as in ' 1 ', and the float 2.0 counts as the
  // whole number 2.
  EXPECT_EQ(eval("game.set_entity(id, { tint = { r = '0.5', g = '0', b = ' 1 ' }, anim = 2.0 }) and "
                 "game.entity(id).anim"),
            "2");
  // A channel is kept in steps of 1/255. The 0.5 given is 127.5 steps, held as 128, and 128/255
  // reads back as 0.50196078431373. The ends, 0 and 1, come back exactly.
  EXPECT_EQ(eval("game.entity(id).tint"), "{b=1.0,g=0.0,r=0.50196078431373}");
  // A whole float is the integer.
  ASSERT_EQ(exec("healthy = game.spawn_entity({ pos = { x = 0, y = 0, z = 0 }, health = 20.0 })"), "");
  // 7 is below the maximum of 20 set by the spawn, so it is not cut and shows the whole float
  // being taken as it is.
  EXPECT_EQ(eval("game.set_entity(healthy, { health = 7.0 }) and game.entity(healthy).health"), "7");
}

TEST_F(ScriptEntities, TheWorldsEdgeAndPlayerBodies) {
  const std::size_t before = live();
  // Outside blocks -60000..=59999 nothing is spawned, moved or queued.
  EXPECT_EQ(eval("game.spawn_entity({ pos = { x = 60000, y = 0, z = 0 } })"), "nil");
  // The block is found by rounding down, so y = -60000.5 lies in block -60001, one past the
  // lowest.
  EXPECT_EQ(eval("game.spawn_entity({ pos = { x = 0, y = -60000.5, z = 0 } })"), "nil");
  EXPECT_EQ(live(), before);
  // Both values sit just inside the edge: 59999.5 is in the last block, 59999, and -60000 is the
  // start of the first.
  ASSERT_EQ(exec("id = game.spawn_entity({ pos = { x = 59999.5, y = -60000, z = 1 } })"), "");
  EXPECT_EQ(eval("game.entity(id).pos"), "{x=59999.5,y=-60000.0,z=1.0}");
  // The next two calls both answer false, for different reasons. 1e9 is outside the world and
  // refuses the patch. NaN is merely left out, and as nothing else was given, nothing was applied.
  EXPECT_EQ(eval("game.set_entity(id, { pos = { x = 1, y = 1e9, z = 1 } })"), "false");
  EXPECT_EQ(eval("game.set_entity(id, { pos = { x = 0/0, y = 1, z = 1 } })"), "false");
  EXPECT_EQ(eval("game.entity(id).pos"), "{x=59999.5,y=-60000.0,z=1.0}");
  // A place outside refuses the whole patch: nothing else given with it is applied either.
  const std::string kept = eval("game.entity(id)");
  for (const char* outside :
       {"{ x = 60000, y = 0, z = 0 }", "{ x = 0, y = 0, z = -60000.001 }", "{ x = 0, y = 1e300, z = 0 }"}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(eval(std::string("game.set_entity(id, { pos = ") + outside +
                   ", velocity = { x = 1, y = 2, z = 3 }, yaw = 1, anim = 9, tint = false })"),
              "false");
    EXPECT_EQ(eval("game.entity(id)"), kept);
  }
  // A position that is not a number is only left out: the rest is applied.
  EXPECT_EQ(eval("game.set_entity(id, { pos = { x = 0/0, y = 1, z = 1 }, anim = 9 })"), "true");
  EXPECT_EQ(eval("game.entity(id).anim"), "9");
  EXPECT_EQ(eval("game.entity(id).pos"), "{x=59999.5,y=-60000.0,z=1.0}");
  EXPECT_EQ(eval("game.set_entity(id, { pos = { x = 2, y = 3, z = 4 } })"), "true");
  EXPECT_EQ(eval("game.entity(id).pos"), "{x=2.0,y=3.0,z=4.0}");
  // A transfer is queued, not carried out during the call. The pair around the edge shows that
  // 60000 queues nothing and 59999 queues one entry.
  EXPECT_EQ(eval("game.transfer_entity(id, 'moon', { x = 0, y = 60000, z = 0 })"), "false");
  EXPECT_TRUE(access_->take_transfers().empty());
  EXPECT_EQ(eval("game.transfer_entity(id, 'moon', { x = 0, y = 59999, z = 0 })"), "true");
  EXPECT_EQ(access_->take_transfers().size(), 1u);

  // A player's body is the player's: despawning it answers false and it stays.
  const EntityId b = body(1);
  EXPECT_EQ(eval("game.player_entity(" + hex(1) + ")"), std::to_string(b.value));
  EXPECT_EQ(eval("game.despawn_entity(game.player_entity(" + hex(1) + "))"), "false");
  EXPECT_NE(access_->get(b), std::nullopt);
  EXPECT_EQ(eval("game.entity(game.player_entity(" + hex(1) + ")).source"), "engine:player");
}

TEST_F(ScriptEntities, DespawnAndSlotReuse) {
  ASSERT_EQ(exec("a = game.spawn_entity({ pos = { x = 1, y = 2, z = 3 } })"), "");
  // The first despawn answers true and the second false: an id that names nothing is an ordinary
  // answer, not an error.
  EXPECT_EQ(eval("game.despawn_entity(a)"), "true");
  EXPECT_EQ(eval("game.despawn_entity(a)"), "false");
  EXPECT_EQ(eval("game.entity(a)"), "nil");
  // The freed slot is taken again under a new id; the old id still names nothing.
  ASSERT_EQ(exec("b = game.spawn_entity({ pos = { x = 1, y = 2, z = 3 } })"), "");
  // The low 32 bits of an id are the slot and the rest tells its successive occupants apart. Equal
  // low halves prove the slot was reused, and unequal ids are why a script still holding `a`
  // cannot reach `b` by mistake.
  EXPECT_EQ(eval("b ~= a and (b & 0xFFFFFFFF) == (a & 0xFFFFFFFF)"), "true");
  EXPECT_EQ(eval("game.entity(a)"), "nil");
  EXPECT_EQ(eval("game.set_entity(a, { yaw = 1 })"), "false");
}

TEST_F(ScriptEntities, SetSpecEntries) {
  ASSERT_EQ(exec("id = game.spawn_entity({ pos = { x = 1, y = 2, z = 3 } })"), "");
  // Fetches the entity anew on each call, because a copy taken once would not show the patches
  // made after it.
  const auto entity = [&] {
    return *access_->get(EntityId{static_cast<std::uint64_t>(std::stoll(eval("id")))});
  };
  // The answer says whether the patch held anything to apply, so an empty table gives false.
  EXPECT_EQ(eval("game.set_entity(id, {})"), "false");
  EXPECT_EQ(eval("game.set_entity(id, { yaw = 0 })"), "true");  // its own yaw still counts
  EXPECT_EQ(eval("game.set_entity(id, { tint = { r = 0, g = 0.5 } })"), "true");
  // Channels left out of a tint table are 1, not the previous value, so b is 1.0 here.
  EXPECT_EQ(eval("game.entity(id).tint"), "{b=1.0,g=0.50196078431373,r=0.0}");
  // With tint_ticks the colour becomes a flash lasting that many ticks, held apart from the base
  // tint.
  EXPECT_EQ(eval("game.set_entity(id, { tint = { r = 1, g = 0, b = 0 }, tint_ticks = 6 })"), "true");
  EXPECT_EQ(eval("game.entity(id).tint"), "{b=1.0,g=0.50196078431373,r=0.0}");  // a flash leaves the base
  EXPECT_EQ(entity().flash->total, 6);
  EXPECT_EQ(eval("game.set_entity(id, { tint = { b = 0 }, tint_ticks = 100000 })"), "true");
  // The length is cut to 65535, the largest 16-bit value, instead of raising an error or wrapping
  // round. Wrapped, 100000 would have become 34464.
  EXPECT_EQ(entity().flash->total, 65535);
  EXPECT_EQ(eval("game.set_entity(id, { tint_ticks = 5 })"), "false");  // ignored without a tint table
  EXPECT_EQ(eval("game.set_entity(id, { tint = false })"), "true");
  // `tint = false` means no tint, which reads back as white.
  EXPECT_EQ(eval("game.entity(id).tint"), "{b=1.0,g=1.0,r=1.0}");
  EXPECT_EQ(eval("game.set_entity(id, { drive = {} })"), "true");
  // An empty drive table still counts as an entry and gives the default intent, that is, no
  // walking and no jump.
  EXPECT_EQ(entity().drive, ostrel_core::phys::Intent{});
  EXPECT_EQ(
      eval("game.set_entity(id, { drive = { walk = { x = 1, z = -1 }, gait = 'sneak', jump = true } })"),
      "true");
  EXPECT_EQ(entity().drive,
            (ostrel_core::phys::Intent{1.0f, -1.0f, ostrel_core::phys::Gait::Sneak, true, false}));
  EXPECT_EQ(eval("game.set_entity(id, { anim = 7, yaw = math.pi / 2 }) and game.entity(id).anim"), "7");
  // Yaw 0 faces +z, so a quarter turn faces +x. Four decimals are compared because sine and cosine
  // of a rounded pi / 2 are not exact.
  EXPECT_EQ(eval("string.format('%.4f %.4f', game.entity(id).facing.x, game.entity(id).facing.y)"),
            "1.0000 0.0000");
}

TEST_F(ScriptEntities, EntitiesInRadius) {
  // The distances from the origin are 1, 3, 0 and 0.5, and the spawn order differs from the order
  // by distance, so the lists below prove sorting from nearest to farthest. The players' bodies
  // stand about 12 blocks off, outside the largest radius used.
  ASSERT_EQ(exec(R"(
    near = game.spawn_entity({ pos = { x = 1, y = 0, z = 0 } })
    far = game.spawn_entity({ pos = { x = 3, y = 0, z = 0 }, model = 'm:cow' })
    here = game.spawn_entity({ pos = { x = 0, y = 0, z = 0 } })
    away = game.spawn_entity({ pos = { x = 0.5, y = 0, z = 0 } })
  )"),
            "");
  (*population_->write())->set_domain(EntityId{static_cast<std::uint64_t>(std::stoll(eval("away")))}, "moon");
  const std::string at = "{ x = 0, y = 0, z = 0 }";
  EXPECT_EQ(eval("dump(game.entities_in_radius(" + at + ", 5)) == dump({ here, near, far })"), "true");
  // The sign of a radius does not matter: -1 acts as 1. `near` is exactly 1 away and is included,
  // so the edge belongs to the circle.
  EXPECT_EQ(eval("dump(game.entities_in_radius(" + at + ", -1)) == dump({ here, near })"), "true");
  EXPECT_EQ(eval("dump(game.entities_in_radius(" + at + ", 0)) == dump({ here })"), "true");
  // No distance compares as within NaN, so the answer is an empty list, not an error.
  EXPECT_EQ(eval("game.entities_in_radius(" + at + ", 0/0)"), "{}");
  // The third argument filters by the mod that spawned the entity, not by model: `near` and `here`
  // have no model and still match 'm'. The radius may be numeric text.
  EXPECT_EQ(eval("dump(game.entities_in_radius(" + at + ", '5', 'm')) == dump({ here, near, far })"), "true");
  EXPECT_EQ(eval("game.entities_in_radius(" + at + ", 5, 'other')"), "{}");
  // Only the domain the position names.
  EXPECT_EQ(
      eval("dump(game.entities_in_radius({ x = 0, y = 0, z = 0, domain = 'moon' }, 5)) == dump({ away })"),
      "true");
  EXPECT_EQ(eval("game.entities_in_radius(" + at + ", {})"),
            "error: bad argument #2 to 'entities_in_radius' (expected number, got table)");
}

TEST_F(ScriptEntities, Players) {
  EXPECT_EQ(eval("game.player_entity('abc')"),
            "error: player_entity takes a player UUID in hex, as a hook event reports one");
  // An id of the right form that belongs to nobody gives nil, while text that is not an id raises.
  EXPECT_EQ(eval("game.player_entity(" + hex(9) + ")"), "nil");
  // move_player: the world's last block, its edge, NaN.
  EXPECT_EQ(eval("game.move_player(" + hex(1) + ", { x = 59999.5, y = 3, z = 0 })"), "true");
  // Chunks are 16 blocks wide, so block 59999 falls in chunk 3749, as 3749 * 16 = 59984 and the
  // next chunk starts at 60000.
  EXPECT_EQ(sim(1).chunk, (ChunkPos{3749, 0, 0}));
  EXPECT_EQ(eval("game.move_player(" + hex(1) + ", { x = 60000, y = 3, z = 0 })"), "false");
  EXPECT_EQ(sim(1).chunk, (ChunkPos{3749, 0, 0}));
  // A position outside the world answers false, but one that is not a number raises, as that
  // points to a mistake in the script.
  EXPECT_EQ(eval("game.move_player(" + hex(1) + ", { x = 0/0, y = 3, z = 0 })"),
            "error: game.move_player was given a position that is not a number");
  EXPECT_EQ(eval("game.move_player(" + hex(9) + ", { x = 1, y = 3, z = 0 })"), "false");
  // A rider moved is off.
  ASSERT_EQ(exec("horse = game.spawn_entity({ pos = { x = 8, y = 1, z = 8 }, collider = { width = 3, height "
                 "= 4 } })"),
            "");
  // Player 1 was just moved to x = 59999.5 and the horse stands at x = 8, so this also shows that
  // mounting does not depend on distance. The horse has a collider because an entity without one
  // cannot be mounted.
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", horse)"), "true");
  EXPECT_EQ(eval("game.mounted(" + hex(1) + ") == horse"), "true");
  EXPECT_EQ(eval("game.move_player(" + hex(1) + ", { x = 2, y = 3, z = 4 })"), "true");
  EXPECT_EQ(eval("game.mounted(" + hex(1) + ")"), "nil");
  // The move also leaves the player at rest, which the push at the end of this test starts from.
  EXPECT_EQ(sim(1).velocity, (std::array<float, 3>{}));

  // select_slot: the u16 range, a fraction cut toward zero.
  EXPECT_EQ(eval("game.select_slot(" + hex(1) + ", 65536)"),
            "error: game.select_slot: slot must be 0 or more and fit in a u16, got 65536");
  EXPECT_EQ(eval("game.select_slot(" + hex(1) + ", -1)"),
            "error: game.select_slot: slot must be 0 or more and fit in a u16, got -1");
  EXPECT_EQ(eval("game.select_slot(" + hex(1) + ", 65535)"), "true");
  // Unlike the whole numbers in an entity spec, where 1.5 is refused, a slot with a fraction is
  // cut, so 2.5 selects slot 2.
  EXPECT_EQ(eval("game.select_slot(" + hex(1) + ", 2.5)"), "true");
  EXPECT_EQ(eval("game.select_slot(" + hex(9) + ", 2)"), "false");
  const auto selections = access_->take_selections();
  // Of the five calls, two raised and one named an unknown player, so two selections are queued,
  // in the order they were made. This is an ASSERT because the next lines index into the result.
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_EQ(selections[0].second, 65535);
  EXPECT_EQ(selections[1].second, 2);

  // push_player: an impulse beyond a float is not a number.
  EXPECT_EQ(eval("game.push_player(" + hex(1) + ", { x = 1e39, y = 0, z = 0 })"),
            "error: game.push_player was given an impulse that is not a number");
  EXPECT_EQ(eval("game.push_player(" + hex(1) + ", { x = 0, y = 0.9, z = 0 })"), "true");
  // An upward push takes the player off the ground. The velocity was zero before it, so the upward
  // part is exactly the impulse.
  EXPECT_FALSE(sim(1).on_ground);
  EXPECT_EQ(sim(1).velocity[1], 0.9f);
}

TEST_F(ScriptEntities, Abilities) {
  const std::string p = hex(1);
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", { flying = true })"),
            "error: set_player_abilities: unknown field `flying`. The fields are [\"fly\", \"operator_fly\", "
            "\"speed\", "
            "\"sprint\", \"wind_sky\", \"gravity\"].");
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", { speed = -1 })"),
            "error: set_player_abilities: `speed` is a multiplier of 0 or more, got -1. 1 is unchanged and 0 "
            "is rooted.");
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", { speed = 0/0 })"),
            "error: set_player_abilities: `speed` is a multiplier of 0 or more, got NaN. 1 is unchanged and "
            "0 is rooted.");
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", { gravity = 'heavy' })"),
            "error: set_player_abilities: `gravity` must be a number: expected number, got string");
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", { gravity = -2 })"),
            "error: set_player_abilities: `gravity` is a multiplier of 0 or more, got -2. 1 is unchanged and "
            "0 floats.");
  // No refused call left anything behind: the player still has no abilities of its own, which
  // differs from having default ones.
  EXPECT_FALSE(sim(1).abilities.has_value());

  // Speed is cut to 16 and gravity to 4. A `fly` that is not a boolean falls back to its default
  // of false, and a key that is not a string is passed over instead of being refused as unknown.
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", { speed = 20, gravity = 9, fly = 'yes', [1] = 5 })"),
            "true");
  EXPECT_EQ(sim(1).abilities, (ostrel_core::proto::AbilitiesDef{false, 16.0f, true, true, 4.0f}));
  // A changed set is marked as unsent, which leaves it for the tick to send.
  EXPECT_FALSE(sim(1).abilities_sent);
  (*players_->lock())->at(player_uuid(1)).abilities_sent = true;  // the tick sent them
  // The same values again send nothing; the sky keys alone are kept, unsent.
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", { speed = 16, gravity = 4, sprint = true })"), "true");
  // Had the flag been cleared here, an unchanged set would go to the client again on each repeated
  // call.
  EXPECT_TRUE(sim(1).abilities_sent);
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", { speed = 16, gravity = 4, wind_sky = false })"),
            "true");
  EXPECT_TRUE(sim(1).abilities_sent);
  EXPECT_FALSE(sim(1).wind_sky);
  // A call replaces the whole set instead of merging into it: gravity, not given, returns from 4
  // to 1, and wind_sky returns to true. A `speed` that is not a number falls back to 1, although a
  // `gravity` that is not a number raises.
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", { speed = 'fast', operator_fly = false })"), "true");
  EXPECT_EQ(sim(1).abilities, (ostrel_core::proto::AbilitiesDef{false, 1.0f, false, true, 1.0f}));
  EXPECT_TRUE(sim(1).wind_sky);
  // nil takes the player's own abilities away entirely, leaving no value, not a set of defaults.
  EXPECT_EQ(eval("game.set_player_abilities(" + p + ", nil)"), "true");
  EXPECT_FALSE(sim(1).abilities.has_value());
  EXPECT_EQ(eval("game.set_player_abilities(" + hex(9) + ", nil)"), "false");
}

TEST_F(ScriptEntities, Mounts) {
  // One entity for each reason a mount can be refused: `mule` gets player 2 as its rider below,
  // `marker` has no collider, `gone` no longer exists and `lunar` is moved to another domain.
  ASSERT_EQ(exec(R"(
    horse = game.spawn_entity({ pos = { x = 8, y = 1, z = 8 }, collider = { width = 3, height = 4 } })
    mule = game.spawn_entity({ pos = { x = 9, y = 1, z = 8 }, collider = { width = 3, height = 4 } })
    marker = game.spawn_entity({ pos = { x = 8, y = 1, z = 9 } })
    gone = game.spawn_entity({ pos = { x = 8, y = 1, z = 9 } })
    game.despawn_entity(gone)
    lunar = game.spawn_entity({ pos = { x = 8, y = 1, z = 8 }, collider = { width = 3, height = 4 } })
  )"),
            "");
  (*population_->write())
      ->set_domain(EntityId{static_cast<std::uint64_t>(std::stoll(eval("lunar")))}, "moon");
  ASSERT_EQ(eval("game.mount(" + hex(2) + ", mule)"), "true");
  struct Case {
    std::string code;
    const char* want;
  };
  // The order of the cases matters. A refusal gives two results, nil and the reason, joined by
  // eval. The last case evaluates two calls from left to right: the first puts player 1 on the
  // horse and the second is refused. The player stays mounted afterwards, and the checks after the
  // loop build on that.
  const Case refusals[] = {
      {"game.mount(" + hex(9) + ", horse)", "nil | not connected"},
      {"game.mount(" + hex(1) + ", gone)", "nil | no such entity"},
      {"game.mount(" + hex(1) + ", game.player_entity(" + hex(1) + "))", "nil | a player"},
      {"game.mount(" + hex(1) + ", marker)", "nil | no collider"},
      {"game.mount(" + hex(1) + ", lunar)", "nil | another domain"},
      {"game.mount(" + hex(1) + ", mule)", "nil | ridden"},
      // Ridden comes before already riding.
      {"game.mount(" + hex(1) + ", horse), game.mount(" + hex(1) + ", mule)", "true | nil | ridden"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(eval(c.code), c.want);
  }
  // Riding the horse now: another mount is refused as already riding.
  ASSERT_EQ(eval("game.mounted(" + hex(1) + ") == horse"), "true");
  // Player 1 is already riding, yet the reason given is the domain, so that check comes first too.
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", lunar)"), "nil | another domain");
  // Nothing else is wrong with this entity: it is in the same domain, has a collider and no rider.
  // That leaves already riding as the one reason to refuse it.
  ASSERT_EQ(exec("free = game.spawn_entity({ pos = { x = 8, y = 1, z = 7 }, collider = { width = 3, height = "
                 "4 } })"),
            "");
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", free)"), "nil | already riding");

  // Seats: 16 blocks taken, 17 refused; the same mount again moves the seat.
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", horse, { seat = { y = 17 } })"),
            "error: game.mount: `seat` is { x, y, z } in blocks from the mount's feet, each a number no "
            "further than "
            "16 away, got [0, 17, 0] blocks");
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", horse, { seat = { x = 0/0 } })"),
            "error: game.mount: `seat` is { x, y, z } in blocks from the mount's feet, each a number no "
            "further than "
            "16 away, got [NaN, 0, 0] blocks");
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", horse, { seat = { y = 16 }, sneak_dismounts = false })"),
            "true");
  // The seat is given in blocks and stored at three units to the block, so 16 becomes 48. Below,
  // -0.5 becomes -1.5 and 1 becomes 3.
  EXPECT_EQ(sim(1).riding->seat, (std::array<float, 3>{0.0f, 48.0f, 0.0f}));
  EXPECT_FALSE(sim(1).riding->sneak_dismounts);
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", horse, { seat = { x = -0.5, y = 1 } })"), "true");
  EXPECT_EQ(sim(1).riding->seat, (std::array<float, 3>{-1.5f, 3.0f, 0.0f}));
  // Mounting the same entity again sets its options afresh, so sneak_dismounts, left out this
  // time, returns to true instead of keeping the earlier false.
  EXPECT_TRUE(sim(1).riding->sneak_dismounts);
  const char* kOptions = "`. The options are [\"seat\", \"sneak_dismounts\"].";
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", horse, { saddle = true })"),
            std::string("error: game.mount: unknown option `saddle") + kOptions);
  // A bare value in a Lua table gets the key 1, which is reported as an unknown option like any
  // other.
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", horse, { true })"),
            std::string("error: game.mount: unknown option `1") + kOptions);
  EXPECT_EQ(eval("game.mount(" + hex(1) + ", 'x')"), "error: an entity id must be an integer, not string");

  EXPECT_EQ(eval("game.dismount(" + hex(1) + ")"), "true");
  EXPECT_EQ(eval("game.dismount(" + hex(1) + ")"), "false");
  EXPECT_EQ(eval("game.mounted(" + hex(1) + ")"), "nil");
  EXPECT_EQ(eval("game.dismount('abc')"),
            "error: game.dismount takes a player UUID in hex, as a hook event reports one");
}

TEST_F(ScriptEntities, Domains) {
  // Made before the first create_domain call, so that the warning from the first refusal is
  // captured.
  ostrel_core::test::LogCapture logs;
  // The position is cut toward zero on each axis: 2.9 becomes 2 and -3.9 becomes -3, where
  // rounding down would give -4.
  EXPECT_EQ(eval("game.create_domain('m:t', 17, { position = { x = 1, y = 2.9, z = -3.9 } })"), "m:t/17");
  // The number 17 and the text '17' are the same key, so this returns the existing domain. Its new
  // position is ignored, as the next check shows.
  EXPECT_EQ(eval("game.create_domain('m:t', '17', { position = { x = 100, y = 0, z = 0 } })"), "m:t/17");
  EXPECT_EQ(domains_->position_of("m:t/17"), (ostrel_core::domain::UniversalPos{1, 2, -3}));
  for (const std::string key : {"''", "string.rep('k', 65)", "'a-b'"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(eval("game.create_domain('m:t', " + key + ")"), "nil");
  }
  // A domain that is not instanced and a name that is not registered are both refused with nil and
  // a log line, not an error, just like the malformed keys above.
  EXPECT_EQ(eval("game.create_domain('m:plain', 'a')"), "nil");
  EXPECT_EQ(eval("game.create_domain('m:none', 'a')"), "nil");
  const auto warned = logs.containing("a mod could not make a domain");
  ASSERT_EQ(warned.size(), 1u);  // the first refusal; the limit counts the other four
  EXPECT_NE(warned[0].find("WARN"), std::string::npos);
  EXPECT_NE(warned[0].find("err="), std::string::npos);

  EXPECT_EQ(eval("game.create_domain('m:t', 'far', { position = { x = 4.1e18, y = 0, z = 0 } })"),
            "error: create_domain: `position.x` must be a finite number within 4e18 blocks, got "
            "4100000000000000000");
  EXPECT_EQ(eval("game.create_domain('m:t', 'far', { position = { x = 0, y = 0 } })"),
            "error: create_domain: `position` needs `z`, a number of blocks in the universe");
  // 4e18 itself is accepted in both directions. The key `far` is still free, because the two
  // refused calls before this made nothing.
  EXPECT_EQ(eval("game.create_domain('m:t', 'far', { position = { x = 4e18, y = -4e18, z = 0 } })"),
            "m:t/far");
  EXPECT_EQ(eval("game.create_domain('m:t', 'sky', { sky = 'x' })"),
            "error: create_domain: `sky` must be a sky table");
  EXPECT_FALSE(domains_->exists("m:t/sky"));
  // Colours every client would get are finite or refused, with nothing made or set.
  EXPECT_EQ(eval("game.create_domain('m:t', 'sky', { sky = { keyframes = { { time = 0, intensity = 1, "
                 "sky = { 0, 0/0, 0 }, sun = { 1, 1, 1 } } } } })"),
            "error: create_domain: `sky` must hold finite numbers, got NaN");
  EXPECT_EQ(eval("game.create_domain('m:t', 'sky', { sky = { keyframes = { { time = 0, intensity = 1, "
                 "sky = { 0, 0, 0 }, sun = { 1, 1/0, 1 } } } } })"),
            "error: create_domain: `sun` must hold finite numbers, got inf");
  EXPECT_FALSE(domains_->exists("m:t/sky"));
  // 1e39 is finite in Lua but overflows a float, so the text reports inf: the check sees the value
  // as it would be sent.
  EXPECT_EQ(eval("game.set_domain_sky('m:t/17', { keyframes = { { time = 0, intensity = 1, "
                 "sky = { 1e39, 0, 0 }, sun = { 1, 1, 1 } } } })"),
            "error: set_domain_sky: `sky` must hold finite numbers, got inf");
  EXPECT_EQ(eval("game.set_domain_sky('m:t/17', { keyframes = { { time = 0, intensity = 1, "
                 "sky = { 0, 0, 0 }, sun = { -1/0, 1, 1 } } } })"),
            "error: set_domain_sky: `sun` must hold finite numbers, got -inf");
  // No sky at all, so neither refused set_domain_sky call left a partial one behind.
  EXPECT_EQ((*templates_->read())->sky_of("m:t/17"), nullptr);

  // A domain something stands in is still queued: the loop refuses the removal later.
  ASSERT_EQ(exec("guest = game.spawn_entity({ pos = { x = 1, y = 2, z = 3 } })"), "");
  (*population_->write())
      ->set_domain(EntityId{static_cast<std::uint64_t>(std::stoll(eval("guest")))}, "m:t/17");
  EXPECT_EQ(eval("game.destroy_domain('m:t/17')"), "true");
  EXPECT_EQ(eval("game.destroy_domain('overworld')"), "false");
  // Only a domain made from a template can be destroyed. `overworld` and `m:plain` are not such
  // domains, so neither reaches the doomed list.
  EXPECT_EQ(eval("game.destroy_domain('m:plain')"), "false");
  EXPECT_EQ(domains_->take_doomed(), (std::vector<std::string>{"m:t/17"}));
  EXPECT_EQ(eval("game.set_domain_sky('m:plain', nil)"), "true");
  // A sky can be set on a plain domain or a made one, but not on the template `m:t`, which is not
  // a domain anyone can be in.
  EXPECT_EQ(eval("game.set_domain_sky('m:t', nil)"), "false");
  EXPECT_EQ(eval("game.set_domain_sky('nowhere', nil)"), "false");

  ASSERT_EQ(exec("id = game.spawn_entity({ pos = { x = 1, y = 2, z = 3 } })"), "");
  EXPECT_EQ(eval("game.transfer_entity(id, '', { x = 0, y = 0, z = 0 })"),
            "error: game.transfer_entity was given no domain to move into");
  // With both arguments wrong, the position is the one reported, so it is checked before the
  // domain name.
  EXPECT_EQ(eval("game.transfer_entity(id, '', { x = 0/0, y = 0, z = 0 })"),
            "error: game.transfer_entity was given a position that is not a number");
  EXPECT_EQ(eval("game.transfer_entity(id, 'nowhere', { x = 0, y = 0, z = 0 })"), "false");
  // `id` is the newest entity, so id + 1 names a slot that nothing has taken yet.
  EXPECT_EQ(eval("game.transfer_entity(id + 1, 'moon', { x = 0, y = 0, z = 0 })"), "false");
  EXPECT_TRUE(access_->take_transfers().empty());
}

// A domain's sky goes whole to each of its players in one message: a sky that cannot fit one is
// refused where it is given, with nothing made or set.
TEST_F(ScriptEntities, ASkyTooLargeForOneMessageIsRefused) {
  // Defines a global in the mod that builds a valid sky of n keyframes, with times rising from 1/n
  // to 1, so that size is the one thing that can be wrong with it.
  ASSERT_EQ(exec("function sky(n) local k = {} for i = 1, n do k[i] = { time = i / n, intensity = 1, "
                 "sky = { 0, 0, 0 }, sun = { 1, 1, 1 } } end return { keyframes = k } end"),
            "");
  // These sizes work out at 76 bytes a keyframe plus 50: 13797 * 76 + 50 = 1048622, which is 46
  // over the limit. One keyframe fewer gives 1048546, which fits. A change to the message layout
  // moves these numbers, and the texts here must then change with it.
  const std::string over =
      "a sky of 13797 keyframes is 1048622 bytes, over the 1048576-byte message limit; at most 13796 keyframes fit";
  EXPECT_EQ(eval("game.create_domain('m:t', 'vast', { sky = sky(13797) })"), "error: create_domain: " + over);
  EXPECT_FALSE(domains_->exists("m:t/vast"));
  EXPECT_EQ(eval("game.create_domain('m:t', 'vast', { sky = sky(40000) })"),
            "error: create_domain: a sky of 40000 keyframes is 3040051 bytes, over the 1048576-byte message "
            "limit; at most 13796 keyframes fit");
  EXPECT_EQ(eval("game.create_domain('m:t', 'wide', { sky = sky(13796) })"), "m:t/wide");
  EXPECT_EQ(eval("game.set_domain_sky('m:t/wide', sky(13797))"), "error: set_domain_sky: " + over);
  // The refused replacement did not remove the sky that was there: the domain keeps its 13796
  // keyframes. This is an ASSERT because the next line dereferences the pointer.
  ASSERT_NE((*templates_->read())->sky_of("m:t/wide"), nullptr);
  EXPECT_EQ((*templates_->read())->sky_of("m:t/wide")->keyframes.size(), 13796u);
  // The largest sky that fits is accepted by set_domain_sky too, so both functions share the same
  // limit.
  EXPECT_EQ(eval("game.set_domain_sky('m:t/wide', sky(13796))"), "true");
}

}  // namespace
}  // namespace ostrel_server::ent
