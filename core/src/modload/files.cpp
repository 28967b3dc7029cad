/*
 * Reads whole files into memory and decides whether a path stays inside a directory. The two
 * readers share one pattern: size the buffer from fstat, read until end of file or one byte past
 * the limit, then trim. read_file hands the extra byte to its caller, while read_mod_file turns it
 * into an error. The path checks build on each other: is_regular_file_within calls resolve_within,
 * which makes the path canonical and passes it to lies_within.
 */
#include "modload/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace ostrel_core::modload::files {

namespace fs = std::filesystem;

// `limit` + 1 must not overflow, which is why the default stops one short of the vector's maximum.
std::expected<std::vector<std::uint8_t>, IoError> read_file(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::vector<std::uint8_t> out;
  struct stat st {};
  // The size is only a hint here: if fstat fails or reports 0, the loop allocates its own buffer.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // The spare byte leaves room for the read that finds the end: a 100-byte file gets 101 bytes,
    // and the second read returns 0 without growing the buffer.
    out.resize(std::min(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  std::size_t used = 0;
  // While used <= limit, the cap of limit + 1 is above `used`, so growing always makes room. A
  // read of zero length would return 0 and pass for the end of the file.
  while (used <= limit) {
    // Grow in steps; the file may be longer or shorter than fstat said.
    if (out.size() == used) out.resize(std::min(limit + 1, std::max<std::size_t>(used * 2, 65536)));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      IoError err = IoError::from_errno(errno);
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

std::expected<std::vector<std::uint8_t>, IoError> read_mod_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // The argument is built before the body runs, so errno is read before the descriptor is closed.
  const auto fail = [&](IoError err) {
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  struct stat st {};
  // Checks the open descriptor, not the name, so the file examined is the one that gets read even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno));
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return fail(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(IoError("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxModFileBytes) {
    return fail(IoError(fmt::format("{} bytes, over the {} bytes a mod file may hold",
                                    static_cast<std::uint64_t>(st.st_size), kMaxModFileBytes)));
  }
  // At least one byte even for an empty file, so doubling `used` later always enlarges the buffer.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  while (used <= kMaxModFileBytes) {
    // A file that grew since fstat is read on, but no further than one byte past the limit.
    if (used == out.size()) out.resize(std::min(kMaxModFileBytes + 1, used * 2));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::from_errno(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used > kMaxModFileBytes) {
    return std::unexpected(
        IoError(fmt::format("more than the {} bytes a mod file may hold", kMaxModFileBytes)));
  }
  out.resize(used);
  return out;
}

bool lies_within(const fs::path& root, const fs::path& p) {
  auto q = p.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++q) {
    // A path such as "/mods/tour/" ends in an empty component, which has no counterpart in `p`.
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    // Whole components are compared, so "/mods/tour2" is not inside "/mods/tour". A `p` shorter
    // than the root fails as well.
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

std::optional<fs::path> resolve_within(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  // canonical needs the path to exist, so a missing file or a dangling link gives no result.
  fs::path c = fs::canonical(p, ec);
  if (ec || !lies_within(root, c)) return std::nullopt;
  return c;
}

bool is_regular_file_within(const fs::path& dir, const fs::path& name) {
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return false;
  auto file = resolve_within(root, dir / name);
  return file && fs::is_regular_file(*file, ec);
}

}  // namespace ostrel_core::modload::files
