/*
 * Turns environment switches that disable features into flags that say what is enabled, hence the
 * negations. The parsing takes its lookup as a parameter, so it works the same on the process
 * environment and on values a caller supplies.
 */
#include "commands/context/feature_flags.h"

#include <cstdlib>

#include <map>
#include <string>

#include "core/text.h"
#include "platform/environment.h"

namespace corvane::commands {

bool feature_switched_off(const char* value) {
  // Null must be ruled out before the text is examined. As examples, " TRUE " trims to "TRUE" and
  // switches off, while "1x" does not.
  if (!value || !is_valid_utf8(value)) return false;
  std::string_view v = trim(value);
  return v == "1" || equals_ignore_ascii_case(v, "true");
}

FeatureFlags read_feature_flags(const std::function<const char*(const char*)>& lookup) {
  FeatureFlags f;
  f.queue = !feature_switched_off(lookup(kDisableQueueVariable));
  f.manual_compaction = !feature_switched_off(lookup(kDisableManualCompactionVariable));
  f.steering = !feature_switched_off(lookup(kDisableSteeringVariable));
  return f;
}

FeatureFlags read_feature_flags() {
  std::map<std::string, std::string> read;  // keeps each text alive while the flags are read
  return read_feature_flags([&read](const char* name) -> const char* {
    auto v = platform::environment_value(name);
    // The value would die with this lambda, so it moves into the map, whose nodes stay put when
    // later names are inserted.
    return v ? read.insert_or_assign(name, std::move(*v)).first->second.c_str() : nullptr;
  });
}

const FeatureFlags& FeatureFlags::get() {
  // A function-local static is initialised exactly once, concurrent first callers waiting.
  static const FeatureFlags flags = read_feature_flags();
  return flags;
}

}  // namespace corvane::commands
