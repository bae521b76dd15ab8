/*
 * Measures a blocking step's progress against the clock it was given and checks a prepared
 * runtime's folders and marker between two looks at the step's cancellation flag.
 */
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

// `started_` reads through `clock_`, so `clock_` must stay declared before it in the class.
RuntimeWork::RuntimeWork(const Clock* clock)
    : clock_(clock ? clock : real_clock()), started_(clock_->steady_now()) {}

Error RuntimeWork::cancelled_error() { return Error::bare(std::string(kWorkCancelled)); }

void RuntimeWork::mark_progress() {
  auto elapsed = clock_->steady_now() - started_;
  // A clock that steps back would give a negative count, which the unsigned cast below would turn
  // into a huge one.
  if (elapsed < Duration::zero()) elapsed = Duration::zero();
  last_progress_ms_.store(static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                          std::memory_order_relaxed);
}

Result<bool> check_prepared_runtime_available(const std::filesystem::path& first,
                                              const std::filesystem::path& second,
                                              const std::optional<std::filesystem::path>& view,
                                              RuntimeWork& work) {
  if (work.cancelled()) return RuntimeWork::cancelled_error();
  std::error_code ec;
  // The `ec` overloads answer false on a file error instead of throwing.
  bool ok = std::filesystem::is_directory(first, ec) && std::filesystem::is_directory(second, ec);
  // The marker is written last into a finished view; a link in its place is not one.
  if (ok && view) ok = std::filesystem::is_regular_file(std::filesystem::symlink_status(*view / ".ready", ec));
  work.mark_progress();
  // A cancel that arrived during the file calls wins over the answer, even a true one.
  if (work.cancelled()) return RuntimeWork::cancelled_error();
  return ok;
}

}  // namespace corvane::services::extensions
