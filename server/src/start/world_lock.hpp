#pragma once
// One server per world: an exclusive advisory lock (flock, never waited for) on "world.lock" in
// the world directory, which is the working directory when the world path is empty. The file
// and its directory are created when missing; the file is never deleted. The lock lasts as long
// as its WorldLock, and the kernel drops it when the process dies, so a crash leaves no stale
// lock behind. SQLite's own locking is untouched: a running world can still be read by others.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel_server::handle {

inline constexpr std::string_view kWorldLockFile = "world.lock";

struct WorldLockError {
  bool in_use = false;  // another open file (another process) holds the lock
  // Otherwise what could not be created, opened or locked, with its path and the system's
  // reason: "could not open `{}`: {} (os error {})".
  std::string text;
};

class WorldLock {
 public:
  WorldLock() = default;  // holds nothing
  WorldLock(WorldLock&& other) noexcept;
  WorldLock& operator=(WorldLock&& other) noexcept;
  WorldLock(const WorldLock&) = delete;
  WorldLock& operator=(const WorldLock&) = delete;
  ~WorldLock();

  // The lock of the world at `world_path`, taken now or refused.
  [[nodiscard]] static std::expected<WorldLock, WorldLockError> take(const std::filesystem::path& world_path);

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace ostrel_server::handle
