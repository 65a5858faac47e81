#include "host/config/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <boost/json.hpp>

namespace host {
namespace {
using testing::HasSubstr;

Environment environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    return it == values.end() ? std::nullopt : std::optional(it->second);
  };
}

TEST(Settings, AnEmptyFileGivesTheDefaults) {
  const auto s = Settings::parse("", environment({}));
  EXPECT_EQ(s.http.listen, "127.0.0.1:8080");
  EXPECT_EQ(s.metrics.listen, "127.0.0.1:8081") << "/metrics apart from the webhooks, on loopback";
  EXPECT_EQ(s.routes.telegram, "/webhooks/telegram");
  EXPECT_EQ(s.routes.of_provider("wallet"), "/webhooks/wallet");
  EXPECT_EQ(s.store.accounts, "sqlite:topup.db");
  EXPECT_EQ(s.modules.load.size(), 2u) << "the default module list of defaults.toml";
  EXPECT_EQ(s.texts.at("PAYMENT_OPTIONS").as_array().size(), 4u);
  EXPECT_FALSE(s.buttons.empty()) << "the default captions of defaults.toml";
  EXPECT_FALSE(s.config_value("ANY_SECRET_KEY", environment({})))
      << "a name the modules import has no default";
}

TEST(Settings, ListsAndTablesOfTheFileReplaceOrExtendTheDefaults) {
  const auto s = Settings::parse(R"(
[routes]
wallet = "/hooks/w"
telegram = "/hooks/t"

[modules]
load = ["handlers.payments.one"]

[texts]
GREETING = "hi"

[buttons.wallet]
PAY = "Pay"
)",
                                 environment({}));
  EXPECT_EQ(s.routes.of_provider("wallet"), "/hooks/w");
  EXPECT_EQ(s.routes.of_provider("other"), "/webhooks/other");
  EXPECT_EQ(s.routes.telegram, "/hooks/t");
  EXPECT_EQ(s.modules.load, std::vector<std::string>{"handlers.payments.one"});
  EXPECT_EQ(s.texts.at("GREETING"), "hi");
  EXPECT_TRUE(s.texts.contains("PAYMENT_OPTIONS")) << "a table is extended key by key";
  EXPECT_EQ(s.buttons.at("wallet").at("PAY"), "Pay");
  const auto defaults = Settings::parse("", environment({})).buttons;
  for (const auto& [name, captions] : defaults) {
    EXPECT_EQ(s.buttons.at(name), captions)
        << "a captions table not in the file keeps its defaults";
  }
}

TEST(Settings, EnvironmentWinsAndIsReadAsTheTypeTheFileGives) {
  const auto s = Settings::parse(R"(
[config]
YOOMONEY_ENABLE = false
YOOKASSA_SHOP_ID = 1
YOOMONEY_ID = "4100"
)",
                                 environment({}));
  const auto env = environment({{"YOOMONEY_ENABLE", "true"},
                                {"YOOKASSA_SHOP_ID", "123456"},
                                {"YOOMONEY_ID", "4200"},
                                {"YOOMONEY_SECRET_KEY", "s3cret"},
                                {"TELEGRAM_BOT_TOKEN", "1:abc"}});
  EXPECT_EQ(s.config_value("YOOMONEY_ENABLE", env), true);
  EXPECT_EQ(s.config_value("YOOKASSA_SHOP_ID", env), 123456);
  EXPECT_EQ(s.config_value("YOOMONEY_ID", env), "4200");
  EXPECT_EQ(s.config_value("YOOMONEY_SECRET_KEY", env), "s3cret");
  EXPECT_EQ(Settings::parse("", env).telegram.token, "1:abc");

  EXPECT_THAT(
      [&] {
        s.config_value("YOOMONEY_ENABLE", environment({{"YOOMONEY_ENABLE", "yes"}}));
      },
      testing::ThrowsMessage<std::runtime_error>(HasSubstr("YOOMONEY_ENABLE")));
  EXPECT_THAT(
      [&] {
        s.config_value("YOOKASSA_SHOP_ID", environment({{"YOOKASSA_SHOP_ID", "12a"}}));
      },
      testing::ThrowsMessage<std::runtime_error>(HasSubstr("YOOKASSA_SHOP_ID")));
}

// Hosts started from one settings file (a template unit's instances) listen apart.
TEST(Settings, TheEnvironmentGivesTheListenAddresses) {
  const std::string file = "[http]\nlisten = \"127.0.0.1:8080\"\n[metrics]\nlisten = \"\"\n";
  const auto apart = Settings::parse(file, environment({{"TOPUP_HTTP_LISTEN", "127.0.0.1:8090"},
                                                        {"TOPUP_METRICS_LISTEN", "[::1]:8091"}}));
  EXPECT_EQ(apart.http.listen, "127.0.0.1:8090");
  EXPECT_EQ(apart.metrics.listen, "[::1]:8091");
  const auto as_filed = Settings::parse(file, environment({}));
  EXPECT_EQ(as_filed.http.listen, "127.0.0.1:8080");
  EXPECT_EQ(as_filed.metrics.listen, "");
  EXPECT_EQ(Settings::parse("", environment({{"TOPUP_METRICS_LISTEN", ""}})).metrics.listen, "")
      << "empty: /metrics with the webhooks";
  for (const std::string variable : {"TOPUP_HTTP_LISTEN", "TOPUP_METRICS_LISTEN"}) {
    EXPECT_THAT(
        [&] {
          Settings::parse(file, environment({{variable, "8090"}}));
        },
        testing::ThrowsMessage<std::runtime_error>(
            HasSubstr(variable + " (environment) must be host:port")));
  }
}

TEST(Settings, AWrongValueIsAnErrorNamingItsKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[http]\nlisten = 8080", "http.listen"},
      {"[metrics]\nlisten = \"8081\"", "metrics.listen"},
      {"[http]\nmax_body_bytes = 0", "http.max_body_bytes"},
      {"[telegram]\nmode = \"push\"", "telegram.mode"},
      {"[routes]\nwallet = \"webhooks\"", "routes.wallet"},
      {"[routes]\ntelegram = 1", "routes.telegram"},
      {"[buttons]\nwallet = 1", "buttons.wallet"},
      {"[store]\naccounts = \"postgres:x\"", "store.accounts"},
      {"[sandbox]\naccounts = \"postgresql://bot@db/topup\"", "sandbox.accounts"},
      {"[modules]\nload = \"handlers.payments.molvane\"", "modules.load"},
      {"[log]\nlevel = \"verbose\"", "log.level"},
      {"[yookassa]\ntimeout_seconds = -1", "yookassa.timeout_seconds"},
      {"[store]\ntimeout_seconds = 0", "store.timeout_seconds"},
      {"[store]\nmax_waiting = 0", "store.max_waiting"},
      {"[telegram]\nmax_waiting_per_chat = 0", "telegram.max_waiting_per_chat"},
      {"[http]\nhandler_timeout_seconds = \"15s\"", "http.handler_timeout_seconds"},
      // a time that rounds to no time at all, or that no clock holds
      {"[telegram]\npoll_timeout_seconds = 0.5", "telegram.poll_timeout_seconds"},
      {"[yookassa]\ntimeout_seconds = 0.0001", "yookassa.timeout_seconds"},
      {"[yookassa]\ntimeout_seconds = 1e300", "yookassa.timeout_seconds"},
      {"[telegram]\npoll_timeout_seconds = inf", "telegram.poll_timeout_seconds"},
      {"[telegram]\npoll_timeout_seconds = nan", "telegram.poll_timeout_seconds"},
      {"http = 1", "http"},
      {"[buttons]\ncard = 1", "settings.toml: buttons.card must be a table"},
      // the tables the modules read take any value but a date or a time
      {"[config]\nSTARTS = 1979-05-27", "settings.toml: config.STARTS"},
      {"[texts]\nPAYMENT_OPTIONS = [{ text = \"100\", at = 07:32:00 }]",
       "settings.toml: texts.PAYMENT_OPTIONS[0].at"},
      {"[buttons.card]\nPAY = 1979-05-27T07:32:00Z", "settings.toml: buttons.card.PAY"},
      {"[http\nlisten = 1", "settings.toml:1"},
      {"[yookassa]\nreconcile_every = \"often\"", "yookassa.reconcile_every"},
      {"[yookassa]\nreconcile_every = -60", "yookassa.reconcile_every"},
      {"[yookassa]\nreconcile_every = 1.5", "yookassa.reconcile_every"},
      {"[http]\ntrusted_proxies = \"127.0.0.1\"", "http.trusted_proxies"},
      {"[http]\ntrusted_proxies = [\"127.0.0.1\", \"localhost\"]", "http.trusted_proxies[1]"},
      {"[yookassa]\nallowed_sources = [\"185.71.76.5/27\"]", "yookassa.allowed_sources[0]"},
      {"[yoomoney]\nallowed_sources = [1]", "yoomoney.allowed_sources[0]"},
  };
  for (const auto& [text, key] : cases) {
    EXPECT_THAT([&] { Settings::parse(text, environment({}), "settings.toml"); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr(key)))
        << text;
  }
}

TEST(Settings, TheDialogueStorageIsAFileAServerOrMemory) {
  using Kind = Settings::DialogueKind;
  const std::vector<std::pair<std::string, std::optional<Kind>>> cases = {
      {"memory", Kind::memory},
      {"sqlite:dialogue.db", Kind::sqlite},
      {"postgresql://bot@db.internal:5432/bot?sslmode=require", Kind::postgresql},
      {"postgres://bot@127.0.0.1/bot", Kind::postgresql},
      {"redis://:pw@127.0.0.1:6379/2", Kind::redis},
      {"sqlite:", std::nullopt},
      {"rediss://127.0.0.1", std::nullopt},
      {"mysql://bot:hunter2@db/bot", std::nullopt},
      {"Memory", std::nullopt},
  };
  for (const auto& [value, kind] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Settings::dialogue_kind(value), kind);
    const auto parse = [&] {
      return Settings::parse("[store]\ndialogue = \"" + value + "\"", environment({}),
                             "settings.toml");
    };
    if (kind) {
      EXPECT_EQ(parse().store.dialogue, value);
    } else {
      EXPECT_THAT(parse, testing::ThrowsMessage<std::runtime_error>(
                             testing::AllOf(HasSubstr("settings.toml: store.dialogue must be"),
                                            testing::Not(HasSubstr("hunter2")))));
    }
  }
}

TEST(Settings, ReconciliationAndSourceChecksAreOffUnlessSet) {
  const auto defaults = Settings::parse("", environment({}));
  EXPECT_EQ(defaults.yookassa.reconcile_every, std::chrono::seconds(0));
  EXPECT_TRUE(defaults.http.trusted_proxies.empty());
  EXPECT_TRUE(defaults.allowed_sources.empty());

  const auto s = Settings::parse(R"(
[http]
trusted_proxies = ["127.0.0.1", "10.0.0.0/8"]
[yookassa]
reconcile_every = "10m"
allowed_sources = ["185.71.76.0/27", "77.75.156.11", "2a02:5180::/32"]
[wallet]
allowed_sources = []
)",
                                 environment({}));
  EXPECT_EQ(s.yookassa.reconcile_every, std::chrono::minutes(10));
  ASSERT_EQ(s.http.trusted_proxies.size(), 2u);
  EXPECT_TRUE(s.http.trusted_proxies[1].contains(boost::asio::ip::make_address("10.1.2.3")));
  // By the provider's name, as [routes] is; an empty list lets nothing in.
  ASSERT_EQ(s.allowed_sources.size(), 2u);
  EXPECT_EQ(s.allowed_sources.at("yookassa").size(), 3u);
  EXPECT_TRUE(s.allowed_sources.at("wallet").empty());
  EXPECT_EQ(Settings::parse("[yookassa]\nreconcile_every = 3600", environment({}))
                .yookassa.reconcile_every,
            std::chrono::hours(1));
}

TEST(Settings, TheExampleFileShowsTheDefaultsAsTheyAre) {
  std::ifstream file(TOPUP_SOURCE_DIR "/topup.example.toml");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto example = Settings::parse(text, environment({}));
  const auto defaults = Settings::parse("", environment({}));
  EXPECT_EQ(example.modules.load, defaults.modules.load);
  EXPECT_EQ(example.texts, defaults.texts);
  EXPECT_EQ(example.buttons, defaults.buttons);
  EXPECT_EQ(example.http.listen, defaults.http.listen);
  EXPECT_EQ(example.metrics.listen, defaults.metrics.listen);
  EXPECT_EQ(example.store.accounts, defaults.store.accounts);
  EXPECT_EQ(example.store.dialogue, defaults.store.dialogue);
  EXPECT_EQ(example.sandbox.accounts, defaults.sandbox.accounts);
  EXPECT_EQ(example.outbox.global_per_second, defaults.outbox.global_per_second);
  EXPECT_EQ(example.outbox.chat_per_second, defaults.outbox.chat_per_second);
  EXPECT_EQ(example.store.forget_dialogues_after, defaults.store.forget_dialogues_after);
  EXPECT_EQ(example.store.limits.call_timeout, defaults.store.limits.call_timeout);
  EXPECT_EQ(example.store.limits.connect_timeout, defaults.store.limits.connect_timeout);
  EXPECT_EQ(example.store.limits.tcp_timeout, defaults.store.limits.tcp_timeout);
  EXPECT_EQ(example.store.limits.max_waiting, defaults.store.limits.max_waiting);
  EXPECT_EQ(example.http.max_connections, defaults.http.max_connections);
  EXPECT_EQ(example.http.handler_timeout, defaults.http.handler_timeout);
  EXPECT_EQ(example.telegram.max_pending_updates, defaults.telegram.max_pending_updates);
  EXPECT_EQ(example.telegram.max_waiting_per_chat, defaults.telegram.max_waiting_per_chat);
}

TEST(Settings, ATimeIsReadInSecondsDownToOneTickOfItsClock) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::string, milliseconds>> cases = {
      {"0.25", milliseconds(250)},
      {"0.001", milliseconds(1)},
      {"10", milliseconds(10'000)},
      {"9e15", milliseconds(9'000'000'000'000'000'000)},
  };
  for (const auto& [seconds, timeout] : cases) {
    EXPECT_EQ(Settings::parse("[yookassa]\ntimeout_seconds = " + seconds, environment({}))
                  .yookassa.timeout,
              timeout)
        << seconds;
  }
  EXPECT_EQ(Settings::parse("[telegram]\npoll_timeout_seconds = 1", environment({}))
                .telegram.poll_timeout,
            std::chrono::seconds(1));
  // Dialogues are kept for good unless an age is set; 0 says so too.
  const auto forget = [](const std::string& toml) {
    return Settings::parse(toml, environment({})).store.forget_dialogues_after;
  };
  EXPECT_EQ(forget(""), std::chrono::seconds(0));
  EXPECT_EQ(forget("[store]\nforget_dialogues_after_days = 0"), std::chrono::seconds(0));
  EXPECT_EQ(forget("[store]\nforget_dialogues_after_days = 7"), std::chrono::hours(24 * 7));
}

TEST(Settings, TheStoresOfAFileAreFoundBesideIt) {
  const auto dir = std::filesystem::temp_directory_path() / "settings-test-beside";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "bot.toml") << "[store]\naccounts = \"sqlite:data/a.db\"\n";
  const auto s = Settings::load(dir / "bot.toml", environment({}));
  EXPECT_EQ(s.store.accounts, "sqlite:" + (dir / "data/a.db").string());
  EXPECT_EQ(s.store.dialogue, "sqlite:" + (dir / "dialogue.db").string());
  EXPECT_EQ(s.sandbox.accounts, "sqlite:" + (dir / "sandbox.db").string());
  std::ofstream(dir / "bot.toml") << "[store]\naccounts = \"sqlite:/var/lib/a.db\"\n"
                                     "dialogue = \"memory\"\n";
  const auto absolute = Settings::load(dir / "bot.toml", environment({}));
  EXPECT_EQ(absolute.store.accounts, "sqlite:/var/lib/a.db");
  EXPECT_EQ(absolute.store.dialogue, "memory");
  std::filesystem::remove_all(dir);
}

TEST(Settings, TheAccountStoreIsAnSqliteFileOrAPostgresqlUri) {
  for (const std::string accepted :
       {"sqlite:a.db", "postgresql://bot@db.example.org:5432/topup?sslmode=require",
        "postgres:///topup?host=/run/postgresql"}) {
    EXPECT_EQ(
        Settings::parse("[store]\naccounts = \"" + accepted + "\"", environment({})).store.accounts,
        accepted);
  }
  // Refused without repeating the value, which may hold a password.
  for (const std::string refused :
       {"sqlite:", "postgres:x", "postgresql:bot:s3cret@db/topup", "mysql://bot:s3cret@db/x"}) {
    EXPECT_THAT(
        [&] { Settings::parse("[store]\naccounts = \"" + refused + "\"", environment({})); },
        testing::ThrowsMessage<std::runtime_error>(
            testing::AllOf(HasSubstr("store.accounts"), testing::Not(HasSubstr("s3cret")))))
        << refused;
  }
  // A URI is not a file: it is not looked for beside the settings file.
  const auto dir = std::filesystem::temp_directory_path() / "settings-test-uri";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "bot.toml") << "[store]\naccounts = \"postgresql://bot@db/topup\"\n";
  EXPECT_EQ(Settings::load(dir / "bot.toml", environment({})).store.accounts,
            "postgresql://bot@db/topup");
  std::filesystem::remove_all(dir);
}

TEST(Settings, AnUnreadableFileSaysWhichFile) {
  EXPECT_THAT([] { Settings::load("/nonexistent/topup.toml", environment({})); },
              testing::ThrowsMessage<std::runtime_error>(HasSubstr("/nonexistent/topup.toml")));
}

}  // namespace
}  // namespace host
