// Saving a chat message from the window: the user's message before it is sent (optionally with
// the endpoint and model chosen for sending it), or the assistant's reply under its run's lease.
//
// Roads:
//   with a lease     the run store saves it as one of the run's expected results; when that
//                    fails, the run's queue is paused "result_save_failed" (when the lease
//                    still owns the run) and the session's queue is published, and the first
//                    error is the answer;
//   without a lease  the message is stored once (a repeat of the same record is accepted); a
//                    user message's pictures are checked first. With a selection the session's
//                    gate is held across the save and, when the message was inserted now, the
//                    selection is left in the pool as the input's reservation.
// After a successful save the usage is recorded; when the message carries usage and at least
// kUsageUploadBatch rows wait for upload, the upload flight is triggered (never awaited).
//
// Errors are the failing step's text, unchanged. The gate is given back however the task ends
// (PoolMarkGuard). Database work runs on the database thread and the picture check on the
// blocking pool; nothing waits under the pool lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/db/session_records.h"
#include "services/endpoints/selection_rules.h"
#include "services/run_store/admission.h"
#include "services/run_records/run_records.h"

namespace corvane {
struct EventSink;
class Runtime;
}  // namespace corvane

namespace corvane::services {
class Database;
namespace run_store {
class ExecutionPool;
}
}  // namespace corvane::services

namespace corvane::services::chat_dispatch {

class UsageUploadFlight;

inline constexpr std::string_view kSelectionNeedsNewUserInput =
    "RUN_INPUT_CONFLICT: 只有新用户输入可以登记发送选择";
// The token reporter's batch: fewer waiting rows do not start an upload.
inline constexpr std::int64_t kUsageUploadBatch = 10;

struct SaveMessageServices {
  std::shared_ptr<Database> db;
  // Needed only for a save with a selection.
  std::shared_ptr<run_store::ExecutionPool> pool;
  // Leaves the reservation in the pool; called with the pool locked.
  std::function<void(run_store::RunAdmission)> reserve_input;
  EventSink* events = nullptr;         // the queue publication; none skips it
  Runtime* runtime = nullptr;          // the picture check; none checks on the caller's thread
  std::shared_ptr<UsageUploadFlight> uploads;  // none: no upload is started
};

struct SaveMessageRequest {
  Message message;
  std::optional<run_store::RunLease> run_lease;
  std::optional<endpoints::SavedInputSelection> input_selection;
};

Task<Status> save_chat_message(SaveMessageServices services, SaveMessageRequest request);

}  // namespace corvane::services::chat_dispatch
