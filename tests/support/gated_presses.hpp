#pragma once
// A router whose press handler holds every press at a gate until open(), as a slow handler
// would, so that updates pile up behind it; each press's data is recorded once it passes.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/async.hpp"
#include "host/bot_framework/router.hpp"

namespace testing_support {

class GatedPresses {
 public:
  explicit GatedPresses(host::executor ex)
      : gate_(std::make_shared<Gate>(ex)), router_(std::make_shared<host::bot::Router>()) {
    router_->callback_query(
        host::bot::F.data.startswith(""),
        [gate = gate_](const host::bot::CallbackQuery& query,
                       host::bot::FSMContext&) -> host::awaitable<void> {
          if (!gate->open) {
            co_await gate->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
          gate->handled.push_back(*query.data);
        });
  }

  std::shared_ptr<const host::bot::Router> router() const { return router_; }
  void open() {
    gate_->open = true;
    gate_->timer.cancel();
  }
  const std::vector<std::string>& handled() const { return gate_->handled; }

 private:
  struct Gate {
    explicit Gate(host::executor ex) : timer(ex, std::chrono::steady_clock::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool open = false;
    std::vector<std::string> handled;
  };
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<host::bot::Router> router_;
};

}  // namespace testing_support
