// The session inputs as the run store sees them: the input records and the input store's guards
// under the run store's names (services/run_records/input_records.h,
// services/session_inputs/input_store.h), the steering inputs bound to a run, the user message
// a stored input becomes, and the pause a user stop leaves behind.
//
// Thread safety: the functions taking a db::Connection run on the database thread inside the
// caller's transaction (pause_queue_after_stop opens a savepoint of its own).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/event_sink.h"
#include "core/task.h"
#include "services/db/session_records.h"
#include "services/run_records/input_records.h"
#include "services/run_records/run_records.h"
#include "services/session_inputs/input_store.h"
#include "services/session_inputs/queue_publish.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::run_store {

// The queue's records, guards, settlement and publication, named as the run store's own.
using services::input_delivery_from_text;
using services::input_unsettled;
using services::InputDelivery;
using services::QueuedInput;
using services::QueueSnapshot;
using services::to_text;
using services::db::list_session_inputs;
using services::db::read_queue_snapshot;
using session_queue::bump_queue_revision;
using session_queue::check_queue_admission;
using session_queue::ensure_steering_reviewed;
using session_queue::kPauseConfigurationChanged;
using session_queue::kPauseDeliveryUnknown;
using session_queue::kPauseSteeringUnconfirmed;
using session_queue::pause_session_queue;
using session_queue::publish_queue_state;
using session_queue::sync_run_inputs;

// The user message a stored input becomes when its run starts: id the draft's inputId, its
// session, role "user", the draft's text and blocks (none when it has none), created now (UTC,
// RFC 3339); no tokens, model, duration, timing or usage. Drafts are read strictly when they
// are loaded, so this never fails.
Message queue_draft_to_user_message(const nlohmann::ordered_json& draft);

// What a user stop of `run_id` leaves behind, in one transaction (a savepoint inside the
// caller's): the session queue paused with reason "user" (as pause_session_queue). The run's
// steering inputs stay as they are until the run itself ends (sync_run_inputs settles them
// then), so that an acknowledgement arriving after the stop still delivers its input.
//   the load errors of the run; "STEER_OWNER_MISMATCH" for a run of another session or of the
//   gateway;
//   "RUN_RECOVERY_STALE: 会话已有后续回合，不能由旧操作暂停" once the session has a later run (the
//   stop would pause a queue the user has moved on with); "RUN_SESSION_UNAVAILABLE".
Status pause_queue_after_stop(db::Connection& conn, std::string_view session_id,
                              std::string_view run_id);
// The same, and with `close_unsent` the run is also closed as not sent (its legacy parent and
// bound inputs settled, as settle_run_inputs does) when it is still open, no leg of it went to
// the agent and nothing else holds it (close_unsent's own refusals: then it stays open). In the
// same transaction; answers whether the run was closed.
Result<bool> pause_queue_after_stop(db::Connection& conn, std::string_view session_id,
                                    std::string_view run_id, bool close_unsent);

// The run with the steering inputs of its session that are bound to it (a run handed over as a
// temporary is moved into the view rather than copied).
Result<SteeringView> run_steering_inputs(db::Connection& conn, RunCheckpoint run);

}  // namespace corvane::services::run_store
