#include "services/extensions/runtime_work.h"

#include <chrono>
#include <string>

namespace corvane::services::extensions {
namespace {

const Clock* real_clock() {
  static const RealClock clock;
  return &clock;
}

}  // namespace

RuntimeWork::RuntimeWork(const Clock* clock)
    : clock_(clock ? clock : real_clock()), started_(clock_->steady_now()) {}

Error RuntimeWork::cancelled_error() { return Error::bare(std::string(kWorkCancelled)); }

void RuntimeWork::mark_progress() {
  auto elapsed = clock_->steady_now() - started_;
  if (elapsed < Duration::zero()) elapsed = Duration::zero();
  last_progress_ms_.store(static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                          std::memory_order_relaxed);
}

}  // namespace corvane::services::extensions
