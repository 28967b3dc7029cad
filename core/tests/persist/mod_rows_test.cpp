/*
 * Checks the rows that mods own in a world: key and value storage, sampled maps and plans. The
 * round trips save and load through `mod_rows`, while the damage tests plant bytes by SQL, past
 * the savers, and then load them. Damage stays local: a bad value, map or plan is passed over and
 * the good rows beside it still load. For values and maps a log line says what was left out, and
 * the tests capture the log to search it.
 */
#include "persist/rows/mod_rows.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "persist/compress.hpp"
#include "persist/storage.hpp"
#include "persist/world_db.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "world/material.hpp"

namespace ostrel_core::persist {
namespace {

using mod_rows::StorageChange;
using storage::Value;
using test::from_hex;

class ModRows : public ::testing::Test {
 protected:
  void SetUp() override {
    material::Registry registry;
    auto conn = sqlite::Connection::open(dir_ / "world.sqlite");
    ASSERT_TRUE(conn);
    auto w = WorldDb::from_connection(std::move(*conn), dir_ / "world.sqlite", registry);
    ASSERT_TRUE(w);
    world_.emplace(std::move(*w));
  }
  WorldDb& world() { return *world_; }

  // Writes the blob as given, past the encoder, so that a test can plant damaged values. The
  // columns are filled by position: mod, key, value.
  void put_raw(const char* mod, const char* key, const std::vector<std::uint8_t>& value) {
    auto stmt = world().connection().prepare("INSERT OR REPLACE INTO mod_storage VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(stmt->bind_text(1, mod) && stmt->bind_text(2, key) && stmt->bind_blob(3, value) &&
                stmt->run());
  }

  // Reads the blob without decoding it, to show that a load left the row unchanged. No row and an
  // empty blob both give an empty vector.
  std::vector<std::uint8_t> stored(const char* mod, const char* key) {
    auto stmt = world().connection().prepare("SELECT value FROM mod_storage WHERE mod_id = ?1 AND key = ?2");
    EXPECT_TRUE(stmt && stmt->bind_text(1, mod) && stmt->bind_text(2, key));
    auto row = stmt->step();
    if (!row || !*row) return {};
    const auto blob = stmt->column_blob(0);
    return {blob.begin(), blob.end()};
  }

  test::TempDir dir_;
  std::optional<WorldDb> world_;
};

// A value that does not decode is left out with one ERROR naming the mod and the key; the mod's
// other keys load, and the row stays as stored.
TEST_F(ModRows, StoredValuesDecodeOrAreLeftOutAlone) {
  struct Case {
    const char* name;
    const char* hex;
    std::optional<Value> want;  // none: left out, logged
    const char* reason = "";
  };
  // A value is a tag and its content: 00 a length and text, 01 the eight bytes of a double, lowest
  // first, 02 a boolean byte. The number case is therefore 0x3FF0000000000000, or 1.0. Bytes after
  // a complete value are ignored.
  const Case cases[] = {
      {"text", "00 02 68 69", Value::text("hi")},
      {"number", "01 00 00 00 00 00 00 f0 3f", Value::number(1.0)},
      {"false", "02 00", Value::boolean(false)},
      {"true_with_trailing_bytes", "02 01 ff ff", Value::boolean(true)},
      {"number_seven_bytes", "01 00 00 00 00 00 00 f0", std::nullopt},
      {"bool_two", "02 02", std::nullopt, "mod `m` storage key `k`: boolean byte is 2, not 0 or 1"},
      {"tag_three", "03 00", std::nullopt},
      {"flipped_tag", "fe 00 00 00 00 00 00 f0 3f", std::nullopt},
      {"text_too_long", "00 05 68 69", std::nullopt},
      {"text_not_utf8", "00 01 ff", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(world().connection().exec("DELETE FROM mod_storage"));
    // `k` sorts between the two good keys, so a load that stopped at the bad value would miss one
    // of them in either direction.
    put_raw("m", "a_good", from_hex("02 01"));
    put_raw("m", "k", from_hex(c.hex));
    put_raw("m", "z_good", from_hex("00 01 7a"));
    put_raw("other", "k", from_hex("02 01"));
    test::LogCapture log;
    auto got = mod_rows::load_mod_storage(world(), "m");
    ASSERT_TRUE(got) << report(got.error());
    EXPECT_EQ(got->at("a_good"), Value::boolean(true));
    EXPECT_EQ(got->at("z_good"), Value::text("z"));
    const auto lines =
        log.containing("could not read a stored value; the key is left out and its row is kept");
    if (c.want) {
      EXPECT_EQ(got->size(), 3u);
      EXPECT_EQ(got->at("k"), *c.want);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(got->size(), 2u);
      EXPECT_FALSE(got->contains("k"));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" ERROR "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("mod_id=\"m\" key=\"k\""), std::string::npos) << lines[0];
      if (*c.reason) {
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
      }
      EXPECT_EQ(stored("m", "k"), from_hex(c.hex));
    }
    EXPECT_EQ(mod_rows::load_mod_storage(world(), "other")->size(), 1u);  // one mod's bad value is its own
  }
}

// Each way stored bytes fail to be a value has its kind and its own description.
TEST(StoredValue, RefusalsNameTheirKindAndWhatIsWrong) {
  using enum storage::ValueErrorKind;
  struct Case {
    const char* hex;
    storage::ValueErrorKind kind;
    const char* message;
  };
  // The kind depends on how far decoding gets. 80 asks for a further tag byte that is not there,
  // so no tag is known; 03 is a whole tag without a meaning. A number cut to seven bytes has its
  // own message, while a lone 02 falls under the general one.
  const Case cases[] = {
      {"", BadTag, "value is empty or its tag is malformed"},
      {"80", BadTag, "value is empty or its tag is malformed"},
      {"03 00", UnknownTag, "unknown value tag 3, expected 0, 1 or 2"},
      {"02 07", BadBoolean, "boolean byte is 7, not 0 or 1"},
      {"00 01 ff", BadText, "text value is not valid UTF-8"},
      {"00 05 68 69", TextTooLong, "text value is longer than the bytes stored"},
      {"01 00 00 00 00 00 00 f0", Truncated, "number value needs 8 bytes"},
      {"02", Truncated, "value is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = from_hex(c.hex);
    auto got = storage::decode_value(bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(ModRows, StorageChangesApplyInOrderAndAllOrNothing) {
  // `a` is set and then removed in one batch, so `b` and `c` remain; applied in another order, `a`
  // could survive.
  const StorageChange first[] = {
      {"a", Value::text("x")}, {"b", Value::number(-0.5)}, {"a", std::nullopt}, {"c", Value::boolean(true)}};
  ASSERT_TRUE(mod_rows::save_mod_storage_changes(world(), "m", first));
  auto got = mod_rows::load_mod_storage(world(), "m");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::string, Value>{{"b", Value::number(-0.5)}, {"c", Value::boolean(true)}}));
  EXPECT_TRUE(mod_rows::load_mod_storage(world(), "n")->empty());

  // The trigger makes the third change fail after the first two have run. RAISE(ABORT) undoes just
  // the failing statement and leaves the transaction open, so the save has to roll back itself:
  // `b` is still there, `d` is not, and no transaction stays behind.
  ASSERT_TRUE(world().connection().exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON mod_storage WHEN NEW.key = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"));
  const StorageChange second[] = {{"b", std::nullopt}, {"d", Value::text("new")}, {"boom", Value::text("!")}};
  auto r = mod_rows::save_mod_storage_changes(world(), "m", second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WorldErrorKind::Sql);
  EXPECT_EQ(*mod_rows::load_mod_storage(world(), "m"), *got);
  EXPECT_FALSE(world().connection().in_transaction());
}

// Maps made here have scale 4 and origin (-100, 7). The samples replace what `create` made, so the
// caller has to pass side * side values.
detgen::map::Map map_of(std::uint32_t side, std::vector<float> samples) {
  auto m = detgen::map::Map::create(side, 4, -100, 7);
  EXPECT_TRUE(m);
  m->samples = std::move(samples);
  return *m;
}

// Bit patterns are compared because float equality would fail on a NaN that came back intact and
// would accept a -0.0 that came back as 0.0.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

TEST_F(ModRows, MapRoundTripsBitForBit) {
  // Both NaNs carry payload bits, and the second is negative with its quiet bit clear, so a
  // conversion that settles on one standard NaN would be noticed.
  const float quiet_nan = std::bit_cast<float>(0x7FC00001u);
  const float odd_nan = std::bit_cast<float>(0xFFA12345u);
  const auto m = map_of(3, {0.0f, -0.0f, 1.5f, quiet_nan, odd_nan, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(), -3e38f, 42.0f});
  ASSERT_TRUE(mod_rows::save_map(world(), "m", "height", m));
  auto all = mod_rows::all_maps(world());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& got = (*all)[0];
  EXPECT_EQ(got.mod_id, "m");
  EXPECT_EQ(got.name, "height");
  EXPECT_EQ(got.map.side, 3u);
  EXPECT_EQ(got.map.scale, 4u);
  EXPECT_EQ(got.map.origin_x, -100);
  EXPECT_EQ(got.map.origin_z, 7);
  EXPECT_EQ(bits_of(got.map.samples), bits_of(m.samples));
}

// Collects log lines, uncoloured, while it lives.
struct Captured {
  // `this` goes to the logger as a raw pointer, so the object must stay where it is until the
  // destructor clears the sink. The options installed here remain in force afterwards.
  Captured() {
    log::Options plain;
    plain.colour = false;
    log::install(plain);
    log::set_sink(&Captured::sink, this);
  }
  ~Captured() { log::set_sink(nullptr, nullptr); }
  std::vector<std::string> lines;
  static void sink(std::string_view line, void* self) {
    static_cast<Captured*>(self)->lines.emplace_back(line);
  }
};

TEST_F(ModRows, BadMapsAreSkippedWithTheirWarning) {
  ASSERT_TRUE(mod_rows::save_map(world(), "m", "good", map_of(2, {1, 2, 3, 4})));
  auto frame = compress(from_hex("00 00 80 3f 00 00 80 3f"));  // two samples
  ASSERT_TRUE(frame);
  struct Bad {
    const char* name;
    std::int64_t side, scale, origin_x;
    std::vector<std::uint8_t> samples;
    const char* warning;
  };
  // 1 << 40 and 1 << 33 both become 0 when cut to 32 bits, so the range has to be checked before
  // narrowing; the origin would otherwise pass as valid. The frame's two samples are wrong for a
  // side of 1 as well, yet just the last row is reported for its length, since the shape is judged
  // first.
  const Bad bad[] = {
      {"origin_too_far", 1, 1, std::int64_t{1} << 40, *frame, "skipping a map whose shape will not fit"},
      {"side_too_wide", std::int64_t{1} << 33, 1, 0, *frame, "skipping a map whose shape will not fit"},
      {"side_0", 0, 1, 0, *frame, "skipping a map with an impossible shape"},
      {"side_1025", 1025, 1, 0, *frame, "skipping a map with an impossible shape"},
      {"scale_0", 1, 0, 0, *frame, "skipping a map with an impossible shape"},
      {"not_zstd", 1, 1, 0, from_hex("01 02 03 04"), "skipping a map that will not decompress"},
      {"wrong_length", 1, 1, 0, *frame, "skipping a map of the wrong length"},
  };
  for (const auto& b : bad) {
    auto stmt = world().connection().prepare("INSERT INTO mod_maps VALUES ('m', ?1, ?2, ?3, ?4, 0, ?5)");
    ASSERT_TRUE(stmt->bind_text(1, b.name) && stmt->bind_i64(2, b.side) && stmt->bind_i64(3, b.scale) &&
                stmt->bind_i64(4, b.origin_x) && stmt->bind_blob(5, b.samples) && stmt->run());
  }
  Captured log;
  auto all = mod_rows::all_maps(world());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, "good");
  ASSERT_EQ(log.lines.size(), std::size(bad));
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    const std::string fields = std::string("mod_id=\"m\" name=\"") + b.name + "\"";
    bool found = false;
    for (const auto& line : log.lines) {
      found |= line.find(b.warning) != std::string::npos && line.find(fields) != std::string::npos &&
               line.find("WARN") != std::string::npos;
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(ModRows, MapTooLargeToDecompressIsSkipped) {
  // A frame of 4 MiB + 1 KiB + 4 bytes: over the bound even though it is well formed.
  std::vector<std::uint8_t> raw(4'195'332, 0);
  auto frame = compress(raw);
  ASSERT_TRUE(frame);
  // A side of 1024 needs 1024 * 1024 * 4 = 4,194,304 bytes, 1,028 fewer than the frame holds. The
  // warning expected is the one for decompression, not for length, so the bound takes effect
  // before the sizes are compared.
  auto stmt = world().connection().prepare("INSERT INTO mod_maps VALUES ('m', 'huge', 1024, 1, 0, 0, ?1)");
  ASSERT_TRUE(stmt->bind_blob(1, *frame) && stmt->run());
  Captured log;
  auto all = mod_rows::all_maps(world());
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("skipping a map that will not decompress"), std::string::npos);
}

plan::Plan sample_plan() {
  plan::Plan p;
  p.w = 2;
  p.h = 1;
  p.d = 3;
  p.palette = {"m:stone", "m:glass"};
  // Two entries share the number 5 but differ in their second number, and their masks 0x1FF (bits
  // 0 to 8) and 0x3E00 (bits 9 to 13) do not overlap.
  p.cells = {{0, 0, 0x7FFFFFF}, {5, 0, 0x1FF}, {5, 1, 0x3E00}};
  return p;
}

TEST_F(ModRows, PlansRoundTripReplaceAndDelete) {
  ASSERT_TRUE(mod_rows::save_plan(world(), "m", "house", sample_plan()));
  EXPECT_EQ(*mod_rows::load_plan(world(), "m", "house"), sample_plan());
  EXPECT_EQ(*mod_rows::load_plan(world(), "other", "house"), std::nullopt);

  plan::Plan smaller = sample_plan();
  smaller.cells.pop_back();
  ASSERT_TRUE(mod_rows::save_plan(world(), "m", "house", smaller));
  EXPECT_EQ(*mod_rows::load_plan(world(), "m", "house"), smaller);

  ASSERT_TRUE(mod_rows::save_plan(world(), "m", "barn", smaller));
  // Names come back sorted, not in the order of saving: "barn" was saved last.
  EXPECT_EQ(*mod_rows::plan_names(world(), "m"), (std::vector<std::string>{"barn", "house"}));
  EXPECT_EQ(mod_rows::delete_plan(world(), "m", "barn"), true);
  EXPECT_EQ(mod_rows::delete_plan(world(), "m", "never_saved"), false);
  EXPECT_EQ(*mod_rows::plan_names(world(), "m"), (std::vector<std::string>{"house"}));
}

TEST_F(ModRows, DamagedPlansReadAsAbsent) {
  // The first two are well-formed frames with bad content. One gives the size 2, 1, 3, a palette
  // of two and a name of seven bytes, then ends; the other has a one-byte name, ff, that is not
  // UTF-8. The third holds 1 MiB + 64 KiB + 1 bytes.
  auto truncated_record = compress(from_hex("02 01 03 02 07"));
  auto bad_utf8 = compress(from_hex("01 01 01 01 01 ff 00"));
  auto over_bound = compress(std::vector<std::uint8_t>(1'114'113, 1));
  ASSERT_TRUE(truncated_record && bad_utf8 && over_bound);
  const std::pair<const char*, std::vector<std::uint8_t>> rows[] = {
      {"not_zstd", from_hex("de ad be ef")},
      {"truncated_record", *truncated_record},
      {"bad_utf8", *bad_utf8},
      {"over_bound", *over_bound},
  };
  for (const auto& [name, data] : rows) {
    auto stmt = world().connection().prepare("INSERT INTO mod_plans VALUES ('m', ?1, ?2)");
    ASSERT_TRUE(stmt->bind_text(1, name) && stmt->bind_blob(2, data) && stmt->run());
  }
  for (const auto& [name, data] : rows) {
    SCOPED_TRACE(name);
    auto got = mod_rows::load_plan(world(), "m", name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
  }
  // Loading does not remove the damaged rows: their names are still listed.
  EXPECT_EQ(mod_rows::plan_names(world(), "m")->size(), std::size(rows));
}

}  // namespace
}  // namespace ostrel_core::persist
