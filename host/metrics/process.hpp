#pragma once
#include "host/metrics/registry.hpp"

namespace host::metrics {

// The process's own figures under the names every Prometheus client library gives them, read from
// /proc at each scrape: process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds (since the Unix epoch). A reading that /proc refuses fails the scrape
// with the file's name.
void add_process_metrics(Registry& registry);

}  // namespace host::metrics
