#include "host/account_store/sqlite_checkpointer.hpp"

#include <algorithm>

#include <pthread.h>

namespace host::store::sqlite {
namespace {

// Frames few enough for the writer to copy at once.
constexpr int kWriterCopyFrames = 256;
constexpr int kMaxRounds = 8;

}  // namespace

Checkpointer::Checkpointer(const std::string& path, std::chrono::milliseconds busy_timeout,
                           int start_frames, OpenMode mode)
    : start_frames_(std::max(start_frames, 1)), db_(path, mode) {
  db_.set_busy_timeout(busy_timeout);
  // A connection learns that the file is in WAL mode when it first reads it; until then a
  // checkpoint on it does nothing.
  db_.query_text("PRAGMA journal_mode");
  // Started last: if configuring the connection throws, there is no running thread to leave
  // joinable.
  thread_ = std::thread([this] {
    // Named for top and perf.
    pthread_setname_np(pthread_self(), "topup-checkpt");
    loop();
  });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Checkpointer::log_grew(Database& writer, int frames) {
  if (frames >= 4 * start_frames_) {
    writer.checkpoint();
    return;
  }
  if (frames < start_frames_ || copying_.exchange(true)) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    due_ = true;
  }
  wake_.notify_one();
}

bool Checkpointer::finish(Database& writer) {
  if (!copied_.exchange(false)) {
    return false;
  }
  writer.checkpoint();
  copying_ = false;
  return true;
}

void Checkpointer::loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || due_; });
      if (stopping_) {
        return;
      }
      due_ = false;
    }
    try {
      // Again while the commits made during a copy are many: what the writer is left to copy
      // is what stops its commits.
      for (int round = 0; round < kMaxRounds; ++round) {
        const auto copy = db_.checkpoint();
        if (!copy.done || copy.log_frames - copy.copied_frames <= kWriterCopyFrames) {
          break;
        }
      }
    } catch (const std::exception&) {
      // A failing disk fails the writer's next commit too, which reports it to its callers.
    }
    copied_ = true;
  }
}

}  // namespace host::store::sqlite
