/*
 * Chooses how one agent notification is handled, from its `_meta` keys and the type of its update,
 * and awaits that handling to its end. The ordinary path keeps a fixed order: the run saves its
 * observation, a sequence number is taken, trace records are written, and the window event goes
 * out under the same number. The shared state is passed const, yet the objects it points to change
 * here: the managed run's context and recovery mark, the usage figure and the compaction reports.
 * Failures returned by the seams become error events or log lines, not results for the caller.
 */
#include "acp/events/notification_handler.h"

#include <limits>

#include <spdlog/spdlog.h>

#include "acp/events/emission.h"
#include "acp/events/trace_meta.h"
#include "acp/events/update_mapping.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "core/time_util.h"

namespace corvane::acp::events {

namespace {

using nlohmann::json;
namespace p = protocol;
namespace rs = services::run_store;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log_target("corvane::acp::events");
  return log;
}

// The result points into `meta` and lives only as long as it does. A key whose value is JSON null
// still gives a non-null pointer, so callers that branch on the pointer test for the key's
// presence, not for a useful value.
const json* meta_member(const p::Meta& meta, std::string_view key) {
  if (!meta || !meta->is_object()) return nullptr;
  auto it = meta->find(key);
  return it == meta->end() ? nullptr : &*it;
}

void emit_error(const NotificationContext& ctx, const AcpSharedState& state,
                std::string_view session_id, std::string_view text) {
  if (!ctx.events) return;
  emit_next_acp_event(*ctx.events, state, session_id, AcpEvent::error(std::string(text)));
}

// The acknowledged input id when the acknowledgement keeps the rules: "id" a string of 1 to
// 128 bytes, then "v" the unsigned integer 1 (1.0 and -1 are not).
std::optional<std::string> valid_ack_id(const json& ack) {
  if (!ack.is_object()) return std::nullopt;
  auto id = ack.find("id");
  if (id == ack.end() || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  // size() counts bytes, not characters: 128 ASCII letters pass, while 43 Chinese characters of
  // three UTF-8 bytes each make 129 and are refused.
  if (text.empty() || text.size() > kMaxAckIdBytes) return std::nullopt;
  auto v = ack.find("v");
  // nlohmann parses a plain 1 as unsigned. The type test comes before get, which would otherwise
  // convert 1.0 to 1 and accept it.
  if (v == ack.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != 1)
    return std::nullopt;
  return text;
}

// What the run observation reads of an update, in the protocol's member names.
json observation_json(const p::SessionUpdate& update) {
  json o = json::object();
  o["sessionUpdate"] = p::session_update_kind(update);
  auto content_of = [&](const p::ContentChunk& chunk) {
    json c = json::object();
    c["type"] = chunk.content.type();
    // A chunk without text, such as an image, is observed by its type alone.
    if (const std::string* text = chunk.content.text()) c["text"] = *text;
    o["content"] = std::move(c);
  };
  if (auto* c = std::get_if<p::AgentMessageChunk>(&update)) content_of(*c);
  if (auto* c = std::get_if<p::AgentThoughtChunk>(&update)) content_of(*c);
  if (auto* t = std::get_if<p::ToolCallStarted>(&update)) {
    o["toolCallId"] = t->call.tool_call_id;
    o["title"] = t->call.title;
    if (t->call.raw_input) o["rawInput"] = *t->call.raw_input;
  }
  if (auto* t = std::get_if<p::ToolCallProgress>(&update)) {
    o["toolCallId"] = t->update.tool_call_id;
    // A progress update may carry only what changed, so an absent title or input is left out of
    // the object and not written as null.
    if (t->update.title) o["title"] = *t->update.title;
    if (t->update.raw_input) o["rawInput"] = *t->update.raw_input;
  }
  return o;
}

bool subagent_kind(const p::SessionUpdate& update) {
  return std::holds_alternative<p::AgentMessageChunk>(update) ||
         std::holds_alternative<p::AgentThoughtChunk>(update) ||
         std::holds_alternative<p::ToolCallStarted>(update) ||
         std::holds_alternative<p::ToolCallProgress>(update);
}

// The hint names an empty parent on purpose: the update has none, whatever claudeCode says.
bool hint_clears_parent(const p::Meta& meta) {
  const json* trace = meta_member(meta, "corvaneTrace");
  if (!trace || !trace->is_object()) return false;
  auto it = trace->find("parentToolCallId");
  return it != trace->end() && it->is_string() && it->get_ref<const std::string&>().empty();
}

Task<void> background_path(const NotificationContext& ctx, std::string_view session_id,
                           const json& value) {
  // Starting from a failure means an empty seam needs no branch of its own: the announcement below
  // takes its error path.
  Result<json> stored = Error::plain(std::string(kBackgroundUnavailable));
  if (ctx.seams.store_background_result)
    stored = co_await ctx.seams.store_background_result(std::string(session_id), value);
  announce_background_result(ctx, session_id, stored);
}

Task<void> acknowledgement_path(const NotificationContext& ctx, const AcpSharedState& state,
                                std::string_view session_id, const json& ack) {
  auto id = valid_ack_id(ack);
  if (!id) {
    // The run is read without a check here, so the caller must already know that `managed_run` is
    // set.
    state.managed_run->mark_recovery_required();
    emit_error(ctx, state, session_id, kSteerAckInvalid);
    co_return;
  }
  co_await settle_input_acknowledgement(ctx, state, session_id, *id);
}

}  // namespace

void announce_background_result(const NotificationContext& ctx, std::string_view session_id,
                                const Result<json>& stored) {
  if (!stored) {
    logger()->warn("Background result persistence failed: connection_id={}", session_id);
    // The window gets only the session id; the error itself is not passed on.
    if (ctx.events) ctx.events->emit(kBackgroundErrorEvent, json(std::string(session_id)));
    return;
  }
  if (ctx.events) ctx.events->emit(kBackgroundResultEvent, *stored);
}

Task<void> settle_input_acknowledgement(const NotificationContext& ctx, const AcpSharedState& state,
                                        std::string_view session_id, const std::string& input_id) {
  const std::shared_ptr<rs::ManagedRun>& run = state.managed_run;
  if (!run) co_return;
  // Steering is asked first and has three outcomes: a failed save ends here, a settlement ends
  // here, and an empty answer means the id is no steering input, so control falls through to the
  // queue.
  if (ctx.seams.acknowledge_steering) {
    auto settled =
        co_await ctx.seams.acknowledge_steering(std::string(session_id), run->event_context(), input_id);
    if (!settled) {
      run->mark_recovery_required();
      emit_error(ctx, state, session_id, kSteerAckSaveFailed);
      co_return;
    }
    if (*settled) {
      SteeringSettlement& s = **settled;
      // The input is settled but the run has no context to go on with, so publish is skipped and
      // the run is marked for recovery.
      if (!s.context) {
        run->mark_recovery_required();
        emit_error(ctx, state, session_id, kRunInstanceRequired);
        co_return;
      }
      // The context is replaced before publishing, so whatever reads the run from publish onwards
      // finds the new one.
      run->replace_event_context(std::move(*s.context));
      if (s.publish) s.publish();
      co_return;
    }
  }

  if (!ctx.seams.acknowledge_queue) co_return;
  // The context is read from the run again because the copy given to the steering seam was moved
  // or consumed by that call. Only a failure matters in the answer: a successful false, meaning
  // the queue does not hold the id, passes without any event.
  auto queued =
      co_await ctx.seams.acknowledge_queue(std::string(session_id), run->event_context(), input_id);
  if (!queued) {
    run->mark_recovery_required();
    emit_error(ctx, state, session_id, kQueueAckSaveFailed);
  }
}

namespace {

Task<void> ordinary_path(const NotificationContext& ctx, const AcpSharedState& state,
                         std::string_view session_id, const TurnTraceState* turn,
                         const p::SessionNotification& notification) {
  const p::SessionUpdate& update = notification.update;
  const json* meta = notification.meta ? &*notification.meta : nullptr;

  // 1-2. The hint counts only for the running turn; its step is shifted by the turn's offset.
  std::optional<CorvaneTraceMetaV1> hint = read_trace_meta(meta);
  // A hint that survives this test implies a non-null `turn`, which is why the shift below can
  // read the turn's offset without checking it.
  if (hint && (!turn || hint->turn_id != turn->turn_id || hint->turn_no != turn->turn_no))
    hint.reset();
  if (hint && hint->step_no) {
    std::int64_t shifted = 0;
    // With a hinted step of 2 and an offset of 3 the step becomes 5. A sum that does not fit in 64
    // bits drops only the step; the rest of the hint still serves the trace.
    if (__builtin_add_overflow(*hint->step_no, turn->step_offset, &shifted))
      hint->step_no.reset();
    else
      hint->step_no = shifted;
  }
  // The hinted step wins when it is positive, then the turn's own current step, and 1 when no turn
  // is running. A shifted step of 0 or below is passed over here but stays in the hint given to
  // the trace.
  std::int64_t step = 1;
  if (hint && hint->step_no && *hint->step_no > 0)
    step = *hint->step_no;
  else if (turn)
    step = turn->current_step();

  // 3. The run keeps what its checkpoint needs before anything is shown.
  if (state.managed_run && ctx.run_store) {
    // The step is clamped at 0 before the cast, since a negative value would wrap to a huge
    // unsigned one.
    Status observed = co_await state.managed_run->observe_update(
        *ctx.run_store, ctx.legacy, static_cast<std::uint64_t>(std::max<std::int64_t>(step, 0)),
        observation_json(update));
    // Returning before next_seq means a dropped update uses up no number of its own, writes no
    // trace and shows nothing but the error.
    if (!observed) {
      emit_error(ctx, state, session_id, kObservationSaveFailed);
      co_return;
    }
  }

  // 4-5. One number for the update's trace records and its event.
  const std::uint64_t seq = state.next_seq();
  // Runs before the sub-agent and notice checks below, so updates that those hold back from the
  // window are still traced. The scanner is dereferenced unchecked and must not be null.
  project_update_trace(ctx.trace, state, session_id, seq, turn, hint ? &*hint : nullptr, update,
                       *ctx.scanner);

  // 6-7. A sub-agent's output is traced, not shown.
  std::optional<std::string> parent = read_trace_parent_tool_call_id(meta);
  // The hint's parent has priority, and claudeCode is asked only when the hint is silent. An
  // explicitly empty parent in the hint blocks that fallback, so the update counts as the main
  // agent's.
  if (!parent && !hint_clears_parent(notification.meta))
    parent = claude_code_parent_tool_use_id(update);
  // Both conditions are needed: an update of another kind, such as a usage figure, goes on to the
  // window even when it names a parent.
  if (parent && subagent_kind(update)) co_return;

  // The agent's English report of a server of the session is the user's notice, not the answer.
  if (std::optional<std::string> notice = agent_status_notice(update)) {
    // The update ends here even when the seam is empty, so the status line is never shown as part
    // of the answer.
    if (ctx.seams.chat_notice) co_await ctx.seams.chat_notice(std::string(session_id), std::move(*notice));
    co_return;
  }

  // 8.
  if (ctx.events) map_session_update_event(*ctx.events, state, session_id, seq, update);
}

}  // namespace

std::optional<std::string> agent_status_notice(const p::SessionUpdate& update) {
  const auto* chunk = std::get_if<p::AgentMessageChunk>(&update);
  if (!chunk || !chunk->meta || !chunk->meta->is_object()) return std::nullopt;
  auto cc = chunk->meta->find("claudeCode");
  if (cc == chunk->meta->end() || !cc->is_object()) return std::nullopt;
  // A missing key and a value that is not a string both read as empty text, so the comparisons
  // below need no type checks.
  auto text_of = [&](const char* key) -> std::string {
    auto it = cc->find(key);
    return it != cc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text_of("kind") != "mcpServerStatus") return std::nullopt;
  const std::string server = text_of("server");
  const std::string status = text_of("status");
  const std::string named = server.empty() ? "MCP 服务器" : "MCP 服务器“" + server + "”";
  if (status == "needs-auth") return named + "需要身份验证，验证之前本会话无法使用它的工具";
  // Reached for every status other than "needs-auth", a missing one included.
  return named + "未能启动，本会话中无法使用它的工具，可在扩展中心查看它的设置";
}

std::optional<std::string> claude_code_parent_tool_use_id(const p::SessionUpdate& update) {
  // Stays null for update types not listed below, which therefore have no parent. Otherwise it
  // points into `update`, so nothing is copied until the id is returned.
  const p::Meta* meta = nullptr;
  if (auto* c = std::get_if<p::UserMessageChunk>(&update)) meta = &c->meta;
  if (auto* c = std::get_if<p::AgentMessageChunk>(&update)) meta = &c->meta;
  if (auto* c = std::get_if<p::AgentThoughtChunk>(&update)) meta = &c->meta;
  if (auto* c = std::get_if<p::ToolCallStarted>(&update)) meta = &c->call.meta;
  if (auto* c = std::get_if<p::ToolCallProgress>(&update)) meta = &c->update.meta;
  if (!meta) return std::nullopt;
  const json* cc = meta_member(*meta, "claudeCode");
  if (!cc || !cc->is_object()) return std::nullopt;
  auto id = cc->find("parentToolUseId");
  if (id == cc->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return std::nullopt;
  return id->get<std::string>();
}

namespace {

// The trace of a standard compaction report: the run its compaction started in, which is the
// only tie the standard form has to a run; none for one the agent started between turns.
std::optional<json> standard_compaction_trace(const AcpSharedState& state, const json& notice) {
  auto id = notice.find("operationId");
  if (id == notice.end() || !id->is_string()) return std::nullopt;
  std::string run = state.standard_compaction->run_of(id->get_ref<const std::string&>());
  if (run.empty()) return std::nullopt;
  // For a compaction started in run "r1" this gives {"v":1,"turnId":"r1","turnNo":1}; the turn
  // number is fixed at 1.
  return json{{"v", 1}, {"turnId", std::move(run)}, {"turnNo", 1}};
}

std::string current_run(const AcpSharedState& state) {
  return state.managed_run ? state.managed_run->event_context().lease.run_id : std::string();
}

// Requires `state.standard_compaction` to be set; the callers check standard_compaction_reports()
// first. Notices are awaited one by one, which keeps their order.
Task<void> hand_on_compaction_notices(const NotificationContext& ctx, const AcpSharedState& state,
                                      std::string_view session_id, std::vector<json> notices) {
  if (!ctx.seams.compaction_notice) co_return;
  for (auto& notice : notices) {
    // Built in a statement of its own because the call below moves the notice away, and the
    // operation id must be read before that.
    std::optional<json> trace = standard_compaction_trace(state, notice);
    co_await ctx.seams.compaction_notice(state, std::string(session_id), std::move(notice), std::move(trace));
  }
}

}  // namespace

Task<void> close_standard_compactions(const NotificationContext& context, const AcpSharedState& state,
                                      std::string_view session_id, bool interrupted) {
  if (!state.standard_compaction_reports()) co_return;
  auto notices =
      state.standard_compaction->close_open(format_rfc3339(std::chrono::system_clock::now()), interrupted);
  co_await hand_on_compaction_notices(context, state, session_id, std::move(notices));
}

Task<void> settle_unreported_standard_compaction(const NotificationContext& context,
                                                 const AcpSharedState& state, std::string_view session_id) {
  if (!state.standard_compaction_reports()) co_return;
  auto notices =
      state.standard_compaction->end_manual_unreported(format_rfc3339(std::chrono::system_clock::now()));
  co_await hand_on_compaction_notices(context, state, session_id, std::move(notices));
}

void remember_context_usage(const AcpSharedState& state, const p::SessionUpdate& update) {
  const auto* usage = std::get_if<p::UsageUpdate>(&update);
  // The agent reports 0 when a compaction told it nothing of what remains (its next answer
  // corrects it): a conversation holds more than nothing, so the figure before stands.
  if (!usage || !state.context_usage || usage->used == 0) return;
  // Stays empty when the key is missing or not a string; the figure is recorded all the same.
  std::optional<std::string> model;
  if (const json* named = meta_member(usage->meta, "_claude/model"); named && named->is_string())
    model = named->get<std::string>();
  state.context_usage->record(usage->used, usage->size, std::move(model));
}

Task<void> handle_session_notification(const NotificationContext& context,
                                       const AcpSharedState& state, std::string_view session_id,
                                       const TurnTraceState* turn,
                                       const p::SessionNotification& notification) {
  // Before any path: whatever else the update carries, its figure is the connection's latest.
  remember_context_usage(state, notification.update);
  // The key tests run in order and each returns, so a notification carrying several of these keys
  // is handled by the first alone. The pointers refer into `notification`, which has to outlive
  // the awaits.
  if (const json* background = meta_member(notification.meta, "corvaneBackground")) {
    co_await background_path(context, session_id, *background);
    co_return;
  }
  if (const json* ack = meta_member(notification.meta, "corvaneInputAck")) {
    // Without a managed run the acknowledgement is still consumed and does not reach the ordinary
    // path.
    if (state.managed_run) co_await acknowledgement_path(context, state, session_id, *ack);
    co_return;
  }
  if (const json* compaction = meta_member(notification.meta, "corvaneCompaction")) {
    if (context.seams.compaction_notice) {
      std::optional<json> trace;
      if (const json* t = meta_member(notification.meta, "corvaneTrace")) trace = *t;
      co_await context.seams.compaction_notice(state, std::string(session_id), *compaction,
                                               std::move(trace));
    }
    co_return;
  }
  // A compaction update from an agent that does not report in the standard form fails this test
  // and falls through to the ordinary path.
  if (const auto* standard = std::get_if<p::CompactionUpdate>(&notification.update);
      standard && state.standard_compaction_reports()) {
    auto notices = state.standard_compaction->map(
        *standard, format_rfc3339(std::chrono::system_clock::now()), current_run(state));
    co_await hand_on_compaction_notices(context, state, session_id, std::move(notices));
    co_return;
  }
  // The figure is the compaction's count before or after as well as the context's size.
  if (const auto* usage = std::get_if<p::UsageUpdate>(&notification.update);
      usage && state.standard_compaction_reports()) {
    // There is no return after this block: the compaction notices go out first, then the same
    // usage update takes the ordinary path as well.
    auto notices = state.standard_compaction->usage(usage->used, format_rfc3339(std::chrono::system_clock::now()));
    co_await hand_on_compaction_notices(context, state, session_id, std::move(notices));
  }
  co_await ordinary_path(context, state, session_id, turn, notification);
}

}  // namespace corvane::acp::events
