// The bot, started as systemd starts a unit of Type=notify, tells its readiness and its stop
// through $NOTIFY_SOCKET: a datagram socket this test binds and reads, as systemd would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/async.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// topup-bot run, with this process's environment and `extra`, its output in `log`; killed at the
// end if it is still running.
class Bot {
 public:
  Bot(const std::string& config, const std::vector<std::string>& extra,
      const std::filesystem::path& log) {
    std::vector<std::string> env(extra);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      const auto named = [&](const std::string& set) {
        return variable.starts_with(set.substr(0, set.find('=') + 1));
      };
      if (std::none_of(extra.begin(), extra.end(), named)) {
        env.emplace_back(variable);
      }
    }
    std::vector<std::string> argv = {TOPUP_BOT, "run", "--config", config};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = ::posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr,
                                      pointers(argv).data(), pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      throw std::system_error(spawned, std::generic_category(), "starting topup-bot");
    }
  }
  ~Bot() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  void signal(int number) const { ::kill(pid_, number); }
  // The exit status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // The texts as exec takes them: pointers, then a null one.
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> raw;
    for (auto& text : texts) {
      raw.push_back(text.data());
    }
    raw.push_back(nullptr);
    return raw;
  }

  pid_t pid_ = 0;
};

// The next datagram on the socket; empty when none came within `limit`.
host::awaitable<std::string> next_datagram(asio::local::datagram_protocol::socket& socket,
                                           std::chrono::milliseconds limit) {
  std::string buffer(4096, '\0');
  asio::steady_timer timer(socket.get_executor(), limit);
  const auto first = co_await (socket.async_receive(asio::buffer(buffer), asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    co_return std::string();
  }
  buffer.resize(std::get<0>(first));
  co_return buffer;
}

TEST(ServiceManager, HearsReadyOnceTheBotServesAndStoppingWhenItStops) {
  testing_support::TempDir dir;
  const auto config = (dir.path() / "topup.toml").string();
  std::ofstream(config) << R"(
[telegram]
api_url = "http://127.0.0.1:9"   # nobody answers: the bot serves its webhooks all the same
[http]
listen = "127.0.0.1:0"
[metrics]
listen = "127.0.0.1:0"
[store]
accounts = "sqlite:accounts.db"
dialogue = "memory"
[config]
REDIRECT_LINK = "https://t.me/notify_test_bot"
YOOKASSA_ENABLE = false
YOOKASSA_SHOP_ID = 0
YOOKASSA_SECRET_KEY = ""
YOOMONEY_ENABLE = false
YOOMONEY_ID = ""
YOOMONEY_SECRET_KEY = ""
)";
  const auto log = dir.path() / "bot.log";
  const auto read_log = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Where systemd listens: a socket file, or a name in the abstract namespace ("@name").
  struct Socket {
    std::string bound;
    std::string variable;
  };
  const std::string abstract = "topup-notify-test-" + std::to_string(::getpid());
  const std::vector<Socket> sockets = {
      {(dir.path() / "notify").string(), (dir.path() / "notify").string()},
      {std::string(1, '\0') + abstract, "@" + abstract}};
  for (const auto& where : sockets) {
    SCOPED_TRACE(where.variable);
    testing_support::run(
        [&](host::executor ex) -> host::awaitable<void> {
          asio::local::datagram_protocol::socket socket(ex, {where.bound});
          Bot bot(config, {"NOTIFY_SOCKET=" + where.variable, "TELEGRAM_BOT_TOKEN=1:notify-test"},
                  log);

          const auto ready = co_await next_datagram(socket, 30s);
          EXPECT_EQ(ready, "READY=1") << read_log();
          EXPECT_NE(read_log().find("topup-bot ready on http://"), std::string::npos)
              << "READY=1 comes once the bot serves";

          bot.signal(SIGTERM);
          const auto stopping = co_await next_datagram(socket, 30s);
          EXPECT_EQ(stopping, "STOPPING=1") << read_log();
          EXPECT_EQ(bot.wait(), 0) << read_log();
        },
        60s);
  }
}

}  // namespace
