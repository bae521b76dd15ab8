// Time: sleeping, running a task under a time limit, and periodic ticks.
//
// All waits here honour cancellation: a cancelled sleep or tick throws operation_aborted at once.
// Durations come from the caller; subsystems take them from their Timeouts object so that tests
// can shorten them.
//
// timeout()/deadline() run the inner task as a branch of select_biased against a timer. On
// expiry the inner task is cancelled and awaited until it has unwound, then the result is
// Error::plain("deadline has elapsed"). The inner task is listed first: when it and the timer are
// ready together, the task's value wins. The result type is AsResult<T> (a task that already
// returns a Result keeps its own type; its errors and the time-out share it).
#pragma once

#include <chrono>

#include "core/select.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane {

inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";
inline constexpr ErrorReason kDeadlineReason{"deadline_elapsed"};

Task<void> sleep(Duration d);
Task<void> sleep_until(TimePoint when);

// Like sleep()/sleep_until(), but a cancellation ends the wait without an exception: true when
// the time came, false when the wait was cancelled. For the timers that are cancelled on the
// normal road (a request's or a permission's deadline, the losing timer of deadline()), where
// unwinding every frame on each answer costs more than the work around it. A cancellation that
// is already pending when the wait starts still throws, as every wait here does.
Task<bool> sleep_unless_cancelled(Duration d);
Task<bool> sleep_until_unless_cancelled(TimePoint when);

namespace detail {

template <class T>
AsResult<T> lift(SelectValue<T>&& v) {
  if constexpr (std::is_void_v<T>) {
    return Status{};
  } else {
    return AsResult<T>(std::move(v));
  }
}

}  // namespace detail

template <class T>
Task<AsResult<T>> deadline(TimePoint when, Task<T> task) {
  // The timer loses on every call that finishes in time: it ends quietly then. When it ends
  // first without having fired, the caller itself was cancelled.
  auto r = co_await select_biased(std::move(task), sleep_until_unless_cancelled(when));
  if (r.index() == 1) {
    if (!std::get<1>(r)) detail::throw_aborted();
    co_return Error::plain(kDeadlineElapsed, kDeadlineReason);
  }
  co_return detail::lift<T>(std::get<0>(std::move(r)));
}

template <class T>
Task<AsResult<T>> timeout(Duration d, Task<T> task) {
  return deadline(SteadyClock::now() + d, std::move(task));
}

// What an Interval does when ticks were missed (the consumer was busy past one or more ticks).
enum class MissedTickPolicy {
  Burst,  // every missed tick fires, back to back, until the schedule is caught up
  Skip,   // one late tick fires at once; the missed ones are dropped and the schedule resumes
          // on the next multiple of the period counted from the start
};

// Ticks every `period`, the first one period after construction (or after reset()). One task
// at a time calls tick(). A cancelled tick() leaves the schedule unchanged.
class Interval {
 public:
  explicit Interval(Duration period, MissedTickPolicy policy = MissedTickPolicy::Burst);

  // Waits for the next tick and returns the instant it was scheduled for.
  Task<TimePoint> tick();
  // Restarts the schedule: the next tick is one period from now.
  void reset();

  Duration period() const { return period_; }
  MissedTickPolicy policy() const { return policy_; }

 private:
  Duration period_;
  MissedTickPolicy policy_;
  TimePoint next_;
};

}  // namespace corvane
