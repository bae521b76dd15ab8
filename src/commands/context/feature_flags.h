// The three process-wide feature switches: the session queue, manual compaction and steering
// of a running turn are available unless an environment variable turns them off.
//
//   CORVANE_DISABLE_SESSION_QUEUE       -> queue
//   CORVANE_DISABLE_MANUAL_COMPACTION   -> manual_compaction
//   CORVANE_DISABLE_SESSION_STEERING    -> steering
//
// A variable turns its feature off when its value, trimmed of Unicode white space, is "1" or
// "true" in any ASCII letter case; anything else (unset, empty, "0", "yes", text that is not
// UTF-8) leaves the feature on. FeatureFlags::get() reads the variables once, on its first
// call from any thread, and answers that copy for the life of the process.
#pragma once

#include <functional>

namespace corvane::commands {

inline constexpr const char* kDisableQueueVariable = "CORVANE_DISABLE_SESSION_QUEUE";
inline constexpr const char* kDisableManualCompactionVariable = "CORVANE_DISABLE_MANUAL_COMPACTION";
inline constexpr const char* kDisableSteeringVariable = "CORVANE_DISABLE_SESSION_STEERING";

struct FeatureFlags {
  bool queue = true;
  bool manual_compaction = true;
  bool steering = true;

  // The process-wide copy (thread-safe; the first caller reads, concurrent ones wait).
  static const FeatureFlags& get();
  bool operator==(const FeatureFlags&) const = default;
};

// Whether a switch variable's raw value (nullptr when unset) turns its feature off.
bool feature_switched_off(const char* value);

// Reads the three variables now, through `lookup` (getenv by default).
FeatureFlags read_feature_flags();
FeatureFlags read_feature_flags(const std::function<const char*(const char*)>& lookup);

}  // namespace corvane::commands
