#include "services/run_store/partial_output.h"

#include <utility>

#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/experts/handoff_checks.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"
#include "services/run_store/turn_event_log.h"

namespace corvane::services::run_store {
namespace {

bool has_type(const nlohmann::json& block, std::string_view type) {
  if (!block.is_object()) return false;
  auto t = block.find("type");
  return t != block.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

// Only a run that recovery closed after verifying that its agent exited, whose outcome is
// known to be incomplete, may receive output now: anything else either has its real result or
// may still be producing one.
bool verified_incomplete(const RunCheckpoint& run) {
  return run.phase == RunPhase::closed && run.recovery_pending && run.terminal &&
         run.terminal->reason == RunTerminalReason::interrupted_incomplete;
}

Status check_partial_output(db::Connection& conn, const RunCheckpoint& run,
                            const Message& message) {
  if (run.origin != RunOrigin::local_ui || message.session_id != run.session_id) {
    return Error::bare("RUN_MESSAGE_MISMATCH");
  }
  if (message.role != "assistant" || run.result_message_ids.size() != 1 ||
      run.result_message_ids.front() != message.id) {
    return Error::bare("RUN_MESSAGE_MISMATCH");
  }
  if (!verified_incomplete(run)) {
    return Error("RUN_RECOVERY_OUTPUT_NOT_ALLOWED", "仅能保留已核实退出的不完整回合输出");
  }
  return {};
}

}  // namespace

Result<Message> partial_output_message(const Message& given, std::string_view model_id) {
  if (!given.blocks || !given.blocks->is_array()) return Error::bare("RUN_PARTIAL_BLOCKS_REQUIRED");
  Message out = given;
  nlohmann::json& blocks = *out.blocks;
  std::string content;
  for (nlohmann::json& block : blocks) {
    if (has_type(block, "tool_call")) {
      // The turn is over: a tool call that never reported its end will not report it now.
      auto status = block.find("status");
      if (status != block.end() && status->is_string() &&
          (*status == "pending" || *status == "running")) {
        *status = "error";
      }
    } else if (has_type(block, "text")) {
      auto text = block.find("text");
      if (text != block.end() && text->is_string()) content += text->get_ref<const std::string&>();
    }
  }
  nlohmann::json notice = nlohmann::json::object();
  notice["type"] = "error";
  notice["retryable"] = false;
  notice["message"] = kIncompleteResultNotice;
  blocks.push_back(std::move(notice));
  out.content = std::move(content);
  out.model = std::string(model_id);
  out.duration_ms.reset();
  out.timing.reset();
  out.usage.reset();
  out.tokens_used = 0;
  return out;
}

Status save_run_partial_output(db::Connection& conn, const RunLease& lease,
                               const Message& message) {
  auto mutate = [&](RunCheckpoint& run) -> Status {
    if (Status s = check_partial_output(conn, run, message); !s) return s;
    auto stored = db::query_message_by_id(conn, run.session_id, message.id);
    if (!stored) return std::move(stored).error();
    if (*stored) return {};  // kept before: a repeated request changes nothing
    // A newer run means the user went on in this session: an answer inserted now would sit
    // out of its place in the conversation.
    auto newer = has_newer_run(conn, run.session_id, run.run_id);
    if (!newer) return std::move(newer).error();
    if (*newer) return Error::bare("RUN_RECOVERY_OWNER_CHANGED");
    auto kept = partial_output_message(message, run.model_id);
    if (!kept) return std::move(kept).error();
    if (Status s = experts::validate_handoff_block_for_save(conn, *kept); !s) return s;
    if (Status s = db::insert_message(conn, *kept); !s) return s;
    // The answer is kept now: the copy of the turn's events it was made from has served.
    return delete_stored_turn_events(conn, run.run_id);
  };
  // The run itself stays as recovery closed it: the mutation changes only the message table,
  // so the neighbours' hooks find nothing to do.
  auto done =
      transition_run(conn, run_neighbour_hooks(), lease.run_id, RunGuard::lease(lease), mutate);
  if (!done) return std::move(done).error();
  return {};
}

Task<Status> save_run_partial_output(std::shared_ptr<Database> db, RunLease lease,
                                     Message message) {
  auto job = [lease = std::move(lease),
              message = std::move(message)](db::Connection& conn) -> Status {
    return save_run_partial_output(conn, lease, message);
  };
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::run_store
