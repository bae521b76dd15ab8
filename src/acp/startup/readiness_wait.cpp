/*
 * Waits until a connection's ready flag turns true and reports why when it does not. The flag is a
 * watch channel shared by copies of its sender. A wait that finds progress registered for its
 * context also follows the start-up phase, so time spent preparing resources is judged by lack of
 * progress and not charged to the ready timeout; without progress it is a plain deadline. A guard
 * records the start and the end of each wait, and a listener on the progress sends start-up events
 * to the event sink.
 */
#include "acp/startup/readiness_wait.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.h"
#include "core/select.h"
#include "platform/environment.h"
#include "core/timer.h"
#include "services/diagnostics/diagnostic_records.h"

namespace corvane::acp {

namespace {

// A positive whole number with an optional "+" and nothing else, within 64 bits.
std::optional<std::uint64_t> positive_number(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  // One plus sign is dropped: "+30" gives 30, while "+", "++30", " 30" and "30s" give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. At 1844674407370955161 a next digit of 5
    // still fits and yields the 64-bit maximum; a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

Duration seconds_to_duration(std::uint64_t seconds) {
  using Secs = std::chrono::duration<std::uint64_t>;
  const auto max_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  // Clamped before the conversion, because a larger count would overflow Duration.
  if (seconds >= max_seconds) return Duration::max();
  return std::chrono::duration_cast<Duration>(Secs(seconds));
}

Task<Status> flag_within(ReadyReceiver& ready, TimePoint when) {
  co_return co_await deadline(when, wait_for_ready_flag(ready));
}

}  // namespace

// ---- the ready flag ------------------------------------------------------------------------

struct ReadySender::Inner {
  explicit Inner(WatchSender<bool> s) : sender(std::move(s)) {}
  WatchSender<bool> sender;  // dropped with the last copy, which closes the flag
};

void ReadySender::set(bool ready) const {
  // A sender without shared state, such as a default-constructed one, ignores the call.
  if (inner_) inner_->sender.send(ready);
}

ReadyReceiver ReadySender::subscribe() const {
  if (!inner_) {
    // A released sender hands out a flag that is already closed, never an empty receiver.
    auto closed = make_watch<bool>(false);
    return std::move(closed.rx);
  }
  return inner_->sender.subscribe();
}

ReadyFlag make_ready_flag(bool initial) {
  auto watch = make_watch<bool>(initial);
  ReadyFlag flag;
  flag.tx.inner_ = std::make_shared<ReadySender::Inner>(std::move(watch.tx));
  flag.rx = std::move(watch.rx);
  return flag;
}

// ---- the waits -----------------------------------------------------------------------------

std::optional<Duration> parse_ready_timeout(const char* text) {
  auto seconds = positive_number(text);
  // An unset, malformed, zero or too large value gives none, which lets callers fall back to their
  // configured timeout.
  if (!seconds || *seconds > kReadyTimeoutMaxSeconds) return std::nullopt;
  return seconds_to_duration(*seconds);
}

std::optional<Duration> ready_timeout_from_env() {
  const auto text = platform::environment_value(kReadyTimeoutEnv);
  return parse_ready_timeout(text ? text->c_str() : nullptr);
}

Duration ready_timeout(const Timeouts& timeouts) {
  if (auto set = ready_timeout_from_env()) return *set;
  return timeouts.get(kReadyTimeoutName, kReadyTimeoutDefault);
}

std::string ready_timeout_text(Duration timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  // The cast drops fractions, so 1500 ms reads as 1s, and a negative duration reads as 0s.
  return fmt::format("Connection ready timeout ({}s)", seconds < 0 ? 0 : seconds);
}

ReadyWaitGuard::ReadyWaitGuard(services::DiagnosticContext context, std::string entry,
                               Duration budget)
    : context_(context),
      entry_(std::move(entry)),
      wait_id_(services::next_diagnostic_sequence()),
      started_at_(SteadyClock::now()),
      budget_ms_(whole_ms(budget)) {
  write(kWaitStarted);
}

ReadyWaitGuard::~ReadyWaitGuard() {
  // Runs without a finish when the waiting coroutine is destroyed while suspended, so an abandoned
  // wait still gets a closing record.
  if (!finished_) write(kWaitCancelled);
}

void ReadyWaitGuard::finish(std::string_view status) {
  // The first status stands; later calls write nothing.
  if (finished_) return;
  finished_ = true;
  write(status);
}

void ReadyWaitGuard::write(std::string_view status) const {
  nlohmann::json fields = nlohmann::json::object();
  fields["wait_id"] = wait_id_;
  fields["entry"] = entry_;
  fields["budget_ms"] = budget_ms_;
  fields["elapsed_ms"] = whole_ms(SteadyClock::now() - started_at_);
  fields["status"] = std::string(status);
  services::record_connection_diagnostic_unredacted(context_, "ready_wait", std::move(fields));
}

Task<Status> wait_for_ready_flag(ReadyReceiver& ready) {
  for (;;) {
    // Reading also marks the version as seen, so changed() wakes for a newer value only, and one
    // sent between this read and the wait is not lost.
    if (ready.borrow_and_update().value) co_return Status{};
    if (!co_await ready.changed()) {
      // The last version may have been the true one sent just before the senders went.
      if (ready.borrow().value) co_return Status{};
      co_return Error::plain(std::string(kConnectionClosedBeforeReady));
    }
  }
}

Task<Status> wait_for_connection_ready_alt(services::DiagnosticContext context, ReadyReceiver ready,
                                           Duration timeout, std::string entry,
                                           const Timeouts& timeouts) {
  const Duration poll = timeouts.get(kReadyPollName, kReadyPollDefault);
  ReadyWaitGuard guard(context, std::move(entry), timeout);

  // Checked before any limit, so a connection that is already ready succeeds even with a zero
  // timeout.
  if (ready.borrow_and_update().value) {
    guard.finish(kWaitReady);
    co_return Status{};
  }

  auto progress = RuntimeProgress::current(context);
  if (!progress) {
    const TimePoint now = SteadyClock::now();
    // Guards the addition below: a timeout such as Duration::max() would overflow the time point,
    // so it is waited for without a deadline.
    const bool bounded = timeout < TimePoint::max() - now;
    Status outcome;
    if (bounded) {
      outcome = co_await flag_within(ready, now + timeout);
    } else {
      outcome = co_await wait_for_ready_flag(ready);
    }
    if (outcome.ok()) {
      guard.finish(kWaitReady);
      co_return Status{};
    }
    // The deadline has its own reason; the flag's wait itself fails only when the senders are
    // gone.
    if (outcome.error().is(kDeadlineReason)) {
      guard.finish(kWaitTimeout);
      co_return Error::plain(ready_timeout_text(timeout));
    }
    guard.finish(kWaitClosedBeforeReady);
    co_return Error::plain(std::string(kConnectionClosedBeforeReady));
  }

  // Each round reads the state afresh, in a fixed order: readiness wins over a recorded failure,
  // and a failure over an exhausted budget.
  for (;;) {
    if (ready.borrow_and_update().value) {
      guard.finish(kWaitReady);
      co_return Status{};
    }
    if (auto failure = progress->failure_code()) {
      guard.finish(kWaitStartupFailed);
      co_return Error::plain(std::move(*failure));
    }
    Duration remaining;
    if (progress->phase() == Phase::Resources) {
      // In this phase only a stall ends the wait: with a window of 60 s and 45 s since the last
      // progress, 15 s remain, however long the phase has lasted.
      remaining = progress->stall_window() - progress->stalled_for();
      if (remaining <= Duration::zero()) {
        guard.finish(kWaitResourceStalled);
        co_return Error::plain(std::string(kResourcePreparationStalled));
      }
    } else {
      // Resource time is left out of the budget: with a timeout of 30 s and 12 s spent in other
      // phases, 18 s remain even after minutes of preparation.
      remaining = timeout - progress->outside_resources_elapsed();
      if (remaining <= Duration::zero()) {
        guard.finish(kWaitTimeout);
        co_return Error::plain(ready_timeout_text(timeout));
      }
    }
    // A phase change or a recorded failure does not wake the flag, so the sleep is capped at the
    // poll interval. With 18 s remaining and a poll of 100 ms, the state is read again after 100
    // ms.
    auto woke = co_await select_biased(ready.changed(), sleep(std::min(remaining, poll)));
    if (woke.index() == 0 && !std::get<0>(woke)) {
      // The flag may have turned true just before its last sender went, which still counts as
      // ready.
      if (ready.borrow().value) {
        guard.finish(kWaitReady);
        co_return Status{};
      }
      guard.finish(kWaitClosedBeforeReady);
      // The diagnostic status stays "closed", but the caller gets the recorded failure when there
      // is one, as it tells more than the closed flag.
      if (auto failure = progress->failure_code()) co_return Error::plain(std::move(*failure));
      co_return Error::plain(std::string(kConnectionClosedBeforeReady));
    }
  }
}

Task<Status> wait_for_connection_ready(ReadyReceiver ready, const Timeouts& timeouts) {
  const Duration timeout = ready_timeout(timeouts);
  const services::DiagnosticContext none;
  std::string entry(kEntryUnspecified);
  co_return co_await wait_for_connection_ready_alt(none, std::move(ready), timeout,
                                                   std::move(entry), timeouts);
}

Task<Status> await_connection_ready(services::DiagnosticContext context, ReadyReceiver ready,
                                    std::string entry, const Timeouts& timeouts) {
  const Duration timeout = ready_timeout(timeouts);
  co_return co_await wait_for_connection_ready_alt(context, std::move(ready), timeout,
                                                   std::move(entry), timeouts);
}

Task<Status> confirm_source_session_ready(ReadyReceiver ready, const Timeouts& timeouts) {
  Status outcome = co_await wait_for_connection_ready(std::move(ready), timeouts);
  if (outcome.ok()) co_return outcome;
  co_return Error::plain(std::string(kSourceNotReadyPrefix) + outcome.error().text());
}

// ---- chat://startup ------------------------------------------------------------------------

void emit_startup_event(StartupEventContext& context, const RuntimeSnapshot& snapshot) {
  if (!context.events) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["session_id"] = context.session_id;
  payload["instance_id"] = context.instance_id;
  payload["generation"] = context.generation;
  // The number before the increment is sent. Atomic addition keeps numbers distinct across
  // threads, and relaxed order suffices because the counter guards no other data.
  payload["sequence"] = context.sequence.fetch_add(1, std::memory_order_relaxed);
  payload["status"] = snapshot.to_json();
  context.events->emit(kStartupEventName, payload);
}

void install_startup_listener(RuntimeProgress& progress, EventSink* events, std::string session_id,
                              std::uint64_t instance_id, std::uint64_t generation) {
  auto context = std::make_shared<StartupEventContext>();
  context->events = events;
  context->session_id = std::move(session_id);
  context->instance_id = instance_id;
  context->generation = generation;
  // The listener shares ownership of the context, so the counter lives as long as the listener
  // does. The event sink is a plain pointer and must outlive it; a null sink turns events off.
  progress.set_listener(
      [context](const RuntimeSnapshot& snapshot) { emit_startup_event(*context, snapshot); });
}

RuntimeProgress::Ptr start_runtime_progress(std::uint64_t instance, std::uint64_t generation,
                                            const Timeouts& timeouts, EventSink* events,
                                            std::string session_id) {
  // The stall window is handed over here once; a wait that finds this progress takes the window
  // from it and not from its own Timeouts.
  auto progress = RuntimeProgress::register_for(
      instance, generation, timeouts.get(kResourceStallName, kResourceStallDefault));
  install_startup_listener(*progress, events, std::move(session_id), instance, generation);
  return progress;
}

}  // namespace corvane::acp
