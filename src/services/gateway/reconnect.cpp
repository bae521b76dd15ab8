#include "services/gateway/reconnect.h"

#include <ctime>
#include <limits>

#include "core/hash.h"
#include "core/select.h"
#include "core/text.h"
#include "core/timer.h"

namespace corvane::services::gateway {
namespace {

constexpr Nanos kCap = std::chrono::seconds(30);
constexpr Nanos kRetryAfterFloor = std::chrono::seconds(30);
constexpr Nanos kMaxStep = std::chrono::seconds(60);

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> decimal_seconds(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// The three date forms HTTP/1.1 accepts, all in GMT.
std::optional<std::time_t> http_date(std::string_view s) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  const std::string text(s);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

Nanos seconds_saturating(std::uint64_t s) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max() / 1'000'000'000);
  return s >= kMax ? Nanos::max() : Nanos(std::chrono::seconds(static_cast<std::int64_t>(s)));
}

}  // namespace

std::uint16_t os_jitter() {
  const std::string bytes = random_bytes(2);
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                    static_cast<unsigned char>(bytes[1]));
}

Nanos next_reconnect_delay(std::uint32_t& counter, Nanos last_lifetime, std::optional<Nanos> retry_after,
                           const JitterSource& jitter) {
  if (std::chrono::duration_cast<std::chrono::seconds>(last_lifetime).count() >= 60) {
    counter = 1;
  } else if (counter < std::numeric_limits<std::uint32_t>::max()) {
    ++counter;
  }
  const std::uint32_t exponent = counter == 0 ? 0 : std::min<std::uint32_t>(counter - 1, 5);
  const double base_s = static_cast<double>(1u << exponent);
  const double f = static_cast<double>(jitter() % 251) / 1000.0;
  Nanos delay = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(base_s + base_s * f));
  if (delay > kCap) delay = kCap;
  if (retry_after && *retry_after > delay) delay = *retry_after;
  return delay;
}

std::optional<Nanos> retry_after_from_response(const HandshakeAnswer& answer, SystemTime now) {
  if (answer.http_status != 429) return std::nullopt;
  if (!answer.retry_after) return kRetryAfterFloor;
  for (unsigned char c : *answer.retry_after)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return kRetryAfterFloor;
  const std::string_view value = trim_blanks(*answer.retry_after);
  if (value.empty() || value == "+" || value == "-") return kRetryAfterFloor;
  Nanos delay{0};
  if (auto seconds = decimal_seconds(value)) {
    delay = seconds_saturating(*seconds);
  } else if (auto when = http_date(value)) {
    const auto at = std::chrono::system_clock::from_time_t(*when);
    if (at > now) delay = std::chrono::duration_cast<Nanos>(at - now);
  }
  return std::max(delay, kRetryAfterFloor);
}

Task<void> real_sleep(Nanos d) { co_await sleep(std::chrono::duration_cast<Duration>(d)); }

Task<bool> wait_before_reconnect(Nanos delay, WatchReceiver<bool> shutdown, StepSleeper sleeper) {
  if (delay <= Nanos::zero()) co_return !shutdown.borrow().value;
  Nanos remaining = delay;
  for (;;) {
    if (shutdown.borrow().value) co_return false;
    const Nanos step = std::min(remaining, kMaxStep);
    auto outcome = co_await select_biased(sleeper(step), shutdown.changed());
    if (outcome.index() == 0) {
      remaining -= step;
      if (remaining <= Nanos::zero()) co_return !shutdown.borrow().value;
      continue;
    }
    const bool alive = std::get<1>(outcome);
    if (!alive || shutdown.borrow().value) co_return false;
  }
}

std::uint64_t whole_seconds_up(Nanos d) {
  if (d <= Nanos::zero()) return 0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  std::uint64_t s = static_cast<std::uint64_t>(whole.count());
  if (whole < d && s < std::numeric_limits<std::uint64_t>::max()) ++s;
  return s;
}

}  // namespace corvane::services::gateway
