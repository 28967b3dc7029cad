// The plans held in memory: each mod's quota (count and bytes), and the changes a save takes.
#include "plans/store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel_server::plans {
namespace {

using ostrel_core::plan::Unsaved;
using Kind = Unsaved::Kind;

Data bytes(std::size_t n, std::uint8_t fill = 1) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

// The names and whether each change writes (true) or deletes (false), mod by mod.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, bool>>>> taken(Store& s,
                                                                                     std::uint64_t budget) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, bool>>>> out;
  for (const auto& [mod, changes] : s.take_dirty(budget)) {
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& c : changes) names.emplace_back(c.name, c.data != nullptr);
    out.emplace_back(mod, std::move(names));
  }
  return out;
}

TEST(PlanQuota, CountAndBytes) {
  EXPECT_EQ(kModPlanCount, 256u);
  EXPECT_EQ(kModPlanBytes, 4u << 20);
  EXPECT_EQ(stored_bytes("house", 100), 5u + 100 + 32);
  Store s;
  for (std::size_t i = 0; i < kModPlanCount; ++i) ASSERT_TRUE(s.put("m", "p" + std::to_string(i), bytes(10)));
  // A new name past the count, with what it says; a name already held is replaced.
  const auto refused = s.put("m", "one more", bytes(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Unsaved{Kind::TooMany, "m", 257, 256}));
  EXPECT_EQ(refused.error().message(), "mod `m`: plans are full (257 plans of 256)");
  EXPECT_TRUE(s.put("m", "p7", bytes(20)));
  // Another mod has its own.
  EXPECT_TRUE(s.put("other", "one more", bytes(10)));
  // A forget makes room.
  EXPECT_TRUE(s.forget("m", "p0"));
  EXPECT_TRUE(s.put("m", "one more", bytes(10)));
  EXPECT_EQ(s.count_of("m"), kModPlanCount);

  // Bytes: up to the quota, not past it.
  Store b;
  const std::size_t big = kModPlanBytes / 2 - stored_bytes("a", 0);
  ASSERT_TRUE(b.put("m", "a", bytes(big)));
  ASSERT_TRUE(b.put("m", "b", bytes(big - 1)));
  EXPECT_EQ(b.bytes_of("m"), kModPlanBytes - 1);
  const auto over = b.put("m", "c", bytes(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (Unsaved{Kind::TooBig, "m", kModPlanBytes + 33, kModPlanBytes}));
  EXPECT_EQ(over.error().message(), "mod `m`: plans are full (4194337 bytes of 4194304)");
  EXPECT_FALSE(b.put("m", "b", bytes(big + 1)));  // a replacement that grows past it
  EXPECT_TRUE(b.put("m", "b", bytes(big)));       // up to it
  EXPECT_EQ(b.bytes_of("m"), kModPlanBytes);
  EXPECT_EQ(b.names("m"), (std::vector<std::string>{"a", "b"}));
}

// A world stored over the quota loads whole; its mod keeps, reads, shrinks and forgets its plans,
// and only what would grow them is refused.
TEST(PlanQuota, AModOverItKeepsReadsAndForgetsItsPlans) {
  Store s;
  for (std::size_t i = 0; i < kModPlanCount + 10; ++i) s.load("m", "p" + std::to_string(1000 + i), {1, 2, 3});
  s.load("m", "huge", std::vector<std::uint8_t>(kModPlanBytes, 7));
  EXPECT_EQ(s.count_of("m"), kModPlanCount + 11);
  EXPECT_GT(s.bytes_of("m"), kModPlanBytes);
  EXPECT_EQ(s.names("m").size(), kModPlanCount + 11);
  ASSERT_NE(s.find("m", "huge"), nullptr);
  EXPECT_EQ(s.find("m", "huge")->size(), kModPlanBytes);
  EXPECT_FALSE(s.has_dirty());  // nothing loaded is written back
  EXPECT_EQ(s.put("m", "new", bytes(1)).error().kind, Kind::TooMany);
  EXPECT_EQ(s.put("m", "p1000", bytes(4)).error().kind, Kind::TooBig);  // grows them
  EXPECT_TRUE(s.put("m", "p1000", bytes(3)));                           // keeps them
  EXPECT_TRUE(s.put("m", "huge", bytes(10)));                           // shrinks them
  EXPECT_TRUE(s.forget("m", "p1001"));
  EXPECT_FALSE(s.forget("m", "p1001"));
  EXPECT_EQ(taken(s, kWholePlanFlush),
            (std::vector<std::pair<std::string, std::vector<std::pair<std::string, bool>>>>{
                {"m", {{"huge", true}, {"p1000", true}, {"p1001", false}}}}));
}

// A save takes whole mods' changes while they fit its budget, the first always, and the next
// save goes on from the mod after the last one taken; a plan made and forgotten between two
// saves is never written, one forgotten after it was loaded is deleted.
TEST(PlanQuota, ASaveTakesWholeModsWithinItsBudget) {
  Store s;
  s.load("b", "kept", {1});
  ASSERT_TRUE(s.put("a", "x", bytes(600'000)));
  ASSERT_TRUE(s.put("b", "y", bytes(600'000)));
  EXPECT_TRUE(s.forget("b", "kept"));
  ASSERT_TRUE(s.put("c", "brief", bytes(10)));
  EXPECT_TRUE(s.forget("c", "brief"));
  using Taken = std::vector<std::pair<std::string, std::vector<std::pair<std::string, bool>>>>;
  EXPECT_EQ(taken(s, kPlanSaveBudget), (Taken{{"a", {{"x", true}}}}));
  EXPECT_EQ(taken(s, kPlanSaveBudget), (Taken{{"b", {{"kept", false}, {"y", true}}}}));
  EXPECT_FALSE(s.has_dirty());  // c's plan came and went unwritten
  // A failed write is marked again and written with the next take.
  s.mark_dirty("a", "x");
  EXPECT_EQ(taken(s, kPlanSaveBudget), (Taken{{"a", {{"x", true}}}}));
}

// Rows that could not be read leave the plans read-only: nothing is stored over them, nothing
// forgotten, nothing written.
TEST(PlanQuota, UnreadableRowsLeaveThePlansReadOnly) {
  Store s;
  s.mark_unreadable();
  const auto refused = s.put("m", "house", bytes(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Failed);
  EXPECT_EQ(refused.error().message(), "not saved");
  EXPECT_FALSE(s.forget("m", "house"));
  s.mark_dirty("m", "house");
  EXPECT_FALSE(s.has_dirty());
}

}  // namespace
}  // namespace ostrel_server::plans
