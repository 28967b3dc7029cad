#pragma once
// A disk whose writes stall when a test says so: an SQLite VFS over the system's own, made the
// process's default VFS while a StalledDisk lives (so every connection opened meanwhile goes
// through it). It passes everything through until stall(); from then on every write and sync of
// a database file, its journal or its log waits until release(), as a write to a disk that stopped
// answering would (reads go on: pages in the system's cache need no disk). One at a time.

#include <chrono>
#include <cstddef>
#include <memory>

namespace ostrel_server::test {

class StalledDisk {
 public:
  StalledDisk();
  ~StalledDisk();
  StalledDisk(const StalledDisk&) = delete;
  StalledDisk& operator=(const StalledDisk&) = delete;

  // Writes and syncs from now on wait.
  void stall();
  // Those waiting go on, and later ones pass.
  void release();
  // Waits until a write (or sync) is held by the stall; false when none is within `limit`.
  bool wait_for_held(std::chrono::milliseconds limit);
  // Writes and syncs held now.
  std::size_t held() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ostrel_server::test
