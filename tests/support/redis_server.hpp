#pragma once
// A throw-away redis-server for tests: a temporary directory of its own, a free loopback port,
// nothing saved to disk (--save '' --appendonly no), protected mode on. The object stops it and
// removes the directory when it goes, so a failing test stops it too; should the test process
// die instead, the kernel kills the server with it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class RedisServer {
 public:
  // Starts it at once; `options` are further redis-server options, as {"--requirepass", "pw"}.
  // Throws std::runtime_error with the server's own words when it does not start.
  explicit RedisServer(std::vector<std::string> options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  // redis://127.0.0.1:<port>
  std::string url() const;

  // Kills the server outright (SIGKILL), as a crash would, and waits until it is gone.
  void kill();
  // Starts it again on the same port after kill().
  void start();
  // Stops the server with SIGSTOP: it takes connections and data (the kernel does) and answers
  // nothing, as a frozen machine would; thaw() lets it run again (and kill() ends it either way).
  void freeze();
  void thaw();

 private:
  // False when another process took the port first.
  bool launch();
  std::string output() const;

  std::filesystem::path dir_;
  std::string program_;
  std::vector<std::string> options_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support
