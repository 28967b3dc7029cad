/*
 * Exercises the way from a handoff to a running simulation: stored world options, domains and time
 * of day are read back, services are handed to the script engine in a fixed order, and a failed
 * start stops the server. Many of the tests write a meta row, call one restore step and compare
 * the resulting state, the number of log lines and the bytes of the row. Damaged option and domain
 * rows are reported or read as far as possible, and stay byte for byte as stored. LogLines is
 * created before the step it watches, because its counts are meant for that step.
 */
#include "sim/setup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "persist/rows/domain_store.hpp"
#include "sim/install.hpp"
#include "support/damage.hpp"
#include "support/flush_subnormals.hpp"
#include "support/hub_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::modload::manifest::Choice;
using ostrel_core::modload::manifest::Toggle;
using ostrel_core::modload::manifest::WorldOptionValue;
using ostrel_core::test::TempDir;

using test::TickHarness;
using test::TickSetup;

// The seed that the handoff carries. A world opened by hand in these tests uses it too, so that it
// agrees with the one set_up opens.
constexpr std::uint64_t kSetupSeed = test::kHandoffSeed;

// The handoff has its database in the directory of `dir`, so a test can open the same files again
// to prepare or inspect rows.
Handoff setup_handoff_for(const TempDir& dir, transport::endpoint::HubInit init = {}) {
  return test::bare_handoff(dir.path(), std::move(init));
}

TEST(SimSetup, WorldOptionsStoredAreKeptAndOtherwiseTheResolvedAreStored) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // `raw` without a value means that no row exists, which differs from a row of zero bytes: the
  // first lets the resolved options be stored, the second does not. `logged` counts the option
  // lines and `errors` the values that could not be stored.
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> raw;  // stored bytes of "world_options"
    std::vector<std::pair<std::string, WorldOptionValue>> resolved;
    Pairs after;
    int logged;
    int errors;
  };
  // Copies the text byte for byte, with no terminating zero, as the row would hold it.
  auto bytes = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  // A row holds one option per line, its name and value split by a tab. That is why "m:size small"
  // with a space gives no option, and why a value with a line break is refused while one with a
  // tab is kept. In the "refused" case both options are logged, one is stored and one gives an
  // error, hence 2 and 1.
  const Case cases[] = {
      {"stored_win", bytes("m:size\tsmall"), {{"m:size", Choice{"big"}}}, {{"m:size", "small"}}, 1, 0},
      {"resolved_stored",
       std::nullopt,
       {{"m:a", Toggle{true}}, {"m:b", Toggle{false}}, {"m:size", Choice{"big"}}},
       {{"m:a", "true"}, {"m:b", "false"}, {"m:size", "big"}},
       3,
       0},
      {"nothing", std::nullopt, {}, {}, 0, 0},
      // A tab in a value is stored as it is.
      {"tab_in_value", std::nullopt, {{"m:size", Choice{"a\tb"}}}, {{"m:size", "a\tb"}}, 1, 0},
      // A value the store refuses: an error for it, the others stored, every value logged.
      {"refused", std::nullopt, {{"m:a", Toggle{true}}, {"m:size", Choice{"a\nb"}}}, {{"m:a", "true"}}, 2, 1},
      // A row no line of which reads is still the world's: nothing is stored over it.
      {"row_without_a_line", bytes("m:size small"), {{"m:size", Choice{"big"}}}, {}, 0, 0},
      {"empty_row", bytes(""), {{"m:size", Choice{"big"}}}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = test::open_test_db(dir.path());
    if (c.raw) {
      ASSERT_TRUE(db.set_meta("world_options", *c.raw).has_value());
    }
    test::plain_logs();
    test::LogLines logs;
    settle_world_options(db, c.resolved);
    // Reads through the store's own parser, so this checks what the next start would see and not
    // just which bytes were written.
    EXPECT_EQ(db.world_options().value(), c.after);
    if (c.raw) {
      // A row that was there before has to be untouched, even where no option could be read from
      // it.
      EXPECT_EQ(*db.meta("world_options"), c.raw);
    }
    EXPECT_EQ(logs.count("INFO ostrel_server::handle: world option option="), c.logged);
    EXPECT_EQ(logs.count("ERROR ostrel_server::handle: could not store the world options: "), c.errors);
    if (!c.after.empty()) {
      std::string value = c.after[0].second;  // the log writes a tab as \t
      // The search goes on two characters later, past the backslash and the t just written. For
      // "a<tab>b" the tab is found at 1, the text becomes four characters long and the search
      // resumes at 3, on the b.
      for (auto at = value.find('\t'); at != std::string::npos; at = value.find('\t', at + 2)) {
        value.replace(at, 1, "\\t");
      }
      EXPECT_EQ(logs.count(fmt::format("world option option=\"{}\" value=\"{}\"", c.after[0].first, value)),
                1);
    }
  }
}

// Stored options that cannot be read are named once and kept: the resolved options are never
// stored over them, in this run or the next.
// Options damaged as a run damages them: text that is not UTF-8 (random bytes, a flipped first
// byte) reads as none, is named once with its bytes and never written over; a row cut short reads as far as
// its lines do (the cut line has lost its tab) and is not written over either, as stored options are kept.
TEST(SimSetup, DamagedStoredOptionsAreReadAsFarAsTheyCanAndNeverWrittenOver) {
  const std::string text = "m:a\ttrue\nm:size\tsmall";
  const std::vector<std::uint8_t> good(text.begin(), text.end());
  // Holds m:size and not m:a, so a logged m:a can only have come from the stored row, and a logged
  // "big" would show that the resolved options were used.
  const std::vector<std::pair<std::string, WorldOptionValue>> resolved{{"m:size", Choice{"big"}}};
  struct Case {
    test::Harm how;
    bool named;  // else read: the option m:a logged
  };
  const Case cases[] = {
      {test::Harm::RandomBytes, true}, {test::Harm::FlippedByte, true}, {test::Harm::ShortRow, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(test::harm_name(c.how));
    TempDir dir;
    const auto bad = test::harmed(good, c.how);
    {
      // The inner block closes this database before the runs below open it again.
      auto db = test::open_test_db(dir.path());
      ASSERT_TRUE(db.set_meta("world_options", bad).has_value());
    }
    // The second run starts from what the first one left, so it would miss the error if the first
    // had replaced the damaged row.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      auto db = test::open_test_db(dir.path());
      test::plain_logs();
      test::LogLines logs;
      settle_world_options(db, resolved);
      EXPECT_EQ(logs.count("ERROR ostrel_core::persist: meta `world_options` held "), c.named ? 1 : 0);
      EXPECT_EQ(
          logs.count("which is not UTF-8 text; the world's options read as none and the row is kept as it "
                     "is"),
          c.named ? 1 : 0);
      // Counts errors of every kind, so a failed attempt to store over the row would show up here
      // as a second one.
      EXPECT_EQ(logs.count("ERROR"), c.named ? 1 : 0);
      EXPECT_EQ(logs.count("world option option=\"m:a\" value=\"true\""), c.named ? 0 : 1);
      // For the short row this is m:a alone: m:size is taken neither from its cut line nor from
      // the resolved options.
      EXPECT_EQ(logs.count("world option option="), c.named ? 0 : 1);
      EXPECT_EQ(*db.meta("world_options"), bad);
    }
  }
}

// Each damaged domain row is named once; what can be read of it is restored, and it stays as
// stored.
TEST(SimSetup, DamagedDomainRowsAreNamedOnceAndGiveWhatCanBeRead) {
  using ostrel_core::domain::UniversalPos;
  namespace store = ostrel_core::domain_store;
  // The template has to be instanced for names such as "m:cave/a" to be restored as its instances.
  ostrel_core::domain::Spec tmpl;
  tmpl.instanced = true;
  for (const auto how : test::kEveryHarm) {
    SCOPED_TRACE(test::harm_name(how));
    TempDir dir;
    // Filled in the order instances, positions, skies; the comparison at the end of each run walks
    // the keys in the same order and relies on it.
    std::vector<std::vector<std::uint8_t>> bad;
    {
      auto db = test::open_test_db(dir.path());
      ASSERT_TRUE(store::set_domain_instances(
          db, {{"m:cave/a", "m:cave"}, {"m:cave/b", "m:cave"}, {"m:cave/c", "m:cave"}}));
      ASSERT_TRUE(store::set_domain_positions(db, {{"m:cave/a", UniversalPos{1, 2, 3}}}));
      ostrel_core::domain::DomainSky sky;
      sky.keyframes.resize(1);
      ASSERT_TRUE(store::set_domain_skies(db, {{"m:cave/a", sky}}));
      // The flipped byte is in the second line (the instances') or the entry count (the skies');
      // the short row cuts the instances' second line.
      for (const auto& [key, at] :
           {std::pair{"domain_instances", std::size_t{20}}, std::pair{"domain_positions", std::size_t{0}},
            std::pair{"domain_skies", std::size_t{0}}}) {
        // Harms the bytes the store itself wrote, so that apart from the damage the row has its
        // true format. The copy is kept for the comparison after each run.
        bad.push_back(test::harmed(**db.meta(key), how, at));
        ASSERT_TRUE(db.set_meta(key, bad.back()));
      }
    }
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      auto db = test::open_test_db(dir.path());
      test::plain_logs();
      test::LogLines logs;
      // Damage does not make the restore fail: a registry comes back in each case, holding the
      // instances that could be read.
      auto registry = restore_domains(db, {{"m:cave", tmpl}});
      for (const char* key : {"domain_instances", "domain_positions", "domain_skies"}) {
        EXPECT_EQ(logs.count(fmt::format("ERROR ostrel_server::handle: meta `{}` cannot be read: ", key)), 1)
            << key;
      }
      // The first instance line survives every harm but random bytes.
      EXPECT_EQ(registry.is_instance("m:cave/a"), how != test::Harm::RandomBytes);
      // The second line is lost under each harm: it is hit by the flipped byte, cut by the short
      // row or replaced by the random bytes.
      EXPECT_FALSE(registry.is_instance("m:cave/b"));
      // These calls report success, yet the comparison below finds the damaged bytes still in
      // place. Success here therefore does not mean that the row was written.
      ASSERT_TRUE(store::set_domain_instances(db, {}));
      ASSERT_TRUE(store::set_domain_positions(db, {}));
      ASSERT_TRUE(store::set_domain_skies(db, {}));
      int i = 0;
      for (const char* key : {"domain_instances", "domain_positions", "domain_skies"}) {
        EXPECT_EQ(*db.meta(key), bad[static_cast<std::size_t>(i++)]) << key;
      }
    }
  }
}

TEST(SimSetup, TimeOfDayIsTheStoredValueModuloTheDay) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> stored;
    std::uint32_t day;
    std::uint64_t want;
  };
  // Low byte first: 0xe8 is 232 and 0x03 counts 3 * 256 = 768, together 1000.
  const std::vector<std::uint8_t> k1000{0xe8, 0x03, 0, 0, 0, 0, 0, 0};
  // 1000 modulo a day of 400 leaves 200. A day length of 0 has no remainder to take, and a row
  // that is absent or one byte short gives no time, so those three cases keep the hub's own value.
  const Case cases[] = {
      {"modulo", k1000, 400, 200},
      {"day_zero", k1000, 0, 5},
      {"seven_bytes", std::vector<std::uint8_t>{0xe8, 0x03, 0, 0, 0, 0, 0}, 400, 5},
      {"none", std::nullopt, 400, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = test::open_test_db(dir.path());
    if (c.stored) {
      ASSERT_TRUE(db.set_meta("time_of_day", *c.stored).has_value());
    }
    transport::endpoint::HubInit init;
    init.day_length = c.day;
    // A starting value that the stored time cannot produce here, so a result of 5 shows that the
    // hub was left alone.
    init.time_of_day = 5;
    auto hub = test::make_hub(std::move(init));
    test::plain_logs();
    test::LogLines logs;
    restore_time_of_day(db, *hub);
    EXPECT_EQ(hub->time_of_day(), c.want);
    // A stored value that is not 8 bytes is named: it cannot be read back.
    const bool damaged = c.stored && c.stored->size() != 8;
    EXPECT_EQ(
        logs.count("WARN ostrel_server::handle: the stored time of day (meta `time_of_day`) is damaged"),
        damaged ? 1 : 0);
    // The warning also carries the length found, here the 7 bytes of the short case.
    if (damaged) {
      EXPECT_EQ(logs.count("length=7"), 1);
    }
  }
}

TEST(SimSetup, ARefusedDomainIsLoggedOnceAndTheOthersRegister) {
  TempDir dir;
  auto db = test::open_test_db(dir.path());
  ostrel_core::domain::Spec tmpl;
  tmpl.instanced = true;
  ASSERT_TRUE(ostrel_core::domain_store::set_domain_instances(db, {{"m:cave/one", "m:cave"}}).has_value());
  test::plain_logs();
  test::LogLines logs;
  // The second "m:moon" is the one refused, as a duplicate. The first stays registered, and the
  // domains listed after it are still reached, including the stored instance of m:cave.
  auto registry = restore_domains(db, {{"m:moon", {}}, {"m:moon", {}}, {"m:cave", tmpl}, {"m:sea", {}}});
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: a mod's domain was refused err="), 1);
  EXPECT_TRUE(registry.is_live("m:moon"));
  EXPECT_TRUE(registry.is_live("m:sea"));
  EXPECT_TRUE(registry.is_instance("m:cave/one"));
}

// The simulation's domain service refuses what a kept domain row would have to carry: with the
// instance list damaged, no instance is made or destroyed, and the row reads the same after a
// restart.
TEST(SimSetup, AKeptInstanceListRefusesNewDomainsAndStaysAsStored) {
  // Builds a fresh setup for each harness, as each start of the server would declare the same
  // domains again.
  auto setup = [] {
    ostrel_core::domain::Spec tmpl;
    tmpl.instanced = true;
    TickSetup s;
    s.domains = {{"m:cave", tmpl}};
    return s;
  };
  TickHarness first(setup());
  // Creating "one" under "m:cave" gives the instance "m:cave/one", which the runs below try to
  // destroy.
  ASSERT_TRUE(first.sim().world_side.domain_access->create("m:cave", "one").has_value());
  first.tick(20);  // stores the domain rows
  // Closed first, so that the row is damaged while no simulation is running that could write it
  // again.
  first.close();
  std::vector<std::uint8_t> damaged;
  {
    auto db = test::open_test_db(first.dir());
    // Byte 3 lies in the first and sole line of the list, so its one instance cannot be read any
    // more.
    damaged = test::harmed(**db.meta("domain_instances"), test::Harm::FlippedByte, 3);
    ASSERT_TRUE(db.set_meta("domain_instances", damaged).has_value());
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    test::plain_logs();
    test::LogLines logs;
    // Starts on the directory of `first`, which has to outlive it. The capture begins earlier, so
    // it also sees what is logged during the start.
    TickHarness h(setup(), first);
    auto& domains = *h.sim().world_side.domain_access;
    EXPECT_FALSE(domains.create("m:cave", "two").has_value());
    // The instance was stored by the first harness, but a list that cannot be read blocks removal
    // just as it blocks creation.
    EXPECT_FALSE(domains.destroy("m:cave/one"));
    EXPECT_EQ(
        logs.count("ERROR ostrel_server::domains: creating a domain was refused: the world's stored meta "
                   "`domain_instances` could not be read"),
        1);
    // Twice the 20 ticks that were enough to store the rows above, so a save that ignored the
    // damage would have had time to replace the row.
    for (std::uint64_t t = 1; t <= 40; ++t) h.tick(t);
    h.close();
    EXPECT_EQ(*test::open_test_db(first.dir()).meta("domain_instances"), damaged);
  }
}

TEST(SimSetup, LightFluidsAreThoseThatLightOrTakeLightOut) {
  ostrel_core::fluid::Fluids fluids;
  // Ids follow the order of registration: water 1, lava 2, the placeholder 3, murk 4. Water
  // neither glows nor has a falloff, so it is not in the result.
  ostrel_core::fluid::Registered water{.name = "m:water", .material = 2};
  ostrel_core::fluid::Registered lava{.name = "m:lava", .material = 3};
  ostrel_core::fluid::Registered murk{.name = "m:murk", .material = 40, .light_falloff = 2};
  ASSERT_TRUE(fluids.register_fluid(water).has_value());
  ASSERT_TRUE(fluids.register_fluid(lava).has_value());
  // The placeholder uses up id 3 without being a light fluid, which is why murk is expected as 4.
  ASSERT_TRUE(fluids.register_placeholder("gone:glow").has_value());
  ASSERT_TRUE(fluids.register_fluid(murk).has_value());
  light::Tables tables;
  // The table has four entries, so murk's material 40 has no emission to look up. Murk is listed
  // for its light_falloff of 2, and lava for its emission.
  tables.emission = {0, 0, 0, 0x0f00};  // material 3 glows; 40 is past the table
  EXPECT_EQ(light_fluids(fluids, tables), (std::vector<ostrel_core::fluid::FluidId>{2, 4}));
}

TEST(SimSetup, WithoutModsTheWorldIsInItsSlotAndTheRegistryInTheHub) {
  TempDir dir;
  auto h = setup_handoff_for(dir);
  // Kept aside because the handoff is moved into set_up, while the checks below need the hub.
  auto hub = h.hub;
  test::plain_logs();
  test::LogLines logs;
  auto sim = set_up(std::move(h));
  ASSERT_TRUE(sim.has_value()) << sim.error().message();
  EXPECT_EQ(logs.count(fmt::format("INFO ostrel_server::handle: world seed seed={}", kSetupSeed)), 1);
  EXPECT_EQ(logs.count("ERROR"), 0);
  {
    // The lock gives access to an optional world, so both the lock and the slot's content are
    // checked before the seed is read. The block releases the lock again.
    auto slot = sim->world()->lock();
    ASSERT_TRUE(slot && **slot);
    EXPECT_EQ((**slot)->seed(), kSetupSeed);
  }
  ASSERT_NE(hub->domains().get(), nullptr);
  // Compares the registries by value: the hub has to publish the same domains that the simulation
  // works with.
  EXPECT_EQ(*hub->domains().get(), sim->world_side.domains);
  EXPECT_FALSE(sim->script_side.script);
  EXPECT_FALSE(sim->script_side.screens);
  EXPECT_FALSE(hub->control()->stop_requested());
}

// An engine that records the slots in the order they are filled, and what was restored when.
struct Recorder {
  // Lets the recorder look into the simulation's stores while the services are still being
  // installed. It has to be set before install_services runs.
  Sim* sim = nullptr;
  std::vector<std::string> order;
  // This flag and the next are taken at the moment of the call. A check after the installation
  // could not tell whether the data was there in time.
  bool chest_at_random_tick = false;
  bool storage_at_storage_slot = false;

  void set_world_seed(std::uint64_t) { order.push_back("world_seed"); }
  void set_light_source(std::shared_ptr<ostrel_core::light::LightSource> s) { note("light", s); }
  void set_fluid_access(std::shared_ptr<ostrel_core::fluid::Access> s) { note("fluid", s); }
  void set_entity_access(std::shared_ptr<ostrel_core::ent::access::Access> s) { note("entity", s); }
  void set_domain_access(std::shared_ptr<ostrel_core::domain::Access> s) { note("domain", s); }
  void set_hud_access(std::shared_ptr<ostrel_core::hud::state::Access> s) { note("hud", s); }
  void set_atmosphere_access(std::shared_ptr<ostrel_core::atmosphere::Access> s) { note("atmosphere", s); }
  std::vector<std::uint16_t> random_tick_materials() {
    order.push_back("random_tick");
    // If the lock cannot be taken the flag stays false, and the test fails on it instead of
    // crashing.
    if (auto g = sim->script_side.containers->state().lock())
      chest_at_random_tick = (*g)->find("chest") != nullptr;
    return {4, 9};
  }
  void set_container_access(std::shared_ptr<ostrel_core::inventory::Containers> s) { note("containers", s); }
  void set_storage_access(std::shared_ptr<ostrel_core::storage::Access> s) {
    // Reads through the access object being handed over, so it proves that a mod using this slot
    // would find its stored key at once.
    storage_at_storage_slot = s->get("m", "k").has_value();
    note("storage", s);
  }
  void set_plan_access(std::shared_ptr<ostrel_core::plan::Access> s) { note("plans", s); }
  void set_world_edit(std::shared_ptr<ostrel_core::script::vm::WorldEdit> s) { note("world_edit", s); }
  void set_sight_access(std::shared_ptr<ostrel_core::sight::Access> s) { note("sight", s); }
  void set_path_access(std::shared_ptr<ostrel_core::path::Access> s) { note("path", s); }
  void set_tools_access(std::shared_ptr<ostrel_core::dig::Tools> s) { note("tools", s); }
  void set_inventory_access(std::shared_ptr<ostrel_core::inventory::Access> s) { note("inventory", s); }
  void set_sound_access(std::shared_ptr<ostrel_core::sound::Access> s) { note("sound", s); }
  void set_particle_access(std::shared_ptr<ostrel_core::particle::Access> s) { note("particles", s); }
  void set_dialog_access(std::shared_ptr<ostrel_core::ui::host::Access> s) { note("dialogs", s); }

  template <class T>
  void note(const char* name, const std::shared_ptr<T>& s) {
    // An empty pointer is entered as "null", so the comparison of the order also fails for a slot
    // that was filled with nothing.
    order.push_back(s ? name : "null");
  }
};

TEST(SimSetup, SlotsAreFilledInTheirOrderWithContainersAndStorageRestoredOnTheWay) {
  TempDir dir;
  auto h = setup_handoff_for(dir);
  {
    // A stored container and a mod's stored key.
    auto w = world::World::open(test::open_test_db(dir.path()), kSetupSeed, test::still_clock());
    // This world lives in the inner block and is closed at its end, before set_up opens the same
    // directory.
    ASSERT_TRUE(w.has_value());
    ostrel_core::inventory::slots::View view;
    view.slots.resize(3);
    ASSERT_TRUE(world::save_container(*w, "chest", view).has_value());
    const std::vector<ostrel_core::persist::mod_rows::StorageChange> changes{
        {"k", ostrel_core::storage::Value::text("v")}};
    ASSERT_TRUE(world::save_mod_storage_changes(*w, "m", changes).has_value());
  }
  auto sim = set_up(std::move(h));
  ASSERT_TRUE(sim.has_value());
  std::optional<world::World> w;
  // Takes the world out under the lock and leaves the slot empty, because install_services wants a
  // reference to the world itself. The lock ends with the if statement.
  if (auto slot = sim->world()->lock()) w = std::exchange(**slot, std::nullopt);
  ASSERT_TRUE(w);

  // Points into `sim`, which must therefore stay where it is until the installation is done.
  Recorder r{.sim = &*sim};
  // "absent" has nothing stored; restoring it has to pass without an error, as the last check
  // confirms.
  const std::vector<std::string> mods{"m", "absent"};
  test::plain_logs();
  test::LogLines logs;
  // Recorder has no base class: it can stand in for the engine because it offers the setters that
  // are called here.
  install_services(r, sim->world_side, sim->script_side, sim->hub, *sim->clock, *w, {}, mods);
  EXPECT_EQ(r.order,
            (std::vector<std::string>{"world_seed", "light", "fluid", "entity", "domain", "hud", "atmosphere",
                                      "random_tick", "containers", "storage", "plans", "world_edit", "sight",
                                      "path", "tools", "inventory", "sound", "particles", "dialogs"}));
  EXPECT_TRUE(r.chest_at_random_tick);
  EXPECT_TRUE(r.storage_at_storage_slot);
  // The list the engine returned is kept on the world side, in the same order.
  EXPECT_EQ(sim->world_side.random_tick, (std::vector<std::uint16_t>{4, 9}));
  EXPECT_TRUE(sim->script_side.screens);
  EXPECT_EQ(logs.count("ERROR"), 0);
}

// It stops the server as an unopenable world does: the flag set, main woken.
TEST(SimSetup, AThreadThatFlushesSubnormalsOpensNothingAndStopsTheServer) {
  TempDir dir;
  auto h = setup_handoff_for(dir);
  // Copied before the handoff is moved into the thread, as the flag is checked after the thread
  // has ended.
  auto control = h.control;
  std::atomic<int> woken{0};
  // Adds 1 if the stop flag was already set and 100 if not. A total of 1 thus proves both a single
  // call and the right order; two good calls would give 2.
  h.wake_main = [&] { woken += control->stop_requested() ? 1 : 100; };
  std::optional<std::expected<Sim, SetupError>> result;
  // Runs on a thread of its own because the flush mode is part of a thread's floating-point state;
  // the test's own thread keeps its normal arithmetic.
  std::thread t([&] {
    ostrel_core::test::flush_subnormals();
    result = set_up(std::move(h));
  });
  t.join();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().kind, SetupErrorKind::NotIeeeMode);
  // 0x00400000 is the bit pattern of a subnormal float, 2 to the power of -127. A thread that
  // flushes subnormals turns it into zero, and that is how the mode is noticed.
  EXPECT_NE(result->error().message().find("gave 0x00000000, expected 0x00400000"), std::string::npos);
  // Nothing was written: a new world's seed is stored only by opening it.
  auto db = test::open_test_db(dir.path());
  // The outer value() states that the read worked, the inner check that no such row exists.
  EXPECT_FALSE(db.meta("world_seed").value().has_value());
  EXPECT_TRUE(control->stop_requested());
  EXPECT_EQ(woken.load(), 1);
}

TEST(SimSetup, AnUnopenableWorldSetsTheStopFlag) {
  TempDir dir;
  auto h = setup_handoff_for(dir);
  // Without the meta table the world seed cannot be read, so opening the world fails at that step.
  ASSERT_TRUE(h.db.connection().exec("DROP TABLE meta").has_value());
  auto control = h.control;
  int woken = 0;
  // Counts as in the test before: 1 for a call after the stop flag was set, 100 for one that came
  // too early.
  h.wake_main = [&] { woken += control->stop_requested() ? 1 : 100; };
  test::plain_logs();
  test::LogLines logs;
  auto sim = set_up(std::move(h));
  ASSERT_FALSE(sim.has_value());
  EXPECT_EQ(woken, 1);  // once, after the flag was set
  EXPECT_EQ(sim.error().kind, SetupErrorKind::World);
  EXPECT_EQ(logs.count("ERROR ostrel_server::handle: could not read the world seed: "), 1);
  EXPECT_TRUE(control->stop_requested());
}

}  // namespace
}  // namespace ostrel_server::sim
