#include "host/postgres/client.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/logger/logger.hpp"
#include "host/post_back.hpp"
#include "host/postgres/link.hpp"

namespace host::postgres {
namespace {

namespace asio = boost::asio;
using detail::Link;
using detail::Unit;

// Makes an awaited operation return its error code as a value, so a cancelled timer wait does not
// throw.
constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

// libpq sends text parameters as C strings, so a NUL byte would silently cut the value short; the
// server's text types cannot hold one either.
void refuse_nul_bytes(const std::vector<Query>& statements) {
  for (const auto& query : statements) {
    for (std::size_t i = 0; i < query.params.size(); ++i) {
      // NULL parameters have no text to search and are passed over. The message counts from 1 as
      // SQL does: index 0 is reported as $1.
      if (query.params[i] && query.params[i]->find('\0') != std::string::npos) {
        throw std::invalid_argument(
            "parameter $" + std::to_string(i + 1) + " of " +
            (query.name.empty() ? std::string("a PostgreSQL statement")
                                : "the PostgreSQL statement " + query.name) +
            " holds a NUL byte, which PostgreSQL text cannot hold; nothing was sent");
      }
    }
  }
}

// The deadline a unit gets: the caller's, else `timeout` from now (0: none).
Deadline deadline_of(Deadline given, std::chrono::milliseconds timeout) {
  if (given || timeout.count() <= 0) {
    return given;
  }
  return std::chrono::steady_clock::now() + timeout;
}

// Suspends the caller until `submit`'s unit has completed, its deadline has passed or the caller
// is cancelled; throws what it failed with, and std::invalid_argument, before anything is sent,
// for a parameter holding a NUL byte.
template <class Submit>
awaitable<std::vector<Result>> run_unit(std::vector<Query> statements,
                                        std::optional<Isolation> isolation, Deadline deadline,
                                        Submit submit) {
  refuse_nul_bytes(statements);
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(std::exception_ptr, std::vector<Result>)>(
      [submit = std::move(submit)](auto handler, std::vector<Query> statements,
                                   std::optional<Isolation> isolation, Deadline deadline) {
        const auto caller = asio::get_associated_cancellation_slot(handler);
        // Tracked: the caller's loop keeps running while its unit is on the wire.
        executor ex = tracked(asio::get_associated_executor(handler));
        auto unit = std::make_unique<Unit>(std::move(handler), std::move(ex));
        unit->statements = std::move(statements);
        unit->isolation = isolation;
        unit->watch(deadline, caller);
        submit(std::move(unit));
      },
      asio::use_awaitable, std::move(statements), isolation, deadline);
}

// Needs at least one result, which holds for the units built with one().
awaitable<Result> first(awaitable<std::vector<Result>> unit) {
  auto results = co_await std::move(unit);
  co_return std::move(results.front());
}

// Pushed rather than listed in braces, because an initialiser list would copy the query.
std::vector<Query> one(Query query) {
  std::vector<Query> statements;
  statements.push_back(std::move(query));
  return statements;
}

}  // namespace

bool unavailable(const Error& error) {
  const auto& state = error.sqlstate();
  return dynamic_cast<const ConnectionError*>(&error) != nullptr ||
         dynamic_cast<const Timeout*>(&error) != nullptr ||
         dynamic_cast<const Busy*>(&error) != nullptr || state.starts_with("08") ||
         state.starts_with("53") || state.starts_with("57");
}

ConnectOptions within(const StoreLimits& limits, ConnectOptions options) {
  options.connect_timeout = limits.connect_timeout;
  options.query_timeout = limits.call_timeout;
  options.statement_timeout = limits.call_timeout;
  options.tcp_user_timeout = limits.tcp_timeout;
  // Probes from a third of the timeout on, three of them a third apart: an idle connection to a
  // vanished host goes within about the timeout.
  const auto third =
      std::max(std::chrono::duration_cast<std::chrono::seconds>(limits.tcp_timeout / 3),
               std::chrono::seconds(1));
  options.keepalive_idle = third;
  options.keepalive_interval = third;
  options.keepalive_count = 3;
  return options;
}

Connection::Connection(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check a self-move would close the connection it is meant to keep. The old link is
  // closed before the new one is taken over.
  if (this != &other) {
    close();
    link_ = std::move(other.link_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

awaitable<Connection> Connection::open(executor ex, std::string uri, Logger& log,
                                       ConnectOptions options) {
  // Here the parsing runs inside a coroutine, so a bad URI throws when the caller awaits, not at
  // the call. The URI is taken by value to last until then.
  auto target = detail::parse_target(uri, log);
  co_return co_await open(std::move(ex), std::move(target), log, options);
}

awaitable<Connection> Connection::open(executor ex, std::shared_ptr<const detail::Target> target,
                                       Logger& log, ConnectOptions options) {
  auto link = co_await Link::connect(std::move(ex), std::move(target), options, log,
                                     std::make_shared<detail::Canceller>(log, 1));
  co_return Connection(std::move(link));
}

namespace {

// The returned function owns a share of the link, so a Connection moved or closed between the call
// and the await leaves no dangling pointer. A null link means the Connection was already empty
// when the call was made.
auto submit_to(std::shared_ptr<Link> link) {
  return [link = std::move(link)](std::unique_ptr<Unit> unit) {
    if (!link) {
      unit->complete(std::make_exception_ptr(
          ConnectionError("PostgreSQL connection was moved away or closed; not sent")));
      return;
    }
    link->submit(std::move(unit));
  };
}

// The connection's own query_timeout from now, unless the caller gives a deadline.
Deadline connection_deadline(const std::shared_ptr<Link>& link, Deadline given) {
  return link ? deadline_of(given, link->options().query_timeout) : given;
}

}  // namespace

awaitable<Result> Connection::query(Query query, Deadline deadline) {
  return first(run_unit(one(std::move(query)), std::nullopt, connection_deadline(link_, deadline),
                        submit_to(link_)));
}

awaitable<std::vector<Result>> Connection::transaction(std::vector<Query> statements) {
  return run_unit(std::move(statements), std::nullopt, connection_deadline(link_, std::nullopt),
                  submit_to(link_));
}

awaitable<std::vector<Result>> Connection::transaction(std::vector<Query> statements,
                                                       Isolation isolation, Deadline deadline) {
  return run_unit(std::move(statements), isolation, connection_deadline(link_, deadline),
                  submit_to(link_));
}

bool Connection::is_open() const {
  return link_ && link_->is_open();
}

awaitable<void> Connection::lost() {
  // The local copy keeps the link alive while waiting, as close() may reset `link_` meanwhile.
  if (auto link = link_) {
    co_await link->lost();
  }
}

// May be called repeatedly, and on a moved-from object: once the link is reset there is nothing
// left to do.
void Connection::close() {
  if (link_) {
    link_->close();
    link_.reset();
  }
}

int Connection::backend_pid() const {
  return link_ ? link_->backend_pid() : 0;
}

struct Pool::Impl : std::enable_shared_from_this<Impl> {
  struct Slot {
    explicit Slot(executor ex) : backoff(ex) {}
    std::shared_ptr<Link> link;
    bool backing_off = false;  // waiting before it tries again
    asio::steady_timer backoff;
    asio::cancellation_signal stop;
    bool keeping = false;  // keep() has not completed: `stop` may be emitted
  };

  Impl(executor ex_, PoolSettings settings_, Logger& log_)
      : ex(std::move(ex_)),
        settings(std::move(settings_)),
        log(log_),
        canceller(std::make_shared<detail::Canceller>(log, settings.connections)) {}

  executor ex;
  PoolSettings settings;
  Logger& log;
  std::shared_ptr<detail::Canceller> canceller;
  std::shared_ptr<const detail::Target> target;
  std::vector<std::unique_ptr<Slot>> slots;
  std::deque<std::unique_ptr<Unit>> waiting;  // for room on an open connection
  std::string last_failure;
  // The last thing a connection did was fail: a connect failed, or a connection answered nothing
  // and was closed. Cleared by the next connection that opens.
  bool failing = false;
  bool closed = false;

  // Not part of the constructor, since shared_from_this() works only once a shared_ptr owns the
  // object. The completion handler holds `self`, so the slot still exists when its flag is
  // cleared.
  void start() {
    for (auto& slot : slots) {
      slot->keeping = true;
      asio::co_spawn(ex, keep(shared_from_this(), *slot),
                     asio::bind_cancellation_slot(
                         slot->stop.slot(), [self = shared_from_this(), &slot = *slot](
                                                std::exception_ptr) { slot.keeping = false; }));
    }
  }

  // Opens the slot's connection, and opens it again whenever it is lost, until the pool closes.
  static awaitable<void> keep(std::shared_ptr<Impl> self, Slot& slot) {
    Reconnects reconnects(self->settings.reconnect);
    while (!self->closed) {
      std::shared_ptr<Link> link;
      try {
        link = co_await Link::connect(self->ex, self->target, self->settings.connect, self->log,
                                      self->canceller);
      } catch (const ConnectionError& e) {
        self->last_failure = e.what();
      }
      if (self->closed) {
        if (link) {
          link->close();
        }
        co_return;
      }
      std::chrono::milliseconds delay;
      if (link) {
        reconnects.opened();
        self->adopt(slot, link);
        co_await link->lost();
        slot.link.reset();
        if (self->closed) {
          co_return;
        }
        if (link->closed_unanswered()) {
          self->failing = true;
          self->last_failure = "a connection answered nothing, not even a cancel request";
          self->fail_waiting_if_unreachable();
        }
        delay = reconnects.lost();
        if (delay.count() == 0) {
          continue;  // it had stayed up: tried again at once
        }
        self->log.warning("PostgreSQL connection to " + self->target->where +
                          " ended soon after it opened; trying again in " +
                          std::to_string(delay.count()) + " ms");
      } else {
        self->failing = true;
        delay = reconnects.failed();
        self->log.warning(self->last_failure + "; trying again in " +
                          std::to_string(delay.count()) + " ms");
      }
      slot.backing_off = true;
      self->fail_waiting_if_unreachable();
      slot.backoff.expires_after(delay);
      co_await slot.backoff.async_wait(as_value);
      slot.backing_off = false;
    }
  }

  void adopt(Slot& slot, const std::shared_ptr<Link>& link) {
    std::weak_ptr<Impl> weak = shared_from_this();
    link->on_room = [weak] {
      if (auto self = weak.lock()) {
        self->drain();
      }
    };
    // Never sent, so they cannot have run: another connection may take them.
    link->on_unsent = [weak](std::deque<std::unique_ptr<Unit>> units) {
      auto self = weak.lock();
      for (auto& unit : units) {
        if (self) {
          self->dispatch(std::move(unit));
        } else {
          unit->complete(
              std::make_exception_ptr(ConnectionError("the PostgreSQL pool was closed; not sent")));
        }
      }
    };
    slot.link = link;
    failing = false;
    log.debug("PostgreSQL connection to " + target->where + " open (server process " +
              std::to_string(link->backend_pid()) + ")");
    drain();
  }

  // Returns null when no link has room. The strict comparison lets the earlier slot win a tie:
  // loads 3, 1, 1 give the second slot.
  Link* least_loaded() const {
    Link* best = nullptr;
    for (const auto& slot : slots) {
      if (slot->link && slot->link->has_room() && (!best || slot->link->load() < best->load())) {
        best = slot->link.get();
      }
    }
    return best;
  }

  // No connection is open, and none is worth waiting for: every one waits before it tries again,
  // or the last thing one did was fail. (An open one that let a deadline pass is waited for: it
  // answers again, or is closed within its grace.)
  bool unreachable() const {
    const bool open = std::any_of(slots.begin(), slots.end(),
                                  [](const auto& s) { return s->link && s->link->is_open(); });
    return !open && (failing || std::all_of(slots.begin(), slots.end(),
                                            [](const auto& s) { return s->backing_off; }));
  }

  void dispatch(std::unique_ptr<Unit> unit) {
    if (closed) {
      unit->complete(std::make_exception_ptr(
          ConnectionError("the PostgreSQL pool for " + target->where + " is closed; not sent")));
      return;
    }
    if (waiting.empty()) {
      if (Link* link = least_loaded()) {
        link->submit(std::move(unit));
        return;
      }
    }
    if (unreachable()) {
      unit->complete(std::make_exception_ptr(ConnectionError(unreachable_text())));
      return;
    }
    if (waiting.size() >= settings.max_waiting) {
      unit->complete(std::make_exception_ptr(
          Busy("PostgreSQL at " + target->where + ": " + std::to_string(waiting.size()) +
               " callers are waiting for a connection already; not sent")));
      return;
    }
    unit->expire = [this](Unit& expired, const std::string& why) {
      expired.complete(std::make_exception_ptr(Timeout(
          "PostgreSQL at " + target->where + ": " + why + " waiting for a connection; not sent",
          false)));
      const auto found = std::find_if(waiting.begin(), waiting.end(),
                                      [&](const auto& unit) { return unit.get() == &expired; });
      if (found != waiting.end()) {
        waiting.erase(found);
      }
    };
    waiting.push_back(std::move(unit));
    drain();
  }

  void drain() {
    while (!waiting.empty()) {
      // Chosen afresh for each unit, as every submit changes the loads, and before the pop, so
      // that a unit without a link keeps its place at the front.
      Link* link = least_loaded();
      if (!link) {
        return;
      }
      auto unit = std::move(waiting.front());
      waiting.pop_front();
      link->submit(std::move(unit));
    }
  }

  std::string unreachable_text() const {
    return "PostgreSQL at " + target->where + " is unreachable: " + last_failure;
  }

  void fail_waiting_if_unreachable() {
    if (!unreachable()) {
      return;
    }
    // Moved to a local queue so that the loop does not depend on `waiting` staying unchanged while
    // units complete. The clear() is needed because a moved-from deque has no specified content.
    auto units = std::move(waiting);
    waiting.clear();
    for (auto& unit : units) {
      unit->complete(std::make_exception_ptr(ConnectionError(unreachable_text())));
    }
  }

  void close() {
    // Set first: from here dispatch() refuses units, including unsent ones that a closing link
    // hands back, and each keep() loop ends at its next check. Cancelling the timer and closing
    // the link wake the loops that are waiting on them.
    closed = true;
    auto units = std::move(waiting);
    waiting.clear();
    for (auto& unit : units) {
      unit->complete(std::make_exception_ptr(
          ConnectionError("the PostgreSQL pool for " + target->where + " was closed; not sent")));
    }
    for (auto& slot : slots) {
      slot->backoff.cancel();
      if (slot->link) {
        slot->link->close();
      }
    }
    // A connect in progress is cancelled on the executor's thread, while its keep() still runs:
    // emitted from elsewhere, Asio would hand the emit on to run later, by when the signal and
    // the coroutine it reaches may be gone. `self` keeps the slots alive until then.
    asio::dispatch(ex, [self = shared_from_this()] {
      for (auto& slot : self->slots) {
        if (slot->keeping) {
          slot->stop.emit(asio::cancellation_type::terminal);
        }
      }
    });
  }
};

Pool::Pool(executor ex, PoolSettings settings, Logger& log)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(settings), log)) {
  // With no slots, unreachable() would be true of the empty list and each unit would fail although
  // no connect was ever tried.
  if (impl_->settings.connections == 0) {
    throw std::invalid_argument("a PostgreSQL pool needs at least one connection");
  }
  impl_->target = detail::parse_target(impl_->settings.uri, log);
  for (std::size_t i = 0; i < impl_->settings.connections; ++i) {
    impl_->slots.push_back(std::make_unique<Impl::Slot>(impl_->ex));
  }
  // Comes last because keep() reads the target and unreachable() looks at all the slots. If a
  // check above throws, no coroutine has been started.
  impl_->start();
}

Pool::~Pool() {
  impl_->close();
}

awaitable<Result> Pool::query(Query query, Deadline deadline) {
  return first(run_unit(one(std::move(query)), std::nullopt,
                        deadline_of(deadline, impl_->settings.connect.query_timeout), submitter()));
}

awaitable<std::vector<Result>> Pool::transaction(std::vector<Query> statements) {
  return run_unit(std::move(statements), std::nullopt,
                  deadline_of(std::nullopt, impl_->settings.connect.query_timeout), submitter());
}

awaitable<std::vector<Result>> Pool::transaction(std::vector<Query> statements, Isolation isolation,
                                                 Deadline deadline) {
  return run_unit(std::move(statements), isolation,
                  deadline_of(deadline, impl_->settings.connect.query_timeout), submitter());
}

std::function<void(std::unique_ptr<detail::Unit>)> Pool::submitter() const {
  // Shares the state rather than pointing at the Pool, so a query awaited after the Pool is
  // destroyed fails as closed.
  return [impl = impl_](std::unique_ptr<Unit> unit) { impl->dispatch(std::move(unit)); };
}

awaitable<Connection> Pool::hold() {
  // Copied when the coroutine first runs, so the Pool must still exist at that point; afterwards
  // it may go while the connect is in progress.
  auto impl = impl_;
  co_return co_await Connection::open(impl->ex, impl->target, impl->log, impl->settings.connect);
}

awaitable<std::vector<Result>> Pool::run_apart(std::vector<Query> statements,
                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto connection = co_await hold();
  std::vector<Query> all;
  all.reserve(statements.size() + 1);
  all.push_back(
      sql("SELECT set_config('statement_timeout', $1, true)", std::to_string(limit.count())));
  std::move(statements.begin(), statements.end(), std::back_inserter(all));
  auto results =
      co_await connection.transaction(std::move(all), Isolation::read_committed, deadline);
  results.erase(results.begin());
  co_return results;
}

std::size_t Pool::open_connections() const {
  return static_cast<std::size_t>(
      std::count_if(impl_->slots.begin(), impl_->slots.end(),
                    [](const auto& slot) { return slot->link && slot->link->is_open(); }));
}

}  // namespace host::postgres
