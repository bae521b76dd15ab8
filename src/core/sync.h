// Synchronisation between tasks: Notify, AsyncMutex, AsyncRwLock, Semaphore, OnceCell and the
// once-only SharedFuture.
//
// Common promises
// - Thread-safe; waiting never blocks a thread. Guards are RAII and may be released on any
//   thread; none of them may be held across a wait on the same primitive by the same task.
// - Fairness: waiters are served in arrival order (FIFO), which no later caller can overtake.
// - Cancellation: a cancelled wait throws operation_aborted and takes nothing with it. If the
//   grant raced the cancellation, the grant passes on: a lock or permits go to the next waiter,
//   a notify_one wakes the next waiter or is stored again. So every wait here is safe in select.
// - Lifetime: the primitive must outlive its guards and waiting tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/task.h"
#include "core/waiter.h"

namespace corvane {

// Wake-ups without data. notify_one() wakes the task that has waited longest; when nobody
// waits it stores one permit, which the next notified() consumes at once (further notify_one
// calls while a permit is stored add nothing). notify_waiters() wakes every task waiting at that
// moment and stores nothing.
class Notify {
 public:
  Notify();
  void notify_one();
  void notify_waiters();
  Task<void> notified();
  std::size_t waiter_count() const;

 private:
  struct State;
  static Task<void> wait_on(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Mutual exclusion for tasks, granted in request order. The guard unlocks when destroyed.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  std::size_t waiter_count() const;
  // Runs on every unlock while the lock is still held, so what the holder changed can be told
  // before the next holder changes it again. Set before the mutex is shared; it must not wait.
  void set_before_release(std::function<void()> hook) { before_release_ = std::move(hook); }

 private:
  struct State;
  void release();
  std::shared_ptr<State> s_;
  std::function<void()> before_release_;
};

// Readers share, writers exclude. Requests are served in arrival order, consecutive readers
// together; a waiting writer stops newer readers from entering, so a stream of readers cannot
// starve a writer (and a writer cannot starve the readers queued before it).
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return l_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_ = nullptr;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return l_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_ = nullptr;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  struct State;
  void release_read();
  void release_write();
  std::shared_ptr<State> s_;
};

inline constexpr const char* kSemaphoreClosed = "semaphore closed";
inline constexpr const char* kNoPermits = "no permits available";

// Counting semaphore. acquire(k) waits until k permits are free; requests are served strictly
// in arrival order (a large request at the head holds back smaller ones behind it). close()
// fails every waiting and later acquire with Error::plain(kSemaphoreClosed); permits already
// held stay valid.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept
        : sem_(std::exchange(o.sem_, nullptr)), count_(std::exchange(o.count_, 0)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    // Gives the permits back now.
    void release();
    // Keeps the permits consumed: they never return to the semaphore.
    void forget() {
      sem_ = nullptr;
      count_ = 0;
    }
    std::size_t count() const { return count_; }

   private:
    friend class Semaphore;
    Permit(Semaphore* s, std::size_t n) : sem_(s), count_(n) {}
    Semaphore* sem_ = nullptr;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<Result<Permit>> acquire(std::size_t k = 1);
  // Error::plain(kNoPermits) when the permits are not free now (or others wait first).
  Result<Permit> try_acquire(std::size_t k = 1);
  void add_permits(std::size_t n);
  std::size_t available() const;
  void close();
  bool is_closed() const;
  std::size_t waiter_count() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A value set once, asynchronously. get_or_init(init) returns the value, running `init` (a
// callable returning Task<Result<T>> or Task<T>) when the cell is empty; concurrent callers wait
// for that one attempt. An attempt that fails leaves the cell empty and returns its error to its
// own caller only; the next waiting caller then makes its own attempt. A cancelled initializer
// counts as failed. get() never waits.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or nullptr while the cell is empty.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Sets the value if the cell is empty; false if it already had one.
  bool set(T value) {
    std::lock_guard lk(set_mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  template <class F>
  Task<Result<const T*>> get_or_init(F init) {
    if (const T* v = get()) co_return v;
    auto guard = co_await attempt_.lock();
    if (const T* v = get()) co_return v;
    auto r = co_await init();
    if constexpr (detail::is_result_v<decltype(r)>) {
      if (!r.ok()) co_return std::move(r).error();
      set(std::move(r).value());
    } else {
      set(std::move(r));
    }
    co_return get();
  }

 private:
  AsyncMutex attempt_;  // one initializer at a time, in arrival order
  std::mutex set_mu_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

// ---- once-only shared results --------------------------------------------------------------

inline constexpr const char* kPromiseDropped = "promise dropped without a value";

namespace detail {

template <class T>
struct SharedState {
  std::mutex mu;
  std::optional<AsResult<T>> result;
  WaitList waiters;

  bool set(AsResult<T> r) {
    std::lock_guard lk(mu);
    if (result) return false;
    result.emplace(std::move(r));
    waiters.complete_all();
    return true;
  }
};

template <class T>
Task<AsResult<T>> wait_shared(std::shared_ptr<SharedState<T>> s) {
  if (!s) co_return Error::plain(kPromiseDropped);
  for (;;) {
    co_await check_cancelled();
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lk(s->mu);
      if (s->result) co_return *s->result;
      s->waiters.push(w);
    }
    w->on_cancel([s, wp = w.get()] {
      std::lock_guard lk(s->mu);
      if (s->waiters.remove(wp)) wp->complete(boost::asio::error::operation_aborted);
    });
    co_await w->wait();
  }
}

}  // namespace detail

// A result produced once and awaited by any number of tasks, each getting its own copy (T must
// be copyable). Typical use: "dispose once, everyone waits for the same completion". Copies of
// a SharedFuture refer to the same result.
template <class T>
class SharedFuture {
 public:
  SharedFuture() = default;
  explicit SharedFuture(std::shared_ptr<detail::SharedState<T>> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }
  bool is_ready() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->result.has_value();
  }

  // Waits for the result. Cancelling one waiter affects nobody else.
  Task<AsResult<T>> wait() const { return detail::wait_shared<T>(s_); }

 private:
  std::shared_ptr<detail::SharedState<T>> s_;
};

// The producing side. Move-only; dropping it without a value completes the future with
// Error::plain(kPromiseDropped).
template <class T>
class SharedPromise {
 public:
  SharedPromise() : s_(std::make_shared<detail::SharedState<T>>()) {}
  SharedPromise(SharedPromise&&) noexcept = default;
  SharedPromise& operator=(SharedPromise&& o) noexcept {
    if (this != &o) {
      abandon();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~SharedPromise() { abandon(); }

  SharedFuture<T> future() const { return SharedFuture<T>(s_); }
  // First call wins; false afterwards.
  bool set(AsResult<T> r) { return s_ && s_->set(std::move(r)); }

 private:
  void abandon() {
    if (s_) s_->set(Error::plain(kPromiseDropped));
  }
  std::shared_ptr<detail::SharedState<T>> s_;
};

namespace detail {

template <class T>
Task<void> fill_shared(std::shared_ptr<SharedState<T>> s, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      s->set(Status{});
    } else {
      s->set(AsResult<T>(co_await std::move(task)));
    }
  } catch (...) {
    s->set(task_error(std::current_exception()));
  }
}

}  // namespace detail

// Starts `task` detached on a new strand of `ex` and shares its result. The task runs to its
// end even when every waiter gives up.
template <class T>
SharedFuture<T> share(const Executor& ex, Task<T> task) {
  auto s = std::make_shared<detail::SharedState<T>>();
  boost::asio::co_spawn(detail::task_strand(ex), detail::fill_shared<T>(s, std::move(task)),
                        [s](std::exception_ptr e) {
                          if (e) s->set(detail::task_error(e));
                        });
  return SharedFuture<T>(std::move(s));
}

}  // namespace corvane
