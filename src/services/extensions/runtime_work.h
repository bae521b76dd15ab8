// The handle of one blocking step of runtime-resource work (linking, hashing, listing, removing
// resource folders): a cancellation flag its owner may set at any time, and the progress
// counters that the start-up progress of an agent runtime reads while the step runs.
//
// The handle is shared (std::shared_ptr) between the task that started the step and the
// blocking thread doing it. Every member is thread-safe: the flag and the counters are atomics;
// the step raises a count, then marks progress, and readers only load them. Cancellation is
// cooperative: steps read the flag between units of work and then fail with kWorkCancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/timeouts.h"

namespace corvane::services::extensions {

// The bare error code of a cancelled step.
inline constexpr std::string_view kWorkCancelled = "RUNTIME_RESOURCE_WORK_CANCELLED";

class RuntimeWork {
 public:
  // Starts now on `clock` (null: the real clock); a given clock must outlive the handle.
  explicit RuntimeWork(const Clock* clock = nullptr);

  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // Error::bare(kWorkCancelled).
  static Error cancelled_error();

  void add_nodes(std::uint64_t n) { nodes_.fetch_add(n, std::memory_order_relaxed); }
  void add_metadata_reads(std::uint64_t n) { metadata_reads_.fetch_add(n, std::memory_order_relaxed); }
  void add_entries(std::uint64_t n) { entries_.fetch_add(n, std::memory_order_relaxed); }
  // Stamps "the work advanced now": milliseconds since the start, truncated.
  void mark_progress();

  std::uint64_t nodes() const { return nodes_.load(std::memory_order_relaxed); }
  std::uint64_t metadata_reads() const { return metadata_reads_.load(std::memory_order_relaxed); }
  std::uint64_t entries() const { return entries_.load(std::memory_order_relaxed); }
  std::uint64_t last_progress_ms() const { return last_progress_ms_.load(std::memory_order_relaxed); }
  TimePoint started() const { return started_; }
  const Clock& clock() const { return *clock_; }

 private:
  const Clock* clock_;
  TimePoint started_;
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> last_progress_ms_{0};
  std::atomic<std::uint64_t> nodes_{0};
  std::atomic<std::uint64_t> metadata_reads_{0};
  std::atomic<std::uint64_t> entries_{0};
};

// Whether a prepared runtime can still be handed out: `first` and `second` are existing folders
// (links followed) and, when a view folder is given, its ".ready" marker is a regular file; a
// missing folder or marker is false, never an error. kWorkCancelled when the work is cancelled
// before or while it looks. Marks the work's progress. Blocking.
Result<bool> check_prepared_runtime_available(const std::filesystem::path& first,
                                              const std::filesystem::path& second,
                                              const std::optional<std::filesystem::path>& view,
                                              RuntimeWork& work);

}  // namespace corvane::services::extensions
