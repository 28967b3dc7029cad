#pragma once
// World files made to refuse writes, for the tests of what the server does then: the immutable
// flag, which needs a user and a file system that can set it (root on ext4, say).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace ostrel_server::test {

// Sets or clears the immutable flag; false when this file system or this user cannot.
inline bool set_immutable(const std::filesystem::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Whether the flag can be set on a file in `dir` (a probe file, removed again).
inline bool immutable_flag_works(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / "immutable-probe";
  std::ofstream(probe) << "x";
  const bool can = set_immutable(probe, true);
  set_immutable(probe, false);
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return can;
}

// The database file of a world directory and its -wal and -shm, those that exist.
inline std::vector<std::filesystem::path> world_db_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const char* name : {"world.sqlite", "world.sqlite-wal", "world.sqlite-shm"}) {
    std::error_code ignored;
    if (std::filesystem::exists(dir / name, ignored)) out.push_back(dir / name);
  }
  return out;
}

// Every file of world_db_files given the flag, or cleared of it; true when each took it.
inline bool set_world_immutable(const std::filesystem::path& dir, bool on) {
  bool ok = true;
  for (const auto& f : world_db_files(dir)) ok = set_immutable(f, on) && ok;
  return ok;
}

}  // namespace ostrel_server::test
