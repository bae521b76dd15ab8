/*
 * Stores one chat message and ties it to the run or the input it belongs to. save_chat_message
 * first refuses contradictory requests and damaged pictures, then, for a selection, marks the
 * session in the execution pool before the database write and settles the mark afterwards. A lease
 * and a selection exclude each other, so the leased save and the gate never meet in one call.
 * Usage is recorded last, once the message is stored, and its outcome does not reach the caller.
 */
#include "services/chat_dispatch/save_message.h"

#include <spdlog/spdlog.h>

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "services/chat_dispatch/input_blocks.h"
#include "services/chat_dispatch/usage_upload.h"
#include "services/db/database.h"
#include "services/experts/handoff_checks.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/terminal.h"

namespace corvane::services::chat_dispatch {
namespace {

using run_store::PoolMarkGuard;

// Taken by value because the check may run on another thread. The converted blocks are dropped,
// and the message is stored in its original form.
Task<Status> check_user_blocks(Runtime* runtime, Message copy) {
  auto check = [copy = std::move(copy)]() mutable -> Status {
    auto converted = validate_input_blocks(std::move(copy));
    if (!converted) return std::move(converted).error();
    return ok_status();
  };
  if (!runtime) co_return check();
  co_return co_await runtime->blocking(std::move(check));
}

// Records the usage and, when enough rows wait, starts an upload. Failures here never fail the
// save: the message is stored.
Task<void> record_usage(const SaveMessageServices& s, const Message& message) {
  Status recorded = co_await s.db->record_token_usage(message);
  if (!recorded) {
    log_target("token_usage")->warn("Failed to record message usage: error={}",
                                    recorded.error().text());
    co_return;
  }
  if (!message.usage) co_return;
  auto waiting = co_await s.db->count_pending_token_usage();
  const std::int64_t count = waiting ? *waiting : 0;
  if (count >= kUsageUploadBatch && s.uploads) s.uploads->trigger();
}

}  // namespace

Task<Status> save_chat_message(SaveMessageServices s, SaveMessageRequest request) {
  Message& message = request.message;
  const bool is_user = message.role == "user";

  if (request.input_selection && (!is_user || request.run_lease))
    co_return Error::plain(std::string(kSelectionNeedsNewUserInput));

  if (!request.run_lease && is_user) {
    Status blocks = co_await check_user_blocks(s.runtime, message);
    if (!blocks) co_return blocks;
  }

  // Admission: the gate keeps a send or a model switch of the session out until the
  // reservation is in place.
  std::optional<PoolMarkGuard> gate;
  std::optional<run_store::RunAdmission> reservation;
  if (request.input_selection) {
    if (!s.pool) co_return Error::plain("execution pool is not available");
    {
      // The check and the mark share one lock, so no other holder of the lock can act between
      // them. The lock ends with this block and is not held during the save.
      auto lock = co_await s.pool->lock();
      Status admitted = s.pool->check_pending_input(message.session_id);
      if (!admitted) co_return admitted;
      s.pool->hold_session_gate(message.session_id);
    }
    gate.emplace(co_await boost::asio::this_coro::executor, s.pool,
                 PoolMarkGuard::session_gate(message.session_id));
    reservation = run_store::RunAdmission{message.session_id,
                                          message.id,
                                          request.input_selection->endpoint_id,
                                          request.input_selection->model_id,
                                          message.id,
                                          run_store::RunOrigin::local_ui,
                                          request.input_selection->auto_choice};
  }

  Result<bool> saved = false;
  if (!request.run_lease) {
    saved = co_await experts::save_message(*s.db, message);
  } else {
    saved = co_await run_store::save_run_result_message(s.db, *request.run_lease, message);
    if (!saved) {
      // The result is dropped so that the caller gets the save's own error below, and the queue
      // state is published whether or not the claim worked.
      Status ignored =
          co_await run_store::claim_run_result_owner(s.db, *request.run_lease, message.id);
      (void)ignored;
      if (s.events)
        co_await run_store::publish_queue_state(*s.events, s.db, message.session_id);
    }
  }

  if (gate) {
    auto lock = co_await s.pool->lock();
    // saved holds true only for a row inserted now. Saving the same message again gives false, so
    // it succeeds without a second reservation. The reservation goes in before the gate is
    // released under the same lock, leaving no moment with neither.
    if (saved && *saved && s.reserve_input) s.reserve_input(std::move(*reservation));
    gate->release_locked();
  }
  if (!saved) co_return std::move(saved).error();

  co_await record_usage(s, message);
  co_return ok_status();
}

}  // namespace corvane::services::chat_dispatch
