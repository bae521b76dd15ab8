// Shared fixture for the runtime tests: a small runtime and helpers to drive it from the test
// thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/runtime.h"
#include "core/task.h"
#include "core/timer.h"

namespace corvane::testing {

using namespace std::chrono_literals;

// Polls `pred` from the test thread until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Sets a flag when destroyed: shows that a coroutine frame has unwound.
struct UnwindFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~UnwindFlag() {
    if (flag) flag->store(true);
  }
};

inline std::shared_ptr<std::atomic<bool>> make_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Never resumes on its own; only cancellation ends it.
inline Task<void> park_forever(std::shared_ptr<std::atomic<bool>> unwound = nullptr) {
  UnwindFlag guard{std::move(unwound)};
  co_await sleep(std::chrono::hours(1));
}

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};

  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }
  Executor ex() { return rt.executor(); }

  // Joins with a generous guard, so that a fault fails the test instead of hanging it.
  template <class T>
  AsResult<T> join(JoinHandle<T>& h) {
    return run(timeout(2s, h.join()));
  }
};

}  // namespace corvane::testing
