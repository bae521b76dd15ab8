/*
 * Decides whether a session may move to another model's context window, and gathers what that
 * decision needs. Database reads supply the configured windows, the stored selection and the last
 * turn's usage; a pure rule then says whether the live agent must be asked. Requests to the agent
 * go through a ContextChannel under one reply deadline, and each way of failing gets its own error
 * text. The last function runs a switch step as a separate task and keeps checking that the
 * session still belongs to the caller. Missing data is mostly an empty optional, while a failed
 * query is an error.
 */
#include "services/endpoints/context_capacity.h"

#include "core/json_strict.h"
#include "core/timer.h"
#include <boost/asio/this_coro.hpp>
#include "services/db/registry_store.h"
#include "services/db/session_records.h"
#include "services/endpoints/model_catalog.h"

namespace corvane::services::endpoints {
namespace {

// A reply wrapped so that the time-out is the only error the timer can add.
template <class T>
struct Wrapped {
  ChannelReply<T> reply;
};

// None means either that no endpoint has the id or that it has no matching active model; callers
// cannot tell the two apart.
std::optional<std::uint64_t> active_window(const std::vector<ApiEndpoint>& endpoints,
                                           std::string_view endpoint_id,
                                           std::string_view normalized_model) {
  for (const auto& e : endpoints) {
    if (e.id != endpoint_id) continue;
    return configured_window(e.models, normalized_model);  // later endpoints with the same id are not searched
  }
  return std::nullopt;
}

// A plain cast would turn -1 into 18446744073709551615 and swamp the sum in stored_turn_usage.
std::uint64_t non_negative(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

}  // namespace

Error history_too_large(std::uint64_t history_tokens, std::uint64_t window) {
  return Error::from_text("CONTEXT_WINDOW_TOO_LARGE: 当前上下文 " + std::to_string(history_tokens) +
                          " tokens 放不进目标模型的 " + std::to_string(window) +
                          " tokens 窗口，保留原模型；请先压缩上下文后再切换");
}

// Both sides are normalized, so the caller may pass a raw or a normalized id. An inactive entry is
// passed over and a later active one with the same base id can still match; the first active match
// ends the search.
std::optional<std::uint64_t> configured_window(const std::vector<ApiModel>& models, std::string_view model) {
  const std::string base = normalize_model_id(model);
  for (const auto& m : models)
    if (m.is_active && normalize_model_id(m.id) == base) return m.context_window;
  return std::nullopt;
}

Result<std::optional<ContextUsage>> stored_turn_usage(db::Connection& conn, std::string_view session_id) {
  using Stored = std::pair<std::optional<std::string>, std::string>;
  // rowid breaks the tie of two messages stored within the same second.
  auto row = conn.query_row<Stored>(
      "SELECT model, usage FROM messages WHERE session_id=?1 AND role='assistant' "
      "AND usage IS NOT NULL AND usage<>'' ORDER BY created_at DESC, rowid DESC LIMIT 1",
      {session_id}, [](const db::Row& r) -> Result<Stored> {
        db::RowReader rr(r);
        Stored s{rr.opt_text(0), rr.text(1)};
        return rr.finish(std::move(s));
      });
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<ContextUsage>();
  auto usage = TokenUsage::from_json((*row)->second);
  // A usage text that cannot be read tells nothing; the caller goes on as without one.
  if (!usage) return std::optional<ContextUsage>();
  ContextUsage out;
  out.model = (*row)->first.value_or("");
  // Input 1200, output 300 and no cache figure give 1500. The window keeps its default 0, since a
  // stored turn does not tell it.
  out.used = non_negative(usage->input_tokens) + non_negative(usage->output_tokens) +
             non_negative(usage->cache_tokens.value_or(0));
  return std::optional<ContextUsage>(std::move(out));
}

Task<Result<NativeContextFacts>> request_native_facts(ContextChannel* channel,
                                                      const Timeouts& timeouts) {
  if (!channel) co_return Error::from_text(kNeedsRealBudget);
  // The channel is passed as a parameter because parameters are copied into the coroutine's frame,
  // while a capture would live in the lambda object. The channel itself is not owned: the caller
  // keeps it alive during the call.
  auto ask = [](ContextChannel* c) -> Task<Wrapped<nlohmann::json>> {
    co_return Wrapped<nlohmann::json>{co_await c->inspect_context()};
  };
  auto waited = co_await timeout(timeouts.get(kReplyDeadlineName, kReplyDeadline), ask(channel));
  if (!waited) co_return Error::from_text(kFactsTimeout);
  // The deadline has been ruled out, so what remains is the channel's account: not queued, queued
  // but unanswered, or answered. `value` has a meaning only in the last case, hence the order of
  // the tests.
  auto& reply = waited->reply;
  using Kind = ChannelReply<nlohmann::json>::Kind;
  if (reply.kind == Kind::queue_refused) co_return Error::from_text(kConnectionUnavailable);
  if (reply.kind == Kind::reply_dropped) co_return Error::from_text(kFactsUnconfirmed);
  if (!reply.value) co_return std::move(reply.value).error();
  auto facts = NativeContextFacts::read_json(*reply.value);
  // The reader's own error text is replaced by the fixed one.
  if (!facts) co_return Error::from_text(kFactsMalformed);
  co_return std::move(*facts);
}

Task<Status> confirm_history_fits(ContextChannel* channel, std::uint64_t capacity,
                                  const Timeouts& timeouts) {
  // Unlike request_native_facts, a null channel is a success here: there is no real history to
  // check.
  if (!channel) co_return Status{};
  if (!channel->ready()) co_return Error::from_text(kSourceNotReady);
  auto ask = [](ContextChannel* c, std::uint64_t cap) -> Task<Wrapped<std::monostate>> {
    co_return Wrapped<std::monostate>{co_await c->check_context_capacity(cap)};
  };
  auto waited =
      co_await timeout(timeouts.get(kReplyDeadlineName, kReplyDeadline), ask(channel, capacity));
  if (!waited) co_return Error::from_text(kCapacityTimeout);
  auto& reply = waited->reply;
  using Kind = ChannelReply<std::monostate>::Kind;
  // This request does not wait for queue space, so a refusal can simply mean a full queue; the
  // text therefore says busy, where request_native_facts says unavailable.
  if (reply.kind == Kind::queue_refused) co_return Error::from_text(kControlBusy);
  if (reply.kind == Kind::reply_dropped) co_return Error::from_text(kCapacityUnconfirmed);
  if (!reply.value) co_return std::move(reply.value).error();
  co_return Status{};
}

Result<SwitchCapacities> switch_capacities(db::Connection& conn, std::string_view endpoint_id,
                                           std::string_view normalized_model,
                                           std::string_view session_id) {
  auto endpoints = db::query_api_endpoints(conn);
  if (!endpoints) return std::move(endpoints).error();
  SwitchCapacities out;
  out.target = active_window(*endpoints, endpoint_id, normalized_model);
  auto stored = read_session_selection(conn, session_id);
  if (!stored) return std::move(stored).error();
  const auto& [endpoint, model] = *stored;
  // With a target of 200000, a stored model of 128000 is kept as the source; with a target of
  // 100000 it is dropped. An unknown window on either side also leaves the source empty, without
  // an error.
  if (endpoint && model && out.target) {
    auto source = active_window(*endpoints, *endpoint, normalize_model_id(*model));
    if (source && *source > 0 && *source <= *out.target)
      out.source = std::make_pair(*endpoint, *model);
  }
  return out;
}

Result<std::pair<std::optional<std::string>, std::optional<std::string>>> read_session_selection(
    db::Connection& conn, std::string_view session_id) {
  using Stored = std::pair<std::optional<std::string>, std::optional<std::string>>;
  auto row = conn.query_row<Stored>("SELECT endpoint_id,model FROM sessions WHERE id=?1", {session_id},
                                    [](const db::Row& r) -> Result<Stored> {
                                      db::RowReader rr(r);
                                      Stored s{rr.opt_text(0), rr.opt_text(1)};
                                      return rr.finish(std::move(s));
                                    });
  if (!row) return std::move(row).error();
  // A missing session thus looks the same as one whose two columns are NULL.
  if (!*row) return Stored{};
  return std::move(**row);
}

Result<bool> preparing_checkpoint_exists(db::Connection& conn, std::string_view session_id,
                                         std::string_view run_id, std::string_view endpoint_id,
                                         std::string_view model_id) {
  // A checkpoint without one of the two JSON keys does not match, because json_extract gives NULL
  // and NULL equals nothing.
  auto n = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints WHERE session_id=?1 AND run_id=?2 "
      "AND phase='preparing' AND json_extract(checkpoint_json,'$.endpointId')=?3 "
      "AND json_extract(checkpoint_json,'$.modelId')=?4)",
      {session_id, run_id, endpoint_id, model_id});
  if (!n) return std::move(n).error();
  return *n != 0;
}

// The queue's own rows (queue and input states) are written before the session's first turn
// when its first input waits in the queue; they say nothing of the conversation.
Result<bool> session_has_history(db::Connection& conn, std::string_view session_id) {
  // One record in any of the three tables is enough. ?1 is bound once and used by all three
  // subqueries.
  auto n = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM session_trace_events WHERE session_id=?1 "
      "AND event_type NOT IN ('queue/update','input/update')) "
      "OR EXISTS(SELECT 1 FROM session_compaction_operations WHERE session_id=?1) "
      "OR EXISTS(SELECT 1 FROM session_compaction_maintenance WHERE session_id=?1)",
      {session_id});
  if (!n) return std::move(n).error();
  return *n != 0;
}

// The order of the tests matters: 0 means unknown and must pass before the floor test would refuse
// it. Examples: 32000 is below_floor; 64000 asks the agent; 100000 avoids the agent only when the
// current selection is kept; 1000000 avoids it in either case. Source readiness only chooses
// between pass and skip_agent.
SwitchWindow decide_switch_window(std::optional<std::uint64_t> target, bool keeps_current_selection,
                                  bool source_ready_or_absent) {
  if (!target || *target == 0) return SwitchWindow::pass;
  if (*target < kVerifiedFloor) return SwitchWindow::below_floor;
  if (*target >= kVeryLargeWindow || (*target >= kLargeWindow && keeps_current_selection))
    return source_ready_or_absent ? SwitchWindow::pass : SwitchWindow::skip_agent;
  return SwitchWindow::ask_agent;
}

}  // namespace corvane::services::endpoints

namespace corvane::services::endpoints {

// The session id is taken by value because it is read again after each suspension. `guard` and
// `timeouts` are references and must outlive the call. The step is spawned only once a first check
// has passed.
Task<Status> run_guarded_switch_step(SwitchGuard& guard, std::string session_id,
                                     std::optional<std::uint64_t> expected_instance,
                                     std::uint64_t generation, Task<Status> step,
                                     const Timeouts& timeouts) {
  if (Status s = co_await guard.check(session_id, expected_instance, generation); !s) co_return s;
  // The step leaves its result in a slot of its own. Waiting for it under the guard's tick must
  // not be how the result is taken: when the tick and the step's end meet, the cancelled wait
  // may already have taken the result, and a second join would only answer that it is gone.
  auto slot = std::make_shared<std::optional<Status>>();
  // The task holds its own reference to the slot: after an abort this function returns without
  // joining, and the slot must still exist if the task is winding down.
  auto wrapped = [](Task<Status> inner, std::shared_ptr<std::optional<Status>> out) -> Task<void> {
    *out = co_await std::move(inner);
  };
  auto ex = co_await boost::asio::this_coro::executor;
  JoinHandle<void> running = spawn(ex, wrapped(std::move(step), slot));
  const Duration interval = timeouts.get(kGuardIntervalName, kGuardInterval);
  for (;;) {
    auto waited = co_await timeout(interval, running.join());
    // A deadline error returned by the step itself lies in the slot, not in `waited`, so it is not
    // mistaken for a tick.
    const bool tick = !waited && waited.error().is(kDeadlineReason);
    // is_finished() catches a step that ended just as the tick fired; without it, the loop would
    // wait for a task already done.
    if (!tick || running.is_finished()) {
      Status result;
      if (*slot) {
        result = std::move(**slot);
      } else if (!tick) {
        result = std::move(waited);  // the step ended without a result (it threw)
      } else {
        // The tick took the place of the join's answer, so the finished task is joined once more
        // to learn why it left no result.
        auto late = co_await running.join();
        if (!late) result = std::move(late);
      }
      // A mismatch here replaces the step's result, even a success, because ownership may have
      // changed since the last tick.
      if (Status s = co_await guard.check(session_id, expected_instance, generation); !s) co_return s;
      co_return result;
    }
    // The step is still running. When the check passes, the loop waits for another full interval,
    // so the time between checks is the interval plus the check itself.
    if (Status s = co_await guard.check(session_id, expected_instance, generation); !s) {
      running.abort();
      co_return s;
    }
  }
}

}  // namespace corvane::services::endpoints
