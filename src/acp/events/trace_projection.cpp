/*
 * Builds trace records from agent updates, model switches and turn ends, and hands them to the
 * trace store. For an update, build_update_trace first settles the shared values (time, source,
 * parent, step), then raises the turn's atomic step counter, and then appends step boundaries, the
 * hint's record and the update kind's record in that order. The counter is shared by the copies of
 * the turn state, so building an update trace has a lasting effect even when nothing is stored.
 * The emit functions and project_update_trace read the clock and send; the build functions take
 * the time as an argument.
 */
#include "acp/events/trace_projection.h"

#include <chrono>

#include "acp/events/update_mapping.h"
#include "core/text.h"
#include "services/run_store/managed_run.h"
#include "services/trace_store/trace_store.h"

namespace corvane::acp::events {

namespace {

using nlohmann::json;
using services::TraceRecord;
namespace p = protocol;

// The values every record of one update shares.
struct Common {
  // The hint's own time when there is a hint, otherwise the time the caller passed in.
  std::int64_t occurred_at_ms = 0;
  std::string time_source;
  std::string source;
  // The step this update asks for. It equals the counter value read at the start when no positive
  // step number was hinted, so it then raises nothing.
  std::int64_t hinted_step = 0;
  // The hint's parent wins; the update's own `claudeCode.parentToolUseId` is looked at only when
  // the hint has none.
  std::optional<std::string> parent;
  std::string instance;
};

// The pointer refers into `update` and must not outlive it. Kinds not listed here, such as plans
// and config options, give nullptr and so never supply a parent id.
const p::Meta* update_meta(const p::SessionUpdate& update) {
  if (auto* c = std::get_if<p::UserMessageChunk>(&update)) return &c->meta;
  if (auto* c = std::get_if<p::AgentMessageChunk>(&update)) return &c->meta;
  if (auto* c = std::get_if<p::AgentThoughtChunk>(&update)) return &c->meta;
  if (auto* c = std::get_if<p::ToolCallStarted>(&update)) return &c->call.meta;
  if (auto* c = std::get_if<p::ToolCallProgress>(&update)) return &c->update.meta;
  return nullptr;
}

std::optional<std::string> parent_tool_use_id(const p::SessionUpdate& update) {
  const p::Meta* meta = update_meta(update);
  // Two levels are checked: the pointer is null for kinds not handled by update_meta, and the
  // optional behind it is empty when the update came without `_meta`.
  if (!meta || !*meta || !(*meta)->is_object()) return std::nullopt;
  auto cc = (*meta)->find("claudeCode");
  if (cc == (*meta)->end() || !cc->is_object()) return std::nullopt;
  auto id = cc->find("parentToolUseId");
  if (id == cc->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return std::nullopt;
  return id->get<std::string>();
}

std::string preview_of(const std::optional<std::string>& text) {
  // `text` must hold a value, as it is dereferenced unchecked; both callers test it first.
  return std::string(truncate_chars(*text, kPreviewChars));
}

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(); }
json or_null(const std::optional<json>& v) { return v ? *v : json(); }

// Raises the turn's step to `hinted` (never lowers it); the value it held before.
std::int64_t raise_step(std::atomic<std::int64_t>& step, std::int64_t hinted) {
  // On failure compare_exchange_weak reloads `seen`, so the loop ends either when this call has
  // raised the counter or when another thread has already reached `hinted`. With the counter at 3,
  // a hint of 5 stores 5 and returns 3; a hint of 2 stores nothing and returns 3. Of several
  // threads hinting the same step, just one gets back a lower value, and that one writes the
  // boundary records.
  std::int64_t seen = step.load();
  while (seen < hinted && !step.compare_exchange_weak(seen, hinted)) {
  }
  return seen;
}

TraceRecord conversation_record(const Common& c, std::string_view session_id, std::uint64_t seq,
                                const TurnTraceState& turn, std::int64_t step,
                                std::string event_type, int index) {
  // For instance 7, update 42 and index 1 the key is "7:42:1". The index keeps the hint's record
  // and the kind's record of one update from sharing a key.
  TraceRecord r = TraceRecord::native_observed(
      std::string(session_id), c.instance + ":" + std::to_string(seq) + ":" + std::to_string(index),
      std::move(event_type), c.occurred_at_ms);
  r.runtime_instance_id = c.instance;
  // Replaces the time source set by native_observed, because the time may come from the hint or
  // from the protocol boundary.
  r.time_source = c.time_source;
  r.turn_id = turn.turn_id;
  r.turn_no = turn.turn_no;
  r.step_no = step;
  r.source_seq = static_cast<std::int64_t>(seq);
  r.parent_call_id = c.parent;
  return r;
}

std::optional<TraceRecord> hint_record(const Common& c, std::string_view session_id,
                                       std::uint64_t seq, const TurnTraceState& turn,
                                       std::int64_t step, const CorvaneTraceSemantic& semantic) {
  std::optional<TraceRecord> r;
  if (std::holds_alternative<TraceSemanticStepStarted>(semantic)) {
    // The key has the "<instance>:<seq>:0" form, so this record stays distinct from a boundary
    // "step/start" of the same update, whose key starts with "sidecar:".
    r = conversation_record(c, session_id, seq, turn, step, "step/start", 0);
    r->status = "running";
    r->summary["label"] = "Step " + std::to_string(step);
  } else if (auto* a = std::get_if<TraceSemanticAssistantCompleted>(&semantic)) {
    r = conversation_record(c, session_id, seq, turn, step, "assistant/message", 0);
    r->status = "completed";
    // Absent values are written as null, so the keys are present in each such summary. The preview
    // is cut, while the payload below keeps the whole text.
    r->summary["preview"] = a->text ? json(preview_of(a->text)) : json();
    r->summary["usage"] = or_null(a->usage);
    r->summary["model"] = or_null(a->model);
    r->summary["firstTokenAtMs"] = a->first_token_at_ms ? json(*a->first_token_at_ms) : json();
    if (a->text) r->payload = json{{"text", *a->text}};
  } else if (auto* x = std::get_if<TraceSemanticContext>(&semantic)) {
    r = conversation_record(c, session_id, seq, turn, step, "context/message", 0);
    r->summary["contextSource"] = or_null(x->context_source);
    r->summary["preview"] = x->text ? json(preview_of(x->text)) : json();
    if (x->text) r->payload = json{{"text", *x->text}};
  } else if (auto* s = std::get_if<TraceSemanticSessionConfig>(&semantic)) {
    r = conversation_record(c, session_id, seq, turn, step, "session/config", 0);
    r->summary["model"] = or_null(s->model);
    json descriptor = json::object();
    descriptor["systemPrompt"] = or_null(s->system_prompt);
    descriptor["tools"] = s->tools ? json(*s->tools) : json();
    descriptor["mcp"] = s->mcp ? json(*s->mcp) : json();
    r->summary["descriptor"] = std::move(descriptor);
  }
  // Set last and in one place, after the branches have filled their own summary keys.
  if (r) r->summary["source"] = c.source;
  return r;
}

// Null, "", [] and {} count as no input. Numbers and booleans, including 0 and false, count as
// input.
bool empty_input(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

std::optional<TraceRecord> tool_update_record(const Common& c, std::string_view session_id,
                                              std::uint64_t seq, const TurnTraceState& turn,
                                              std::int64_t step, const p::ToolCallUpdate& u,
                                              const ResultScanner& scanner) {
  // An absent status compares unequal to both values, so an update without a status is not
  // settled.
  const bool settled =
      u.status == p::ToolCallStatus::Completed || u.status == p::ToolCallStatus::Failed;
  // An update answers when it is settled, has a raw output or has at least one content item; an
  // empty content list does not count. Answering takes precedence: if the update also has a raw
  // input, no "tool/call" record is made for it. One content item without a status gives
  // "tool/progress" with status "unknown".
  const bool answers = settled || u.raw_output || (u.content && !u.content->empty());
  if (answers) {
    const std::string status =
        u.status ? std::string(tool_call_status_name(*u.status)) : std::string("unknown");
    TraceRecord r = conversation_record(c, session_id, seq, turn, step,
                                        settled ? "tool/result" : "tool/progress", 1);
    r.call_id = u.tool_call_id;
    r.status = status;
    // This assignment replaces the whole summary, so toolName and status have to be set after it
    // or they would be lost.
    r.summary = tool_result_diagnostic(u, c.source, scanner);
    if (auto name = claude_code_tool_name(u.meta)) r.summary["toolName"] = *name;
    r.summary["status"] = status;
    if (u.raw_output) r.payload = json{{"output", *u.raw_output}};
    return r;
  }

  json summary = json::object();
  std::optional<json> payload;
  // From here on the update brings no answer and can only add detail to a call. The record takes
  // the same call_id as the call and is marked as a refinement. A non-empty input gives the full
  // form with a payload, a kind alone gives a short form without one, and an update with neither,
  // for example only a new title, gives no record.
  if (u.raw_input && !empty_input(*u.raw_input)) {
    summary["source"] = c.source;
    // Only the diagnostic half of the pair is kept; the coverage object is dropped here.
    auto diagnostic = scanner.build_result_diagnostic(&*u.raw_input).first;
    summary["inputDiagnostic"] = std::move(diagnostic);
    summary["inputPreview"] = json_value_excerpt(*u.raw_input);
    summary["refinement"] = true;
    if (u.title) summary["title"] = *u.title;
    if (u.kind) summary["toolKind"] = tool_kind_name(*u.kind);
    payload = json{{"input", *u.raw_input}};
  } else if (u.kind) {
    summary["source"] = c.source;
    summary["toolKind"] = tool_kind_name(*u.kind);
    summary["refinement"] = true;
  } else {
    return std::nullopt;
  }
  TraceRecord r = conversation_record(c, session_id, seq, turn, step, "tool/call", 1);
  r.call_id = u.tool_call_id;
  r.status = "pending";
  r.summary = std::move(summary);
  r.payload = std::move(payload);
  return r;
}

json plan_entry_json(const p::PlanEntry& e) {
  json o = json::object();
  o["content"] = e.content;
  o["priority"] = json_enum_name(e.priority);
  o["status"] = json_enum_name(e.status);
  // `_meta` is left out when absent, unlike the summary values above that are written as null.
  if (e.meta) o["_meta"] = *e.meta;
  return o;
}

std::optional<TraceRecord> kind_record(const Common& c, std::string_view session_id,
                                       std::uint64_t seq, const TurnTraceState& turn,
                                       std::int64_t step, const p::SessionUpdate& update,
                                       const ResultScanner& scanner) {
  if (auto* started = std::get_if<p::ToolCallStarted>(&update)) {
    TraceRecord r = conversation_record(c, session_id, seq, turn, step, "tool/call", 1);
    r.call_id = started->call.tool_call_id;
    r.status = "pending";
    r.summary = tool_input_diagnostic(started->call, c.source, scanner);
    // The summary holds the bounded diagnostic; the input itself goes uncut into the payload, and
    // there is no payload without an input.
    if (started->call.raw_input) r.payload = json{{"input", *started->call.raw_input}};
    return r;
  }
  if (auto* progress = std::get_if<p::ToolCallProgress>(&update))
    return tool_update_record(c, session_id, seq, turn, step, progress->update, scanner);
  if (auto* plan = std::get_if<p::PlanUpdateKind>(&update)) {
    TraceRecord r = conversation_record(c, session_id, seq, turn, step, "plan/update", 1);
    r.summary["entryCount"] = plan->entries.size();
    r.summary["source"] = c.source;
    json entries = json::array();
    for (const auto& e : plan->entries) entries.push_back(plan_entry_json(e));
    r.payload = json{{"entries", std::move(entries)}};
    return r;
  }
  if (auto* config = std::get_if<p::ConfigOptionUpdate>(&update)) {
    auto model = model_options_from_config(config->config_options);
    // A config update in which no model option is found leaves no trace record.
    if (!model) return std::nullopt;
    TraceRecord r = conversation_record(c, session_id, seq, turn, step, "session/config", 1);
    r.summary["source"] = c.source;
    r.summary["configSource"] = "config_option_update";
    r.summary["model"] = model->current;
    r.summary["modelName"] = model->current_label;
    return r;
  }
  // Message and thought chunks end here, so such an update is traced only through its hint, if it
  // has one.
  return std::nullopt;
}

// The decimal text of the instance id, used both as the record's runtime instance and inside the
// source keys, so the two agree.
std::string instance_text(const AcpSharedState& state) { return std::to_string(state.instance_id); }

}  // namespace

std::int64_t trace_now_ms() {
  // This is wall-clock time, which can step backwards when the system clock is set, so it should
  // not be used to measure durations.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TraceRecord observed_trace_source(std::string session_id, std::string source_key,
                                  std::string event_type, std::int64_t occurred_at_ms) {
  return TraceRecord::native_observed(std::move(session_id), std::move(source_key),
                                      std::move(event_type), occurred_at_ms);
}

std::vector<TraceRecord> build_update_trace(const AcpSharedState& state,
                                            std::string_view session_id, std::uint64_t seq,
                                            const TurnTraceState* turn,
                                            const CorvaneTraceMetaV1* hint,
                                            const p::SessionUpdate& update, std::int64_t now_ms,
                                            const ResultScanner& scanner) {
  std::vector<TraceRecord> out;
  // Without a running turn there is no step counter to raise and no turn identity to write.
  if (!turn) return out;

  Common c;
  c.instance = instance_text(state);
  const std::int64_t counter = turn->current_step();
  if (hint) {
    c.occurred_at_ms = hint->occurred_at_ms;
    c.time_source = services::kTimeSidecarObserved;
    c.source = hint->source ? *hint->source : std::string(kDefaultHintSource);
    // A missing, zero or negative step number falls back to the counter, so such a hint never
    // opens a step.
    c.hinted_step = hint->step_no && *hint->step_no > 0 ? *hint->step_no : counter;
    c.parent = hint->parent_tool_call_id;
  } else {
    c.occurred_at_ms = now_ms;
    c.time_source = services::kTimeStandardAcp;
    c.source = std::string(kStandardAcpSource);
    c.hinted_step = counter;
  }
  if (!c.parent) c.parent = parent_tool_use_id(update);

  const std::int64_t previous = raise_step(*turn->step, c.hinted_step);
  // The larger value is the step for the records below. With the counter at 3, a hint of 5 gives
  // step 5, while a late hint of 2 is filed under step 3. It also covers another thread raising
  // the counter after it was read above.
  const std::int64_t step = std::max(c.hinted_step, previous);
  // True only for the call that raised the counter. Going from 3 to 5 writes an end for 3 and a
  // start for 5, and nothing for 4.
  if (previous < c.hinted_step) {
    const std::string prefix =
        "sidecar:" + c.instance + ":turn:" + std::to_string(turn->turn_no) + ":step:";
    // Boundary keys name the turn and step instead of the update's sequence number, for example
    // "sidecar:7:turn:2:step:3:end". That is why conversation_record is not used here.
    auto boundary = [&](std::string key, std::string type, std::int64_t at) {
      TraceRecord r = TraceRecord::native_observed(std::string(session_id), std::move(key),
                                                   std::move(type), c.occurred_at_ms);
      r.runtime_instance_id = c.instance;
      r.source_seq = static_cast<std::int64_t>(seq);
      r.turn_id = turn->turn_id;
      r.turn_no = turn->turn_no;
      r.step_no = at;
      return r;
    };
    TraceRecord end = boundary(prefix + std::to_string(previous) + ":end", "step/end", previous);
    end.status = "completed";
    end.summary = json{{"nextStep", c.hinted_step}, {"source", c.source}};
    out.push_back(std::move(end));
    TraceRecord start =
        boundary(prefix + std::to_string(c.hinted_step) + ":start", "step/start", c.hinted_step);
    start.status = "running";
    start.summary =
        json{{"label", "Step " + std::to_string(c.hinted_step)}, {"source", c.source}};
    out.push_back(std::move(start));
  }

  // The boundaries are already in the list, so the hint's record follows the start of the step it
  // belongs to.
  if (hint && hint->semantic)
    if (auto r = hint_record(c, session_id, seq, *turn, step, *hint->semantic))
      out.push_back(std::move(*r));
  if (auto r = kind_record(c, session_id, seq, *turn, step, update, scanner))
    out.push_back(std::move(*r));
  return out;
}

void project_update_trace(services::TraceStore* store, const AcpSharedState& state,
                          std::string_view session_id, std::uint64_t seq,
                          const TurnTraceState* turn, const CorvaneTraceMetaV1* hint,
                          const p::SessionUpdate& update, const ResultScanner& scanner) {
  if (!turn) return;
  // Building comes before the store check on purpose of order: it raises the step counter, which
  // must advance even with no store so that later updates and the turn end see the right step. The
  // time is 0 with a hint because the hint's own time is used then.
  auto records = build_update_trace(state, session_id, seq, turn, hint, update,
                                    hint ? 0 : trace_now_ms(), scanner);
  if (!store) return;
  for (auto& r : records) store->record(std::move(r));
}

TraceRecord build_session_config_trace(const AcpSharedState& state, std::string_view session_id,
                                       const TurnTraceState* turn, std::string_view model,
                                       std::string_view source, std::int64_t now_ms) {
  const std::string instance = instance_text(state);
  TraceRecord r = TraceRecord::native_observed(
      std::string(session_id),
      "native:" + instance + ":model-config:" + std::to_string(now_ms) + ":" + std::string(model),
      "session/config", now_ms);
  r.runtime_instance_id = instance;
  // A switch can happen while no turn runs; the turn and step fields then stay unset.
  if (turn) {
    r.turn_id = turn->turn_id;
    r.turn_no = turn->turn_no;
    r.step_no = turn->current_step();
  }
  r.summary = json{{"source", source}, {"model", model}, {"modelName", model}};
  return r;
}

void emit_session_config_trace(services::TraceStore* store, const AcpSharedState& state,
                               std::string_view session_id, const TurnTraceState* turn,
                               std::string_view model, std::string_view source) {
  if (!store) return;
  store->record(build_session_config_trace(state, session_id, turn, model, source, trace_now_ms()));
}

TurnEndTrace build_turn_end_trace(const AcpSharedState& state, std::string_view session_id,
                                  const TurnTraceState& turn, std::string_view status,
                                  const json& summary, std::int64_t now_ms) {
  TurnEndTrace out;
  const std::string instance = instance_text(state);
  const std::int64_t last = turn.current_step();
  // A summary that is not an object is replaced by an empty one, because a key is added next. A
  // "source" given by the caller is overwritten.
  json closing = summary.is_object() ? summary : json::object();
  closing["source"] = kTurnBoundarySource;

  const std::string turn_prefix = "native:" + instance + ":turn:" + std::to_string(turn.turn_no);
  TraceRecord end = TraceRecord::native_observed(
      std::string(session_id), turn_prefix + ":step:" + std::to_string(last) + ":end", "step/end",
      now_ms);
  end.runtime_instance_id = instance;
  end.turn_id = turn.turn_id;
  end.turn_no = turn.turn_no;
  end.step_no = last;
  end.status = std::string(status);
  // Copied here and moved into "turn/end" below, so the two records carry equal summaries and this
  // order must stay.
  end.summary = closing;
  out.records.push_back(std::move(end));

  std::string key;
  if (state.managed_run) {
    const auto context = state.managed_run->event_context();
    // For a managed run the key of "turn/end" is built from the terminal event id. Without that id
    // the function returns with just the "step/end" record.
    if (!context.terminal_event_id) return out;
    key = "run:" + context.lease.run_id + ":terminal:" + *context.terminal_event_id;
  } else {
    // Outside a managed run the key comes from the instance and turn, for example
    // "native:7:turn:2:end".
    key = turn_prefix + ":end";
  }
  TraceRecord turn_end =
      TraceRecord::native_observed(std::string(session_id), std::move(key), "turn/end", now_ms);
  turn_end.runtime_instance_id = instance;
  turn_end.turn_id = turn.turn_id;
  turn_end.turn_no = turn.turn_no;
  // No step number is set, since this record closes the turn as a whole.
  turn_end.status = std::string(status);
  turn_end.summary = std::move(closing);
  out.records.push_back(std::move(turn_end));
  out.unsettled = status == "outcome_unknown" || status == "interrupted";
  return out;
}

void emit_turn_end_trace(services::TraceStore* store, const AcpSharedState& state,
                         std::string_view session_id, const TurnTraceState& turn,
                         std::string_view status, const json& summary) {
  if (!store) return;
  // One reading serves the records and the repair request, so they carry the same time.
  const std::int64_t now = trace_now_ms();
  TurnEndTrace trace = build_turn_end_trace(state, session_id, turn, status, summary, now);
  for (std::size_t i = 0; i < trace.records.size(); ++i) {
    // Must be read before the record is moved into the store on the next line. The flush is asked
    // for with "turn/end" only, when "step/end" has already been handed over.
    const bool turn_end = trace.records[i].event_type == "turn/end";
    store->record(std::move(trace.records[i]), /*flush_now=*/turn_end);
  }
  // Comes after the loop, so the turn's own closing records reach the store before the repair that
  // closes what the instance left open.
  if (trace.unsettled)
    store->request_runtime_repair(std::string(session_id), instance_text(state),
                                  std::string(kUnsettledTurnLabel), now);
}

void emit_worker_trace(services::TraceStore* store, const AcpSharedState& state,
                       std::string_view session_id, std::string_view label) {
  if (!store) return;
  // Sends no record of its own; the label and the current time go with the repair request for this
  // session and instance.
  store->request_runtime_repair(std::string(session_id), instance_text(state), std::string(label),
                                trace_now_ms());
}

}  // namespace corvane::acp::events
