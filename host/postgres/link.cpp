#include "host/postgres/link.hpp"

#include <poll.h>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <openssl/ssl.h>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/logger/logger.hpp"
#include "host/post_back.hpp"

namespace host::postgres::detail {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Options = std::vector<std::pair<std::string, std::string>>;

constexpr auto as_value = asio::as_tuple(asio::use_awaitable);
// The protocol counts a statement's parameters in 16 bits; libpq refuses more.
constexpr std::size_t kMaxParams = 65535;

struct ResultDeleter {
  void operator()(PGresult* result) const { libpq().PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const { libpq().PQconninfoFree(options); }
};

// libpq's texts end in a newline and may span lines; a log line or an exception wants one line.
std::string one_line(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n' || c == '\t') {
      if (!line.empty() && line.back() != ' ') {
        line += ' ';
      }
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

std::string field(const PGresult* result, int code) {
  const char* value = libpq().PQresultErrorField(result, code);
  return value ? value : "";
}

// The server's message and its detail ("Key (id)=(1) already exists."), without the severity.
std::string describe(const PGresult* result) {
  std::string text = field(result, PG_DIAG_MESSAGE_PRIMARY);
  if (text.empty()) {
    return one_line(libpq().PQresultErrorMessage(result));
  }
  if (const auto detail = field(result, PG_DIAG_MESSAGE_DETAIL); !detail.empty()) {
    text += " (" + detail + ")";
  }
  return one_line(text);
}

std::string with_sqlstate(const std::string& text, const std::string& sqlstate) {
  return sqlstate.empty() ? text : text + " [SQLSTATE " + sqlstate + "]";
}

// A statement as an error names it: its name, or the start of its SQL.
std::string label(const Query& query) {
  if (!query.name.empty()) {
    return query.name;
  }
  constexpr std::size_t kShown = 60;
  const std::string sql = one_line(query.sql);
  return "\"" + (sql.size() > kShown ? sql.substr(0, kShown) + "..." : sql) + "\"";
}

Result to_result(const PGresult* result) {
  Result out;
  const int rows = libpq().PQntuples(result);
  const int columns = libpq().PQnfields(result);
  out.rows.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (libpq().PQgetisnull(result, r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::in_place, libpq().PQgetvalue(result, r, c),
                         static_cast<std::size_t>(libpq().PQgetlength(result, r, c)));
      }
    }
    out.rows.push_back(std::move(row));
  }
  const std::string_view count = libpq().PQcmdTuples(const_cast<PGresult*>(result));
  std::from_chars(count.data(), count.data() + count.size(), out.affected_rows);
  const std::string_view command = libpq().PQcmdStatus(const_cast<PGresult*>(result));
  for (const std::string_view writing : {"INSERT ", "UPDATE ", "DELETE ", "MERGE "}) {
    if (command.starts_with(writing)) {
      out.written_rows = out.affected_rows;
    }
  }
  return out;
}

bool unit_wrote(const Unit& unit) {
  for (std::size_t i = 0; i < unit.statements.size(); ++i) {
    const auto test = unit.statements[i].wrote;
    if (test ? test(unit.results[i]) : unit.results[i].written_rows > 0) {
      return true;
    }
  }
  return false;
}

const char* begin_sql(Isolation isolation) {
  switch (isolation) {
    case Isolation::read_committed:
      return "BEGIN ISOLATION LEVEL READ COMMITTED";
    case Isolation::repeatable_read:
      return "BEGIN ISOLATION LEVEL REPEATABLE READ";
    case Isolation::serializable:
      return "BEGIN ISOLATION LEVEL SERIALIZABLE";
  }
  return "BEGIN";
}

const std::string* find(const Options& options, std::string_view keyword) {
  for (const auto& [key, value] : options) {
    if (key == keyword) {
      return &value;
    }
  }
  return nullptr;
}

void assign(Options& options, const std::string& keyword, std::string value) {
  for (auto& [key, existing] : options) {
    if (key == keyword) {
      existing = std::move(value);
      return;
    }
  }
  options.emplace_back(keyword, std::move(value));
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    items.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) {
      return items;
    }
    start = comma + 1;
  }
}

std::string join(const std::vector<std::string>& items) {
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    list += (i == 0 ? "" : ",") + items[i];
  }
  return list;
}

bool needs_lookup(const std::string& host) {
  if (host.empty() || host.front() == '/' || host.front() == '@') {
    return false;  // libpq's default, or a Unix socket directory
  }
  error_code ec;
  asio::ip::make_address(host, ec);
  return static_cast<bool>(ec);
}

// libpq looks host names up with a blocking getaddrinfo inside PQconnectStartParams and
// PQconnectPoll. Names given in the URI are looked up here instead, off the event loop by Asio's
// resolver, and passed as hostaddr beside host (which libpq still uses for authentication and TLS
// checks), one entry per address so that libpq tries each in turn as it would have.
awaitable<Options> with_addresses(executor ex, const Target& target,
                                  std::chrono::steady_clock::time_point deadline) {
  Options options = target.options;
  const auto* hosts = find(options, "host");
  const auto* addresses = find(options, "hostaddr");
  if (!hosts || (addresses && !addresses->empty())) {
    co_return options;
  }
  const auto names = split(*hosts);
  if (std::none_of(names.begin(), names.end(), needs_lookup)) {
    co_return options;
  }
  const auto* port_list = find(options, "port");
  auto ports = port_list ? split(*port_list) : std::vector<std::string>{};
  std::vector<std::string> out_hosts, out_addresses, out_ports;
  std::string failure;
  asio::ip::tcp::resolver resolver(ex);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string port = ports.size() == names.size() ? ports[i]
                             : ports.size() == 1          ? ports[0]
                                                          : std::string();
    if (!needs_lookup(names[i])) {
      out_hosts.push_back(names[i]);
      out_addresses.emplace_back();
      out_ports.push_back(port);
      continue;
    }
    // getaddrinfo cannot be interrupted: a look-up that outlasts the deadline is a time-out.
    auto [ec, found] =
        co_await resolver.async_resolve(names[i], port.empty() ? "5432" : port, as_value);
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ConnectionError("cannot connect to PostgreSQL at " + target.where + ": looking up " +
                            names[i] + " took longer than the time-out");
    }
    if (ec) {
      failure = "cannot look up " + names[i] + ": " + ec.message();
      continue;
    }
    for (const auto& entry : found) {
      out_hosts.push_back(names[i]);
      out_addresses.push_back(entry.endpoint().address().to_string());
      out_ports.push_back(port);
    }
  }
  if (out_hosts.empty()) {
    throw ConnectionError("cannot connect to PostgreSQL at " + target.where + ": " + failure);
  }
  assign(options, "host", join(out_hosts));
  assign(options, "hostaddr", join(out_addresses));
  if (std::any_of(out_ports.begin(), out_ports.end(), [](const auto& p) { return !p.empty(); })) {
    assign(options, "port", join(out_ports));
  }
  co_return options;
}

// The notice of a CREATE ... IF NOT EXISTS that found its object there ("relation ... already
// exists, skipping"): what every start after the first says, nothing to act on.
bool already_exists(const std::string& sqlstate) {
  return sqlstate == "42P07" || sqlstate == "42710" || sqlstate == "42P06" || sqlstate == "42701";
}

void route_notice(void* arg, const PGresult* result) {
  const auto& target = *static_cast<const Target*>(arg);
  const std::string severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const std::string line =
      "PostgreSQL at " + target.where + ": " + one_line(libpq().PQresultErrorMessage(result));
  if (severity == "WARNING" || severity == "FATAL" || severity == "PANIC") {
    target.log->warning(line);
  } else if (already_exists(field(result, PG_DIAG_SQLSTATE))) {
    target.log->debug(line);
  } else if (severity == "NOTICE" || severity == "INFO") {
    target.log->info(line);
  } else {
    target.log->debug(line);
  }
}

std::string connect_failure(const Target& target, const PGconn* conn) {
  return "cannot connect to PostgreSQL at " + target.where + ": " +
         one_line(libpq().PQerrorMessage(conn));
}

void assign_unless_given(Options& options, const std::string& keyword, std::int64_t value) {
  if (value > 0 && !find(options, keyword)) {
    options.emplace_back(keyword, std::to_string(value));
  }
}

// The session's limits, each where the URI does not set it. The statement_timeout goes before
// the URI's options (and PGOPTIONS), so that one they give is the one that holds.
void add_session_limits(Options& options, const ConnectOptions& limits) {
  assign_unless_given(options, "tcp_user_timeout", limits.tcp_user_timeout.count());
  if (limits.keepalive_idle.count() > 0 && !find(options, "keepalives")) {
    options.emplace_back("keepalives", "1");
    assign_unless_given(options, "keepalives_idle", limits.keepalive_idle.count());
    assign_unless_given(options, "keepalives_interval", limits.keepalive_interval.count());
    assign_unless_given(options, "keepalives_count", limits.keepalive_count);
  }
  if (limits.statement_timeout.count() > 0) {
    const auto* given = find(options, "options");
    assign(options, "options",
           "-c statement_timeout=" + std::to_string(limits.statement_timeout.count()) +
               (given ? " " + *given : std::string()));
  }
}

// A unit's deadline passed or its caller stopped waiting: its holder fails it and, when it was not
// sent, takes it back; a unit that no one holds yet fails as not sent.
void fire(Unit& unit, const std::string& why) {
  if (!unit.handler) {
    return;  // answered already
  }
  if (auto expire = unit.expire) {  // a copy: expiring may destroy the unit and its function
    expire(unit, why);
    return;
  }
  unit.complete(std::make_exception_ptr(Timeout("PostgreSQL: " + why + "; not sent", false)));
}

}  // namespace

std::shared_ptr<const Target> parse_target(const std::string& uri, Logger& log) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsDeleter> parsed(
      libpq().PQconninfoParse(uri.c_str(), &error));
  if (!parsed) {
    std::string reason = error ? error : "out of memory";
    libpq().PQfreemem(error);
    // libpq quotes the part it could not read, and that part may be the password.
    reason = one_line(reason.substr(0, reason.find('"')));
    while (!reason.empty() && (reason.back() == ':' || reason.back() == ' ')) {
      reason.pop_back();
    }
    throw std::invalid_argument("the PostgreSQL connection URI cannot be parsed: " + reason);
  }
  auto target = std::make_shared<Target>();
  target->log = &log;
  for (const auto* option = parsed.get(); option->keyword; ++option) {
    if (option->val) {
      target->options.emplace_back(option->keyword, option->val);
    }
  }
  if (const auto* password = find(target->options, "password")) {
    log.add_secret(*password);
  }
  // This client's statements are short, a few rows each by an index, but a claim over a large
  // outbox backlog is estimated dear enough for the server to JIT-compile it: some 400 ms of
  // compiling for a statement that runs in 5. The sessions run without JIT, after whatever
  // options the URI (or, without any there, PGOPTIONS) gives.
  const auto* given = find(target->options, "options");
  const char* from_environment = std::getenv("PGOPTIONS");
  std::string options = given ? *given : from_environment ? from_environment : "";
  assign(target->options, "options", options + (options.empty() ? "" : " ") + "-c jit=off");
  const auto value = [&](std::string_view keyword) {
    const auto* found = find(target->options, keyword);
    return found ? *found : std::string();
  };
  std::string host = value("host");
  if (host.empty()) {
    host = value("hostaddr");
  }
  const std::string port = value("port");
  const std::string dbname = value("dbname");
  target->where = (host.empty() ? "the default host" : host) + (port.empty() ? "" : ":" + port) +
                  "/" + (dbname.empty() ? "(default database)" : dbname);
  return target;
}

Unit::~Unit() {
  if (guard_) {
    guard_->unit = nullptr;
  }
  if (caller_.is_connected()) {
    caller_.clear();
  }
}

void Unit::watch(std::optional<std::chrono::steady_clock::time_point> deadline,
                 asio::cancellation_slot caller) {
  guard_ = std::make_shared<UnitGuard>(UnitGuard{this});
  // Untracked: what keeps the loop running is the unit's own tracked executor, which goes with the
  // handler; a unit left on a connection after its caller was answered holds the loop no longer.
  const executor loop = asio::prefer(ex, asio::execution::outstanding_work.untracked);
  if (deadline) {
    const auto timeout =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    timer_.emplace(loop, *deadline);
    timer_->async_wait([guard = guard_, timeout](const error_code& ec) {
      if (!ec && guard->unit) {
        fire(*guard->unit, "no answer within " + std::to_string(timeout.count()) + " ms");
      }
    });
  }
  if (caller.is_connected()) {
    caller_ = caller;
    // Posted: the emit comes from inside the caller's cancellation, whose handler this is, and
    // expiring clears it.
    caller_.assign([guard = guard_, loop](asio::cancellation_type type) {
      constexpr auto stops = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total;
      if ((type & stops) != asio::cancellation_type::none) {
        asio::post(loop, [guard] {
          if (guard->unit) {
            fire(*guard->unit, "its caller stopped waiting");
          }
        });
      }
    });
  }
}

void Unit::complete(std::exception_ptr failure) {
  if (!handler) {
    return;
  }
  if (timer_) {
    timer_->cancel();
  }
  if (caller_.is_connected()) {
    // Let go of now: the caller's frame, which holds the slot, may end once it has its answer.
    caller_.clear();
    caller_ = asio::cancellation_slot();
  }
  // A unit that failed early keeps its results' places: the server may still answer into them.
  post_back(std::move(ex), asio::append(std::move(handler), failure,
                                        failure ? std::vector<Result>() : std::move(results)));
}

struct Canceller::State {
  State(Logger& log_, std::size_t limit_) : log(&log_), limit(std::max<std::size_t>(limit_, 1)) {}
  std::mutex mutex;  // guards what follows: the request threads touch it
  Logger* log;       // null once the Canceller is gone
  const std::size_t limit;
  std::size_t out = 0;
};

Canceller::Canceller(Logger& log, std::size_t limit)
    : state_(std::make_shared<State>(log, limit)) {}

Canceller::~Canceller() {
  std::lock_guard lock(state_->mutex);
  state_->log = nullptr;
}

bool Canceller::send(std::shared_ptr<PGcancel> cancel, std::string where) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->out >= state_->limit) {
      return false;
    }
    ++state_->out;
  }
  std::thread([state = state_, cancel = std::move(cancel), where = std::move(where)] {
    std::array<char, 256> error{};
    const bool sent =
        libpq().PQcancel(cancel.get(), error.data(), static_cast<int>(error.size())) == 1;
    std::lock_guard lock(state->mutex);
    --state->out;
    if (!sent && state->log) {
      state->log->warning("PostgreSQL at " + where +
                          ": the cancel request failed: " + one_line(error.data()));
    }
  }).detach();
  return true;
}

awaitable<std::shared_ptr<Link>> Link::connect(executor ex, std::shared_ptr<const Target> target,
                                               ConnectOptions options, Logger& log,
                                               std::shared_ptr<Canceller> canceller) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  Options resolved = co_await with_addresses(ex, *target, deadline);
  add_session_limits(resolved, options);

  std::vector<const char*> keywords, values;
  for (const auto& [keyword, value] : resolved) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PgConnPtr conn(libpq().PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!conn) {
    throw std::bad_alloc();
  }
  if (libpq().PQstatus(conn.get()) == CONNECTION_BAD) {
    throw ConnectionError(connect_failure(*target, conn.get()));
  }
  libpq().PQsetNoticeReceiver(conn.get(), &route_notice, const_cast<Target*>(target.get()));

  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  // As libpq's documentation prescribes: start as if told to write, wait as told, poll again.
  auto polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED || libpq().PQsocket(conn.get()) < 0) {
      throw ConnectionError(connect_failure(*target, conn.get()));
    }
    {
      // Wrapped afresh for each step: libpq may open another socket (the next address or host,
      // or a retry without TLS) under the same number.
      SocketWatch watch(ex, libpq().PQsocket(conn.get()));
      const auto wait = polling == PGRES_POLLING_READING
                            ? asio::posix::stream_descriptor::wait_read
                            : asio::posix::stream_descriptor::wait_write;
      const auto outcome =
          co_await (watch.descriptor().async_wait(wait, as_value) || timer.async_wait(as_value));
      if (outcome.index() == 1) {
        throw ConnectionError("cannot connect to PostgreSQL at " + target->where +
                              ": no answer within " +
                              std::to_string(options.connect_timeout.count()) + " ms");
      }
      if (const auto [ec] = std::get<0>(outcome); ec) {
        throw ConnectionError("cannot connect to PostgreSQL at " + target->where + ": " +
                              ec.message());
      }
    }
    polling = libpq().PQconnectPoll(conn.get());
  }
  if (libpq().PQsetnonblocking(conn.get(), 1) != 0 ||
      libpq().PQenterPipelineMode(conn.get()) != 1) {
    throw ConnectionError(connect_failure(*target, conn.get()));
  }
  auto link = std::make_shared<Link>(ex, std::move(conn), std::move(target), options, log,
                                     std::move(canceller));
  link->arm_read();
  co_return link;
}

Link::Link(executor ex, PgConnPtr conn, std::shared_ptr<const Target> target,
           ConnectOptions options, Logger& log, std::shared_ptr<Canceller> canceller)
    : ex_(ex),
      target_(std::move(target)),
      options_(options),
      log_(log),
      conn_(std::move(conn)),
      lost_signal_(ex),
      canceller_(std::move(canceller)),
      cancel_key_(libpq().PQgetCancel(conn_.get()), libpq().PQfreeCancel),
      grace_(ex) {
  options_.pipeline_depth = std::max<std::size_t>(options_.pipeline_depth, 1);
  options_.max_group = std::max<std::size_t>(options_.max_group, 1);
  socket_.emplace(ex_, libpq().PQsocket(conn_.get()));
  lost_signal_.expires_at(asio::steady_timer::time_point::max());
}

Link::~Link() = default;

void Link::submit(std::unique_ptr<Unit> unit) {
  if (!conn_) {
    unit->complete(std::make_exception_ptr(
        ConnectionError("PostgreSQL connection to " + target_->where + " is closed; not sent")));
    return;
  }
  for (const auto& query : unit->statements) {
    if (query.params.size() > kMaxParams) {
      unit->complete(std::make_exception_ptr(std::invalid_argument(
          "PostgreSQL statement " + label(query) + " has " + std::to_string(query.params.size()) +
          " parameters; at most " + std::to_string(kMaxParams) + " fit in one statement")));
      return;
    }
  }
  unit->expire = [this](Unit& expired, const std::string& why) { expire_queued(expired, why); };
  queued_.push_back(std::move(unit));
  schedule();
}

void Link::expire_queued(Unit& unit, const std::string& why) {
  unit.complete(std::make_exception_ptr(Timeout(
      "PostgreSQL at " + target_->where + ": " + why + " while queued behind others; not sent",
      false)));
  const auto found = std::find_if(queued_.begin(), queued_.end(),
                                  [&](const auto& queued) { return queued.get() == &unit; });
  if (found != queued_.end()) {
    queued_.erase(found);
  }
}

void Link::expire_sent(Unit& unit, const std::string& why) {
  unit.complete(std::make_exception_ptr(
      Timeout("PostgreSQL at " + target_->where + ": " + why +
                  "; the outcome is unknown: the server may have committed it",
              true)));
  stall();
}

void Link::stall() {
  if (stalled_ || !conn_) {
    return;
  }
  stalled_ = true;
  if (cancel_key_ && canceller_ && !canceller_->send(cancel_key_, target_->where)) {
    log_.debug("PostgreSQL at " + target_->where +
               ": no cancel request sent, as earlier ones are still out");
  }
  grace_.expires_after(options_.cancel_grace);
  grace_.async_wait([self = shared_from_this()](const error_code& ec) {
    // Anything the server answered meanwhile ended the stall (take_results).
    if (ec || !self->conn_ || !self->stalled_) {
      return;
    }
    self->closed_unanswered_ = true;
    self->lose("the server answered nothing within " +
               std::to_string(self->options_.cancel_grace.count()) +
               " ms of a cancel request for a unit whose deadline had passed");
  });
}

void Link::close() {
  shut("PostgreSQL connection to " + target_->where + " was closed", false);
}

awaitable<void> Link::lost() {
  auto self = shared_from_this();
  if (!conn_) {
    co_return;
  }
  co_await lost_signal_.async_wait(as_value);
}

void Link::schedule() {
  if (drive_posted_ || !conn_) {
    return;
  }
  // Posted, so that the units submitted in this turn of the event loop go out together.
  drive_posted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->drive_posted_ = false;
    self->drive();
  });
}

void Link::drive() {
  if (!conn_ || !read_input()) {
    return;
  }
  send_units();
  if (!conn_) {
    return;
  }
  // libpq's rule for a flush that could not finish: wait until the socket is writable (flush
  // again) or readable (read, then flush again), since the server may itself be blocked on
  // sending results that nobody reads.
  const int flushed = libpq().PQflush(conn_.get());
  if (flushed < 0) {
    lose(one_line(libpq().PQerrorMessage(conn_.get())));
    return;
  }
  if (flushed == 1) {
    arm_write();
  }
  arm_read();
}

bool Link::read_input() {
  for (;;) {
    if (!libpq().PQconsumeInput(conn_.get()) || libpq().PQstatus(conn_.get()) == CONNECTION_BAD) {
      lose(one_line(libpq().PQerrorMessage(conn_.get())));
      return false;
    }
    if (!take_results()) {
      return false;
    }
    // One PQconsumeInput may leave input unread. All that has arrived is read before anything
    // is sent: a server that has shut the connection down sends its reason and then closes it,
    // and a unit must not go out on a connection that is known to be gone.
    if (!input_pending()) {
      return true;
    }
  }
}

bool Link::input_pending() {
  if (libpq().PQsslInUse(conn_.get())) {
    // Decrypted bytes that OpenSSL holds never show on the socket.
    const auto* ssl = static_cast<const SSL*>(libpq().PQsslStruct(conn_.get(), "OpenSSL"));
    if (ssl && SSL_pending(ssl) > 0) {
      return true;
    }
  }
  pollfd fd{libpq().PQsocket(conn_.get()), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && fd.revents != 0;
}

bool Link::take_results() {
  while (!steps_.empty()) {
    if (libpq().PQstatus(conn_.get()) == CONNECTION_BAD) {
      lose(one_line(libpq().PQerrorMessage(conn_.get())));
      return false;
    }
    if (libpq().PQisBusy(conn_.get())) {
      return true;  // the rest has not arrived
    }
    ResultPtr result(libpq().PQgetResult(conn_.get()));
    if (stalled_) {
      // The server answers again: the connection may take units once more.
      stalled_ = false;
      grace_.cancel();
      if (on_room) {
        on_room();
      }
    }
    Step& step = steps_.front();
    if (step.kind == Step::Kind::sync) {
      if (!result || libpq().PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC) {
        lose("the server's answers are out of step with the statements sent");
        return false;
      }
      Step done = std::move(step);
      steps_.pop_front();
      finish_segment(done);
      if (!conn_) {
        return false;
      }
      continue;
    }
    if (!result) {
      steps_.pop_front();  // that statement's results are complete
      continue;
    }
    if (!take(step, result.get())) {
      return false;
    }
  }
  return true;
}

bool Link::take(Step& step, PGresult* result) {
  switch (libpq().PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      if (step.kind == Step::Kind::statement) {
        step.unit->results[step.index] = to_result(result);
      }
      return true;
    case PGRES_PIPELINE_ABORTED:
      if (step.unit) {
        step.unit->skipped = true;
      }
      return true;
    case PGRES_FATAL_ERROR:
      break;
    default:
      lose(std::string("unexpected answer ") + libpq().PQresStatus(libpq().PQresultStatus(result)));
      return false;
  }
  const std::string sqlstate = field(result, PG_DIAG_SQLSTATE);
  const std::string text = describe(result);
  std::string failure;
  switch (step.kind) {
    case Step::Kind::prepare:
      prepared_.erase(step.name);
      prepare_failures_[step.name] = {text, sqlstate};
      failure = "cannot prepare statement " + step.name + ": " + text;
      log_.warning("PostgreSQL at " + target_->where + ": " + with_sqlstate(failure, sqlstate));
      break;
    case Step::Kind::statement: {
      const Query& query = step.unit->statements[step.index];
      const auto prepare = prepare_failures_.find(query.name);
      if (sqlstate == "26000" && prepare != prepare_failures_.end()) {
        // The statement ran by a name whose prepare had failed: the prepare's error says why.
        failure =
            "PostgreSQL cannot prepare statement " + query.name + ": " + prepare->second.first;
        if (!step.unit->error) {
          step.unit->error = std::make_exception_ptr(
              Error(with_sqlstate(failure, prepare->second.second), prepare->second.second));
        }
      } else {
        failure = "PostgreSQL statement " + label(query) + " failed: " + text;
        if (!step.unit->error) {
          step.unit->error =
              std::make_exception_ptr(Error(with_sqlstate(failure, sqlstate), sqlstate));
        }
      }
      break;
    }
    case Step::Kind::control:
      failure = "PostgreSQL transaction failed: " + text;
      if (!step.unit) {
        log_.warning("PostgreSQL at " + target_->where + ": " + with_sqlstate(failure, sqlstate));
      } else if (!step.unit->error) {
        step.unit->error =
            std::make_exception_ptr(Error(with_sqlstate(failure, sqlstate), sqlstate));
      }
      break;
    case Step::Kind::sync:
      break;
  }
  if (segment_failure_.empty()) {
    segment_failure_ = with_sqlstate(failure, sqlstate);
  }
  return true;
}

void Link::finish_segment(Step& sync) {
  in_flight_units_ -= sync.units.size();
  const std::string failure = std::exchange(segment_failure_, {});
  if (failure.empty() && options_.on_commit) {
    const auto wrote = std::count_if(sync.units.begin(), sync.units.end(), [](const auto& unit) {
      return !unit->error && unit_wrote(*unit);
    });
    if (wrote > 0) {
      options_.on_commit(static_cast<std::size_t>(wrote),
                         std::chrono::steady_clock::now() - sync.sent);
    }
  }
  for (auto& unit : sync.units) {
    if (unit->error) {
      unit->complete(unit->error);
    } else if (!failure.empty()) {
      unit->complete(std::make_exception_ptr(
          Aborted(std::string(unit->skipped ? "PostgreSQL: not run, aborted by an earlier error"
                                            : "PostgreSQL: rolled back by a later error") +
                  " in the transaction it shared with other callers: " + failure)));
    } else {
      unit->complete(nullptr);
    }
  }
  if (sync.ends_group) {
    group_in_flight_ = false;
  }
  if (sync.ends_isolated) {
    isolated_in_flight_ = false;
    // Nothing else is in flight, so libpq's transaction status is the session's. A failure
    // between BEGIN and COMMIT leaves the session inside the failed transaction.
    if (libpq().PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      Step end{Step::Kind::sync};
      if (!send_control(nullptr, "ROLLBACK") || !send_sync(std::move(end))) {
        lose(one_line(libpq().PQerrorMessage(conn_.get())));
        return;
      }
    }
  }
  if (!sync.units.empty() && on_room) {
    on_room();
  }
}

void Link::send_units() {
  while (conn_ && !queued_.empty() && !isolated_in_flight_ &&
         in_flight_units_ < options_.pipeline_depth) {
    if (options_.group_commit && group_in_flight_) {
      return;  // the next group forms while this one commits
    }
    std::vector<std::unique_ptr<Unit>> segment;
    if (queued_.front()->isolation) {
      // Alone, and nothing follows it until it is answered: should it fail between BEGIN and
      // COMMIT, whatever followed in the pipeline would run inside the failed transaction.
      segment.push_back(std::move(queued_.front()));
      queued_.pop_front();
      send_segment(std::move(segment), false);
      continue;
    }
    const std::size_t room = options_.pipeline_depth - in_flight_units_;
    const std::size_t limit = options_.group_commit ? std::min(options_.max_group, room) : 1;
    while (!queued_.empty() && !queued_.front()->isolation && segment.size() < limit) {
      segment.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    if (options_.group_commit) {
      group_in_flight_ = true;
    }
    send_segment(std::move(segment), options_.group_commit);
  }
}

bool Link::send_segment(std::vector<std::unique_ptr<Unit>> units, bool group) {
  bool sent = true;
  // Prepares go first, each in a segment of its own: inside the units' segment a failing prepare
  // would abort the units, and the other units' transaction with them.
  std::vector<std::unique_ptr<Unit>> ready;
  for (auto& unit : units) {
    std::string clash;
    for (const auto& query : unit->statements) {
      if (query.name.empty()) {
        continue;
      }
      const auto [known, added] = prepared_.try_emplace(query.name, query.sql);
      if (added) {
        sent = sent && send_prepare(query);
      } else if (known->second != query.sql) {
        clash = query.name;
      }
    }
    if (!clash.empty()) {
      unit->complete(std::make_exception_ptr(std::invalid_argument(
          "PostgreSQL statement name " + clash + " stands for two different SQL texts")));
      continue;
    }
    ready.push_back(std::move(unit));
  }
  const bool isolated = ready.size() == 1 && ready.front()->isolation;
  isolated_in_flight_ = isolated;
  for (auto& unit : ready) {
    ++in_flight_units_;
    unit->expire = [this](Unit& expired, const std::string& why) { expire_sent(expired, why); };
    unit->results.resize(unit->statements.size());
    if (unit->isolation) {
      sent = sent && send_control(unit.get(), begin_sql(*unit->isolation));
    }
    for (std::size_t i = 0; i < unit->statements.size(); ++i) {
      sent = sent && send_statement(unit.get(), i);
    }
    if (unit->isolation) {
      sent = sent && send_control(unit.get(), "COMMIT");
    }
  }
  Step sync{Step::Kind::sync};
  sync.units = std::move(ready);
  sync.ends_group = group;
  sync.ends_isolated = isolated;
  sync.sent = std::chrono::steady_clock::now();
  if (!sent) {
    // Whatever part of the segment went out, its units' outcome is now unknown.
    steps_.push_back(std::move(sync));
    lose(one_line(libpq().PQerrorMessage(conn_.get())));
    return false;
  }
  if (!send_sync(std::move(sync))) {
    lose(one_line(libpq().PQerrorMessage(conn_.get())));
    return false;
  }
  return true;
}

bool Link::send_prepare(const Query& query) {
  if (!libpq().PQsendPrepare(conn_.get(), query.name.c_str(), query.sql.c_str(), 0, nullptr)) {
    return false;
  }
  Step prepare{Step::Kind::prepare};
  prepare.name = query.name;
  steps_.push_back(std::move(prepare));
  prepare_failures_.erase(query.name);
  return send_sync(Step{Step::Kind::sync});
}

bool Link::send_statement(Unit* unit, std::size_t index) {
  const Query& query = unit->statements[index];
  std::vector<const char*> params;
  params.reserve(query.params.size());
  for (const auto& param : query.params) {
    params.push_back(param ? param->c_str() : nullptr);
  }
  const int count = static_cast<int>(params.size());
  const int queued = query.name.empty()
                         ? libpq().PQsendQueryParams(conn_.get(), query.sql.c_str(), count, nullptr,
                                                     params.data(), nullptr, nullptr, 0)
                         : libpq().PQsendQueryPrepared(conn_.get(), query.name.c_str(), count,
                                                       params.data(), nullptr, nullptr, 0);
  if (!queued) {
    return false;
  }
  Step step{Step::Kind::statement};
  step.unit = unit;
  step.index = index;
  steps_.push_back(std::move(step));
  return true;
}

bool Link::send_control(Unit* unit, const char* sql) {
  if (!libpq().PQsendQueryParams(conn_.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    return false;
  }
  Step step{Step::Kind::control};
  step.unit = unit;
  steps_.push_back(std::move(step));
  return true;
}

bool Link::send_sync(Step step) {
  // PQpipelineSync also tries to flush; what it cannot send waits for drive()'s flush.
  if (libpq().PQpipelineSync(conn_.get()) != 1) {
    steps_.push_back(std::move(step));
    return false;
  }
  steps_.push_back(std::move(step));
  return true;
}

void Link::arm_read() {
  if (read_armed_ || !socket_) {
    return;
  }
  read_armed_ = true;
  socket_->descriptor().async_wait(asio::posix::stream_descriptor::wait_read,
                                   [self = shared_from_this()](error_code ec) {
                                     self->read_armed_ = false;
                                     self->on_ready(ec);
                                   });
}

void Link::arm_write() {
  if (write_armed_ || !socket_) {
    return;
  }
  write_armed_ = true;
  socket_->descriptor().async_wait(asio::posix::stream_descriptor::wait_write,
                                   [self = shared_from_this()](error_code ec) {
                                     self->write_armed_ = false;
                                     self->on_ready(ec);
                                   });
}

void Link::on_ready(const boost::system::error_code& ec) {
  if (!conn_ || ec == asio::error::operation_aborted) {
    return;  // closed, or lost
  }
  if (ec) {
    lose("waiting on the socket failed: " + ec.message());
    return;
  }
  drive();
}

void Link::lose(const std::string& why) {
  const std::string text = "PostgreSQL connection to " + target_->where + " lost: " + why;
  log_.warning(text);
  shut(text, true);
}

void Link::shut(const std::string& why, bool hand_back) {
  if (!conn_) {
    return;
  }
  socket_.reset();  // completes the pending waits; the socket stays open for PQfinish
  conn_.reset();
  lost_signal_.cancel();
  grace_.cancel();
  stalled_ = false;
  auto steps = std::move(steps_);
  steps_.clear();
  auto unsent = std::move(queued_);
  queued_.clear();
  in_flight_units_ = 0;
  group_in_flight_ = false;
  isolated_in_flight_ = false;
  for (auto& step : steps) {
    for (auto& unit : step.units) {
      unit->complete(std::make_exception_ptr(
          ConnectionError(why + "; the outcome is unknown: the server may have committed it")));
    }
  }
  if (hand_back && on_unsent && !unsent.empty()) {
    on_unsent(std::move(unsent));
    return;
  }
  for (auto& unit : unsent) {
    unit->complete(std::make_exception_ptr(ConnectionError(why + "; not sent")));
  }
}

}  // namespace host::postgres::detail
