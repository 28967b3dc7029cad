/*
 * Checks how player and container inventories become stored bytes and come back, first as plain
 * records and then as rows of a real world database. The records are spelt in hex with the world's
 * material ids and decoded through a small id map, so a missed translation shows up as a wrong
 * stack. A player's stored views are laid over a template of slots, while a container takes its
 * slot count from the caller. Stacks that cannot be carried over become empty slots and are
 * counted; records that do not parse are refused whole.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "persist/records/containers.hpp"
#include "persist/records/playerdata.hpp"
#include "persist/rows/container_rows.hpp"
#include "persist/rows/player_rows.hpp"
#include "persist/world_db.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"
#include "world/material.hpp"

namespace ostrel_core::persist {
namespace {

using inventory::Stack;
using inventory::slots::Slots;
using inventory::slots::View;
using inventory::slots::ViewDef;
using test::from_hex;
using test::to_hex;

// Runtime 2 is world 5 and runtime 3 is world 4; runtime 9 and world 77 have no counterpart.
idmap::MaterialMap swapped_map() {
  // The two tables must stay inverses of each other: `forward` is indexed by runtime id and
  // `reverse` leads back. Ids 2 and 3 cross over to 5 and 4, so an id stored untranslated cannot
  // match.
  idmap::MaterialMap m;
  m.forward = {0, 1, 5, 4};
  m.reverse = {{0, 0}, {1, 1}, {5, 2}, {4, 3}};
  return m;
}

Stack plain(material::MaterialId m, std::uint32_t units, std::optional<std::uint32_t> shape = {},
            std::optional<std::string> detail = {}) {
  return Stack{m, units, shape, std::move(detail), {}};
}

// Cells 0 to 12 hold runtime 2 and cells 13 to 26 hold runtime 3. `kMixedCells` spells the same 27
// cells in world ids, so the two have to change together.
Stack mixed_cut() {
  inventory::Cells cells{};
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i < 13 ? 2 : 3;
  return *Stack::of_cells(cells, 27);
}

std::string hex_of(std::string_view text) {
  std::string out;
  for (char c : text) out += fmt::format("{:02x} ", static_cast<unsigned char>(c));
  return out;
}

// `0b` is the length prefix, 11 for the eleven bytes of the name.
const std::string kMainName = "0b " + hex_of("player:main");
// The option byte 01, the count 1b (27), then thirteen cells of world 5 and fourteen of world 4.
const std::string kMixedCells =
    "01 1b 05 05 05 05 05 05 05 05 05 05 05 05 05 04 04 04 04 04 04 04 04 04 04 04 04 04 04";

struct PlayerRecord {
  const char* name;
  std::uint8_t version;
  std::string hex;
  std::optional<Stack> slot0, slot2, held;
};

// The stack layout grows by one option per version: version 1 has a presence byte, world id, units
// and shape, version 2 adds the detail text and version 3 the cells. `01 05 0c 01 ff 03` is thus a
// present stack of world 5 with 0c = 12 units and a shape whose varint ff 03 is 0x7F + (3 << 7) =
// 0x1FF. The last stack of a record is the one in the hand. Version 2 ends in two spare bytes, ff
// ff, which must not hinder decoding.
TEST(PlayerData, DecodesEveryVersionIntoTheSameSlots) {
  // One view "player:main" of three slots: 12 units of a partial cut of world 5, empty, a
  // whole block of world 4 (version 3: a cut of both); the hand holds 2 units of world 5.
  const PlayerRecord records[] = {
      {"version_1", 1, "01" + kMainName + "03 01 05 0c 01 ff 03 00 01 04 1b 00 01 05 02 00",
       plain(2, 12, 0x1FF), plain(3, 27), plain(2, 2)},
      {"version_2", 2,
       "01" + kMainName + "03 01 05 0c 01 ff 03 01 03 6f 72 65 00 01 04 1b 00 00 01 05 02 00 00 ff ff",
       plain(2, 12, 0x1FF, "ore"), plain(3, 27), plain(2, 2)},
      {"version_3", 3,
       "01" + kMainName + "03 01 05 0c 01 ff 03 01 03 6f 72 65 00 00 01 05 1b 00 00" + kMixedCells +
           " 01 05 02 00 00 00",
       plain(2, 12, 0x1FF, "ore"), mixed_cut(), plain(2, 2)},
  };
  const Slots tmpl = Slots::for_player_sized(std::nullopt, {});
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    auto got = playerdata::decode(r.version, from_hex(r.hex), tmpl, swapped_map());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->dropped, 0u);
    const View* main = got->slots.find("player:main");
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->slots.size(), 28u);
    EXPECT_EQ(main->slots[0], r.slot0);
    EXPECT_EQ(main->slots[1], std::nullopt);
    EXPECT_EQ(main->slots[2], r.slot2);
    EXPECT_EQ(got->slots.held(), r.held);
  }
}

TEST(PlayerData, RefusesUnknownVersionsAndBrokenRecords) {
  struct Bad {
    const char* name;
    std::uint8_t version;
    std::string hex;
    const char* want;
  };
  // The truncated record promises three slots and stops after the first stack's units, where the
  // shape's option byte is due. An option byte has to be 0 or 1, so 02 is refused. ff ff ff ff 0f
  // is the varint 4294967295, a view count with no views behind it, and has to end in the ordinary
  // decode error.
  const Bad bad[] = {
      {"version_0", 0, "00 00", "player data is version 0; this build writes 3"},
      {"version_4", 4, "00 00", "player data is version 4; this build writes 3"},
      {"truncated", 3, "01" + kMainName + "03 01 05 0c", "player data version 3 did not decode"},
      {"option_byte_2", 1, "01" + kMainName + "01 02", "player data version 1 did not decode"},
      {"view_count_past_the_end", 2, "ff ff ff ff 0f", "player data version 2 did not decode"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto got = playerdata::decode(b.version, from_hex(b.hex), Slots::for_player_sized({}, {}), swapped_map());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), b.want);
  }
}

TEST(PlayerData, StoredViewsMeetTheTemplate) {
  const ViewDef defs[] = {{"mod:bag", 2}, {"mod:belt", 1}};
  Slots stored = Slots::for_player_sized(std::nullopt, defs);
  auto& views = stored.views();
  views[0].second.slots.resize(30);
  views[0].second.slots[29] = plain(2, 5);
  // The bag is defined with two slots but stores five. Of those past the second, indexes 2 and 4
  // hold stacks and 3 is empty, so cutting it back costs two stacks, not three.
  views[1].second.slots = {plain(3, 1), std::nullopt, plain(2, 7), std::nullopt, plain(2, 8)};
  stored.close_view("mod:belt");
  stored.open_view("mod:new", View{{std::nullopt, plain(3, 4)}});
  auto encoded = playerdata::encode(stored, swapped_map());
  ASSERT_EQ(encoded.dropped, 0u);

  Slots tmpl = Slots::for_player_sized(std::nullopt, defs);
  tmpl.find("mod:bag")->slots[1] = plain(3, 99);
  tmpl.find("mod:belt")->slots[0] = plain(3, 42);
  tmpl.set_grain(27);
  auto got = playerdata::decode(3, encoded.bytes, tmpl, swapped_map());
  ASSERT_TRUE(got);
  // "player:main" grows to the stored length; the bag keeps its two slots (the stored empty
  // slot empties the template's) and loses two stacks; the belt was not stored and keeps its
  // content; the unknown view comes last.
  EXPECT_EQ(got->dropped, 2u);
  ASSERT_EQ(got->slots.views().size(), 4u);
  EXPECT_EQ(got->slots.find("player:main")->slots.size(), 30u);
  EXPECT_EQ(got->slots.find("player:main")->slots[29], plain(2, 5));
  EXPECT_EQ(got->slots.find("mod:bag")->slots,
            (std::vector<std::optional<Stack>>{plain(3, 1), std::nullopt}));
  EXPECT_EQ(got->slots.find("mod:belt")->slots[0], plain(3, 42));
  EXPECT_EQ(got->slots.views()[3].first, "mod:new");
  EXPECT_EQ(got->slots.views()[3].second.slots[1], plain(3, 4));
  EXPECT_EQ(got->slots.grain(), 27u);
}

TEST(PlayerData, StacksThatCannotBeNamedOrRestoredAreCounted) {
  Slots slots = Slots::for_player_sized(3, {});
  auto& main = slots.find("player:main")->slots;
  // One cell of runtime 9 among 26 of runtime 2 is enough to drop the whole mixed stack. With the
  // plain stack and the one in the hand, both of runtime 9, that makes three.
  inventory::Cells cells{};
  cells.fill(2);
  cells[3] = 9;
  main = {plain(9, 1), Stack::of_cells(cells, 27), plain(3, 6, std::nullopt, "x")};
  slots.held() = plain(9, 2);
  auto encoded = playerdata::encode(slots, swapped_map());
  EXPECT_EQ(encoded.dropped, 3u);
  // Dropped stacks leave empty slots in place: [-, -, 6 of world 4 "x"], nothing held.
  EXPECT_EQ(to_hex(encoded.bytes),
            to_hex(from_hex("01" + kMainName + "03 00 00 01 04 06 00 01 01 78 00 00")));

  // A stored world id this world lacks and a zero count restore as empty slots.
  const std::string hex = "01" + kMainName + "03 01 4d 01 00 00 00 01 05 00 00 00 00 00 01 4d 01 00 00 00";
  // 4d is 77. Slot 0 and the hand name that world id and slot 1 has zero units, which makes three;
  // slot 2 is stored empty and is not counted.
  auto got = playerdata::decode(3, from_hex(hex), Slots::for_player_sized(3, {}), swapped_map());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dropped, 3u);
  EXPECT_EQ(got->slots.find("player:main")->slots, std::vector<std::optional<Stack>>(3));
  EXPECT_FALSE(got->slots.held());
}

TEST(Containers, DecodesBothVersionsIntoTheSlotCount) {
  struct Case {
    const char* name;
    std::uint8_t version;
    std::string hex;
    std::size_t slot_count;
    std::vector<std::optional<Stack>> want;
    std::size_t dropped;
  };
  // A container record is a slot count followed by stacks. Version 1 already has the detail text,
  // and version 2 adds the cells. The caller's slot count sets the length of the result: the first
  // case pads two stored slots to three, the third cuts four to two, where the stored empty slot
  // costs nothing and the stack of 3 units counts as one dropped.
  const Case cases[] = {
      {"version_1_keeps_text",
       1,
       "02 00 01 05 03 00 01 01 78",
       3,
       {std::nullopt, plain(2, 3, {}, "x"), std::nullopt},
       0},
      {"version_2_cells", 2, "01 01 05 1b 00 00" + kMixedCells, 1, {mixed_cut()}, 0},
      {"more_stored_than_taken",
       2,
       "04 01 05 01 00 00 00 01 04 02 00 00 00 00 01 05 03 00 00 00 ",
       2,
       {plain(2, 1), plain(3, 2)},
       1},
      {"unknown_world_id_counted",
       2,
       "02 01 4d 01 00 00 00 01 04 02 00 00 00",
       2,
       {std::nullopt, plain(3, 2)},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = containers::decode(c.version, from_hex(c.hex), "chest:1", c.slot_count, swapped_map());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, "chest:1");
    EXPECT_EQ(got->view.slots, c.want);
    EXPECT_EQ(got->dropped, c.dropped);
  }
}

TEST(Containers, RefusesUnknownVersionsAndBrokenRecords) {
  struct Bad {
    std::uint8_t version;
    const char* hex;
    versioned::MigrationErrorKind kind;
    const char* want;
  };
  // The kinds keep apart a version that has no way to the current one and bytes that do not parse.
  // The version 2 record ends after a world id; the version 1 record announces a detail of two
  // bytes and has one.
  const Bad bad[] = {
      {3, "00", versioned::MigrationErrorKind::NoStep, "container data is version 3; this build writes 2"},
      {0, "00", versioned::MigrationErrorKind::NoStep, "container data is version 0; this build writes 2"},
      {2, "02 01 05", versioned::MigrationErrorKind::Decode, "container data version 2 did not decode"},
      {1, "01 01 05 01 00 01 02 ff", versioned::MigrationErrorKind::Decode,
       "container data version 1 did not decode"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.hex);
    auto got = containers::decode(b.version, from_hex(b.hex), "c", 4, swapped_map());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, b.kind);
    EXPECT_EQ(got.error().message(), b.want);
  }
}

TEST(Containers, EncodeRoundTripsAndCountsWhatCannotBeNamed) {
  View view{{std::nullopt, plain(3, 3, {}, "x"), plain(9, 1), mixed_cut(), plain(2, 4, 0x7)}};
  auto encoded = containers::encode(view, swapped_map());
  EXPECT_EQ(encoded.dropped, 1u);
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>(encoded.bytes.begin(), encoded.bytes.begin() + 10)),
            "05 00 01 04 03 00 01 01 78 00");
  auto back = containers::decode(2, encoded.bytes, "c", 5, swapped_map());
  ASSERT_TRUE(back);
  // Runtime 9 has no world id, so slot 2 was stored as empty; the original is emptied there too
  // before the views are compared.
  view.slots[2].reset();
  EXPECT_EQ(back->view, view);
}

// Gives each test a fresh world in its own temporary directory. Members are destroyed in reverse
// order, so `world_` goes before `dir_`, under which its file lies.
class InventoryRows : public ::testing::Test {
 protected:
  void SetUp() override {
    material::Registry registry;
    // The player test stores material 2, so the world needs a material beyond the built-in air and
    // unknown.
    ASSERT_TRUE(registry.register_material("m:a"));
    auto conn = sqlite::Connection::open(dir_ / "world.sqlite");
    ASSERT_TRUE(conn);
    auto w = WorldDb::from_connection(std::move(*conn), dir_ / "world.sqlite", registry);
    ASSERT_TRUE(w) << report(w.error());
    world_.emplace(std::move(*w));
  }
  test::TempDir dir_;
  std::optional<WorldDb> world_;
};

TEST_F(InventoryRows, PlayerRowsHoldTheLastSaveAndRestoreTheSlots) {
  const std::string uuid(64, 'a');
  EXPECT_EQ(*player_rows::load_player(*world_, uuid), std::nullopt);

  Slots slots = Slots::for_player_sized(std::nullopt, {});
  slots.find("player:main")->slots[3] = plain(2, 40);
  auto first = player_rows::row_data(Slots::for_player_sized(std::nullopt, {}), world_->materials());
  auto second = player_rows::row_data(slots, world_->materials());
  ASSERT_TRUE(player_rows::save_player(*world_, uuid, playerdata::kPlayerVersion, first.bytes));
  ASSERT_TRUE(player_rows::save_player(*world_, uuid, playerdata::kPlayerVersion, second.bytes));
  auto stmt = world_->connection().prepare("SELECT COUNT(*), MIN(version) FROM players");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_i64(0), 1);
  EXPECT_EQ(stmt->column_i64(1), 3);

  auto data = player_rows::load_player(*world_, uuid);
  ASSERT_TRUE(data && *data);
  // A loaded row starts with its version byte, and `slots_of_row` goes by it: 04 00 below is
  // refused as version 4, and a row without bytes has no version to read.
  EXPECT_EQ((**data)[0], 3);
  auto back =
      player_rows::slots_of_row(uuid, **data, Slots::for_player_sized(std::nullopt, {}), world_->materials());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->slots, slots);

  auto empty = player_rows::slots_of_row(uuid, {}, slots, world_->materials());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "player `" + uuid + "`: the stored row is empty");
  auto future = player_rows::slots_of_row(uuid, from_hex("04 00"), slots, world_->materials());
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().message(), "player `" + uuid + "`: player data is version 4; this build writes 3");
}

TEST_F(InventoryRows, ContainerRowsReplaceAndDelete) {
  // A version byte, a slot count and empty slots: `one` has one slot and `two` has two, so the row
  // read back shows which save of "chest:a" stands.
  const auto one = from_hex("02 01 00");
  const auto two = from_hex("02 02 00 00");
  ASSERT_TRUE(container_rows::save_container(*world_, "chest:a", 2, one));
  ASSERT_TRUE(container_rows::save_container(*world_, "chest:b", 2, one));
  ASSERT_TRUE(container_rows::save_container(*world_, "chest:a", 2, two));
  ASSERT_TRUE(container_rows::delete_container(*world_, "chest:b"));
  ASSERT_TRUE(container_rows::delete_container(*world_, "never"));
  auto rows = container_rows::load_containers(*world_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].first, "chest:a");
  EXPECT_EQ((*rows)[0].second, two);
}

}  // namespace
}  // namespace ostrel_core::persist
