#include "services/chat_dispatch/run_forms.h"

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::services::chat_dispatch {

std::optional<std::string> tool_value_text(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  if (value->is_null()) return std::string();
  if (value->is_string()) return value->get<std::string>();
  return canonical_json_text(*value);
}

Result<OperationTrace> OperationTrace::read_json(const nlohmann::json& v) {
  JsonObjectReader r(v, "OperationTrace");
  OperationTrace out;
  out.v = r.required<std::uint8_t>("v");
  out.turn_id = r.required<std::string>("turnId");
  out.turn_no = r.required<std::int64_t>("turnNo");
  out.step_no = r.optional<std::int64_t>("stepNo");
  return r.finish(std::move(out));
}

Result<ContextTransitionRuntime> ContextTransitionRuntime::read_json(const nlohmann::json& v) {
  JsonObjectReader r(v, "ContextTransitionRuntime");
  ContextTransitionRuntime out;
  out.instance_id = r.required<std::string>("instanceId");
  out.windows_job_name = r.optional<std::string>("windowsJobName");
  out.unix_process_group = r.optional<run_store::UnixProcessGroup>("unixProcessGroup");
  r.deny_unknown();
  return r.finish(std::move(out));
}

nlohmann::ordered_json ContextTransitionRuntime::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["instanceId"] = instance_id;
  out["windowsJobName"] = windows_job_name ? nlohmann::ordered_json(*windows_job_name)
                                           : nlohmann::ordered_json(nullptr);
  out["unixProcessGroup"] =
      unix_process_group ? unix_process_group->serialize() : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace corvane::services::chat_dispatch
