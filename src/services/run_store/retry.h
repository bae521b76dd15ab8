// The automatic model choice of a run: which models may take over a failed first dispatch
// (the auto policy), whether a repetition is safe at the end of a failed turn (the retry
// offer), and the one decision taken on that offer (retry on a candidate, or give up).
//
// Order of use: the dispatch of an input sent with the automatic choice resolves the candidates
// (resolve_auto_candidates) and seals them on the run before the first dispatch
// (set_run_auto_policy); at the end of a turn the session worker recomputes the offer
// (set_run_retry_offer); the window's retry command decides (decide_run_retry), after which the
// run is dispatched again from "awaiting_retry".
//
// What it promises
// - The policy is fixed once: setting the same policy again changes nothing; another policy,
//   or any policy once the run was dispatched, retried or ended, is refused.
// - An offer is made only when nothing happened that a repetition could duplicate: the run is
//   running, automatic, not yet retried, not under recovery, has no open interaction, produced
//   no output and no tool effect, its last leg went out, and no steering input was ever bound
//   to it. The offer is recomputed and stored on every end of turn (no condition is an error).
// - A decision is taken once per run; repeating the identical decision returns the stored
//   record without a write, any other decision is a conflict. A run is retried at most once
//   (retryUsed), and never onto its current model or a model outside its policy.
// - Declining ends the run like a failed turn: a fresh terminal event with reason "error" and
//   phase "finalizing".
// - Every operation is one transaction; a refusal leaves the run as it was. Revisions never
//   wrap (RUN_REVISION_OVERFLOW).
//
// Refusals (bare codes; the retry command words RUN_RETRY_NOT_PENDING and
// RUN_RETRY_DECISION_CONFLICT for the user):
//   resolve_auto_candidates: "AUTO_ENDPOINT_MISSING", "AUTO_MODEL_MISSING",
//     "AUTO_MODEL_CAPABILITY_CHANGED"
//   set_run_auto_policy: "RUN_AUTO_POLICY_SEALED", "RUN_AUTO_POLICY_CONFLICT"
//   set_run_retry_offer: the owner guard's texts
//   decide_run_retry: "RUN_RETRY_ENDPOINT_CHANGED" (checked before the lease),
//     "RUN_RETRY_DECISION_CONFLICT", the owner guard's texts, "RUN_RETRY_NOT_PENDING",
//     "RUN_RETRY_BUSY", "RUN_RETRY_CANDIDATE_CHANGED"
//   and the store's load errors and database errors.
//
// Every change is a transition with the neighbours' hooks: a declined retry is an abnormal end
// ("error"), so the run's queue and steering inputs follow it and the queue pauses.
//
// Thread safety: as in terminal.h (blocking forms on the database thread, asynchronous forms
// from any task).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/run_records/run_records.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {

// What the session worker reports at the end of a turn: the offer (followed by the failure
// text), or the failure to store it.
inline constexpr const char* kAutoRetryAvailablePrefix = "RUN_AUTO_RETRY_AVAILABLE: ";
inline constexpr const char* kRetryOfferSaveFailedText =
    "RUN_CHECKPOINT_SAVE_FAILED: 无法保存回退判定，请核对执行状态";

// The retry command's wording of decide_run_retry's refusals for the user: RUN_RETRY_NOT_PENDING
// and RUN_RETRY_DECISION_CONFLICT get their explanations, every other error stays as it is.
Error retry_refusal_for_user(Error refusal);

// True when any content block of the input is an image ("type" "image"); such an input needs a
// model that accepts images. `content` is the input's list of blocks; any other value has none.
bool input_requires_images(const nlohmann::json& content);

// The policy for endpoint `endpoint_id` and selected model `model_id` among `endpoints`
// (creation order): the endpoint's other active models, in list order, that accept images
// when `requires_images`, or else share the selected model's routing role. An empty list of
// candidates is a valid policy.
Result<RunAutoPolicy> resolve_auto_candidates(const std::vector<ApiEndpoint>& endpoints,
                                              std::string_view endpoint_id,
                                              std::string_view model_id, bool requires_images);

// Whether a failed turn's error text qualifies for an automatic fallback offer: an overloaded or
// unavailable model service, or an HTTP 5xx status, does; credentials, quota, connection,
// transport, context-size, refusal and selection failures never do (a marker of those wins over
// any other sign in the same text). Markers are matched on the Unicode lower-cased text as plain
// substrings; the 5xx status ("api error", "http", "http status" or "status", an optional colon,
// then 500-599 as a whole number) on the text as given, ignoring case. Pure.
bool classify_retryable_error(std::string_view error_text);

// ---- the record changes, without a database ------------------------------------------------

Status apply_auto_policy(RunCheckpoint& run, const RunAutoPolicy& policy);

// The offer as it follows from the run and whether a steering input was ever bound to it.
bool retry_offer_allowed(const RunCheckpoint& run, bool steering_bound);

// The decision on a run loaded unchanged: checks in the documented order and changes the copy.
// `steering_bound` is asked only when a retry needs it. Leaves an identical earlier decision
// as it is.
Status apply_retry_decision(RunCheckpoint& run, const RunLease& lease, std::string_view endpoint_id,
                            const std::optional<std::string>& candidate,
                            const std::function<Result<bool>()>& steering_bound);

// ---- blocking operations (database thread) ---------------------------------------------------

// True when any steering input was ever bound to the run.
Result<bool> run_had_steering(db::Connection& conn, std::string_view run_id);

Result<RunCheckpoint> set_run_auto_policy(db::Connection& conn, std::string_view run_id,
                                          const RunAutoPolicy& policy);
Result<RunCheckpoint> set_run_retry_offer(db::Connection& conn, const RunTransitionHooks& hooks,
                                          const RunLease& lease);
// `candidate` none declines the retry.
Result<RunCheckpoint> decide_run_retry(db::Connection& conn, const RunLease& lease,
                                       std::string_view endpoint_id,
                                       const std::optional<std::string>& candidate);

// ---- asynchronous forms (one Database job each) ----------------------------------------------

// Reads the endpoints (no transaction, nothing written).
Task<Result<RunAutoPolicy>> resolve_auto_candidates(std::shared_ptr<Database> db,
                                                    std::string endpoint_id, std::string model_id,
                                                    bool requires_images);
Task<Result<RunCheckpoint>> set_run_auto_policy(std::shared_ptr<Database> db, std::string run_id,
                                                RunAutoPolicy policy);
// Uses the neighbours' hooks (run_neighbour_hooks) unless others are given.
Task<Result<RunCheckpoint>> set_run_retry_offer(std::shared_ptr<Database> db, RunLease lease,
                                                RunTransitionHooks hooks = run_neighbour_hooks());
Task<Result<RunCheckpoint>> decide_run_retry(std::shared_ptr<Database> db, RunLease lease,
                                             std::string endpoint_id,
                                             std::optional<std::string> candidate);

}  // namespace corvane::services::run_store
