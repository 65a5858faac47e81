#pragma once
#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/async.hpp"
#include "host/logger/logger.hpp"
#include "host/reconnect.hpp"
#include "host/redis/reply.hpp"
#include "host/store_limits.hpp"

namespace host::redis {

struct ClientOptions {
  // From the start of a connection to the answer of its first command (AUTH, SELECT or PING).
  std::chrono::milliseconds connect_timeout{2000};
  // From a command's call to its reply, time waiting for a connection included.
  std::chrono::milliseconds command_timeout{2000};
  // When the next connection attempt may be made after one failed, or after a connection that
  // had not stayed up ended (at once after one that had).
  ReconnectPolicy reconnect;
  // Commands waiting for a connection; the next one fails at once.
  std::size_t max_waiting = 1024;
};

// The options of a client that keeps within `limits`.
inline ClientOptions within(const StoreLimits& limits) {
  return {.connect_timeout = limits.connect_timeout,
          .command_timeout = limits.call_timeout,
          .reconnect = limits.reconnect,
          .max_waiting = limits.max_waiting};
}

// Throws std::invalid_argument, in words that never quote the URL (it may hold the password), when
// a Client would refuse `url`: not a redis:// URL, a host name other than localhost, a bad port
// or db. Connects to nothing and resolves no name.
void check_url(const std::string& url);

// A Lua script for EVALSHA, with its SHA-1 worked out once.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const { return data_->source; }
  const std::string& sha1() const { return data_->sha1; }

 private:
  struct Data {
    std::string source;
    std::string sha1;
  };
  std::shared_ptr<const Data> data_;  // shared: a call keeps the script without copying it
};

// A command argument: bytes, or an integer written in decimal.
template <class T>
concept Argument = std::convertible_to<const T&, std::string_view> ||
    (std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>);

// A Redis client over one pipelined connection: commands from any number of coroutines are
// written as they come and their replies handed back in order, each to its caller. The
// connection is made for the first command and made again, for later commands, after it fails;
// a failed attempt, or a connection that ended soon after it was made, makes the next one wait (see
// ClientOptions), and commands beyond `max_waiting` that would wait for it fail at once.
//
// Everything runs on `ex`, whose io_context must be run by one thread: hiredis is not
// thread-safe, and the connection's descriptor, timers and queues have no strand of their own.
// The client must be destroyed before that io_context; commands in flight keep its state alive
// until they end.
//
// A command that times out fails with Error, and its connection is closed, failing the commands
// sent after it: a server that leaves a command unanswered is stuck or gone, and the next command
// makes a new connection. A lost connection fails its commands alike. Either way a write may or
// may not have been applied. A caller that stops waiting (Asio's cancellation of the awaiting
// coroutine) is answered at once, and leaves the connection as it is.
class Client {
 public:
  // `url` is redis://[[user]:password@]host[:port][/db]: host an IPv4 or IPv6 address or
  // "localhost" (resolved here, once: nothing is resolved on the event loop), port 6379 by
  // default, db 0 by default. With a password each connection starts with AUTH, with a db with
  // SELECT. Throws std::invalid_argument for anything else; the text never holds the password.
  Client(executor ex, const std::string& url, Logger& log, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command, given as its words: `co_await client.command("SET", key, value, "PX",
  // 1000)`. Each word is sent with its length, so keys and values may hold any bytes. An error
  // reply is thrown as ReplyError; every other reply is returned.
  //
  // Commands that would make the connection's state differ from what a reconnect restores, or
  // that answer other than once per command, throw std::invalid_argument: AUTH, SELECT and HELLO
  // (who, which db and which protocol come from the URL), MULTI, EXEC, DISCARD, WATCH and UNWATCH
  // (other coroutines' commands would land inside the transaction: use a script), and the
  // pub/sub commands and MONITOR.
  template <Argument... Args>
  requires(sizeof...(Args) > 0) awaitable<Reply> command(const Args&... words) {
    std::vector<std::string> argv;
    argv.reserve(sizeof...(Args));
    (argv.push_back(word(words)), ...);
    return command(std::move(argv));
  }
  // The same with the words in a vector. g++ 12 cannot compile a braced list inside a co_await
  // expression, so build the vector as a named variable first.
  awaitable<Reply> command(std::vector<std::string> argv);

  // Runs a script by its SHA-1 (EVALSHA), and sends the source (EVAL) only when the server does
  // not hold it yet, as after a restart. The keys come first, as in EVAL:
  // `co_await client.eval(unlock, 1, key, token)`.
  template <Argument... Args>
  awaitable<Reply> eval(const Script& script, int key_count, const Args&... keys_then_args) {
    std::vector<std::string> words;
    words.reserve(sizeof...(Args));
    (words.push_back(word(keys_then_args)), ...);
    return eval(script, key_count, std::move(words));
  }
  // The same with the keys and arguments in a vector, for when their number is known only at run
  // time (build it as a named variable first, as for command()).
  awaitable<Reply> eval(const Script& script, int key_count,
                        std::vector<std::string> keys_then_args);

 private:
  template <class T>
  static std::string word(const T& value) {
    if constexpr (std::convertible_to<const T&, std::string_view>) {
      return std::string(std::string_view(value));
    } else {
      return std::to_string(value);
    }
  }
  awaitable<Reply> run_script(Script script, std::vector<std::string> argv);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace host::redis
