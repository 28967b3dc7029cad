/*
 * Exercises the registry of domains and the text and byte forms in which its state is stored. A
 * domain is registered under an id; if its spec is instanced it acts as a template, and create_at
 * makes instances named template/key from it. Instances can carry a position and a sky of their
 * own, and both go when the instance is destroyed. Freezing ends registration but not the making
 * of instances. Restore takes stored rows back in, including rows whose template is not registered
 * in this run.
 */
#include "domain/domain.hpp"

#include <gtest/gtest.h>

#include "support/domains.hpp"

namespace ostrel_core::domain {
namespace {

// Builds ids and keys of an exact length for the 64-byte limit; std::string takes the count first,
// the reverse of this order.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(DomainRegistry, RefusalsCarryTheirKindsAndTexts) {
  Registry r;
  ASSERT_TRUE(r.register_domain("t", test::instanced_spec()).has_value());
  ASSERT_TRUE(r.register_domain("plain", Spec{}).has_value());
  // This instance is the target of the "occupied" row below, so it must exist before the table is
  // built.
  ASSERT_TRUE(r.create_at("t", "a", std::nullopt).has_value());

  struct Case {
    const char* name;
    std::expected<void, DomainError> got;
    DomainErrorKind kind;
    std::string text;
  };
  // Drops the id that create_at returns on success, so that creations fit the same result type as
  // register_domain and destroy.
  auto create = [&](std::string_view t, std::string_view key) -> std::expected<void, DomainError> {
    auto got = r.create_at(t, key, std::nullopt);
    if (!got) return std::unexpected(got.error());
    return {};
  };
  // The calls run here, in row order and on one registry, as the table is filled; the loop below
  // only looks at the stored results. A row that changed the registry could therefore alter the
  // outcome of later rows.
  const Case cases[] = {
      {"overworld_again", r.register_domain("overworld", Spec{}), DomainErrorKind::Duplicate,
       "domain `overworld` is already registered; a second registration would silently replace the first"},
      {"empty", r.register_domain("", Spec{}), DomainErrorKind::BadId,
       "`` is not a usable domain id: a domain needs a name"},
      {"slash", r.register_domain("a/b", Spec{}), DomainErrorKind::BadId,
       "`a/b` is not a usable domain id: a registered id may not contain `/`, which marks an instance"},
      {"65_bytes", r.register_domain(repeat('a', 65), Spec{}), DomainErrorKind::BadId,
       "`" + repeat('a', 65) + "` is not a usable domain id: longer than a domain id may be"},
      {"hyphen_id", r.register_domain("my-room", Spec{}), DomainErrorKind::BadId,
       "`my-room` is not a usable domain id: a domain id is ASCII letters, digits, `_` and `:`"},
      {"no_template", create("nothing", "k"), DomainErrorKind::NoSuchDomain, "there is no domain `nothing`"},
      {"not_instanced", create("plain", "k"), DomainErrorKind::NotInstanced,
       "`plain` is not an instanced template, so it has no instances to create"},
      {"empty_key", create("t", ""), DomainErrorKind::BadId,
       "`` is not a usable domain id: an instance needs a key"},
      {"long_key", create("t", repeat('k', 65)), DomainErrorKind::BadId,
       "`" + repeat('k', 65) + "` is not a usable domain id: longer than an instance key may be"},
      {"hyphen_key", create("t", "room-1"), DomainErrorKind::BadId,
       "`room-1` is not a usable domain id: an instance key is ASCII letters, digits and `_`"},
      {"colon_key", create("t", "a:b"), DomainErrorKind::BadId,
       "`a:b` is not a usable domain id: an instance key is ASCII letters, digits and `_`"},
      {"occupied", r.destroy("t/a", 1), DomainErrorKind::Occupied,
       "domain `t/a` still holds 1 thing(s); taking a room out from under somebody is the same defect as "
       "breaking a container they have open"},
      {"destroy_overworld", r.destroy("overworld", 0), DomainErrorKind::NotCreated,
       "`overworld` was registered rather than created, so it cannot be destroyed"},
      {"destroy_nothing", r.destroy("t/zz", 0), DomainErrorKind::NoSuchDomain, "there is no domain `t/zz`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test rather than just record a failure: error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().kind, c.kind);
    EXPECT_EQ(c.got.error().message(), c.text);
  }
  EXPECT_TRUE(r.is_instance("t/a"));  // the occupied refusal changed nothing

  r.freeze();
  // A valid id not used before, so the freeze is the only ground for refusal.
  auto late = r.register_domain("fresh", Spec{});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(),
            "domain `fresh` was registered after the registries froze (charter rule 9)");
  EXPECT_TRUE(r.create_at("t", "b", std::nullopt).has_value());  // instances are still made
}

TEST(DomainRegistry, AcceptsColonIdsAndExactly64Bytes) {
  Registry r;
  EXPECT_TRUE(r.register_domain("Mod9:cave_2", Spec{}).has_value());
  EXPECT_TRUE(r.register_domain(repeat('x', 64), Spec{}).has_value());
  EXPECT_TRUE(r.register_domain("t", test::instanced_spec()).has_value());
  // The limit applies to the key alone: the full id "t/" plus 64 bytes is 66 bytes long and is
  // accepted.
  EXPECT_TRUE(r.create_at("t", repeat('k', 64), std::nullopt).has_value());
}

TEST(DomainRegistry, InstancesKeepTheirFirstPositionAndLeaveOnDestroy) {
  Registry r;
  ASSERT_TRUE(r.register_domain("t", test::instanced_spec(UniversalPos{100, 0, 100})).has_value());
  auto id = r.create_at("t", "room_1", UniversalPos{1, 2, 3});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "t/room_1");
  // Creating an existing instance succeeds and returns the same id, but the new position is
  // ignored: the next line still finds 1, 2, 3.
  EXPECT_EQ(*r.create_at("t", "room_1", UniversalPos{9, 9, 9}), "t/room_1");
  EXPECT_EQ(r.position_of("t/room_1"), (UniversalPos{1, 2, 3}));
  ASSERT_TRUE(r.create_at("t", "bare", std::nullopt).has_value());
  EXPECT_EQ(r.position_of("t/bare"), (UniversalPos{100, 0, 100}));  // the template's
  EXPECT_EQ(r.position_of("t"), (UniversalPos{100, 0, 100}));
  EXPECT_EQ(r.position_of("overworld"), std::nullopt);
  // A template answers position_of but has no usable spec and is absent from live(), which lists
  // the overworld and the instances in sorted order.
  EXPECT_FALSE(r.spec("t").has_value());
  EXPECT_TRUE(r.spec("t/bare").has_value());
  EXPECT_EQ(r.live(), (std::vector<std::string>{"overworld", "t/bare", "t/room_1"}));

  ASSERT_TRUE(r.set_sky("t/room_1", test::one_frame_sky(0.5f, 0.1f)));
  const auto rev = r.sky_revision();
  ASSERT_TRUE(r.destroy("t/room_1", 0).has_value());
  EXPECT_GT(r.sky_revision(), rev);
  EXPECT_FALSE(r.is_instance("t/room_1"));
  // "t/bare" is still there, yet nothing is listed: the template's position it reports is a
  // fallback and is not stored as its own.
  EXPECT_EQ(r.instance_positions().size(), 0u);
  EXPECT_TRUE(r.sky_overrides().empty());
}

TEST(DomainRegistry, SkyRevisionRisesOnlyOnChange) {
  Registry r;
  const auto r0 = r.sky_revision();
  EXPECT_FALSE(r.set_sky("nowhere", test::one_frame_sky(0, 0)));
  EXPECT_EQ(r.sky_revision(), r0);
  EXPECT_TRUE(r.set_sky("overworld", test::one_frame_sky(0.5f, 0.2f)));
  EXPECT_EQ(r.sky_revision(), r0 + 1);
  // The return value says that the domain exists, not that something changed: setting an equal sky
  // returns true and leaves the revision alone.
  EXPECT_TRUE(r.set_sky("overworld", test::one_frame_sky(0.5f, 0.2f)));
  EXPECT_EQ(r.sky_revision(), r0 + 1);
  EXPECT_TRUE(r.set_sky("overworld", test::one_frame_sky(0.5f, 0.3f)));
  EXPECT_EQ(r.sky_revision(), r0 + 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(r.set_sky("overworld", test::one_frame_sky(nan, 0.3f)));
  EXPECT_TRUE(r.set_sky("overworld", test::one_frame_sky(nan, 0.3f)));  // NaN never equals itself
  // Two real changes plus two NaN skies: the second NaN sky compares unequal to the first and so
  // counts as a change again.
  EXPECT_EQ(r.sky_revision(), r0 + 4);
  EXPECT_TRUE(r.set_sky("overworld", std::nullopt));
  EXPECT_TRUE(r.set_sky("overworld", std::nullopt));
  // Clearing the override counts once; clearing it when there is none does not.
  EXPECT_EQ(r.sky_revision(), r0 + 5);
}

TEST(DomainRegistry, RestoreMakesOrphansOfUnknownTemplates) {
  Registry r;
  ASSERT_TRUE(r.register_domain("t", test::instanced_spec()).has_value());
  r.restore({{"t/a", "t"}, {"gone/b", "gone"}});
  r.restore_positions({{"t/a", {1, 2, 3}}, {"gone/b", {4, 5, 6}}});
  r.restore_skies({{"gone/b", test::one_frame_sky(1, 1)},
                   {"t", test::one_frame_sky(2, 2)},
                   {"t/a", test::one_frame_sky(3, 3)}});
  // The orphan "gone/b" still counts as live, though it has no spec, no position and cannot be
  // destroyed.
  EXPECT_EQ(r.live(), (std::vector<std::string>{"gone/b", "overworld", "t/a"}));
  EXPECT_FALSE(r.spec("gone/b").has_value());
  EXPECT_EQ(r.position_of("gone/b"), std::nullopt);
  EXPECT_EQ(r.position_of("t/a"), (UniversalPos{1, 2, 3}));
  // Of three rows one is kept: "gone/b" is an orphan and "t" is a template, so neither can hold a
  // sky.
  ASSERT_EQ(r.sky_overrides().size(), 1u);
  EXPECT_EQ(r.sky_overrides()[0].first, "t/a");
  auto d = r.destroy("gone/b", 0);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, DomainErrorKind::NoSuchDomain);
  // Only instances are usable, but the world keeps the orphan's row with its template.
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.instances(), (Rows{{"t/a", "t"}}));
  EXPECT_EQ(r.stored_instances(), (Rows{{"gone/b", "gone"}, {"t/a", "t"}}));
  // Its template registered in a later run brings it back as an instance.
  Registry later;
  ASSERT_TRUE(later.register_domain("gone", test::instanced_spec()).has_value());
  later.restore(r.stored_instances());
  EXPECT_TRUE(later.is_instance("gone/b"));
  EXPECT_EQ(later.stored_instances(), r.stored_instances());
}

TEST(DomainStoredForms, PositionsLinesThatDoNotParseAreSkipped) {
  // Only "a" and "extra" parse. The others lack a number, have a non-number, have an empty id,
  // carry two signs, hold 2^63 (one past the signed 64-bit maximum) or hold a sign without digits.
  // A bad line costs only itself, and fields after the third number are ignored.
  const auto got = parse_positions(
      "a\t-5\t0\t+7\n"
      "short\t1\t2\n"
      "word\t1\tx\t3\n"
      "\t1\t2\t3\n"
      "plusminus\t+-1\t2\t3\n"
      "big\t9223372036854775808\t0\t0\n"
      "extra\t1\t2\t3\tmore\r\n"
      "sign\t-\t2\t3");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "a");
  EXPECT_EQ(got[0].second, (UniversalPos{-5, 0, 7}));
  EXPECT_EQ(got[1].first, "extra");
  EXPECT_EQ(got[1].second, (UniversalPos{1, 2, 3}));
}

TEST(DomainStoredForms, InstanceLinesAndSkiesRoundTripOrDropWhole) {
  EXPECT_EQ(format_instances({{"t/a", "t"}, {"t/b", "t"}}), "t/a\tt\nt/b\tt");
  // Rows without a tab, with an empty id or with an empty template are dropped. The split is at
  // the first tab, so here extra text stays in the template name, unlike in positions.
  const auto inst = parse_instances("t/a\tt\r\nnotab\n\tt\nt/c\t\nt/b\tt\textra");
  ASSERT_EQ(inst.size(), 2u);
  EXPECT_EQ(inst[1], (std::pair<std::string, std::string>{"t/b", "t\textra"}));

  std::vector<std::pair<std::string, DomainSky>> skies{{"overworld", test::one_frame_sky(0.25f, 0.5f)}};
  auto bytes = encode_skies(skies);
  // count, id "overworld", one keyframe of 76 bytes, three fog floats.
  EXPECT_EQ(bytes.size(), 1u + 1 + 9 + 1 + 76 + 12);
  EXPECT_EQ(decode_skies(bytes), skies);
  // One byte short of the full 100, the payload yields no skies at all rather than a partial list.
  bytes.pop_back();
  EXPECT_TRUE(decode_skies(bytes).empty());
}

}  // namespace
}  // namespace ostrel_core::domain
