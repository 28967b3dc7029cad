#pragma once
// Whether a world's files can take writes, and closing without a checkpoint when they cannot.
//
// SQLite keeps the write-ahead log's index (the "-shm" file) mapped into memory and writes it in
// place: when a write transaction starts, when a reader takes a new read mark, when it
// checkpoints, and when the last connection closes (which checkpoints). A write to a mapped page
// of a file that refuses writes (made immutable, a read-only remount) is not an error SQLite can
// see: the kernel ends the process with SIGBUS. So every statement that may start a write asks
// first (sqlite.cpp, which also takes the new read mark right after each write transaction), and
// a close after refused writes leaves the log for the next open instead of checkpointing it.
// Files that come to refuse writes between the check and the write (within one transaction or
// checkpoint) still end the process: only an index kept out of a shared file mapping would not.

#include <expected>
#include <filesystem>

#include "base/error.hpp"

namespace ostrel_core::persist::sqlite {
class Connection;
}

namespace ostrel_core::persist {

// The database file `db` and, when they exist, its "-wal" and "-shm" can be written now; the
// refusal names the file and the system's reason.
std::expected<void, IoError> check_writable(const std::filesystem::path& db);

// The last close of `connection` leaves the write-ahead log as it is (the next open recovers it)
// instead of checkpointing it.
void keep_log_at_close(sqlite::Connection& connection);

}  // namespace ostrel_core::persist
