#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "host/account_store/account_store.hpp"
#include "host/app/providers.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::http {
class Server;
}
namespace host::bot {
class Dispatcher;
}
namespace host::dialogue {
class DialogueStorage;
}
namespace host::yookassa {
struct Configuration;
}

namespace host::app {

class Runtime;

// What a host plugs into the runtime in place of the outside world (the sandbox does): each is
// optional, and the runtime runs the same either way.
struct RuntimeOptions {
  // Where the bot's messages go instead of the Telegram Bot API; with one, no token is needed.
  std::unique_ptr<bot::BotTransport> chat;
  // The YooKassa API the client library calls instead of [yookassa] api_url.
  std::string yookassa_api_url;
  // Providers that a stand-in emulates: switched on whatever their enable setting says, and
  // their settings not checked, since the stand-in accepts what the module took.
  std::function<bool(const ProviderRecord&)> emulated;
  // The value of a `config` name that is set nowhere, instead of leaving it missing.
  std::function<std::optional<boost::json::value>(std::string_view name)> config_fallback;
  // Called once the modules are loaded, before start(): a host adds its routes here.
  std::function<void(Runtime&)> loaded;
  // Called once when the bot begins to stop, before requests in progress are waited for: a host
  // that holds requests open lets them go here.
  std::function<void()> stopping;
  // Loads the settings and the modules to check them, and nothing else: no store or dialogue file
  // is opened or made, no thread started, nothing sent. start() must not follow.
  bool check_only = false;
  // How the account store is opened: `upgrade` by the process that serves it. `write` or `read`
  // is an operator's command beside a running bot (a manual credit, a reconciliation), which
  // never changes the schema, keeps the dialogues in memory and joins no host coordination;
  // start() must not follow.
  store::StoreAccess store_access = store::StoreAccess::upgrade;
  // Whose payments the account store holds: the sandbox marks its file, and the bot refuses a
  // file so marked.
  store::StoreOwner store_owner = store::StoreOwner::bot;
};

// The running bot: settings, account store, host namespace and modules, dispatcher, HTTP server
// and Telegram, all on one event loop. It names no provider: it offers what the loaded modules'
// provider records describe.
class Runtime {
 public:
  Runtime(Settings settings, Environment env, Logger& log, RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Opens the account store (bringing its schema up to date, one log line a step, unless the
  // options say otherwise), builds the host namespace and loads the modules named in the
  // settings. A module that does not load and a `config` name set nowhere are noted as import
  // problems, and the load goes on, so that all of them are told at once.
  void load();
  // What kept a module from loading, and the `config` names set nowhere: each a sentence naming
  // the module or the setting.
  std::vector<std::string> import_problems() const;
  // What stops the bot from starting safely, the import problems among them, each a sentence that
  // names the setting to fill.
  std::vector<std::string> problems() const;
  // Starts serving HTTP and taking Telegram updates, and logs one line when ready.
  void start();
  // Runs the event loop until SIGINT, SIGTERM or stop(), then stops taking updates and requests,
  // lets handlers and messages in progress finish (bounded) and closes the store.
  void run();
  // What a signal does: begins the stop. Called on the event loop, or from any thread.
  void stop();

  boost::asio::io_context& io();
  const Settings& settings() const;
  // The value of a `config` name, as the modules read it.
  std::optional<boost::json::value> config(std::string_view name) const;
  // The providers of the loaded modules, after load().
  const std::vector<Provider>& providers() const;
  http::Server& server();
  bot::Dispatcher& dispatcher();
  store::AccountStore& store();
  // Where the dialogues live, after load(): as [store] dialogue says.
  dialogue::DialogueStorage& dialogues();
  yookassa::Configuration& yookassa_configuration();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host::app
