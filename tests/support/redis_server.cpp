#include "tests/support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace testing_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void fail_with_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A port nobody listens on now; the server may still lose it to another process, which launch()
// notices.
std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    fail_with_errno("socket");
  }
  auto address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(s);
    errno = error;
    fail_with_errno("finding a free loopback port");
  }
  ::close(s);
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    fail_with_errno("socket");
  }
  const auto address = loopback(port);
  const bool connected =
      ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

// Found before forking: the child then only calls what is safe between fork and exec.
std::string find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  throw std::runtime_error(std::string(name) + " is not installed (scripts/setup.sh installs it)");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> options)
    : program_(find_program("redis-server")), options_(std::move(options)) {
  std::string pattern = (fs::temp_directory_path() / "topup-redis-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    fail_with_errno("creating a directory for redis-server");
  }
  dir_ = pattern;
  try {
    for (int attempt = 0; attempt < 10; ++attempt) {
      port_ = free_port();
      if (launch()) {
        return;
      }
    }
    throw std::runtime_error("redis-server found no free loopback port in 10 attempts");
  } catch (...) {
    fs::remove_all(dir_);
    throw;
  }
}

RedisServer::~RedisServer() {
  kill();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string RedisServer::url() const {
  return "redis://127.0.0.1:" + std::to_string(port_);
}

void RedisServer::freeze() {
  if (pid_ > 0) {
    ::kill(pid_, SIGSTOP);
  }
}

void RedisServer::thaw() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
  }
}

void RedisServer::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void RedisServer::start() {
  if (pid_ > 0) {
    throw std::logic_error("redis-server is already running");
  }
  if (!launch()) {
    throw std::runtime_error("redis-server cannot listen on port " + std::to_string(port_) +
                             " again: " + output());
  }
}

bool RedisServer::launch() {
  std::vector<std::string> args{program_,
                                "--port",
                                std::to_string(port_),
                                "--bind",
                                "127.0.0.1",
                                "--protected-mode",
                                "yes",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--daemonize",
                                "no",
                                "--dir",
                                dir_.string(),
                                "--logfile",
                                (dir_ / "redis.log").string()};
  args.insert(args.end(), options_.begin(), options_.end());
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const auto out_path = dir_ / "redis.out";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    fail_with_errno("opening " + out_path.string());
  }
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    fail_with_errno("fork");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(1);
    }
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const auto said = output();
      if (said.find("Address already in use") != std::string::npos) {
        return false;
      }
      throw std::runtime_error("redis-server exited at start: " + said);
    }
    if (accepts_connections(port_)) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  kill();
  throw std::runtime_error("redis-server did not listen within 10 s: " + output());
}

std::string RedisServer::output() const {
  return read_file(dir_ / "redis.out") + read_file(dir_ / "redis.log");
}

}  // namespace testing_support
