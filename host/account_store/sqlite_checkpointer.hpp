#pragma once
// Copies the write-ahead log back into the database file mostly away from the writer thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/account_store/sqlite_database.hpp"

namespace host::store::sqlite {

// SQLite's automatic checkpoint copies the whole log in the committing thread, stopping every
// commit behind it for the copy and the database file's fsync. Here a thread with a connection
// of its own copies the bulk beside the writer's commits; the writer then copies the few frames
// committed meanwhile, which lets its next commit start the log afresh, so the log stays short.
class Checkpointer {
 public:
  // The bulk copy starts once the log holds `start_frames`; at four times that (the thread far
  // behind) the writer copies the log itself.
  // A read-only store's checkpointer (`mode`) has nothing to copy: it makes no commit.
  Checkpointer(const std::string& path, std::chrono::milliseconds busy_timeout, int start_frames,
               OpenMode mode = OpenMode::create);
  // Stops the thread once a copy in progress is done.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // On the writer thread, after a commit: the frames now in the log.
  void log_grew(Database& writer, int frames);
  // On the writer thread, between batches: finishes a checkpoint whose bulk copy is done; false
  // when there was none to finish.
  bool finish(Database& writer);

 private:
  void loop();

  const int start_frames_;
  Database db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::atomic<bool> copying_{false};
  std::atomic<bool> copied_{false};
  std::thread thread_;  // started at the end of the constructor, after everything it uses
};

}  // namespace host::store::sqlite
