/*
 * Runs uploads one after another by moving state_ between idle, running and running again: trigger
 * advances it, and run steps it back after a round, staying in its loop while another was asked
 * for.
 */
#include "services/chat_dispatch/usage_upload.h"

#include <spdlog/spdlog.h>

namespace corvane::services::chat_dispatch {

std::shared_ptr<UsageUploadFlight> UsageUploadFlight::create(Executor executor, Flush flush) {
  return std::shared_ptr<UsageUploadFlight>(
      new UsageUploadFlight(std::move(executor), std::move(flush)));
}

void UsageUploadFlight::trigger() {
  int seen = state_.load();
  for (;;) {
    if (seen == kRunningAgain) return;
    const int next = seen == kIdle ? kRunning : kRunningAgain;
    // On failure seen holds the current state, and next is worked out again.
    if (state_.compare_exchange_weak(seen, next)) {
      if (seen == kIdle) spawn_detached(executor_, run());
      return;
    }
  }
}

Task<void> UsageUploadFlight::run() {
  auto self = shared_from_this();
  for (;;) {
    rounds_.fetch_add(1);
    try {
      co_await flush_();
    } catch (const std::exception& e) {
      // The upload's failures are its own to record; the flight must still come back to idle.
      spdlog::warn("usage upload round failed: error={}", e.what());
    }
    int expected = kRunningAgain;
    if (state_.compare_exchange_strong(expected, kRunning)) continue;
    expected = kRunning;
    // Fails when a trigger came in since the exchange above, and the loop then runs another round
    // instead of losing it.
    if (state_.compare_exchange_strong(expected, kIdle)) co_return;
  }
}

}  // namespace corvane::services::chat_dispatch
