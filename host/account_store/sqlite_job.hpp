#pragma once
// Awaiting a job on the writer thread: the coroutine suspends, the job runs there, and its result
// or exception resumes the coroutine on the coroutine's own executor.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/account_store/sqlite_writer.hpp"
#include "host/async.hpp"
#include "host/post_back.hpp"

namespace host::store::sqlite {

template <class T>
struct CompletionOf {
  using type = void(std::exception_ptr, T);
};
template <>
struct CompletionOf<void> {
  using type = void(std::exception_ptr);
};
template <class T>
using Completion = typename CompletionOf<T>::type;

// A job whose work returns T, completed through the caller's completion handler.
template <class T>
class OperationJob final : public Job {
 public:
  template <class Handler>
  OperationJob(Kind kind, std::string_view operation, std::function<T()> work, Handler handler)
      : Job(kind, operation),
        work_(std::move(work)),
        // Tracked work keeps the caller's io_context running while the job waits here.
        executor_(tracked(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void run() override {
    if constexpr (std::is_void_v<T>) {
      work_();
    } else {
      result_ = work_();
    }
  }

  void complete(std::exception_ptr error) noexcept override {
    // The job's work on the caller's loop, and its error, go with the completion: a finished job
    // must not keep the loop busy, nor let go of either from this thread after the caller has
    // moved on (an exception's last owner frees it, and the caller may still be reading it).
    if constexpr (std::is_void_v<T>) {
      post_back(std::move(executor_), boost::asio::append(std::move(handler_), std::move(error)));
    } else {
      T value = error ? T{} : std::move(*result_);
      post_back(std::move(executor_),
                boost::asio::append(std::move(handler_), std::move(error), std::move(value)));
    }
  }

 private:
  std::function<T()> work_;
  std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> result_;
  executor executor_;  // the handler's own, tracked, so the completion runs where the caller runs
  boost::asio::any_completion_handler<Completion<T>> handler_;
};

// Queues `work` on the writer and suspends until it has run (and, for a write, been committed).
// Throws what the job failed with.
template <class T>
awaitable<T> run_job(Writer& writer, Job::Kind kind, std::string_view operation,
                     std::function<T()> work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Completion<T>>(
      [&writer, kind, operation](auto handler, std::function<T()> job_work) {
        writer.submit(std::make_unique<OperationJob<T>>(kind, operation, std::move(job_work),
                                                        std::move(handler)));
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace host::store::sqlite
