// The asynchronous runtime: one multi-thread io_context that runs every task, and a separate
// pool of blocking threads for work that must not stall it (file system, process waits).
//
// blocking(f) hands a closure to the pool. The closure owns its inputs (it is taken by value)
// and always runs to completion: a caller that is cancelled stops waiting at once, and the
// closure's result is then dropped. When f throws: a Result<...> return type turns the exception
// into Error::plain(what); any other return type rethrows it into the awaiting task. Name the
// closure before awaiting (see the GCC 12 note in core/task.h).
//
// lone_executor() is a second io_context, with a single thread of its own (started on first
// use), for a connection whose every frame should be handled on the thread that read it: the
// multi-thread io_context hands its reactor over to another io thread before it runs a read's
// completion, and a task there sits behind the strands of the tasks that spawned it. Tasks and
// primitives work on it as on the main one, and may wait on each other across the two.
//
// shutdown() refuses new blocking work, waits for closures already handed to the pool, then
// stops both io_contexts and joins every thread. It does not cancel tasks: tasks still waiting at
// that point are never resumed, so owners abort their tasks first. Idempotent; the destructor
// calls it. After shutdown, blocking() fails (Error::plain("runtime is shut down") for a
// Result return type, operation_aborted otherwise) and block_on() throws operation_aborted.
//
// Thread safety: every member may be called from any thread, except that block_on() must not be
// called from one of the runtime's own io threads (it would wait on itself).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/task.h"
#include "core/waiter.h"

namespace corvane {

struct RuntimeOptions {
  std::size_t io_threads = 2;
  std::size_t blocking_threads = 4;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  boost::asio::io_context& io();
  Executor lone_executor();

  // Runs f() on the blocking pool; the caller resumes on its own executor with the result.
  template <class F>
  Task<std::invoke_result_t<F&>> blocking(F f);

  // Runs `task` to completion from a thread outside the runtime and returns its value, or
  // rethrows its exception. For tests and for the start-up code of the process.
  template <class T>
  T block_on(Task<T> task);

  void shutdown();
  bool is_shut_down() const;

  // Hands a closure to the blocking pool; false after shutdown (the closure is dropped).
  bool post_blocking(detail::UniqueFunction fn);

 private:
  // block_on for a task without a value.
  void run_void(Task<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  boost::asio::io_context& io_;
};

namespace detail {

template <class T>
Task<void> store_value(std::optional<T>& out, Task<T> task) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> Runtime::blocking(F f) {
  return detail::run_on(this, &Runtime::post_blocking, std::move(f), "runtime is shut down");
}

// The task is spawned and waited for by run_void (in runtime.cpp, compiled once); a value is
// carried out through a small coroutine per type.
template <class T>
T Runtime::block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    run_void(std::move(task));
  } else {
    std::optional<T> out;
    run_void(detail::store_value<T>(out, std::move(task)));
    return std::move(*out);
  }
}

}  // namespace corvane
