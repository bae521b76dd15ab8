// Plumbing shared by the asynchronous primitives (channels, locks, notify, the blocking pool):
// a parked task, the queue of parked tasks, a one-time result handed from a thread to a task,
// and a move-only closure. Nothing here is meant for direct use outside src/core.
//
// How a primitive waits: under its own lock it checks its condition; if it cannot proceed it
// queues a Waiter, releases the lock and awaits Waiter::wait(). A waker pops the Waiter under the
// owner's lock and calls complete(), the channels once that lock is released (Wakeups). The
// completion is posted to the waiting task's own executor, never run inline, so no user code
// runs under a primitive's lock. Waking after the lock matters while the executor shuts down: it
// then drops the posted wake-up on the spot, and with it the parked task's frames, whose
// destructors (a channel's other end) may take the very lock the waker holds.
//
// Cancellation: wait() honours the awaiting task's cancellation slot. When cancellation arrives
// while the Waiter is still queued, the owner's hook unlinks it and completes it with
// operation_aborted (the task resumes by throwing). When it arrives after a waker already popped
// the Waiter, the wake stands; the primitive then checks the task's cancellation state on
// resumption (check_cancelled) and undoes what the wake granted, so nothing is lost: a message
// stays queued, a lock or permit passes on to the next waiter.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace corvane::detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
inline constexpr bool is_result_v = IsResult<std::decay_t<T>>::value;

// The exception that unwinds a cancelled task (the one exception allowed across co_await).
[[noreturn]] void throw_aborted();
// True when `e` holds that exception.
bool is_aborted(const std::exception_ptr& e);
// The text of a caught exception: what() for std::exception, a fixed text otherwise.
std::string describe(const std::exception_ptr& e);

// Throws operation_aborted when the awaiting task has been cancelled (terminal, partial or
// total), even if the task switched off Asio's own throw-on-cancel.
boost::asio::awaitable<void> check_cancelled();

// A parked task. Always owned through shared_ptr (the queue, the cancellation handler and the
// waiting task each hold one).
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Called when the waiting task is cancelled. The owner takes its lock, and if the Waiter is
  // still queued removes it and calls complete(operation_aborted); if it was already popped it
  // does nothing. Runs inside the cancellation emission, on the waiting task's executor.
  using CancelHook = std::function<void()>;

  // Sets the hook; call before wait(). A separate call on purpose: GCC 12 destroys a capturing
  // lambda twice when it is created in the same full-expression as a co_await, so callers must
  // never write `co_await w->wait([...] {...})`. The same holds for any code in this project.
  void on_cancel(CancelHook hook) { hook_ = std::move(hook); }

  // Suspends until complete() runs; throws system_error(operation_aborted) when completed with
  // that code. complete() may run before wait() is awaited: then wait() returns at once.
  boost::asio::awaitable<void> wait();

  // Wakes the waiting task (posted to its executor). Thread-safe; only the first call counts.
  void complete(boost::system::error_code ec = {});
  // Like complete(), but dispatched: when the calling thread may run the waiting task's
  // executor right now (an io thread, the task's strand idle), the task resumes on this stack
  // before the call returns, with no hand-over to another thread. Only for a waker that holds
  // no lock and whose own state stays valid while the task runs (and possibly frees whatever
  // the task owned); everything else uses complete().
  void complete_here(boost::system::error_code ec = {});

  // Scratch space for the owner, guarded by the owner's lock: what the waiter asks for and what
  // the waker granted it.
  int kind = 0;
  std::size_t count = 0;
  bool granted = false;

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  void park(Handler handler, boost::asio::any_io_executor ex);
  void cancelled();
  void deliver(Handler handler, const boost::asio::any_io_executor& ex, boost::system::error_code ec,
               bool here = false);
  void finish(boost::system::error_code ec, bool here);

  std::mutex mu_;
  bool done_ = false;
  boost::system::error_code ec_;
  Handler handler_;
  boost::asio::any_io_executor ex_;  // the waiting task's executor, where completion is posted
  CancelHook hook_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// FIFO of parked tasks. Not synchronised: always used under the owner's lock.
class WaitList {
 public:
  void push(WaiterPtr w) { q_.push_back(std::move(w)); }
  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  Waiter& front() { return *q_.front(); }
  WaiterPtr pop_front() {
    if (q_.empty()) return nullptr;
    WaiterPtr w = std::move(q_.front());
    q_.pop_front();
    return w;
  }
  // Removes `w` if it is still queued; true when it was.
  bool remove(const Waiter* w) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->get() == w) {
        q_.erase(it);
        return true;
      }
    }
    return false;
  }
  // Completes every queued waiter with `ec` and empties the list (under the owner's lock; see
  // Wakeups for waking after it).
  void complete_all(boost::system::error_code ec = {}) {
    std::deque<WaiterPtr> all;
    all.swap(q_);
    for (auto& w : all) w->complete(ec);
  }

 private:
  std::deque<WaiterPtr> q_;
};

// Waiters taken out under an owner's lock and woken when this goes out of scope. Declare it
// before the lock's guard, so that it is destroyed (and wakes) after the lock is released.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    if (first_) first_->complete();
    for (auto& w : more_) w->complete();
  }
  void add(WaiterPtr w) {
    if (!w) return;
    if (!first_) {
      first_ = std::move(w);
    } else {
      more_.push_back(std::move(w));
    }
  }
  // Takes every waiter queued in `list`, which is left empty.
  void take_all(WaitList& list) {
    while (WaiterPtr w = list.pop_front()) add(std::move(w));
  }

 private:
  WaiterPtr first_;  // the common case: one waiter, no allocation
  std::vector<WaiterPtr> more_;
};

// A move-only `void()` closure (std::function needs copyable targets; closures handed to the
// pools own move-only inputs).
class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueFunction>)
  UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT(implicit)
  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// One result produced on another thread (a pool thread, the serial thread) and awaited by one
// task. The producer owns its closure; the task may stop waiting at any time, in which case the
// result is dropped when the last owner lets go.
//
// A closure that throws: when R is a Result<...>, the exception becomes Error::plain(what);
// otherwise it is rethrown into the awaiting task.
template <class R>
class Completion : public std::enable_shared_from_this<Completion<R>> {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

 public:
  template <class F>
  void run(F& f) noexcept {
    std::optional<Stored> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value.emplace();
      } else {
        value.emplace(f());
      }
    } catch (...) {
      if constexpr (is_result_v<R>) {
        value.emplace(Error::plain(describe(std::current_exception())));
      } else {
        error = std::current_exception();
      }
    }
    WaiterPtr w;
    {
      std::lock_guard lk(mu_);
      value_ = std::move(value);
      error_ = error;
      done_ = true;
      w = std::move(waiter_);
    }
    if (w) w->complete();
  }

  // Waits for the result. Cancellation stops the wait at once (the producer keeps running).
  boost::asio::awaitable<R> take() {
    auto self = this->shared_from_this();
    co_await check_cancelled();
    auto w = std::make_shared<Waiter>();
    bool wait = false;
    {
      std::lock_guard lk(mu_);
      if (!done_) {
        waiter_ = w;
        wait = true;
      }
    }
    if (wait) {
      w->on_cancel([self, wp = w.get()] {
        WaiterPtr mine;
        {
          std::lock_guard lk(self->mu_);
          if (self->waiter_.get() == wp) mine = std::move(self->waiter_);
        }
        if (mine) mine->complete(boost::asio::error::operation_aborted);
      });
      co_await w->wait();
    }
    std::lock_guard lk(mu_);
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value_);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::optional<Stored> value_;
  std::exception_ptr error_;
  WaiterPtr waiter_;
};

// The awaiting half of a closure handed to a thread or pool: `post` hands the type-erased job
// over when the task first runs (the task stays lazy). One coroutine per result type and owner
// rather than one per closure type. A refused job (after shutdown) is `refused` as the error of a
// Result, operation_aborted otherwise.
template <class R, class Owner>
boost::asio::awaitable<R> run_posted(Owner* owner, bool (Owner::*post)(UniqueFunction),
                                     std::shared_ptr<Completion<R>> done, UniqueFunction job,
                                     const char* refused) {
  if (!(owner->*post)(std::move(job))) {
    if constexpr (is_result_v<R>) {
      co_return R(Error::plain(refused));
    } else {
      throw_aborted();
    }
  }
  co_return co_await done->take();
}

// Runs f() by `post` of `owner` and lets the calling task wait for its result.
template <class Owner, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(Owner* owner,
                                                        bool (Owner::*post)(UniqueFunction), F f,
                                                        const char* refused) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<Completion<R>>();
  UniqueFunction job([done, f = std::move(f)]() mutable { done->run(f); });
  return run_posted<R>(owner, post, std::move(done), std::move(job), refused);
}

}  // namespace corvane::detail
