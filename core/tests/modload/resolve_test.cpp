/*
 * Exercises `resolve`, which turns a list of discovered mods into either an ordered `ResolvedSet`,
 * with the reference mods that stood aside, or one typed error with a message. The helpers build
 * inputs and read results by id, so cases stay short and differ only in the declarations that
 * matter. Ordering and error rules run as tables, and the stand-aside and provider rules have
 * tests of their own. The last test resolves a generated 40-mod set in 1000 shuffled orders to
 * show that the outcome does not depend on input order.
 */
#include "modload/resolve.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ostrel_core::modload::resolve {
namespace {

using manifest::DiscoveredMod;
using manifest::ModManifest;

// A mod in /mods/<id> with the given declarations; version 1.0.0 unless set.
DiscoveredMod mod(ModManifest m) {
  if (m.name.empty()) m.name = m.id;
  if (m.version.empty()) m.version = "1.0.0";
  // The path is built before the return because it reads `m.id`, and `m` is moved from there. An
  // id of `lib` gives `/mods/lib`, the form that the directory check and the duplicate-id message
  // expect.
  std::filesystem::path dir = std::filesystem::path("/mods") / m.id;
  return DiscoveredMod{std::move(m), std::move(dir)};
}

std::vector<std::string> ids(const ResolvedSet& set) {
  std::vector<std::string> out;
  for (const auto& m : set.mods) out.push_back(m.id);
  return out;
}

const ResolvedMod& find(const ResolvedSet& set, const std::string& id) {
  auto it = std::find_if(set.mods.begin(), set.mods.end(), [&](const auto& m) { return m.id == id; });
  EXPECT_NE(it, set.mods.end()) << id;
  return *it;
}

using Ids = std::vector<std::string>;

// No mods at all is a success with an empty result, not an error.
TEST(Resolve, EmptyInputGivesAnEmptySet) {
  auto got = resolve({});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->mods.empty());
  EXPECT_TRUE(got->aside.empty());
}

// One row of the load order table; `name` labels a failure through `SCOPED_TRACE`.
struct OrderCase {
  const char* name;
  std::vector<DiscoveredMod> mods;
  Ids order;
};

TEST(Resolve, LoadOrderPlacesDependenciesThenReferenceModsThenSmallestId) {
  // At each step the next mod is picked among those whose dependencies are already placed:
  // reference mods first, then the smallest id. In `ready_reference_jumps_ahead`, placing `a`
  // makes both `b` and `r` ready, and `r` wins as a reference mod although `b` sorts lower. In
  // `reference_depends_on_plain`, `base` must wait for `zlib`, so `extra` and `zlib` go first by
  // id. An optional dependency orders like a required one when present and has no effect when
  // absent.
  const OrderCase kCases[] = {
      {"independent",
       {mod({.id = "alpha"}), mod({.id = "base", .reference = true}), mod({.id = "zeta"})},
       {"base", "alpha", "zeta"}},
      {"reference_depends_on_plain",
       {mod({.id = "base", .depends = {"zlib"}, .reference = true}), mod({.id = "extra"}),
        mod({.id = "zlib"})},
       {"extra", "zlib", "base"}},
      {"chain_against_id_order",
       {mod({.id = "a", .depends = {"b"}}), mod({.id = "b", .depends = {"c"}}), mod({.id = "c"})},
       {"c", "b", "a"}},
      {"diamond",
       {mod({.id = "app", .depends = {"left", "right"}}), mod({.id = "core"}),
        mod({.id = "left", .depends = {"core"}}), mod({.id = "right", .depends = {"core"}})},
       {"core", "left", "right", "app"}},
      {"ready_reference_jumps_ahead",
       {mod({.id = "a"}), mod({.id = "b", .depends = {"a"}}),
        mod({.id = "r", .depends = {"a"}, .reference = true})},
       {"a", "r", "b"}},
      {"optional_present_orders",
       {mod({.id = "a", .optional_depends = {"b"}}), mod({.id = "b"})},
       {"b", "a"}},
      {"optional_absent_ignored", {mod({.id = "a", .optional_depends = {"nothing ^3"}})}, {"a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = resolve(c.mods);
    // Guards the dereference below; a failure here ends the whole test, while the `EXPECT_EQ`
    // after it lets later rows run.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(ids(*got), c.order);
  }
}

TEST(Resolve, ResolvedModsCarryTheirDeclarations) {
  manifest::Theme theme{.font = "f.ttf"};
  // `app` names `lib` twice, names itself, and has an optional `gone` that is not installed, so
  // only `lib` and `zed` may remain in its dependency list.
  std::vector<DiscoveredMod> mods = {mod({.id = "app",
                                          .version = "2.1.0-rc.1",
                                          .depends = {"lib >=1", "lib", "app"},
                                          .optional_depends = {"zed", "gone"},
                                          .theme = theme}),
                                     mod({.id = "lib"}), mod({.id = "zed", .reference = true})};
  auto got = resolve(mods);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto& app = find(*got, "app");
  EXPECT_EQ(app.dir, std::filesystem::path("/mods/app"));
  EXPECT_EQ(app.dependencies, (Ids{"lib", "zed"}));  // ascending, once, never itself
  // The pre-release part must survive the trip through the parsed version and back to text.
  EXPECT_EQ(app.version.to_string(), "2.1.0-rc.1");
  EXPECT_EQ(app.theme, theme);
  EXPECT_FALSE(app.reference);
  EXPECT_TRUE(find(*got, "zed").reference);
  // The result owns its copies.
  mods.clear();
  // `zed` comes first because it is a reference mod with nothing to wait for, ahead of `lib`
  // despite the larger id.
  EXPECT_EQ(got->mods.front().id, "zed");
}

TEST(Resolve, ReferenceModStandsAsideForAProvider) {
  auto got = resolve(std::vector<DiscoveredMod>{
      mod({.id = "base", .version = "9.0.0", .reference = true}), mod({.id = "game", .depends = {"base ^2"}}),
      mod({.id = "newbase", .version = "2.3.0", .provides = {"base"}})});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // An `Aside` pairs the mod that stepped back with the mod that caused it, in that order.
  EXPECT_EQ(got->aside, (std::vector<Aside>{{"base", "newbase"}}));
  // `game` sorts before `newbase` but still loads after it, because its `base` requirement now
  // leads to `newbase`.
  EXPECT_EQ(ids(*got), (Ids{"newbase", "game"}));
  // The dependency is recorded under the id of the mod that answers for it, not under the name
  // `game` declared.
  EXPECT_EQ(find(*got, "game").dependencies, Ids{"newbase"});

  // The requirement is checked against the provider's version.
  auto clash = resolve(std::vector<DiscoveredMod>{
      mod({.id = "base", .version = "9.0.0", .reference = true}), mod({.id = "game", .depends = {"base ^9"}}),
      mod({.id = "newbase", .version = "2.3.0", .provides = {"base"}})});
  // `^9` would accept the reference mod's 9.0.0, so this failure shows that the version compared
  // is 2.3.0 from `newbase`.
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(),
            "mod `game` requires `base ^9`, but `newbase` is installed at version 2.3.0");
}

TEST(Resolve, StandAsideRules) {
  // Conflicting alone also makes a reference mod stand aside; its id is then not installed.
  auto conflicted = resolve(std::vector<DiscoveredMod>{mod({.id = "base", .reference = true}),
                                                       mod({.id = "game", .depends = {"base"}}),
                                                       mod({.id = "rival", .conflicts = {"base"}})});
  // The error is a missing dependency and not a conflict: `base` is gone before conflicts count,
  // and `rival` does not provide it. The installed list in the message therefore leaves `base`
  // out.
  ASSERT_FALSE(conflicted.has_value());
  EXPECT_EQ(conflicted.error().kind, ResolveErrorKind::MissingDependency);
  EXPECT_EQ(conflicted.error().message(),
            "mod `game` requires `base`, but no mod provides `base` (installed: game, rival)");

  // Two providers: the smaller id is named.
  auto two = resolve(std::vector<DiscoveredMod>{mod({.id = "base", .reference = true}),
                                                mod({.id = "m_two", .provides = {"base"}}),
                                                mod({.id = "m_one", .provides = {"base"}})});
  ASSERT_TRUE(two.has_value()) << two.error().message();
  // `m_two` comes first in the input, so naming `m_one` shows that ids decide and not input
  // position.
  EXPECT_EQ(two->aside, (std::vector<Aside>{{"base", "m_one"}}));

  // A name the reference mod provides counts.
  auto by_provided =
      resolve(std::vector<DiscoveredMod>{mod({.id = "fixture", .provides = {"terrain"}, .reference = true}),
                                         mod({.id = "real", .provides = {"terrain"}})});
  ASSERT_TRUE(by_provided.has_value()) << by_provided.error().message();
  EXPECT_EQ(by_provided->aside, (std::vector<Aside>{{"fixture", "real"}}));
  EXPECT_EQ(ids(*by_provided), Ids{"real"});

  // Another reference mod does not make a reference mod stand aside: both stay and clash.
  auto refs =
      resolve(std::vector<DiscoveredMod>{mod({.id = "fix_a", .conflicts = {"fix_b"}, .reference = true}),
                                         mod({.id = "fix_b", .reference = true})});
  // With both kept, the declared conflict is reported; `declarer` is the mod that listed it and
  // `found` the mod it hit.
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().kind, ResolveErrorKind::Conflict);
  EXPECT_EQ(refs.error().declarer, "fix_a");
  EXPECT_EQ(refs.error().found, "fix_b");
}

TEST(Resolve, ProvidedIdsAndSelfReferences) {
  // Two kept mods provide x: the greater id answers for it.
  auto got = resolve(std::vector<DiscoveredMod>{mod({.id = "p_a", .version = "1.0.0", .provides = {"x"}}),
                                                mod({.id = "p_b", .version = "2.0.0", .provides = {"x"}}),
                                                mod({.id = "user", .depends = {"x >=2"}})});
  // `p_a` at 1.0.0 would fail `>=2`, so success already depends on `p_b` being chosen. This is the
  // reverse of the stand-aside rule, where the smaller id is named.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(find(*got, "user").dependencies, Ids{"p_b"});

  // Providing and conflicting with the same id is fine; requiring itself adds no dependency.
  auto self = resolve(std::vector<DiscoveredMod>{
      mod({.id = "solo", .depends = {"solo ^1", "alias"}, .provides = {"alias"}, .conflicts = {"alias"}})});
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_TRUE(self->mods[0].dependencies.empty());

  // A requirement on itself adds no edge but is still checked against the mod's own version, here
  // the default 1.0.0.
  auto self_version = resolve(std::vector<DiscoveredMod>{mod({.id = "solo", .depends = {"solo >=2"}})});
  ASSERT_FALSE(self_version.has_value());
  EXPECT_EQ(self_version.error().message(),
            "mod `solo` requires `solo >=2`, but `solo` is installed at version 1.0.0");
}

// One row of the error table; a null `message` means that only `kind` is checked.
struct ErrorCase {
  const char* name;
  std::vector<DiscoveredMod> mods;
  ResolveErrorKind kind;
  const char* message;
};

TEST(Resolve, ReportsEachProblemWithItsText) {
  // Rows that hold several problems pin which one is reported: duplicate ids first, then
  // conflicts, then dependencies, with required ones before optional ones. The second `b` is built
  // without `mod()` because it needs a different directory. Listing the absent `zz` as a conflict
  // does no harm. An optional dependency that is present at the wrong version is an error. In
  // `cycle_entered_from_outside`, `a` only leads into the loop, so the text starts at `b`. A found
  // version that does not parse, `1.0`, is reported against `lib`, the mod that carries it.
  const ErrorCase kCases[] = {
      {"duplicate_before_anything_else",
       {mod({.id = "a", .depends = {"missing"}, .conflicts = {"b"}}), mod({.id = "b"}),
        DiscoveredMod{{.id = "b", .name = "B", .version = "1.0.0"}, "/elsewhere/b"}},
       ResolveErrorKind::DuplicateId,
       "mod id `b` is claimed by both `/mods/b` and `/elsewhere/b`"},
      {"conflict",
       {mod({.id = "a", .conflicts = {"zz", "b"}}), mod({.id = "b"})},
       ResolveErrorKind::Conflict,
       "mod `a` cannot load beside `b`, and `b` is here as well; enable one or the other "
       "(`enabled_mods` in the server's config, or the mod list when a world is made)"},
      {"conflict_through_provides",
       {mod({.id = "a", .conflicts = {"engine"}}), mod({.id = "b", .provides = {"engine"}})},
       ResolveErrorKind::Conflict,
       "mod `a` cannot load beside `engine`, and `b` is here as well; enable one or the other "
       "(`enabled_mods` in the server's config, or the mod list when a world is made)"},
      {"conflicts_before_dependencies",
       {mod({.id = "a", .depends = {"nothing"}}), mod({.id = "b", .conflicts = {"c"}}), mod({.id = "c"})},
       ResolveErrorKind::Conflict,
       nullptr},
      {"missing",
       {mod({.id = "app", .depends = {"lib >=1, <2"}}), mod({.id = "base", .reference = true}),
        mod({.id = "rival", .provides = {"base"}})},
       ResolveErrorKind::MissingDependency,
       "mod `app` requires `lib >=1, <2`, but no mod provides `lib` (installed: app, rival)"},
      {"version_conflict",
       {mod({.id = "app", .depends = {"lib ^1.2"}}), mod({.id = "lib", .version = "1.1.9"})},
       ResolveErrorKind::VersionConflict,
       "mod `app` requires `lib ^1.2`, but `lib` is installed at version 1.1.9"},
      {"optional_version_conflict",
       {mod({.id = "app", .optional_depends = {"lib <1"}}), mod({.id = "lib", .version = "1.0.0+b7"})},
       ResolveErrorKind::VersionConflict,
       "mod `app` requires `lib <1`, but `lib` is installed at version 1.0.0+b7"},
      {"depends_before_optional",
       {mod({.id = "app", .depends = {"gone"}, .optional_depends = {"lib <1"}}), mod({.id = "lib"})},
       ResolveErrorKind::MissingDependency,
       nullptr},
      {"two_cycle",
       {mod({.id = "a", .depends = {"b"}}), mod({.id = "b", .depends = {"a"}})},
       ResolveErrorKind::Cycle,
       "dependency cycle: a -> b -> a"},
      {"cycle_entered_from_outside",
       {mod({.id = "a", .depends = {"b"}}), mod({.id = "b", .depends = {"c"}}),
        mod({.id = "c", .depends = {"b"}}), mod({.id = "d"})},
       ResolveErrorKind::Cycle,
       "dependency cycle: b -> c -> b"},
      {"unparseable_requirement",
       {mod({.id = "app", .depends = {"lib>=1"}})},
       ResolveErrorKind::BadRequirement,
       "mod `app` declares an unparseable requirement `lib>=1`"},
      {"unparseable_found_version",
       {mod({.id = "app", .depends = {"lib"}}), mod({.id = "lib", .version = "1.0"})},
       ResolveErrorKind::BadRequirement,
       "mod `lib` declares an unparseable requirement `1.0`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = resolve(c.mods);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    if (c.message) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(Resolve, InstalledSuffix) {
  // The leading space belongs to the suffix, so it can directly follow a sentence.
  EXPECT_EQ(installed_suffix({}), " (no mods are installed)");
  const std::string two[] = {"a", "b"};
  EXPECT_EQ(installed_suffix(two), " (installed: a, b)");
}

// A set of 40 mods with every kind of declaration, acyclic, without errors.
std::vector<DiscoveredMod> busy_set() {
  // The fixed seed gives the same set on each run.
  std::mt19937 rng(7);
  std::vector<DiscoveredMod> mods;
  for (int i = 0; i < 40; ++i) {
    // Zero padding makes text order agree with number order, so `m02` sorts before `m10`.
    ModManifest m{.id = fmt::format("m{:02}", i)};
    // Dependencies point only to lower numbers, which keeps the set free of cycles.
    for (int j = 0; j < i; ++j) {
      // The second draw happens only when the first misses, so a given `j` is never both required
      // and optional here.
      if (rng() % 6 == 0)
        m.depends.push_back(fmt::format("m{:02}", j));
      else if (rng() % 9 == 0)
        m.optional_depends.push_back(fmt::format("m{:02} >=1", j));
    }
    if (i % 7 == 3) m.reference = true;
    // `m00` and `m30` provide `api0`, `m10` provides `api1` and `m20` provides `api2`.
    if (i % 10 == 0) m.provides.push_back(fmt::format("api{}", i % 3));
    // Starting above 30 puts the providers at lower numbers than the mods asking, so these edges
    // cannot close a cycle either. `m33` may ask for `api0`, which `m30` answers as the greater
    // id.
    if (i > 30 && rng() % 2 == 0) m.depends.push_back(fmt::format("api{}", i % 3));
    m.optional_depends.push_back("absent_mod");
    mods.push_back(mod(std::move(m)));
  }
  // A fixture that stands aside for m05.
  mods.push_back(mod({.id = "fixture", .reference = true}));
  // Index 5 is still `m05` because nothing has been shuffled yet. It is not a reference mod (5 % 7
  // is 5), so its conflict makes `fixture` step back instead of failing the set.
  mods[5].manifest.conflicts.push_back("fixture");
  return mods;
}

TEST(Resolve, ShuffledInputsGiveOneOrder) {
  auto mods = busy_set();
  auto first = resolve(mods);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // 41 mods go in and `fixture` drops out.
  ASSERT_EQ(first->mods.size(), 40u);
  ASSERT_EQ(first->aside, (std::vector<Aside>{{"fixture", "m05"}}));
  // Every mod comes after its dependencies.
  const auto order = ids(*first);
  for (std::size_t i = 0; i < first->mods.size(); ++i) {
    for (const auto& d : first->mods[i].dependencies) {
      EXPECT_LT(std::find(order.begin(), order.end(), d) - order.begin(), static_cast<long>(i))
          << first->mods[i].id << " before " << d;
    }
  }
  std::mt19937 rng(11);
  for (int run = 0; run < 1000; ++run) {
    // Each run shuffles the previous permutation further, and the seeded generator makes a failing
    // run repeatable with the same standard library.
    std::shuffle(mods.begin(), mods.end(), rng);
    auto again = resolve(mods);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Equal id lists also mean equal lengths, which the index-by-index comparison of dependencies
    // below relies on.
    ASSERT_EQ(ids(*again), ids(*first)) << "run " << run;
    ASSERT_EQ(again->aside, first->aside);
    for (std::size_t i = 0; i < again->mods.size(); ++i)
      ASSERT_EQ(again->mods[i].dependencies, first->mods[i].dependencies);
  }
}

}  // namespace
}  // namespace ostrel_core::modload::resolve
