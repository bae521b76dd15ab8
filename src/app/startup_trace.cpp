/*
 * Logs at debug level how long each start-up step took, measured on the steady clock from the
 * previous step call and from construction.
 */
#include "app/startup_trace.h"

#include "core/logging.h"

namespace corvane::app {
namespace {

double ms_between(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// The level is read once, here; turning debug logging on later leaves this trace silent.
StartupTrace::StartupTrace()
    : enabled_(log_target(kShellTarget)->should_log(spdlog::level::debug)),
      begun_(std::chrono::steady_clock::now()),
      last_(begun_) {}

void StartupTrace::step(std::string_view name) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  log_target(kShellTarget)
      ->debug("Start-up step={} took_ms={:.2f} at_ms={:.2f}", name, ms_between(last_, now),
              ms_between(begun_, now));
  last_ = now;
}

}  // namespace corvane::app
