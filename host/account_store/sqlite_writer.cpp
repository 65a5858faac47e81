#include "host/account_store/sqlite_writer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <pthread.h>

#include "host/errors.hpp"

namespace host::store::sqlite {
namespace {

// The error a caller sees: whose operation failed, which, and why.
std::exception_ptr failure(std::string_view store, const Job& job, const std::exception_ptr& cause,
                           std::string_view context = {}) {
  std::string text = std::string(store) + ": " + std::string(job.operation()) + " failed: ";
  if (!context.empty()) {
    text += std::string(context) + ": ";
  }
  return std::make_exception_ptr(std::runtime_error(text + message_of(cause)));
}

}  // namespace

// Prepared once: every batch runs them, and parsing their text each time cost as much as a
// credit's own INSERT.
Writer::Control::Control(Database& db)
    : begin_write(db, "BEGIN IMMEDIATE"),
      begin_read(db, "BEGIN DEFERRED"),
      commit(db, "COMMIT"),
      rollback(db, "ROLLBACK"),
      savepoint(db, "SAVEPOINT job"),
      rollback_to_savepoint(db, "ROLLBACK TO SAVEPOINT job"),
      release_savepoint(db, "RELEASE SAVEPOINT job") {}

Writer::Writer(Database& db, std::size_t max_batch, std::function<void()> after_batch,
               WriterName name,
               std::function<void(std::size_t, std::chrono::steady_clock::duration)> on_commit)
    : db_(db),
      max_batch_(std::max<std::size_t>(max_batch, 1)),
      after_batch_(std::move(after_batch)),
      name_(std::move(name)),
      on_commit_(std::move(on_commit)),
      control_(db),
      thread_([this] {
        // Named for top and perf.
        pthread_setname_np(pthread_self(), name_.thread.c_str());
        loop();
      }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Writer::submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job->complete(failure(name_.store, *job,
                          std::make_exception_ptr(std::runtime_error("the store is closed"))));
    return;
  }
  queue_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
}

void Writer::loop() {
  for (;;) {
    // A batch lives for one round only: its jobs hold work on their callers' executors.
    const Batch batch = next_batch();
    if (batch.empty()) {
      return;
    }
    std::vector<Job*> writes;
    std::vector<Job*> reads;
    for (const auto& job : batch) {
      (job->kind() == Job::Kind::write ? writes : reads).push_back(job.get());
    }
    if (!writes.empty()) {
      run_writes(writes);
    }
    if (!reads.empty()) {
      run_reads(reads);
    }
    if (after_batch_) {
      try {
        after_batch_();
      } catch (...) {
        // Housekeeping only: a failing disk fails the next batch too, which reports it.
      }
    }
  }
}

Writer::Batch Writer::next_batch() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
  Batch batch;
  while (!queue_.empty() && batch.size() < max_batch_) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

void Writer::run_writes(std::span<Job* const> jobs) {
  std::vector<std::exception_ptr> errors(jobs.size());
  const auto began = std::chrono::steady_clock::now();
  // The jobs that changed a row: a write job that found nothing to do (a claim of an empty
  // outbox) commits a transaction that writes nothing to disk.
  std::size_t wrote = 0;
  try {
    control_.begin_write.execute();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const auto changes = db_.total_changes();
      errors[i] = run_in_savepoint(*jobs[i]);
      if (!errors[i] && db_.total_changes() != changes) {
        ++wrote;
      }
    }
    control_.commit.execute();
  } catch (...) {
    // BEGIN, a savepoint step or COMMIT failed: nothing of the batch stays, so every job fails.
    const auto cause = std::current_exception();
    rollback();
    for (Job* job : jobs) {
      job->complete(failure(name_.store, *job, cause, "transaction not committed"));
    }
    return;
  }
  if (on_commit_ && wrote > 0) {
    on_commit_(wrote, std::chrono::steady_clock::now() - began);
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i]->complete(std::move(errors[i]));
  }
}

std::exception_ptr Writer::run_in_savepoint(Job& job) {
  control_.savepoint.execute();
  try {
    job.run();
  } catch (...) {
    const auto cause = std::current_exception();
    if (!db_.in_transaction()) {
      // SQLite rolled back the whole transaction by itself (as after an I/O error or a full disk):
      // the jobs before this one lost their work too, so the batch fails as a whole.
      throw std::runtime_error(std::string(job.operation()) + " failed: " + message_of(cause));
    }
    control_.rollback_to_savepoint.execute();
    control_.release_savepoint.execute();
    return failure(name_.store, job, cause);
  }
  control_.release_savepoint.execute();
  return nullptr;
}

void Writer::run_reads(std::span<Job* const> jobs) {
  // One read transaction: each job sees one consistent snapshot of the committed data.
  std::exception_ptr begin_error;
  try {
    control_.begin_read.execute();
  } catch (...) {
    begin_error = std::current_exception();
  }
  for (Job* job : jobs) {
    if (begin_error) {
      job->complete(failure(name_.store, *job, begin_error));
      continue;
    }
    std::exception_ptr error;
    try {
      job->run();
    } catch (...) {
      error = failure(name_.store, *job, std::current_exception());
    }
    job->complete(std::move(error));
  }
  if (!begin_error) {
    rollback();  // nothing was written; ending the read transaction cannot lose anything
  }
}

void Writer::rollback() {
  if (!db_.in_transaction()) {
    return;
  }
  try {
    control_.rollback.execute();
  } catch (...) {
    // The connection is unusable if even ROLLBACK fails; the next BEGIN reports it to its jobs.
  }
}

}  // namespace host::store::sqlite
