// One usage upload at a time.
//
// Saving a message that carries usage may ask for the pending usage rows to be uploaded. Two
// uploads running at once would both read the same pending rows and send them twice, so the
// uploads of one process go through one UsageUploadFlight: a trigger while no upload runs
// starts one on a detached task; a trigger while one runs asks for exactly one more round after
// it (rows saved meanwhile go out then); further triggers during that round add nothing.
//
// The upload itself is the `Flush` given at creation (the token reporter's). Thread-safe;
// trigger() never waits. The flight keeps itself alive while a round runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/task.h"

namespace corvane::services::chat_dispatch {

class UsageUploadFlight : public std::enable_shared_from_this<UsageUploadFlight> {
 public:
  using Flush = std::function<Task<void>()>;

  static std::shared_ptr<UsageUploadFlight> create(Executor executor, Flush flush);

  void trigger();

  // Rounds started so far, and whether one is running (for tests and diagnostics).
  std::uint64_t rounds_started() const { return rounds_.load(); }
  bool in_flight() const { return state_.load() != kIdle; }

 private:
  UsageUploadFlight(Executor executor, Flush flush)
      : executor_(std::move(executor)), flush_(std::move(flush)) {}
  Task<void> run();

  static constexpr int kIdle = 0;
  static constexpr int kRunning = 1;
  static constexpr int kRunningAgain = 2;

  Executor executor_;
  Flush flush_;
  std::atomic<int> state_{kIdle};
  std::atomic<std::uint64_t> rounds_{0};
};

}  // namespace corvane::services::chat_dispatch
