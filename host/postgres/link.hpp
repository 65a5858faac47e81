#pragma once
// The machinery under Connection and Pool: one libpq connection in pipeline mode on the event loop.
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/postgres/client.hpp"
#include "host/postgres/libpq.hpp"

namespace host::postgres::detail {

// A connection URI taken apart by libpq.
struct Target {
  std::vector<std::pair<std::string, std::string>> options;  // keyword and value; never logged
  std::string where;      // "host:port/dbname": all that a log line or an error names
  Logger* log = nullptr;  // where the server's notices go
};

// Throws std::invalid_argument when libpq cannot parse `uri`; registers its password with `log`.
std::shared_ptr<const Target> parse_target(const std::string& uri, Logger& log);

using UnitHandler =
    boost::asio::any_completion_handler<void(std::exception_ptr, std::vector<Result>)>;

struct Unit;

// What the deadline's timer and the caller's cancellation reach a unit through: cleared when the
// unit goes, so that neither can touch it afterwards.
struct UnitGuard {
  Unit* unit = nullptr;
};

// One caller's work: its statements, and the completion it is owed.
struct Unit {
  // Made with its handler: any_completion_handler's move assignment recurses without end in
  // Asio 1.81 (it converts its argument as an lvalue).
  Unit(UnitHandler handler_, executor ex_) : handler(std::move(handler_)), ex(std::move(ex_)) {}
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  std::vector<Query> statements;
  // Set: sent as BEGIN ISOLATION LEVEL ... and COMMIT around the statements, with nothing else
  // in flight behind it (see Link::send_units).
  std::optional<Isolation> isolation;
  UnitHandler handler;
  executor ex;                  // the caller's, with work tracked on it: the handler runs there
  std::vector<Result> results;  // one per statement
  std::exception_ptr error;     // the unit's own failure
  bool skipped = false;         // not run: an earlier statement of its segment failed

  // Set by whoever holds the unit (a pool's waiting list, a link): when its deadline passes or
  // its caller stops waiting, fails it with Timeout and takes it back if it was not sent. It may
  // destroy the unit.
  std::function<void(Unit&, const std::string& why)> expire;

  // Arms the deadline (none: no limit) and the caller's cancellation, before the unit is handed
  // on. Both act from the unit's executor.
  void watch(std::optional<std::chrono::steady_clock::time_point> deadline,
             boost::asio::cancellation_slot caller);
  // Hands the outcome to the caller on the caller's executor, never inside this call; a unit
  // that has been completed already (its deadline passed) ignores it.
  void complete(std::exception_ptr failure);

 private:
  std::shared_ptr<UnitGuard> guard_;
  std::optional<boost::asio::steady_timer> timer_;
  boost::asio::cancellation_slot caller_;
};

// Sends libpq's cancel requests without blocking the event loop. PQcancel connects to the server
// and waits until it has read the request, which a frozen server never does, so each request runs
// on a thread of its own that is left to end by itself: it holds only its own copy of the cancel
// key, and tells of a failure only while its Canceller lives. At most `limit` are out at once.
class Canceller {
 public:
  Canceller(Logger& log, std::size_t limit);
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // False, and nothing sent, when `limit` requests are still out.
  bool send(std::shared_ptr<PGcancel> cancel, std::string where);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Wraps libpq's socket for Asio waits. Released, never closed, when it goes: the socket is libpq's.
class SocketWatch {
 public:
  SocketWatch(executor ex, int fd) : descriptor_(std::move(ex), fd) {}
  ~SocketWatch() { descriptor_.release(); }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  boost::asio::posix::stream_descriptor& descriptor() { return descriptor_; }

 private:
  boost::asio::posix::stream_descriptor descriptor_;
};

struct PgConnDeleter {
  void operator()(PGconn* conn) const { libpq().PQfinish(conn); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Throws ConnectionError when no connection is made within the options' time-out. Cancel
  // requests go through `canceller`.
  static awaitable<std::shared_ptr<Link>> connect(executor ex, std::shared_ptr<const Target> target,
                                                  ConnectOptions options, Logger& log,
                                                  std::shared_ptr<Canceller> canceller);

  Link(executor ex, PgConnPtr conn, std::shared_ptr<const Target> target, ConnectOptions options,
       Logger& log, std::shared_ptr<Canceller> canceller);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Queues the unit; it completes later, never inside this call. On a closed link it fails with
  // ConnectionError.
  void submit(std::unique_ptr<Unit> unit);
  // Units queued or in flight.
  std::size_t load() const { return queued_.size() + in_flight_units_; }
  // Not while a unit's deadline passed unanswered and the server has not answered anything since.
  bool has_room() const { return answering() && load() < options_.pipeline_depth; }
  bool is_open() const { return conn_ != nullptr; }
  bool answering() const { return is_open() && !stalled_; }
  // Closed because the server answered nothing, not even a cancel request, within the grace.
  bool closed_unanswered() const { return closed_unanswered_; }
  const ConnectOptions& options() const { return options_; }
  int backend_pid() const { return conn_ ? libpq().PQbackendPID(conn_.get()) : 0; }
  const Target& target() const { return *target_; }

  // Fails every unit with ConnectionError and closes the connection.
  void close();
  awaitable<void> lost();

  // Set by a pool: called when units have completed, so there is room for more.
  std::function<void()> on_room;
  // Set by a pool: takes the units a lost link had not sent, to run them elsewhere. Without it
  // they fail with ConnectionError.
  std::function<void(std::deque<std::unique_ptr<Unit>>)> on_unsent;

 private:
  // What the connection owes results for, in the order it sent them.
  struct Step {
    enum class Kind { prepare, statement, control, sync };
    Kind kind;
    Unit* unit = nullptr;   // statement, control: whose (null for the link's own ROLLBACK)
    std::size_t index = 0;  // statement: which of the unit's
    std::string name;       // prepare: the statement's name
    std::vector<std::unique_ptr<Unit>> units;    // sync: the units it completes
    bool ends_group = false;                     // sync: ends a group-commit segment
    std::chrono::steady_clock::time_point sent;  // sync: when its segment went out
    bool ends_isolated = false;                  // sync: ends a unit with its own BEGIN and COMMIT
  };

  void schedule();
  void drive();
  // Reads all that has arrived and takes the results it completes; false when the link is lost.
  bool read_input();
  bool input_pending();
  bool take_results();
  bool take(Step& step, PGresult* result);
  void finish_segment(Step& sync);
  void send_units();
  bool send_segment(std::vector<std::unique_ptr<Unit>> units, bool group);
  bool send_prepare(const Query& query);
  bool send_statement(Unit* unit, std::size_t index);
  bool send_control(Unit* unit, const char* sql);
  bool send_sync(Step step);
  void arm_read();
  void arm_write();
  void on_ready(const boost::system::error_code& ec);
  // A unit's deadline passed while the server had it: a cancel request, and a close unless the
  // server answers anything within the grace.
  void stall();
  void expire_queued(Unit& unit, const std::string& why);
  void expire_sent(Unit& unit, const std::string& why);
  // The connection is gone: what was in flight fails as unknown, what was not sent is handed back.
  void lose(const std::string& why);
  void shut(const std::string& why, bool sent_outcome_unknown);

  executor ex_;
  std::shared_ptr<const Target> target_;  // before conn_: libpq's notice receiver points into it
  ConnectOptions options_;
  Logger& log_;
  PgConnPtr conn_;
  std::optional<SocketWatch> socket_;  // after conn_: released before PQfinish closes the socket

  std::deque<std::unique_ptr<Unit>> queued_;  // not yet handed to libpq
  std::deque<Step> steps_;
  std::size_t in_flight_units_ = 0;
  bool drive_posted_ = false;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool group_in_flight_ = false;
  bool isolated_in_flight_ = false;
  // The first failure of the segment being read, which the segment's other units are aborted by.
  std::string segment_failure_;

  std::unordered_map<std::string, std::string> prepared_;  // name -> SQL, on this connection
  // A failed prepare, by name: what units that ran the statement meanwhile are told.
  std::unordered_map<std::string, std::pair<std::string, std::string>> prepare_failures_;

  boost::asio::steady_timer lost_signal_;  // cancelled when the link is lost or closed

  std::shared_ptr<Canceller> canceller_;
  std::shared_ptr<PGcancel> cancel_key_;  // the server process's, for cancel requests
  bool stalled_ = false;
  bool closed_unanswered_ = false;
  boost::asio::steady_timer grace_;
};

}  // namespace host::postgres::detail
