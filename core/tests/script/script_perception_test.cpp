// The sight and path functions over fake services (surface_at, looking_at, line_of_sight,
// find_path, steer_entity), heading's table arctangent, and every entity, player, mount, domain
// and perception function's answer with empty and poisoned slots.

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detgen/trig_tables.hpp"
#include "movement/ent/access.hpp"
#include "movement/path.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/slots.hpp"
#include "script/runtime_fakes.hpp"
#include "script/terrain_lua.hpp"
#include "support/log_capture.hpp"
#include "support/lua_dump.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using coords::BlockPos;
using test::run;

// Answers what the test put in; records what it was asked.
class Sight final : public sight::Access {
 public:
  // Unset gives a nil answer in Lua. Once set, the script sees the opposite value, because the
  // service says whether the line is blocked and the script function says whether it is clear.
  std::optional<bool> blocked;
  // Holds either a SurfaceBlock or a SurfaceFluid; which of the two is set decides the keys of the
  // table the script gets.
  std::optional<sight::Surface> surface;
  std::optional<sight::Looked> looked;
  // One list for line_of_sight and surface_at together, in call order, so an index into it counts
  // both kinds of question. looking_at leaves no entry.
  std::vector<std::string> asked;

  std::optional<bool> line_of_sight(std::string_view domain, const sight::Vec3d& a,
                                    const sight::Vec3d& b) override {
    asked.push_back(fmt::format("los {} {},{},{} {},{},{}", domain, a[0], a[1], a[2], b[0], b[1], b[2]));
    return blocked;
  }
  sight::Reading block_at(std::string_view, BlockPos) override { return sight::NoWorld{}; }
  std::optional<sight::Surface> surface_at(std::string_view domain, const sight::SurfaceQuery& q) override {
    asked.push_back(fmt::format("surface {} {},{} from {} depth {} {} {}", domain, q.x, q.z, q.from, q.depth,
                                q.skip_passable, q.skip_fluid));
    return surface;
  }
  // Ignores which player is asked about and records nothing, so the tests can only check how the
  // answer is turned into a table.
  std::optional<sight::Looked> looking_at(const identity::PlayerUuid&) override { return looked; }
  std::optional<sight::Gaze> gaze(const identity::PlayerUuid&) override { return std::nullopt; }
};

class Paths final : public path::Access {
 public:
  // Starts as a failure rather than an empty route, so a test that sets nothing sees "nil |
  // unreachable".
  path::Found route = std::unexpected(path::PathFailure::Unreachable);
  // Unset means the service has no answer, which is a different case from a Steering whose last
  // value says the body has arrived.
  std::optional<path::Steering> steering;
  std::vector<std::string> asked;

  path::Found find_path(std::string_view domain, const path::Vec3d& a, const path::Vec3d& b,
                        const path::PathOptions& o) override {
    // The options are written as they arrive here, after the engine has read the script's table,
    // which is how the tests see the defaults it filled in.
    asked.push_back(fmt::format("path {} {},{},{} {},{},{} budget {} height {} step {} drop {}", domain, a[0],
                                a[1], a[2], b[0], b[1], b[2], o.budget, o.height, o.step_up, o.max_drop));
    return route;
  }
  std::optional<path::Steering> steer(std::string_view domain, const path::Vec3d& from, const path::Vec3d& to,
                                      std::int32_t height) override {
    // The height is worked out by the engine from the entity's collider, so this text is where the
    // headroom rule can be checked.
    asked.push_back(fmt::format("steer {} {},{},{} {},{},{} height {}", domain, from[0], from[1], from[2],
                                to[0], to[1], to[2], height));
    return steering;
  }
};

// Evaluates in the environment of mod "m", so a test has to load a mod of that name first. Several
// results are joined with " | ", and a raised error comes back as text starting with "error: "
// instead of failing the call.
std::string perception_eval(LuaVm& vm, std::string_view expr) { return test::dump_results(vm, "m", expr); }

// 64 hex digits, the length of a 32-byte id, so it gets past the argument check that refuses
// 'abc'.
const std::string kPerceptionPlayer(64, 'a');

// Each expression runs in two engines that were given no services, one of which also has four
// slots poisoned. Rows with the same text in both columns pin down that a poisoned slot must not
// turn that function's ordinary "nothing there" answer into an error.
TEST(Perception, EveryFunctionGivesItsEmptyAnswerWithEmptySlotsAndWithPoisonedOnes) {
  struct Case {
    std::string code;
    const char* empty;
    const char* poisoned;
  };
  const std::string p = "'" + kPerceptionPlayer + "'";
  // Poisoned entities raise this text and poisoned sight or paths raise the one below, so a row
  // also shows which slot its function reported.
  const char* kStore = "error: the entity store is poisoned; the simulation thread panicked";
  const char* kLease = "error: the world lease is poisoned; the simulation thread panicked";
  const Case cases[] = {
      {"game.spawn_entity({ pos = { x = 1, y = 2, z = 3 } })", "nil", kStore},
      {"game.despawn_entity(5)", "false", kStore},
      {"game.entity(5)", "nil", kStore},
      {"game.set_entity(5, { yaw = 1 })", "false", kStore},
      {"game.entities_in_radius({ x = 0, y = 0, z = 0 }, 4)", "{}", kStore},
      {"game.player_entity(" + p + ")", "nil", "nil"},
      {"game.move_player(" + p + ", { x = 0, y = 0, z = 0 })", "false", "false"},
      {"game.select_slot(" + p + ", 1)", "false", "false"},
      {"game.set_player_abilities(" + p + ", { fly = true })", "false", "false"},
      {"game.push_player(" + p + ", { x = 0, y = 1, z = 0 })", "false", "false"},
      {"game.mount(" + p + ", 5)", "nil | not connected", "nil | not connected"},
      {"game.dismount(" + p + ")", "false", "false"},
      {"game.mounted(" + p + ")", "nil", "nil"},
      {"game.transfer_entity(5, 'moon', { x = 0, y = 0, z = 0 })", "false", "false"},
      {"game.create_domain('m:t', 'a')", "nil", "nil"},
      {"game.destroy_domain('m:t/a')", "false", "false"},
      {"game.set_domain_sky('overworld', nil)", "false", "false"},
      {"game.steer_entity(5, { x = 1, y = 2, z = 3 })", "nil", "nil"},
      {"game.surface_at({ x = 0, z = 0, from = 64 })", "nil", kLease},
      {"game.looking_at(" + p + ")", "nil", kLease},
      {"game.line_of_sight({ x = 0, y = 0, z = 0 }, { x = 1, y = 0, z = 0 })", "nil", kLease},
      {"game.find_path({ x = 0, y = 0, z = 0 }, { x = 1, y = 0, z = 0 })", "nil | no world", kLease},
  };
  // Separate engines, because every case is asked of both in turn and the poison has to stay out
  // of the first one.
  auto empty = test::make_engine();
  auto poisoned = test::make_engine();
  ASSERT_TRUE(test::load(empty, "m", ""));
  ASSERT_TRUE(test::load(poisoned, "m", ""));
  // The reference is const, but the slots are reached through pointers, so poisoning them here
  // changes what the engine's own functions find.
  const Slots& s = poisoned.slots();
  s.entities->poison();
  s.domains->poison();
  s.sight->poison();
  s.paths->poison();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(perception_eval(empty, c.code), c.empty);
    EXPECT_EQ(perception_eval(poisoned, c.code), c.poisoned);
  }
  // Some arguments are read before the slot, some after: a text id is refused by despawn_entity
  // without a world, and hidden from game.entity by the empty slot.
  EXPECT_EQ(perception_eval(empty, "game.despawn_entity('5')"),
            "error: an entity id must be an integer, not string");
  EXPECT_EQ(perception_eval(empty, "game.entity('5')"), "nil");
  // The id is checked before the connection: a malformed one is an error, while the well-formed
  // one in the table gets "not connected".
  EXPECT_EQ(perception_eval(empty, "game.mount('abc', 5)"),
            "error: game.mount takes a player UUID in hex, as a hook event reports one");
}

// Both functions are called while init.lua runs, when there is no world. The script must get plain
// nil answers, and the explanation must go to the log at debug level with the mod's id.
TEST(Perception, LineOfSightAndFindPathWithoutAWorldLogTheirDebugLinesFromInit) {
  test::LogCapture logs;
  log::Options loud;
  // Keeps colour codes out of the captured text, since the level and the target are searched for
  // below as one unbroken string.
  loud.colour = false;
  loud.filter = *log::Filter::parse("debug");
  log::install(loud);
  auto vm = test::make_engine();
  // The script joins `why` with `..`, which raises an error on nil, so the load itself would fail
  // if find_path gave no reason.
  ASSERT_TRUE(test::load(vm, "walker", R"(
    seen = tostring(game.line_of_sight({ x = 0, y = 0, z = 0 }, { x = 1, y = 0, z = 0 }))
    local route, why = game.find_path({ x = 0, y = 0, z = 0 }, { x = 1, y = 0, z = 0 })
    seen = seen .. " " .. tostring(route) .. " " .. why
  )"));
  // Replaces the loud settings, which would otherwise stay in force for whatever runs next. The
  // lines already captured remain readable through `logs`.
  log::install(log::Options{.filter = {}, .colour = false});
  EXPECT_EQ(run(vm, "walker", "return seen"), "nil nil no world");
  const auto sight = logs.containing(
      "game.line_of_sight was asked while there was no world to look through; it is "
      "available from on_tick and an entity's on_step, and not from on_generate");
  // Exactly one line for the one call: a second would mean the question is logged twice.
  ASSERT_EQ(sight.size(), 1u);
  EXPECT_NE(sight[0].find("DEBUG ostrel_core::script::lua_vm"), std::string::npos) << sight[0];
  EXPECT_NE(sight[0].find("mod_id=\"walker\""), std::string::npos) << sight[0];
  const auto paths = logs.containing("game.find_path was asked while there was no world to search");
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_NE(paths[0].find("mod_id=\"walker\""), std::string::npos) << paths[0];
}

TEST(Perception, SightQuestionsReadTheirArgumentsAndBuildTheirAnswers) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  // The test keeps its own pointer to the service it hands over, so it can change the answers
  // between calls and read the questions afterwards.
  auto sight = std::make_shared<Sight>();
  vm.set_sight_access(sight);

  // line_of_sight: the domain of the first point, fractions kept; the service's blocked is false.
  EXPECT_EQ(
      perception_eval(
          vm, "game.line_of_sight({ x = 0.5, y = 1, z = 2, domain = 'moon' }, { x = 3, y = 4, z = 5.25 })"),
      "nil");
  sight->blocked = false;
  EXPECT_EQ(perception_eval(vm, "game.line_of_sight({ x = 0, y = 0, z = 0 }, { x = 1, y = 0, z = 0 })"),
            "true");
  sight->blocked = true;
  EXPECT_EQ(perception_eval(vm, "game.line_of_sight({ x = 0, y = 0, z = 0 }, { x = 1, y = 0, z = 0 })"),
            "false");
  // The missing field stops the call before the service is reached, so this line adds nothing to
  // `asked`; the indices checked further down depend on that.
  EXPECT_EQ(perception_eval(vm, "game.line_of_sight({ x = 0, y = 0 }, { x = 1, y = 0, z = 0 })"),
            "error: line_of_sight: bad field `z` (expected number, got nil)");

  // surface_at: 64 blocks down unless told; dry ground has no fluid keys, a pond has both.
  sight->surface = sight::SurfaceBlock{63, 0x7FFFFFF, 4};
  EXPECT_EQ(perception_eval(vm, "game.surface_at({ x = 3, z = -4, from = 80 })"),
            "{material=4,occupancy=134217727,y=63}");
  // Fluid and volume are packed in one number: 2 << 5 | 18 is 82, which unpacks to fluid 82 >> 5 =
  // 2 and volume 82 & 31 = 18. Material and occupancy are still present in the answer, as zeros.
  sight->surface = sight::SurfaceFluid{62, static_cast<std::uint16_t>(2 << 5 | 18)};
  EXPECT_EQ(
      perception_eval(
          vm,
          "game.surface_at({ x = 3, z = -4, from = 80, depth = 9, skip_passable = true, domain = 'moon' })"),
      "{fluid=2,material=0,occupancy=0,volume=18,y=62}");
  EXPECT_EQ(perception_eval(vm, "game.surface_at({ x = 3, from = 80 })"),
            "error: surface_at: bad field `z` (expected integer, got nil)");
  // Index 3 is the first surface question: the three well-formed line_of_sight calls took 0 to 2,
  // and the call without `z` was not recorded.
  EXPECT_EQ(sight->asked[3], "surface overworld 3,-4 from 80 depth 64 false false");
  EXPECT_EQ(sight->asked[4], "surface moon 3,-4 from 80 depth 9 true false");
  EXPECT_EQ(sight->asked[0], "los moon 0.5,1,2 3,4,5.25");

  // looking_at: a cell, an entity without an owner and one with.
  sight->looked = sight::LookedCell{"overworld", coords::SubNodePos{-1, 200, 7}, {0, 1, 0}, 9};
  EXPECT_EQ(perception_eval(vm, "game.looking_at('" + kPerceptionPlayer + "')"),
            "{domain=overworld,face={x=0,y=1,z=0},material=9,x=-1,y=200,z=7}");
  // The id reaches Lua as one integer with the second argument in the upper 32 bits: 1 * 2^32 + 3
  // = 4294967299. Without an owner the key is left out.
  sight->looked = sight::LookedEntity{"moon", ent::EntityId::of(3, 1), std::nullopt};
  EXPECT_EQ(perception_eval(vm, "game.looking_at('" + kPerceptionPlayer + "')"),
            "{domain=moon,entity=4294967299}");
  sight->looked = sight::LookedEntity{"moon", ent::EntityId::of(3, 1), test::player(0xAB)};
  std::string owner;
  for (int i = 0; i < 32; ++i) owner += "ab";  // lower case, two digits a byte
  EXPECT_EQ(perception_eval(vm, "game.looking_at('" + kPerceptionPlayer + "').owner"), owner);
  EXPECT_EQ(perception_eval(vm, "game.looking_at('abc')"),
            "error: looking_at takes a player UUID in hex, as a hook event reports one");
}

// A question whose walk grows with its arguments or the world pays for it: surface_at for the
// depth it may search (at most 256 blocks), line_of_sight for the cells a line may cross (none for
// a line it refuses), entities_in_radius for each entity of the world it looks at and each it
// found. Each call against one of the same instructions that walks nothing.
TEST(Perception, QuestionsThatWalkArePaidForByTheirWalk) {
  struct Case {
    const char* name;
    std::string code, reference;
    std::size_t found;         // entities the search finds in `code`
    std::size_t crowd;         // entities the search looks at in `code`
    std::uint64_t extra;       // units `code` is charged more than `reference`, at the least
    std::uint64_t extra_most;  // and at the most
  };
  // One block longer than the 64 a sight line may span, so it is refused and walks nothing. It
  // serves as the reference because it runs the same kind of call with the same argument tables.
  const std::string far = "game.line_of_sight({ x = 0, y = 0, z = 0 }, { x = 65, y = 0, z = 0 })";
  const std::string search = "game.entities_in_radius({ x = 0, y = 0, z = 0 }, 4)";
  // A line's cells are counted as 3 times the sum of its spans, each rounded up to whole blocks,
  // plus 6. The diagonal one spans 29.7, 19.5 and 40.4, so 30 + 20 + 41 = 91 and 3 * 91 + 6 = 279
  // cells; the straight one has 3 * 64 + 6 = 198. Where both bounds of a row are equal, the charge
  // must match to the unit.
  const Case cases[] = {
      {"a surface 256 blocks deep", "game.surface_at({ x = 0, z = 0, from = 9, depth = 256 })",
       "game.surface_at({ x = 0, z = 0, from = 9, depth = 0 })", 0, 0, 256 * budget::kPerSurfaceBlock,
       256 * budget::kPerSurfaceBlock},
      {"a deeper surface is searched and paid for to 256",
       "game.surface_at({ x = 0, z = 0, from = 9, depth = 99999 })",
       "game.surface_at({ x = 0, z = 0, from = 9, depth = 0 })", 0, 0, 256 * budget::kPerSurfaceBlock,
       256 * budget::kPerSurfaceBlock},
      {"a sight line of 64 blocks", "game.line_of_sight({ x = 0, y = 0, z = 0 }, { x = 64, y = 0, z = 0 })",
       far, 0, 0, (3 * 64 + 6) * budget::kPerSightCell, (3 * 64 + 6) * budget::kPerSightCell},
      {"a diagonal sight line",
       "game.line_of_sight({ x = 0.5, y = 0.5, z = 0.5 }, { x = 30.2, y = 20, z = 40.9 })", far, 0, 0,
       (3 * (30 + 20 + 41) + 6) * budget::kPerSightCell, (3 * (30 + 20 + 41) + 6) * budget::kPerSightCell},
      {"a sight line past 64 blocks",
       "game.line_of_sight({ x = 0, y = 0, z = 0 }, { x = 0, y = 0, z = -70 })", far, 0, 0, 0, 0},
      // The answer's table is paid for besides, as every allocation is.
      {"1000 entities found in a world of 1000", search, search, 1000, 1000,
       1000 * (budget::kPerSearchedEntity + budget::kPerFoundEntity),
       1000 * (budget::kPerSearchedEntity + budget::kPerFoundEntity) + 2000},
      // An empty answer is the reference's own: the walk alone is paid for.
      {"none found in a world of 1000", search, search, 0, 1000, 1000 * budget::kPerSearchedEntity,
       1000 * budget::kPerSearchedEntity},
  };
  // Runs the code once in a tick of a fresh engine and returns what on_tick was charged, so no
  // earlier measurement is included. The Sight here has no answers set: surface_at and
  // line_of_sight are charged for what they may walk, not for what they find. The checks inside
  // are EXPECT because ASSERT cannot be used in a function that returns a value.
  const auto units = [](const std::string& code, std::size_t found, std::size_t crowd) {
    auto vm = test::make_engine();
    vm.set_sight_access(std::make_shared<Sight>());
    auto entities = std::make_shared<test::FakeEntities>();
    for (std::size_t i = 0; i < found; ++i)
      entities->found.push_back(ent::EntityId::of(static_cast<std::uint32_t>(i), 1));
    // Set apart from `found`, so that a search can look at 1000 entities and return none, which
    // separates the two prices.
    entities->crowd = crowd;
    vm.set_entity_access(entities);
    EXPECT_TRUE(test::load(vm, "m", "game.register_on_tick(function() " + code + " end)"));
    const auto ticked = vm.tick(1);
    // An empty list means no handler failed; a call cut short by an error would give a count that
    // compares to nothing.
    EXPECT_TRUE(ticked && ticked->empty());
    return test::units_of(vm, "m", "on_tick");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference always runs in an empty world. In the search rows both expressions are the
    // same, so the whole difference comes from the entities.
    const std::uint64_t spent = units(c.code, c.found, c.crowd), reference = units(c.reference, 0, 0);
    // Has to stop the test: the counts are unsigned, and a smaller `spent` would wrap around to a
    // huge difference in the lines below.
    ASSERT_GE(spent, reference);
    EXPECT_GE(spent - reference, c.extra);
    EXPECT_LE(spent - reference, c.extra_most);
  }
}

TEST(Perception, FindPathOptionsAndRoutes) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  auto paths = std::make_shared<Paths>();
  vm.set_path_access(paths);
  // Only the first point names a domain, and the path is still asked for in 'moon'. The fractions
  // must reach the service unrounded.
  const std::string ends = "{ x = 1.5, y = 2, z = -3.25, domain = 'moon' }, { x = 9, y = 2, z = 0 }";
  // No options, an empty table, a text budget and a negative one: all run with the defaults.
  for (const char* options : {"", ", {}", ", { budget = 'x' }", ", { budget = -5 }"}) {
    SCOPED_TRACE(options);
    // Emptied on every pass so that index 0 is the question of this set of options.
    paths->asked.clear();
    EXPECT_EQ(perception_eval(vm, "game.find_path(" + ends + options + ")"), "nil | unreachable");
    ASSERT_EQ(paths->asked.size(), 1u);
    EXPECT_EQ(paths->asked[0], "path moon 1.5,2,-3.25 9,2,0 budget 2000 height 2 step 1 drop 3");
  }
  // Values pass unchanged, a negative drop included.
  paths->asked.clear();
  paths->route = std::unexpected(path::PathFailure::OverBudget);
  EXPECT_EQ(perception_eval(vm, "game.find_path(" + ends +
                                    ", { budget = 50000, height = 3, step_up = 0, max_drop = -2 })"),
            "nil | budget");
  // 50000 is far above the default of 2000 and arrives as given, so the engine puts no ceiling of
  // 2000 on what a script may ask for.
  EXPECT_EQ(paths->asked[0], "path moon 1.5,2,-3.25 9,2,0 budget 50000 height 3 step 0 drop -2");
  // A route: block centres across, the block's floor up; start first.
  paths->route = std::vector<BlockPos>{{1, 2, -4}, {2, 2, -4}, {-7, -1, 0}};
  EXPECT_EQ(perception_eval(vm, "game.find_path(" + ends + ")"),
            "[{x=1.5,y=2.0,z=-3.5},{x=2.5,y=2.0,z=-3.5},{x=-6.5,y=-1.0,z=0.5}]");
}

// steer_entity takes the entity's position and collider, asks the path service for a direction,
// and writes that direction with the chosen gait into the entity's drive. The two fakes show both
// ends: `asked` holds the question and `patches` holds what was written.
TEST(Perception, SteeringPatchesTheDriveWithTheGaitNamedExactly) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  auto entities = std::make_shared<test::FakeEntities>();
  auto paths = std::make_shared<Paths>();
  vm.set_entity_access(entities);
  vm.set_path_access(paths);
  ent::Entity tall;
  tall.transform = ent::component::Transform::from_world(-3.5, 64.0, 10.0);
  tall.collider = phys::Shape{1.8f, 5.4f};  // a body 1.8 blocks tall
  entities->live[7] = tall;
  // Has a position but no collider, the case in which there is no body height to work from.
  ent::Entity marker;
  marker.transform = tall.transform;
  entities->live[8] = marker;
  ent::Entity giant = tall;
  // Both numbers are five thirds of the first body's, so this one is 3 blocks tall. An exact whole
  // height still gets one more block, hence height 4 below, where rounding up would give 3.
  giant.collider = phys::Shape{3.0f, 9.0f};
  entities->live[9] = giant;

  // The first three values have to reach the drive unchanged. The last one says whether the body
  // has arrived and turns the script's answer from true to false.
  paths->steering = path::Steering{0.6f, -0.8f, true, false};
  // The domain is given by the target, and the questions checked below carry it.
  const std::string target = "{ x = 4, y = 64, z = 10, domain = 'moon' }";
  EXPECT_EQ(perception_eval(vm, "game.steer_entity(7, " + target + ", 'sprint')"), "true");
  ASSERT_EQ(entities->patches.size(), 1u);
  EXPECT_EQ(entities->patches[0].drive, (phys::Intent{0.6f, -0.8f, phys::Gait::Sprint, true, false}));
  // Steering changes the drive alone; a position, speed or velocity in the patch would move the
  // body past its own physics.
  EXPECT_FALSE(entities->patches[0].pos || entities->patches[0].speed || entities->patches[0].velocity);
  // Only the exact names choose a gait.
  const std::pair<const char*, phys::Gait> gaits[] = {{"'Sprint'", phys::Gait::Walk},
                                                      {"'sneak'", phys::Gait::Sneak},
                                                      {"nil", phys::Gait::Walk},
                                                      {"'walk'", phys::Gait::Walk}};
  // The match is case-sensitive and a name that is not known falls back to walking without an
  // error, so 'Sprint' walks.
  for (const auto& [name, gait] : gaits) {
    SCOPED_TRACE(name);
    entities->patches.clear();
    EXPECT_EQ(perception_eval(vm, "game.steer_entity(7, " + target + ", " + name + ")"), "true");
    ASSERT_EQ(entities->patches.size(), 1u);
    EXPECT_EQ(entities->patches[0].drive->gait, gait);
  }
  // The body's headroom in blocks: one more than its whole blocks; a marker needs one.
  paths->asked.clear();
  // The answers are dropped on purpose: these calls are made only for the heights they leave in
  // `asked`, in this order.
  perception_eval(vm, "game.steer_entity(8, " + target + ")");
  perception_eval(vm, "game.steer_entity(9, " + target + ")");
  EXPECT_EQ(paths->asked, (std::vector<std::string>{"steer moon -3.5,64,10 4,64,10 height 1",
                                                    "steer moon -3.5,64,10 4,64,10 height 4"}));
  paths->asked.clear();
  perception_eval(vm, "game.steer_entity(7, " + target + ")");
  // 1.8 blocks contain one whole block, and one more makes 2.
  EXPECT_EQ(paths->asked, (std::vector<std::string>{"steer moon -3.5,64,10 4,64,10 height 2"}));

  // Arrived is false; no answer and a despawned entity are nil, patching nothing.
  paths->steering = path::Steering{0.0f, 0.0f, false, true};
  EXPECT_EQ(perception_eval(vm, "game.steer_entity(7, " + target + ")"), "false");
  // Drops the patches of the calls above, so that the final check speaks only of the two calls
  // that answer nil.
  entities->patches.clear();
  paths->steering = std::nullopt;
  EXPECT_EQ(perception_eval(vm, "game.steer_entity(7, " + target + ")"), "nil");
  // A usable direction is set again, so the nil for entity 70 can only come from the entity being
  // absent and not from a silent path service.
  paths->steering = path::Steering{1.0f, 0.0f, false, false};
  EXPECT_EQ(perception_eval(vm, "game.steer_entity(70, " + target + ")"), "nil");
  EXPECT_TRUE(entities->patches.empty());
  // A poisoned path slot is nil too, never an error.
  vm.slots().paths->poison();
  EXPECT_EQ(perception_eval(vm, "game.steer_entity(7, " + target + ")"), "nil");
  // The id is checked even with the path slot poisoned, and '7' is refused although Lua could
  // convert it to a number.
  EXPECT_EQ(perception_eval(vm, "game.steer_entity('7', " + target + ")"),
            "error: an entity id must be an integer, not string");
}

TEST(Perception, HeadingIsTheTableArctangentOfTheGroundDirection) {
  auto vm = test::make_engine();
  ASSERT_TRUE(test::load(vm, "m", ""));
  // Compares the answer bit by bit as a 32-bit float. Seventeen digits carry a double through text
  // without loss, so formatting and parsing add no error. Bits also tell the two zeros apart: a
  // result of -0.0 would not match the expected 0.
  const auto bits = [&](const char* dx, const char* dz) {
    const std::string got =
        run(vm, "m", fmt::format("return string.format('%.17g', game.heading({}, {}))", dx, dz));
    return std::bit_cast<std::uint32_t>(static_cast<float>(std::stod(got)));
  };
  struct Case {
    const char* dx;
    const char* dz;
    std::uint32_t want;
  };
  // The angle is 0 along +z and grows towards +x, so (1, 0) is a quarter turn and (-1, 0) the same
  // with a minus sign. No direction, an infinite part or a NaN gives 0. (1, 1) must be exactly the
  // table's entry at index 256. For (-0.0, -1) a standard atan2 would answer minus pi, while plus
  // pi is wanted here.
  const Case cases[] = {
      {"0", "1", 0},
      {"1", "0", std::bit_cast<std::uint32_t>(1.5707964f)},
      {"0", "-1", std::bit_cast<std::uint32_t>(3.1415927f)},
      {"-1", "0", std::bit_cast<std::uint32_t>(-1.5707964f)},
      {"0", "0", 0},
      {"math.huge", "1", 0},
      {"0/0", "1", 0},
      {"1", "1", detgen::trig::kAtanUnitBits[256]},
      {"1", "3", 0x3EA4BC5F},
      {"-3", "-1", 0xBFF23EF3},
      {"-0.0", "-1", std::bit_cast<std::uint32_t>(3.1415927f)},  // negative zero counts as zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("heading({}, {})", c.dx, c.dz));
    EXPECT_EQ(bits(c.dx, c.dz), c.want);
  }
  // Non-finite numbers are answered with 0, but an argument that is not a number still raises the
  // usual Lua error.
  EXPECT_EQ(perception_eval(vm, "game.heading({}, 1)"),
            "error: bad argument #1 to 'heading' (expected number, got table)");
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
