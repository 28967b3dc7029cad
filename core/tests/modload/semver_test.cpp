/*
 * Runs version and requirement strings through the parser and compares the results with tables of
 * expected answers. Accepted versions go through Version::parse and back through to_string,
 * refused ones must give an empty result, and ordering is read off one ascending chain compared
 * pair by pair. For requirements, a parsed VersionReq is asked whether it matches a version built
 * by the helper v. Each loop puts its string into the failure trace, since one test body covers a
 * whole table.
 */
#include "modload/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ostrel_core::modload::semver {
namespace {

// A failed parse is recorded as a non-fatal failure naming the text, and value_or then supplies a
// default Version, so the caller goes on without reading an empty optional.
Version v(const char* text) {
  auto got = Version::parse(text);
  EXPECT_TRUE(got.has_value()) << text;
  return got.value_or(Version{});
}

TEST(SemverVersion, ParsesAndPrintsBack) {
  // 18446744073709551615 is the largest unsigned 64-bit value; one more stands in the refused
  // table. A lone 0 is a good pre-release identifier, as in 1.0.0-0.3.7, while 01 is refused.
  const char* kGood[] = {"0.0.0",
                         "1.2.3",
                         "10.20.30",
                         "1.0.0-alpha",
                         "1.0.0-alpha.1",
                         "1.0.0-0.3.7",
                         "1.0.0-x.7.z.92",
                         "1.0.0+20130313144700",
                         "1.0.0-beta+exp.sha.5114f85",
                         "18446744073709551615.0.0",
                         "1.0.0-a-b--c"};
  for (const char* text : kGood) {
    SCOPED_TRACE(text);
    auto got = Version::parse(text);
    // Must be the fatal form, because the next line dereferences got.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->to_string(), text);
  }
  auto full = v("1.2.3-rc.4+b");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.minor, 2u);
  EXPECT_EQ(full.patch, 3u);
  ASSERT_EQ(full.pre.size(), 2u);
  // std::get throws when the variant holds the other type, so these two lines also pin that rc is
  // kept as text and 4 as a number.
  EXPECT_EQ(std::get<std::string>(full.pre[0]), "rc");
  EXPECT_EQ(std::get<std::uint64_t>(full.pre[1]), 4u);
  EXPECT_EQ(full.build, "b");
}

TEST(SemverVersion, RefusesWhatIsNotSemver) {
  const char* kBad[] = {"",
                        "1.0",
                        "1",
                        "1.0.0.0",
                        "01.0.0",
                        "1.01.0",
                        "1.0.00",
                        "v1.0.0",
                        " 1.0.0",
                        "1.0.0 ",
                        "1.0.0-",
                        "1.0.0+",
                        "1.0.0-a..b",
                        "1.0.0-01",
                        "1.0.0-a_b",
                        "1.-1.0",
                        "a.b.c",
                        "1.0.0+a+b",
                        "18446744073709551616.0.0",
                        "1..0",
                        "1.0.0-é"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Version::parse(text).has_value());
  }
}

TEST(SemverVersion, OrdersByPrecedence) {
  // Ascending, from the semantic versioning rules' own example chain.
  const char* kChain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                          "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                          "1.1.0",       "2.0.0",         "10.0.0"};
  // Twelve entries give eleven neighbouring pairs, and each is compared in both directions so that
  // less and greater must agree. beta.2 standing before beta.11 shows numeric identifiers compared
  // as numbers, since as text 11 would come first.
  for (std::size_t i = 0; i + 1 < std::size(kChain); ++i) {
    SCOPED_TRACE(kChain[i]);
    EXPECT_LT(v(kChain[i]), v(kChain[i + 1]));
    EXPECT_GT(v(kChain[i + 1]), v(kChain[i]));
  }
  // Build metadata is stored and printed but takes no part in equality.
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
}

struct ReqCase {
  const char* req;
  const char* version;
  bool want;
};

TEST(SemverReq, MatchesComparatorsAndPreReleases) {
  // A part left out widens the comparator to everything under it: >1.2 refuses 1.2.9 and first
  // matches at 1.3.0, while <=1.2 still takes 1.2.9. Caret holds the leftmost non-zero part fixed,
  // so ^0.2.3 stops before 0.3.0 and ^0.0.3 takes 0.0.3 alone.
  constexpr ReqCase kCases[] = {
      {"*", "0.0.1", true},
      {"*", "3.0.0-beta", true},
      {">=0.2, <1", "0.2.0", true},
      {">=0.2, <1", "0.9.9", true},
      {">=0.2, <1", "1.0.0", false},
      {">=0.2, <1", "0.1.9", false},
      {"1.2.3", "1.9.0", true},  // no operator means caret
      {"1.2.3", "2.0.0", false},
      {"1.2.3", "1.2.2", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.7", true},
      {"^0.0", "0.1.0", false},
      {"^1", "1.99.0", true},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2", "1.2.0", true},
      {"~1", "1.5.0", true},
      {"=1.2.3", "1.2.4", false},
      {"=1.2", "1.2.9", true},
      {"=1", "1.9.9", true},
      {"=1", "2.0.0", false},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1", "2.0.0", true},
      {"<=1.2", "1.2.9", true},
      {"<=1.2", "1.3.0", false},
      {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false},
      {"1.2.*", "1.2.5", true},
      {"1.2.*", "1.3.0", false},
      {"1.x", "1.7.0", true},
      {"=1.*", "2.0.0", false},
      {">= 1.0.0", "1.0.0", true},
      // Pre-releases only meet a comparator naming their own major.minor.patch.
      {">=1.0.0", "2.0.0-alpha", false},
      {">=1.0.0-alpha", "1.0.0-beta", true},
      {">=1.0.0-alpha", "1.0.1-beta", false},
      {"^1.0.0-beta.2", "1.0.0-beta.11", true},
      {"^1.0.0-beta.2", "1.0.0-beta.1", false},
      {"^1.0.0-beta", "1.0.0", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.req) + " vs " + c.version);
    auto req = VersionReq::parse(c.req);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->matches(v(c.version)), c.want);
  }
}

TEST(SemverReq, RefusesMalformedRequirements) {
  // Several of these sit one step from an accepted form: >=0.2 <1 lacks the comma, 1.*.3 has a
  // number after the wildcard, and 1.0-beta puts a pre-release on a version without its patch
  // number.
  const char* kBad[] = {"",      ",", ">=0.2,",   ">=", "=>1", "1.2.3.4",  ">=*",    ">1.*",
                        "1.*.3", "a", "1.0-beta", "01", "1 2", ">=0.2 <1", "1.2.3-", "**"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(VersionReq::parse(text).has_value());
  }
}

}  // namespace
}  // namespace ostrel_core::modload::semver
