#pragma once
// The world's write-ahead log copied into the database file on a thread of its own, so that no
// commit of the simulation thread waits for it: a passive checkpoint through a second connection
// every so often. It never blocks the world's writer and skips its turn while the world's files
// refuse writes (a checkpoint writes the mapped -shm, which would end the process).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel_server::world {

class Checkpointer {
 public:
  // The thread starts at once; none when the system refuses it (the writer's own checkpoints
  // then keep the log bounded, as before).
  static std::unique_ptr<Checkpointer> start(std::filesystem::path db, std::chrono::milliseconds every);
  // No turn runs while the answer is held: a change of the files' writability made meanwhile is
  // seen by the next turn's check. (A turn already past its check writes the mapped -shm when its
  // checkpoint ends; files made to refuse writes in that window end the process with SIGBUS.)
  [[nodiscard]] std::unique_lock<std::mutex> hold();
  // Stops the thread after the checkpoint it is in, if any.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  Checkpointer(std::filesystem::path db, std::chrono::milliseconds every);
  void body();

  const std::filesystem::path db_;
  const std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::mutex turn_;        // held through each turn's check and checkpoint
  std::thread thread_;
};

}  // namespace ostrel_server::world
