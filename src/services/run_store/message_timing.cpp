/*
 * Turns message timing and token usage records into JSON text and back. Reading goes from text
 * through read_json_text to the type's read_json, where one JsonObjectReader picks the keys and
 * its finish gives the Result. Writing builds an ordered_json and dumps it compactly, so the order
 * of the statements in serialize is the order of keys in the text. An empty optional is written in
 * one of two ways, as null or as no key at all, and the helper chosen for a field decides which.
 * Key names appear once for reading and once for writing and must be changed together.
 */
#include "services/run_store/message_timing.h"

#include <cmath>

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::services::run_store {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Always written: null stands for none, so the window sees every stage it expects.
template <class T>
void put_nullable(ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) {
    out[key] = *value;
  } else {
    out[key] = nullptr;
  }
}

// Leaves the key out when there is no value, so a reader can't tell an unset field from one the
// writer didn't know.
template <class T>
void put_present(ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

// ---- MessageTiming -------------------------------------------------------------------------

Result<MessageTiming> MessageTiming::from_json(std::string_view text) {
  return read_json_text<MessageTiming>(text);
}

Result<MessageTiming> MessageTiming::read_json(const json& v) {
  JsonObjectReader r(v, "MessageTiming");
  MessageTiming out;
  out.ttft_ms = r.optional<std::int64_t>("ttftMs");
  // The one required key of this record; the other fields are read as optional.
  out.tool_ms = r.required<std::int64_t>("toolMs");
  out.save_ms = r.optional<std::int64_t>("saveMs");
  out.acp_ready_ms = r.optional<std::int64_t>("acpReadyMs");
  out.dispatch_ms = r.optional<std::int64_t>("dispatchMs");
  out.git_baseline_ms = r.optional<double>("gitBaselineMs");
  // From here on the counts and durations are read as unsigned, unlike the signed stages above;
  // the member types must match.
  out.resource_prepare_ms = r.optional<std::uint64_t>("resourcePrepareMs");
  out.resource_prepared_at_ms = r.optional<std::uint64_t>("resourcePreparedAtMs");
  out.resource_prepare_wait_ms = r.optional<std::uint64_t>("resourcePrepareWaitMs");
  out.resource_prepared_before_send = r.optional<bool>("resourcePreparedBeforeSend");
  out.acp_ready_wait_ms = r.optional<std::uint64_t>("acpReadyWaitMs");
  out.request_sent_ms = r.optional<std::uint64_t>("requestSentMs");
  out.request_to_first_content_ms = r.optional<std::uint64_t>("requestToFirstContentMs");
  out.available_skill_count = r.optional<std::uint64_t>("availableSkillCount");
  out.configured_mcp_count = r.optional<std::uint64_t>("configuredMcpCount");
  out.context_used_tokens = r.optional<std::uint64_t>("contextUsedTokens");
  out.context_window_tokens = r.optional<std::uint64_t>("contextWindowTokens");
  return r.finish(std::move(out));
}

// A record with only tool_ms = 40 gives
// {"ttftMs":null,"toolMs":40,"saveMs":null,"acpReadyMs":null,"dispatchMs":null}: the first five
// keys are always there, the later ones appear only when set.
ordered_json MessageTiming::serialize() const {
  ordered_json out = ordered_json::object();
  put_nullable(out, "ttftMs", ttft_ms);
  out["toolMs"] = tool_ms;
  put_nullable(out, "saveMs", save_ms);
  put_nullable(out, "acpReadyMs", acp_ready_ms);
  put_nullable(out, "dispatchMs", dispatch_ms);
  // Three results are possible: no value writes no key, 12.5 writes 12.5, and NaN or an infinity
  // writes null.
  if (git_baseline_ms) {
    // The writers turn a non-finite double into null; store null explicitly so the in-memory
    // value says the same as the text.
    if (std::isfinite(*git_baseline_ms)) {
      out["gitBaselineMs"] = *git_baseline_ms;
    } else {
      out["gitBaselineMs"] = nullptr;
    }
  }
  put_present(out, "resourcePrepareMs", resource_prepare_ms);
  put_present(out, "resourcePreparedAtMs", resource_prepared_at_ms);
  put_present(out, "resourcePrepareWaitMs", resource_prepare_wait_ms);
  put_present(out, "resourcePreparedBeforeSend", resource_prepared_before_send);
  put_present(out, "acpReadyWaitMs", acp_ready_wait_ms);
  put_present(out, "requestSentMs", request_sent_ms);
  put_present(out, "requestToFirstContentMs", request_to_first_content_ms);
  put_present(out, "availableSkillCount", available_skill_count);
  put_present(out, "configuredMcpCount", configured_mcp_count);
  put_present(out, "contextUsedTokens", context_used_tokens);
  put_present(out, "contextWindowTokens", context_window_tokens);
  return out;
}

std::string MessageTiming::to_json() const { return dump_compact(serialize()); }

// ---- TokenUsage ----------------------------------------------------------------------------

Result<TokenUsage> TokenUsage::from_json(std::string_view text) {
  return read_json_text<TokenUsage>(text);
}

Result<TokenUsage> TokenUsage::read_json(const json& v) {
  JsonObjectReader r(v, "TokenUsage");
  TokenUsage out;
  out.input_tokens = r.required<std::int64_t>("inputTokens");
  out.output_tokens = r.required<std::int64_t>("outputTokens");
  out.cache_tokens = r.optional<std::int64_t>("cacheTokens");
  return r.finish(std::move(out));
}

// With 120 input tokens, 30 output tokens and no cache count the text is
// {"inputTokens":120,"outputTokens":30,"cacheTokens":null}; an unknown cache count thus stays
// distinct from 0.
ordered_json TokenUsage::serialize() const {
  ordered_json out = ordered_json::object();
  out["inputTokens"] = input_tokens;
  out["outputTokens"] = output_tokens;
  put_nullable(out, "cacheTokens", cache_tokens);
  return out;
}

std::string TokenUsage::to_json() const { return dump_compact(serialize()); }

}  // namespace corvane::services::run_store
