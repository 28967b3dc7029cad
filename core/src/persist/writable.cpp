/*
 * Probes a world's database files for write access, and sets the SQLite connection option that
 * skips the checkpoint on close.
 */
#include "persist/writable.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "persist/sqlite.hpp"

namespace ostrel_core::persist {

std::expected<void, IoError> check_writable(const std::filesystem::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = db;
    file += suffix;
    if (::access(file.c_str(), W_OK) == 0) continue;
    // Saved at once, because building the message below may change errno.
    const int err = errno;
    if (err == ENOENT && *suffix != '\0') continue;  // no log, or no index, yet
    return std::unexpected(
        IoError(fmt::format("`{}` cannot be written: {}", file.string(), IoError::from_errno(err).message()),
                std::error_code(err, std::generic_category())));
  }
  return {};
}

// Has to be called while the connection is still open; a null handle is skipped.
void keep_log_at_close(sqlite::Connection& connection) {
  if (sqlite3* handle = connection.handle())
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

}  // namespace ostrel_core::persist
