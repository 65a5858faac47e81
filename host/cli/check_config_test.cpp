// check-config over broken settings files: each problem found and named, every problem of a file
// at once, and no file made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_files.hpp"

namespace host::cli {
namespace {

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

// Settings that check clean: both providers on, their credentials from the environment.
const std::string kGood = R"(
[telegram]
mode = "polling"
[config]
REDIRECT_LINK = "https://t.me/test_bot"
YOOKASSA_ENABLE = true
YOOKASSA_SHOP_ID = 123456
YOOMONEY_ENABLE = true
YOOMONEY_ID = "4100118811223344"
)";

const std::map<std::string, std::string> kSecrets = {
    {"TELEGRAM_BOT_TOKEN", "123:abc"},
    {"YOOKASSA_SECRET_KEY", "live_secret"},
    {"YOOMONEY_SECRET_KEY", "wallet-secret"},
};

std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

struct Checked {
  int status = -1;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  std::vector<std::string> files_left;  // besides the settings file
};

// `topup-bot check-config` on the settings, in a process of its own as an operator runs it.
Checked check(const std::string& toml, std::map<std::string, std::string> env = kSecrets) {
  const testing_support::TempDir dir;
  const auto file = dir.path() / "topup.toml";
  std::ofstream(file) << toml;
  for (const auto* name : {"TELEGRAM_BOT_TOKEN", "YOOKASSA_SECRET_KEY", "YOOMONEY_SECRET_KEY"}) {
    env.try_emplace(name, "");  // none of the test process's own
  }
  const auto finished =
      testing_support::run_process({TOPUP_BOT, "check-config", "--config", file.string()}, env);
  Checked checked{.status = finished.status};
  std::istringstream lines(finished.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("problem: ")) {
      checked.problems.push_back(line.substr(9));
    } else if (line.starts_with("warning: ")) {
      checked.warnings.push_back(line.substr(9));
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path() != file) {
      checked.files_left.push_back(entry.path().filename().string());
    }
  }
  return checked;
}

TEST(CheckConfig, GoodSettingsCheckCleanAndNothingIsMade) {
  const auto checked = check(kGood);
  EXPECT_EQ(checked.status, 0);
  EXPECT_THAT(checked.problems, testing::IsEmpty());
  EXPECT_THAT(checked.files_left, testing::IsEmpty()) << "no store or dialogue file";
}

TEST(CheckConfig, EachBrokenSettingIsNamedWithWhatToWriteInstead) {
  struct Case {
    std::string name;
    std::string toml;
    std::vector<std::string> expected;  // each a part of one problem
  };
  const std::vector<Case> cases = {
      {"misspelled flag",
       with(kGood, "YOOKASSA_ENABLE", "YOOKASA_ENABLE"),
       {"config.YOOKASSA_ENABLE is missing",
        "config.YOOKASA_ENABLE is not a name any loaded module reads; did you mean "
        "YOOKASSA_ENABLE?"}},
      {"unknown section",
       kGood + "[webhok]\nurl = \"x\"\n",
       {"[webhok] is not a section of these settings"}},
      {"misspelled host key",
       with(kGood, "mode = \"polling\"", "poll_timeout_secs = 5"),
       {"telegram.poll_timeout_secs is not a setting; did you mean poll_timeout_seconds?"}},
      {"shop id that is no number",
       with(kGood, "123456", "\"abc\""),
       {"config.YOOKASSA_SHOP_ID must be a whole number"}},
      {"flag that is no flag",
       with(kGood, "YOOKASSA_ENABLE = true", "YOOKASSA_ENABLE = \"yes\""),
       {"config.YOOKASSA_ENABLE must be true or false, not \"yes\""}},
      {"empty wallet of an enabled provider",
       with(kGood, "\"4100118811223344\"", "\"\""),
       {"config.YOOMONEY_ID is empty: the number of the wallet"}},
      {"misspelled placeholder",
       kGood + "[messages]\npayment_success = \"Balance +{amnt}\"\n",
       {"messages.payment_success must be a text whose placeholders are {amount}, not {amnt}; "
        "did you mean amount?"}},
      {"api_url that is no URL",
       with(kGood, "mode = \"polling\"", "api_url = \"mismatch\""),
       {"telegram.api_url must be an absolute https:// URL"}},
      {"plain http to another machine",
       with(kGood, "mode = \"polling\"", "api_url = \"http://api.telegram.org\""),
       {"telegram.api_url must be https:// unless it names this machine"}},
      {"listen that is no address",
       kGood + "[http]\nlisten = \"8080\"\n",
       {"http.listen must be host:port"}},
      {"webhook on a port Telegram never posts to",
       with(kGood, "mode = \"polling\"",
            "mode = \"webhook\"\nwebhook_url = \"https://bot.example.org:8080/webhooks/telegram\""),
       {"telegram.webhook_url must be on port 443, 80, 88 or 8443"}},
      {"webhook on another path",
       with(kGood, "mode = \"polling\"",
            "mode = \"webhook\"\nwebhook_url = \"https://bot.example.org/hook\""),
       {"telegram.webhook_url must be a URL whose path is the Telegram route, "
        "/webhooks/telegram"}},
      {"route of no provider",
       kGood + "[routes]\nyoomony = \"/hooks/wallet\"\n",
       {"routes.yoomony is not the route of a loaded provider; did you mean yoomoney?"}},
      {"store in a folder that is not there",
       kGood + "[store]\naccounts = \"sqlite:/nonexistent/dir/accounts.db\"\n",
       {"store.accounts names a file in /nonexistent/dir, a folder that does not exist"}},
      // /proc/1 is a folder nobody may make a file in, root included.
      {"store in a folder the bot cannot write",
       kGood + "[store]\ndialogue = \"sqlite:/proc/1/dialogue.db\"\n",
       {"store.dialogue names a file in /proc/1, a folder this user cannot write"}},
      {"payment option with a misspelt key",
       kGood +
           "[texts]\nPAYMENT_OPTIONS = [{ txt = \"100 ₽\", callback_data = \"amount|100\" }]\n",
       {"texts.PAYMENT_OPTIONS[0].txt is not a key of an option; did you mean text?",
        "texts.PAYMENT_OPTIONS[0] has no text (an option is { callback_data = \"amount|100\", "
        "text = \"100 ₽\" })"}},
      {"payment options given as a text",
       kGood + "[texts]\nPAYMENT_OPTIONS = \"100, 300\"\n",
       {"texts.PAYMENT_OPTIONS must be a list of options such as [{ callback_data = "
        "\"amount|100\", text = \"100 ₽\" }], not a text"}},
      {"listen on a port past 65535",
       kGood + "[http]\nlisten = \"localhost:80800\"\n",
       {"http.listen must be host:port",
        "the port of 'localhost:80800' is not a number from 0 to "
        "65535"}},
      {"listen with a scheme",
       kGood + "[http]\nlisten = \"http://127.0.0.1:8080\"\n",
       {"'http://127.0.0.1:8080' has a scheme or a path: write the host and port alone"}},
      {"metrics on the webhooks' port",
       kGood + "[http]\nlisten = \"127.0.0.1:8080\"\n[metrics]\nlisten = \"0.0.0.0:8080\"\n",
       {"metrics.listen must be another port than [http] listen (127.0.0.1:8080)"}},
      {"Redis named by a host name",
       kGood + "[store]\ndialogue = \"redis://:secret@redis.example.org:6379/0\"\n",
       {"store.dialogue: the Redis host must be an IP address or localhost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check(c.toml);
    EXPECT_EQ(checked.status, 1);
    for (const auto& part : c.expected) {
      EXPECT_THAT(checked.problems, Contains(AllOf(HasSubstr("topup.toml"), HasSubstr(part))));
    }
    EXPECT_THAT(checked.files_left, testing::IsEmpty());
  }
}

// A module that does not load reads none of its names: they are not called unread, which would
// bury the one problem under lines that are not.
TEST(CheckConfig, AModuleThatDoesNotLoadIsTheOneProblem) {
  const auto checked = check(kGood +
                             "[modules]\nload = [\"handlers.payments.tavrixx\", "
                             "\"handlers.payments.molvane\"]\n" +
                             "[yookassa]\nallowed_sources = [\"185.71.76.0/27\"]\n");
  EXPECT_EQ(checked.status, 1);
  ASSERT_EQ(checked.problems.size(), 1u) << testing::PrintToString(checked.problems);
  EXPECT_THAT(checked.problems[0], HasSubstr("cannot load handlers.payments.tavrixx"));
}

// What `run` warns about and starts anyway, check-config tells too, and still passes.
TEST(CheckConfig, WarnsOfATestKeyAsRunDoes) {
  auto secrets = kSecrets;
  secrets["YOOKASSA_SECRET_KEY"] = "test_secret";
  const auto checked = check(kGood, secrets);
  EXPECT_EQ(checked.status, 0);
  EXPECT_THAT(checked.problems, testing::IsEmpty());
  EXPECT_THAT(checked.warnings, ElementsAre(HasSubstr("The YooKassa secret key is a test key")));
}

TEST(CheckConfig, EveryProblemOfAFileIsListedTogether) {
  // Three modules' worth of missing names, a bad value and a missing token at once.
  const auto checked = check("[config]\nYOOKASSA_ENABLE = \"yes\"\n", {});
  EXPECT_THAT(checked.problems, Contains(HasSubstr("config.REDIRECT_LINK is missing")));
  EXPECT_THAT(checked.problems, Contains(HasSubstr("config.YOOKASSA_SHOP_ID is missing")));
  EXPECT_THAT(checked.problems, Contains(HasSubstr("config.YOOMONEY_ID is missing")));
  EXPECT_THAT(checked.problems,
              Contains(HasSubstr("config.YOOKASSA_ENABLE must be true or false")));
  EXPECT_THAT(checked.problems, Contains(HasSubstr("TELEGRAM_BOT_TOKEN is not set")));
  EXPECT_THAT(checked.files_left, testing::IsEmpty());

  const auto settings = check("[http]\nlisten = 1\n[log]\nlevel = \"verbose\"\n[webhok]\n");
  EXPECT_EQ(settings.problems.size(), 3u) << "a file's own problems, all of them";
}

}  // namespace
}  // namespace host::cli
