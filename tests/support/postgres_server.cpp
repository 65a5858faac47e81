#include "tests/support/postgres_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// A loopback port nobody listens on at the moment. Another process may take it before the server
// binds it; start() then tries another.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int error = errno;
  ::close(fd);
  if (!bound) {
    throw std::system_error(error, std::generic_category(), "binding a loopback port");
  }
  return ntohs(address.sin_port);
}

std::string random_password() {
  std::random_device random;
  std::string password;
  for (int i = 0; i < 24; ++i) {
    password += "0123456789abcdef"[random() % 16];
  }
  return password;
}

std::string tail(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  constexpr std::size_t kShown = 2000;
  return text.size() > kShown ? text.substr(text.size() - kShown) : text;
}

// Runs argv[0] with its output appended to `log`; throws with that output when it fails.
void spawn(std::vector<std::string> argv, const fs::path& log) {
  std::vector<char*> raw;
  for (auto& arg : argv) {
    raw.push_back(arg.data());
  }
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, raw.front(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::system_error(spawned, std::generic_category(), "starting " + argv.front());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fs::path(argv.front()).filename().string() + " failed (status " +
                             std::to_string(status) + "):\n" + tail(log));
  }
}

bool is_root() {
  return ::geteuid() == 0;
}

// Gives the directory (and what is in it) to the postgres user when this process is root.
void hand_over(const fs::path& path) {
  if (!is_root()) {
    return;
  }
  const passwd* user = ::getpwnam("postgres");
  if (!user) {
    throw std::runtime_error(
        "running as root, the test server needs the postgres user, which the postgresql-15 "
        "package creates");
  }
  if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown " + path.string());
  }
}

}  // namespace

bool PostgresServer::available() {
  return fs::exists(fs::path(kBinDir) / "initdb") && fs::exists(fs::path(kBinDir) / "pg_ctl");
}

PostgresServer::PostgresServer(Options options)
    : options_(std::move(options)), password_(random_password()) {
  std::string pattern = (fs::temp_directory_path() / "topup-pg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  dir_ = pattern;
  try {
    hand_over(dir_);
    const auto password_file = dir_ / "password";
    std::ofstream(password_file) << password_ << "\n";
    hand_over(password_file);
    if (options_.tls) {
      make_certificate();
    }
    run("initdb", {"-D", (dir_ / "data").string(), "-U", "postgres", "-E", "UTF8",
                   "--locale=C.UTF-8", "--no-sync", "--auth-local=trust",
                   "--auth-host=scram-sha-256", "--pwfile=" + password_file.string()});
    start();
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw;
  }
}

PostgresServer::~PostgresServer() {
  try {
    stop();
  } catch (...) {
    // Removing the directory below still takes the data away; a server left running is named
    // in the test's output by pg_ctl.
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string PostgresServer::uri(const std::string& dbname) const {
  return "postgresql://postgres:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
         dbname;
}

void PostgresServer::make_certificate() const {
  const auto key = dir_ / "server.key";
  const auto certificate = dir_ / "server.crt";
  spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-keyout", key.string(), "-out", certificate.string()},
        dir_ / "commands.log");
  // The server refuses a key that others may read.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  hand_over(key);
  hand_over(certificate);
}

void PostgresServer::configure() const {
  // Written to postgresql.auto.conf, which wins over postgresql.conf, so no option passes through
  // pg_ctl's shell command line.
  std::ofstream conf(dir_ / "data" / "postgresql.auto.conf", std::ios::trunc);
  conf << "port = " << port_ << "\n"
       << "listen_addresses = '127.0.0.1'\n"
       << "unix_socket_directories = '" << dir_.string() << "'\n";
  if (!options_.durable) {
    conf << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  }
  if (options_.tls) {
    conf << "ssl = on\nssl_cert_file = '" << (dir_ / "server.crt").string() << "'\nssl_key_file = '"
         << (dir_ / "server.key").string() << "'\n";
  }
  for (const auto& line : options_.settings) {
    conf << line << "\n";
  }
}

void PostgresServer::start() {
  if (running_) {
    return;
  }
  const bool keep_port = port_ != 0;  // a restart comes back where its clients look for it
  for (int attempt = 0;; ++attempt) {
    if (!keep_port) {
      port_ = free_port();
    }
    configure();
    try {
      run("pg_ctl", {"-D", (dir_ / "data").string(), "-l", (dir_ / "server.log").string(), "-w",
                     "-t", "60", "start"});
      running_ = true;
      return;
    } catch (const std::runtime_error&) {
      if (keep_port || attempt == 2) {
        throw;
      }
    }
  }
}

std::vector<int> PostgresServer::processes() const {
  std::ifstream pid_file(dir_ / "data" / "postmaster.pid");
  int postmaster = 0;
  if (!(pid_file >> postmaster) || postmaster <= 0) {
    throw std::runtime_error("the test server has no postmaster.pid: it is not running");
  }
  std::vector<int> found{postmaster};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // "pid (comm) state ppid ...": the name in parentheses may hold spaces, the rest does not.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto after_name = line.rfind(')');
    if (after_name == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(after_name + 1));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent && parent == postmaster) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

void PostgresServer::freeze() {
  // The postmaster first, so that it forks no process that would be missed.
  for (const int pid : processes()) {
    if (::kill(pid, SIGSTOP) == 0) {
      frozen_.push_back(pid);
    }
  }
}

void PostgresServer::thaw() {
  for (const int pid : frozen_) {
    ::kill(pid, SIGCONT);
  }
  frozen_.clear();
}

void PostgresServer::stop() {
  thaw();
  if (!running_) {
    return;
  }
  run("pg_ctl", {"-D", (dir_ / "data").string(), "-m", "fast", "-w", "-t", "60", "stop"});
  running_ = false;
}

void PostgresServer::run(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (is_root()) {
    argv = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  }
  argv.push_back((fs::path(kBinDir) / program).string());
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    spawn(std::move(argv), dir_ / "commands.log");
  } catch (const std::runtime_error& e) {
    if (program == "pg_ctl" && fs::exists(dir_ / "server.log")) {
      throw std::runtime_error(e.what() + std::string("\nserver log:\n") +
                               tail(dir_ / "server.log"));
    }
    throw;
  }
}

}  // namespace testing_support
