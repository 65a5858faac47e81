/*
 * Answers payment requests from memory over HTTP routes, and lets a test look into and change what
 * they hold. mount registers three routes; each handler first goes through admit, which may wait
 * and may refuse, and only then reaches create, find or list. The handlers and the public methods
 * share one State, whose changing members are used under its mutex. new_id and error take that
 * mutex too, and it isn't recursive, so code that holds it must unlock before it builds an error
 * answer.
 */
#include "host/yookassa/emulator.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "host/http/server.hpp"
#include "host/text/digest.hpp"
#include "host/text/time.hpp"
#include "host/yookassa/basic_auth.hpp"

namespace host::yookassa {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using http::Request;
using http::Response;

Response json_answer(unsigned status, const json::object& body) {
  Response response;
  response.status = status;
  response.body = json::serialize(body);
  response.content_type = "application/json";
  return response;
}

}  // namespace

struct Emulator::State {
  // The credentials are read from the member `options`, not from the parameter, which has been
  // moved from by then. This relies on `options` being declared before the members made from it.
  explicit State(EmulatorOptions options_)
      : options(std::move(options_)),
        authorization(basic_authorization(options.account_id, options.secret_key)),
        delay(options.delay),
        find_delay(options.find_delay) {}

  // What a request with this key was first answered, and the body it came with.
  struct Replay {
    json::value request;
    json::object answer;
  };

  // Const after construction, like `authorization`, so both are read without the mutex.
  const EmulatorOptions options;
  const std::string authorization;  // the expected Authorization header value

  mutable std::mutex mutex;  // guards what follows: a test reads it from its own thread
  std::chrono::milliseconds delay;
  std::chrono::milliseconds find_delay;
  std::size_t failures = 0;
  // One entry for each payment that create makes: a replayed key and a payment put in by add leave
  // no entry here.
  std::vector<Created> created;
  std::vector<std::string> lookups;
  // Keyed by the id a payment had when it was stored; a later change of its "id" field doesn't
  // move it. std::less<> lets a string_view be looked up without making a string.
  std::map<std::string, json::object, std::less<>> payments;
  std::vector<std::string> order;  // payment ids in the order they came
  // Each answer is a copy of its own, so set_status and edit don't reach it: a repeated POST still
  // gets "pending" after the payment has become "succeeded".
  std::map<std::string, Replay, std::less<>> keys;
  boost::uuids::random_generator uuids;  // not thread-safe: used under the mutex

  std::string new_id() {
    std::lock_guard lock(mutex);
    return boost::uuids::to_string(uuids());
  }

  // Must be called without the mutex held, since new_id locks it for the answer's id. An empty
  // `parameter` leaves that member out of the body.
  Response error(unsigned status, std::string_view code, std::string_view description,
                 std::string_view parameter = {}) {
    json::object body;
    body["type"] = "error";
    body["id"] = new_id();
    body["code"] = code;
    body["description"] = description;
    if (!parameter.empty()) {
      body["parameter"] = parameter;
    }
    return json_answer(status, body);
  }

  // Waits the configured delay, then answers what every request may get instead of its own
  // answer: a forced 500 or a 401. No value: go on with the request.
  awaitable<std::optional<Response>> admit(const Request& request, bool find);

  Response create(const Request& request);
  Response find(const Request& request, std::string_view base);
  Response list(const Request& request);

  // The route handlers; each holds the state, so a request in progress outlives the emulator.
  static awaitable<Response> serve_create(std::shared_ptr<State> self, const Request& request);
  static awaitable<Response> serve_find(std::shared_ptr<State> self, const Request& request,
                                        std::string base);
  static awaitable<Response> serve_list(std::shared_ptr<State> self, const Request& request);
};

awaitable<std::optional<Response>> Emulator::State::admit(const Request& request, bool find) {
  std::chrono::milliseconds wait{};
  {
    // The delays are read once, under a lock that is released before the wait. A request already
    // waiting keeps its delay when a test sets another.
    std::lock_guard lock(mutex);
    wait = delay + (find ? find_delay : std::chrono::milliseconds{});
  }
  if (wait.count() > 0) {
    // A timer, so a slow answer holds up nothing else on the io_context.
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    // as_tuple makes a failed wait come back as a value instead of an exception; the value is
    // ignored.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  bool fail = false;
  {
    // A forced failure is taken after the wait and before the credentials are checked. So a
    // request with a wrong key uses one up as well, and gets 500 rather than 401.
    std::lock_guard lock(mutex);
    if (failures > 0) {
      --failures;
      fail = true;
    }
  }
  // Answered outside the block above, because error locks the same mutex.
  if (fail) {
    co_return error(500, "internal_server_error", "Internal server error");
  }
  const auto given = request.header("Authorization");
  if (!given || !constant_time_equal(*given, authorization)) {
    co_return error(401, "invalid_credentials",
                    "Authentication by given credentials failed: check the shop id and the secret "
                    "key");
  }
  co_return std::nullopt;
}

// Everything that can be refused from the request alone is checked before the key is looked up, so
// a malformed request is not remembered under its key and the key can still be used for a good
// one.
Response Emulator::State::create(const Request& request) {
  const auto key_header = request.header("Idempotence-Key");
  if (!key_header || key_header->empty()) {
    return error(400, "invalid_request", "Idempotence-Key header is missing", "Idempotence-Key");
  }
  const std::string key(*key_header);
  boost::system::error_code ec;
  auto body = json::parse(request.body(), ec);
  if (ec || !body.is_object()) {
    return error(400, "invalid_request", "The request body is not a JSON object");
  }
  const auto& fields = body.get_object();
  const auto* amount = fields.if_contains("amount");
  if (amount == nullptr || !amount->is_object() || !amount->get_object().contains("value") ||
      !amount->get_object().contains("currency")) {
    return error(400, "invalid_request", "Amount with value and currency is required", "amount");
  }

  // Made before the lock below, since new_id takes the same mutex. When the key turns out to be a
  // repeat, this id and the payment built with it are dropped.
  const auto id = new_id();
  json::object payment;
  payment["id"] = id;
  payment["status"] = "pending";
  payment["paid"] = false;
  // Copied as it came: only the presence of value and currency was checked, so a value sent as a
  // number stays a number in the answer.
  payment["amount"] = *amount;
  payment["confirmation"] = {{"type", "redirect"},
                             {"confirmation_url", options.confirmation_url_base + id}};
  payment["created_at"] = utc_timestamp(TimePrecision::milliseconds);
  if (const auto* description = fields.if_contains("description")) {
    payment["description"] = *description;
  }
  const auto* metadata = fields.if_contains("metadata");
  payment["metadata"] = metadata != nullptr ? *metadata : json::object();
  payment["recipient"] = {{"account_id", options.account_id}};
  payment["test"] = true;

  // The lookup of the key and the four insertions stay under one lock. Two requests with the same
  // key at the same time therefore make one payment, and the second sees the first's entry.
  std::unique_lock lock(mutex);
  if (const auto replay = keys.find(key); replay != keys.end()) {
    // The same key again: a repeat of the same request gets the first answer; the key with other
    // data is the caller's mistake.
    if (replay->second.request == body) {
      // The comparison is of parsed JSON, so spacing and the order of members don't matter:
      // {"a":1,"b":2} repeats {"b":2, "a":1}.
      return json_answer(200, replay->second.answer);
    }
    lock.unlock();
    return error(400, "invalid_request", "Idempotence key duplicated", "Idempotence-Key");
  }
  payments.emplace(id, payment);
  order.push_back(id);
  // `body` is copied, not moved: `fields` refers into it and is still read on the next line.
  keys.emplace(key, Replay{body, payment});
  created.push_back(Created{key, request.body(), fields, id});
  return json_answer(200, payment);
}

Response Emulator::State::find(const Request& request, std::string_view base) {
  // The route matched the prefix, so the path starts with `base`; what follows must be one
  // segment, the escaped id.
  const std::string segment(request.path().substr(base.size()));
  // Checked before decoding, so that only a raw slash splits the path. With base "/v3/payments/",
  // the path "/v3/payments/a/b" gets 404, while "/v3/payments/a%2Fb" asks for the id "a/b".
  if (segment.empty() || segment.find('/') != std::string::npos) {
    return error(404, "not_found", "Resource not found");
  }
  // Fails on a broken escape such as "%zz". The result is a view into `segment`, which has to live
  // until decode has run.
  const auto escaped = boost::urls::make_pct_string_view(segment);
  if (!escaped) {
    return error(400, "invalid_request", "The payment id is not a well-formed path segment",
                 "payment_id");
  }
  const auto id = escaped->decode();
  std::unique_lock lock(mutex);
  // Recorded before the search, so ids that no payment has are listed too; the requests refused
  // above are not.
  lookups.push_back(id);
  const auto payment = payments.find(id);
  if (payment == payments.end()) {
    lock.unlock();
    return error(404, "not_found", "Payment doesn't exist or access denied", "payment_id");
  }
  return json_answer(200, payment->second);
}

namespace {

// The list's filters, read from the query as the API reads them.
struct ListQuery {
  std::optional<std::string> status;
  std::optional<UtcTime> gte, gt, lte, lt;
  std::size_t limit = 10;
  std::optional<std::string> cursor;

  // The filters that are set must all hold, gte and gt together included. With a status filter, a
  // payment whose status is missing or not text is left out.
  bool admits(const json::object& payment) const {
    const auto* status_member = payment.if_contains("status");
    if (status && (status_member == nullptr || !status_member->is_string() ||
                   status_member->get_string() != *status)) {
      return false;
    }
    const auto created = created_at(payment);
    return (!gte || created >= *gte) && (!gt || created > *gt) && (!lte || created <= *lte) &&
           (!lt || created < *lt);
  }

  // A missing or unreadable date counts as UtcTime{}, so a payment that add or edit gave such a
  // date still has a definite place in the order and against the bounds.
  static UtcTime created_at(const json::object& payment) {
    const auto* value = payment.if_contains("created_at");
    const auto time = value != nullptr && value->is_string() ? parse_utc_time(value->get_string())
                                                             : std::optional<UtcTime>();
    return time.value_or(UtcTime{});
  }
};

}  // namespace

// Works in four steps: read the query, collect the payments that pass the filters, sort them, cut
// out one page. Unknown parameters are ignored, and of a repeated one the last value counts.
Response Emulator::State::list(const Request& request) {
  const auto target = boost::urls::parse_origin_form(request.target());
  if (!target) {
    return error(400, "invalid_request", "The request target is not well-formed");
  }
  ListQuery query;
  for (const auto& param : target->params()) {
    const std::string value = param.value;
    if (param.key == "status") {
      query.status = value;
    } else if (param.key == "limit") {
      std::size_t limit = 0;
      const auto* end = value.data() + value.size();
      const auto [ptr, ec] = std::from_chars(value.data(), end, limit);
      // from_chars stops at the first character that isn't a digit, so the test of `ptr` is what
      // refuses "10x". An empty value, "-1" and a number too big for size_t come back as an error
      // in `ec`.
      if (ec != std::errc() || ptr != end || limit < 1 || limit > 100) {
        return error(400, "invalid_request", "limit must be a whole number from 1 to 100", "limit");
      }
      query.limit = limit;
    } else if (param.key == "cursor") {
      query.cursor = value;
    } else if (param.key.starts_with("created_at.")) {
      const auto time = parse_utc_time(value);
      // Picks the bound to set by the full name. An unknown suffix such as "created_at.eq" leaves
      // a null pointer and is refused like a bad date.
      auto* bound = param.key == "created_at.gte"   ? &query.gte
                    : param.key == "created_at.gt"  ? &query.gt
                    : param.key == "created_at.lte" ? &query.lte
                    : param.key == "created_at.lt"  ? &query.lt
                                                    : nullptr;
      if (bound == nullptr || !time) {
        return error(400, "invalid_request", param.key + " must be an ISO 8601 date and time",
                     param.key);
      }
      *bound = time;
    }
  }

  // `found` points at the stored payments, so the lock is held until the page has been copied into
  // `items`.
  std::unique_lock lock(mutex);
  // Newest first; of payments made at the same moment, the one that came last first.
  std::vector<std::pair<std::size_t, const json::object*>> found;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& payment = payments.at(order[i]);
    if (query.admits(payment)) {
      // The index in `order` goes along as the tie-breaker; `payments` itself is sorted by id and
      // can't tell which came last.
      found.emplace_back(i, &payment);
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const auto ta = ListQuery::created_at(*a.second);
    const auto tb = ListQuery::created_at(*b.second);
    return ta != tb ? ta > tb : a.first > b.first;
  });
  // The cursor is the id of the last payment of the page before: the next page begins after it.
  auto begin = found.begin();
  if (query.cursor) {
    // Searched among the filtered payments, so the cursor's payment must still pass the filters of
    // this request. If its status has changed and no longer matches, the cursor is refused.
    begin = std::find_if(found.begin(), found.end(), [&](const auto& entry) {
      return entry.second->at("id").as_string() == *query.cursor;
    });
    if (begin == found.end()) {
      lock.unlock();
      return error(400, "invalid_request", "The cursor is not one this list gave", "cursor");
    }
    ++begin;
  }
  json::array items;
  auto it = begin;
  for (; it != found.end() && items.size() < query.limit; ++it) {
    items.push_back(*it->second);
  }
  json::object body{{"type", "list"}, {"items", std::move(items)}};
  // Something is left over only when the page is full, and limit is at least 1, so std::prev has
  // an item to step back to. With p3, p2, p1 and limit 2, the first page is p3, p2 with
  // next_cursor p2; the second starts after p2, holds p1 and has no next_cursor.
  if (it != found.end()) {
    body["next_cursor"] = std::prev(it)->second->at("id");
  }
  return json_answer(200, body);
}

// A refused request never reaches create, so its key stays unused: a retry with the same key after
// a forced 500 makes the payment. `request` is held by reference and has to outlive the coroutine,
// while `state` is kept in its frame.
awaitable<Response> Emulator::State::serve_create(std::shared_ptr<State> state,
                                                  const Request& request) {
  if (auto refusal = co_await state->admit(request, false)) {
    co_return std::move(*refusal);
  }
  co_return state->create(request);
}

awaitable<Response> Emulator::State::serve_find(std::shared_ptr<State> state,
                                                const Request& request, std::string base) {
  // `true` adds find_delay to the wait; creating and listing wait only `delay`.
  if (auto refusal = co_await state->admit(request, true)) {
    co_return std::move(*refusal);
  }
  co_return state->find(request, base);
}

awaitable<Response> Emulator::State::serve_list(std::shared_ptr<State> state,
                                                const Request& request) {
  if (auto refusal = co_await state->admit(request, false)) {
    co_return std::move(*refusal);
  }
  co_return state->list(request);
}

Emulator::Emulator(EmulatorOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Emulator::~Emulator() = default;

// Trailing slashes are dropped so that "/v3/" and "/v3" both give "/v3/payments", and "/" gives
// "/payments".
void Emulator::mount(http::Server& server, std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') {
    prefix.pop_back();
  }
  const auto collection = prefix + "/payments";
  server.route("POST", collection, [state = state_](const Request& request) {
    return State::serve_create(state, request);
  });
  server.route("GET", collection, [state = state_](const Request& request) {
    return State::serve_list(state, request);
  });
  // The slash at the end keeps this route apart from the list's. `base` carries the same slash,
  // since find cuts off exactly that many characters to get at the id.
  server.route_prefix("GET", collection + "/",
                      [state = state_, base = collection + "/"](const Request& request) {
                        return State::serve_find(state, request, base);
                      });
}

void Emulator::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}

void Emulator::set_find_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->find_delay = delay;
}

// Sets the count rather than adding to it: fail_next(2) and then fail_next(1) leaves one failure,
// and 0 cancels those still to come.
void Emulator::fail_next(std::size_t requests) {
  std::lock_guard lock(state_->mutex);
  state_->failures = requests;
}

// Returns a copy, so the caller can go through it without the lock while requests keep coming in.
std::vector<Emulator::Created> Emulator::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

std::vector<std::string> Emulator::lookups() const {
  std::lock_guard lock(state_->mutex);
  return state_->lookups;
}

void Emulator::add(json::object payment) {
  const auto* id = payment.if_contains("id");
  if (id == nullptr || !id->is_string() || id->get_string().empty()) {
    throw std::invalid_argument("a payment for the YooKassa emulator needs a text id");
  }
  // Copied out before the object changes: inserting created_at may move its members and leave `id`
  // dangling, and the payment itself is moved away below.
  const std::string key(id->get_string());
  if (!payment.contains("created_at")) {
    payment["created_at"] = utc_timestamp(TimePrecision::milliseconds);
  }
  std::lock_guard lock(state_->mutex);
  // emplace leaves the stored payment alone when the id is taken. `order` grows only after it
  // succeeds, so the list can't show a payment twice.
  if (!state_->payments.emplace(key, std::move(payment)).second) {
    throw std::invalid_argument("the YooKassa emulator has a payment '" + key + "' already");
  }
  state_->order.push_back(key);
}

std::optional<json::object> Emulator::payment(std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->payments.find(id);
  if (found == state_->payments.end()) {
    return std::nullopt;
  }
  return found->second;
}

void Emulator::set_status(std::string_view id, std::string status, bool paid) {
  edit(id, [&](json::object& payment) {
    payment["status"] = std::move(status);
    payment["paid"] = paid;
  });
}

// `change` runs with the mutex held, so it must not call the emulator's other methods, which lock
// it again. It gets the stored object itself, and the payment stays under its old id in the map
// even if its "id" field is changed.
void Emulator::edit(std::string_view id, const std::function<void(json::object&)>& change) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->payments.find(id);
  if (found == state_->payments.end()) {
    throw std::out_of_range("the YooKassa emulator has no payment '" + std::string(id) + "'");
  }
  change(found->second);
}

// Works on the copy that payment returns, so no lock is held here. `event` isn't compared with the
// status: a pending payment can be announced as "payment.succeeded".
json::object Emulator::notification(std::string_view id, std::string event) const {
  auto object = payment(id);
  if (!object) {
    throw std::out_of_range("the YooKassa emulator has no payment '" + std::string(id) + "'");
  }
  json::object body;
  body["type"] = "notification";
  body["event"] = std::move(event);
  body["object"] = std::move(*object);
  return body;
}

}  // namespace host::yookassa
