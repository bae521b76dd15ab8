// Latencies measured across processes on one machine: the wall clock every side reads, and the
// median and 99th percentile the latency rows report.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace corvane::bench {

// The wall-clock time in microseconds, as the test agent stamps its chunks.
inline double now_us() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};
inline Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.50), at(0.99)};
}

}  // namespace corvane::bench
