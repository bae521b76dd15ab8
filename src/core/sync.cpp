/*
 * Implements the waiting side of four task primitives on one pattern. Each keeps its state behind
 * a short-held std::mutex in a shared State; a task that cannot go on queues a Waiter there,
 * registers a cancel handler and suspends with the mutex released. Whoever takes the waiter off
 * the list completes it, so a grant and a cancellation cannot both do so. The granting side
 * updates the state before it wakes the task, which then only wraps the grant in a guard and
 * checks for cancellation, so that the guard's destructor gives back a grant that came too late.
 */
#include "core/sync.h"

namespace corvane {

using boost::asio::error::operation_aborted;
using detail::Waiter;
using detail::WaiterPtr;
using detail::WaitList;

// ---- Notify ---------------------------------------------------------------------------------

namespace {
// Stored in Waiter::kind so that a task cancelled after its wake-up knows whether it owes that
// wake-up to somebody else.
constexpr int kWokenByOne = 1;
constexpr int kWokenByAll = 2;
}  // namespace

struct Notify::State {
  std::mutex mu;
  bool permit = false;
  WaitList waiters;

  void notify_one() {
    std::lock_guard lk(mu);
    if (WaiterPtr w = waiters.pop_front()) {
      w->kind = kWokenByOne;
      w->complete();
    } else {
      permit = true;
    }
  }
};

Notify::Notify() : s_(std::make_shared<State>()) {}

void Notify::notify_one() { s_->notify_one(); }

// The lock is held for the whole loop, so a task that calls notified() meanwhile is not woken by
// this call.
void Notify::notify_waiters() {
  std::lock_guard lk(s_->mu);
  while (WaiterPtr w = s_->waiters.pop_front()) {
    w->kind = kWokenByAll;
    w->complete();
  }
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lk(s_->mu);
  return s_->waiters.size();
}

Task<void> Notify::notified() { return wait_on(s_); }

// Takes the State by value, so the suspended coroutine holds its own reference to it and does not
// use the Notify object.
Task<void> Notify::wait_on(std::shared_ptr<State> s) {
  co_await detail::check_cancelled();
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(s->mu);
    if (s->permit) {
      s->permit = false;
      co_return;
    }
    s->waiters.push(w);
  }
  // If a notifier has already popped the waiter, remove() finds nothing and the handler leaves the
  // wake-up alone; the check after the wait deals with that case.
  w->on_cancel([s, wp = w.get()] {
    std::lock_guard lk(s->mu);
    if (s->waiters.remove(wp)) wp->complete(operation_aborted);
  });
  co_await w->wait();
  bool pass_on = false;
  try {
    co_await detail::check_cancelled();
  } catch (...) {
    {
      std::lock_guard lk(s->mu);
      // Only noted here and acted on after the block, since State::notify_one() locks mu itself
      // and a std::mutex cannot be locked twice by one thread. A wake-up from notify_waiters() is
      // not passed on, as the other waiters got their own.
      pass_on = w->kind == kWokenByOne;
    }
    // The wake-up was meant for someone: hand it to the next waiter or store it.
    if (pass_on) s->notify_one();
    throw;
  }
}

// ---- AsyncMutex -----------------------------------------------------------------------------

struct AsyncMutex::State {
  std::mutex mu;
  bool locked = false;
  WaitList waiters;
};

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // Gives back the lock this guard already holds before taking over the other one; otherwise
    // that lock would stay held for good.
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

// Clearing m_ first makes a second call, or the destructor after an explicit unlock, do nothing.
// The hook has to run before release(), which may hand the lock to the next task at once.
void AsyncMutex::Guard::unlock() {
  AsyncMutex* m = std::exchange(m_, nullptr);
  if (!m) return;
  if (m->before_release_) m->before_release_();
  m->release();
}

void AsyncMutex::release() {
  std::lock_guard lk(s_->mu);
  // Ownership passes straight to the oldest waiter; the mutex never looks free in between, so
  // nobody can overtake it.
  if (WaiterPtr w = s_->waiters.pop_front()) {
    w->complete();
  } else {
    s_->locked = false;
  }
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto s = s_;
  co_await detail::check_cancelled();
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(s->mu);
    // No look at the queue is needed: release() clears locked only when nobody waits, so an
    // unlocked mutex has no waiters to overtake.
    if (!s->locked) {
      s->locked = true;
      co_return Guard(this);
    }
    s->waiters.push(w);
  }
  w->on_cancel([s, wp = w.get()] {
    std::lock_guard lk(s->mu);
    if (s->waiters.remove(wp)) wp->complete(operation_aborted);
  });
  co_await w->wait();
  Guard g(this);  // handed over by release(); dropped again if we were cancelled meanwhile
  co_await detail::check_cancelled();
  co_return std::move(g);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(s_->mu);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lk(s_->mu);
  return s_->waiters.size();
}

// ---- AsyncRwLock ----------------------------------------------------------------------------

namespace {
constexpr int kRead = 0;
constexpr int kWrite = 1;
}  // namespace

struct AsyncRwLock::State {
  std::mutex mu;
  // Counts readers from the moment they are admitted, including those woken by grant() that have
  // not resumed yet. It is 0 whenever writer is true.
  std::size_t readers = 0;
  bool writer = false;
  WaitList waiters;

  // Admits from the head of the queue: one writer when the lock is free, or every reader up to
  // the next queued writer while no writer holds it.
  void grant() {
    // With the lock free and reader, reader, writer, reader queued, the first two are admitted,
    // then the writer stops the loop because readers is 2. The last reader stays behind it.
    while (!waiters.empty()) {
      Waiter& f = waiters.front();
      if (f.kind == kWrite) {
        if (writer || readers > 0) return;
        writer = true;
        waiters.pop_front()->complete();
        return;
      }
      if (writer) return;
      ++readers;
      waiters.pop_front()->complete();
    }
  }

  // Called with mu held by read() or write(), which await the returned task only after releasing
  // it.
  Task<void> park(int kind) {
    auto w = std::make_shared<Waiter>();
    w->kind = kind;
    waiters.push(w);
    w->on_cancel([this, wp = w.get()] {
      std::lock_guard lk(mu);
      if (waiters.remove(wp)) {
        wp->complete(operation_aborted);
        grant();  // a writer leaving the head may let readers in
      }
    });
    return w->wait();
  }
};

AsyncRwLock::AsyncRwLock() : s_(std::make_shared<State>()) {}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}
void AsyncRwLock::ReadGuard::unlock() {
  if (AsyncRwLock* l = std::exchange(l_, nullptr)) l->release_read();
}
AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}
void AsyncRwLock::WriteGuard::unlock() {
  if (AsyncRwLock* l = std::exchange(l_, nullptr)) l->release_write();
}

// Calls grant() after every reader, but a writer at the head gets in only once the last reader has
// left.
void AsyncRwLock::release_read() {
  std::lock_guard lk(s_->mu);
  --s_->readers;
  s_->grant();
}

void AsyncRwLock::release_write() {
  std::lock_guard lk(s_->mu);
  s_->writer = false;
  s_->grant();
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto s = s_;
  co_await detail::check_cancelled();
  // Declared outside the locked block so that the co_await happens with mu released: the coroutine
  // may resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
  Task<void> wait;
  {
    std::lock_guard lk(s->mu);
    // A free lock is not enough: entering past a non-empty queue would let new readers overtake a
    // waiting writer.
    if (!s->writer && s->waiters.empty()) {
      ++s->readers;
      co_return ReadGuard(this);
    }
    wait = s->park(kRead);
  }
  co_await std::move(wait);
  // grant() has already counted this reader, so readers must not be raised again here.
  ReadGuard g(this);
  co_await detail::check_cancelled();
  co_return std::move(g);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto s = s_;
  co_await detail::check_cancelled();
  Task<void> wait;
  {
    std::lock_guard lk(s->mu);
    if (!s->writer && s->readers == 0 && s->waiters.empty()) {
      s->writer = true;
      co_return WriteGuard(this);
    }
    wait = s->park(kWrite);
  }
  co_await std::move(wait);
  WriteGuard g(this);
  co_await detail::check_cancelled();
  co_return std::move(g);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lk(s_->mu);
  if (s_->writer || !s_->waiters.empty()) return std::nullopt;
  ++s_->readers;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lk(s_->mu);
  if (s_->writer || s_->readers > 0 || !s_->waiters.empty()) return std::nullopt;
  s_->writer = true;
  return WriteGuard(this);
}

// ---- Semaphore ------------------------------------------------------------------------------

struct Semaphore::State {
  explicit State(std::size_t n) : permits(n) {}
  std::mutex mu;
  std::size_t permits;
  bool closed = false;
  WaitList waiters;

  // Stops at the first request that does not fit. With 3 permits and requests for 2, 2 and 1, the
  // first leaves 1 permit, the second blocks, and the third waits although it would fit.
  void grant() {
    while (!waiters.empty() && permits >= waiters.front().count) {
      WaiterPtr w = waiters.pop_front();
      permits -= w->count;
      w->granted = true;
      w->complete();
    }
  }
};

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>(permits)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::exchange(o.sem_, nullptr);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (Semaphore* s = std::exchange(sem_, nullptr)) s->add_permits(std::exchange(count_, 0));
}

// A closed semaphore is reported as an error result, a cancellation as an exception. A request for
// more permits than exist waits until add_permits() has raised the count far enough.
Task<Result<Semaphore::Permit>> Semaphore::acquire(std::size_t k) {
  auto s = s_;
  co_await detail::check_cancelled();
  auto w = std::make_shared<Waiter>();
  w->count = k;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) co_return Error::plain(kSemaphoreClosed);
    if (s->waiters.empty() && s->permits >= k) {
      s->permits -= k;
      co_return Permit(this, k);
    }
    s->waiters.push(w);
  }
  w->on_cancel([s, wp = w.get()] {
    std::lock_guard lk(s->mu);
    if (s->waiters.remove(wp)) {
      wp->complete(operation_aborted);
      s->grant();  // a large request leaving the head may unblock smaller ones
    }
  });
  co_await w->wait();
  {
    std::lock_guard lk(s->mu);
    // Both grant() and close() complete a waiter, and only granted tells them apart. Permits
    // granted just before a close are still handed out.
    if (!w->granted) co_return Error::plain(kSemaphoreClosed);
  }
  Permit p(this, k);  // returned to the semaphore if we were cancelled meanwhile
  co_await detail::check_cancelled();
  co_return std::move(p);
}

Result<Semaphore::Permit> Semaphore::try_acquire(std::size_t k) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return Error::plain(kSemaphoreClosed);
  if (!s_->waiters.empty() || s_->permits < k) return Error::plain(kNoPermits);
  s_->permits -= k;
  return Permit(this, k);
}

// Serves returned permits and new ones alike, so the count may rise above the number given to the
// constructor.
void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lk(s_->mu);
  s_->permits += n;
  s_->grant();
}

// A snapshot that may be outdated on return. Free permits do not promise success either: with 1
// free and a request for 2 at the head, try_acquire(1) still fails.
std::size_t Semaphore::available() const {
  std::lock_guard lk(s_->mu);
  return s_->permits;
}

// Setting closed and emptying the queue under one lock leaves no gap in which acquire() could
// queue a waiter that nobody would wake.
void Semaphore::close() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  s_->waiters.complete_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lk(s_->mu);
  return s_->waiters.size();
}

}  // namespace corvane
