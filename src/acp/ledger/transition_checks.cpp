// The context-transition checks of the pool record.
#include "acp/ledger/transition_checks.h"

namespace corvane::acp {
namespace {

// A missing key, a null and a value of another type read alike: `"operationId": 7` gives nullopt,
// just as an absent operationId does.
std::optional<std::string> opt_text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// True needs the JSON literal true; the string "true" or the number 1 reads as false.
bool opt_bool(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Claiming, checking, releasing and recovery must build the same key for one operation, or a
// reservation made by one of them is not recognised by the others.
std::string transition_key(const std::string& operation_id) {
  return std::string(kCompactionKeyPrefix) + operation_id;
}

}  // namespace

// Reading never refuses a malformed record. Fields that do not read keep empty defaults, and the
// checks do the refusing: an unreadable phase becomes "", which check_target does not take for
// "applying".
TransitionMaintenance TransitionMaintenance::from_json(const nlohmann::json& r) {
  TransitionMaintenance m;
  if (!r.is_object()) return m;
  m.operation_id = opt_text(r, "operationId").value_or("");
  m.session_id = opt_text(r, "sessionId").value_or("");
  m.instance_id = opt_text(r, "instanceId");
  m.closed = opt_bool(r, "closed");
  m.recovery_pending = opt_bool(r, "recoveryPending");
  auto t = r.find("contextTransition");
  // Without a transition object the two readers of the record part ways: check_target refuses it,
  // while confirm_recovery has nothing to confirm and succeeds.
  if (t == r.end() || !t->is_object()) return m;
  Transition tr;
  tr.phase = opt_text(*t, "phase").value_or("");
  if (auto s = t->find("source"); s != t->end() && s->is_object()) {
    tr.source_endpoint_id = opt_text(*s, "endpointId").value_or("");
    tr.source_model_id = opt_text(*s, "modelId").value_or("");
  }
  tr.native_session_id = opt_text(*t, "nativeSessionId");
  if (auto g = t->find("targetRuntime"); g != t->end() && g->is_object()) {
    Target target;
    target.instance_id = opt_text(*g, "instanceId").value_or("");
    // Presence is what counts, not content: an empty string or a 0 under the key is already bound,
    // and only a missing key or a null is not.
    auto bound = [&](const char* key) {
      auto it = g->find(key);
      return it != g->end() && !it->is_null();
    };
    target.job_bound = bound("windowsJobName");
    target.group_bound = bound("unixProcessGroup");
    tr.target_runtime = std::move(target);
  }
  m.transition = std::move(tr);
  return m;
}

// The tests come before the single write, so a refusal leaves the admissions as they were.
// Claiming twice is refused too, since the first claim has reserved the session; use check_hold to
// ask again.
Status TransitionChecks::claim_owner(const std::string& session, const std::string& operation_id) {
  const auto* h = runtimes_.entry(session);
  if (operation_id.empty() || !admissions_.admitted(session) || admissions_.startup_reserved(session) ||
      (h && h->turn()) || admissions_.reserved(session))
    return Error::from_text(kTransitionOwnerChanged);
  admissions_.reserve(session, transition_key(operation_id));
  return {};
}

Status TransitionChecks::check_hold(const std::string& session, const std::string& operation_id) const {
  if (!admissions_.admitted(session) || !admissions_.reserved_as(session, transition_key(operation_id)))
    return Error::from_text(kTransitionHoldChanged);
  return {};
}

Status TransitionChecks::check_target(const std::string& session, const std::string& native_session_id,
                                      std::uint64_t target_instance, const TransitionMaintenance& m) const {
  // The record keeps instance numbers as text, so the comparison is on the decimal form: 42
  // matches "42" but not "042".
  const std::string target_text = std::to_string(target_instance);
  // The record must also name an instance of its own that differs from the target: with instanceId
  // "7" and target 8 this holds, with "8" on both sides or no instanceId it does not. The empty
  // session id and the target 0 are ruled out explicitly, because a record could carry the same
  // values and compare equal.
  const bool matches = m.transition && m.transition->phase == "applying" && !native_session_id.empty() &&
                       m.transition->native_session_id == native_session_id && m.transition->target_runtime &&
                       m.transition->target_runtime->instance_id == target_text && target_instance != 0 &&
                       m.instance_id && *m.instance_id != target_text && !m.transition->target_runtime->job_bound &&
                       !m.transition->target_runtime->group_bound;
  if (!matches || m.session_id != session || m.closed || m.recovery_pending || runtimes_.has(session))
    return Error::from_text(kTransitionTargetChanged);
  return {};
}

Status TransitionChecks::release_owner(const std::string& session, const std::string& operation_id) {
  const std::string key = transition_key(operation_id);
  const auto* h = runtimes_.entry(session);
  if (!admissions_.admitted(session) || !admissions_.reserved_as(session, key) || (h && h->turn()))
    return Error::from_text(kTransitionReleaseChanged);
  admissions_.drop_reservation(session, key);
  return {};
}

// Success means that nothing stands in the way, not that something was restored: a record without
// a transition, one whose reservation is no longer held under its key, and a completed one pass
// unchanged.
Status TransitionChecks::confirm_recovery(const TransitionMaintenance& m) {
  if (!m.transition) return {};
  if (!admissions_.reserved_as(m.session_id, transition_key(m.operation_id))) return {};
  const std::string& phase = m.transition->phase;
  if (phase == "completed") return {};
  if ((phase != "cancelled" && phase != "failed") || !m.closed || m.recovery_pending)
    return Error::from_text(kTransitionRecoveryUnconfirmed);
  if (runtimes_.endpoint(m.session_id) == m.transition->source_endpoint_id &&
      runtimes_.model(m.session_id) == m.transition->source_model_id)
    return {};
  // A live runtime is refused only here, after the comparison: if the selection already is the
  // source's, the session may keep its runtime. Otherwise the selection would change underneath a
  // runtime already in the table.
  if (runtimes_.entry(m.session_id)) return Error::from_text(kRunInstanceChanged);
  runtimes_.set_endpoint(m.session_id, m.transition->source_endpoint_id);
  runtimes_.set_model(m.session_id, m.transition->source_model_id);
  return {};
}

}  // namespace corvane::acp
