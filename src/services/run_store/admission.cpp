/*
 * Decides whether an input may start a run in a session, and writes the run's first row when it
 * may. create_run_checkpoint holds the chain of checks and the insert; admit_run and
 * ensure_run_for_input wrap it in a transaction, and the second also closes a run it has just
 * created. The input id makes a repeat idempotent: the same request gets its existing run back, a
 * different request under that id is refused. The overloads taking a shared Database move their
 * arguments into a job that calls the matching Connection overload.
 */
#include "services/run_store/admission.h"

#include <utility>

#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {
namespace {

// A missing session and an archived one both give 0, so callers cannot tell them apart and report
// one error for both.
constexpr std::string_view kSessionAvailableSql =
    "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND archived_at IS NULL)";
// Yields at most one row, because a unique index refuses a second run of the same input.
constexpr std::string_view kRunOfInputSql =
    "SELECT run_id FROM session_run_checkpoints WHERE input_id=?1";
constexpr std::string_view kSteeringInputSql =
    "SELECT EXISTS(SELECT 1 FROM session_inputs WHERE input_id=?1 AND purpose='steering')";
constexpr std::string_view kUserMessageSql =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1 AND session_id=?2 AND role='user')";
// The plain text test before json_extract keeps a session's closed runs from being parsed on
// every admission: only a checkpoint whose text names the blocker can hold it.
constexpr std::string_view kBusySql =
    "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints WHERE session_id=?1 AND "
    "(phase<>'closed' OR (checkpoint_json LIKE '%legacy_question%' AND "
    "json_extract(checkpoint_json,'$.blockers') LIKE '%legacy_question%' "
    "AND (?2 IS NULL OR json_extract(checkpoint_json,'$.legacyFollowup.state') IS NOT "
    "'pending'))))";
// The prompt check's own busy test: it answers no legacy question, so every open question
// counts, whatever its state.
constexpr std::string_view kPromptBusySql =
    "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints WHERE session_id=?1 AND (phase<>'closed' "
    "OR (checkpoint_json LIKE '%legacy_question%' AND "
    "json_extract(checkpoint_json,'$.blockers') LIKE '%legacy_question%')))";
constexpr std::string_view kMaintenanceBusySql =
    "SELECT EXISTS(SELECT 1 FROM session_compaction_maintenance WHERE session_id=?1 AND "
    "closed=0)";

Error user_not_saved_error() { return Error("RUN_USER_NOT_SAVED", "用户消息尚未保存或归属不正确"); }

// Compares with admission_model_id, the model asked for at admission, and not with the run's
// current model_id, so a run whose model has since changed still matches its original request. The
// input id needs no comparison because the run was found by it.
bool same_admission(const RunCheckpoint& run, const RunAdmission& a) {
  return run.session_id == a.session_id && run.user_message_id == a.user_message_id &&
         run.origin == a.origin && run.endpoint_id == a.endpoint_id &&
         run.admission_model_id == a.model_id && run.auto_model == a.auto_model;
}

// For statements of the form SELECT EXISTS(...), which give exactly one row holding 0 or 1. A
// failed query comes back as an error and never as false, so a database fault cannot pass for "not
// busy".
Result<bool> exists(db::Connection& conn, std::string_view sql, db::SqlArgs args) {
  auto v = conn.query_i64(sql, args);
  if (!v) return std::move(v).error();
  return *v != 0;
}

// Builds the record in memory only. It has no legs, so it has no lease yet and run_owner_error
// refuses every owner until a leg is added. Revision 0 is what the first save expects to find in
// the row; that save raises it to 1.
RunCheckpoint new_run(const RunAdmission& a, const AdmissionContext& context) {
  RunCheckpoint r;
  r.run_id = new_record_id();
  r.session_id = a.session_id;
  r.input_id = a.input_id;
  r.user_message_id = a.user_message_id;
  r.origin = a.origin;
  r.endpoint_id = a.endpoint_id;
  r.admission_model_id = a.model_id;
  r.model_id = a.model_id;
  r.auto_model = a.auto_model;
  r.phase = RunPhase::preparing;
  r.revision = 0;
  // A window turn reserves the id its result message will be saved under.
  if (a.origin == RunOrigin::local_ui) r.result_message_ids = {new_record_id()};
  r.legacy_parent = context.legacy_parent;
  return r;
}

}  // namespace

Result<bool> user_message_saved(db::Connection& conn, std::string_view message_id,
                                std::string_view session_id) {
  return exists(conn, kUserMessageSql, {message_id, session_id});
}

Result<std::optional<std::string>> run_of_input(db::Connection& conn, std::string_view input_id) {
  return conn.query_row<std::string>(kRunOfInputSql, {input_id},
                                     [](const db::Row& row) { return row.text(0); });
}

// Opens no transaction: the caller must hold one across the call, or another writer could change
// the session between the checks and the insert. The order of the checks decides which error a
// caller sees when several apply.
Result<EnsuredRun> create_run_checkpoint(db::Connection& conn, const RunAdmission& admission,
                                         const AdmissionContext& context) {
  auto available = exists(conn, kSessionAvailableSql, {admission.session_id});
  if (!available) return std::move(available).error();
  if (!*available) return Error("RUN_SESSION_UNAVAILABLE", "会话不存在或已归档");
  if (admission.input_id.empty()) return Error("RUN_INPUT_REQUIRED", "缺少输入身份");

  // The same input again: its run, whatever its state, as long as it is the same request.
  auto bound = run_of_input(conn, admission.input_id);
  if (!bound) return std::move(bound).error();
  // Answered before the busy tests on purpose: a run that is still open makes its session busy, so
  // its own repeated request would otherwise get RUN_BUSY instead of the run.
  if (bound->has_value()) {
    auto run = load_run_checkpoint(conn, **bound);
    if (!run) return std::move(run).error();
    if (!same_admission(*run, admission)) {
      return Error("RUN_INPUT_CONFLICT", "输入身份已绑定其他内容或配置");
    }
    // The false tells the caller that nothing was inserted; the run may be in any phase, closed
    // included.
    return EnsuredRun{std::move(*run), false};
  }

  // Only window turns must name a saved user message and must not reuse a steering input; a
  // gateway run passes without either check.
  if (admission.origin == RunOrigin::local_ui) {
    auto steering = exists(conn, kSteeringInputSql, {admission.input_id});
    if (!steering) return std::move(steering).error();
    if (*steering) return Error("RUN_INPUT_CONFLICT", "引导输入不能改作新回合派发");
    if (!admission.user_message_id) return Error("RUN_USER_NOT_SAVED", "用户消息尚未保存");
    auto saved = user_message_saved(conn, *admission.user_message_id, admission.session_id);
    if (!saved) return std::move(saved).error();
    if (!*saved) return user_not_saved_error();
  }

  // An answer to a legacy question does not go through the queue check. For other inputs, the
  // input id is handed over as the head only when the admission is bound to the queue; otherwise
  // no head is named.
  if (!context.legacy_parent) {
    std::optional<std::string_view> head;
    if (context.queue_bound) head = admission.input_id;
    if (Status s =
            check_queue_admission(conn, admission.session_id, head, context.queue_feature_on);
        !s) {
      return std::move(s).error();
    }
  }

  // The busy query only asks whether this marker is null. Take a closed run that still has a
  // legacy_question blocker: with state "pending" it blocks an ordinary input (null marker) but
  // lets an answer through; with state "claimed" it blocks both. A run that is not closed blocks
  // both in any case.
  std::optional<std::string> parent_marker;
  if (context.legacy_parent) parent_marker = context.legacy_parent->run_id;
  auto busy = exists(conn, kBusySql, {admission.session_id, parent_marker});
  if (!busy) return std::move(busy).error();
  if (*busy) return Error("RUN_BUSY", "会话仍在执行、收尾或等待回答");

  // Maintenance is recorded in its own table, so a session whose runs are all closed can still be
  // held up here.
  auto maintenance = exists(conn, kMaintenanceBusySql, {admission.session_id});
  if (!maintenance) return std::move(maintenance).error();
  if (*maintenance) return Error("COMPACTION_MAINTENANCE_BUSY", "原生压缩维护尚未完成");

  RunCheckpoint run = new_run(admission, context);
  if (Status s = insert_run_checkpoint(conn, run); !s) return std::move(s).error();
  return EnsuredRun{std::move(run), true};
}

// Writes nothing and opens no transaction, so a pass describes the session only at this moment;
// the later admission has to make its own checks. create_run_checkpoint asks the queue before the
// busy test, the reverse of the order here.
Status check_prompt_admission(db::Connection& conn, std::string_view session_id,
                              bool queue_feature_on) {
  // The queue is asked last: a busy session answers with the busy text, not with what its
  // queue would say once the session is quiet.
  const std::string id(session_id);
  auto available = exists(conn, kSessionAvailableSql, {id});
  if (!available) return std::move(available).error();
  if (!*available) return Error("RUN_SESSION_UNAVAILABLE", "");
  auto busy = exists(conn, kPromptBusySql, {id});
  if (!busy) return std::move(busy).error();
  if (*busy) return Error("RUN_BUSY", "本地执行或待答尚未结束，请在桌面端继续");
  auto maintenance = exists(conn, kMaintenanceBusySql, {id});
  if (!maintenance) return std::move(maintenance).error();
  if (*maintenance) return Error::from_text(kCompactionMaintenanceBusy);
  return check_queue_admission(conn, session_id, std::nullopt, queue_feature_on);
}

Result<RunCheckpoint> admit_run(db::Connection& conn, const RunAdmission& admission,
                                bool queue_feature_on) {
  // SQLite's immediate mode takes the write lock at the start, so no other connection can write
  // between the checks and the insert. With a deferred transaction two admissions could both find
  // the session free.
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  AdmissionContext context;
  context.queue_feature_on = queue_feature_on;
  auto admitted = create_run_checkpoint(conn, admission, context);
  if (!admitted) return std::move(admitted).error();
  if (Status s = tx->commit(); !s) return std::move(s).error();
  // The created flag is dropped: a repeated request returns its existing run in the same form as a
  // new one.
  return std::move(admitted->run);
}

// Parameters are taken by value because a coroutine can outlive its caller's arguments; the job
// then owns the string that the inner call views.
Task<Status> check_prompt_admission(std::shared_ptr<Database> db, std::string session_id,
                                    bool queue_feature_on) {
  auto job = [session_id = std::move(session_id), queue_feature_on](db::Connection& conn) -> Status {
    return check_prompt_admission(conn, session_id, queue_feature_on);
  };
  co_return co_await db->run(std::move(job));
}

Task<Result<RunCheckpoint>> admit_run(std::shared_ptr<Database> db, RunAdmission admission,
                                      bool queue_feature_on) {
  auto job = [admission = std::move(admission),
              queue_feature_on](db::Connection& conn) -> Result<RunCheckpoint> {
    return admit_run(conn, admission, queue_feature_on);
  };
  co_return co_await db->run(std::move(job));
}

Result<EnsuredRun> ensure_run_for_input(db::Connection& conn, const RunAdmission& admission,
                                        bool queue_feature_on) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  AdmissionContext context;
  context.queue_feature_on = queue_feature_on;
  auto ensured = create_run_checkpoint(conn, admission, context);
  if (!ensured) return std::move(ensured).error();
  // A run that was already there is returned as it stands, even if it is still preparing or
  // running. Closing it here would end a turn that someone else may be dispatching.
  if (!ensured->created) {
    if (Status s = tx->commit(); !s) return std::move(s).error();
    return ensured;
  }

  // A run nobody will dispatch: closed at once, so the input can never start a turn later.
  // The plain revisioned save, not a transition: the neighbours' hooks would take this close
  // ("not_sent") for an abnormal end and pause the session queue over its waiting inputs, yet
  // this input never went out and nothing else in the queue needs the user's review.
  const RunCheckpoint created = std::move(ensured->run);
  // The untouched copy is needed by the save, which compares both records and looks for the row at
  // the old revision. Here the row goes in at revision 0 and is saved closed at revision 1, which
  // is also the revision returned. Both writes share one transaction, so other connections never
  // see the run open.
  RunCheckpoint closed = created;
  if (Status s = closed.close_unsent(created.revision); !s) return std::move(s).error();
  if (Status s = save_run_checkpoint(conn, created, closed); !s) return std::move(s).error();
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return EnsuredRun{std::move(closed), true};
}

Task<Result<EnsuredRun>> ensure_run_for_input(std::shared_ptr<Database> db, RunAdmission admission,
                                              bool queue_feature_on) {
  auto job = [admission = std::move(admission),
              queue_feature_on](db::Connection& conn) -> Result<EnsuredRun> {
    return ensure_run_for_input(conn, admission, queue_feature_on);
  };
  co_return co_await db->run(std::move(job));
}

// Has three outcomes: the input's run, an empty optional when the message is saved but has no run
// yet, or an error.
Result<std::optional<RunCheckpoint>> resolve_run_for_input(db::Connection& conn,
                                                           std::string_view input_id,
                                                           std::string_view session_id) {
  auto bound = run_of_input(conn, input_id);
  if (!bound) return std::move(bound).error();
  if (bound->has_value()) {
    auto run = load_run_checkpoint(conn, **bound);
    if (!run) return std::move(run).error();
    // An input id alone is not enough to read a run: it must belong to the given session and come
    // from the window.
    if (run->session_id != session_id || run->origin != RunOrigin::local_ui) {
      return Error("RUN_OWNER_MISMATCH", "");
    }
    return std::optional<RunCheckpoint>(std::move(*run));
  }
  // No run yet: the input must at least be this session's saved user message.
  auto saved = user_message_saved(conn, input_id, session_id);
  if (!saved) return std::move(saved).error();
  if (!*saved) return user_not_saved_error();
  return std::optional<RunCheckpoint>();
}

Task<Result<std::optional<RunCheckpoint>>> resolve_run_for_input(std::shared_ptr<Database> db,
                                                                 std::string input_id,
                                                                 std::string session_id) {
  auto job = [input_id = std::move(input_id), session_id = std::move(session_id)](
                 db::Connection& conn) -> Result<std::optional<RunCheckpoint>> {
    return resolve_run_for_input(conn, input_id, session_id);
  };
  co_return co_await db->run(std::move(job));
}

// Unlike ensure_run_for_input, this closes an existing run through transition_run with the
// neighbours' hooks, so they take part in the close.
Result<RunCheckpoint> settle_run_inputs(db::Connection& conn, std::string_view run_id,
                                        std::uint64_t expected_revision) {
  // close_unsent checks the revision itself (and accepts the same close repeated), so the
  // transition's own guard stays out of the way.
  auto close = [expected_revision](RunCheckpoint& run) -> Status {
    return run.close_unsent(expected_revision);
  };
  return transition_run(conn, run_neighbour_hooks(), run_id, RunGuard::none(), close);
}

Task<Result<RunCheckpoint>> settle_run_inputs(std::shared_ptr<Database> db, std::string run_id,
                                              std::uint64_t expected_revision) {
  auto job = [run_id = std::move(run_id),
              expected_revision](db::Connection& conn) -> Result<RunCheckpoint> {
    return settle_run_inputs(conn, run_id, expected_revision);
  };
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::run_store
