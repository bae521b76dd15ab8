/*
 * Suspends coroutines on steady timers and keeps a periodic schedule. The relative sleeps turn
 * their duration into a due time when called and pass it to the absolute ones.
 */
#include "core/timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

Task<void> sleep_until(TimePoint when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep(Duration d) { return sleep_until(SteadyClock::now() + d); }

Task<bool> sleep_until_unless_cancelled(TimePoint when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  // as_tuple delivers a cancelled wait as an error code instead of an exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Task<bool> sleep_unless_cancelled(Duration d) {
  return sleep_until_unless_cancelled(SteadyClock::now() + d);
}

Interval::Interval(Duration period, MissedTickPolicy policy)
    : period_(period <= Duration::zero() ? Duration(1) : period),
      policy_(policy),
      next_(SteadyClock::now() + period_) {}

void Interval::reset() { next_ = SteadyClock::now() + period_; }

Task<TimePoint> Interval::tick() {
  const TimePoint due = next_;
  co_await sleep_until(due);
  const TimePoint now = SteadyClock::now();
  // Counted from the due time, not from now, so lateness does not accumulate. Skip example: period
  // 10, due 10, now 35 gives 20, then 20 + (15 / 10 + 1) * 10 = 40.
  next_ = due + period_;
  if (policy_ == MissedTickPolicy::Skip && next_ <= now) {
    // Jump to the first slot of the original grid that is still ahead.
    next_ += ((now - next_) / period_ + 1) * period_;
  }
  co_return due;
}

}  // namespace corvane
