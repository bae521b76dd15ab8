// Context capacity: the agent's account of a session's native context, the request that asks
// the live agent whether a history fits a smaller window, and the window rules of a model
// switch.
//
// An agent that does not serve Corvane's requests (the installed one) tells the same facts in
// its standard `usage_update`: the context it holds and the window it grants. Its session
// worker then answers both requests from the connection's fresh usage figure, else from the
// stored usage of the session's last assistant message (after a restart no figure is live),
// and refuses with kUsageUnknown when neither exists (ContextUsage below).
//
// The agent requests ("corvane/inspect_context", "corvane/check_context_capacity") are sent by
// the session's worker, which owns the agent connection. ContextChannel is the seam through
// which this module reaches it; the connection pool hands one out for a session's real agent
// runtime, and none for a mock connection. Every request waits at most the reply deadline
// ("acp.extension_request", 8 s, from Timeouts); a late answer is dropped.
//
// Error texts are the constants below or the agent's own. Nothing here changes stored state.
// Thread safety: the functions are stateless; a ContextChannel decides its own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/db/registry_records.h"
#include "services/db/sqlite.h"

namespace corvane::services::endpoints {

inline constexpr std::string_view kIdentityUnavailable = "CONTEXT_WINDOW_UNCONFIRMED: 原会话身份不可用";
inline constexpr std::string_view kFactsMalformed = "CONTEXT_WINDOW_UNCONFIRMED: 原生预算格式无效";
inline constexpr std::string_view kConnectionUnavailable = "CONTEXT_WINDOW_UNCONFIRMED: 原会话连接不可用";
inline constexpr std::string_view kFactsUnconfirmed = "CONTEXT_WINDOW_UNCONFIRMED: 预算读取未确认";
inline constexpr std::string_view kFactsTimeout = "CONTEXT_WINDOW_UNCONFIRMED: 预算读取超时";
inline constexpr std::string_view kNeedsRealBudget = "CONTEXT_WINDOW_UNCONFIRMED: 需要真实原生预算";
inline constexpr std::string_view kControlBusy =
    "CONTEXT_WINDOW_UNCONFIRMED: 原会话控制通道不可用或繁忙，请核对后重试";
inline constexpr std::string_view kCapacityUnconfirmed = "CONTEXT_WINDOW_UNCONFIRMED: 历史容量核对未确认";
inline constexpr std::string_view kCapacityTimeout =
    "CONTEXT_WINDOW_UNCONFIRMED: 历史容量核对超时，保留原模型";
inline constexpr std::string_view kSourceNotReady = "CONTEXT_WINDOW_UNCONFIRMED: 原会话尚未就绪，保留原模型";
inline constexpr std::string_view kUsageUnknown =
    "CONTEXT_WINDOW_UNCONFIRMED: 上下文用量尚未报告，请先发送一条消息或压缩上下文后再切换";
// The history does not fit the target window, which the switch therefore leaves alone.
Error history_too_large(std::uint64_t history_tokens, std::uint64_t window);
inline constexpr std::string_view kBelowFloor = "CONTEXT_WINDOW_UNSUPPORTED: 模型容量低于已验证的64000下限";

inline constexpr std::uint64_t kVerifiedFloor = 64000;
inline constexpr std::uint64_t kLargeWindow = 100000;
inline constexpr std::uint64_t kVeryLargeWindow = 1000000;
inline constexpr const char* kReplyDeadlineName = "acp.extension_request";
inline constexpr std::chrono::seconds kReplyDeadline{8};

struct NativeContextFacts {
  std::string model;
  std::uint64_t provider_capacity = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t native_capacity = 0;
  std::uint64_t effective_capacity = 0;
  std::optional<std::uint64_t> threshold;
  std::uint64_t output_reserve = 0;
  std::uint64_t maintenance_reserve = 0;

  // Exactly the eight keys (or the eight-element array); unknown keys refused.
  static constexpr auto json_fields() {
    using R = NativeContextFacts;
    return json_record<R>("NativeContextFacts", json_field("model", &R::model),
                          json_field("providerCapacity", &R::provider_capacity),
                          json_field("totalTokens", &R::total_tokens),
                          json_field("nativeCapacity", &R::native_capacity),
                          json_field("effectiveCapacity", &R::effective_capacity),
                          json_field("threshold", &R::threshold),
                          json_field("outputReserve", &R::output_reserve),
                          json_field("maintenanceReserve", &R::maintenance_reserve))
        .object_or_array()
        .refuse_unknown();
  }
  static Result<NativeContextFacts> read_json(const nlohmann::json& v) {
    return read_json_record<NativeContextFacts>(v);
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
  bool operator==(const NativeContextFacts&) const = default;
};

// What the agent reported of a session's context in its standard form, or what the session's
// last assistant message stored of its turn: the tokens the context holds, the window the
// agent grants for the model (0: not reported, as for a stored turn), and the model.
struct ContextUsage {
  std::string model;
  std::uint64_t used = 0;
  std::uint64_t window = 0;
  bool operator==(const ContextUsage&) const = default;
};

// The usage of the session's newest assistant message that stored one: its input, output and
// cache tokens together, with its model (empty when it stored none). None without such a
// message.
Result<std::optional<ContextUsage>> stored_turn_usage(db::Connection& conn, std::string_view session_id);

// The context window the endpoint's models give `model`: the first active model with the same
// base id (normalize_model_id); none when no such model.
std::optional<std::uint64_t> configured_window(const std::vector<ApiModel>& models, std::string_view model);

struct ContextSelection {
  std::string endpoint_id;
  std::string model_id;
  std::uint64_t capacity = 0;
  std::string config_fingerprint;

  static constexpr auto json_fields() {
    using R = ContextSelection;
    return json_record<R>("ContextSelection", json_field("endpointId", &R::endpoint_id),
                          json_field("modelId", &R::model_id),
                          json_field("capacity", &R::capacity),
                          json_field("configFingerprint", &R::config_fingerprint))
        .object_or_array()
        .refuse_unknown();
  }
  static Result<ContextSelection> read_json(const nlohmann::json& v) {
    return read_json_record<ContextSelection>(v);
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
  bool operator==(const ContextSelection&) const = default;
};

// How a worker answered one queued request.
template <class T>
struct ChannelReply {
  enum class Kind { answered, queue_refused, reply_dropped };
  Kind kind = Kind::answered;
  Result<T> value;  // with `answered`: the agent's result or its error text
};

// A session's live agent connection as the pool hands it out.
class ContextChannel {
 public:
  virtual ~ContextChannel() = default;
  // Whether the runtime's start-up has finished.
  virtual bool ready() const = 0;
  // Queues inspect_context (waiting for queue space) and awaits the worker's reply.
  virtual Task<ChannelReply<nlohmann::json>> inspect_context() = 0;
  // Queues check_context_capacity without waiting for space and awaits the reply.
  virtual Task<ChannelReply<std::monostate>> check_context_capacity(std::uint64_t capacity) = 0;
};

// The facts of a real agent runtime (`channel` null: a mock connection, kNeedsRealBudget).
Task<Result<NativeContextFacts>> request_native_facts(ContextChannel* channel,
                                                      const Timeouts& timeouts);
// Whether the session's history fits `capacity`: success at once for a mock connection
// (`channel` null), kSourceNotReady before start-up finished, else the agent decides.
Task<Status> confirm_history_fits(ContextChannel* channel, std::uint64_t capacity,
                                  const Timeouts& timeouts);

// ---- the window rules of a model switch ---------------------------------------------------

struct SwitchCapacities {
  std::optional<std::uint64_t> target;
  // The session's stored selection, kept only when 0 < its window <= the target's.
  std::optional<std::pair<std::string, std::string>> source;  // (endpoint id, model)
};

// Reads the target window (first endpoint with the id, first active model with the same base
// id) and the session's stored selection.
Result<SwitchCapacities> switch_capacities(db::Connection& conn, std::string_view endpoint_id,
                                           std::string_view normalized_model,
                                           std::string_view session_id);

// The one-row reads of the switch check, each on the caller's locked connection.
// The stored (endpoint id, model); both none for a missing row.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> read_session_selection(
    db::Connection& conn, std::string_view session_id);
// A run of the session with this id is still being prepared for this endpoint and model.
Result<bool> preparing_checkpoint_exists(db::Connection& conn, std::string_view session_id,
                                         std::string_view run_id, std::string_view endpoint_id,
                                         std::string_view model_id);
// The session has a trace (other than queue and input states), compaction or maintenance record.
Result<bool> session_has_history(db::Connection& conn, std::string_view session_id);

enum class SwitchWindow {
  pass,        // no agent needed
  below_floor, // refused: kBelowFloor
  skip_agent,  // large enough, but the source is not ready: pass once retirement is settled
  ask_agent,   // the live agent must confirm the history fits
};
// `keeps_current_selection` and `source_ready_or_absent` are the pool's answers.
SwitchWindow decide_switch_window(std::optional<std::uint64_t> target, bool keeps_current_selection,
                                  bool source_ready_or_absent);

}  // namespace corvane::services::endpoints

namespace corvane::services::endpoints {

inline constexpr std::string_view kGuardChanged = "RUN_INSTANCE_CHANGED: 历史容量核对归属已变化";
inline constexpr const char* kGuardIntervalName = "model_switch.guard_interval";
inline constexpr std::chrono::milliseconds kGuardInterval{25};

// The pool's side of a guarded switch step.
class SwitchGuard {
 public:
  virtual ~SwitchGuard() = default;
  // Under the pool's lock: the reload admission (its own error), the session's run reservation,
  // its connection carrying `expected_instance` (or none when none is expected) and the reload
  // generation; a mismatch is kGuardChanged.
  virtual Task<Status> check(std::string_view session_id, std::optional<std::uint64_t> expected_instance,
                             std::uint64_t generation) = 0;
};

// Runs `step` while re-checking the guard every guard interval (25 ms): a failed check aborts
// the step and answers the check's error; the step's own result counts only when the check
// after it still passes.
Task<Status> run_guarded_switch_step(SwitchGuard& guard, std::string session_id,
                                     std::optional<std::uint64_t> expected_instance,
                                     std::uint64_t generation, Task<Status> step,
                                     const Timeouts& timeouts);

}  // namespace corvane::services::endpoints
