#pragma once
// Handing a completion back to the caller's loop from another thread.
#include <utility>

#include <boost/asio/consign.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "host/async.hpp"

namespace host {

// The caller's executor with work tracked on it: its loop keeps running while the caller waits
// for something another thread or connection will complete.
inline executor tracked(const executor& ex) {
  return boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
}

// Queues `handler` on the loop of `work` (an executor from tracked()), from any thread, and lets
// go of that work on the loop itself as the handler runs. Let go of here, after the post, the
// work's release could come after the loop had run the handler, ended and been restarted, and its
// count reaching zero would stop the restarted loop. The untracked copy it posts through is let
// go of here, just after the post: as for every executor, its execution context must outlive it.
template <class Handler>
void post_back(executor work, Handler&& handler) {
  const executor target =
      boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
  boost::asio::post(target, boost::asio::consign(std::forward<Handler>(handler), std::move(work)));
}

}  // namespace host
