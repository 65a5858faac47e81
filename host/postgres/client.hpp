#pragma once
// An asynchronous PostgreSQL client on libpq's non-blocking API: every wait is an Asio wait on
// libpq's socket or an Asio timer, so no thread runs per query and nothing blocks the event loop.
//
// Every connection is in libpq's pipeline mode. A caller's work is a unit: one statement (query) or
// several statements that commit together (transaction). A unit is sent without waiting for the
// answers to the units before it (with group commit, once the previous group has committed), and
// the answers come back in order; a unit completes when the server has confirmed the end of its
// transaction, never earlier.
//
// Statements that begin or end a transaction themselves (BEGIN, COMMIT, ROLLBACK) belong only on
// a Connection that one caller holds: on a connection that callers share they would draw the
// other callers' units into their transaction. transaction() with an isolation level sends BEGIN
// and COMMIT safely anywhere.
//
// Every unit has a deadline (ConnectOptions::query_timeout, or one the caller gives), and its
// caller may give up sooner through Asio's cancellation (a terminal, partial or total cancel of the
// awaiting coroutine). Either way the unit fails with Timeout at once: one not sent yet is taken
// back, one the server has is left to it and the server is sent a cancel request; a connection
// that still answers nothing after that is closed.
//
// Connections, pools and their callers run on one io_context, run by one thread (the host's event
// loop): a connection's socket, timers and queues have no strand of their own.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/reconnect.hpp"
#include "host/store_limits.hpp"

namespace host {
class Logger;
}

namespace host::postgres {

// A parameter or a cell in PostgreSQL's text form; no value is SQL NULL. A parameter holding a NUL
// byte is refused with std::invalid_argument before anything is sent.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// One statement with its parameters ($1, $2, ...). With a name, the SQL is prepared once on each
// connection under that name and then run by it; without one, it is sent as it is every time (for
// SQL run once, like a schema change). One statement only: pipeline mode refuses several in one
// text.
struct Result;

// Whether a statement wrote, read off its result.
using WroteTest = bool (*)(const Result&);

struct Query {
  std::string name;
  std::string sql;
  std::vector<Value> params;
  // None: it wrote when its command (INSERT, UPDATE, DELETE, MERGE) wrote a row. A statement that
  // writes through WITH under a SELECT, whose command tag says only SELECT, tells here instead.
  WroteTest wrote = nullptr;
};

// A parameter's text: strings as they are, integers in decimal, std::nullopt as NULL.
inline Value param(Value value) {
  return value;
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value param(T number) {
  return std::to_string(number);
}

// A statement the program runs again and again: `insert_payment(user_id, "yoomoney", id)`.
// A name stands for one SQL text on every connection; two different texts under one name are
// refused. Pass parameters as arguments, not as a braced list: g++ 12.2 cannot compile a braced
// list inside a co_await expression.
class Statement {
 public:
  Statement(std::string name, std::string sql, WroteTest wrote = nullptr)
      : name_(std::move(name)), sql_(std::move(sql)), wrote_(wrote) {}
  template <class... Params>
  Query operator()(Params&&... params) const {
    return bind({param(std::forward<Params>(params))...});
  }
  Query bind(std::vector<Value> params) const { return {name_, sql_, std::move(params), wrote_}; }

 private:
  std::string name_;
  std::string sql_;
  WroteTest wrote_;
};

// SQL sent unprepared, with its parameters as arguments.
template <class... Params>
Query sql(std::string text, Params&&... params) {
  return {{}, std::move(text), {param(std::forward<Params>(params))...}};
}

struct Result {
  std::vector<Row> rows;
  // The command tag's count: rows inserted, updated, deleted or returned; 0 when it has none.
  std::uint64_t affected_rows = 0;
  // Rows an INSERT, UPDATE, DELETE or MERGE command wrote; 0 for any other command.
  std::uint64_t written_rows = 0;
};

// The server (or libpq) refused a statement. `sqlstate()` tells why, as PostgreSQL's five-character
// code: "23505" a unique violation, "40001" a serialization failure, "40P01" a deadlock. When a
// unit fails, nothing of its transaction was committed.
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, std::string sqlstate)
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  // Empty when the error did not come from the server.
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// No connection could be made (unreachable, refused, timed out, authentication failed), or the
// connection was lost. When it was lost with the unit in flight, its outcome is unknown: the server
// may have committed it before the connection broke.
class ConnectionError : public Error {
 public:
  explicit ConnectionError(const std::string& message) : Error(message, {}) {}
};

// Not committed: the unit shared a transaction with other callers' units (group commit) and one of
// them failed, which rolled back or skipped all of them. Nothing of it was committed, so it may be
// run again.
class Aborted : public Error {
 public:
  explicit Aborted(const std::string& message) : Error(message, {}) {}
};

// The unit's deadline passed, or its caller stopped waiting, before it was answered.
class Timeout : public Error {
 public:
  Timeout(const std::string& message, bool sent) : Error(message, {}), sent_(sent) {}
  // Whether it had reached the server: then its outcome is unknown (the server may have committed
  // it); otherwise it never ran.
  bool sent() const { return sent_; }

 private:
  bool sent_;
};

// Refused at once, nothing sent: the pool's waiting list is full.
class Busy : public Error {
 public:
  explicit Busy(const std::string& message) : Error(message, {}) {}
};

// When a unit must be answered by; none: the connection's or pool's query_timeout from the call.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class Isolation { read_committed, repeatable_read, serializable };

struct ConnectOptions {
  // libpq ignores its own connect_timeout in asynchronous connects; this one bounds the whole
  // connect: name look-up, TCP, TLS and authentication.
  std::chrono::milliseconds connect_timeout{5000};
  // From a unit's call to its answer, waiting for room on a connection included, unless the
  // caller gives a deadline of its own. 0: no limit.
  std::chrono::milliseconds query_timeout{std::chrono::seconds(10)};
  // After a cancel request for a unit the server has not answered, how long the server has to
  // answer anything before the connection is closed.
  std::chrono::milliseconds cancel_grace{1000};
  // The session's statement_timeout, so that the server too ends what nobody waits for any more;
  // 0: the server's own.
  std::chrono::milliseconds statement_timeout{0};
  // How long data sent may go unacknowledged before the kernel ends the connection
  // (TCP_USER_TIMEOUT), and keepalive probes of an idle connection: the first after
  // `keepalive_idle`, then every `keepalive_interval`, `keepalive_count` unanswered ending it. A
  // host that vanished is found in seconds instead of TCP's 15 minutes of retries or 2 hours of
  // keepalive. 0: the system's. A URI that sets one of these keeps it.
  std::chrono::milliseconds tcp_user_timeout{std::chrono::seconds(10)};
  std::chrono::seconds keepalive_idle{10};
  std::chrono::seconds keepalive_interval{5};
  int keepalive_count = 3;
  // Units queued or in flight on one connection; callers beyond it wait. 1 runs one at a time.
  std::size_t pipeline_depth = 256;
  // Units submitted while the connection's previous group is committing share one transaction,
  // and so one commit and one log flush: many callers for the cost of one. When one of them fails,
  // the others fail with Aborted. Off: each unit is a transaction of its own.
  bool group_commit = false;
  // The most units one group takes.
  std::size_t max_group = 256;
  // Told of each segment of units that committed a write: how many of its units wrote (see
  // Query::wrote), and the time from sending it to its answer. A segment that only read is not
  // told of.
  std::function<void(std::size_t units, std::chrono::steady_clock::duration took)> on_commit;
};

// Whether the server or the way to it failed, or the unit ran out of time or room: the same unit
// may succeed later. Besides this client's own errors, the server's classes 08 (a connection
// exception), 53 (insufficient resources, such as too many connections) and 57 (an operator's
// intervention: a cancelled statement, a shutdown).
bool unavailable(const Error& error);

// The connection options of a store that keeps within `limits`: each unit's deadline and the
// session's statement_timeout are the call timeout, and the TCP timeout bounds both an
// unacknowledged send and the keepalive probes of an idle connection.
ConnectOptions within(const StoreLimits& limits, ConnectOptions options = {});

namespace detail {
class Link;
struct Target;
struct Unit;
}  // namespace detail

// One connection, for one caller to hold: for session state such as an advisory lock, which the
// server frees when the connection ends, or for a transaction over several round trips (BEGIN,
// then statements, then COMMIT, each a query). Moving keeps the connection; destroying closes it.
class Connection {
 public:
  // `uri` is a libpq connection URI ("postgresql://user@host:5432/db?sslmode=require") or
  // key=value string; a password may also come from PGPASSWORD, a password file or a service file,
  // as libpq reads them. Neither the URI nor the password is ever logged (the password is
  // registered as a secret with `log`); lines name host, port and database only. Throws
  // ConnectionError when the connection cannot be made within the time-out, std::invalid_argument
  // when the URI cannot be parsed.
  static awaitable<Connection> open(executor ex, std::string uri, Logger& log,
                                    ConnectOptions options = {});
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  awaitable<Result> query(Query query, Deadline deadline = std::nullopt);
  // All the statements commit together, or none of them; sent at once, answered in one round
  // trip, a Result for each. Without an isolation level they form an implicit transaction (no
  // BEGIN and COMMIT are sent; with group commit, the group's). With one, BEGIN ISOLATION LEVEL ...
  // and COMMIT enclose them, and the connection sends nothing behind them until they are
  // answered: had they failed, the session would still be in their transaction, and it is rolled
  // back first.
  awaitable<std::vector<Result>> transaction(std::vector<Query> statements);
  awaitable<std::vector<Result>> transaction(std::vector<Query> statements, Isolation isolation,
                                             Deadline deadline = std::nullopt);

  bool is_open() const;
  // Completes once the connection is lost or closed, at once when it already is: a holder of a
  // session lock learns that the server has freed it.
  awaitable<void> lost();
  // Ends the connection now; units in flight fail with ConnectionError.
  void close();
  // Which connection this is, as the server's pg_backend_pid(); 0 once closed.
  int backend_pid() const;

 private:
  friend class Pool;
  explicit Connection(std::shared_ptr<detail::Link> link);
  static awaitable<Connection> open(executor ex, std::shared_ptr<const detail::Target> target,
                                    Logger& log, ConnectOptions options);

  std::shared_ptr<detail::Link> link_;
};

struct PoolSettings {
  std::string uri;  // as for Connection::open
  std::size_t connections = 2;
  ConnectOptions connect;
  // When a connection is opened again after a failed connect, or after it was lost (at once when
  // it had stayed up).
  ReconnectPolicy reconnect;
  // Units waiting for room on a connection; the next one is refused at once with Busy.
  std::size_t max_waiting = 1024;
};

// N connections, opened when the pool is made, each reopened when it is lost. Each unit goes to
// the open connection with the fewest units; when every connection is at its pipeline depth, or
// still opening, callers wait, up to `max_waiting` of them. A connection that let a unit's deadline
// pass is given none until it answers again. The pool is failing while no connection is open and
// the last thing its connections did was fail (a connect failed, or a connection was closed for
// answering nothing): a unit then fails at once with ConnectionError, naming the last failure,
// instead of waiting out its deadline. A unit that a lost connection had not sent yet goes to
// another connection; one it had sent fails with ConnectionError. Destroying the pool fails what
// waits and closes every connection.
class Pool {
 public:
  // Throws std::invalid_argument when the URI cannot be parsed.
  Pool(executor ex, PoolSettings settings, Logger& log);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  awaitable<Result> query(Query query, Deadline deadline = std::nullopt);
  awaitable<std::vector<Result>> transaction(std::vector<Query> statements);
  awaitable<std::vector<Result>> transaction(std::vector<Query> statements, Isolation isolation,
                                             Deadline deadline = std::nullopt);

  // A connection of its own, outside the N, with the pool's URI and options, for as long as the
  // caller keeps it (see Connection).
  awaitable<Connection> hold();
  // The statements as one transaction on a connection of their own, closed afterwards, with
  // `limit` as their deadline and statement_timeout: for housekeeping that may run long, which on
  // a shared connection would hold up the callers behind it (and be cancelled by their deadlines).
  awaitable<std::vector<Result>> run_apart(std::vector<Query> statements,
                                           std::chrono::milliseconds limit);

  // Connections open at the moment.
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::function<void(std::unique_ptr<detail::Unit>)> submitter() const;

  std::shared_ptr<Impl> impl_;
};

}  // namespace host::postgres
