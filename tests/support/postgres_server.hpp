#pragma once
// A PostgreSQL 15 server of a test's (or a benchmark's) own: a temporary directory, a free loopback
// port, password authentication over TCP. Made and started by the constructor; stopped and removed
// by the destructor, so also when a test fails.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct PostgresServerOptions {
  // Keep PostgreSQL's durability (fsync, synchronous_commit, full_page_writes) as it ships, for
  // benchmarks. Off, the default, turns them off: a throw-away server loses nothing by it.
  bool durable = false;
  // TLS with a self-signed certificate made for the server (sslmode=require connects with it).
  bool tls = false;
  // More postgresql.conf lines ("max_connections = 200").
  std::vector<std::string> settings;
};

class PostgresServer {
 public:
  using Options = PostgresServerOptions;

  static constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
  // Whether the server programs are installed (scripts/setup.sh installs postgresql-15).
  static bool available();

  // Throws std::runtime_error with the failing command's output when the server cannot be made.
  explicit PostgresServer(Options options = {});
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  // postgresql://postgres:<password>@127.0.0.1:<port>/<dbname>
  std::string uri(const std::string& dbname = "postgres") const;

  // Stops the server (fast shutdown: open sessions are ended) and starts it again on the same
  // port, for tests of what clients do meanwhile.
  void stop();
  void start();

  // Stops every process of the server with SIGSTOP, as a frozen machine or a network that drops
  // every packet looks to its clients: the kernel still takes connections and data, and nothing
  // answers. thaw() lets them run again (and so does stop()).
  void freeze();
  void thaw();

 private:
  // The server's processes: the postmaster (from its pid file) and its children.
  std::vector<int> processes() const;

  // Runs a server program as the owner of the data directory: the postgres user when this
  // process is root (initdb refuses to run as root), this process's user otherwise.
  void run(const std::string& program, const std::vector<std::string>& args) const;
  void configure() const;
  void make_certificate() const;

  Options options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::string password_;
  bool running_ = false;
  std::vector<int> frozen_;
};

}  // namespace testing_support
