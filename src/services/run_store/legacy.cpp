/*
 * Keeps a question asked by one run in step with the separate run that answers it. The asking run
 * carries the question and a blocker: record_legacy_question makes it pending, claim_legacy_answer
 * ties it to a new answer run, and settle_legacy_parent settles it or makes it pending again when
 * that run closes. cancel_legacy_question is the other way out of pending. Recording a changed
 * question and settling raise its revision, while claiming and cancelling leave it alone. The
 * overloads taking a Database run the same work as a job on its connection.
 */
#include "services/run_store/legacy.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/text.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {
namespace {

constexpr std::uint64_t kMaxFollowupRevision = std::numeric_limits<std::uint64_t>::max();

// A null parameter selects every session. The match looks at the stored blockers and not at the
// question's state, so a claimed question, whose blocker is still there, is listed as well.
constexpr std::string_view kLegacyQuestionRunsSql =
    "SELECT run_id FROM session_run_checkpoints WHERE (?1 IS NULL OR session_id=?1) AND "
    "json_extract(checkpoint_json,'$.blockers') LIKE '%legacy_question%' ORDER BY created_at";

Error legacy_closed() { return Error("LEGACY_QUESTION_CLOSED", ""); }
Error legacy_not_pending() { return Error("LEGACY_NOT_PENDING", ""); }

// JSON null stands for "no options", as the record reads it back.
std::optional<nlohmann::json> normalised_options(const std::optional<nlohmann::json>& options) {
  // Without this, a JSON null and an absent value would compare as different, and
  // record_legacy_question would raise the revision of an unchanged question.
  if (!options || options->is_null()) return std::nullopt;
  return options;
}

}  // namespace

// Run, call and revision must all agree: if the question is at revision 3, a reference carrying 2
// gets LEGACY_STALE. The question's state is not checked here; callers decide which states they
// accept.
Result<LegacyFollowup> match_legacy_reference(const RunCheckpoint& asking,
                                              const LegacyQuestionRef& ref) {
  if (!asking.legacy_followup) return legacy_not_pending();
  const LegacyFollowup& f = *asking.legacy_followup;
  if (asking.run_id == ref.run_id && f.call_id == ref.call_id &&
      f.revision == ref.question_revision) {
    return f;
  }
  return Error("LEGACY_STALE", "问题已更新，请重新查看");
}

Status settle_legacy_parent(db::Connection& conn, const RunCheckpoint& before,
                            const RunCheckpoint& after) {
  // Only the write that closes the answer run settles; later saves of the closed run do not.
  if (before.phase == RunPhase::closed || after.phase != RunPhase::closed || !after.legacy_parent) {
    return {};
  }
  const LegacyQuestionRef& ref = *after.legacy_parent;
  auto loaded = load_run_checkpoint(conn, ref.run_id);
  if (!loaded) return std::move(loaded).error();
  // Claiming does not change the revision, so the reference stored in the answer run still matches
  // here unless the question has changed since.
  auto followup = match_legacy_reference(*loaded, ref);
  if (!followup) return std::move(followup).error();
  // Only the run that holds the claim may settle; another run with the same reference is refused.
  if (followup->state != LegacyQuestionState::claimed || followup->answer_run_id != after.run_id) {
    return Error("LEGACY_ANSWER_OWNER_MISMATCH", "");
  }
  if (followup->revision == kMaxFollowupRevision) return Error("LEGACY_REVISION_OVERFLOW", "");

  RunCheckpoint asking = *loaded;
  LegacyFollowup& f = *asking.legacy_followup;
  // Both outcomes raise the revision, so references handed out earlier go stale. A question
  // claimed at revision 4 is pending at 5 after a failed answer, and the next attempt must quote
  // 5.
  f.revision += 1;
  const bool completed = after.terminal && after.terminal->reason == RunTerminalReason::completed;
  if (completed) {
    f.state = LegacyQuestionState::settled;
    asking.blockers.erase(RunBlockerKind::legacy_question);
    // A completed answer still marked for recovery settles the question too, but the session queue
    // is paused along with it.
    if (after.recovery_pending) {
      if (Status s = pause_session_queue(conn, after.session_id, kPauseLegacyRecovered); !s) {
        return s;
      }
    }
  } else {
    // The blocker stays: the question is offered again under its new revision.
    f.state = LegacyQuestionState::pending;
    if (Status s = pause_session_queue(conn, after.session_id, kPauseLegacyAnswerFailed); !s) {
      return s;
    }
  }
  return save_run_checkpoint(conn, *loaded, asking);
}

// Tells whether call_id is the question call that counts now, the last entry of legacy_call_order.
// Question calls are added on first sight; other calls only ask. The mutation passes the result
// out through current.
Result<bool> register_legacy_question_call(db::Connection& conn, const RunLease& lease,
                                           std::string_view call_id, bool question_call) {
  bool current = false;
  auto mutate = [&](RunCheckpoint& run) -> Status {
    if (run.phase != RunPhase::running || run.terminal) return legacy_closed();
    std::vector<std::string>& order = run.legacy_call_order;
    if (question_call) {
      // A question stored while the order was empty goes in first, so that it ranks as older. With
      // stored call a and new call b the order becomes a, b: b is current, and registering a again
      // finds it listed and yields false.
      if (order.empty() && run.legacy_followup) order.push_back(run.legacy_followup->call_id);
      if (std::find(order.begin(), order.end(), call_id) == order.end()) {
        order.emplace_back(call_id);
      }
    }
    current = order.empty() ? (run.legacy_followup && run.legacy_followup->call_id == call_id)
                            : order.back() == call_id;
    return {};
  };
  auto saved =
      transition_run(conn, run_neighbour_hooks(), lease.run_id, RunGuard::lease(lease), mutate);
  if (!saved) return std::move(saved).error();
  return current;
}

Task<Result<bool>> register_legacy_question_call(std::shared_ptr<Database> db, RunLease lease,
                                                 std::string call_id, bool question_call) {
  auto job = [lease = std::move(lease), call_id = std::move(call_id),
              question_call](db::Connection& conn) -> Result<bool> {
    return register_legacy_question_call(conn, lease, call_id, question_call);
  };
  co_return co_await db->run(std::move(job));
}

Result<RunCheckpoint> record_legacy_question(db::Connection& conn, const RunLease& lease,
                                             std::string_view call_id, std::string_view text,
                                             const std::optional<nlohmann::json>& options) {
  // Text that trims to nothing is refused before the run is touched; accepted text is stored
  // untrimmed.
  if (call_id.empty() || trim(text).empty()) return Error("LEGACY_QUESTION_INVALID", "");
  const std::optional<nlohmann::json> wanted = normalised_options(options);
  auto mutate = [&](RunCheckpoint& run) -> Status {
    if (run.origin != RunOrigin::local_ui || run.phase != RunPhase::running ||
        run.recovery_pending || run.terminal) {
      return legacy_closed();
    }
    // A later question call took over: this one's question no longer counts.
    if (!run.legacy_call_order.empty() && run.legacy_call_order.back() != call_id) return {};
    const std::optional<LegacyFollowup>& old = run.legacy_followup;
    // An identical report changes nothing, so repeating a call does not raise the revision and
    // make existing references stale.
    if (old && old->call_id == call_id && old->text == text &&
        normalised_options(old->options) == wanted) {
      return {};
    }
    // The first question gets revision 0 and each replacement one more, even when it comes from
    // another call, so an old reference cannot match a newer question.
    std::uint64_t revision = 0;
    if (old) {
      if (old->revision == kMaxFollowupRevision) return Error("LEGACY_REVISION_OVERFLOW", "");
      revision = old->revision + 1;
    }
    LegacyFollowup next;
    next.call_id = std::string(call_id);
    next.text = std::string(text);
    next.options = wanted;
    next.revision = revision;
    next.state = LegacyQuestionState::pending;
    run.legacy_followup = std::move(next);
    run.blockers.insert(RunBlockerKind::legacy_question);
    return {};
  };
  return transition_run(conn, run_neighbour_hooks(), lease.run_id, RunGuard::lease(lease), mutate);
}

Task<Result<RunCheckpoint>> record_legacy_question(std::shared_ptr<Database> db, RunLease lease,
                                                   std::string call_id, std::string text,
                                                   std::optional<nlohmann::json> options) {
  auto job = [lease = std::move(lease), call_id = std::move(call_id), text = std::move(text),
              options = std::move(options)](db::Connection& conn) -> Result<RunCheckpoint> {
    return record_legacy_question(conn, lease, call_id, text, options);
  };
  co_return co_await db->run(std::move(job));
}

Result<EnsuredRun> claim_legacy_answer(db::Connection& conn, const RunAdmission& answer,
                                       const LegacyQuestionRef& question) {
  // The window stores the answer's user message under the input's own id; a gateway run is
  // never asked a legacy question, so it never answers one either.
  const bool qualifies = answer.origin == RunOrigin::local_ui && answer.user_message_id &&
                         *answer.user_message_id == answer.input_id;
  if (!qualifies) return Error("LEGACY_ANSWER_INPUT_INVALID", "");

  // The lookup, the admission and the claim share one immediate transaction. SQLite takes the
  // write lock at its start, so no other connection can claim the question between the pending
  // check and the commit.
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();

  auto bound = run_of_input(conn, answer.input_id);
  if (!bound) return std::move(bound).error();
  if (bound->has_value()) {
    // The same request again finds its run through the ordinary admission (which refuses a
    // changed request); that run must be this very question's answer.
    auto again = create_run_checkpoint(conn, answer);
    if (!again) return std::move(again).error();
    const RunCheckpoint& run = again->run;
    // The run must be the one already bound to this input and carry the same question reference,
    // revision included; an input id reused for another question is a conflict.
    if (again->created || run.run_id != **bound || run.legacy_parent != question) {
      return Error("LEGACY_ANSWER_CONFLICT", "");
    }
    // This returns before the pending check, so repeating a request succeeds even after the
    // question has been claimed or settled.
    return EnsuredRun{std::move(again->run), false};
  }

  auto asking = load_run_checkpoint(conn, question.run_id);
  if (!asking) return std::move(asking).error();
  // Only a closed run's question can be answered, and only within its own session. The blocker
  // must still be present; settling and cancelling remove it.
  if (asking->phase != RunPhase::closed || asking->session_id != answer.session_id ||
      !asking->has_blocker(RunBlockerKind::legacy_question)) {
    return legacy_not_pending();
  }
  auto followup = match_legacy_reference(*asking, question);
  if (!followup) return std::move(followup).error();
  if (followup->state != LegacyQuestionState::pending) return Error("LEGACY_ALREADY_CLAIMED", "");

  // The reference is kept in the new run as legacy_parent, which is how settle_legacy_parent later
  // finds the question.
  AdmissionContext context;
  context.legacy_parent = question;
  auto admitted = create_run_checkpoint(conn, answer, context);
  if (!admitted) return std::move(admitted).error();
  RunCheckpoint run = std::move(admitted->run);

  const std::string answer_run_id = run.run_id;
  // The tests are repeated on the checkpoint the transition hands in, since that is the object
  // being changed. The new run is admitted first because its id goes into the claim.
  auto claim = [&](RunCheckpoint& parent) -> Status {
    auto current = match_legacy_reference(parent, question);
    if (!current) return std::move(current).error();
    if (current->state != LegacyQuestionState::pending) {
      return Error("LEGACY_ALREADY_CLAIMED", "");
    }
    parent.legacy_followup->state = LegacyQuestionState::claimed;
    parent.legacy_followup->answer_run_id = answer_run_id;
    return {};
  };
  auto claimed =
      transition_run(conn, run_neighbour_hooks(), question.run_id, RunGuard::none(), claim);
  if (!claimed) return std::move(claimed).error();
  // The commit follows both writes, so an answer run is not committed without its claim on the
  // question.
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return EnsuredRun{std::move(run), true};
}

Task<Result<EnsuredRun>> claim_legacy_answer(std::shared_ptr<Database> db, RunAdmission answer,
                                             LegacyQuestionRef question) {
  auto job = [answer = std::move(answer),
              question = std::move(question)](db::Connection& conn) -> Result<EnsuredRun> {
    return claim_legacy_answer(conn, answer, question);
  };
  co_return co_await db->run(std::move(job));
}

Result<std::vector<RunCheckpoint>> list_legacy_questions(
    db::Connection& conn, const std::optional<std::string>& session_id) {
  // The ids first: each load below prepares statements of its own.
  std::vector<std::string> ids;
  Status listed = conn.for_each(kLegacyQuestionRunsSql, {session_id}, [&](const db::Row& row) {
    auto id = row.text(0);
    if (!id) return Status(std::move(id).error());
    ids.push_back(std::move(*id));
    return Status();
  });
  if (!listed) return std::move(listed).error();
  std::vector<RunCheckpoint> out;
  out.reserve(ids.size());
  // One run that fails to load fails the whole listing, so a caller never gets a partial list. The
  // order by created_at is kept.
  for (const std::string& id : ids) {
    auto run = load_run_checkpoint(conn, id);
    if (!run) return std::move(run).error();
    out.push_back(std::move(*run));
  }
  return out;
}

Task<Result<std::vector<RunCheckpoint>>> list_legacy_questions(
    std::shared_ptr<Database> db, std::optional<std::string> session_id) {
  auto job = [session_id = std::move(session_id)](
                 db::Connection& conn) -> Result<std::vector<RunCheckpoint>> {
    return list_legacy_questions(conn, session_id);
  };
  co_return co_await db->run(std::move(job));
}

Result<RunCheckpoint> cancel_legacy_question(db::Connection& conn,
                                             const LegacyQuestionRef& question) {
  auto cancel = [&](RunCheckpoint& run) -> Status {
    if (run.phase != RunPhase::closed) return Error("LEGACY_PARENT_RUNNING", "");
    auto followup = match_legacy_reference(run, question);
    if (!followup) return std::move(followup).error();
    switch (followup->state) {
      // Cancelling leaves the revision alone, so a repeated request still matches and succeeds
      // here, without pausing the queue again.
      case LegacyQuestionState::cancelled:
        return {};
      // Once an answer run owns the question, its outcome decides. Cancelling now would make
      // settle_legacy_parent refuse with LEGACY_ANSWER_OWNER_MISMATCH when that run closes.
      case LegacyQuestionState::claimed:
      case LegacyQuestionState::settled:
        return Error("LEGACY_ALREADY_CLAIMED", "");
      case LegacyQuestionState::pending:
        break;
    }
    run.legacy_followup->state = LegacyQuestionState::cancelled;
    run.blockers.erase(RunBlockerKind::legacy_question);
    // The result of the pause is the result of the mutation, so a failed pause reaches the
    // transition as an error and not as a successful cancellation.
    return pause_session_queue(conn, run.session_id, kPauseLegacyCancelled);
  };
  return transition_run(conn, run_neighbour_hooks(), question.run_id, RunGuard::none(), cancel);
}

Task<Result<RunCheckpoint>> cancel_legacy_question(std::shared_ptr<Database> db,
                                                   LegacyQuestionRef question) {
  auto job = [question = std::move(question)](db::Connection& conn) -> Result<RunCheckpoint> {
    return cancel_legacy_question(conn, question);
  };
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::run_store
