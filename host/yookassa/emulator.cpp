#include "host/yookassa/emulator.hpp"

#include <array>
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

  const EmulatorOptions options;
  const std::string authorization;  // the expected Authorization header value

  mutable std::mutex mutex;  // guards what follows: a test reads it from its own thread
  std::chrono::milliseconds delay;
  std::chrono::milliseconds find_delay;
  std::size_t failures = 0;
  std::vector<Created> created;
  std::vector<std::string> lookups;
  std::map<std::string, json::object, std::less<>> payments;
  std::map<std::string, Replay, std::less<>> keys;
  boost::uuids::random_generator uuids;  // not thread-safe: used under the mutex

  std::string new_id() {
    std::lock_guard lock(mutex);
    return boost::uuids::to_string(uuids());
  }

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

  // The route handlers; each holds the state, so a request in progress outlives the emulator.
  static awaitable<Response> serve_create(std::shared_ptr<State> self, const Request& request);
  static awaitable<Response> serve_find(std::shared_ptr<State> self, const Request& request,
                                        std::string base);
};

awaitable<std::optional<Response>> Emulator::State::admit(const Request& request, bool find) {
  std::chrono::milliseconds wait{};
  {
    std::lock_guard lock(mutex);
    wait = delay + (find ? find_delay : std::chrono::milliseconds{});
  }
  if (wait.count() > 0) {
    // A timer, so a slow answer holds up nothing else on the io_context.
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  bool fail = false;
  {
    std::lock_guard lock(mutex);
    if (failures > 0) {
      --failures;
      fail = true;
    }
  }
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

  const auto id = new_id();
  json::object payment;
  payment["id"] = id;
  payment["status"] = "pending";
  payment["paid"] = false;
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

  std::unique_lock lock(mutex);
  if (const auto replay = keys.find(key); replay != keys.end()) {
    // The same key again: a repeat of the same request gets the first answer; the key with other
    // data is the caller's mistake.
    if (replay->second.request == body) {
      return json_answer(200, replay->second.answer);
    }
    lock.unlock();
    return error(400, "invalid_request", "Idempotence key duplicated", "Idempotence-Key");
  }
  payments.emplace(id, payment);
  keys.emplace(key, Replay{body, payment});
  created.push_back(Created{key, request.body(), fields, id});
  return json_answer(200, payment);
}

Response Emulator::State::find(const Request& request, std::string_view base) {
  // The route matched the prefix, so the path starts with `base`; what follows must be one
  // segment, the escaped id.
  const std::string segment(request.path().substr(base.size()));
  if (segment.empty() || segment.find('/') != std::string::npos) {
    return error(404, "not_found", "Resource not found");
  }
  const auto escaped = boost::urls::make_pct_string_view(segment);
  if (!escaped) {
    return error(400, "invalid_request", "The payment id is not a well-formed path segment",
                 "payment_id");
  }
  const auto id = escaped->decode();
  std::unique_lock lock(mutex);
  lookups.push_back(id);
  const auto payment = payments.find(id);
  if (payment == payments.end()) {
    lock.unlock();
    return error(404, "not_found", "Payment doesn't exist or access denied", "payment_id");
  }
  return json_answer(200, payment->second);
}

awaitable<Response> Emulator::State::serve_create(std::shared_ptr<State> state,
                                                  const Request& request) {
  if (auto refusal = co_await state->admit(request, false)) {
    co_return std::move(*refusal);
  }
  co_return state->create(request);
}

awaitable<Response> Emulator::State::serve_find(std::shared_ptr<State> state,
                                                const Request& request, std::string base) {
  if (auto refusal = co_await state->admit(request, true)) {
    co_return std::move(*refusal);
  }
  co_return state->find(request, base);
}

Emulator::Emulator(EmulatorOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Emulator::~Emulator() = default;

void Emulator::mount(http::Server& server, std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') {
    prefix.pop_back();
  }
  const auto collection = prefix + "/payments";
  server.route("POST", collection, [state = state_](const Request& request) {
    return State::serve_create(state, request);
  });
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

void Emulator::fail_next(std::size_t requests) {
  std::lock_guard lock(state_->mutex);
  state_->failures = requests;
}

std::vector<Emulator::Created> Emulator::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

std::vector<std::string> Emulator::lookups() const {
  std::lock_guard lock(state_->mutex);
  return state_->lookups;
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

void Emulator::edit(std::string_view id, const std::function<void(json::object&)>& change) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->payments.find(id);
  if (found == state_->payments.end()) {
    throw std::out_of_range("the YooKassa emulator has no payment '" + std::string(id) + "'");
  }
  change(found->second);
}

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
