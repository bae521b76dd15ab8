// Blocking work handed to a thread of its own so that the caller can go on meanwhile (never
// from the io_context). run_beside(f) starts a copy of `f` on a new thread and returns its
// future; when no thread can be started, `f` runs on the caller's thread when the future is
// first waited on. Like every std::async future, it waits for the work when it is destroyed,
// so whatever `f` refers to must outlive it.
//
// usable_cores() is how many processors this process may run on (its affinity mask, which
// a container or `taskset` narrows), at least 1: the count to size a pool of workers by.
#pragma once

#include <sched.h>

#include <future>
#include <system_error>
#include <thread>
#include <type_traits>

namespace corvane {

template <class F>
std::future<std::invoke_result_t<F&>> run_beside(const F& f) {
  try {
    return std::async(std::launch::async, f);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, f);
  }
}

inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace corvane
