#include "start/new_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/log.hpp"
#include "start/handle.hpp"
#include "transport/cert.hpp"

namespace ostrel_server::handle {

namespace fs = std::filesystem;

NewFiles::NewFiles(const fs::path& db, const fs::path& cert_dir) {
  fs::path wal = db;
  wal += "-wal";
  fs::path shm = db;
  shm += "-shm";
  // A file whose state cannot be told (an error other than its absence) is treated as there:
  // never removed.
  const auto absent = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
  };
  // The log and shared memory of a database that was there already hold its committed writes
  // until they are checkpointed: they go only with a database this start made.
  const bool new_db = absent(db);
  for (const fs::path& p : {db, wal, shm}) {
    if (new_db && absent(p)) absent_.push_back(p);
  }
  for (const fs::path& p : {cert_dir / cert::kCertFile, cert_dir / cert::kKeyFile}) {
    if (absent(p)) absent_.push_back(p);
  }
}

void NewFiles::remove_made() const {
  std::vector<std::string> removed;
  for (const fs::path& p : absent_) {
    std::error_code ec;
    if (fs::remove(p, ec)) {
      removed.push_back(p.string());
    } else if (ec) {
      OSTREL_WARN(kTarget, fmt::format("could not remove `{}`, which the refused start made: {}", p.string(),
                                       ostrel_core::IoError::from_code(ec).message()));
    }
  }
  if (!removed.empty()) {
    OSTREL_INFO(kTarget, fmt::format("the refused start removed what it made: {}", fmt::join(removed, ", ")));
  }
}

}  // namespace ostrel_server::handle
