#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace host::http {
class Server;
}

namespace host::yookassa {

struct EmulatorOptions {
  // The credentials a request must carry (HTTP Basic): anything else is answered 401.
  std::string account_id;
  std::string secret_key;
  // A created payment's confirmation_url is this followed by the payment id.
  std::string confirmation_url_base = "https://yoomoney.ru/checkout/payments/v2/contract?orderId=";
  std::chrono::milliseconds delay{0};       // waited before every answer
  std::chrono::milliseconds find_delay{0};  // waited before a GET's answer, after `delay`
};

// The part of the YooKassa API v3 that the bot uses (creating, reading and listing payments), kept
// in memory and served by an http::Server: for tests, end-to-end runs and a sandbox. Thread-safe;
// the routes it mounts keep its state alive, so the server may outlive it.
class Emulator {
 public:
  // One payment made by POST /payments: the Idempotence-Key, the body as it came, and the id.
  struct Created {
    std::string idempotency_key;
    std::string body;
    boost::json::object request;
    std::string payment_id;
  };

  explicit Emulator(EmulatorOptions options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Registers POST {prefix}/payments, GET {prefix}/payments/{id} and the list GET
  // {prefix}/payments on the server (before it starts). `prefix` is the API's base path, e.g.
  // "/v3" or "". The list takes status, created_at.gte/gt/lte/lt, limit (1 to 100, 10 unless
  // given) and cursor, and gives the newest payments first, as the API does.
  void mount(http::Server& server, std::string prefix);

  void set_delay(std::chrono::milliseconds delay);
  void set_find_delay(std::chrono::milliseconds delay);
  // The next `requests` requests, whatever they are, are answered 500 internal_server_error.
  void fail_next(std::size_t requests);

  std::vector<Created> created() const;
  // The decoded payment id of every GET /payments/{id} that passed authentication, in order.
  std::vector<std::string> lookups() const;
  // Holds `payment` as the API would answer it, for a test's fixture: it needs a text "id" that
  // no payment has, and gets "created_at" (now) when it has none. Throws std::invalid_argument
  // otherwise.
  void add(boost::json::object payment);
  // The payment as the API would answer it now; no value for an unknown id.
  std::optional<boost::json::object> payment(std::string_view id) const;
  // Moves a payment on, as the payer or the shop would (e.g. "succeeded", true). Throws
  // std::out_of_range for an unknown id.
  void set_status(std::string_view id, std::string status, bool paid);
  // Changes the stored payment as a test needs it (a field of another type, another id, ...).
  // Throws std::out_of_range for an unknown id.
  void edit(std::string_view id, const std::function<void(boost::json::object&)>& change);
  // The body YooKassa would send to the notification URL for this payment as it is now. Throws
  // std::out_of_range for an unknown id.
  boost::json::object notification(std::string_view id,
                                   std::string event = "payment.succeeded") const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace host::yookassa
