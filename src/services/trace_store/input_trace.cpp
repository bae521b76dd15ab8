/*
 * Turns queue snapshots and steering views into trace rows. Both paths reduce each QueuedInput to
 * a TracedInput, from which the shared helpers build the row's key, summary and payload.
 * record_queue_trace writes one row for the queue and then one per input. The record_input_trace
 * overloads write rows for all inputs or for one changed input, and afterwards push the steering
 * state to the window as text.
 */
#include "services/trace_store/input_trace.h"


#include "core/json_write.h"
#include "core/text.h"
#include "core/time_util.h"
#include "services/run_records/input_records.h"
#include "services/trace_store/trace_store.h"

namespace corvane::services {
namespace {

using nlohmann::json;

// The members of an input that its rows show.
struct TracedInput {
  // The fields from model on are read out of the draft and keep these defaults when the draft
  // lacks them; blocks then stays null.
  std::string input_id;
  std::uint64_t revision = 0;
  std::uint64_t sequence = 0;
  std::string delivery;
  bool unsettled = false;
  bool dispatched = false;
  std::optional<std::string> run_id;
  std::string model;
  bool auto_model = false;
  std::string content;
  json blocks;
};

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The queueRevision member depends on the caller: the queue passes the snapshot's revision,
// steering passes the run's. The preview stops at 160 characters.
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

// Input "a" at revision 3, settled, in the family "queue-input:" gives "queue-input:a:3:false".
// The flag is part of the key so that a change of it gets a row of its own even when the revision
// stays the same.
std::string input_key(const char* family, const TracedInput& in) {
  return std::string(family) + in.input_id + ":" + std::to_string(in.revision) + ":" +
         (in.unsettled ? "true" : "false");
}

// Counts bytes, not characters: "é" in UTF-8 counts 2. An empty string gives 0, while a missing or
// non-string member gives null.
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

// A missing member and one that is not a string both read as empty text, so callers cannot tell
// them apart from a member that is really empty.
std::string draft_text(const nlohmann::ordered_json& draft, const char* name) {
  auto it = draft.find(name);
  return it != draft.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TracedInput traced(const QueuedInput& in) {
  TracedInput t;
  t.input_id = in.input_id;
  t.revision = in.revision;
  t.sequence = in.sequence;
  t.delivery = std::string(to_text(in.status));
  t.unsettled = in.unsettled;
  t.dispatched = in.dispatched;
  t.run_id = in.run_id;
  t.content = draft_text(in.draft, "content");
  if (auto b = in.draft.find("blocks"); b != in.draft.end()) t.blocks = json(*b);
  // A config that is not an object is treated as absent: the model stays empty and auto stays
  // false.
  if (auto c = in.draft.find("config"); c != in.draft.end() && c->is_object()) {
    t.model = draft_text(*c, "modelId");
    auto a = c->find("auto");
    // The type is tested before the read because get<bool> throws on a value of another type. Text
    // such as "true" therefore counts as false.
    t.auto_model = a != c->end() && a->is_boolean() && a->get<bool>();
  }
  return t;
}

}  // namespace

// Replaces each block by its type and sizes, so the text, data and URLs themselves do not reach
// the trace.
json preview_content_blocks(const json& blocks) {
  json out = json::array();
  if (!blocks.is_array()) return out;
  for (const json& b : blocks) {
    if (!b.is_object()) {
      // A malformed block still gets an entry, all nulls, so entry n of the result always
      // describes block n of the input.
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

// The content goes in whole; only the blocks are reduced. Blocks that are not an array give null,
// whereas an empty array gives an empty array.
json build_input_preview(const std::string& content, const json& blocks) {
  return {{"content", content},
          {"blocks", blocks.is_array() ? preview_content_blocks(blocks) : json(nullptr)}};
}

void record_queue_trace(TraceStore& store, const QueueSnapshot& snap) {
  // An empty queue still at revision 0 has nothing to report. An empty queue with a later revision
  // is recorded, since its inputs may have just left it.
  if (snap.inputs.empty() && snap.revision == 0) return;
  // Read once, so the queue row and its input rows carry the same time.
  const std::int64_t at = now_epoch_millis();
  std::uint64_t pending = 0;
  for (const auto& in : snap.inputs)
    if (in.status == InputDelivery::pending) ++pending;
  // Keyed by the queue's revision alone: revision 7 gives "queue:7".
  TraceRecord queue = TraceRecord::native_observed(
      snap.session_id, "queue:" + std::to_string(snap.revision), "queue/update", at);
  queue.summary = {{"sessionId", snap.session_id},
                   {"revision", snap.revision},
                   {"paused", snap.paused},
                   {"reason", text_or_null(snap.pause_reason)},
                   {"pending", pending}};
  // The queue row is handed over before the rows of its inputs.
  store.record(std::move(queue));
  for (const auto& queued : snap.inputs) {
    const TracedInput in = traced(queued);
    TraceRecord r = TraceRecord::native_observed(snap.session_id, input_key("queue-input:", in),
                                                 "input/update", at);
    r.turn_id = in.run_id;
    r.status = in.delivery;
    r.summary = input_summary(snap.session_id, in, snap.revision);
    r.payload = build_input_preview(in.content, in.blocks);
    store.record(std::move(r));
  }
}

namespace {

// The rows of the view's inputs that `traced_input` selects.
template <class Select>
void record_steering_rows(TraceStore& store, const run_store::SteeringView& view, Select traced_input) {
  const run_store::RunCheckpoint& run = view.run;
  const std::int64_t at = now_epoch_millis();
  for (const auto& queued : view.inputs) {
    if (!traced_input(queued)) continue;
    const TracedInput in = traced(queued);
    // The input's leg: the first leg that carried it.
    const run_store::RunLeg* leg = nullptr;
    // The search stops at the first match, so an input carried by legs 2 and 3 is shown under leg
    // 2. The pointer refers into the view's own legs and is used only within this pass.
    for (const auto& l : run.legs)
      if (l.input_id && *l.input_id == in.input_id) {
        leg = &l;
        break;
      }
    TraceRecord update = TraceRecord::native_observed(
        run.session_id, input_key("steering-input:", in), "input/update", at);
    update.turn_id = run.run_id;
    // An input that no leg has carried yet keeps its row, with a null legId and no instance taken
    // from a leg.
    if (leg) update.runtime_instance_id = leg->instance_id;
    update.status = in.delivery;
    update.summary = input_summary(run.session_id, in, run.revision);
    update.summary["purpose"] = "steering";
    update.summary["legId"] = leg ? json(leg->leg_id) : json(nullptr);
    update.payload = build_input_preview(in.content, in.blocks);
    // Only a delivered input also appears as a user message. Its key leaves out the revision, so
    // later revisions of the same input lead to the same key.
    if (queued.status == InputDelivery::delivered) {
      TraceRecord user = TraceRecord::native_observed(
          run.session_id, "steering-user:" + in.input_id, "user/message", at);
      user.turn_id = update.turn_id;
      user.runtime_instance_id = update.runtime_instance_id;
      // Steps count from 1 here: an offset of 0 becomes step 1, and an offset of 4 stays 4.
      if (leg)
        user.step_no = static_cast<std::int64_t>(std::max<std::uint64_t>(leg->step_offset, 1));
      // Copied, not moved, because the update row below still needs its summary and payload.
      user.summary = update.summary;
      user.payload = update.payload;
      store.record(std::move(user));
    }
    store.record(std::move(update));
  }
}

void emit_steering(EventSink& events, std::string text) {
  // By now the rows are already with the store, so a failure here costs only the event.
  try {
    (void)events.emit_text(kSteeringEventName, std::move(text));
  } catch (...) {
    // A failed emission leaves no trace: the window reloads the steering state on its own.
  }
}

// The view's own text: it holds every input of the run with its draft, and a copy into a
// document before the text would cost as much again.
void emit_steering(EventSink& events, const run_store::SteeringView& view) {
  emit_steering(events, view.to_text());
}

}  // namespace

void record_input_trace(TraceStore& store, EventSink& events, const run_store::SteeringView& view) {
  record_steering_rows(store, view, [](const QueuedInput&) { return true; });
  emit_steering(events, view);
}

// For a change to one input: the other inputs get no rows. If no input has this id, no row is
// written, but the window is still sent the whole view.
void record_input_trace(TraceStore& store, EventSink& events, const run_store::SteeringView& view,
                        std::string_view changed) {
  record_steering_rows(store, view, [changed](const QueuedInput& in) { return in.input_id == changed; });
  emit_steering(events, view);
}

// For a caller that already has the view's text, which spares building it again. It is sent as
// given and not compared with the view, so both must describe the same state.
void record_input_trace(TraceStore& store, EventSink& events, const run_store::SteeringView& view,
                        std::string_view changed, std::string text) {
  record_steering_rows(store, view, [changed](const QueuedInput& in) { return in.input_id == changed; });
  emit_steering(events, std::move(text));
}

}  // namespace corvane::services
