// telegram_stub: a stand-in for the Telegram Bot API on loopback, for the benchmarks. It answers
// sendMessage and answerCallbackQuery at once, holds getUpdates the way the real long poll does,
// and on request hands out button presses at a steady pace, timing each one from the moment it
// was queued to the bot's sendMessage for that chat.
//
//   telegram_stub [--listen 127.0.0.1:0] [--port-file FILE]
//
// Control routes: POST /control/presses {"count", "interval_ms", "data", "first_chat"} starts a
// series of presses; POST /control/messages {"refuse": true} answers every sendMessage from then
// on with a 429 asking to retry after a second (Telegram's flood control), {"refuse": false}
// takes them again; GET /stats gives the call counts and the press latencies in microseconds;
// GET /messages gives the chat of each sendMessage taken and when (CLOCK_MONOTONIC microseconds).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "bench/bench_args.hpp"
#include "host/http/server.hpp"
#include "host/logger/logger.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = host::http;
using Clock = std::chrono::steady_clock;

// A longer backlog goes out in parts: with ids 1 to 250 queued, a poll answers with 1 to 100, and
// a poll with offset 101 then gets 101 to 200.
constexpr std::size_t kMaxUpdatesPerAnswer = 100;
constexpr std::int64_t kMaxPollSeconds = 50;
constexpr std::int64_t kMaxPresses = 1'000'000;

http::Response json_answer(unsigned status, const json::value& body) {
  return {.status = status, .body = json::serialize(body), .content_type = "application/json"};
}

http::Response ok(json::value result) {
  return json_answer(200, json::object{{"ok", true}, {"result", std::move(result)}});
}

// A body that is empty, malformed or not an object becomes an empty object, so callers see missing
// fields and fall back to their defaults or answer 400.
json::object parse_object(const std::string& body) {
  boost::system::error_code ec;
  auto value = json::parse(body, ec);
  if (ec || !value.is_object()) {
    return {};
  }
  return std::move(value.get_object());
}

// A field counts only if the parser stored it as a signed 64-bit integer: the string "5", the
// number 5.0 and a value above the int64 maximum give the fallback, as a missing field does.
std::int64_t int_field(const json::object& o, std::string_view name, std::int64_t fallback) {
  const auto* v = o.if_contains(name);
  return v != nullptr && v->is_int64() ? v->get_int64() : fallback;
}

// One number is both the update id, which offsets confirm, and, as text, the callback query id.
// The chat id doubles as the sender's id, so a reply to either reaches the chat being timed.
json::object callback_update(std::int64_t update_id, std::int64_t chat, const std::string& data) {
  const json::object user{{"id", chat}, {"is_bot", false}, {"first_name", "Bench"}};
  return {{"update_id", update_id},
          {"callback_query",
           {{"id", std::to_string(update_id)},
            {"from", user},
            {"chat_instance", std::to_string(chat)},
            {"data", data},
            {"message",
             {{"message_id", 1},
              {"date", 0},
              {"chat", {{"id", chat}, {"type", "private"}}},
              {"text", "menu"}}}}}};
}

// What the stub holds and counts. Used only on the one thread that runs the io_context.
class Stub {
 public:
  // The method is what follows the last slash, so /bot123:abc/sendMessage gives sendMessage.
  // Methods without a branch here are counted and answered with true. params lives in this
  // coroutine's frame, which keeps the reference held by get_updates valid while a poll waits.
  host::awaitable<http::Response> bot_call(const http::Request& request) {
    const auto path = request.path();
    const auto method = path.substr(path.rfind('/') + 1);
    const auto params = parse_object(request.body());
    if (method == "getUpdates") {
      co_return co_await get_updates(params);
    }
    if (method == "sendMessage") {
      co_return send_message(params);
    }
    if (method == "answerCallbackQuery") {
      ++answer_callback_query_;
      co_return ok(true);
    }
    ++other_calls_;
    co_return ok(true);
  }

  // Answers without waiting for the series to end. count and data are required, while a missing
  // interval is 100 ms. Series may overlap, since each runs as its own coroutine.
  http::Response start_presses(const http::Request& request, asio::io_context& io) {
    const auto params = parse_object(request.body());
    const auto count = int_field(params, "count", 0);
    const auto interval = std::chrono::milliseconds(int_field(params, "interval_ms", 100));
    const auto first_chat = int_field(params, "first_chat", 9'000'000'000);
    const auto* data = params.if_contains("data");
    if (count <= 0 || count > kMaxPresses || interval.count() < 0 || data == nullptr ||
        !data->is_string()) {
      return json_answer(400, json::object{{"error",
                                            "need count (1 to 1000000), interval_ms "
                                            "and data"}});
    }
    // The text is copied into the coroutine's own parameter because params, which data points
    // into, is gone once this function returns.
    asio::co_spawn(io, press_series(count, interval, std::string(data->get_string()), first_chat),
                   asio::detached);
    return json_answer(200, json::object{{"started", count}});
  }

  http::Response control_messages(const http::Request& request) {
    const auto params = parse_object(request.body());
    const auto* refuse = params.if_contains("refuse");
    if (refuse == nullptr || !refuse->is_bool()) {
      return json_answer(400, json::object{{"error", "need refuse: true or false"}});
    }
    refuse_messages_ = refuse->get_bool();
    return json_answer(200, json::object{{"refuse", refuse_messages_}});
  }

  // Gives two parallel arrays in the order the messages were taken: at_us[i] belongs to
  // chat_id[i]. Refused messages are absent.
  http::Response messages() const {
    json::array chats;
    json::array at_us;
    for (const auto& [chat, at] : taken_) {
      chats.push_back(chat);
      at_us.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
    }
    return json_answer(200,
                       json::object{{"chat_id", std::move(chats)}, {"at_us", std::move(at_us)}});
  }

  // The counts are never reset, so a single run is measured by the difference between two reads.
  // Latencies stand in the order of the answers, unsorted.
  http::Response stats() const {
    json::array latency;
    for (const auto us : press_latency_us_) {
      latency.push_back(us);
    }
    return json_answer(
        200, json::object{{"sendMessage", send_message_},
                          {"refused", refused_},
                          {"answerCallbackQuery", answer_callback_query_},
                          {"getUpdates", get_updates_},
                          {"other", other_calls_},
                          {"presses",
                           {{"queued", presses_queued_},
                            {"answered", static_cast<std::int64_t>(press_latency_us_.size())},
                            {"unanswered", static_cast<std::int64_t>(pending_presses_.size())},
                            {"latency_us", std::move(latency)}}}});
  }

  // Ends every held getUpdates, so that the server can drain.
  void release_pollers() {
    // Waking the polls is not enough: a bot polls again once answered, and without the flag that
    // new poll could be held for up to 50 seconds. press_series also ends on it.
    stopping_ = true;
    wake_pollers();
  }

 private:
  host::awaitable<http::Response> get_updates(const json::object& params) {
    ++get_updates_;
    const auto offset = int_field(params, "offset", 0);
    const auto timeout =
        std::clamp<std::int64_t>(int_field(params, "timeout", 0), 0, kMaxPollSeconds);
    // An offset confirms everything below it: with 1, 2 and 3 queued, offset 3 drops 1 and 2.
    // Dropping before the empty check lets a fully confirmed queue hold the poll instead of being
    // handed out again.
    drop_confirmed(offset);
    if (updates_.empty() && timeout > 0 && !stopping_) {
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        std::chrono::seconds(timeout));
      pollers_.push_back(timer);
      // as_tuple delivers a cancel as a value, not an exception, so a timeout and a wake-up
      // continue the same way. The queue may have changed meanwhile, hence the second
      // drop_confirmed. With nothing queued the answer is an empty array.
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      std::erase(pollers_, timer);
      drop_confirmed(offset);
    }
    json::array result;
    for (std::size_t i = 0; i < updates_.size() && i < kMaxUpdatesPerAnswer; ++i) {
      result.push_back(updates_[i]);
    }
    co_return ok(std::move(result));
  }

  http::Response send_message(const json::object& params) {
    const auto chat = int_field(params, "chat_id", 0);
    // A refusal leaves the pending press alone, so its latency keeps growing until a retry is
    // taken: a bot that waits the full second once shows at least 1,000,000 microseconds.
    if (refuse_messages_) {
      ++refused_;
      return json_answer(429, json::object{{"ok", false},
                                           {"error_code", 429},
                                           {"description", "Too Many Requests: retry after 1"},
                                           {"parameters", {{"retry_after", 1}}}});
    }
    ++send_message_;
    taken_.emplace_back(chat, Clock::now());
    if (const auto it = pending_presses_.find(chat); it != pending_presses_.end()) {
      const auto took = Clock::now() - it->second;
      press_latency_us_.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(took).count());
      // Only the first message taken after a press is timed; later ones to that chat still count
      // in send_message_ and taken_.
      pending_presses_.erase(it);
    }
    return ok(json::object{
        {"message_id", send_message_}, {"date", 0}, {"chat", {{"id", chat}, {"type", "private"}}}});
  }

  // One press every `interval`, each from its own chat, on a fixed schedule: a slow bot does
  // not slow the presses down.
  host::awaitable<void> press_series(std::int64_t count, std::chrono::milliseconds interval,
                                     std::string data, std::int64_t first_chat) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < count && !stopping_; ++i) {
      // Due times are counted from the start, not from the last press: at 100 ms, i = 3 is due at
      // start plus 300 ms even if i = 2 ran late. A due time already past completes at once, so
      // the series catches up.
      timer.expires_at(start + i * interval);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      const auto chat = first_chat + i;
      // The clock starts before the update is handed out, so delivery to the bot is part of the
      // latency. A chat still pending from an overlapping series gets a new start time and counts
      // once as unanswered.
      pending_presses_[chat] = Clock::now();
      updates_.push_back(callback_update(next_update_id_++, chat, data));
      ++presses_queued_;
      wake_pollers();
    }
  }

  void drop_confirmed(std::int64_t offset) {
    while (!updates_.empty() && updates_.front().at("update_id").as_int64() < offset) {
      updates_.pop_front();
    }
  }

  // Cancelling only queues the waiting coroutines to resume. None runs inside this loop, so their
  // erase from pollers_ cannot disturb it.
  void wake_pollers() {
    for (const auto& timer : pollers_) {
      timer->cancel();
    }
  }

  std::deque<json::object> updates_;  // handed out until a later offset confirms them
  std::int64_t next_update_id_ = 1;
  std::vector<std::shared_ptr<asio::steady_timer>> pollers_;
  std::unordered_map<std::int64_t, Clock::time_point> pending_presses_;  // chat -> queued at
  std::vector<std::int64_t> press_latency_us_;
  std::int64_t presses_queued_ = 0;
  std::int64_t send_message_ = 0;
  std::int64_t refused_ = 0;
  bool refuse_messages_ = false;
  std::vector<std::pair<std::int64_t, Clock::time_point>> taken_;  // each sendMessage taken
  std::int64_t answer_callback_query_ = 0;
  std::int64_t get_updates_ = 0;
  std::int64_t other_calls_ = 0;
  bool stopping_ = false;
};

int run(int argc, char** argv) {
  const bench::Args args(argc, argv, {"--listen", "--port-file"});
  asio::io_context io;
  host::Logger log(host::LogLevel::warning);
  // Declared before the server so that it is destroyed after it: the route handlers hold
  // references to the stub.
  Stub stub;
  http::Server server(io.get_executor(),
                      {.listen = args.text("--listen", "127.0.0.1:0"),
                       .max_body_bytes = 1024 * 1024,
                       .max_connections = 8192},
                      log);
  server.route_prefix("POST", "/bot",
                      [&stub](const http::Request& request) { return stub.bot_call(request); });
  server.route("POST", "/control/presses",
               [&stub, &io](const http::Request& request) -> host::awaitable<http::Response> {
                 co_return stub.start_presses(request, io);
               });
  server.route("POST", "/control/messages",
               [&stub](const http::Request& request) -> host::awaitable<http::Response> {
                 co_return stub.control_messages(request);
               });
  server.route("GET", "/stats", [&stub](const http::Request&) -> host::awaitable<http::Response> {
    co_return stub.stats();
  });
  server.route("GET", "/messages",
               [&stub](const http::Request&) -> host::awaitable<http::Response> {
                 co_return stub.messages();
               });
  server.route("GET", "/healthz", [](const http::Request&) -> host::awaitable<http::Response> {
    co_return http::Response{.status = 200, .body = "ok", .content_type = "text/plain"};
  });
  server.start();

  const auto port = server.local_endpoint().port();
  // With port 0 the system picks the port, so it is read after start. The temporary stream closes
  // at the end of its statement, so the file is written before the line below is printed.
  if (const auto file = args.text("--port-file", ""); !file.empty()) {
    std::ofstream(file) << port << "\n";
  }
  std::cout << "telegram_stub listening on 127.0.0.1:" << port << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) {
      return;
    }
    // Held polls are released first, or they could use up the 2 seconds of the drain. The drain is
    // awaited in a coroutine because this same thread must go on running the requests being
    // finished.
    stub.release_pollers();
    server.stop();
    asio::co_spawn(
        io,
        [&]() -> host::awaitable<void> {
          co_await server.drain(std::chrono::seconds(2));
          io.stop();
        },
        asio::detached);
  });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main_of("telegram_stub", run, argc, argv);
}
