/*
 * Routes one request to the code that answers it and turns the outcome, a thrown exception
 * included, into a reply on the responder. Plugin names leave for the framework operations before
 * the table is searched. For other names the table entry decides between running on the calling
 * thread, on the blocking pool or as a detached task. The request and the responder are moved
 * along the last two paths, so dispatch must not touch them after the hand-over.
 */
#include "commands/context/dispatcher.h"

#include <spdlog/spdlog.h>

#include "commands/context/app_state.h"
#include "commands/context/framework_plugins.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/task.h"

namespace corvane::commands {

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  // A command registered with a name of 7 or 38 bytes could not be found, so these bounds must
  // move with the table's names.
  if (name.size() < 8 || name.size() > 37) return nullptr;
  for (const auto& entry : table)
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  return nullptr;
}

Result<std::shared_ptr<services::Database>> require_db(
    const std::shared_ptr<services::Database>& db) {
  if (!db) return Error::plain("database is not open");
  // The caller gets its own share of the pointer, which keeps the database alive while the command
  // uses it.
  return db;
}

Result<std::shared_ptr<services::Database>> require_db(const AppState& state) {
  return require_db(state.db);
}

Dispatcher::Dispatcher(AppState& state, std::span<const CommandEntry> table)
    : state_(state), table_(table) {}

namespace {

// The handler's result type picks the overload, which lets run_command serve both kinds of task
// command.
void answer(shell::Responder& responder, const Result<nlohmann::json>& result) { responder.answer(result); }

void answer(shell::Responder& responder, const Result<JsonText>& result) {
  if (result)
    responder.ok_text(result->text);
  else
    responder.fail(result.error().text());
}

// The request and the responder live in the task's frame: whatever the handler does, the
// responder answers (an unanswered one answers an internal error when the frame goes).
template <class Handler>
Task<void> run_command(AppState& state, Handler handler, shell::IpcRequest request, shell::Responder responder) {
  // The handler receives this by reference and may suspend, so it has to be a local of the
  // coroutine rather than a temporary of dispatch.
  CommandContext ctx{request.window_label};
  try {
    auto result = co_await handler(state, ctx, request.args);
    answer(responder, result);
  } catch (const std::exception& e) {
    log_target(kShellTarget)->error("command {} failed unexpectedly: {}", request.cmd, e.what());
    responder.fail(fmt::format("internal error: {}", e.what()));
  }
}

void run_sync(AppState& state, SyncCommandHandler handler, const shell::IpcRequest& request,
              shell::Responder& responder) {
  CommandContext ctx{request.window_label};
  try {
    responder.answer(handler(state, ctx, request.args));
  } catch (const std::exception& e) {
    log_target(kShellTarget)->error("command {} failed unexpectedly: {}", request.cmd, e.what());
    responder.fail(fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace

void Dispatcher::dispatch(shell::IpcRequest request, shell::Responder responder) {
  if (request.cmd.starts_with("plugin:")) {
    state_.plugins->invoke(std::move(request), std::move(responder));
    return;
  }
  const CommandEntry* entry = find_command(table_, request.cmd);
  if (!entry) {
    responder.fail(fmt::format("Command {} not found", request.cmd));
    return;
  }
  if (entry->mode() == RunMode::sync) {
    if (!entry->blocking) {
      run_sync(state_, entry->sync_handler, request, responder);
      return;
    }
    // A refused post drops the closure, and its responder answers an internal error.
    state_.runtime->post_blocking(
        [&state = state_, handler = entry->sync_handler, request = std::move(request),
         responder = std::move(responder)]() mutable {
          // The closure is mutable because run_sync takes the responder by non-const reference.
          // The state is captured by reference and must outlive the posted job.
          run_sync(state, handler, request, responder);
        });
    return;
  }
  // An entry with both a text handler and a plain one runs the text one, since it is tested first.
  if (entry->text_handler) {
    spawn_detached(state_.runtime->executor(),
                   run_command(state_, entry->text_handler, std::move(request), std::move(responder)));
    return;
  }
  spawn_detached(state_.runtime->executor(),
                 run_command(state_, entry->handler, std::move(request), std::move(responder)));
}

}  // namespace corvane::commands
