/*
 * Wraps the default SQLite VFS in one that forwards its calls, with a gate before write, truncate
 * and sync. SQLite hands each callback only a VFS or a file pointer: pAppData leads from the VFS
 * to the shared State, and open_file stores the same State in each file so that the gate can find
 * it. The test's thread flips the stalled flag while database threads wait on the condition
 * variable, all under one mutex.
 */
#include "support/stalled_disk.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace ostrel_server::test {

// Lives on the heap at a fixed address, because SQLite keeps the pointer to vfs and open files
// keep a pointer to the State.
struct StalledDisk::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  std::mutex mu;
  // Signals both ways: a writer announces that it is held, and release() announces that the stall
  // is over.
  std::condition_variable changed;
  bool stalled = false;  // guarded by mu
  std::size_t held = 0;  // guarded by mu

  // A write or a sync: waits while the disk is stalled.
  void gate() {
    std::unique_lock lock(mu);
    // The lock is dropped on return, before the real write happens, so a write already past the
    // gate is not held by a later stall().
    if (!stalled) return;
    ++held;
    changed.notify_all();
    // Waiting gives up the mutex, so release() and held() can take it. If stall() is called again
    // before a woken writer looks at the flag, that writer goes on waiting and stays counted in
    // held.
    changed.wait(lock, [&] { return !stalled; });
    --held;
  }
};

namespace {

// Our file, with the system's file after it in the same allocation.
struct File {
  // Must stay the first member: SQLite knows the file by this address, and file_of casts it back
  // to File.
  sqlite3_file base;
  sqlite3_file* real;
  StalledDisk::State* disk;
};

File* file_of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return file_of(f)->real; }
const sqlite3_io_methods& methods_of(sqlite3_file* f) { return *real_of(f)->pMethods; }

int close_file(sqlite3_file* f) { return methods_of(f).xClose(real_of(f)); }
int read_file(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return methods_of(f).xRead(real_of(f), buf, n, at);
}
int write_file(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  file_of(f)->disk->gate();
  return methods_of(f).xWrite(real_of(f), buf, n, at);
}
int truncate_file(sqlite3_file* f, sqlite3_int64 size) {
  // Truncating changes the file too, so it is held like a write.
  file_of(f)->disk->gate();
  return methods_of(f).xTruncate(real_of(f), size);
}
int sync_file(sqlite3_file* f, int flags) {
  file_of(f)->disk->gate();
  return methods_of(f).xSync(real_of(f), flags);
}
// Size, locks, file control and shared memory pass without the gate, even during a stall.
int file_size(sqlite3_file* f, sqlite3_int64* size) { return methods_of(f).xFileSize(real_of(f), size); }
int lock_file(sqlite3_file* f, int level) { return methods_of(f).xLock(real_of(f), level); }
int unlock_file(sqlite3_file* f, int level) { return methods_of(f).xUnlock(real_of(f), level); }
int reserved(sqlite3_file* f, int* out) { return methods_of(f).xCheckReservedLock(real_of(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) {
  return methods_of(f).xFileControl(real_of(f), op, arg);
}
int sector_size(sqlite3_file* f) { return methods_of(f).xSectorSize(real_of(f)); }
int device(sqlite3_file* f) { return methods_of(f).xDeviceCharacteristics(real_of(f)); }
int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return methods_of(f).xShmMap(real_of(f), region, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return methods_of(f).xShmLock(real_of(f), offset, n, flags);
}
void shm_barrier(sqlite3_file* f) { methods_of(f).xShmBarrier(real_of(f)); }
int shm_unmap(sqlite3_file* f, int del) { return methods_of(f).xShmUnmap(real_of(f), del); }
int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return methods_of(f).xFetch(real_of(f), at, n, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return methods_of(f).xUnfetch(real_of(f), at, p); }

// The leading 3 is the table's version, which tells SQLite that the shared memory and fetch
// entries are present. The entries are positional and must keep the order of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,         close_file,  read_file, write_file,   truncate_file, sync_file, file_size,
    lock_file, unlock_file, reserved,  file_control, sector_size,   device,    shm_map,
    shm_lock,  shm_barrier, shm_unmap, fetch,        unfetch,
};

StalledDisk::State* state_of(sqlite3_vfs* vfs) { return static_cast<StalledDisk::State*>(vfs->pAppData); }
sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return state_of(vfs)->real; }

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = file_of(f);
  // The real file starts right behind ours, in the space that szOsFile reserves. With three 8-byte
  // pointers in File, that is byte 24 of the allocation.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->disk = state_of(vfs);
  // The real VFS is passed as its own first argument, because its functions may read its own
  // pAppData, which is not our State.
  const int rc = real_vfs(vfs)->xOpen(real_vfs(vfs), name, file->real, flags, out_flags);
  // SQLite calls xClose only on a file whose methods are set.
  file->base.pMethods = file->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}
// Deletes go straight to the real VFS, so removing a journal is not held by a stall.
int delete_file(sqlite3_vfs* vfs, const char* name, int sync) {
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync);
}
int access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int full_path(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void* dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void dl_error(sqlite3_vfs* vfs, int n, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), n, out); }
void (*dl_sym(sqlite3_vfs* vfs, void* h, const char* sym))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), h, sym);
}
void dl_close(sqlite3_vfs* vfs, void* h) { real_vfs(vfs)->xDlClose(real_vfs(vfs), h); }
int randomness(sqlite3_vfs* vfs, int n, char* out) {
  return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out);
}
int sleep_for(sqlite3_vfs* vfs, int us) { return real_vfs(vfs)->xSleep(real_vfs(vfs), us); }
int now(sqlite3_vfs* vfs, double* out) { return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out); }
int last_error(sqlite3_vfs* vfs, int n, char* out) {
  return real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out);
}
int now64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}
int set_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr p) {
  return real_vfs(vfs)->xSetSystemCall(real_vfs(vfs), name, p);
}
sqlite3_syscall_ptr get_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xGetSystemCall(real_vfs(vfs), name);
}
const char* next_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xNextSystemCall(real_vfs(vfs), name);
}

}  // namespace

StalledDisk::StalledDisk() : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Looked up before our VFS is registered as default; afterwards the same call would return ours,
  // which would forward to itself.
  s.real = sqlite3_vfs_find(nullptr);
  // Version 3 brings the system call entries, and version 2 the 64-bit time, which the forwarders
  // call without checking for them.
  if (s.real == nullptr || s.real->iVersion < 3) throw std::runtime_error("no version 3 default VFS");
  s.vfs.iVersion = 3;
  // SQLite allocates this many bytes per file: our header plus whatever the real VFS needs.
  s.vfs.szOsFile = static_cast<int>(sizeof(File)) + s.real->szOsFile;
  s.vfs.mxPathname = s.real->mxPathname;
  s.vfs.zName = "ostrel-stalled-disk";
  s.vfs.pAppData = &s;
  s.vfs.xOpen = open_file;
  s.vfs.xDelete = delete_file;
  s.vfs.xAccess = access;
  s.vfs.xFullPathname = full_path;
  s.vfs.xDlOpen = dl_open;
  s.vfs.xDlError = dl_error;
  s.vfs.xDlSym = dl_sym;
  s.vfs.xDlClose = dl_close;
  s.vfs.xRandomness = randomness;
  s.vfs.xSleep = sleep_for;
  s.vfs.xCurrentTime = now;
  s.vfs.xGetLastError = last_error;
  s.vfs.xCurrentTimeInt64 = now64;
  s.vfs.xSetSystemCall = set_call;
  s.vfs.xGetSystemCall = get_call;
  s.vfs.xNextSystemCall = next_call;
  if (sqlite3_vfs_register(&s.vfs, 1) != SQLITE_OK) throw std::runtime_error("could not register the VFS");
}

StalledDisk::~StalledDisk() {
  // Held writes are let go first, or their threads would wait on a condition variable about to be
  // destroyed. Connections opened through this VFS must be closed by now, as their files point
  // into the State.
  release();
  sqlite3_vfs_unregister(&state_->vfs);
  sqlite3_vfs_register(state_->real, 1);  // the system's is the default again
}

void StalledDisk::stall() {
  std::lock_guard lock(state_->mu);
  state_->stalled = true;
}

void StalledDisk::release() {
  std::lock_guard lock(state_->mu);
  state_->stalled = false;
  state_->changed.notify_all();
}

bool StalledDisk::wait_for_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // The predicate is tested before waiting, so a write held earlier returns true at once.
  return state_->changed.wait_for(lock, limit, [&] { return state_->held > 0; });
}

std::size_t StalledDisk::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

}  // namespace ostrel_server::test
