#include "services/run_store/run_inputs.h"

#include <utility>

#include "core/json_write.h"
#include "core/time_util.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/diagnostics/operation_records.h"
#include "services/run_store/admission.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {
namespace {

using nlohmann::ordered_json;

}  // namespace

Status pause_queue_after_stop(db::Connection& conn, std::string_view session_id,
                              std::string_view run_id) {
  auto paused = pause_queue_after_stop(conn, session_id, run_id, false);
  if (!paused) return std::move(paused).error();
  return {};
}

Result<bool> pause_queue_after_stop(db::Connection& conn, std::string_view session_id,
                                    std::string_view run_id, bool close_unsent) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto run = load_run_checkpoint(conn, run_id);
  if (!run) return std::move(run).error();
  if (run->session_id != session_id || run->origin != RunOrigin::local_ui) return Error("STEER_OWNER_MISMATCH", "");
  auto newer = has_newer_run(conn, session_id, run_id);
  if (!newer) return std::move(newer).error();
  if (*newer) return Error("RUN_RECOVERY_STALE", "会话已有后续回合，不能由旧操作暂停");
  bool closed = false;
  if (close_unsent && run->phase != RunPhase::closed && !run->any_leg_dispatched()) {
    // The close's own checks decide whether anything else holds the run (a bound instance, a
    // pending answer, output): those leave it open for the agent's end of the turn. It closes
    // before the pause, so that the queue's reason is the user's stop, not the close's.
    auto unsent = settle_run_inputs(conn, run_id, run->revision);
    if (unsent) {
      closed = true;
    } else if (!unsent.error().is("RUN_STALE") && !unsent.error().is("RUN_PENDING_RESPONSE")) {
      return std::move(unsent).error();
    }
  }
  // The run's steering inputs are left to the run's own end: an input already handed to the
  // agent may still be acknowledged after the stop, and is delivered then.
  if (Status s = pause_session_queue(conn, session_id, "user"); !s) return std::move(s).error();
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return closed;
}

Result<SteeringView> run_steering_inputs(db::Connection& conn, RunCheckpoint run) {
  auto inputs = list_session_inputs(conn, run.session_id, "steering", run.run_id);
  if (!inputs) return std::move(inputs).error();
  SteeringView view;
  view.run = std::move(run);
  view.inputs = std::move(*inputs);
  return view;
}

Message queue_draft_to_user_message(const nlohmann::ordered_json& draft) {
  auto text = [&draft](const char* name) {
    auto it = draft.find(name);
    return it != draft.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Message m;
  m.id = text("inputId");
  m.session_id = text("sessionId");
  m.role = "user";
  m.content = text("content");
  if (auto b = draft.find("blocks"); b != draft.end() && !b->is_null()) m.blocks = nlohmann::json(*b);
  m.created_at = format_rfc3339(std::chrono::system_clock::now());
  return m;
}

}  // namespace corvane::services::run_store
