#include "host/post_back.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/run.hpp"

namespace host {
namespace {

namespace asio = boost::asio;

// A completion handed back from another thread takes its work on the loop with it: once the loop
// has run the handler, it holds no work of that thread's, however long the thread lives on. Were
// the work let go of by the thread after its post, that release could stop a later run of the
// same loop.
TEST(PostBack, TheLoopHoldsNoWorkOnceTheHandlerHasRun) {
  asio::io_context io;
  std::promise<void> thread_may_end;
  std::thread other;
  const int value = testing_support::run(io, [&]() -> awaitable<int> {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
        [&](auto handler) {
          auto work = tracked(asio::get_associated_executor(handler));
          other = std::thread([&, work = std::move(work), handler = std::move(handler)]() mutable {
            post_back(std::move(work), asio::append(std::move(handler), 42));
            thread_may_end.get_future().wait();
          });
        },
        asio::use_awaitable);
  });
  EXPECT_EQ(value, 42);
  // Nothing is left: the loop runs out of work at once, while the other thread still lives.
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "the loop ran to its time limit: some work was still held";
  thread_may_end.set_value();
  other.join();
}

}  // namespace
}  // namespace host
