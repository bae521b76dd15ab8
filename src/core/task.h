// Tasks: the coroutine type every asynchronous function returns, and spawning a task with a
// handle to join or abort it.
//
// Every task started here runs on its own strand of the given executor, so a task is never
// resumed on two threads at once and cancellation reaches it on the same strand. Start tasks
// with spawn()/spawn_detached() (or Runtime::block_on), not with bare co_spawn on the
// multi-thread io_context: the primitives in src/core rely on that strand.
//
// Errors: a task that ends with an exception is reported as Error::plain(what), an aborted task
// as Error::plain("task was cancelled"); nothing is thrown at the joiner.
//
// Two coroutine pitfalls every caller must avoid:
// - GCC 12 destroys a lambda with captures, or any aggregate temporary (T{...}), twice when it is
//   created in the same full-expression as a co_await. Name it first:
//       auto job = [db = db_] { return db.read(); };   // not: co_await rt.blocking([db = db_] ...)
//       auto rows = co_await rt.blocking(std::move(job));
// - A coroutine lambda's captures die with the lambda object, not with the coroutine. A lambda
//   handed to spawn() takes what it needs as parameters instead:
//       spawn(ex, [](Receiver<int> rx) -> Task<void> { ... }(std::move(rx)));
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/waiter.h"

namespace corvane {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// The Result a task's value is reported in: T itself when it is already a Result, Status for
// void, Result<T> otherwise. Errors of the runtime (cancelled, threw, timed out) merge into it.
template <class T>
struct AsResultOf {
  using type = Result<T>;
};
template <class T>
struct AsResultOf<Result<T>> {
  using type = Result<T>;
};
template <>
struct AsResultOf<void> {
  using type = Status;
};
template <class T>
using AsResult = typename AsResultOf<T>::type;

// The error texts of a task that did not return normally.
inline constexpr const char* kTaskCancelled = "task was cancelled";

namespace detail {

// The runtime error of a task that ended by exception.
inline Error task_error(const std::exception_ptr& e) {
  if (is_aborted(e)) return Error::plain(kTaskCancelled);
  return Error::plain(describe(e));
}

// A fresh strand on `ex`: each task gets its own. Out of line (runtime.cpp): converting the
// strand to the type-erased executor instantiates all of Asio's property checks.
Executor task_strand(const Executor& ex);

template <class T>
struct JoinState {
  explicit JoinState(Executor s) : strand(std::move(s)) {}

  Executor strand;
  boost::asio::cancellation_signal signal;  // touched on `strand` only
  bool done_on_strand = false;              // likewise
  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};

  std::mutex mu;
  std::optional<AsResult<T>> result;
  bool taken = false;
  WaiterPtr joiner;

  void set(AsResult<T> r) {
    WaiterPtr w;
    {
      std::lock_guard lk(mu);
      if (result || taken) return;
      result.emplace(std::move(r));
      w = std::move(joiner);
    }
    finished.store(true, std::memory_order_release);
    if (w) w->complete();
  }
};

template <class T>
Task<void> run_joined(std::shared_ptr<JoinState<T>> st, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->set(Status{});
    } else {
      st->set(AsResult<T>(co_await std::move(task)));
    }
  } catch (...) {
    st->set(task_error(std::current_exception()));
  }
}

template <class T>
Task<AsResult<T>> join_task(std::shared_ptr<JoinState<T>> st) {
  if (!st) co_return Error::plain("no task to join");
  co_await check_cancelled();
  auto w = std::make_shared<Waiter>();
  bool wait = false;
  {
    std::lock_guard lk(st->mu);
    if (st->taken) co_return Error::plain("task result already taken");
    if (!st->result) {
      st->joiner = w;
      wait = true;
    }
  }
  if (wait) {
    w->on_cancel([st, wp = w.get()] {
      WaiterPtr mine;
      {
        std::lock_guard lk(st->mu);
        if (st->joiner.get() == wp) mine = std::move(st->joiner);
      }
      if (mine) mine->complete(boost::asio::error::operation_aborted);
    });
    co_await w->wait();
  }
  std::lock_guard lk(st->mu);
  if (st->taken) co_return Error::plain("task result already taken");
  st->taken = true;
  co_return std::move(*st->result);
}

// Reports an exception that escaped a detached task (logged, never rethrown).
void report_detached_failure(std::exception_ptr e);

template <class T>
Task<void> run_detached(Task<T> task) {
  try {
    // A detached task's value, a Result included, has nobody to go to.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      [[maybe_unused]] T ignored = co_await std::move(task);
    }
  } catch (...) {
    auto e = std::current_exception();
    if (!is_aborted(e)) report_detached_failure(e);
  }
}

}  // namespace detail

// Handle to a spawned task. Dropping the handle detaches the task: it keeps running.
// Thread-safe: abort() and is_finished() may be called from any thread; join() from one task at
// a time.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }

  // Waits for the task's end. Cancelling the joiner stops only the wait, not the task. The
  // result is handed out once; a second join reports Error::plain("task result already taken").
  Task<AsResult<T>> join() { return detail::join_task<T>(st_); }

  // Requests terminal cancellation of the task: whatever it awaits completes with
  // operation_aborted and the task unwinds (unless it catches that and goes on). Idempotent;
  // harmless after the task ended.
  void abort() {
    auto st = st_;
    if (!st || st->abort_requested.exchange(true)) return;
    boost::asio::post(st->strand, [st] {
      if (!st->done_on_strand) st->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    return st_ && st_->finished.load(std::memory_order_acquire);
  }

 private:
  std::shared_ptr<detail::JoinState<T>> st_;
};

// Starts `task` on a new strand of `ex` and returns its handle.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  auto st = std::make_shared<detail::JoinState<T>>(detail::task_strand(ex));
  boost::asio::co_spawn(st->strand, detail::run_joined<T>(st, std::move(task)),
                        boost::asio::bind_cancellation_slot(
                            st->signal.slot(), [st](std::exception_ptr e) {
                              // Runs on the strand: from here on no cancellation is emitted.
                              st->done_on_strand = true;
                              if (e) st->set(detail::task_error(e));
                            }));
  return JoinHandle<T>(std::move(st));
}

// Starts `task` on a new strand of `ex` with nobody to join it. An exception that escapes it
// (other than cancellation) is logged.
template <class T>
void spawn_detached(const Executor& ex, Task<T> task) {
  boost::asio::co_spawn(detail::task_strand(ex), detail::run_detached<T>(std::move(task)),
                        [](std::exception_ptr) {});
}

}  // namespace corvane
