#include "host/redis/client.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/redis_server.hpp"

namespace host::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::RedisServer;

// Runs `body` on a one-thread io_context until nothing is left on it, which also proves that
// the clients the body made let go of their connections. Rethrows what the body threw.
void run(const std::function<awaitable<void>(executor)>& body) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  io.run_for(20s);
  ASSERT_TRUE(finished) << "the test body did not finish";
  ASSERT_TRUE(io.stopped()) << "work was left on the io_context";
  if (error) {
    std::rethrow_exception(error);
  }
}

awaitable<void> sleep_for(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// What a command ended with: its reply, or the text of what it threw.
struct Outcome {
  std::optional<Reply> reply;
  std::string failure;
};

awaitable<Outcome> outcome_of(awaitable<Reply> command) {
  Outcome outcome;
  try {
    outcome.reply = co_await std::move(command);
  } catch (const std::exception& e) {
    outcome.failure = e.what();
  }
  co_return outcome;
}

// Starts a command in a coroutine of its own; `into` holds its outcome once it ends.
void start(executor ex, awaitable<Reply> command, std::optional<Outcome>& into) {
  asio::co_spawn(ex, outcome_of(std::move(command)),
                 [&into](std::exception_ptr, Outcome outcome) { into = std::move(outcome); });
}

awaitable<void> wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    co_await sleep_for(5ms);
  }
  EXPECT_TRUE(done()) << "waited 5 s";
}

bool has_line(const Logger& log, std::string_view part) {
  const auto lines = log.captured();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

Reply str(std::string bytes) {
  return Reply::make_string(std::move(bytes));
}

TEST(RedisClient, HandsBackEveryTypeOfReply) {
  RedisServer server;
  Logger log;
  struct Case {
    std::vector<std::string> argv;
    Reply expected;
  };
  const std::vector<Case> cases{
      {{"SET", "k", "v"}, Reply::make_status("OK")},
      {{"GET", "missing"}, Reply()},
      {{"INCR", "n"}, Reply::make_integer(1)},
      {{"INCRBY", "n", "-5"}, Reply::make_integer(-4)},
      {{"GET", "k"}, str("v")},
      {{"RPUSH", "list", "a", "b"}, Reply::make_integer(2)},
      {{"LRANGE", "list", "0", "-1"}, Reply::make_array({str("a"), str("b")})},
      {{"LRANGE", "nothing", "0", "-1"}, Reply::make_array({})},
      {{"EVAL",
        "return {1, 'two', {3, {}}, redis.status_reply('FINE'), redis.error_reply('BAD inner')}",
        "0"},
       Reply::make_array({Reply::make_integer(1), str("two"),
                          Reply::make_array({Reply::make_integer(3), Reply::make_array({})}),
                          Reply::make_status("FINE"), Reply::make_error("BAD inner")})},
  };
  run([&](executor ex) -> awaitable<void> {
    // "localhost" is resolved once, when the client is made.
    Client client(ex, "redis://localhost:" + std::to_string(server.port()), log);
    for (const auto& c : cases) {
      EXPECT_EQ(co_await client.command(c.argv), c.expected) << c.argv.front();
    }

    // An error reply is thrown, and the connection goes on serving.
    const auto failed = co_await outcome_of(client.command("INCR", "k"));
    EXPECT_THAT(failed.failure,
                HasSubstr("answered INCR with an error: ERR value is not an integer"));
    EXPECT_EQ(co_await client.command("PING"), Reply::make_status("PONG"));

    const auto number = co_await client.command("INCRBY", "n", 1000);
    EXPECT_EQ(number.integer(), 996);
    EXPECT_THROW(number.string(), ReplyError);
    EXPECT_THROW((co_await client.command("GET", "k")).integer(), ReplyError);
  });
}

TEST(RedisClient, KeepsEveryByteOfKeysAndValues) {
  RedisServer server;
  Logger log;
  using namespace std::string_literals;
  // NUL, bytes that are not UTF-8, the protocol's own framing, nothing at all, and values longer
  // than hiredis reads in one call (16 KiB), which must not wait for bytes already received.
  std::string every_byte(256, '\0');
  std::iota(every_byte.begin(), every_byte.end(), '\0');
  const std::vector<std::pair<std::string, std::string>> cases{
      {"nul\0key"s, "a\0b\0"s},          {"\xff\xfe"s, "\x80\xc3\x28\xf0\x28\x8c\x28"s},
      {"frame", "$3\r\nSET\r\n*1\r\n"s}, {"empty", ""},
      {every_byte, every_byte},          {"long", std::string(1 << 20, 'x') + every_byte},
  };
  run([&](executor ex) -> awaitable<void> {
    Client client(ex, server.url(), log);
    for (const auto& [key, value] : cases) {
      EXPECT_EQ(co_await client.command("SET", key, value), Reply::make_status("OK"));
      EXPECT_EQ((co_await client.command("GET", key)).string(), value) << key.size();
      EXPECT_EQ((co_await client.command("STRLEN", key)).integer(),
                static_cast<std::int64_t>(value.size()));
      const Script echo("return ARGV[1]");
      EXPECT_EQ((co_await client.eval(echo, 0, value)).string(), value);
    }
  });
}

TEST(RedisClient, AnswersManyCoroutinesAtOnceEachWithItsOwnReplies) {
  RedisServer server;
  Logger log;
  constexpr int kCallers = 100;
  constexpr int kRounds = 30;
  run([&](executor ex) -> awaitable<void> {
    Client client(ex, server.url(), log);
    std::vector<std::int64_t> counts;  // what each INCR of the shared counter answered
    int finished = 0;
    for (int caller = 0; caller < kCallers; ++caller) {
      auto work = [&, caller]() -> awaitable<void> {
        const auto key = "caller:" + std::to_string(caller);
        for (int round = 0; round < kRounds; ++round) {
          // Lengths differ between callers, so a reply handed to the wrong one shows.
          const std::string value(static_cast<std::size_t>(caller * 97 + round), 'a' + caller % 26);
          co_await client.command("SET", key, value);
          EXPECT_EQ((co_await client.command("GET", key)).string(), value);
          EXPECT_EQ((co_await client.command("RPUSH", key + ":rounds", round)).integer(),
                    round + 1);
          counts.push_back((co_await client.command("INCR", "counter")).integer());
        }
        ++finished;
      };
      asio::co_spawn(ex, work(), [](std::exception_ptr e) {
        if (e) {
          std::rethrow_exception(e);
        }
      });
    }
    co_await wait_until([&] { return finished == kCallers; });
    std::sort(counts.begin(), counts.end());
    std::vector<std::int64_t> expected(kCallers * kRounds);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(counts, expected);
  });
}

TEST(RedisClient, FailsATimedOutCommandAndThoseBehindItThenServesAgain) {
  RedisServer server;
  Logger log;
  log.capture();
  run([&](executor ex) -> awaitable<void> {
    Client client(ex, server.url(), log, {.command_timeout = 200ms});
    // The server holds every command for 600 ms, this connection's too.
    co_await client.command("CLIENT", "PAUSE", 600, "ALL");
    std::optional<Outcome> first, second;
    start(ex, client.command("GET", "a"), first);
    co_await sleep_for(100ms);
    start(ex, client.command("SET", "b", "1"), second);
    co_await wait_until([&] { return first && second; });
    EXPECT_THAT(first->failure,
                HasSubstr(": GET timed out after 200 ms; it may or may not have run"));
    // Failed with the first, 100 ms before its own time was up.
    EXPECT_THAT(second->failure, HasSubstr(": the connection closed before SET was answered (GET "
                                           "timed out after 200 ms); it may or may not have run"));
    EXPECT_TRUE(has_line(log, "connection closed (GET timed out after 200 ms)"));

    co_await sleep_for(500ms);
    EXPECT_EQ(co_await client.command("SET", "b", "2"), Reply::make_status("OK"));
    EXPECT_EQ((co_await client.command("GET", "b")).string(), "2");
  });
}

TEST(RedisClient, FailsCommandsInFlightWhenTheServerDiesAndReconnectsOnceItIsBack) {
  RedisServer server;
  Logger log;
  log.capture();
  run([&](executor ex) -> awaitable<void> {
    Client client(ex, server.url(), log,
                  {.command_timeout = 5s, .reconnect = {.first_delay = 50ms}});
    Client watcher(ex, server.url(), log);
    co_await client.command("SET", "before", "1");

    // BLPOP waits on the server; the SET behind it on the same connection waits for it.
    std::optional<Outcome> blocked, queued;
    start(ex, client.command("BLPOP", "queue", 0), blocked);
    start(ex, client.command("SET", "k", "v"), queued);
    for (int i = 0; i < 1000; ++i) {
      const auto info = (co_await watcher.command("INFO", "clients")).string();
      if (info.find("blocked_clients:1") != std::string::npos) {
        break;
      }
      co_await sleep_for(5ms);
    }
    server.kill();
    co_await wait_until([&] { return blocked && queued; });
    EXPECT_THAT(blocked->failure, HasSubstr("the connection closed before BLPOP was answered"));
    EXPECT_THAT(queued->failure, HasSubstr("the connection closed before SET was answered"));

    const auto refused = co_await outcome_of(client.command("PING"));
    EXPECT_THAT(refused.failure, HasSubstr(": cannot connect (Connection refused)"));

    server.start();
    // The first try may wait out the delay after the refused attempt.
    EXPECT_EQ(co_await client.command("PING"), Reply::make_status("PONG"));
    EXPECT_TRUE(has_line(log, "warning Redis at 127.0.0.1:" + std::to_string(server.port()) +
                                  ": connection closed"));
    EXPECT_TRUE(has_line(log, "cannot connect (Connection refused); the next attempt waits "));
  });
}

// A frozen server costs the command its time-out, and the connection is closed; commands waiting
// for the next connection are bounded, the one beyond the cap failing at once; and once the
// server runs again the client serves without being made anew.
TEST(RedisClient, AFrozenServerCostsACommandItsTimeOutAndTheClientServesOnceItRunsAgain) {
  RedisServer server;
  Logger log;
  log.capture();
  run([&](executor ex) -> awaitable<void> {
    Client client(ex, server.url(), log,
                  {.connect_timeout = 200ms,
                   .command_timeout = 200ms,
                   .reconnect = {.first_delay = 50ms, .max_delay = 100ms},
                   .max_waiting = 2});
    co_await client.command("PING");
    server.freeze();
    const auto frozen = co_await outcome_of(client.command("GET", "a"));
    EXPECT_THAT(frozen.failure,
                HasSubstr("GET timed out after 200 ms; it may or may not have run"));

    std::vector<std::optional<Outcome>> waiting(3);
    for (auto& outcome : waiting) {
      start(ex, client.command("SET", "k", "v"), outcome);
    }
    co_await wait_until([&] { return waiting[0] && waiting[1] && waiting[2]; });
    EXPECT_THAT(waiting[2]->failure,
                HasSubstr("2 commands are waiting for a connection already; SET was not sent"));
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(waiting[i]->reply) << "answered by a frozen server";
    }

    server.thaw();
    std::optional<Reply> answer;
    for (int attempt = 0; attempt < 100 && !answer; ++attempt) {
      answer = (co_await outcome_of(client.command("PING"))).reply;
      co_await sleep_for(20ms);
    }
    EXPECT_EQ(answer, Reply::make_status("PONG"));
  });
}

// A caller that stops waiting gets its answer at once; the command it sent is left to the server,
// and the connection serves the next command (it is not taken for a stuck one).
TEST(RedisClient, ACallerThatStopsWaitingIsAnsweredAtOnceAndTheConnectionStays) {
  using namespace asio::experimental::awaitable_operators;
  RedisServer server;
  Logger log;
  log.capture();
  run([&](executor ex) -> awaitable<void> {
    Client client(ex, server.url(), log, {.command_timeout = 5s});
    Client other(ex, server.url(), log);
    const auto id = (co_await client.command("CLIENT", "ID")).integer();
    const auto first = co_await (client.command("BLPOP", "queue", 1) || sleep_for(100ms));
    EXPECT_EQ(first.index(), 1u);
    co_await other.command("RPUSH", "queue", "x");
    EXPECT_EQ((co_await client.command("CLIENT", "ID")).integer(), id);
    EXPECT_FALSE(has_line(log, "connection closed"));
  });
}

TEST(RedisClient, AuthenticatesAsTheUrlSays) {
  const std::string password = "pa:ss@w/rd";
  const std::string alice_password = "alice-secret";
  RedisServer server({"--requirepass", password, "--user", "alice", "on", ">" + alice_password,
                      "~*", "&*", "+@all"});
  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string userinfo;
    std::string whoami;   // when it connects
    std::string failure;  // otherwise
  };
  const std::vector<Case> cases{
      {":pa%3Ass%40w%2Frd@", "default", ""},
      {"alice:" + alice_password + "@", "alice", ""},
      {":wrong@", "", "cannot connect (the server refused AUTH: WRONGPASS"},
      {"alice:pa%3Ass%40w%2Frd@", "", "cannot connect (the server refused AUTH: WRONGPASS"},
      {"", "", "cannot connect (the server refused PING: NOAUTH"},
  };
  Logger log;
  log.capture();
  run([&](executor ex) -> awaitable<void> {
    for (const auto& c : cases) {
      Client client(ex, "redis://" + c.userinfo + where, log);
      const auto whoami = co_await outcome_of(client.command("ACL", "WHOAMI"));
      if (c.failure.empty()) {
        EXPECT_EQ(whoami.reply, str(c.whoami)) << c.userinfo;
      } else {
        EXPECT_THAT(whoami.failure, HasSubstr(c.failure)) << c.userinfo;
        EXPECT_EQ(whoami.failure.find(password), std::string::npos);
        EXPECT_EQ(whoami.failure.find(alice_password), std::string::npos);
      }
    }
  });
  for (const auto& line : log.captured()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(alice_password), std::string::npos) << line;
    EXPECT_EQ(line.find("***"), std::string::npos) << line;
  }
}

TEST(RedisClient, UsesTheDbOfTheUrl) {
  RedisServer server;
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Client third(ex, server.url() + "/3", log);
    Client first(ex, server.url(), log);
    co_await third.command("SET", "k", "in db 3");
    EXPECT_TRUE((co_await first.command("GET", "k")).is_nil());
    EXPECT_EQ((co_await third.command("GET", "k")).string(), "in db 3");

    Client beyond(ex, server.url() + "/99", log);
    const auto refused = co_await outcome_of(beyond.command("GET", "k"));
    EXPECT_THAT(refused.failure, HasSubstr("refused SELECT: ERR DB index is out of range"));
  });
}

TEST(RedisClient, RunsAScriptBySha1AndSendsItsSourceWhenTheServerLacksIt) {
  RedisServer server;
  Logger log;
  // A lock with an expiry, released only by its holder.
  const Script release(
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
      "return 0");
  run([&](executor ex) -> awaitable<void> {
    Client client(ex, server.url(), log);
    EXPECT_EQ(co_await client.command("SET", "lock:7", "me", "NX", "PX", 10'000),
              Reply::make_status("OK"));
    EXPECT_TRUE((co_await client.command("SET", "lock:7", "other", "NX", "PX", 10'000)).is_nil());

    EXPECT_EQ((co_await client.eval(release, 1, "lock:7", "other")).integer(), 0);
    EXPECT_EQ((co_await client.command("GET", "lock:7")).string(), "me");
    EXPECT_EQ((co_await client.eval(release, 1, "lock:7", "me")).integer(), 1);
    EXPECT_TRUE((co_await client.command("GET", "lock:7")).is_nil());

    // As after a restart of the server.
    co_await client.command("SCRIPT", "FLUSH");
    co_await client.command("SET", "lock:7", "me");
    EXPECT_EQ((co_await client.eval(release, 1, "lock:7", "me")).integer(), 1);
    EXPECT_EQ((co_await client.command("SCRIPT", "EXISTS", release.sha1())).array().front(),
              Reply::make_integer(1));

    const auto broken = co_await outcome_of(client.eval(Script("return redis.call('NOPE')"), 0));
    EXPECT_THAT(broken.failure, HasSubstr("answered the script"));
    EXPECT_THAT(broken.failure, HasSubstr("Unknown Redis command"));
  });
}

TEST(RedisClient, GivesUpOnAServerThatAcceptsButNeverAnswers) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    // The kernel completes the handshake; nothing ever reads.
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    Client client(ex, "redis://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), log,
                  {.connect_timeout = 100ms});
    const auto failed = co_await outcome_of(client.command("PING"));
    EXPECT_THAT(failed.failure,
                HasSubstr("cannot connect (no answer within 100 ms of connecting)"));
  });
}

TEST(RedisClient, RefusesUrlsAndCommandsItCannotServe) {
  Logger log;
  const std::vector<std::pair<std::string, std::string>> urls{
      {"http://127.0.0.1:6379", "must start with redis://"},
      {"rediss://:hunter2@127.0.0.1:6379", "TLS (rediss://) is not supported"},
      {"redis://:hunter2@redis.example:6379", "must be an IP address or localhost, not a name"},
      // An unencoded '@' in the password leaves its end as the "host".
      {"redis://:hun@ter2@127.0.0.1:6379", "must be an IP address or localhost, not a name"},
      {"redis://:hunter2@127.0.0.1:6379/x", "path must be a db number"},
      {"redis://:hunter2@127.0.0.1:6379/1?timeout=5", "no query"},
      {"redis://alice@127.0.0.1:6379", "names a user but no password"},
      {"redis://:hunter2@127.0.0.1:99999", "invalid port"},
      {"not a url :hunter2", "not a URL"},
  };
  asio::io_context io;
  for (const auto& [url, problem] : urls) {
    try {
      Client client(io.get_executor(), url, log);
      ADD_FAILURE() << url << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(problem)) << url;
      EXPECT_THAT(e.what(), testing::Not(HasSubstr("ter2")));
    }
  }

  const std::vector<std::vector<std::string>> commands{
      {},          {"select", "1"}, {"AUTH", "pw"},        {"HELLO", "3"},
      {"MULTI"},   {"WATCH", "k"},  {"SUBSCRIBE", "news"}, {"psubscribe", "n*"},
      {"MONITOR"},
  };
  run([&](executor ex) -> awaitable<void> {
    Client client(ex, "redis://127.0.0.1:1", log);
    for (const auto& argv : commands) {
      EXPECT_THROW(co_await client.command(argv), std::invalid_argument)
          << (argv.empty() ? "(empty)" : argv.front());
    }
  });
}

}  // namespace
}  // namespace host::redis
