/*
 * Tests the storage of a chunk's entities as one row per entity, from the byte layout of a single
 * record up to batch saves, loads, format upgrades and damaged rows. The fixture keeps one SQLite
 * world in a temporary directory, with material ids that differ between the run and the disk, so a
 * skipped translation shows up as a wrong number. Tests write either through the batch save or by
 * inserting raw bytes, then read back through the load and compare entities, stored bytes, log
 * lines and the list of kept rows. A load records which rows it could not read, and a later save
 * of that chunk has to leave those rows in place. Tests of that rule therefore load before they
 * save.
 */
#include "persist/rows/entity_rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "persist/records/entity_record.hpp"
#include "persist/schema.hpp"
#include "persist/world_db.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "world/material.hpp"

namespace ostrel_core::persist {
namespace {

using coords::ChunkPos;
using ent::Entity;
using entity_rows::ChunkEntities;
using test::from_hex;
using test::to_hex;

constexpr const char* kOver = "overworld";
// Every load at one moment: a damaged row's line repeats only through its rate limit.

// `n` zero bytes as hex.
std::string zeros(int n) {
  // Each byte becomes "00 " with a trailing space, so the result can sit between other hex
  // fragments without joining their digits.
  std::string s;
  for (int i = 0; i < n; ++i) s += "00 ";
  return s;
}

// A world whose ids differ from this run's: runtime m:a = 2, m:b = 3, but world m:a = 5,
// m:b = 4. Runtime id 50 has no world id; world id 77 has no runtime id.
class EntityRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = sqlite::Connection::open(file());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(schema::kSchemaScript));
    // The table is filled before the WorldDb is built, because from_connection reconciles the
    // run's registry with the ids it finds there. The ids are crossed on purpose: runtime 2 is
    // world 5 and runtime 3 is world 4, so a number written without translation differs from the
    // expected one.
    ASSERT_TRUE(conn->exec("INSERT INTO id_map (string_id, numeric_id) VALUES ('m:b', 4), ('m:a', 5)"));
    open(std::move(*conn));
  }
  std::filesystem::path file() const { return dir_ / "world.sqlite"; }
  void open(sqlite::Connection conn) {
    material::Registry registry;
    // Registration order gives the runtime ids: m:a is registered first and gets 2, m:b gets 3.
    // Swapping these lines would change the numbers used throughout the tests.
    ASSERT_TRUE(registry.register_material("m:a"));
    ASSERT_TRUE(registry.register_material("m:b"));
    auto w = WorldDb::from_connection(std::move(conn), file(), registry);
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a successful result. The same holds for the other report(...) messages.
    ASSERT_TRUE(w) << report(w.error());
    world_.emplace(std::move(*w));
    ASSERT_EQ(*world_->materials().to_world(2), 5);
  }
  // Closes the world and opens it again from its file, as a restart does.
  void reopen() {
    ASSERT_TRUE(world_->checkpoint());
    // The old world is destroyed before the file is opened again. What lived only in the WorldDb
    // object is gone afterwards, so a test that still sees a fact after reopen() knows it came
    // from the file.
    world_.reset();
    auto conn = sqlite::Connection::open(file());
    ASSERT_TRUE(conn);
    open(std::move(*conn));
  }
  WorldDb& world() { return *world_; }
  // For queries that yield one integer in one row. It uses EXPECT because the fatal ASSERT macros
  // work only in functions returning void; rows_by_id and rows_of follow the same rule.
  std::int64_t count(const std::string& sql) {
    auto stmt = world().connection().prepare(sql);
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_i64(0);
  }
  // A row as another writer (or damage) left it; the database picks the id unless one is given.
  void insert_row(ChunkPos pos, std::int64_t version, const std::vector<std::uint8_t>& data,
                  std::optional<std::int64_t> id = std::nullopt) {
    auto stmt = world().connection().prepare(
        "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data, id) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7)");
    ASSERT_TRUE(stmt);
    // bind_chunk fills ?1 to ?4 with the domain and the three chunk coordinates, so the other
    // columns start at ?5. That is why the optional id stands last in the column list.
    ASSERT_TRUE(bind_chunk(*stmt, kOver, pos));
    ASSERT_TRUE(stmt->bind_i64(5, version));
    ASSERT_TRUE(stmt->bind_blob(6, data));
    // Binding null for the id lets SQLite assign one, as it does for an integer primary key.
    ASSERT_TRUE(id ? stmt->bind_i64(7, *id) : stmt->bind_null(7));
    ASSERT_TRUE(stmt->run());
  }
  // The rows with these ids, "id: version: data", in id order; absent ones are left out.
  std::vector<std::string> rows_by_id(std::initializer_list<std::int64_t> ids) {
    std::vector<std::string> out;
    for (std::int64_t id : ids) {
      auto stmt = world().connection().prepare("SELECT version, data FROM entities WHERE id = ?1");
      EXPECT_TRUE(stmt && stmt->bind_i64(1, id));
      // An id without a row adds nothing to the result, so callers notice a deleted row by a
      // shorter list or by comparing with an earlier one.
      if (!*stmt->step()) continue;
      auto blob = stmt->column_blob(1);
      out.push_back(std::to_string(id) + ": " + std::to_string(stmt->column_i64(0)) + ": " +
                    to_hex(std::vector<std::uint8_t>(blob.begin(), blob.end())));
    }
    return out;
  }
  // The (version, data) rows of a chunk, in id order.
  std::vector<std::string> rows_of(ChunkPos pos) {
    // The placeholders are numbered rather than positional because bind_chunk puts the domain in
    // ?1, while the domain is the last condition here. Ids order the rows but are not returned, so
    // two results can be equal even if a save gave the rows new ids.
    auto stmt = world().connection().prepare(
        "SELECT version, data FROM entities WHERE chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4 AND domain "
        "= ?1 "
        "ORDER BY id");
    EXPECT_TRUE(bind_chunk(*stmt, kOver, pos));
    std::vector<std::string> out;
    while (*stmt->step()) {
      auto blob = stmt->column_blob(1);
      out.push_back(std::to_string(stmt->column_i64(0)) + ": " +
                    to_hex(std::vector<std::uint8_t>(blob.begin(), blob.end())));
    }
    return out;
  }

  // Declared before world_, so it is destroyed after it: the database is closed before the
  // directory that holds its file goes away.
  test::TempDir dir_;
  std::optional<WorldDb> world_;
};

// The bytes run 0, 7, 14 and so on, so a shifted or reversed copy would not compare equal.
ent::component::PlayerUuid owner_bytes() {
  ent::component::PlayerUuid id{};
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 7);
  return id;
}

// Sets the stored fields except the item, which tests add where they need one. The chunk has a
// negative coordinate and one of 300, too large for a single varint byte, and the opaque bytes
// include both 0 and 255.
Entity full_entity() {
  Entity e;
  e.transform.chunk = {-1, 2, 300};
  e.transform.local = {1.5f, 47.25f, 0.0f};
  e.transform.yaw = 3.0f;
  e.transform.pitch = -0.5f;
  e.velocity = {0.25f, -1.0f, 0.0f};
  e.speed = 2.5f;
  e.collider = phys::Shape{1.8f, 5.4f};
  e.model = "engine:humanoid";
  e.health = ent::component::Health{10, 30};
  e.nametag = ent::component::NametagText{"Bob"};
  ent::component::Owner owner;
  owner.uuid.bytes.fill(0xAB);
  e.owner = owner;
  e.source = "mobs";
  e.opaque = std::vector<std::uint8_t>{0, 1, 2, 255};
  return e;
}

// The same entity as it comes back from a load: run-time state empty.
Entity as_loaded(Entity e) {
  // Starts from a default entity and copies only the fields that are stored, so hands, anim, tint,
  // on_ground and flash keep their defaults. A newly stored field must be copied here too, or the
  // round-trip comparisons fail once a test sets it.
  Entity fresh;
  fresh.transform = e.transform;
  fresh.velocity = e.velocity;
  fresh.speed = e.speed;
  fresh.collider = e.collider;
  fresh.model = e.model;
  fresh.item = e.item;
  fresh.health = e.health;
  fresh.nametag = e.nametag;
  fresh.owner = e.owner;
  fresh.source = e.source;
  fresh.opaque = e.opaque;
  return fresh;
}

// Pins the record layout byte by byte. encode() writes the material id it is given (runtime 2
// stays 02), so the translation to world ids happens outside it, in the save and load functions.
TEST(EntityRecord, WritesTheDocumentedBytes) {
  Entity e;
  e.source = "m";
  // From the left: three chunk varints, eight zero floats (local position, yaw, pitch, velocity),
  // the default speed 1.0 as 00 00 80 3f, then one zero byte each for collider, model, item,
  // health, name tag and owner. The source "m" follows as length 1 and 6d, and the last byte is
  // the empty opaque field.
  EXPECT_EQ(to_hex(entity_record::encode(e)),
            to_hex(from_hex("00 00 00" + zeros(32) + "00 00 80 3f 00 00 00 00 00 00 01 6d 00")));

  inventory::Stack cut;
  cut.material = 2;
  cut.units = 3;
  cut.cells.emplace();
  // Two cells are set at the ends of the 27 to show their order. The last one holds 300 to force a
  // two-byte varint: 300 = 2 * 128 + 44, so 44 with the continuation bit gives AC, then 02.
  cut.cells->fill(0);
  (*cut.cells)[0] = 2;
  (*cut.cells)[26] = 300;
  e.item = cut;
  e.speed = 0.0f;
  // item: 01, material 02, count 03, no occupancy, cells 02 then 25 zeros then AC 02, no text.
  EXPECT_EQ(to_hex(entity_record::encode(e)),
            to_hex(from_hex("00 00 00" + zeros(32) + "00 00 00 00 00 00 01 02 03 00 01 02" + zeros(25) +
                            "ac 02 00 00 00 00 01 6d 00")));
}

TEST_F(EntityRows, PlainEntityRoundTripsAndComesBackWithEmptyRunTimeState) {
  Entity e = full_entity();
  // Replaces the text tag by the player form, so this round trip covers the other name tag
  // variant. The hands, anim, tint, on_ground and flash set below are run-time state that the load
  // must not bring back.
  e.nametag = ent::component::NametagPlayer{owner_bytes()};
  e.hands.main = inventory::Stack{2, 27, {}, {}, {}};
  e.anim = 4;
  e.tint = {1, 2, 3};
  e.on_ground = true;
  e.flash = ent::component::TintFlash{{9, 9, 9}, 4, 2};
  // An entity with nothing but a source: every optional field is absent, and it must still come
  // back equal.
  Entity marker;
  marker.source = "engine:player";
  const ChunkEntities batch[] = {{{-1, 2, 300}, {e, marker}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, batch));
  auto back = entity_rows::load_chunk_entities_in(world(), kOver, {-1, 2, 300});
  ASSERT_TRUE(back) << report(back.error());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], as_loaded(e));
  // The entity was saved with tint {1, 2, 3}; the load gives the default white because the tint is
  // not part of the record.
  EXPECT_EQ((*back)[0].tint, (ent::component::Rgb{255, 255, 255}));
  EXPECT_EQ((*back)[1], marker);
  // Another domain and a neighbouring chunk hold nothing.
  EXPECT_TRUE(entity_rows::load_chunk_entities_in(world(), "nether", {-1, 2, 300})->empty());
  EXPECT_TRUE(entity_rows::load_chunk_entities_in(world(), kOver, {-1, 2, 301})->empty());
}

// Texts longer than a client is sent, as rows written before texts were bounded hold them: the
// entity loads with them whole (so a save writes its row back as it was), and each such row is
// named in one WARN line, its repeats within the window counted.
TEST_F(EntityRows, LongTextsLoadWholeAndAreNamedOnce) {
  Entity e = full_entity();
  // One byte over the limit: the log below names 257 bytes against at most 256.
  e.model = std::string(ent::kMaxModelBytes + 1, 'm');
  e.nametag = ent::component::NametagText{std::string(17'000, 't')};
  // An entity with short texts in the same chunk must cause no line of its own, so the log count
  // below stays at one.
  Entity fine = full_entity();
  const ChunkEntities batch[] = {{{-1, 2, 300}, {e, fine}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, batch));
  const auto rows = rows_of({-1, 2, 300});
  test::LogCapture log;
  // Three loads meet the same row, but the rate limit lets only the first one write its line. The
  // entity must be whole each time.
  for (int load = 0; load < 3; ++load) {
    auto back = entity_rows::load_chunk_entities_in(world(), kOver, {-1, 2, 300});
    ASSERT_TRUE(back) << report(back.error());
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0], as_loaded(e));
  }
  const auto named = log.containing("a stored entity holds texts");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(
      named[0].find("WARN ostrel_core::persist: a stored entity holds texts longer than clients are sent; "
                    "it keeps them, and clients get them cut: model of 257 bytes (at most 256), name tag of "
                    "17000 bytes (at most 256)"),
      std::string::npos)
      << named[0];
  // The long entity was saved first into a new database, so its row has id 1.
  EXPECT_NE(named[0].find("row=1 source=\"mobs\""), std::string::npos) << named[0];
  // Saved again, the row holds what it held.
  auto back = entity_rows::load_chunk_entities_in(world(), kOver, {-1, 2, 300});
  const ChunkEntities again[] = {{{-1, 2, 300}, *back}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, again));
  EXPECT_EQ(rows_of({-1, 2, 300}), rows);
}

TEST_F(EntityRows, CutPieceItemRoundTripsItsCellsInWorldIds) {
  inventory::Cells cells{};
  // Cells 0 to 8 hold runtime id 2, cells 9 to 17 hold 3 and cells 18 to 26 are empty, so both ids
  // and the empty value 0 pass through the translation.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i < 9 ? 2 : (i < 18 ? 3 : 0);
  auto stack = inventory::Stack::of_cells(cells, 36);
  ASSERT_TRUE(stack);
  stack->detail = "chiselled";
  Entity e;
  e.source = "drops";
  e.item = *stack;
  const ChunkEntities batch[] = {{{0, 0, 0}, {e}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, batch));

  // On disk: world ids (m:a 5, m:b 4), 27 cell varints with no count.
  auto rows = rows_of({0, 0, 0});
  ASSERT_EQ(rows.size(), 1u);
  // After the option byte come material 5 and 0x24 = 36 units. The occupancy follows as 01 and ff
  // ff 0f, which is 7 + 7 + 4 = 18 set bits, one for each filled cell. Then 01 opens the cells:
  // nine 05, nine 04, nine 00. The closing 01 09 announces a text of nine bytes, the length of
  // "chiselled".
  const std::string item_hex =
      to_hex(from_hex("01 05 24 01 ff ff 0f 01 05 05 05 05 05 05 05 05 05 04 04 04 04 04 04 "
                      "04 04 04 00 00 00 00 00 00 00 00 00 01 09"));
  EXPECT_NE(rows[0].find(item_hex), std::string::npos) << rows[0];
  // rows_of puts the version column first, so this checks that the row is stamped with format 4.
  EXPECT_EQ(rows[0].substr(0, 3), "4: ");

  auto back = entity_rows::load_chunk_entities_in(world(), kOver, {0, 0, 0});
  ASSERT_TRUE(back) << report(back.error());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].item, stack);
}

struct StoredRow {
  const char* name;
  std::int64_t version;
  std::string hex;
  const char* want;  // the error's message, or nullptr when the row loads
};

// Hand-made rows. Transform and velocity are zero; v1 has health (10, 30) and source "m".
const std::string kV1 = "00 00 00" + zeros(32) + "00 00 01 0a 1e 00 00 01 6d 00";
// Format 2 has a speed after the velocity, here 2.0 as 00 00 00 40, and an item: world material 5,
// 0x36 = 54 units, no occupancy and the text "ore". There is no option byte for cells between
// occupancy and text, as format 4 has. Format 3 reads the same bytes, so the table below uses them
// for both.
const std::string kV2 =
    "00 00 00" + zeros(32) + "00 00 00 40 00 00 01 05 36 00 01 03 6f 72 65 00 00 00 01 6d 00";
// The 07 stands right after the speed, where the collider's option byte is expected, and only 0
// and 1 are accepted there.
const std::string kV4Bad = "00 00 00" + zeros(32) + "00 00 00 40 07";

// Rows that cannot be read are left out of the load and named once each, with their ids.
TEST_F(EntityRows, OlderVersionsUpgradeAndUnreadableRowsAreLeftOutAndNamed) {
  // Two wordings cover an unknown version: 0 and 5 fail because no migration step starts from
  // them, while 300 and -1, outside 0 to 255, are reported together with the version this build
  // writes. The remaining failures have a known version and a bad body.
  const StoredRow rows[] = {
      {"version_1", 1, kV1, nullptr},
      {"version_2", 2, kV2, nullptr},
      {"version_3", 3, kV2, nullptr},
      {"version_0", 0, kV1,
       "entity in chunk (7, 0, 0) in domain `overworld`: no migration step from format version 0"},
      {"version_5", 5, kV1,
       "entity in chunk (7, 0, 0) in domain `overworld`: no migration step from format version 5"},
      {"version_300", 300, kV1,
       "entity in chunk (7, 0, 0) in domain `overworld`: stored in format version 300, this build writes 4"},
      {"version_minus_1", -1, kV1,
       "entity in chunk (7, 0, 0) in domain `overworld`: stored in format version -1, this build writes 4"},
      {"version_1_truncated", 1, "00 00 00" + zeros(10),
       "entity in chunk (7, 0, 0) in domain `overworld`: a blob does not decode as format version 1"},
      {"option_byte_7", 4, kV4Bad,
       "entity in chunk (7, 0, 0) in domain `overworld`: an option byte is not 0 or 1"},
      {"nametag_variant_2", 4, "00 00 00" + zeros(32) + "00 00 80 3f 00 00 00 00 01 02 00 00 01 6d 00",
       "entity in chunk (7, 0, 0) in domain `overworld`: a name tag variant is not 0 or 1"},
      {"item_world_id_77", 4,
       "00 00 00" + zeros(32) + "00 00 80 3f 00 00 01 4d 1b 00 00 00 00 00 00 01 6d 00",
       "entity in chunk (7, 0, 0) in domain `overworld`: the stack it is names no material of this world: "
       "world material id 77 is not in this world's id table"},
  };
  const ChunkPos pos{7, 0, 0};
  std::int64_t id = 100;
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(world().connection().exec("DELETE FROM entities"));
    // Each case gets a fresh id, starting at 101, and the table is emptied first, so a log line or
    // a kept id can belong only to the current case.
    insert_row(pos, c.version, from_hex(c.hex), ++id);
    test::LogCapture log;
    auto got = entity_rows::load_chunk_entities_in(world(), kOver, pos);
    ASSERT_TRUE(got) << report(got.error());
    const auto lines = log.containing("could not read a stored entity; it is left out and its row is kept");
    if (c.want) {
      EXPECT_TRUE(got->empty());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" ERROR "), std::string::npos) << lines[0];
      // The leading ": " and the trailing space fence the message in, so a longer text that merely
      // begins with the expected one does not match.
      EXPECT_NE(lines[0].find(std::string(": ") + c.want + " "), std::string::npos) << lines[0];
      EXPECT_NE(
          lines[0].find("domain=\"overworld\" pos=ChunkPos { x: 7, y: 0, z: 0 } row=" + std::to_string(id)),
          std::string::npos)
          << lines[0];
      // Only this id is listed although earlier cases left their own, so a successful load
      // replaces what was known about the chunk.
      EXPECT_EQ(world().kept_entity_rows(kOver, pos), std::vector<std::int64_t>{id});
      continue;
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(world().kept_entity_rows(kOver, pos).empty());
    ASSERT_TRUE(got) << report(got.error());
    ASSERT_EQ(got->size(), 1u);
    const Entity& e = (*got)[0];
    EXPECT_EQ(e.source, "m");
    // Format 1 stores neither speed nor item, so the upgrade supplies speed 1.0 and no item.
    // Formats 2 and 3 carry both, and their items come back without cells.
    if (c.version == 1) {
      EXPECT_EQ(e.speed, 1.0f);
      EXPECT_FALSE(e.item);
      EXPECT_EQ(e.health, (ent::component::Health{10, 30}));
    } else {
      EXPECT_EQ(e.speed, 2.0f);
      ASSERT_TRUE(e.item);
      EXPECT_EQ(e.item->material, 2);  // world 5 is m:a
      EXPECT_EQ(e.item->units, 54u);
      EXPECT_EQ(e.item->detail, "ore");
      EXPECT_FALSE(e.item->cells);
    }
  }
}

// Damage as a fault run left it: random bytes for a value, one flipped byte, a short row.
struct EntityDamage {
  std::int64_t id;
  std::vector<std::uint8_t> data;
};

// The ids 3, 4 and 5 suit a table that already holds rows 1 and 2. A caller that needs only one
// kind of damage can take its data and insert it under another id.
std::vector<EntityDamage> entity_damage(ChunkPos pos) {
  Entity whole = full_entity();
  // The small chunk matters for the offset below: each coordinate of {1, 1, 1} takes one byte,
  // whereas the 300 in full_entity() takes more and would move the collider's option byte away
  // from 39.
  whole.transform.chunk = pos;
  const auto record = entity_record::encode(whole);
  // The C++ standard fixes the output of mt19937 for a given seed, so the noise is the same 48
  // bytes on every platform.
  std::mt19937 random(61);
  std::vector<std::uint8_t> noise(48);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  // Chunk (3 varint bytes), 5 + 3 floats and the speed: byte 39 is the collider's option byte.
  auto flipped = record;
  // The collider is present, so this byte is 01, and 01 ^ FF gives FE, which is neither 0 nor 1.
  flipped[39] ^= 0xFF;
  const std::vector<std::uint8_t> short_row(record.begin(), record.begin() + record.size() / 2);
  return {{3, noise}, {4, flipped}, {5, short_row}};
}

// The number travels in the current health, which is stored. mob_numbers() reads it back to tell
// which entities a load returned, and in what order.
Entity numbered_mob(ChunkPos pos, std::uint32_t n) {
  Entity e;
  e.transform.chunk = pos;
  e.health = ent::component::Health{n, 30};
  e.source = "mobs";
  return e;
}

std::vector<std::uint32_t> mob_numbers(const std::vector<Entity>& entities) {
  std::vector<std::uint32_t> out;
  // An entity without health counts as 0, a number no test gives to a mob, so it cannot pass for
  // an expected one.
  for (const Entity& e : entities) out.push_back(e.health ? e.health->current : 0);
  return out;
}

TEST_F(EntityRows, DamagedRowsAreLeftOutNamedOnceAndKeptThroughSavesAndRestarts) {
  const ChunkPos pos{1, 1, 1}, next{2, 1, 1};
  const ChunkEntities first[] = {{pos, {numbered_mob(pos, 1), numbered_mob(pos, 2)}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, first));
  // Guards the fixed ids of entity_damage(): they are free only if the first save used 1 and 2.
  ASSERT_EQ(count("SELECT max(id) FROM entities"), 2);
  for (const auto& row : entity_damage(pos)) {
    // Makes sure each sample really fails to decode. Noise that happened to be a valid record
    // would make the test pass for the wrong reason.
    ASSERT_FALSE(entity_record::decode(row.data)) << row.id;
    insert_row(pos, entity_record::kEntityVersion, row.data, row.id);
  }
  // A readable row after the damaged ones shows that a load carries on past them instead of
  // stopping at the first.
  insert_row(pos, entity_record::kEntityVersion, entity_record::encode(numbered_mob(pos, 3)));  // id 6
  const ChunkEntities again[] = {{next, {numbered_mob(next, 9)}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, again));
  const auto damaged = rows_by_id({3, 4, 5});
  ASSERT_EQ(damaged.size(), 3u);

  const auto named = [](const test::LogCapture& log, std::int64_t id) {
    std::size_t n = 0;
    for (const auto& line :
         log.containing("could not read a stored entity; it is left out and its row is kept")) {
      // The id is matched as a prefix, so "row=3" would also count row 30. Ids passed here must
      // not be the beginning of another id that is logged.
      if (line.find(" row=" + std::to_string(id)) != std::string::npos) ++n;
    }
    return n;
  };
  {
    test::LogCapture log;
    for (int load = 0; load < 3; ++load) {
      auto got = entity_rows::load_chunk_entities_in(world(), kOver, pos);
      ASSERT_TRUE(got) << report(got.error());
      EXPECT_EQ(mob_numbers(*got), (std::vector<std::uint32_t>{1, 2, 3}));
    }
    for (std::int64_t id : {3, 4, 5}) EXPECT_EQ(named(log, id), 1u) << id;
    EXPECT_EQ(log.containing(" ERROR ").size(), 3u);
  }
  EXPECT_EQ(world().kept_entity_rows(kOver, pos), (std::vector<std::int64_t>{3, 4, 5}));

  // Saving the chunk (and a neighbour in the same batch) replaces only the rows that were read.
  const ChunkEntities batch[] = {{pos, {numbered_mob(pos, 1), numbered_mob(pos, 3), numbered_mob(pos, 4)}},
                                 {next, {numbered_mob(next, 8)}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, batch));
  EXPECT_EQ(rows_by_id({3, 4, 5}), damaged);
  // Three damaged rows plus the three mobs just saved; the earlier readable rows 1, 2 and 6 have
  // been replaced.
  EXPECT_EQ(rows_of(pos).size(), 6u);
  EXPECT_EQ(mob_numbers(*entity_rows::load_chunk_entities_in(world(), kOver, next)),
            std::vector<std::uint32_t>{8});

  // After a restart the rows are read again, named again (once) and still kept.
  reopen();
  {
    test::LogCapture log;
    auto got = entity_rows::load_chunk_entities_in(world(), kOver, pos);
    ASSERT_TRUE(got) << report(got.error());
    EXPECT_EQ(mob_numbers(*got), (std::vector<std::uint32_t>{1, 3, 4}));
    for (std::int64_t id : {3, 4, 5}) EXPECT_EQ(named(log, id), 1u) << id;
  }
  const ChunkEntities emptied[] = {{pos, {}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, emptied));
  // Saving an empty list deletes what could be read and leaves the three damaged rows. The reopen
  // below then checks that they are in the file and not only visible to this connection.
  EXPECT_EQ(rows_of(pos).size(), 3u);
  reopen();
  EXPECT_EQ(rows_by_id({3, 4, 5}), damaged);
}

// Only the database fails a load; that failure forgets none of the rows kept so far.
TEST_F(EntityRows, ADatabaseFailureStillFailsTheLoadAndKeepsTheKnownDamagedRows) {
  const ChunkPos pos{1, 1, 1};
  const ChunkEntities first[] = {{pos, {numbered_mob(pos, 1)}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, first));
  const auto row = entity_damage(pos)[1];
  insert_row(pos, entity_record::kEntityVersion, row.data, 40);
  const auto damaged = rows_by_id({40});
  ASSERT_TRUE(entity_rows::load_chunk_entities_in(world(), kOver, pos));

  // Renaming the table makes the load's query fail while all rows stay intact, so the damage list
  // can be checked after the name is restored.
  ASSERT_TRUE(world().connection().exec("ALTER TABLE entities RENAME TO entities_aside"));
  auto got = entity_rows::load_chunk_entities_in(world(), kOver, pos);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, WorldErrorKind::Sql);
  ASSERT_TRUE(world().connection().exec("ALTER TABLE entities_aside RENAME TO entities"));

  EXPECT_EQ(world().kept_entity_rows(kOver, pos), std::vector<std::int64_t>{40});
  const ChunkEntities none[] = {{pos, {}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, none));
  // The readable mob is deleted and row 40 stays, so the failed load did not clear the list that
  // the save depends on.
  EXPECT_EQ(rows_of(pos).size(), 1u);
  EXPECT_EQ(rows_by_id({40}), damaged);
}

TEST_F(EntityRows, MigrationErrorsNameTheirVersions) {
  // Format 4 is the current one, so no step leads away from it. The second call has a step but too
  // few bytes, and its error carries the reason as a cause.
  auto none = entity_record::migrate_entity(4, from_hex(kV1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(), "MigrationError::NoStep { from: 4 }");
  auto bad = entity_record::migrate_entity(2, from_hex("00"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(report(bad.error()),
            "a blob does not decode as format version 2\n  caused by: the record ends inside a field");
}

TEST_F(EntityRows, BatchWithAnUnnamedItemWritesNothing) {
  const ChunkPos a{0, 0, 0}, b{1, 0, 0};
  const ChunkEntities first[] = {{a, {full_entity()}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, first));
  const auto before = rows_of(a);

  Entity stray;
  stray.source = "drops";
  stray.item = inventory::Stack{50, 27, {}, {}, {}};
  Entity cut;
  cut.source = "drops";
  inventory::Cells cells{};
  cells.fill(2);
  // Only one of the 27 cells has the unknown id, while the rest are m:a. This reaches the check of
  // the cells rather than that of the stack's own material.
  cells[4] = 50;
  cut.item = inventory::Stack::of_cells(cells, 27);
  struct Case {
    const char* name;
    Entity bad;
    const char* want;
  };
  const Case cases[] = {
      {"material", stray,
       "entity in chunk (1, 0, 0) in domain `overworld`: the stack it is cannot be named on disk: runtime "
       "material "
       "id 50 was never reconciled against this world"},
      {"cell", cut,
       "entity in chunk (1, 0, 0) in domain `overworld`: a cell of the stack it is cannot be named on disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunk a comes first with an empty list, which would delete its rows, and a good entity
    // precedes the bad one in b. If anything were written before the failure, a would be empty or
    // b would hold a row.
    const ChunkEntities batch[] = {{a, {}}, {b, {full_entity(), c.bad}}};
    auto r = entity_rows::save_chunk_entities_batch_in(world(), kOver, batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(rows_of(a), before);
    EXPECT_TRUE(rows_of(b).empty());
  }
}

TEST_F(EntityRows, StatementFailureMidBatchRollsBack) {
  const ChunkPos a{0, 0, 0}, b{9, 0, 0};
  const ChunkEntities first[] = {{a, {full_entity()}}, {b, {}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, first));
  const auto before = rows_of(a);
  // The trigger lets chunk a through and refuses the insert into b, so the failure comes from
  // SQLite in the middle of the batch and not from encoding.
  ASSERT_TRUE(
      world().connection().exec("CREATE TRIGGER refuse_nine BEFORE INSERT ON entities WHEN NEW.chunk_x = 9 "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Entity other;
  other.source = "other";
  const ChunkEntities batch[] = {{a, {other, other}}, {b, {other}}};
  auto r = entity_rows::save_chunk_entities_batch_in(world(), kOver, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WorldErrorKind::Sql);
  // A transaction left open here would swallow later writes on this connection, so the failed save
  // has to end it itself.
  EXPECT_FALSE(world().connection().in_transaction());
  EXPECT_EQ(rows_of(a), before);
  EXPECT_TRUE(rows_of(b).empty());
}

TEST_F(EntityRows, EmptyListDeletesTheChunksRows) {
  const ChunkPos a{0, 0, 0};
  // The entities' own transform says chunk (-1, 2, 300), yet they are stored under a: the position
  // of the batch entry decides the row's chunk.
  const ChunkEntities first[] = {{a, {full_entity(), full_entity()}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, first));
  ASSERT_EQ(rows_of(a).size(), 2u);
  const ChunkEntities none[] = {{a, {}}};
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, none));
  EXPECT_TRUE(rows_of(a).empty());
}

int count_commit(void* n) {
  ++*static_cast<int*>(n);
  // SQLite turns the commit into a rollback if the hook returns anything but zero.
  return 0;
}

TEST_F(EntityRows, ThirtyTwoChunksAreSavedInOneCommit) {
  std::vector<ChunkEntities> batch;
  for (int c = 0; c < 32; ++c) {
    ChunkEntities chunk{{c, -c, 0}, {}};
    for (int i = 0; i < 10; ++i) {
      Entity e = full_entity();
      e.transform.chunk = chunk.pos;
      e.health = ent::component::Health{static_cast<std::uint32_t>(i), 30};
      chunk.entities.push_back(e);
    }
    batch.push_back(std::move(chunk));
  }
  int commits = 0;
  // The hook goes in right before the save, so only that save's commits are counted. It is removed
  // afterwards because it holds a pointer to a local variable.
  sqlite3_commit_hook(world().connection().handle(), count_commit, &commits);
  ASSERT_TRUE(entity_rows::save_chunk_entities_batch_in(world(), kOver, batch));
  sqlite3_commit_hook(world().connection().handle(), nullptr, nullptr);
  EXPECT_EQ(commits, 1);
  // 32 chunks of 10 entities each give 320 rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 320);
  auto back = entity_rows::load_chunk_entities_in(world(), kOver, {31, -31, 0});
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ((*back)[i].health->current, i);  // insertion order
}

}  // namespace
}  // namespace ostrel_core::persist
