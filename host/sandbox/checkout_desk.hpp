#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "host/async.hpp"

namespace host::sandbox {

// Telegram's side of a checkout in the sandbox: a pre-checkout query waits here for the bot's
// answer, as Telegram waits for it, and gives up after its limit. Used on the bot's executor.
class CheckoutDesk {
 public:
  struct Answer {
    bool ok = false;
    std::optional<std::string> error_message;
  };

  // A query is asked: its answer is taken from now on.
  void expect(const std::string& query_id);
  // The bot's answer; false when no such query waits (unknown, answered, or given up on).
  bool answer(const std::string& query_id, Answer answer);
  // The answer to the query, once it comes; no value when it has not come within `limit`, after
  // which the query is forgotten and a late answer refused.
  awaitable<std::optional<Answer>> wait(const std::string& query_id,
                                        std::chrono::milliseconds limit);

 private:
  struct Waiting {
    std::optional<Answer> answer;
    std::shared_ptr<boost::asio::steady_timer> timer;  // while wait() runs
  };
  std::mutex mutex_;
  std::map<std::string, Waiting> waiting_;
};

}  // namespace host::sandbox
