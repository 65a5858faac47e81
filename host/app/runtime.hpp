#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "host/account_store/account_store.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::http {
class Server;
}
namespace host::bot {
class Dispatcher;
}

namespace host::app {

// The running bot: settings, account store, host namespace and modules, dispatcher, HTTP server
// and Telegram updates, all on one event loop.
class Runtime {
 public:
  Runtime(Settings settings, Environment env, Logger& log);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Opens the account store, builds the host namespace and loads the modules named in the
  // settings. Throws the first module's import error, naming the module.
  void load();
  // What stops the bot from starting safely, each a sentence that names the setting to fill.
  std::vector<std::string> problems() const;
  // Starts serving HTTP and taking Telegram updates, and logs one line when ready.
  void start();
  // Runs the event loop until SIGINT or SIGTERM, then stops taking updates and requests, lets
  // handlers in progress finish (bounded) and closes the store.
  void run();

  boost::asio::io_context& io();
  // Sends messages instead of the Telegram Bot API; set before load().
  void set_transport(std::unique_ptr<bot::BotTransport> transport);
  // The base URL the YooKassa client calls; set before load().
  void set_yookassa_api_url(std::string url);
  // A value of the `config` module that wins over the settings and the environment; set before
  // load().
  void override_config(std::string name, boost::json::value value);
  // Called once when the bot begins to stop, before requests in progress are waited for: a host
  // that holds requests open (the sandbox's event stream) lets them go here.
  void on_stop(std::function<void()> hook);

  // For hosts that add their own pages (the sandbox): add routes before start().
  http::Server& server();
  bot::Dispatcher& dispatcher();
  store::AccountStore& store();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The account of `tg_id` as JSON text (tg_id, balance, payments), or no value when unknown.
std::optional<std::string> account_json(const Settings& settings, std::int64_t tg_id);

}  // namespace host::app
