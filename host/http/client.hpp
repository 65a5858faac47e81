#pragma once
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"

namespace host::http {

// Build a request as a named variable (or return it from a function) before
// `co_await client.request(...)`: g++ 12.2 miscompiles an aggregate written inside a co_await
// expression, such as `co_await client.request({.target = "/a"})`: the callee gets a corrupt copy.
struct ClientRequest {
  std::string method = "GET";
  std::string target;  // path and query, appended to the base URL's path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sending it twice does no more than sending it once (GET and HEAD always are): then a request
  // that reached the server and got no answer may be sent again. Otherwise only one that cannot
  // have reached the server is.
  bool idempotent = false;
};

struct ClientResponse {
  unsigned status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The request could not be completed (connection, TLS, time-out). The text never holds the request
// target or its headers, which may carry credentials.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// HTTP/1.1 client for one base URL ("https://api.example.com/v3"; plain http only to loopback
// addresses). Connections are kept alive and reused; each request has its own time-out. Requests
// are awaited from coroutines on `ex`, whose io_context must be run by one thread: a connection's
// socket and time-out timer have no strand of their own.
class Client {
 public:
  Client(executor ex, std::string base_url, std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Trusts only the certificates in this PEM file instead of the system's (https only; call it
  // before the first request). Throws std::invalid_argument when the file cannot be loaded.
  void set_ca_file(const std::string& path);

  awaitable<ClientResponse> request(ClientRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace host::http
