/*
 * Checks the path of a plan from the world to its stored row and back. The Capture tests put
 * blocks into resident chunks of a test world and compare the Plan, or the error, that capture
 * gives for a box. The PlanStore tests share one world slot and one store between the fixture and
 * a Shared: lend opens the world and reads the rows into the store, write flushes changes, and
 * take_back flushes and closes. A lend after a take_back therefore shows only what reached the
 * database.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "persist/compress.hpp"
#include "plans/capture.hpp"
#include "plans/shared.hpp"
#include "proto/codec.hpp"
#include "support/damage.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "world/world.hpp"

namespace ostrel_server::plans {
namespace {

namespace block = ostrel_core::block;
using ostrel_core::chunk::Chunk;
using ostrel_core::coords::ChunkPos;
using ostrel_core::plan::Plan;
using ostrel_core::plan::PlanEntry;
using ostrel_core::plan::PlanErrorKind;

// Id 9 is left out of names() so that a block can hold a material without a name.
constexpr MaterialId kStone = 2, kDirt = 3, kNameless = 9;
constexpr std::uint32_t kFull = 0x7FFFFFF;

// Every chunk generated air, or whole stone while `stone`.
class StoneSource final : public world::ChunkSource {
 public:
  Chunk generate(std::string_view d, ChunkPos p, std::uint64_t s) override {
    return std::move(generate_with_fluid(d, p, s).chunk);
  }
  world::Generated generate_with_fluid(std::string_view, ChunkPos pos, std::uint64_t) override {
    return world::Generated{Chunk::filled(pos, stone ? kStone : 0), {}, false};
  }
  world::Tint tint(std::string_view, ChunkPos, std::uint64_t) override { return world::kDefaultTint; }
  std::optional<ostrel_core::proto::ChunkFog> fog(std::string_view, ChunkPos, std::uint64_t) override {
    return std::nullopt;
  }
  void fault(std::string_view) override {}
  std::vector<std::string> faulted() override { return {}; }
  bool stone = false;
};

// Two names share kStone on purpose: plans store names, and a lookup by id has to settle on one of
// them.
Names names() { return Names({{"m:stone", kStone}, {"m:dirt", kDirt}, {"m:stone_alias", kStone}}); }

class Capture : public ::testing::Test {
 protected:
  // Makes the chunks of the box resident.
  void resident(ChunkPos lo, ChunkPos hi, const char* domain = "overworld") {
    for (int z = lo.z; z <= hi.z; ++z)
      for (int y = lo.y; y <= hi.y; ++y)
        for (int x = lo.x; x <= hi.x; ++x) ASSERT_TRUE(world_.chunk(domain, ChunkPos{x, y, z}, source_));
  }
  void set(ostrel_core::coords::BlockPos at, const block::BlockValue& v) {
    auto c = world_.chunk("overworld", at.chunk(), source_);
    ASSERT_TRUE(c);
    (*c)->set_block_local(at.local(), v);
  }
  std::expected<Plan, ostrel_core::plan::PlanError> capture(ostrel_core::coords::BlockPos from,
                                                            ostrel_core::coords::BlockPos to,
                                                            std::string_view domain = "overworld") {
    return plans::capture(world_, names_, domain, from, to);
  }

  // Declared before world_, which opens in its path: members are built in this order and destroyed
  // in reverse, so the directory outlives the world.
  ostrel_core::test::TempDir dir_;
  world::World world_ = test::open_test_world(dir_.path(), {"test:stone", "test:dirt"});
  StoneSource source_;
  Names names_ = names();
};

// The corners may come in either order and give the same plan. The box is 8 by 5 by 8 because both
// corners are included: y runs from 8 to 12.
TEST_F(Capture, ExtentsFromEitherCorner) {
  resident({0, 0, 0}, {0, 0, 0});
  set({3, 9, 4}, block::BlockValue::whole(kDirt));
  for (auto [from, to] :
       {std::pair{ostrel_core::coords::BlockPos{0, 8, 0}, ostrel_core::coords::BlockPos{7, 12, 7}},
        std::pair{ostrel_core::coords::BlockPos{7, 12, 7}, ostrel_core::coords::BlockPos{0, 8, 0}}}) {
    auto p = capture(from, to);
    ASSERT_TRUE(p);
    EXPECT_EQ((std::array{p->w, p->h, p->d}), (std::array<std::uint16_t, 3>{8, 5, 8}));
    EXPECT_EQ(p->palette, (std::vector<std::string>{"m:dirt"}));
    // An index counts x first, then y, then z, from the low corner: block (3, 9, 4) is (3, 1, 4)
    // in the box, so 3 + 8 * (1 + 5 * 4) = 171.
    EXPECT_EQ(p->cells, (std::vector<PlanEntry>{{3 + 8 * (1 + 5 * 4), 0, kFull}}));
  }
}

TEST_F(Capture, Refusals) {
  resident({0, 0, 0}, {0, 0, 0});
  // The y extent is 65 and the z extent 70; both exceed the limit of 64, and y is the one
  // reported.
  auto big = capture({0, 0, 0}, {0, 64, -69});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, PlanErrorKind::TooBig);
  EXPECT_EQ(big.error().axis, 'y');
  EXPECT_EQ(big.error().extent, 65u);

  // This x extent is 2^32, one more than 32 bits hold. The error carries the largest value instead
  // of wrapping to 0.
  auto huge = capture({INT32_MIN, 0, 0}, {INT32_MAX, 0, 0});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().extent, UINT32_MAX);

  // Chunk (1, 0, 0) is not resident; (0, 0, 1) is. The first block missing in z, y, x order.
  resident({0, 0, 1}, {0, 0, 1});
  // Chunks are 16 blocks wide, so x 16 and 17 fall in the missing chunk. Scanning from (14, 0,
  // 15), the first block there is (16, 0, 15).
  auto part = capture({14, 0, 15}, {17, 1, 16});
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().kind, PlanErrorKind::NotLoaded);
  EXPECT_EQ((std::array{part.error().x, part.error().y, part.error().z}),
            (std::array<std::int64_t, 3>{16, 0, 15}));
  EXPECT_EQ(part.error().message(), "not loaded");

  auto nowhere = capture({5, 6, 7}, {1, 1, 1}, "moon");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ((std::array{nowhere.error().x, nowhere.error().y, nowhere.error().z}),
            (std::array<std::int64_t, 3>{1, 1, 1}));
}

TEST_F(Capture, BlockKinds) {
  resident({0, 0, 0}, {0, 0, 0});
  block::Cells mixed{};
  mixed[0] = mixed[1] = kStone;
  mixed[2] = kDirt;
  set({0, 0, 0}, block::BlockValue::mixed(mixed));
  set({1, 0, 0}, block::BlockValue::whole(kNameless));
  set({2, 0, 0}, block::BlockValue::partial(kDirt, 0x1FF));
  auto p = capture({0, 0, 0}, {2, 0, 0});
  ASSERT_TRUE(p);
  // Palette names stand in order of first use. Stone takes its winning alias, and id 9, which has
  // no name, becomes engine:unknown.
  EXPECT_EQ(p->palette, (std::vector<std::string>{"m:stone_alias", "m:dirt", "engine:unknown"}));
  // A mixed block gives one entry for each material at the same index: stone in cells 0 and 1 is
  // mask 3, dirt in cell 2 is mask 4. The partial dirt block reuses palette entry 1.
  EXPECT_EQ(p->cells, (std::vector<PlanEntry>{{0, 0, 3}, {0, 1, 4}, {1, 2, kFull}, {2, 1, 0x1FF}}));

  auto air = capture({5, 5, 5}, {9, 9, 9});
  ASSERT_TRUE(air);
  EXPECT_TRUE(air->cells.empty());
  EXPECT_TRUE(air->palette.empty());
}

// Each side is 64, which the extent check still allows, so it is the count of 64 * 64 * 64 =
// 262144 filled blocks that refuses this box.
TEST_F(Capture, SixtyFourCubedOfStoneIsTooManyBlocks) {
  source_.stone = true;
  resident({0, 0, 0}, {3, 3, 3});
  auto p = capture({0, 0, 0}, {63, 63, 63});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, PlanErrorKind::TooManyBlocks);
}

// m:stone and m:stone_alias share an id; the alias sorts later, so it is the one returned. m:stone
// still leads to the id, and lookup by name is case sensitive.
TEST(PlanNames, TheLastNameOfAnIdInNameOrderWins) {
  const Names n = names();
  EXPECT_EQ(*n.name_of(kStone), "m:stone_alias");
  EXPECT_EQ(n.id_of("m:stone"), kStone);
  EXPECT_EQ(n.id_of("m:Stone"), std::nullopt);
  EXPECT_EQ(n.name_of(kNameless), nullptr);
}

class PlanStore : public ::testing::Test {
 protected:
  Shared shared() {
    return Shared(slot_, store_, std::make_shared<const Names>(names()), std::make_shared<Stamps>(nullptr));
  }
  // The world opened into the slot, and its plans read into the store anew.
  void lend() {
    (*slot_->lock())->emplace(test::open_test_world(dir_.path(), {"test:stone"}));
    // Emptied first so that nothing saved in memory passes for something read from rows. This
    // guard ends with the if, before load_all is given the StoreLock itself.
    if (auto g = store_->lock()) **g = Store{};
    auto g = slot_->lock();
    load_all(*store_, ***g);
  }
  // What the store holds changed written, as a save writes it.
  void write() {
    auto g = slot_->lock();
    EXPECT_FALSE(flush(*store_, ***g).failed);
  }
  // Written, and the world closed.
  void take_back() {
    // write takes the slot lock for itself, so it has to run before this function holds that lock.
    write();
    auto g = slot_->lock();
    ASSERT_TRUE(world::World::close(std::move(***g)));
    (*g)->reset();
  }
  std::int64_t rows() {
    auto g = slot_->lock();
    auto stmt = (**g)->db().connection().prepare("SELECT count(*) FROM mod_plans");
    EXPECT_TRUE(stmt && stmt->step());
    return stmt->column_i64(0);
  }
  ostrel_core::test::TempDir dir_;
  std::shared_ptr<lease::WorldSlot> slot_ = std::make_shared<lease::WorldSlot>();
  std::shared_ptr<StoreLock> store_ = std::make_shared<StoreLock>();
};

Plan one_block(const char* name) {
  Plan p{.w = 1, .h = 1, .d = 1};
  EXPECT_TRUE(p.set(0, 0, 0, name, kFull));
  return p;
}

// The store is the plans in memory: without a world lent, only a capture has nothing to read.
TEST_F(PlanStore, NoWorldLentNoCapture) {
  auto s = shared();
  auto c = s.capture("overworld", {0, 0, 0}, {1, 1, 1});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, PlanErrorKind::NoWorld);
  EXPECT_TRUE(s.save("m", "house", one_block("m:stone")));
  EXPECT_EQ(s.load("m", "house"), one_block("m:stone"));
  EXPECT_EQ(s.names("m"), std::vector<std::string>{"house"});
  EXPECT_TRUE(s.forget("m", "house"));
}

// Saving, reading, listing and forgetting touch no row: the save that follows writes them, one
// transaction a mod, and a plan made and forgotten between two saves is never written.
TEST_F(PlanStore, PlanCallsReachNoRowUntilTheSave) {
  auto s = shared();
  lend();
  {
    auto g = slot_->lock();
    (void)(**g)->calls().take();  // the opening's and the plans' reads
  }
  ASSERT_TRUE(s.save("m", "house", one_block("m:stone")));
  ASSERT_TRUE(s.save("m", "brief", one_block("m:stone")));
  ASSERT_TRUE(s.save("other", "shed", one_block("m:dirt")));
  EXPECT_TRUE(s.forget("m", "brief"));
  EXPECT_EQ(s.load("m", "house"), one_block("m:stone"));
  EXPECT_EQ(s.names("m"), std::vector<std::string>{"house"});
  {
    auto g = slot_->lock();
    EXPECT_EQ((**g)->calls().size(), 0u);
  }
  EXPECT_EQ(rows(), 0);
  write();
  EXPECT_EQ(rows(), 2);
  {
    auto g = slot_->lock();
    std::vector<std::string> labels;
    for (const auto& call : (**g)->calls().take().calls) labels.emplace_back(call.label);
    // One label for each mod with changes: m for house, other for shed. brief was forgotten before
    // the flush, so it isn't among the two rows.
    EXPECT_EQ(labels, (std::vector<std::string>{"save plans", "save plans"}));
  }
  EXPECT_TRUE(s.forget("m", "house"));
  write();
  EXPECT_EQ(rows(), 1);
  take_back();
}

TEST_F(PlanStore, SaveReplaceNamesAndForgetAcrossAReopen) {
  auto s = shared();
  lend();
  EXPECT_TRUE(s.names("m").empty());
  EXPECT_FALSE(s.forget("m", "never"));
  ASSERT_TRUE(s.save("m", "house", one_block("m:stone")));
  ASSERT_TRUE(s.save("m", "house", one_block("m:dirt")));
  ASSERT_TRUE(s.save("m", "barn", one_block("m:stone")));
  ASSERT_TRUE(s.save("other", "shed", one_block("m:stone")));
  take_back();
  lend();
  // The names come back in name order, though house was saved before barn.
  EXPECT_EQ(s.names("m"), (std::vector<std::string>{"barn", "house"}));
  EXPECT_EQ(s.load("m", "house"), one_block("m:dirt"));
  EXPECT_TRUE(s.forget("m", "barn"));
  EXPECT_FALSE(s.forget("m", "barn"));
  take_back();
  lend();
  EXPECT_EQ(s.names("m"), (std::vector<std::string>{"house"}));
  EXPECT_EQ(s.names("other"), (std::vector<std::string>{"shed"}));
}

TEST_F(PlanStore, DamagedRowsReadAsAbsentWithAnErrorLine) {
  ostrel_core::log::Options plain;
  plain.colour = false;
  ostrel_core::log::install(plain);
  auto s = shared();
  lend();
  auto stored = [](const Plan& p) { return *ostrel_core::persist::compress(ostrel_core::proto::encode(p)); };
  // The first four are properly encoded and compressed plans whose contents break a rule: no
  // width, index 8 in a box of 8 blocks, palette entry 1 of a single name, a side over 64. The
  // last skips both steps.
  const std::pair<const char*, std::vector<std::uint8_t>> rows[] = {
      {"flat", stored(Plan{0, 1, 1, {"m:stone"}, {{0, 0, kFull}}})},
      {"outside", stored(Plan{2, 2, 2, {"m:stone"}, {{8, 0, kFull}}})},
      {"palette", stored(Plan{2, 2, 2, {"m:stone"}, {{0, 1, kFull}}})},
      {"wide", stored(Plan{65, 1, 1, {}, {}})},
      {"zstd", {0xde, 0xad, 0xbe, 0xef}},
  };
  {
    auto g = slot_->lock();
    for (const auto& [name, data] : rows) {
      auto stmt = (**g)->db().connection().prepare("INSERT INTO mod_plans VALUES ('m', ?1, ?2)");
      ASSERT_TRUE(stmt->bind_text(1, name) && stmt->bind_blob(2, data) && stmt->run());
    }
  }
  // The rows went straight into the table, so the store learns of them only by closing and reading
  // again.
  take_back();
  lend();
  for (const auto& [name, data] : rows) {
    SCOPED_TRACE(name);
    // Capturing starts after lend, so the one line counted here comes from load, not from reading
    // the rows.
    test::LogLines log;
    EXPECT_EQ(s.load("m", name), std::nullopt);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("ERROR"), std::string::npos);
    EXPECT_NE(log.lines()[0].find(fmt::format("a stored plan is damaged and reads as absent")),
              std::string::npos);
    EXPECT_NE(log.lines()[0].find(fmt::format("mod=\"m\" plan=\"{}\"", name)), std::string::npos)
        << log.lines()[0];
  }
  {
    // A mod loading them again and again: each was named once; the rest go through its limit.
    test::LogLines log;
    for (int i = 0; i < 200; ++i) {
      for (const auto& [name, data] : rows) EXPECT_EQ(s.load("m", name), std::nullopt);
    }
    EXPECT_TRUE(log.lines().empty());
  }
  // A damaged plan handed to the stamper is refused.
  EXPECT_FALSE(s.stamp("m", "overworld", {}, Plan{0, 1, 1, {"m:stone"}, {{0, 0, kFull}}}));
}

// A plan row damaged as a fault-injection run damages it (random bytes, a flipped byte, a row cut
// short) reads as absent with one line naming the mod and the plan; the mod's other plans load,
// and the damaged row stays byte for byte while other plans are saved and the world reopens.
TEST_F(PlanStore, ARowDamagedAsARunDamagesItReadsAsAbsentAndIsKept) {
  constexpr const char* kHouseRow = "SELECT data FROM mod_plans WHERE mod_id = 'm' AND name = 'house'";
  Plan house{.w = 2, .h = 1, .d = 3};
  ASSERT_TRUE(house.set(0, 0, 0, "m:stone", kFull));
  ASSERT_TRUE(house.set(1, 0, 2, "m:dirt", 0x1FF));
  for (const test::Harm how : test::kEveryHarm) {
    SCOPED_TRACE(test::harm_name(how));
    test::plain_logs();
    auto s = shared();
    lend();
    ASSERT_TRUE(s.save("m", "house", house));
    ASSERT_TRUE(s.save("m", "barn", one_block("m:stone")));
    // Flushed now so that the row exists to be damaged and the store has nothing left to write; a
    // later flush of house would put good bytes over the damage.
    write();
    std::optional<std::vector<std::uint8_t>> damaged;
    {
      auto g = slot_->lock();
      auto& db = (**g)->db().connection();
      const auto good = test::blob_of(db, kHouseRow);
      ASSERT_TRUE(good.has_value());
      ASSERT_TRUE(test::set_blob(db, "UPDATE mod_plans SET data = ?1 WHERE mod_id = 'm' AND name = 'house'",
                                 test::harmed(*good, how, good->size() / 2)));
      damaged = test::blob_of(db, kHouseRow);
    }
    take_back();
    lend();
    {
      test::LogLines log;
      EXPECT_EQ(s.load("m", "house"), std::nullopt);
      EXPECT_EQ(log.count("ERROR ostrel_server::plans: a stored plan is damaged and reads as absent: "), 1);
      EXPECT_EQ(log.count("mod=\"m\" plan=\"house\""), 1);
    }
    EXPECT_EQ(s.load("m", "barn"), one_block("m:stone"));
    EXPECT_EQ(s.names("m"), (std::vector<std::string>{"barn", "house"}));
    // Gives mod m a change to flush, so the damaged row is tested against a write of the same mod.
    ASSERT_TRUE(s.save("m", "shed", one_block("m:dirt")));
    take_back();
    lend();
    {
      auto g = slot_->lock();
      EXPECT_EQ(test::blob_of((**g)->db().connection(), kHouseRow), damaged);
    }
    EXPECT_EQ(s.load("m", "shed"), one_block("m:dirt"));
    ASSERT_TRUE(s.forget("m", "house"));  // the mod may still delete it
    // Every pass reuses the same directory, so the rows are removed before the next one begins.
    ASSERT_TRUE(s.forget("m", "barn") && s.forget("m", "shed"));
    take_back();
  }
}

TEST_F(PlanStore, CaptureThroughTheSlotHoldsItForTheCapture) {
  auto s = shared();
  lend();
  StoneSource src;
  {
    // This guard has to end before the capture below, which takes the slot itself.
    auto g = slot_->lock();
    auto c = (**g)->chunk("overworld", ChunkPos{}, src);
    ASSERT_TRUE(c);
    (*c)->set_block_local(ostrel_core::coords::BlockPos{1, 1, 1}.local(), block::BlockValue::whole(kStone));
  }
  auto p = s.capture("overworld", {0, 0, 0}, {1, 1, 1});
  ASSERT_TRUE(p);
  // tally counts cells by name: the one whole block has 27, and the air around it adds none.
  EXPECT_EQ(p->tally(), (std::map<std::string, std::uint32_t>{{"m:stone_alias", 27}}));
}

}  // namespace
}  // namespace ostrel_server::plans
