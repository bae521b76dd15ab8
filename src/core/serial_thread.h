// One dedicated OS thread that runs closures one at a time, in the order they were handed over.
// It serialises work on a resource that must only ever be touched from a single thread (the
// database connection).
//
// run(f) hands f over and lets the calling task wait without blocking its thread. The closure is
// owned by value and always runs to completion: a caller that is cancelled stops waiting at
// once, the closure still runs and its result is dropped. When f throws: if f returns a
// Result<...>, the awaiting task gets Error::plain(what); otherwise the exception is rethrown
// into the awaiting task. Name the closure before awaiting (see the GCC 12 note in core/task.h).
//
// start(f) hands f over at once and gives a StartedJob to wait on later: closures run in the
// order run() and start() handed them over, so a caller may keep several under way and still
// know their order.
//
// shutdown() refuses new closures, runs the ones already queued, and joins the thread;
// idempotent, and the destructor calls it. The last owner may let go of the SerialThread from
// one of its own closures (a completion handler that held the last reference, destroyed on the
// serial thread when its executor was already shut down): the destructor cannot join its own
// thread then, so the thread is detached and finishes the queue on its own copy of the state.
// After shutdown, run() completes with Error::plain("serial thread stopped") for a Result return
// type and throws operation_aborted otherwise. A closure must not wait for another closure of
// the same SerialThread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "core/task.h"
#include "core/waiter.h"

namespace corvane {

inline constexpr const char* kSerialThreadStopped = "serial thread stopped";

// A closure handed over with SerialThread::start; take() waits for its result (once).
template <class R>
class StartedJob {
 public:
  StartedJob() = default;
  explicit StartedJob(std::shared_ptr<detail::Completion<R>> done) : done_(std::move(done)) {}

  // Cancelling the wait does not stop the closure. A job refused after shutdown completes as
  // run() does then.
  Task<R> take() {
    auto done = std::move(done_);
    if (!done) {
      if constexpr (detail::is_result_v<R>) {
        co_return R(Error::plain(kSerialThreadStopped));
      } else {
        detail::throw_aborted();
      }
    }
    co_return co_await done->take();
  }

 private:
  std::shared_ptr<detail::Completion<R>> done_;
};

class SerialThread {
 public:
  explicit SerialThread(std::string name = "corvane-serial");
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  template <class F>
  Task<std::invoke_result_t<F&>> run(F f);

  template <class F>
  StartedJob<std::invoke_result_t<F&>> start(F f);

  // Queues a closure without waiting for it; false after shutdown (the closure is dropped).
  bool post(detail::UniqueFunction fn);

  void shutdown();
  // True when called from the serial thread itself.
  bool in_this_thread() const;

 private:
  // Shared by the object and its thread, so that the thread can outlive the object.
  struct State {
    std::string name;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<detail::UniqueFunction> queue;
    bool stopping = false;
  };
  static void loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::once_flag joined_;
  std::thread thread_;
};

template <class F>
Task<std::invoke_result_t<F&>> SerialThread::run(F f) {
  return detail::run_on(this, &SerialThread::post, std::move(f), kSerialThreadStopped);
}

template <class F>
StartedJob<std::invoke_result_t<F&>> SerialThread::start(F f) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<detail::Completion<R>>();
  if (!post([done, f = std::move(f)]() mutable { done->run(f); })) return StartedJob<R>();
  return StartedJob<R>(std::move(done));
}

}  // namespace corvane
