#include "host/metrics/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "tests/support/prometheus_text.hpp"

namespace host::metrics {
namespace {

namespace prom = testing_support::prometheus;

prom::Exposition scrape(const Registry& registry) {
  return prom::parse(registry.text());
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each figure read back from the exposition follows what the process does between two scrapes.
TEST(ProcessMetrics, FollowWhatTheProcessDoes) {
  Registry registry;
  add_process_metrics(registry);
  const auto before = scrape(registry);
  for (const auto* name : {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_EQ(before.family(name).type, "gauge") << name;
  }
  EXPECT_EQ(before.family("process_cpu_seconds_total").type, "counter");
  const double started = before.value("process_start_time_seconds");
  EXPECT_LE(started, unix_now() + 1);
  EXPECT_GT(started, unix_now() - 3600) << "this test process started within the hour";
  EXPECT_LT(before.value("process_open_fds"), before.value("process_max_fds"));

  constexpr int kFiles = 16;
  std::vector<int> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(files.back(), 0);
  }
  constexpr std::size_t kTouched = 64 << 20;
  const auto memory = std::make_unique<char[]>(kTouched);
  std::memset(memory.get(), 1, kTouched);
  // Busy for 0.3 s of the process's own CPU time, however loaded the machine is.
  const auto cpu_seconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const double busy_until = cpu_seconds() + 0.3;
  volatile unsigned spin = 0;
  while (cpu_seconds() < busy_until) {
    spin = spin + 1;
  }

  const auto after = scrape(registry);
  EXPECT_EQ(after.value("process_open_fds") - before.value("process_open_fds"), kFiles);
  EXPECT_GE(
      after.value("process_resident_memory_bytes") - before.value("process_resident_memory_bytes"),
      kTouched / 2);
  EXPECT_GE(after.value("process_virtual_memory_bytes"),
            after.value("process_resident_memory_bytes"));
  EXPECT_GE(after.value("process_cpu_seconds_total") - before.value("process_cpu_seconds_total"),
            0.2);
  EXPECT_EQ(after.value("process_start_time_seconds"), started);
  for (const int fd : files) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace host::metrics
