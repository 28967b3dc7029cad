/*
 * Takes and releases the per-world file lock through one owned descriptor. take() creates the
 * directory, opens the file and tries the lock once, and the returned object keeps the descriptor
 * open; closing it releases the lock. A descriptor of -1 means nothing is held.
 */
#include "start/world_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/error.hpp"

namespace ostrel_server::handle {

namespace fs = std::filesystem;

// The source is left at -1, so its destructor cannot close the descriptor that moved here.
WorldLock::WorldLock(WorldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorldLock& WorldLock::operator=(WorldLock&& other) noexcept {
  if (this != &other) {
    // Releases the lock held so far before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WorldLock::~WorldLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<WorldLock, WorldLockError> WorldLock::take(const fs::path& world_path) {
  if (!world_path.empty()) {
    std::error_code ec;
    fs::create_directories(world_path, ec);
    if (ec) {
      return std::unexpected(WorldLockError{
          false, fmt::format("could not create the world directory `{}`: {}", world_path.string(),
                             ostrel_core::IoError::from_code(ec).message())});
    }
  }
  const fs::path file = world_path / kWorldLockFile;
  WorldLock lock;
  // O_CLOEXEC keeps programs started by exec from inheriting the descriptor, which would hold the
  // lock after this object is gone.
  lock.fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock.fd_ < 0) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(WorldLockError{false, fmt::format("could not open `{}`: {}", file.string(),
                                                             ostrel_core::IoError::from_code(ec).message())});
  }
  int r = 0;
  do {
    // Only an interrupting signal causes a retry.
    r = ::flock(lock.fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // On this and the later failure, the local lock's destructor closes the file.
    if (errno == EWOULDBLOCK) return std::unexpected(WorldLockError{true, {}});
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(WorldLockError{false, fmt::format("could not lock `{}`: {}", file.string(),
                                                             ostrel_core::IoError::from_code(ec).message())});
  }
  return lock;
}

}  // namespace ostrel_server::handle
