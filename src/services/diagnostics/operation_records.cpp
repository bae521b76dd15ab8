#include "services/diagnostics/operation_records.h"

#include "services/diagnostics/diagnostic_records.h"
#include "services/redaction/redactor.h"

namespace corvane::services {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

void record_operation_error(const DiagnosticContext& context, std::string_view source,
                            std::string_view phase, std::string_view error,
                            nlohmann::json details) {
  if (!details.is_object()) details = nlohmann::json::object();
  details["source"] = std::string(source);
  details["phase"] = std::string(phase);
  details["error"] = std::string(error);
  // record_connection_diagnostic redacts every field; the query is scrubbed here as well
  // because its pass reaches only queries of text that looks like a URL with a scheme.
  if (auto url = details.find("url"); url != details.end() && url->is_string())
    *url = scrub_url(url->get_ref<const std::string&>());
  record_connection_diagnostic(context, "operation_error", details);
}

void record_connection_exit(const DiagnosticContext& context, bool failed) {
  record_connection_diagnostic(context, "connection_exit",
                               {{"status", failed ? "failed" : "completed"}});
}

void record_stop_command_event(const DiagnosticContext& context,
                               const StopCommandConnection& connection,
                               std::string_view session_id, std::string_view status,
                               std::optional<std::string> error,
                               std::optional<std::string> operation_id) {
  const nlohmann::json fields = {
      {"source", "acp"},
      {"phase", "stop"},
      {"status", std::string(status)},
      {"sessionId", std::string(session_id)},
      {"operationId", text_or_null(operation_id)},
      {"instanceId", std::to_string(connection.runtime_instance_id)},
      {"inputId", text_or_null(connection.current_input_id)},
      {"runId", text_or_null(connection.run_id)},
      {"legId", text_or_null(connection.leg_id)},
      {"error", text_or_null(error)},
  };
  record_connection_diagnostic(context, "stop_command", fields);
}

bool record_frontend_projection(std::string_view session_id, std::int64_t last_seq,
                                std::uint64_t event_count, std::string_view origin,
                                std::optional<std::int64_t> applied_event_seq) {
  if (last_seq < 0 || (origin != "load_latest" && origin != "terminal_event")) return false;
  const nlohmann::json fields = {
      {"source", "trace_store"},
      {"phase", "store_applied"},
      {"sessionId", std::string(session_id)},
      {"lastSeq", last_seq},
      {"eventCount", event_count},
      {"origin", std::string(origin)},
      {"appliedEventSeq",
       applied_event_seq ? nlohmann::json(*applied_event_seq) : nlohmann::json(nullptr)},
      {"status", "observed"},
  };
  record_connection_diagnostic(DiagnosticContext{}, "frontend_projection", fields);
  return true;
}

}  // namespace corvane::services
