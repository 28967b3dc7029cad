// Held reads: the reads of a holding connection share one read transaction, so they see one
// state of the database; its own writes, and transactions begun meanwhile, still work and commit
// at once.
#include "persist/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "support/temp_dir.hpp"

namespace ostrel_core::persist::sqlite {
namespace {

class ReadHolds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Connection::open(dir_ / "world.db");
    ASSERT_TRUE(a) << a.error().message();
    a_.emplace(std::move(*a));
    ASSERT_TRUE(a_->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)"));
    auto b = Connection::open(dir_ / "world.db");
    ASSERT_TRUE(b) << b.error().message();
    b_.emplace(std::move(*b));
  }

  static std::int64_t rows(Connection& c) {
    auto s = c.cached("SELECT count(*) FROM t");
    EXPECT_TRUE(s);
    if (!s) return -1;
    auto row = s->step();
    EXPECT_TRUE(row && *row);
    return s->column_i64(0);
  }
  // A write through a prepared statement, as the stores make them.
  static bool add(Connection& c, std::int64_t v) {
    auto s = c.cached("INSERT INTO t VALUES (?1)");
    return s && s->bind_i64(1, v) && s->run();
  }

  Connection& a() { return *a_; }
  Connection& b() { return *b_; }

 private:
  test::TempDir dir_;
  std::optional<Connection> a_;
  std::optional<Connection> b_;
};

TEST_F(ReadHolds, ReadsWhileHeldSeeOneStateAndTheReleaseLetsGo) {
  // Not held: each read sees the other connection's latest write.
  EXPECT_EQ(rows(a()), 0);
  ASSERT_TRUE(add(b(), 1));
  EXPECT_EQ(rows(a()), 1);

  a().hold_reads();
  a().hold_reads();  // holds nest
  EXPECT_EQ(rows(a()), 1);
  EXPECT_FALSE(a().in_transaction());
  ASSERT_TRUE(add(b(), 2));  // the other connection still writes
  EXPECT_EQ(rows(a()), 1);
  a().release_reads();
  EXPECT_EQ(rows(a()), 1);
  a().release_reads();
  EXPECT_EQ(rows(a()), 2);
  a().release_reads();  // one too many changes nothing
  EXPECT_EQ(rows(a()), 2);
}

TEST_F(ReadHolds, OwnWritesAndTransactionsEndTheHeldReadsFirst) {
  a().hold_reads();
  EXPECT_EQ(rows(a()), 0);
  ASSERT_TRUE(add(b(), 1));
  EXPECT_EQ(rows(a()), 0);
  // A write from the held, older state would be refused; it runs on the latest, committed at once.
  ASSERT_TRUE(add(a(), 2));
  EXPECT_EQ(rows(b()), 2);
  EXPECT_EQ(rows(a()), 2);

  // Transactions begun, committed and rolled back inside the hold.
  ASSERT_TRUE(a().begin());
  EXPECT_TRUE(a().in_transaction());
  ASSERT_TRUE(add(a(), 3));
  ASSERT_TRUE(a().commit());
  EXPECT_EQ(rows(b()), 3);
  EXPECT_EQ(rows(a()), 3);
  ASSERT_TRUE(a().begin());
  ASSERT_TRUE(add(a(), 4));
  a().rollback();
  EXPECT_FALSE(a().in_transaction());
  EXPECT_EQ(rows(a()), 3);
  a().release_reads();
  EXPECT_EQ(rows(b()), 3);
}

}  // namespace
}  // namespace ostrel_core::persist::sqlite
