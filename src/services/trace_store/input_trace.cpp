#include "services/trace_store/input_trace.h"

#include <chrono>

#include "core/text.h"
#include "services/trace_store/trace_store.h"

namespace corvane::services {
namespace {

using nlohmann::json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json input_summary(const std::string& session_id, const TracedInput& in, std::uint64_t queue_revision) {
  return {{"sessionId", session_id},
          {"inputId", in.input_id},
          {"revision", in.revision},
          {"queueRevision", queue_revision},
          {"sequence", in.sequence},
          {"status", in.delivery},
          {"unsettled", in.unsettled},
          {"runId", text_or_null(in.run_id)},
          {"dispatched", in.dispatched},
          {"model", in.model},
          {"auto", in.auto_model},
          {"preview", std::string(truncate_chars(in.content, 160))}};
}

std::string input_key(const char* family, const TracedInput& in) {
  return std::string(family) + in.input_id + ":" + std::to_string(in.revision) + ":" +
         (in.unsettled ? "true" : "false");
}

json byte_length_or_null(const json& block, const char* name) {
  auto it = block.find(name);
  if (it == block.end() || !it->is_string()) return nullptr;
  return it->get_ref<const std::string&>().size();
}

json text_member_or_null(const json& block, const char* name) {
  auto it = block.find(name);
  if (it == block.end() || !it->is_string()) return nullptr;
  return *it;
}

}  // namespace

json preview_content_blocks(const json& blocks) {
  json out = json::array();
  if (!blocks.is_array()) return out;
  for (const json& b : blocks) {
    if (!b.is_object()) {
      out.push_back({{"type", nullptr}, {"mimeType", nullptr}, {"textBytes", nullptr},
                     {"dataBytes", nullptr}, {"urlBytes", nullptr}});
      continue;
    }
    out.push_back({{"type", text_member_or_null(b, "type")},
                   {"mimeType", text_member_or_null(b, "mimeType")},
                   {"textBytes", byte_length_or_null(b, "text")},
                   {"dataBytes", byte_length_or_null(b, "data")},
                   {"urlBytes", byte_length_or_null(b, "url")}});
  }
  return out;
}

json build_input_preview(const std::string& content, const json& blocks) {
  return {{"content", content},
          {"blocks", blocks.is_array() ? preview_content_blocks(blocks) : json(nullptr)}};
}

void record_queue_trace(TraceStore& store, const QueueTraceSnapshot& snap) {
  if (snap.inputs.empty() && snap.revision == 0) return;
  const std::int64_t at = now_ms();
  std::uint64_t pending = 0;
  for (const auto& in : snap.inputs)
    if (in.delivery == "pending") ++pending;
  TraceRecord queue = TraceRecord::native_observed(
      snap.session_id, "queue:" + std::to_string(snap.revision), "queue/update", at);
  queue.summary = {{"sessionId", snap.session_id},
                   {"revision", snap.revision},
                   {"paused", snap.paused},
                   {"reason", text_or_null(snap.reason)},
                   {"pending", pending}};
  store.record(std::move(queue));
  for (const TracedInput& in : snap.inputs) {
    TraceRecord r = TraceRecord::native_observed(snap.session_id, input_key("queue-input:", in),
                                                 "input/update", at);
    r.turn_id = in.run_id;
    r.status = in.delivery;
    r.summary = input_summary(snap.session_id, in, snap.revision);
    r.payload = build_input_preview(in.content, in.blocks);
    store.record(std::move(r));
  }
}

void record_input_trace(TraceStore& store, EventSink& events, const SteeringTraceSnapshot& s) {
  const std::int64_t at = now_ms();
  for (const TracedInput& in : s.inputs) {
    const TracedLeg* leg = nullptr;
    for (const TracedLeg& l : s.legs)
      if (l.input_id && *l.input_id == in.input_id) {
        leg = &l;
        break;
      }
    TraceRecord update = TraceRecord::native_observed(
        s.session_id, input_key("steering-input:", in), "input/update", at);
    update.turn_id = s.run_id;
    if (leg) update.runtime_instance_id = std::to_string(leg->instance_id);
    update.status = in.delivery;
    update.summary = input_summary(s.session_id, in, s.run_revision);
    update.summary["purpose"] = "steering";
    update.summary["legId"] = leg ? json(leg->leg_id) : json(nullptr);
    update.payload = build_input_preview(in.content, in.blocks);
    if (in.delivery == "delivered") {
      TraceRecord user = TraceRecord::native_observed(s.session_id, "steering-user:" + in.input_id,
                                                      "user/message", at);
      user.turn_id = update.turn_id;
      user.runtime_instance_id = update.runtime_instance_id;
      if (leg) user.step_no = static_cast<std::int64_t>(std::max<std::uint64_t>(leg->step_offset, 1));
      user.summary = update.summary;
      user.payload = update.payload;
      store.record(std::move(user));
    }
    store.record(std::move(update));
  }
  try {
    events.emit(kSteeringEventName, s.window_form);
  } catch (...) {
    // A failed emission leaves no trace: the window reloads the steering state on its own.
  }
}

}  // namespace corvane::services
