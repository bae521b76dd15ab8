/*
 * Turns the window's queue commands into calls on the queue services and answers with the
 * resulting snapshot as text. A handler reads its arguments, takes what it needs from the
 * application state, awaits the change and passes the result to answer(), which wakes the
 * dispatcher if asked and publishes. The two list commands only read, so they bypass answer() and
 * build their text themselves. Arguments are read before the state is checked, so a malformed call
 * is reported as such even when the database is not open.
 */
#include "commands/session_queue.h"

#include <utility>

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/feature_flags.h"
#include "services/db/database.h"
#include "chat/queue/queue_commands.h"
#include "chat/queue/queue_dispatch.h"
#include "services/session_inputs/queue_publish.h"
#include "services/session_queue/queue_store.h"

namespace corvane::commands {
namespace {

namespace sq = services::session_queue;
namespace queue = corvane::chat::queue;
using services::QueueSnapshot;

// Collects what the queue operations need, or names the first missing piece: the database is
// tested before the connection pool. The queue flag is read anew on each call and travels with the
// services.
Result<queue::QueueCommandServices> services_of(AppState& state) {
  if (!state.db) return Error::plain("database is not ready");
  if (!state.acp_pool) return Error::plain("connection pool is not ready");
  return queue::QueueCommandServices{state.db, state.acp_pool, state.runtime, FeatureFlags::get().queue};
}

// Whether a change should also wake the dispatcher; a named choice keeps the call sites readable
// where a bare bool would not.
enum class Wake { yes, no };

// Publishes a successful change and answers it; a failure is answered as it is.
Task<Result<JsonText>> answer(AppState& state, Result<QueueSnapshot> snapshot, Wake wake) {
  // A failed change leaves before the wake and the publishing, so neither happens for it.
  if (!snapshot) co_return std::move(snapshot).error();
  // The wake is awaited before the snapshot goes out. What is published and answered is still the
  // snapshot the change returned; it is not read again after the wake.
  if (wake == Wake::yes) co_await wake_queue_dispatcher(state);
  sq::emit_queue_snapshot(state.events.get(), state.trace_store.get(), *snapshot);
  co_return JsonText{snapshot->serialize().dump()};
}

// The three arguments that edit, cancel and review share: which input of which session, and the
// queue revision the caller sends along.
struct InputArgs {
  std::string session_id;
  std::string input_id;
  std::uint64_t revision = 0;
};

// Reads in a fixed order and stops at the first failure, so a call lacking both input_id and
// revision is told about input_id only. The revision is merely carried on; nothing here compares
// it with the stored one.
Result<InputArgs> read_input_args(const CommandArgs& args) {
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) return std::move(session_id).error();
  auto input_id = args.required<std::string>("input_id");
  if (!input_id) return std::move(input_id).error();
  auto revision = args.required<std::uint64_t>("revision");
  if (!revision) return std::move(revision).error();
  return InputArgs{std::move(*session_id), std::move(*input_id), *revision};
}

}  // namespace

Task<void> wake_queue_dispatcher(AppState& state) {
  // Without a dispatcher this completes at once, so callers need no test of their own.
  if (state.queue_dispatcher) co_await state.queue_dispatcher->wake();
}

// The whole request arrives as one object and is moved into the queue service, as are the
// collected services; neither is used here afterwards.
TextCommandTask chat_queue_enqueue(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_queue_enqueue", json);
  auto request = args.required<services::QueueRequest>("request");
  if (!request) co_return std::move(request).error();
  auto s = services_of(state);
  if (!s) co_return std::move(s).error();
  auto snapshot = co_await queue::enqueue_queue_request(std::move(*s), std::move(*request));
  co_return co_await answer(state, std::move(snapshot), Wake::yes);
}

TextCommandTask chat_queue_edit(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_queue_edit", json);
  auto input = read_input_args(args);
  if (!input) co_return std::move(input).error();
  auto content = args.required<std::string>("content");
  if (!content) co_return std::move(content).error();
  // blocks may be left out: this step returns an error for a failed read, not for an absent
  // argument, and the optional value is passed on as it is.
  auto blocks = args.optional<nlohmann::json>("blocks");
  if (!blocks) co_return std::move(blocks).error();
  auto s = services_of(state);
  if (!s) co_return std::move(s).error();
  auto snapshot = co_await queue::edit_queue_input(std::move(*s), input->session_id, input->input_id, input->revision,
                                                std::move(*content), std::move(*blocks));
  co_return co_await answer(state, std::move(snapshot), Wake::yes);
}

TextCommandTask chat_queue_cancel(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_queue_cancel", json);
  auto input = read_input_args(args);
  if (!input) co_return std::move(input).error();
  // Cancelling needs only the database, so unlike enqueue and edit it also works while there is no
  // connection pool.
  if (!state.db) co_return Error::plain("database is not ready");
  // The job holds its own copy of the arguments, so it refers to nothing in this coroutine's
  // frame.
  auto cancel = [in = *input](services::db::Connection& c) {
    return sq::cancel_queue_input(c, in.session_id, in.input_id, in.revision);
  };
  auto snapshot = co_await state.db->run(std::move(cancel));
  co_return co_await answer(state, std::move(snapshot), Wake::yes);
}

// Built like the cancel command, with the database as its sole requirement and a job that owns its
// arguments.
TextCommandTask chat_queue_review(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_queue_review", json);
  auto input = read_input_args(args);
  if (!input) co_return std::move(input).error();
  if (!state.db) co_return Error::plain("database is not ready");
  auto review = [in = *input](services::db::Connection& c) {
    return sq::review_queue_delivery(c, in.session_id, in.input_id, in.revision);
  };
  auto snapshot = co_await state.db->run(std::move(review));
  // The reviewed snapshot is published, but the dispatcher is left asleep.
  co_return co_await answer(state, std::move(snapshot), Wake::no);
}

TextCommandTask chat_queue_pause(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_queue_pause", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto revision = args.required<std::uint64_t>("revision");
  if (!revision) co_return std::move(revision).error();
  // One command serves both directions: true pauses and false resumes, so the flag is required and
  // has no default.
  auto paused = args.required<bool>("paused");
  if (!paused) co_return std::move(paused).error();
  auto s = services_of(state);
  if (!s) co_return std::move(s).error();
  auto snapshot = co_await queue::pause_or_resume_queue(std::move(*s), std::move(*session_id), *revision, *paused);
  // The dispatcher is woken for a pause as well as for a resume.
  co_return co_await answer(state, std::move(snapshot), Wake::yes);
}

TextCommandTask chat_queue_resume_configuration(AppState& state, const CommandContext&,
                                                     const nlohmann::json& json) {
  CommandArgs args("chat_queue_resume_configuration", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto revision = args.required<std::uint64_t>("revision");
  if (!revision) co_return std::move(revision).error();
  // The list is read as a whole: if it cannot be read, the command ends before the queue is
  // touched.
  auto requests = args.required<std::vector<services::QueueRequest>>("requests");
  if (!requests) co_return std::move(requests).error();
  auto s = services_of(state);
  if (!s) co_return std::move(s).error();
  auto snapshot = co_await queue::resume_queue_configuration(std::move(*s), std::move(*session_id), *revision,
                                                          std::move(*requests));
  co_return co_await answer(state, std::move(snapshot), Wake::yes);
}

// Takes no revision, unlike the other changing commands that name an existing queue; the session
// alone selects it.
TextCommandTask chat_queue_configuration_changed(AppState& state, const CommandContext&,
                                                      const nlohmann::json& json) {
  CommandArgs args("chat_queue_configuration_changed", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto s = services_of(state);
  if (!s) co_return std::move(s).error();
  auto snapshot = co_await queue::mark_queue_configuration_changed(std::move(*s), std::move(*session_id));
  // Publishes the marked queue without waking the dispatcher.
  co_return co_await answer(state, std::move(snapshot), Wake::no);
}

TextCommandTask chat_queue_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_queue_list", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  if (!state.db) co_return Error::plain("database is not ready");
  // The snapshot is serialized directly, since going through answer() would publish an event for a
  // mere read.
  auto snapshot = co_await sq::load_queue_snapshot(state.db, std::move(*session_id));
  if (!snapshot) co_return std::move(snapshot).error();
  co_return JsonText{snapshot->serialize().dump()};
}

// The arguments are ignored, so this call cannot fail on them.
TextCommandTask chat_queue_list_all(AppState& state, const CommandContext&, const nlohmann::json&) {
  if (!state.db) co_return Error::plain("database is not ready");
  auto list = [](services::db::Connection& c) { return sq::list_queue_snapshots(c); };
  auto snapshots = co_await state.db->run(std::move(list));
  if (!snapshots) co_return std::move(snapshots).error();
  // Starting from an array makes the answer "[]" when there are no queues; a default value would
  // print as null. The ordered type keeps the members of each snapshot in the order they were
  // serialized.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const QueueSnapshot& q : *snapshots) out.push_back(q.serialize());
  co_return JsonText{out.dump()};
}

}  // namespace corvane::commands
