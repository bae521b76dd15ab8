/*
 * Builds trace records and turns stored events into JSON in two forms: an ordered copy that leaves
 * the event whole, and a cheaper one that uses the event up. It also parses stored summary text
 * back into JSON.
 */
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

// Sets just the four facts given; everything else keeps its default for the caller to fill in.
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

// Callable only on an event given up by its owner. Event type, time source, parent call id, status
// and summary are moved out; the session, instance, turn and call ids are copied and stay readable
// afterwards.
nlohmann::json TraceEvent::to_event_json() && {
  // Built member by member into the object: an initializer list builds a [key, value] array
  // per member first, which cost more than the rest of the row's announcement.
  using nlohmann::json;
  // Must start as an object: get_ref throws on the null a default json holds.
  json j(json::value_t::object);
  auto& o = j.get_ref<json::object_t&>();
  auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  auto opt_moved = [](auto& v) { return v ? json(std::move(*v)) : json(nullptr); };
  o.emplace("seq", seq);
  o.emplace("sessionId", session_id);
  o.emplace("runtimeInstanceId", opt(runtime_instance_id));
  o.emplace("sourceSeq", opt(source_seq));
  o.emplace("eventType", std::move(event_type));
  o.emplace("occurredAtMs", occurred_at_ms);
  o.emplace("timeSource", std::move(time_source));
  o.emplace("turnId", opt(turn_id));
  o.emplace("turnNo", opt(turn_no));
  o.emplace("stepNo", opt(step_no));
  o.emplace("callId", opt(call_id));
  o.emplace("parentCallId", opt_moved(parent_call_id));
  o.emplace("status", opt_moved(status));
  o.emplace("summary", std::move(summary));
  o.emplace("payloadBytes", payload_bytes);
  o.emplace("truncated", truncated);
  return j;
}

// Text that does not parse becomes {}. Valid JSON of another type is returned as it is, so callers
// must not assume an object.
nlohmann::json parse_stored_summary(const std::string& summary_json) {
  // Lenient on purpose: rows written by older builds are shown, not refused.
  nlohmann::json v = nlohmann::json::parse(summary_json, nullptr, false);
  if (v.is_discarded()) return nlohmann::json::object();
  return v;
}

}  // namespace corvane::services
