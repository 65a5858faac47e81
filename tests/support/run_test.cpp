#include "tests/support/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace testing_support {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An operation whose completion is lost: its handler is dropped, never called, and nothing is
// left on the loop to wait for.
host::awaitable<void> lost_completion() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>([](auto) {},
                                                                       asio::use_awaitable);
}

host::awaitable<void> wait(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Run, ATaskOnTheTestsLoopGivesItsResultAndLeavesTheRestOfTheLoop) {
  asio::io_context io;
  // Work that never ends, as a listening server's: the run still ends with the task.
  const auto guard = asio::make_work_guard(io);
  EXPECT_EQ(run(io,
                []() -> host::awaitable<int> {
                  co_await wait(1ms);
                  co_return 42;
                }),
            42);
  EXPECT_EQ(run(io, []() -> host::awaitable<std::string> { co_return "again"; }), "again");
  EXPECT_THROW(run(io,
                   []() -> host::awaitable<void> {
                     throw std::invalid_argument("refused");
                     co_return;
                   }),
               std::invalid_argument);
}

TEST(Run, ATaskThatNeverEndsIsAFailureThatSaysWhyTheLoopEnded) {
  asio::io_context io;
  try {
    run(io, lost_completion());
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("ran out of work (or was stopped) while the task was "
                                        "pending"));
  }
  // Stopped by someone else while the task's next step was queued.
  try {
    run(io, [&io]() -> host::awaitable<void> {
      asio::post(io, [&io] { io.stop(); });
      co_await asio::post(asio::use_awaitable);
    });
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("was stopped while its completion was queued"));
  }
}

TEST(Run, ABodyOnAFreshLoopMustEndInTimeAndLeaveNoWork) {
  struct Case {
    std::string name;
    std::function<host::awaitable<void>(host::executor)> body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"slower than the limit", [](host::executor) -> host::awaitable<void> { co_await wait(10s); },
       "did not finish within 100 ms"},
      {"a timer left running",
       [](host::executor ex) -> host::awaitable<void> {
         asio::co_spawn(ex, wait(10s), asio::detached);
         co_return;
       },
       "work was left"},
      {"a lost completion", [](host::executor) { return lost_completion(); }, "did not finish"},
      {"a failure of its own",
       [](host::executor) -> host::awaitable<void> {
         co_await wait(1ms);
         throw std::runtime_error("the body's own failure");
       },
       "the body's own failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(c.body, 100ms);
      ADD_FAILURE() << "returned";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
  EXPECT_NO_THROW(run([](host::executor) -> host::awaitable<void> { co_await wait(1ms); }, 5s));
}

}  // namespace
}  // namespace testing_support
