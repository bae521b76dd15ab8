// Channels between tasks (and threads).
//
//   make_channel<T>(capacity)   bounded MPSC: send() waits while the buffer is full
//   make_unbounded_channel<T>() unbounded MPSC: send() never waits, callable from any thread
//   make_oneshot<T>()           one value, once; the sender sees a dropped receiver
//   make_watch<T>(initial)      the latest value with a version; receivers see only the newest
//
// Common promises
// - Thread-safe: every handle may be used from any thread; each handle object itself is used by
//   one task at a time. Senders are copyable (many producers), a channel Receiver is not (one
//   consumer); watch receivers are copyable (each copy tracks what it has seen).
// - Order: messages of one sender arrive in the order sent; senders waiting on a full bounded
//   channel are served first come, first served, and try_send does not overtake them.
// - Cancellation: a cancelled recv() throws operation_aborted and loses nothing (a message it
//   did not return stays queued), which makes recv() safe inside select. A cancelled send()
//   does not enqueue its value (the value is dropped with the send).
// - Closing: the channel closes when its Receiver is dropped or calls close(); sends then fail
//   with SendOutcome::Closed and hand the value back. After close() the receiver still drains
//   what is buffered. When every Sender is gone, recv() returns what is buffered, then nullopt.
// - Any handle may be dropped while the io_context shuts down, with the other end's task parked
//   in a wait: every wake-up happens after the channel's lock is released (detail::Wakeups), as
//   the shut-down executor destroys that task, handles included, inside the wake-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/task.h"
#include "core/waiter.h"

namespace corvane {

enum class SendOutcome { Ok, Full, Closed };

inline constexpr const char* kChannelClosed = "channel closed";
inline constexpr const char* kChannelFull = "channel full";

// The outcome of a send. A value that was not delivered comes back in `rejected`.
template <class T>
struct [[nodiscard]] SendResult {
  SendOutcome outcome = SendOutcome::Ok;
  std::optional<T> rejected;

  bool ok() const { return outcome == SendOutcome::Ok; }
  explicit operator bool() const { return ok(); }
  Status status() const {
    switch (outcome) {
      case SendOutcome::Ok:
        return {};
      case SendOutcome::Full:
        return Error::plain(kChannelFull);
      case SendOutcome::Closed:
        break;
    }
    return Error::plain(kChannelClosed);
  }
};

namespace detail {

template <class T>
SendResult<T> sent() {
  return {};
}
template <class T>
SendResult<T> refused(SendOutcome why, T&& value) {
  return SendResult<T>{why, std::optional<T>(std::move(value))};
}

// Shared state of a bounded or unbounded MPSC channel (capacity 0 = unbounded).
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> buf;
  const std::size_t capacity;
  std::size_t reserved = 0;  // slots granted to woken senders that have not filled them yet
  std::size_t senders = 1;
  bool closed = false;
  WaitList receivers;
  WaitList senders_waiting;

  bool has_room() const { return capacity == 0 || buf.size() + reserved < capacity; }

  // Hands free slots to waiting senders, oldest first (woken by `wake`, after the lock).
  void grant(Wakeups& wake) {
    while (!senders_waiting.empty() && has_room()) {
      WaiterPtr w = senders_waiting.pop_front();
      w->granted = true;
      ++reserved;
      wake.add(std::move(w));
    }
  }
  void push(T v, Wakeups& wake) {
    buf.push_back(std::move(v));
    wake.take_all(receivers);
  }
  // Pops the oldest message (the buffer is not empty) and lets a waiting sender in.
  std::optional<T> take(Wakeups& wake) {
    std::optional<T> v(std::move(buf.front()));
    buf.pop_front();
    grant(wake);
    return v;
  }
  SendResult<T> try_push(T&& v) {
    Wakeups wake;
    std::lock_guard lk(mu);
    if (closed) return refused(SendOutcome::Closed, std::move(v));
    if (!senders_waiting.empty() || !has_room()) return refused(SendOutcome::Full, std::move(v));
    push(std::move(v), wake);
    return sent<T>();
  }
  void add_sender() {
    std::lock_guard lk(mu);
    ++senders;
  }
  void drop_sender() {
    Wakeups wake;
    std::lock_guard lk(mu);
    if (--senders == 0) wake.take_all(receivers);
  }
  void close() {
    Wakeups wake;
    std::lock_guard lk(mu);
    closed = true;
    wake.take_all(senders_waiting);
  }
  bool is_closed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

template <class T>
Task<SendResult<T>> send_waiting(std::shared_ptr<ChannelCore<T>> c, T value) {
  if (!c) co_return refused(SendOutcome::Closed, std::move(value));
  // A pending send counts as a producer, so the receiver cannot see the end of the stream
  // before this value is in.
  struct Producer {
    std::shared_ptr<ChannelCore<T>> c;
    ~Producer() { c->drop_sender(); }
  };
  c->add_sender();
  Producer producer{c};
  co_await check_cancelled();
  auto w = std::make_shared<Waiter>();
  {
    Wakeups wake;
    std::lock_guard lk(c->mu);
    if (c->closed) co_return refused(SendOutcome::Closed, std::move(value));
    if (c->senders_waiting.empty() && c->has_room()) {
      c->push(std::move(value), wake);
      co_return sent<T>();
    }
    c->senders_waiting.push(w);
  }
  w->on_cancel([c, wp = w.get()] {
    std::lock_guard lk(c->mu);
    if (c->senders_waiting.remove(wp)) wp->complete(boost::asio::error::operation_aborted);
  });
  co_await w->wait();
  {
    std::lock_guard lk(c->mu);
    if (!w->granted) co_return refused(SendOutcome::Closed, std::move(value));
  }
  // We hold a reserved slot. Cancelled now (after the wake): give the slot to the next sender.
  struct Slot {
    std::shared_ptr<ChannelCore<T>> c;
    bool held = true;
    ~Slot() {
      if (!held) return;
      Wakeups wake;
      std::lock_guard lk(c->mu);
      --c->reserved;
      c->grant(wake);
    }
  } slot{c};
  co_await check_cancelled();
  Wakeups wake;
  std::lock_guard lk(c->mu);
  slot.held = false;
  --c->reserved;
  if (c->closed) co_return refused(SendOutcome::Closed, std::move(value));
  c->push(std::move(value), wake);
  co_return sent<T>();
}

template <class T>
Task<std::optional<T>> recv_next(std::shared_ptr<ChannelCore<T>> c) {
  if (!c) co_return std::nullopt;
  for (;;) {
    co_await check_cancelled();
    auto w = std::make_shared<Waiter>();
    {
      Wakeups wake;
      std::lock_guard lk(c->mu);
      if (!c->buf.empty()) co_return c->take(wake);
      if (c->senders == 0 || c->closed) co_return std::nullopt;
      c->receivers.push(w);
    }
    w->on_cancel([c, wp = w.get()] {
      std::lock_guard lk(c->mu);
      if (c->receivers.remove(wp)) wp->complete(boost::asio::error::operation_aborted);
    });
    co_await w->wait();
  }
}

// Copy semantics shared by both sender kinds: a copy is one more producer.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelCore<T>> c) : c_(std::move(c)) {}
  SenderBase(const SenderBase& o) : c_(o.c_) {
    if (c_) c_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : c_(std::move(o.c_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~SenderBase() {
    if (c_) c_->drop_sender();
  }

  // True once the receiver is gone or closed: every send would fail.
  bool is_closed() const { return !c_ || c_->is_closed(); }

 protected:
  std::shared_ptr<ChannelCore<T>> c_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for room, then enqueues. Outcome Ok or Closed (value handed back). The wait holds the
  // channel, not this Sender: the Sender may go away while the send is pending.
  Task<SendResult<T>> send(T value) { return detail::send_waiting<T>(this->c_, std::move(value)); }

  // Enqueues only if there is room now and nobody is waiting: Ok, Full or Closed.
  SendResult<T> try_send(T value) {
    if (!this->c_) return detail::refused(SendOutcome::Closed, std::move(value));
    return this->c_->try_push(std::move(value));
  }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Never waits; callable from any thread, including threads outside the runtime. Ok or Closed.
  SendResult<T> send(T value) {
    if (!this->c_) return detail::refused(SendOutcome::Closed, std::move(value));
    return this->c_->try_push(std::move(value));
  }
};

// The consuming end of a bounded or unbounded channel. Move-only; dropping it closes the channel
// and drops what is still buffered.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next message, or nullopt once the channel is closed or every sender is gone and the
  // buffer is empty. Cancel-safe.
  Task<std::optional<T>> recv() { return detail::recv_next<T>(c_); }

  // A message if one is buffered now.
  std::optional<T> try_recv() {
    if (!c_) return std::nullopt;
    detail::Wakeups wake;
    std::lock_guard lk(c_->mu);
    if (c_->buf.empty()) return std::nullopt;
    return c_->take(wake);
  }

  // Refuses further sends (waiting senders fail with Closed); buffered messages stay readable.
  void close() {
    if (c_) c_->close();
  }

  // True when no message can arrive any more (closed, or every sender gone); buffered messages
  // may still be waiting.
  bool is_closed() const {
    if (!c_) return true;
    std::lock_guard lk(c_->mu);
    return c_->closed || c_->senders == 0;
  }

  std::size_t size() const {
    if (!c_) return 0;
    std::lock_guard lk(c_->mu);
    return c_->buf.size();
  }

 private:
  void release() {
    if (!c_) return;
    std::deque<T> dropped;
    {
      detail::Wakeups wake;
      std::lock_guard lk(c_->mu);
      c_->closed = true;
      wake.take_all(c_->senders_waiting);
      wake.take_all(c_->receivers);
      dropped.swap(c_->buf);
    }
    c_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> c_;
};

template <class T>
struct Channel {
  Sender<T> tx;
  Receiver<T> rx;
};

template <class T>
struct UnboundedChannel {
  UnboundedSender<T> tx;
  Receiver<T> rx;
};

// A capacity of 0 is taken as 1.
template <class T>
Channel<T> make_channel(std::size_t capacity) {
  auto c = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return Channel<T>{Sender<T>(c), Receiver<T>(c)};
}

template <class T>
UnboundedChannel<T> make_unbounded_channel() {
  auto c = std::make_shared<detail::ChannelCore<T>>(0);
  return UnboundedChannel<T>{UnboundedSender<T>(c), Receiver<T>(c)};
}

// ---- one-shot ------------------------------------------------------------------------------

inline constexpr const char* kOneshotDropped = "sender dropped without sending";
inline constexpr const char* kOneshotTaken = "value already received";

namespace detail {

template <class T>
struct OneshotCore {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  WaitList receivers;

  std::optional<T> take() {
    if (!value) return std::nullopt;
    std::optional<T> v(std::move(value));
    value.reset();
    taken = true;
    return v;
  }
};

template <class T>
Task<Result<T>> oneshot_recv(std::shared_ptr<OneshotCore<T>> c) {
  if (!c) co_return Error::plain(kOneshotDropped);
  for (;;) {
    co_await check_cancelled();
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lk(c->mu);
      if (auto v = c->take()) co_return std::move(*v);
      if (c->taken) co_return Error::plain(kOneshotTaken);
      if (!c->sender_alive) co_return Error::plain(kOneshotDropped);
      c->receivers.push(w);
    }
    w->on_cancel([c, wp = w.get()] {
      std::lock_guard lk(c->mu);
      if (c->receivers.remove(wp)) wp->complete(boost::asio::error::operation_aborted);
    });
    co_await w->wait();
  }
}

}  // namespace detail

// Move-only. Sending consumes the sender's one chance; dropping it unsent tells the receiver.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> c) : c_(std::move(c)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // False when the receiver is gone or this sender already sent (the value is dropped).
  bool send(T value) {
    if (!c_) return false;
    bool delivered = false;
    {
      std::lock_guard lk(c_->mu);
      if (c_->receiver_alive) {
        c_->value.emplace(std::move(value));
        delivered = true;
      }
    }
    release();
    return delivered;
  }

  // True once the receiver has been dropped (nobody will read a value).
  bool is_closed() const {
    if (!c_) return true;
    std::lock_guard lk(c_->mu);
    return !c_->receiver_alive;
  }

 private:
  void release() {
    if (!c_) return;
    {
      detail::Wakeups wake;
      std::lock_guard lk(c_->mu);
      c_->sender_alive = false;
      wake.take_all(c_->receivers);
    }
    c_.reset();
  }
  std::shared_ptr<detail::OneshotCore<T>> c_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> c) : c_(std::move(c)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value; Error::plain(kOneshotDropped) when the sender went away without sending,
  // Error::plain(kOneshotTaken) on a second call. Cancel-safe: the value stays for a later call.
  Task<Result<T>> recv() { return detail::oneshot_recv<T>(c_); }

  // The value if it has arrived.
  std::optional<T> try_recv() {
    if (!c_) return std::nullopt;
    std::lock_guard lk(c_->mu);
    return c_->take();
  }

 private:
  void release() {
    if (!c_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(c_->mu);
      c_->receiver_alive = false;
      dropped.swap(c_->value);
    }
    c_.reset();
  }
  std::shared_ptr<detail::OneshotCore<T>> c_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> tx;
  OneshotReceiver<T> rx;
};

template <class T>
Oneshot<T> make_oneshot() {
  auto c = std::make_shared<detail::OneshotCore<T>>();
  return Oneshot<T>{OneshotSender<T>(c), OneshotReceiver<T>(c)};
}

// ---- watch ---------------------------------------------------------------------------------

// A copy of the watched value and the version it had (0 for the initial value, +1 per send).
template <class T>
struct Versioned {
  T value;
  std::uint64_t version = 0;
};

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The one writer of a watch cell. Move-only; dropping it ends every changed() wait with false.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> c) : c_(std::move(c)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and bumps the version; wakes every changed() waiter. Works with no
  // receiver too (a later subscriber sees the value).
  void send(T value) {
    if (!c_) return;
    detail::Wakeups wake;
    std::lock_guard lk(c_->mu);
    // The old value goes after the lock too: it may own anything.
    std::swap(c_->value, value);
    ++c_->version;
    wake.take_all(c_->waiters);
  }

  Versioned<T> borrow() const {
    std::lock_guard lk(c_->mu);
    return Versioned<T>{c_->value, c_->version};
  }

  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(c_->mu);
    return c_->receivers;
  }

 private:
  void release() {
    if (!c_) return;
    {
      detail::Wakeups wake;
      std::lock_guard lk(c_->mu);
      c_->sender_alive = false;
      wake.take_all(c_->waiters);
    }
    c_.reset();
  }
  std::shared_ptr<detail::WatchCore<T>> c_;
};

// Copyable; each copy tracks the last version it has seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::uint64_t seen)
      : c_(std::move(c)), seen_(seen) {
    if (c_) {
      std::lock_guard lk(c_->mu);
      ++c_->receivers;
    }
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.c_, o.seen_) {}
  WatchReceiver(WatchReceiver&& o) noexcept : c_(std::move(o.c_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(c_, o.c_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!c_) return;
    std::lock_guard lk(c_->mu);
    --c_->receivers;
  }

  // The current value; does not mark it seen.
  Versioned<T> borrow() const {
    std::lock_guard lk(c_->mu);
    return Versioned<T>{c_->value, c_->version};
  }
  // The current value, marked seen.
  Versioned<T> borrow_and_update() {
    std::lock_guard lk(c_->mu);
    seen_ = c_->version;
    return Versioned<T>{c_->value, c_->version};
  }
  bool has_changed() const {
    std::lock_guard lk(c_->mu);
    return c_->version != seen_;
  }

  // Waits until a version newer than the last seen one exists and marks it seen: true. Versions
  // sent in between are skipped (borrow() then shows the newest). False once the sender is gone
  // and nothing new is left. Cancel-safe.
  Task<bool> changed() {
    auto c = c_;
    if (!c) co_return false;
    for (;;) {
      co_await detail::check_cancelled();
      auto w = std::make_shared<detail::Waiter>();
      {
        std::lock_guard lk(c->mu);
        if (c->version != seen_) {
          seen_ = c->version;
          co_return true;
        }
        if (!c->sender_alive) co_return false;
        c->waiters.push(w);
      }
      w->on_cancel([c, wp = w.get()] {
        std::lock_guard lk(c->mu);
        if (c->waiters.remove(wp)) wp->complete(boost::asio::error::operation_aborted);
      });
      co_await w->wait();
    }
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> c_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t v;
  {
    std::lock_guard lk(c_->mu);
    v = c_->version;
  }
  return WatchReceiver<T>(c_, v);
}

template <class T>
struct Watch {
  WatchSender<T> tx;
  WatchReceiver<T> rx;
};

template <class T>
Watch<T> make_watch(T initial) {
  auto c = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return Watch<T>{WatchSender<T>(c), WatchReceiver<T>(c, 0)};
}

}  // namespace corvane
