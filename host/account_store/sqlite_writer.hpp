#pragma once
// The thread that owns the store's SQLite connection and runs every operation in turn.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/account_store/sqlite_database.hpp"

namespace host::store::sqlite {

// One queued operation: the SQL work it runs on the writer thread, and the completion it owes to
// whoever is waiting for it.
class Job {
 public:
  enum class Kind { read, write };

  Job(Kind kind, std::string_view operation) : kind_(kind), operation_(operation) {}
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  Kind kind() const { return kind_; }
  // The store operation's name, for error messages ("credit_payment").
  std::string_view operation() const { return operation_; }

  // Runs the work on the writer thread and keeps its result. Throws what the work throws.
  virtual void run() = 0;
  // Hands the kept result, or `error` when it is set, to the waiting caller. Called exactly once.
  virtual void complete(std::exception_ptr error) noexcept = 0;

 private:
  Kind kind_;
  std::string_view operation_;
};

// Runs jobs on one thread that alone uses `db`. With group commit, every write queued at the moment
// (up to `max_batch`) runs in one transaction, each job inside its own savepoint: a failing job is
// rolled back alone, and every job completes only after the COMMIT that holds it has returned.
// Without it, each write is its own transaction. Reads run after the writes of their batch.
// Who a writer works for: the start of its error texts, and its thread's name (15 characters at
// most), which top and perf show.
struct WriterName {
  std::string store = "account store";
  std::string thread = "topup-store";
};

class Writer {
 public:
  // `after_batch` runs on the thread after each batch's jobs have completed.
  // `on_commit` is told of each write transaction that committed a change, with the count of its
  // jobs that changed a row.
  Writer(Database& db, std::size_t max_batch, std::function<void()> after_batch = {},
         WriterName name = {},
         std::function<void(std::size_t, std::chrono::steady_clock::duration)> on_commit = {});
  // Finishes every queued job, then stops the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void submit(std::unique_ptr<Job> job);

 private:
  using Batch = std::vector<std::unique_ptr<Job>>;

  void loop();
  // Waits for jobs; empty only when stopping with nothing left.
  Batch next_batch();
  void run_writes(std::span<Job* const> jobs);
  void run_reads(std::span<Job* const> jobs);
  // The job's own failure, after its savepoint was rolled back; null when it succeeded.
  std::exception_ptr run_in_savepoint(Job& job);
  void rollback();

  // The transaction and savepoint statements every batch runs.
  struct Control {
    explicit Control(Database& db);
    Statement begin_write, begin_read, commit, rollback, savepoint, rollback_to_savepoint,
        release_savepoint;
  };

  Database& db_;
  const std::size_t max_batch_;
  std::function<void()> after_batch_;
  const WriterName name_;
  std::function<void(std::size_t, std::chrono::steady_clock::duration)> on_commit_;
  Control control_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after everything it uses exists
};

}  // namespace host::store::sqlite
