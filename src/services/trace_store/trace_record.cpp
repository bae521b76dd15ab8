#include "services/trace_store/trace_record.h"

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::services {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

TraceRecord TraceRecord::native_observed(std::string session_id, std::string source_key,
                                         std::string event_type, std::int64_t occurred_at_ms) {
  TraceRecord r;
  r.session_id = std::move(session_id);
  r.source_key = std::move(source_key);
  r.event_type = std::move(event_type);
  r.occurred_at_ms = occurred_at_ms;
  return r;
}

nlohmann::ordered_json TraceEvent::to_json() const {
  nlohmann::ordered_json j;
  j["seq"] = seq;
  j["sessionId"] = session_id;
  j["runtimeInstanceId"] = or_null(runtime_instance_id);
  j["sourceSeq"] = or_null(source_seq);
  j["eventType"] = event_type;
  j["occurredAtMs"] = occurred_at_ms;
  j["timeSource"] = time_source;
  j["turnId"] = or_null(turn_id);
  j["turnNo"] = or_null(turn_no);
  j["stepNo"] = or_null(step_no);
  j["callId"] = or_null(call_id);
  j["parentCallId"] = or_null(parent_call_id);
  j["status"] = or_null(status);
  j["summary"] = to_ordered_json(summary);
  j["payloadBytes"] = payload_bytes;
  j["truncated"] = truncated;
  return j;
}

nlohmann::json TraceEvent::to_event_json() && {
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"seq", seq},
          {"sessionId", session_id},
          {"runtimeInstanceId", opt(runtime_instance_id)},
          {"sourceSeq", opt(source_seq)},
          {"eventType", event_type},
          {"occurredAtMs", occurred_at_ms},
          {"timeSource", time_source},
          {"turnId", opt(turn_id)},
          {"turnNo", opt(turn_no)},
          {"stepNo", opt(step_no)},
          {"callId", opt(call_id)},
          {"parentCallId", opt(parent_call_id)},
          {"status", opt(status)},
          {"summary", std::move(summary)},
          {"payloadBytes", payload_bytes},
          {"truncated", truncated}};
}

nlohmann::json parse_stored_summary(const std::string& summary_json) {
  // Lenient on purpose: rows written by older builds are shown, not refused.
  nlohmann::json v = nlohmann::json::parse(summary_json, nullptr, false);
  if (v.is_discarded()) return nlohmann::json::object();
  return v;
}

}  // namespace corvane::services
