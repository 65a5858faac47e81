#include "host/sandbox/sandbox.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "host/app/runtime.hpp"
#include "host/http/server.hpp"
#include "host/sandbox/chat_api.hpp"
#include "host/sandbox/chat_log.hpp"
#include "host/sandbox/chat_transport.hpp"
#include "host/sandbox/events.hpp"
#include "host/sandbox/invoice_pages.hpp"
#include "host/sandbox/listen.hpp"
#include "host/sandbox/payment_pages.hpp"
#include "host/yookassa/emulator.hpp"
#include "host/yookassa/payment.hpp"

namespace host::sandbox {
namespace {

constexpr const char* kYooKassaPrefix = "/sandbox/yookassa";
constexpr const char* kYooMoneyPrefix = "/sandbox/yoomoney";

// The stand-ins the sandbox has, by the name a provider record asks for: a provider whose
// payments are Telegram invoices needs only the chat's own stand-in for Telegram's payment form.
bool can_emulate(const ProviderRecord& record) {
  return record.sandbox.emulator == "yookassa" || record.sandbox.emulator == "yoomoney" ||
         record.sandbox.emulator == "telegram_invoices";
}

// A value the module took at load, or a stand-in where it took none.
std::string value_or(const ProviderRecord& record, const std::string& role, std::string fallback) {
  const auto found = record.sandbox.values.find(role);
  const bool unset =
      found == record.sandbox.values.end() || found->second.empty() || found->second == "0";
  return unset ? fallback : found->second;
}

// The settings as the sandbox runs them: everything on one loopback address (the chat page, the
// webhooks and /metrics), with a store of its own and the dialogues in memory, so that nothing
// it does reaches the bot's stores or joins its hosts.
Settings sandboxed(Settings settings, const LoopbackListen& where) {
  if (settings.sandbox.accounts == settings.store.accounts) {
    throw std::invalid_argument(
        "the sandbox keeps its pretend payments apart from the bot's: [sandbox] accounts must "
        "name another file than [store] accounts");
  }
  settings.http.listen = where.listen();
  settings.metrics.listen.clear();
  settings.store.accounts = settings.sandbox.accounts;
  settings.store.dialogue = "memory";
  return settings;
}

}  // namespace

struct Sandbox::Impl {
  Impl(Settings settings, Environment env, Logger& log_)
      : log(log_),
        where(loopback_listen(settings.http.listen)),
        chats(std::make_shared<ChatLog>()),
        runtime(sandboxed(std::move(settings), where), std::move(env), log, options()) {}

  // The runtime with the chat and the providers emulated here.
  app::RuntimeOptions options() {
    auto transport = std::make_unique<ChatTransport>(chats, checkouts);
    chat = transport.get();
    return {.chat = std::move(transport),
            .yookassa_api_url = where.base_url() + kYooKassaPrefix,
            .emulated = can_emulate,
            // A name set nowhere is empty: the stand-ins take whatever the modules took.
            .config_fallback = [](std::string_view) { return boost::json::value(""); },
            .loaded = [this](app::Runtime& loaded) { mount(loaded); },
            // The chat page's pending event requests end at once, so stopping does not wait.
            .stopping = [chats = chats] { chats->close(); },
            .store_owner = store::StoreOwner::sandbox};
  }

  // The chat page, and a stand-in for each provider whose record asks for one the sandbox has.
  void mount(app::Runtime& loaded) {
    auto& server = loaded.server();
    mount_events(server, chats);
    const auto site = std::make_shared<ChatSite>(chats, loaded.dispatcher(), loaded.store(),
                                                 loaded.io().get_executor());
    mount_chat(server, site);
    mount_invoice_pages(server, std::make_shared<InvoiceSite>(log, site, checkouts));
    for (const auto& provider : loaded.providers()) {
      const auto& record = provider.record;
      if (record.sandbox.emulator == "yookassa") {
        emulate_yookassa(loaded, provider);
      } else if (record.sandbox.emulator == "yoomoney") {
        emulate_yoomoney(server, provider);
      } else if (record.sandbox.emulator == "telegram_invoices") {
        continue;  // the chat's payment form plays Telegram for every invoice
      } else if (provider.enabled) {
        log.warning("SANDBOX: no stand-in for provider " + record.name +
                    "; it is offered as configured");
      }
    }
  }

  // The YooKassa API and checkout, checking the credentials the client sends.
  void emulate_yookassa(app::Runtime& loaded, const app::Provider& provider) {
    auto& configuration = loaded.yookassa_configuration();
    configuration.account_id = value_or(provider.record, "shop_id", "sandbox-shop");
    configuration.secret_key = value_or(provider.record, "secret_key", "sandbox-secret");
    auto emulator = std::make_shared<yookassa::Emulator>(yookassa::EmulatorOptions{
        .account_id = configuration.account_id,
        .secret_key = configuration.secret_key,
        .confirmation_url_base = where.base_url() + kYooKassaPrefix + "/pay?id="});
    emulator->mount(loaded.server(), kYooKassaPrefix);
    mount_yookassa_pages(loaded.server(), std::make_shared<const PaymentSite>(
                                              PaymentSite{.log = log,
                                                          .base_url = where.base_url(),
                                                          .webhook = provider.route,
                                                          .emulator = emulator}));
  }

  // The quick-pay form, whose "Pay" signs the notification with the module's own secret.
  void emulate_yoomoney(http::Server& server, const app::Provider& provider) {
    const auto values = provider.record.sandbox.values;
    const auto found = values.find("notification_secret");
    mount_yoomoney_pages(server, std::make_shared<const PaymentSite>(PaymentSite{
                                     .log = log,
                                     .base_url = where.base_url(),
                                     .webhook = provider.route,
                                     .secret = found == values.end() ? "" : found->second}));
    if (const auto page = values.find("quickpay_url"); page != values.end()) {
      chat->point_links(page->second, where.base_url() + kYooMoneyPrefix);
    }
  }

  Logger& log;
  const LoopbackListen where;
  std::shared_ptr<ChatLog> chats;
  std::shared_ptr<CheckoutDesk> checkouts = std::make_shared<CheckoutDesk>();
  ChatTransport* chat = nullptr;  // owned by the runtime
  // Last: it goes first, with its event loop, while what its routes use is still there.
  app::Runtime runtime;
};

Sandbox::Sandbox(Settings settings, Environment env, Logger& log)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(env), log)) {
  impl_->log.warning(
      "SANDBOX MODE: no real payments; the Telegram API and the providers are emulated");
}

Sandbox::~Sandbox() = default;

void Sandbox::load() {
  impl_->runtime.load();
}

std::vector<std::string> Sandbox::problems() const {
  return impl_->runtime.problems();
}

void Sandbox::start() {
  impl_->runtime.start();
  impl_->log.info("Sandbox: open " + chat_url());
}

void Sandbox::run() {
  impl_->runtime.run();
}

std::string Sandbox::chat_url() const {
  return impl_->where.base_url() + "/sandbox/";
}

}  // namespace host::sandbox
