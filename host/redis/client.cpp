#include "host/redis/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "host/text/digest.hpp"

namespace host::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// Where to connect and how to start each connection, from the URL.
struct Endpoint {
  std::string address;  // numeric
  std::uint16_t port = 6379;
  std::string user;
  std::string password;  // empty: no AUTH
  std::optional<std::int64_t> db;
  std::string where;  // "Redis at 127.0.0.1:6379", for texts: never the password
};

std::string resolve_localhost(const executor& ex, std::uint16_t port) {
  asio::ip::tcp::resolver resolver(ex);
  error_code ec;
  const auto results = resolver.resolve("localhost", std::to_string(port), ec);
  if (ec || results.empty()) {
    throw std::invalid_argument("cannot resolve the Redis host localhost: " +
                                (ec ? ec.message() : std::string("no address")));
  }
  // IPv4 first, as redis-server binds 127.0.0.1 unless told otherwise.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      return entry.endpoint().address().to_string();
    }
  }
  return results.begin()->endpoint().address().to_string();
}

// Without an executor, "localhost" is left unresolved: the URL is only checked.
Endpoint parse_url(const std::string& url, const executor* ex) {
  constexpr std::string_view form = " (redis://[[user]:password@]host[:port][/db])";
  // Texts below never quote the URL: it may hold the password.
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    throw std::invalid_argument("the Redis URL is not a URL" + std::string(form));
  }
  const auto& u = *parsed;
  if (u.scheme() == "rediss") {
    throw std::invalid_argument(
        "Redis over TLS (rediss://) is not supported: the hiredis of this system (0.14) has no "
        "TLS");
  }
  if (u.scheme() != "redis") {
    throw std::invalid_argument("the Redis URL must start with redis://" + std::string(form));
  }
  if (u.has_query() || u.has_fragment()) {
    throw std::invalid_argument("the Redis URL takes no query and no fragment" + std::string(form));
  }

  Endpoint endpoint;
  if (u.has_port()) {
    // The grammar allows only digits; port_number() wraps numbers above 65535 around.
    const std::string digits = u.port();
    const auto number = digits.empty() || digits.size() > 5 ? 0 : std::stoul(digits);
    if (number == 0 || number > 65535) {
      throw std::invalid_argument("the Redis URL has an invalid port" + std::string(form));
    }
    endpoint.port = static_cast<std::uint16_t>(number);
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      endpoint.address = u.host_address();
      break;
    case boost::urls::host_type::name: {
      std::string name = u.host();
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Not quoted: with an unencoded '@' or '/' in the password, the "name" is part of it.
      if (name != "localhost") {
        throw std::invalid_argument(
            "the Redis host must be an IP address or localhost, not a name: the client resolves "
            "no names while it runs (a password holding '@', ':' or '/' must be percent-encoded)");
      }
      endpoint.address = ex != nullptr ? resolve_localhost(*ex, endpoint.port) : name;
      break;
    }
    default:
      throw std::invalid_argument("the Redis URL has no host" + std::string(form));
  }

  if (u.has_password()) {
    endpoint.user = u.user();
    endpoint.password = u.password();
  } else if (u.has_userinfo()) {
    throw std::invalid_argument("the Redis URL names a user but no password" + std::string(form));
  }
  if (endpoint.password.empty() && !endpoint.user.empty()) {
    throw std::invalid_argument("the Redis URL names a user with an empty password" +
                                std::string(form));
  }

  const std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") {
    const auto digits = path.substr(1);
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(),
                                          [](unsigned char c) { return std::isdigit(c); })) {
      throw std::invalid_argument("the Redis URL's path must be a db number, as in /2" +
                                  std::string(form));
    }
    endpoint.db = std::stoll(std::string(digits));
  }

  const bool ipv6 = endpoint.address.find(':') != std::string::npos;
  endpoint.where = "Redis at " + (ipv6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
                   std::to_string(endpoint.port);
  return endpoint;
}

std::string upper(std::string_view word) {
  std::string text(word);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Commands whose effect a reconnect would silently undo, or after which replies no longer come
// one per command (hiredis then pairs them with the wrong callers).
void check_allowed(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    throw std::invalid_argument("a Redis command needs at least its name");
  }
  const std::string name = upper(argv.front());
  if (name == "AUTH" || name == "SELECT" || name == "HELLO") {
    throw std::invalid_argument(name +
                                " is not for a command: the user, password and db come from the "
                                "Redis URL, so that every connection gets them");
  }
  if (name == "MULTI" || name == "EXEC" || name == "DISCARD" || name == "WATCH" ||
      name == "UNWATCH") {
    throw std::invalid_argument(name +
                                " does not work on a connection that other coroutines share: "
                                "their commands would land inside the transaction; use a script");
  }
  if (name.ends_with("SUBSCRIBE") || name == "MONITOR") {
    throw std::invalid_argument(name +
                                " is not supported: it makes the server send more than "
                                "one reply per command");
  }
}

Reply convert(const redisReply& reply) {
  switch (reply.type) {
    case REDIS_REPLY_STRING:
      return Reply::make_string(std::string(reply.str, reply.len));
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) {
        elements.push_back(convert(*reply.element[i]));
      }
      return Reply::make_array(std::move(elements));
    }
    case REDIS_REPLY_INTEGER:
      return Reply::make_integer(reply.integer);
    case REDIS_REPLY_NIL:
      return Reply();
    case REDIS_REPLY_STATUS:
      return Reply::make_status(std::string(reply.str, reply.len));
    case REDIS_REPLY_ERROR:
      return Reply::make_error(std::string(reply.str, reply.len));
  }
  return Reply::make_error("hiredis gave a reply of unknown type " + std::to_string(reply.type));
}

class Connection;

// One command on its way. Its caller waits on `signal`, which expires at the command's deadline
// and is cancelled as soon as the outcome is known; a cancelled timer's handler always runs from
// the event loop, so a caller never resumes inside hiredis.
struct Pending {
  Pending(const executor& ex, std::vector<std::string> words, Clock::time_point deadline)
      : argv(std::move(words)), name(upper(argv.front())), signal(ex, deadline) {}

  void resolve(Reply outcome) {
    if (!settled) {
      settled = true;
      reply = std::move(outcome);
      signal.cancel();
    }
  }
  void reject(std::string why) {
    if (!settled) {
      settled = true;
      failure = std::move(why);
      signal.cancel();
    }
  }

  std::vector<std::string> argv;  // emptied once hiredis holds the command
  std::string name;               // for texts; the arguments may be user data
  asio::steady_timer signal;
  bool settled = false;
  bool sent = false;
  Reply reply;
  std::string failure;
  std::weak_ptr<Connection> sent_on;
};

// A command that opens each connection: AUTH, SELECT or PING.
struct Step {
  std::string name;
  std::vector<std::string> argv;
};

// One hiredis connection, its descriptor watched by Asio through the five hooks of `ac->ev`.
// hiredis owns the descriptor: the stream_descriptor only waits on it and is released, never
// closed, when hiredis lets the context go.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Events {
    // The opening commands were answered: commands may be sent. Runs inside a reply callback.
    std::function<void(Connection&)> ready;
    // hiredis has let the context go; posted, so it runs from the event loop.
    std::function<void(std::shared_ptr<Connection>, std::string reason, bool was_ready)> closed;
  };

  Connection(executor ex, Endpoint endpoint, std::chrono::milliseconds connect_timeout,
             Events events)
      : ex_(std::move(ex)),
        endpoint_(std::move(endpoint)),
        connect_timeout_(connect_timeout),
        events_(std::move(events)),
        socket_(ex_),
        connect_timer_(ex_) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void open(const std::vector<Step>& steps) {
    ac_ = redisAsyncConnect(endpoint_.address.c_str(), endpoint_.port);
    if (ac_ == nullptr) {
      report_closed("hiredis could not allocate a connection");
      return;
    }
    if (ac_->err) {
      fail_open(ac_->errstr);
      return;
    }
    error_code ec;
    socket_.assign(ac_->c.fd, ec);
    if (ec) {
      fail_open("cannot watch its socket: " + ec.message());
      return;
    }
    ac_->ev.data = this;
    ac_->ev.addRead = &add_read;
    ac_->ev.delRead = &del_read;
    ac_->ev.addWrite = &add_write;
    ac_->ev.delWrite = &del_write;
    ac_->ev.cleanup = &cleanup;
    // Queued before the socket connects: hiredis writes them once it does.
    for (const auto& step : steps) {
      inflight_.push_back({nullptr, step.name});
      submit(step.argv);
    }
    steps_left_ = steps.size();
    connect_timer_.expires_after(connect_timeout_);
    connect_timer_.async_wait([self = shared_from_this()](error_code timer_ec) {
      if (!timer_ec && !self->ready_) {
        self->close("no answer within " + std::to_string(self->connect_timeout_.count()) +
                    " ms of connecting");
      }
    });
  }

  bool ready() const { return ready_ && ac_ != nullptr; }

  void send(const std::shared_ptr<Pending>& pending) {
    inflight_.push_back({pending, {}});
    if (ac_ == nullptr || !submit(pending->argv)) {
      inflight_.pop_back();
      pending->reject(endpoint_.where + ": the connection is closing; " + pending->name +
                      " was not sent");
      return;
    }
    pending->sent = true;
    pending->sent_on = weak_from_this();
    pending->argv = {};
  }

  // Fails every command in flight with `reason` and lets the context go. Inside a reply
  // callback hiredis defers the freeing until the callback has returned.
  void close(std::string reason) {
    if (ac_ == nullptr) {
      return;
    }
    if (reason_.empty()) {
      reason_ = std::move(reason);
    }
    redisAsyncFree(ac_);
  }

 private:
  struct Sent {
    std::shared_ptr<Pending> command;  // null for an opening step
    std::string step;
  };

  static Connection& of(void* data) { return *static_cast<Connection*>(data); }

  // The hooks run inside hiredis: they must not throw (an exception cannot cross its C frames),
  // and they must not free the context.
  static void add_read(void* data) noexcept {
    auto& connection = of(data);
    connection.want_read_ = true;
    connection.wait_readable();
  }
  static void del_read(void* data) noexcept { of(data).want_read_ = false; }
  static void add_write(void* data) noexcept {
    auto& connection = of(data);
    connection.want_write_ = true;
    connection.wait_writable();
  }
  static void del_write(void* data) noexcept { of(data).want_write_ = false; }
  static void cleanup(void* data) noexcept { of(data).forget_context(); }

  static void on_reply(redisAsyncContext*, void* raw, void* data) noexcept {
    auto& connection = of(data);
    Sent sent = std::move(connection.inflight_.front());
    connection.inflight_.pop_front();
    const auto* reply = static_cast<const redisReply*>(raw);
    if (sent.command) {
      if (reply != nullptr) {
        sent.command->resolve(convert(*reply));
      } else {
        sent.command->reject(connection.endpoint_.where + ": the connection closed before " +
                             sent.command->name + " was answered (" + connection.reason() +
                             "); it may or may not have run");
      }
      return;
    }
    if (reply == nullptr) {
      return;  // closing before it was ready: the waiting commands learn why from `closed`
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      connection.close("the server refused " + sent.step + ": " +
                       std::string(reply->str, reply->len));
      return;
    }
    if (--connection.steps_left_ == 0) {
      connection.ready_ = true;
      connection.connect_timer_.cancel();
      connection.events_.ready(connection);
    }
  }

  bool submit(const std::vector<std::string>& argv) {
    std::vector<const char*> words;
    std::vector<std::size_t> lengths;
    words.reserve(argv.size());
    lengths.reserve(argv.size());
    for (const auto& word : argv) {
      words.push_back(word.data());
      lengths.push_back(word.size());
    }
    return redisAsyncCommandArgv(ac_, &on_reply, this, static_cast<int>(words.size()), words.data(),
                                 lengths.data()) == REDIS_OK;
  }

  // Asio re-arms the descriptor (EPOLL_CTL_MOD) when a wait starts with none pending, so a wait
  // ends at the next turn of the loop when bytes are already buffered (hiredis reads 16 KiB a
  // call) or the socket can already take more.
  void wait_readable() {
    if (read_waiting_ || ac_ == nullptr) {
      return;
    }
    read_waiting_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](error_code ec) {
                         self->read_waiting_ = false;
                         if (!ec && self->ac_ != nullptr && self->want_read_) {
                           redisAsyncHandleRead(self->ac_);
                         }
                       });
  }

  void wait_writable() {
    if (write_waiting_ || ac_ == nullptr) {
      return;
    }
    write_waiting_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this()](error_code ec) {
                         self->write_waiting_ = false;
                         if (!ec && self->ac_ != nullptr && self->want_write_) {
                           redisAsyncHandleWrite(self->ac_);
                         }
                       });
  }

  std::string reason() {
    if (reason_.empty()) {
      reason_ = ac_ != nullptr && ac_->c.err ? ac_->c.errstr : "closed";
    }
    return reason_;
  }

  void fail_open(std::string why) {
    redisAsyncFree(ac_);  // no hook is set yet: this only closes the socket
    ac_ = nullptr;
    report_closed(std::move(why));
  }

  void forget_context() {
    if (ac_ == nullptr) {
      return;
    }
    auto why = reason();
    socket_.release();
    ac_ = nullptr;
    want_read_ = want_write_ = false;
    connect_timer_.cancel();
    report_closed(std::move(why));
  }

  void report_closed(std::string why) {
    asio::post(ex_, [self = shared_from_this(), why = std::move(why)]() mutable {
      self->events_.closed(self, std::move(why), self->ready_);
    });
  }

  executor ex_;
  const Endpoint endpoint_;
  std::chrono::milliseconds connect_timeout_;
  Events events_;
  redisAsyncContext* ac_ = nullptr;  // null once hiredis has let it go
  asio::posix::stream_descriptor socket_;
  asio::steady_timer connect_timer_;
  std::deque<Sent> inflight_;  // in the order hiredis answers them
  std::size_t steps_left_ = 0;
  bool ready_ = false;
  std::string reason_;  // why it closed, once known
  bool want_read_ = false;
  bool want_write_ = false;
  bool read_waiting_ = false;
  bool write_waiting_ = false;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(executor ex_, Endpoint endpoint_, Logger& log_, ClientOptions options_)
      : ex(std::move(ex_)),
        endpoint(std::move(endpoint_)),
        log(log_),
        options(options_),
        retry_timer(ex),
        reconnects(options.reconnect) {
    if (!endpoint.password.empty()) {
      Step auth{"AUTH", {"AUTH"}};
      if (!endpoint.user.empty()) {
        auth.argv.push_back(endpoint.user);
      }
      auth.argv.push_back(endpoint.password);
      steps.push_back(std::move(auth));
    }
    if (endpoint.db) {
      steps.push_back({"SELECT", {"SELECT", std::to_string(*endpoint.db)}});
    }
    if (steps.empty()) {
      steps.push_back({"PING", {"PING"}});
    }
  }

  ~Impl() {
    if (connection) {
      connection->close("the client was destroyed");
    }
  }

  awaitable<Reply> execute(std::vector<std::string> argv) {
    auto pending =
        std::make_shared<Pending>(ex, std::move(argv), Clock::now() + options.command_timeout);
    submit(pending);
    if (!pending->settled) {
      const auto [ec] = co_await pending->signal.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!pending->settled) {
        // The timer either expired or was cancelled by the caller, not by an outcome.
        if (ec) {
          abandoned(*pending);
        } else {
          timed_out(*pending);
        }
      }
    }
    if (!pending->failure.empty()) {
      throw Error(pending->failure);
    }
    co_return std::move(pending->reply);
  }

  void submit(const std::shared_ptr<Pending>& pending) {
    if (connection && connection->ready()) {
      connection->send(pending);
      return;
    }
    std::erase_if(waiting, [](const auto& queued) { return queued->settled; });
    if (waiting.size() >= options.max_waiting) {
      pending->reject(endpoint.where + ": " + std::to_string(waiting.size()) +
                      " commands are waiting for a connection already; " + pending->name +
                      " was not sent");
      return;
    }
    waiting.push_back(pending);
    connect_when_allowed();
  }

  // Starts a connection attempt for the waiting commands, at once or when the wait after the
  // last failed attempt is over.
  void connect_when_allowed() {
    if (connection) {
      return;  // under way; its end looks at the waiting commands again
    }
    std::erase_if(waiting, [](const auto& pending) { return pending->settled; });
    if (waiting.empty()) {
      return;
    }
    if (Clock::now() >= next_attempt) {
      start_connecting();
      return;
    }
    if (retry_armed) {
      return;
    }
    retry_armed = true;
    retry_timer.expires_at(next_attempt);
    retry_timer.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock()) {
        self->retry_armed = false;
        if (!ec) {
          self->connect_when_allowed();
        }
      }
    });
  }

  void start_connecting() {
    Connection::Events events;
    events.ready = [weak = weak_from_this()](Connection& ready) {
      if (auto self = weak.lock()) {
        self->on_ready(ready);
      }
    };
    events.closed = [weak = weak_from_this()](std::shared_ptr<Connection> closed,
                                              std::string reason, bool was_ready) {
      if (auto self = weak.lock()) {
        self->on_closed(closed, std::move(reason), was_ready);
      }
    };
    connection =
        std::make_shared<Connection>(ex, endpoint, options.connect_timeout, std::move(events));
    connection->open(steps);
  }

  void on_ready(Connection& ready) {
    reconnects.opened();
    last_failure.clear();
    log.info(endpoint.where + ": connected");
    auto queued = std::move(waiting);
    waiting.clear();
    for (const auto& pending : queued) {
      if (!pending->settled) {
        ready.send(pending);
      }
    }
  }

  void on_closed(const std::shared_ptr<Connection>& closed, std::string reason, bool was_ready) {
    if (connection != closed) {
      return;
    }
    connection.reset();
    if (was_ready) {
      // Most often a restart or an idle time-out: after a connection that had stayed up, the
      // next command may connect at once.
      const auto wait = reconnects.lost();
      log.warning(endpoint.where + ": connection closed (" + reason + "); " +
                  (wait.count() == 0 ? std::string("the next command connects again")
                                     : "it had not stayed up: the next attempt waits " +
                                           std::to_string(wait.count()) + " ms"));
      next_attempt = Clock::now() + wait;
    } else {
      const auto wait = reconnects.failed();
      log.warning(endpoint.where + ": cannot connect (" + reason + "); the next attempt waits " +
                  std::to_string(wait.count()) + " ms");
      next_attempt = Clock::now() + wait;
      auto queued = std::move(waiting);
      waiting.clear();
      for (const auto& pending : queued) {
        pending->reject(endpoint.where + ": cannot connect (" + reason + ")");
      }
      last_failure = std::move(reason);
    }
    connect_when_allowed();
  }

  // The caller stopped waiting: it is told so, and the connection is left alone, since nothing
  // says the server is stuck; a reply that comes later is dropped.
  void abandoned(Pending& pending) {
    pending.settled = true;
    pending.failure = endpoint.where + ": " + pending.name + " was given up by its caller" +
                      (pending.sent ? "; it may or may not have run" : "; not sent");
  }

  void timed_out(Pending& pending) {
    pending.settled = true;
    const std::string after =
        " timed out after " + std::to_string(options.command_timeout.count()) + " ms";
    if (!pending.sent) {
      pending.failure = endpoint.where + ": " + pending.name + after + " waiting for a connection";
      if (!last_failure.empty()) {
        pending.failure += " (the last attempt: " + last_failure + ")";
      }
      return;
    }
    pending.failure = endpoint.where + ": " + pending.name + after + "; it may or may not have run";
    // A server that leaves a command unanswered is stuck or gone (a vanished host sends no
    // reset): the commands behind it would each wait out their time too. A new connection, made
    // for the next command, finds out.
    if (auto sent_on = pending.sent_on.lock()) {
      sent_on->close(pending.name + after);
    }
  }

  executor ex;
  const Endpoint endpoint;
  Logger& log;
  const ClientOptions options;
  std::vector<Step> steps;  // opening commands of each connection
  std::shared_ptr<Connection> connection;
  std::deque<std::shared_ptr<Pending>> waiting;  // not yet sent: no connection was ready
  asio::steady_timer retry_timer;
  bool retry_armed = false;
  Clock::time_point next_attempt{};
  Reconnects reconnects;
  std::string last_failure;  // why the last attempt failed, for commands that time out waiting
};

Script::Script(std::string source) {
  auto sha1 = sha1_hex(source);
  data_ = std::make_shared<const Data>(Data{std::move(source), std::move(sha1)});
}

void check_url(const std::string& url) {
  parse_url(url, nullptr);
}

Client::Client(executor ex, const std::string& url, Logger& log, ClientOptions options)
    : impl_(std::make_shared<Impl>(ex, parse_url(url, &ex), log, options)) {}

Client::~Client() = default;

awaitable<Reply> Client::command(std::vector<std::string> argv) {
  check_allowed(argv);
  auto self = impl_;  // the command keeps the client's state alive however long it takes
  const std::string name = upper(argv.front());
  auto reply = co_await self->execute(std::move(argv));
  if (reply.type() == Reply::Type::error) {
    throw ReplyError(self->endpoint.where + " answered " + name +
                     " with an error: " + reply.error());
  }
  co_return reply;
}

awaitable<Reply> Client::eval(const Script& script, int key_count,
                              std::vector<std::string> keys_then_args) {
  std::vector<std::string> argv;
  argv.reserve(keys_then_args.size() + 3);
  argv.push_back("EVALSHA");
  argv.push_back(script.sha1());
  argv.push_back(std::to_string(key_count));
  std::move(keys_then_args.begin(), keys_then_args.end(), std::back_inserter(argv));
  return run_script(script, std::move(argv));
}

awaitable<Reply> Client::run_script(Script script, std::vector<std::string> argv) {
  auto self = impl_;
  auto reply = co_await self->execute(argv);
  if (reply.type() == Reply::Type::error && reply.error().starts_with("NOSCRIPT")) {
    // The server has not seen the script since it started (or since SCRIPT FLUSH).
    argv[0] = "EVAL";
    argv[1] = script.source();
    reply = co_await self->execute(std::move(argv));
  }
  if (reply.type() == Reply::Type::error) {
    throw ReplyError(self->endpoint.where + " answered the script " + script.sha1() +
                     " with an error: " + reply.error());
  }
  co_return reply;
}

}  // namespace host::redis
