/*
 * Builds the child's argument and environment arrays, spawns it with stdout and stderr sent into
 * two pipes, and drains both before reaping it. That order matters: a child that fills an unread
 * pipe would block, and waiting for it first would hang. Standard input is inherited and no time
 * limit applies. Failing to start throws, while a child's own failure shows up in the status.
 */
#pragma once
// Runs a program to its end and keeps what it wrote: for tests of the real binary's commands.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

struct Finished {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// `argv[0]` is the program's path; `env` is added to this process's environment (a value
// replaces one of the same name).
inline Finished run_process(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line(*entry);
    // The whole name is compared: "PATH=/bin" is dropped only when `env` has the key "PATH".
    if (!env.contains(line.substr(0, line.find('=')))) {
      environment.push_back(line);
    }
  }
  for (const auto& [name, value] : env) {
    environment.push_back(name + "=" + value);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  // These pointers lead into the strings of `environment`, which must stay unchanged until the
  // spawn.
  std::vector<char*> envp;
  for (auto& line : environment) {
    envp.push_back(line.data());
  }
  envp.push_back(nullptr);

  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe(out.data()) != 0 || pipe(err.data()) != 0) {
    throw std::runtime_error("cannot make a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid = 0;
  // No PATH search happens here, and an error comes back as the return value.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report end of file and the loop below
  // could not finish.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  Finished finished;
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> into{&finished.out, &finished.err};
  for (int open = 2; open > 0;) {
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      std::array<char, 4096> buffer{};
      const auto n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips a negative descriptor and zeroes its revents, so the other pipe can be
        // drained alone.
        fds[i].fd = -1;
        --open;
      } else {
        into[i]->append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

}  // namespace testing_support
