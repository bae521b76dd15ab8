// Blocking work handed to a thread of its own so that the caller can go on meanwhile (never
// from the io_context). run_beside(f) starts a copy of `f` on a new thread and returns its
// future; when no thread can be started, `f` runs on the caller's thread when the future is
// first waited on. Like every std::async future, it waits for the work when it is destroyed,
// so whatever `f` refers to must outlive it.
#pragma once

#include <future>
#include <system_error>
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

}  // namespace corvane
