// Admission of runs and the binding of inputs to runs.
//
// Every agent turn starts here: admission decides, on the database thread and inside one
// transaction with every other write, whether a session may start a new run for an input, and
// creates the run in "preparing". An input identity belongs to one run only: admitting the same
// input again with the same identity returns the run already created (open or closed); with
// another identity it is refused.
//
// Admission checks, in this order (the first failing one is the answer):
//   session missing or archived        "RUN_SESSION_UNAVAILABLE: 会话不存在或已归档"
//   empty input id                     "RUN_INPUT_REQUIRED: 缺少输入身份"
//   input bound to another identity    "RUN_INPUT_CONFLICT: 输入身份已绑定其他内容或配置"
//   (window inputs only)
//   a steering input as a new turn     "RUN_INPUT_CONFLICT: 引导输入不能改作新回合派发"
//   no user message                    "RUN_USER_NOT_SAVED: 用户消息尚未保存"
//   user message missing or foreign    "RUN_USER_NOT_SAVED: 用户消息尚未保存或归属不正确"
//   (all inputs)
//   queue state (not for a legacy answer) the errors of check_queue_admission (run_inputs.h)
//   an open run, or an open legacy question   "RUN_BUSY: 会话仍在执行、收尾或等待回答"
//   open native compaction maintenance "COMPACTION_MAINTENANCE_BUSY: 原生压缩维护尚未完成"
//
// The Connection functions run inside the caller's transaction (create_run_checkpoint opens
// none; the others open their own, which becomes a savepoint inside a caller's). The Task
// functions run one database job each and may be awaited from any task; the Database must stay
// alive while they run (they hold it). Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/run_records/run_records.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::run_store {

// The request of one admission (built by the caller, never stored).
struct RunAdmission {
  std::string session_id;
  std::string input_id;
  std::string endpoint_id;
  std::string model_id;
  std::optional<std::string> user_message_id;  // required for local_ui
  RunOrigin origin = RunOrigin::local_ui;
  bool auto_model = false;
};

// How an admission is reached.
struct AdmissionContext {
  // The question the new run answers (older question protocol): the queue check is skipped,
  // closed runs whose follow-up is still pending do not make the session busy, and the new
  // record carries it as `legacyParent`.
  std::optional<LegacyQuestionRef> legacy_parent;
  // The input is the head of the session's queue being dispatched.
  bool queue_bound = false;
  // The session queue switch (application feature flag). It matters only for a direct prompt
  // (neither queue-bound nor answering a legacy question); admit_run and ensure_run_for_input,
  // the admissions of direct prompts, take it from their callers.
  bool queue_feature_on = true;
};

// The run of an input, and whether the call that gave it created it (the input had no run
// before; after ensure_run_for_input the new one is closed as not sent).
struct EnsuredRun {
  RunCheckpoint run;
  bool created = false;
};

// Whether `message_id` is a stored user message of `session_id`.
Result<bool> user_message_saved(db::Connection& conn, std::string_view message_id,
                                std::string_view session_id);

// The id of the run an input is bound to; none when it has no run.
Result<std::optional<std::string>> run_of_input(db::Connection& conn, std::string_view input_id);

// The admission itself: the run of the input, new (revision 0, "preparing", created = true) or
// already stored (created = false).
Result<EnsuredRun> create_run_checkpoint(db::Connection& conn, const RunAdmission& admission,
                                         const AdmissionContext& context = {});

// `queue_feature_on` below is the session queue switch (FeatureFlags::get().queue in the
// application). It has no default: with the queue switched off a direct prompt is not held up
// by a paused queue or by inputs waiting in it, so a caller that left it out would refuse
// admissions the switch allows.

// Admits a new run for a chat input (one transaction).
Result<RunCheckpoint> admit_run(db::Connection& conn, const RunAdmission& admission,
                                bool queue_feature_on);
Task<Result<RunCheckpoint>> admit_run(std::shared_ptr<Database> db, RunAdmission admission,
                                      bool queue_feature_on);

// Whether the session may take a new prompt before its input is registered (the window's
// unmanaged send, the gateway's forwarded messages). Read only, on one locked connection, in
// this order:
//   session missing or archived        bare "RUN_SESSION_UNAVAILABLE"
//   an unfinished run, or a run whose legacy question is still open (any state)
//                                      "RUN_BUSY: 本地执行或待答尚未结束，请在桌面端继续"
//   open compaction maintenance        "COMPACTION_MAINTENANCE_BUSY: 会话压缩尚未结束，请在桌面端继续"
//   the queue's admission              the errors of check_queue_admission, unchanged
// The texts differ from the run admission's on purpose: these reach the gateway's user, who
// must finish on the desktop. A legacy answer never comes here (its question would refuse it).
Status check_prompt_admission(db::Connection& conn, std::string_view session_id,
                              bool queue_feature_on);
Task<Status> check_prompt_admission(std::shared_ptr<Database> db, std::string session_id,
                                    bool queue_feature_on);

// Makes sure the input is bound to a run, so an input without a run can never be dispatched
// later: an input that had none gets one that is closed at once as not sent (revision 1,
// created = true); an input with a run gets that run (created = false). One transaction.
Result<EnsuredRun> ensure_run_for_input(db::Connection& conn, const RunAdmission& admission,
                                        bool queue_feature_on);
Task<Result<EnsuredRun>> ensure_run_for_input(std::shared_ptr<Database> db, RunAdmission admission,
                                              bool queue_feature_on);

// The run of a window input of this session, if any (no transaction).
//   run of another session or of the gateway: bare "RUN_OWNER_MISMATCH"
//   no run and no user message of that id in the session:
//     "RUN_USER_NOT_SAVED: 用户消息尚未保存或归属不正确"
Result<std::optional<RunCheckpoint>> resolve_run_for_input(db::Connection& conn,
                                                           std::string_view input_id,
                                                           std::string_view session_id);
Task<Result<std::optional<RunCheckpoint>>> resolve_run_for_input(std::shared_ptr<Database> db,
                                                                 std::string input_id,
                                                                 std::string session_id);

// Closes a run whose input was never sent (RunCheckpoint::close_unsent under
// `expected_revision`), with its neighbours: a legacy parent is settled and the inputs bound to
// the run follow the close. Repeating the same close returns the closed record unchanged.
Result<RunCheckpoint> settle_run_inputs(db::Connection& conn, std::string_view run_id,
                                        std::uint64_t expected_revision);
Task<Result<RunCheckpoint>> settle_run_inputs(std::shared_ptr<Database> db, std::string run_id,
                                              std::uint64_t expected_revision);

}  // namespace corvane::services::run_store
