#pragma once
// A host for the modules' tests: the real loader, dispatcher, memory dialogue storage and
// SQLite store on a temporary file, with a recording bot transport. The database operations
// the modules import are the store's own, wrapped to note each call in `events`, in order with
// the messages sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "host/account_store/sqlite_store.hpp"
#include "host/bot_framework/dispatcher.hpp"
#include "host/dialogue_storage/memory_storage.hpp"
#include "host/logger/logger.hpp"
#include "host/modules/host_names.hpp"
#include "host/modules/loader.hpp"
#include "host/yookassa/payment.hpp"
#include "tests/support/recording_transport.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace testing_support {

namespace json = boost::json;

// The captions the test host gives `handlers.buttons.yookassa`.
inline constexpr const char* kBack = "host BACK";
inline constexpr const char* kPay = "host PAY";
inline constexpr const char* kCustomSum = "host CUSTOM_SUM";

inline json::object default_config() {
  return {{"REDIRECT_LINK", "https://t.me/test_bot"},
          {"YOOKASSA_ENABLE", false},
          {"YOOKASSA_SECRET_KEY", "test_SECRET_kassa"},
          {"YOOKASSA_SHOP_ID", 123456},
          {"YOOKASSA_RECEIPT_EMAIL_DOMAIN", "receipts.example.org"},
          {"YOOMONEY_ENABLE", false},
          {"YOOMONEY_ID", "777"},
          {"YOOMONEY_SECRET_KEY", "01234567890ABCDEF01234567890"},
          {"YOOMONEY_QUICKPAY_URL", "https://yoomoney.example"},
          {"STARS_ENABLE", false},
          {"STARS_RUB_PER_STAR", "1.80"}};
}

inline json::array options(std::initializer_list<json::value> callback_data) {
  json::array list;
  for (const auto& data : callback_data) {
    // The caption holds the value as JSON: the string `a` becomes `opt "a"` with its quotes, the
    // number 500 becomes `opt 500`. The callback data keeps its JSON type.
    list.push_back(json::object{{"text", "opt " + json::serialize(data)}, {"callback_data", data}});
  }
  return list;
}

class ModuleHost {
 public:
  // store_ can open the path here because db_ is declared before it and so already exists.
  ModuleHost() : store_(host::store::SqliteStore::open(db_.path())) { log.capture(); }

  // Builds the host namespace from the fields below; call after changing them, before load().
  void build_namespace() {
    ns = {};
    auto& config_module = ns.add("config");
    for (const auto& [name, value] : config) {
      config_module.set(std::string(name), value);
    }
    ns.add("handlers.texts").set("PAYMENT_OPTIONS", payment_options);
    // Captions of the test's own, unlike the YooMoney module's fixed ones, so that a module taking
    // the wrong kind of caption shows.
    ns.add("handlers.buttons.yookassa")
        .set("BACK", kBack)
        .set("PAY", kPay)
        .set("CUSTOM_SUM", kCustomSum);
    ns.add("logger").set_object("logger", std::ref(log));
    ns.add("telegram").set_object("bot", host::names::BotRef(bot));
    auto& yookassa = ns.add("yookassa");
    yookassa.set_object("Configuration", std::ref(yookassa_configuration));
    if (yookassa_payment != nullptr) {
      yookassa.set_object("Payment", std::ref(*yookassa_payment));
    }
    add_recorded_database();
    ns.add("handlers.payments.utils")
        .set_object("send_payment_success_notification",
                    host::names::SendPaymentSuccessNotification(
                        [this](std::int64_t user_id, double amount) -> host::awaitable<void> {
                          bot.events.push_back("notify(" + std::to_string(user_id) + ", " +
                                               json::serialize(json::value(amount)) + ")");
                          co_return;
                        }));
  }

  // Loads the modules and includes their routers in the dispatcher, in the order given.
  void load(std::initializer_list<const char*> paths) {
    build_namespace();
    loader_ = std::make_unique<host::Loader>(host::default_modules_dir(), ns);
    for (const auto* path : paths) {
      auto module = loader_->load(path);
      // The module is moved into `modules` after its router is taken, and keeps the order of
      // `paths`, so modules[0] is the first path given.
      dispatcher.include_router(module->router);
      modules.push_back(std::move(module));
    }
  }
  host::Loader& loader() { return *loader_; }

  void press(const std::string& data, std::int64_t chat = 42) {
    run(io, dispatcher.process_update(
                {.update_id = ++update_id_,
                 .callback_query = host::bot::CallbackQuery{
                     .id = "q",
                     .from_user = {.id = chat, .first_name = "Ann", .last_name = "Lee"},
                     .message = host::bot::Message{.message_id = 1, .chat = {.id = chat}},
                     .data = data}}));
  }
  // An update as Telegram would send it, through the dispatcher.
  void deliver(host::bot::Update update) {
    update.update_id = ++update_id_;
    run(io, dispatcher.process_update(std::move(update)));
  }
  void type(std::optional<std::string> text, std::int64_t chat = 42) {
    run(io,
        dispatcher.process_update(
            {.update_id = ++update_id_,
             .message = host::bot::Message{
                 .message_id = 2,
                 .chat = {.id = chat},
                 .from_user = host::bot::User{.id = chat, .first_name = "Ann", .last_name = "Lee"},
                 .text = std::move(text)}}));
  }

  std::optional<std::string> state_of(std::int64_t chat = 42) {
    return run(io, storage.get_state({chat, chat}));
  }
  json::object data_of(std::int64_t chat = 42) { return run(io, storage.get_data({chat, chat})); }
  // Writes to the storage directly, with no update sent, so the next press or typed message still
  // gets the next id in turn.
  void set_state(const std::string& state, std::int64_t chat = 42) {
    run(io, storage.set_state({chat, chat}, state));
  }

  host::store::SqliteStore& store() { return *store_; }
  const std::string& db_path() const { return db_.path(); }

  boost::asio::io_context io;
  host::Logger log{host::LogLevel::debug};
  RecordingTransport bot;
  host::dialogue::MemoryStorage storage;
  host::bot::Dispatcher dispatcher{io.get_executor(), bot, storage, log};
  json::object config = default_config();
  json::value payment_options = options({"amount|100", "amount|300", "amount|500", "amount|1000"});
  host::yookassa::Configuration yookassa_configuration;
  host::yookassa::Payment* yookassa_payment = nullptr;
  host::HostNamespace ns;
  std::vector<std::shared_ptr<const host::ModuleObject>> modules;

 private:
  void add_recorded_database() {
    auto& db = ns.add("database");
    auto& events = bot.events;
    auto& store = *store_;
    db.set_object("get_key_count", host::names::GetKeyCount([&](std::int64_t id) {
                    events.push_back("get_key_count(" + std::to_string(id) + ")");
                    return store.get_key_count(id);
                  }));
    db.set_object("check_connection_exists",
                  host::names::CheckConnectionExists([&](std::int64_t id) {
                    events.push_back("check_connection_exists(" + std::to_string(id) + ")");
                    return store.check_connection_exists(id);
                  }));
    db.set_object("add_connection", host::names::AddConnection([&](std::int64_t id, double balance,
                                                                   int trial, host::Session s) {
                    events.push_back("add_connection(" + std::to_string(id) + ", " +
                                     json::serialize(json::value(balance)) + ", " +
                                     std::to_string(trial) + ", session " +
                                     std::to_string(s.update_id) + ")");
                    return store.add_connection(id, balance, trial, s);
                  }));
    db.set_object(
        "add_payment", host::names::AddPayment([&](std::int64_t id, double amount,
                                                   std::string provider, std::string payment_id) {
          return store.add_payment(id, amount, std::move(provider), std::move(payment_id));
        }));
    db.set_object("update_balance", host::names::UpdateBalance([&](std::int64_t id, double a) {
                    return store.update_balance(id, a);
                  }));
    db.set_object("credit_payment", host::names::CreditPayment([&](host::store::PaymentRecord p) {
                    events.push_back("credit_payment(" + std::to_string(p.user_id) + ", " +
                                     json::serialize(json::value(p.amount)) + ", " + p.provider +
                                     ", " + p.provider_payment_id + ")");
                    return store.credit_payment(std::move(p));
                  }));
    db.set_object("find_payment",
                  host::names::FindPayment([&](std::string provider, std::string payment_id) {
                    return store.find_payment(std::move(provider), std::move(payment_id));
                  }));
    db.set_object(
        "refund_payment", host::names::RefundPayment([&](host::store::RefundRecord r) {
          events.push_back("refund_payment(" + r.provider + ", " + r.provider_payment_id + ")");
          return store.refund_payment(std::move(r));
        }));
  }

  TempDatabase db_;
  std::unique_ptr<host::store::SqliteStore> store_;
  std::unique_ptr<host::Loader> loader_;
  std::int64_t update_id_ = 0;
};

// Runs raw SQL on the test's database file through a connection of its own.
void exec_sql(const std::filesystem::path& db, const std::string& sql);

}  // namespace testing_support
