// Small JSON forms around managed runs that the run store does not define itself:
//   tool_value_text            the text form of a tool call's raw input or output for the window
//   ContextTransitionRuntime   the owner identity of a context transition's target runtime
//                              {instanceId, windowsJobName?, unixProcessGroup?}
// Readers follow the strict reader's rules (services/run_store/run_records.h for the owner
// members' own forms). Pure; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "services/run_store/run_records.h"

namespace corvane::services::chat_dispatch {

// Absent stays absent; null is the empty text; a string is its content unquoted; anything else
// is its compact JSON text with every object's members in name order.
std::optional<std::string> tool_value_text(const std::optional<nlohmann::json>& value);

struct ContextTransitionRuntime {
  std::string instance_id;
  std::optional<std::string> windows_job_name;
  std::optional<run_store::UnixProcessGroup> unix_process_group;

  // An object; instanceId required; null optional members read as absent; any other member
  // name, or a member given twice, fails.
  static Result<ContextTransitionRuntime> read_json(const nlohmann::json& v);
  // instanceId, windowsJobName, unixProcessGroup in that order; absent members as null.
  nlohmann::ordered_json serialize() const;
  bool operator==(const ContextTransitionRuntime&) const = default;
};

}  // namespace corvane::services::chat_dispatch
