#pragma once
// The standard process_ metrics of this process, read from the kernel at each scrape.

#include "metrics/exposition.hpp"

namespace telquist::metrics {

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds. A figure the kernel does not
// give is left out rather than shown as zero.
void WriteProcessMetrics(Exposition& out);

}  // namespace telquist::metrics
