#pragma once
// The files a start may make in a world: the database with its write-ahead log and shared memory,
// and the certificate with its key. Which of them were absent is noted before the start writes
// anything; a refused start removes those it made, so that a first start refused half-way
// leaves no half-made world behind (only the world's lock file, which stays). A file that was
// there before is never removed.

#include <filesystem>
#include <vector>

namespace ostrel_server::handle {

class NewFiles {
 public:
  // Notes which of the files of `db` ("world.sqlite" and its "-wal" and "-shm") and of
  // `cert_dir` ("server-cert.pem", "server-key.pem") do not exist now; the "-wal" and "-shm" only
  // when the database does not exist either.
  NewFiles(const std::filesystem::path& db, const std::filesystem::path& cert_dir);

  // Removes each noted file that exists now, in the order noted, and logs what it removed (INFO)
  // or could not (WARN). REQUIRES: nothing has them open for writing.
  void remove_made() const;

 private:
  std::vector<std::filesystem::path> absent_;
};

}  // namespace ostrel_server::handle
