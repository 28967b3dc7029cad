#include "persist/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>
#include <string_view>
#include <utility>

#include "persist/writable.hpp"

namespace ostrel_core::persist::sqlite {

// The read a connection runs after each write transaction (see WriteGuard), prepared once; and
// the state of its held reads.
struct ReadMark {
  sqlite3_stmt* stmt = nullptr;
  int holds = 0;         // hold_reads() not yet released
  bool holding = false;  // a read transaction of the holds is open
};

namespace {

SqliteError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return SqliteError(rc, sqlite3_errstr(rc));
  return SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Every statement runs between these two (see writable.hpp for why). SQLite writes the
// write-ahead log's index (-shm), which it keeps mapped, when a write transaction starts and when
// a transaction after a commit takes its read mark. A write to a mapped page of a file that has
// come to refuse writes is no error SQLite sees: the kernel ends the process with SIGBUS.
//   before  a statement that may write, on a connection not already writing: refused unless the
//           files take writes (one check per write transaction)
//   after   a statement that ended a write transaction (a commit, a write outside one): the new
//           read mark taken at once, so that reads until the next write touch no page of the index
struct WriteGuard {
  bool writes = false;  // the statement may end a write transaction

  static std::expected<WriteGuard, SqliteError> before(sqlite3* db, sqlite3_stmt* stmt) {
    const bool writing = sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE;
    if (writing) return WriteGuard{true};
    if (sqlite3_stmt_readonly(stmt) != 0) return WriteGuard{false};
    const char* file = sqlite3_db_filename(db, "main");
    // In memory, temporary, or opened read-only: SQLite refuses or needs no index.
    if (file == nullptr || *file == '\0' || sqlite3_db_readonly(db, "main") != 0) return WriteGuard{false};
    if (auto writable = check_writable(file); !writable) {
      return std::unexpected(SqliteError(SQLITE_READONLY, writable.error().message()));
    }
    return WriteGuard{true};
  }

  void after(sqlite3* db, ReadMark* mark) const {
    if (!writes || mark == nullptr || sqlite3_get_autocommit(db) == 0) return;
    // Any read of the database file begins a read transaction; its failure changes nothing.
    constexpr std::string_view kRead = "SELECT 1 FROM sqlite_schema LIMIT 1";
    if (mark->stmt == nullptr &&
        sqlite3_prepare_v3(db, kRead.data(), static_cast<int>(kRead.size()), SQLITE_PREPARE_PERSISTENT,
                           &mark->stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(mark->stmt);
      mark->stmt = nullptr;
      return;
    }
    (void)sqlite3_step(mark->stmt);
    sqlite3_reset(mark->stmt);
  }
};

// Ends the held reads' transaction, if open. It never wrote: COMMIT only lets go of its lock.
void end_held(sqlite3* db, ReadMark* mark) {
  if (mark == nullptr || !mark->holding) return;
  mark->holding = false;
  if (sqlite3_get_autocommit(db) != 0) return;  // SQLite ended it already
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Before a statement's first step: a statement that may write ends the held reads' transaction;
// a read outside any transaction while reads are held begins one. Failing to begin it changes
// nothing but the cost.
void follow_holds(sqlite3* db, sqlite3_stmt* stmt, ReadMark* mark, bool may_begin) {
  if (mark == nullptr) return;
  if (mark->holding && sqlite3_get_autocommit(db) != 0) mark->holding = false;  // SQLite ended it
  const bool reads = sqlite3_stmt_readonly(stmt) != 0;
  if (mark->holding && !reads) {
    end_held(db, mark);
  } else if (may_begin && !mark->holding && mark->holds > 0 && reads && sqlite3_get_autocommit(db) != 0) {
    mark->holding = sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
}

}  // namespace

Result<Connection> Connection::open_with(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

std::string SqliteError::message() const { return fmt::format("{} (code {})", text_, code_); }

// --- Statement ---------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_),
      db_(other.db_),
      mark_(other.mark_),
      owned_(other.owned_),
      joins_held_(other.joins_held_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    db_ = other.db_;
    mark_ = other.mark_;
    owned_ = other.owned_;
    joins_held_ = other.joins_held_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

SqliteError Statement::last_error(int rc) const { return error_of(db_, rc); }

Result<void> Statement::bind_i64(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> v) {
  // A zero-length blob must still bind as a blob, not NULL: give SQLite a valid pointer.
  static constexpr std::uint8_t kEmpty = 0;
  const void* p = v.empty() ? &kEmpty : v.data();
  int rc = sqlite3_bind_blob64(stmt_, index, p, v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<bool> Statement::step() {
  // Checked at its first step only: a statement that returned a row is already under way.
  std::optional<WriteGuard> guard;
  if (sqlite3_stmt_busy(stmt_) == 0) {
    follow_holds(db_, stmt_, mark_, joins_held_);
    auto g = WriteGuard::before(db_, stmt_);
    if (!g) return std::unexpected(std::move(g.error()));
    guard = *g;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (guard) guard->after(db_, mark_);
    return false;
  }
  SqliteError err = last_error(rc);
  sqlite3_reset(stmt_);
  if (guard) guard->after(db_, mark_);
  return std::unexpected(std::move(err));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::column_i64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

std::string_view Statement::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

// --- Connection --------------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), mark_(std::make_unique<ReadMark>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), mark_(std::move(other.mark_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    mark_ = std::move(other.mark_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (mark_) sqlite3_finalize(std::exchange(mark_->stmt, nullptr));
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  // A URI, so that "readonly_shm" applies; '%', '?' and '#' in the path are escaped.
  std::string uri = "file:";
  for (char c : path.string()) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  // A write-ahead log is read through its -shm index, opened read-only. Without an index there
  // is no log to read unless a -wal was left behind: then the file alone is the database, and
  // "immutable" reads it without creating the -wal and -shm a reader would otherwise leave.
  std::error_code ignored;
  const auto with_suffix = [&](const char* suffix) {
    return std::filesystem::exists(std::filesystem::path(path.string() + suffix), ignored);
  };
  if (with_suffix("-shm")) {
    uri += "?mode=ro&readonly_shm=1";
  } else if (with_suffix("-wal")) {
    uri += "?mode=ro";  // a log without its index: read it, at the cost of a new -shm
  } else {
    uri += "?mode=ro&immutable=1";
  }
  return open_with(uri, SQLITE_OPEN_READONLY);
}

Result<void> Connection::exec(std::string_view sql) {
  // Transaction control (which SQLite counts as reading) among them: never inside held reads.
  end_held(db_, mark_.get());
  // Statement by statement, each through the write guard of step().
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(error_of(db_, rc));
    }
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (raw == nullptr) continue;  // white space or a comment
    Statement stmt(raw, db_, mark_.get(), true);
    stmt.joins_held_ = false;
    if (auto r = stmt.run(); !r) return r;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(stmt, db_, mark_.get(), true);
}

Result<Statement> Connection::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(error_of(db_, rc));
    }
    it = cache_.emplace(std::string(sql), stmt).first;
  }
  return Statement(it->second, db_, mark_.get(), false);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0 && !(mark_ && mark_->holding);
}

void Connection::hold_reads() {
  if (mark_) ++mark_->holds;
}

void Connection::release_reads() {
  if (!mark_ || mark_->holds == 0) return;
  if (--mark_->holds == 0) end_held(db_, mark_.get());
}

Result<void> Connection::begin() { return control("BEGIN DEFERRED"); }

Result<void> Connection::commit() { return control("COMMIT"); }

// As exec() runs it, from the cache: the text is parsed once per connection.
Result<void> Connection::control(std::string_view sql) {
  end_held(db_, mark_.get());
  auto stmt = cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->joins_held_ = false;
  return stmt->run();
}

void Connection::rollback() {
  // Safe to ignore a failure: SQLite rolls back on its own when it cannot keep the transaction,
  // and the caller is already reporting the error that brought it here.
  if (in_transaction()) (void)exec("ROLLBACK");
}

}  // namespace ostrel_core::persist::sqlite
