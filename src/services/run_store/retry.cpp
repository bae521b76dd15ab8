/*
 * These are the rules for repeating a failed turn on another model. Functions on plain records
 * hold the checks, the blocking forms run them inside a transition, and the asynchronous forms
 * move their arguments into one database job. The stages depend on each other through the run
 * record: the sealed policy supplies the list a decision is checked against, and a stored offer
 * must exist before a decision can take it. The error classifier at the end stands apart; it reads
 * only the error text and touches no run.
 */
#include "services/run_store/retry.h"

#include <algorithm>
#include <array>
#include <utility>

#include <unicode/uchar.h>

#include "core/text.h"
#include "services/db/database.h"
#include "services/redaction/regex_util.h"
#include "services/db/registry_store.h"
#include "services/db/sqlite.h"

namespace corvane::services::run_store {
namespace {

// The status of the input is not part of the condition, so a steering input that has long been
// settled still counts.
constexpr std::string_view kSteeringBoundSql =
    "SELECT EXISTS(SELECT 1 FROM session_inputs WHERE run_id=?1 AND purpose='steering')";

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Only a bare code gets the wording. An error that already carries a message passes through, even
// with one of these two codes.
Error retry_refusal_for_user(Error refusal) {
  if (refusal.is("RUN_RETRY_NOT_PENDING") && refusal.message.empty()) {
    return Error("RUN_RETRY_NOT_PENDING", "回退提议已结束或执行身份已更换");
  }
  if (refusal.is("RUN_RETRY_DECISION_CONFLICT") && refusal.message.empty()) {
    return Error("RUN_RETRY_DECISION_CONFLICT", "回退决定已处理");
  }
  return refusal;
}

// Malformed blocks are passed over, not reported: an entry that is not an object, or whose type is
// missing or not a string, counts as no image. The string test must come before get_ref, which
// throws on another type. An empty array gives false.
bool input_requires_images(const nlohmann::json& content) {
  if (!content.is_array()) return false;
  return std::any_of(content.begin(), content.end(), [](const nlohmann::json& block) {
    if (!block.is_object()) return false;
    auto type = block.find("type");
    return type != block.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "image";
  });
}

Result<RunAutoPolicy> resolve_auto_candidates(const std::vector<ApiEndpoint>& endpoints,
                                              std::string_view endpoint_id,
                                              std::string_view model_id, bool requires_images) {
  auto endpoint = std::find_if(endpoints.begin(), endpoints.end(),
                               [&](const ApiEndpoint& e) { return e.id == endpoint_id; });
  if (endpoint == endpoints.end()) return Error::bare("AUTO_ENDPOINT_MISSING");
  const std::vector<ApiModel>& models = endpoint->models;
  auto selected = std::find_if(models.begin(), models.end(),
                               [&](const ApiModel& m) { return m.id == model_id; });
  if (selected == models.end()) return Error::bare("AUTO_MODEL_MISSING");
  // The selected model must itself be fit for the input; other suitable models on the endpoint do
  // not make up for it.
  if (!selected->is_active || (requires_images && !selected->supports_images)) {
    return Error::bare("AUTO_MODEL_CAPABILITY_CHANGED");
  }
  RunAutoPolicy policy;
  policy.routing_role = selected->routing_role;
  policy.requires_images = requires_images;
  // Example: the selected model A has role r1 and reads images, B has r1 without images, C has r2
  // with images. With requires_images the candidates are [C], without it [B].
  for (const ApiModel& m : models) {
    // The selected model is left out because a retry must move to a different one.
    if (!m.is_active || m.id == model_id) continue;
    // An image input can only go to a model that reads images, whatever its role; otherwise the
    // replacement must serve the same role as the model the user chose.
    const bool fits =
        requires_images ? m.supports_images : m.routing_role == selected->routing_role;
    if (fits) policy.candidate_ids.push_back(m.id);
  }
  return policy;
}

// The seal is tested before equality, so repeating even the same policy after a dispatch gives
// RUN_AUTO_POLICY_SEALED, not success.
Status apply_auto_policy(RunCheckpoint& run, const RunAutoPolicy& policy) {
  // Once anything went out (or the run ended or was retried) the candidates are part of what
  // happened; changing them would let a retry pick a model the first dispatch never allowed.
  if (!run.auto_model || run.terminal || run.retry_used || run.any_leg_dispatched()) {
    return Error::bare("RUN_AUTO_POLICY_SEALED");
  }
  if (run.auto_policy && !(*run.auto_policy == policy)) {
    return Error::bare("RUN_AUTO_POLICY_CONFLICT");
  }
  run.auto_policy = policy;
  return {};
}

// Only the last leg counts: if an earlier leg was dispatched but the newest was not, there is no
// offer. The test for empty legs has to stay ahead of back(), which is undefined on an empty
// vector.
bool retry_offer_allowed(const RunCheckpoint& run, bool steering_bound) {
  return run.phase == RunPhase::running && run.auto_model && !run.retry_used &&
         !run.recovery_pending && run.blockers.empty() && !run.has_output &&
         !run.has_tool_effects && !run.legs.empty() && run.legs.back().dispatched &&
         !steering_bound;
}

// An empty candidate means decline. Every refusal returns before the first field is written, so a
// refused call leaves the record as it was given.
Status apply_retry_decision(RunCheckpoint& run, const RunLease& lease, std::string_view endpoint_id,
                            const std::optional<std::string>& candidate,
                            const std::function<Result<bool>()>& steering_bound) {
  if (run.endpoint_id != endpoint_id) return Error::bare("RUN_RETRY_ENDPOINT_CHANGED");
  if (run.retry_decision) {
    // Checked before the lease: once decided, the run awaits its hand-off or runs on a new leg,
    // so the owner guard would refuse the window repeating its decision.
    if (run.retry_decision->from == lease && run.retry_decision->model_id == candidate) return {};
    // Lease and model must both match to count as a repetition. Two declines match, since two
    // empty optionals compare equal; a decline after a chosen model, or the same model under
    // another lease, ends here.
    return Error::bare("RUN_RETRY_DECISION_CONFLICT");
  }
  if (Status s = run_owner_error(run, lease); !s) return s;
  if (run.phase != RunPhase::running || run.recovery_pending || !run.retry_offer ||
      !run.auto_model || run.retry_used) {
    return Error::bare("RUN_RETRY_NOT_PENDING");
  }
  // Giving up repeats nothing, so blockers, output and steering are not looked at. retry_used
  // stays false, and the run is left in finalizing, not closed.
  if (!candidate) {
    run.terminal = RunTerminal{new_record_id(), RunTerminalReason::error};
    run.phase = RunPhase::finalizing;
  } else {
    // A failed query is returned as an error; taking it for "no steering" could let a repetition
    // through.
    auto steered = steering_bound();
    if (!steered) return std::move(steered).error();
    // The stored offer is only as fresh as the last end of turn, so these conditions are tested
    // again. A steering input bound since then, for example, turns the retry into RUN_RETRY_BUSY
    // and the offer stays in place.
    if (!run.blockers.empty() || run.has_output || run.has_tool_effects || *steered) {
      return Error::bare("RUN_RETRY_BUSY");
    }
    // A run without a policy has no permitted candidates. The current model is refused separately,
    // so the rule holds even if the list were to name it.
    if (!run.auto_policy || !contains(run.auto_policy->candidate_ids, *candidate) ||
        *candidate == run.model_id) {
      return Error::bare("RUN_RETRY_CANDIDATE_CHANGED");
    }
    // The old leg is ended but no new one is added here; awaiting_retry marks that a further
    // dispatch has to follow.
    run.retry_used = true;
    run.model_id = *candidate;
    // The offer requires a leg, so there is one to end.
    if (!run.legs.empty()) run.legs.back().ended = true;
    run.phase = RunPhase::awaiting_retry;
  }
  // Recorded for both outcomes, with the lease the caller used, so that the same request sent
  // again can be recognised above. Clearing the offer keeps it from being taken a second time.
  run.retry_decision = RunRetryDecision{lease, candidate};
  run.retry_offer = false;
  return {};
}

// ---- blocking operations ---------------------------------------------------------------------

Result<bool> run_had_steering(db::Connection& conn, std::string_view run_id) {
  auto exists = conn.query_i64(kSteeringBoundSql, {run_id});
  if (!exists) return std::move(exists).error();
  return *exists != 0;
}

Result<RunCheckpoint> set_run_auto_policy(db::Connection& conn, std::string_view run_id,
                                          const RunAutoPolicy& policy) {
  // Capturing the policy by reference works because transition_run is a blocking call and the
  // mutation is used only during it.
  auto mutate = [&policy](RunCheckpoint& run) { return apply_auto_policy(run, policy); };
  // The policy is sealed before anything went out, so the neighbours' hooks find nothing to do.
  return transition_run(conn, run_neighbour_hooks(), run_id, RunGuard::none(), mutate);
}

Result<RunCheckpoint> set_run_retry_offer(db::Connection& conn, const RunTransitionHooks& hooks,
                                          const RunLease& lease) {
  auto mutate = [&conn](RunCheckpoint& run) -> Status {
    // Read on the transition's own connection, so the offer and the steering check behind it
    // belong to the same transaction.
    auto steered = run_had_steering(conn, run.run_id);
    if (!steered) return std::move(steered).error();
    // A false result is stored as well, which withdraws an offer left from an earlier turn.
    run.retry_offer = retry_offer_allowed(run, *steered);
    return {};
  };
  return transition_run(conn, hooks, lease.run_id, RunGuard::lease(lease), mutate);
}

Result<RunCheckpoint> decide_run_retry(db::Connection& conn, const RunLease& lease,
                                       std::string_view endpoint_id,
                                       const std::optional<std::string>& candidate) {
  // Passed as a callback so that a decline, or a refusal before that point, runs no query.
  auto steered = [&conn, run_id = lease.run_id]() { return run_had_steering(conn, run_id); };
  auto mutate = [&](RunCheckpoint& run) {
    return apply_retry_decision(run, lease, endpoint_id, candidate, steered);
  };
  // The endpoint and an earlier decision are checked before the lease, so the guard is the
  // mutation's own. A decline gives the run a terminal "error", an abnormal end the session
  // inputs must follow like any other.
  return transition_run(conn, run_neighbour_hooks(), lease.run_id, RunGuard::none(), mutate);
}

// ---- asynchronous forms ----------------------------------------------------------------------

Task<Result<RunAutoPolicy>> resolve_auto_candidates(std::shared_ptr<Database> db,
                                                    std::string endpoint_id, std::string model_id,
                                                    bool requires_images) {
  // The job owns its strings, because the string_view parameters of the function it calls must
  // point at something that lives until the job is done.
  auto job = [endpoint_id = std::move(endpoint_id), model_id = std::move(model_id),
              requires_images](db::Connection& conn) -> Result<RunAutoPolicy> {
    auto endpoints = db::query_api_endpoints(conn);
    if (!endpoints) return std::move(endpoints).error();
    return resolve_auto_candidates(*endpoints, endpoint_id, model_id, requires_images);
  };
  co_return co_await db->run(std::move(job));
}

Task<Result<RunCheckpoint>> set_run_auto_policy(std::shared_ptr<Database> db, std::string run_id,
                                                RunAutoPolicy policy) {
  auto job = [run_id = std::move(run_id),
              policy = std::move(policy)](db::Connection& conn) -> Result<RunCheckpoint> {
    return set_run_auto_policy(conn, run_id, policy);
  };
  co_return co_await db->run(std::move(job));
}

Task<Result<RunCheckpoint>> set_run_retry_offer(std::shared_ptr<Database> db, RunLease lease,
                                                RunTransitionHooks hooks) {
  auto job = [hooks = std::move(hooks),
              lease = std::move(lease)](db::Connection& conn) -> Result<RunCheckpoint> {
    return set_run_retry_offer(conn, hooks, lease);
  };
  co_return co_await db->run(std::move(job));
}

Task<Result<RunCheckpoint>> decide_run_retry(std::shared_ptr<Database> db, RunLease lease,
                                             std::string endpoint_id,
                                             std::optional<std::string> candidate) {
  // The optional is carried over as it is; an empty one still means decline when the job runs.
  auto job = [lease = std::move(lease), endpoint_id = std::move(endpoint_id),
              candidate = std::move(candidate)](db::Connection& conn) -> Result<RunCheckpoint> {
    return decide_run_retry(conn, lease, endpoint_id, candidate);
  };
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::run_store

// ---- retryable error classifier --------------------------------------------------------------

namespace corvane::services::run_store {
namespace {

// Entries must be lower case, as they are searched in lowered text. The array size must equal the
// number of entries: a larger size would leave empty strings at the end, and an empty string is
// found in every text, so nothing would be retryable any more.
constexpr std::array<std::string_view, 29> kNonRetryableMarkers{
    "401",          "403",           "authentication",        "invalid api key",
    "invalid x-api-key", "quota",    "限额",                  "connection",
    "network",      "timeout",       "timedout",              "econn",
    "epipe",        "fetch failed",  "broken pipe",           "unexpected eof",
    "channel closed", "failed to send prompt", "already streaming", "sidecar",
    "process exited", "acp",         "context",               "上下文",
    "too many tokens", "max_tokens", "refusal",               "model_selection_failed",
    "auto_endpoint_mismatch"};

// "model_service_failed": the code a turn is reported under when the agent says the model
// service failed it; the agent's own text then may name no status.
constexpr std::array<std::string_view, 6> kRetryableMarkers{
    "server_error", "service unavailable", "no available channel", "无可用渠道",
    "overloaded_error", "model_service_failed"};

// The words before a status code, longest first where one begins another, so "http status"
// is tried before "http" at the same place (the regular expression backtracks to both).
constexpr std::array<std::string_view, 4> kStatusWords{"api error", "http status", "http",
                                                       "status"};

// The length is written even when the result is false, so a caller must look at the result before
// it advances by it.
bool word_char_at(std::string_view text, std::size_t i, std::size_t* length) {
  const Utf8Scalar c = decode_utf8(text, i);
  *length = c.length;
  return c.valid && is_unicode_word_char(c.cp);
}

// Steps back to the start of the preceding character and requires it to end exactly at i. In
// "xhttp 503" the "x" before index 1 makes this true, so "http" is not tried there.
bool word_char_before(std::string_view text, std::size_t i) {
  if (i == 0) return false;
  std::size_t start = floor_char_boundary(text, i - 1);
  std::size_t len = 0;
  return word_char_at(text, start, &len) && start + len == i;
}

bool space_at(std::string_view text, std::size_t i, std::size_t* length) {
  const Utf8Scalar c = decode_utf8(text, i);
  *length = c.length;
  return c.valid && is_unicode_space(c.cp);
}

// Decimal digits of any script are accepted, not only ASCII: an Arabic-Indic five also sets the
// flag. The five pointer may be null, and it is written only when a digit was found.
bool decimal_digit_at(std::string_view text, std::size_t i, std::size_t* length, bool* five) {
  const Utf8Scalar c = decode_utf8(text, i);
  *length = c.length;
  if (!c.valid || u_charType(static_cast<UChar32>(c.cp)) != U_DECIMAL_DIGIT_NUMBER) return false;
  if (five) *five = u_charDigitValue(static_cast<UChar32>(c.cp)) == 5;
  return true;
}

std::size_t skip_spaces(std::string_view text, std::size_t i) {
  std::size_t len = 0;
  while (i < text.size() && space_at(text, i, &len)) i += len;
  return i;
}

// The rest of the pattern after the status word: \s*:?\s*5\d{2}\b.
bool status_code_follows(std::string_view text, std::size_t i) {
  i = skip_spaces(text, i);
  // The colon is optional and may have spaces on both sides, so "status503", "status: 503" and
  // "status : 503" all reach the digits.
  if (i < text.size() && text[i] == ':') i = skip_spaces(text, i + 1);
  std::size_t len = 0;
  bool five = false;
  // The first digit decides the class: "http 404" fails here.
  if (i >= text.size() || !decimal_digit_at(text, i, &len, &five) || !five) return false;
  i += len;
  for (int n = 0; n < 2; ++n) {
    if (i >= text.size() || !decimal_digit_at(text, i, &len, nullptr)) return false;
    i += len;
  }
  // The code must end at a word boundary. "5030" fails because the fourth digit is a word
  // character, while "503)" and a 503 at the end of the text pass.
  return i >= text.size() || !word_char_at(text, i, &len);
}

// Tries every character start that does not follow a word character, which is the left word
// boundary of the pattern. A status word without a fitting code does not end the search; in
// "status unknown, http 502" the match is found at "http".
bool has_5xx_status(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_char_boundary(text, i) || word_char_before(text, i)) continue;
    for (std::string_view word : kStatusWords) {
      if (text.size() - i < word.size()) continue;
      if (!equals_ignore_ascii_case(text.substr(i, word.size()), word)) continue;
      if (status_code_follows(text, i + word.size())) return true;
    }
  }
  return false;
}

}  // namespace

// The order decides mixed texts: "HTTP 503: connection reset" is not retryable because
// "connection" is found first. "API Error: 529" holds no marker and qualifies through the status
// pattern. Empty text matches nothing and gives false.
bool classify_retryable_error(std::string_view error_text) {
  const std::string lowered = to_lower(error_text);
  for (std::string_view marker : kNonRetryableMarkers) {
    if (lowered.find(marker) != std::string::npos) return false;
  }
  for (std::string_view marker : kRetryableMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return has_5xx_status(error_text);
}

}  // namespace corvane::services::run_store
