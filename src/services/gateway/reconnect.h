// How long the gateway's connection task waits before its next attempt: an exponential
// back-off with jitter and a 30 s cap, stretched by a relay that answered 429 with Retry-After,
// and a wait that gives way at once to the application's shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane::services::gateway {

using Nanos = std::chrono::nanoseconds;

// A uniformly distributed 16-bit number; the default reads the operating system's source.
using JitterSource = std::function<std::uint16_t()>;
std::uint16_t os_jitter();

// Updates `counter` (a connection that stayed up 60 s or more starts the sequence again) and
// gives the delay: 2^(counter-1) s up to 32 s, plus up to a quarter of it, capped at 30 s;
// a longer Retry-After wins and is not capped.
Nanos next_reconnect_delay(std::uint32_t& counter, Nanos last_lifetime,
                           std::optional<Nanos> retry_after, const JitterSource& jitter = os_jitter);

// What a failed handshake tells about its answer: the HTTP status (none when no answer came)
// and its "retry-after" header.
struct HandshakeAnswer {
  std::optional<int> http_status;
  std::optional<std::string> retry_after;
};

// The Retry-After delay of a 429 answer: seconds or an HTTP date, never below 30 s; none for
// every other failure.
std::optional<Nanos> retry_after_from_response(const HandshakeAnswer& answer, SystemTime now);

// Sleeps one step; tests hand in one that moves a ManualClock.
using StepSleeper = std::function<Task<void>(Nanos)>;
Task<void> real_sleep(Nanos d);

// True once the whole delay has passed without shutdown; false as soon as the shutdown signal
// is true or its sender is gone. Waits in steps of at most 60 s; a change that leaves the
// signal false repeats the current step.
Task<bool> wait_before_reconnect(Nanos delay, WatchReceiver<bool> shutdown,
                                 StepSleeper sleeper = real_sleep);

// A delay in whole seconds, a fraction counting as one more, saturating.
std::uint64_t whole_seconds_up(Nanos d);

}  // namespace corvane::services::gateway
