#include "host/metrics/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace host::metrics {
namespace {

// The fields of /proc/self/stat after the command name, which may itself hold spaces and
// parentheses: fields[0] is the state, the third field of proc(5).
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  const bool read = static_cast<bool>(std::getline(in, line));
  const auto name_end = line.rfind(')');
  if (!read || name_end == std::string::npos) {
    throw std::runtime_error("cannot read /proc/self/stat");
  }
  std::istringstream rest(line.substr(name_end + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// Field `number` of proc(5)'s list for /proc/[pid]/stat (14 is utime).
double stat_field(const std::vector<std::string>& fields, std::size_t number) {
  if (fields.size() + 3 <= number) {
    throw std::runtime_error("/proc/self/stat has no field " + std::to_string(number));
  }
  return std::stod(fields[number - 3]);
}

double clock_ticks() {
  return static_cast<double>(sysconf(_SC_CLK_TCK));
}

// When the machine booted, in seconds since the Unix epoch.
double boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) {
      return value;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  throw std::runtime_error("/proc/stat has no btime line");
}

double open_fds() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return static_cast<double>(count);
}

double max_fds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error("getrlimit(RLIMIT_NOFILE) failed");
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                         : static_cast<double>(limit.rlim_cur);
}

}  // namespace

void add_process_metrics(Registry& registry) {
  // Fields 14 and 15: user and system time; 22: the start, in ticks since boot; 23: the virtual
  // size in bytes; 24: the resident set in pages.
  registry.counter_callback(
      "process_cpu_seconds_total", "User and system CPU time spent, in seconds.", [] {
        const auto fields = stat_fields();
        return (stat_field(fields, 14) + stat_field(fields, 15)) / clock_ticks();
      });
  registry.gauge_callback("process_resident_memory_bytes", "Resident memory size, in bytes.", [] {
    return stat_field(stat_fields(), 24) * static_cast<double>(sysconf(_SC_PAGESIZE));
  });
  registry.gauge_callback("process_virtual_memory_bytes", "Virtual memory size, in bytes.",
                          [] { return stat_field(stat_fields(), 23); });
  registry.gauge_callback("process_open_fds", "Open file descriptors.", open_fds);
  registry.gauge_callback("process_max_fds", "The most file descriptors the process may open.",
                          max_fds);
  registry
      .gauge("process_start_time_seconds",
             "When the process started, in seconds since the Unix epoch.")
      .set(boot_time() + stat_field(stat_fields(), 22) / clock_ticks());
}

}  // namespace host::metrics
