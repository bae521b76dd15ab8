/*
 * Carries hand-off requests to services/experts: each handler reads its arguments with the
 * database, packs the database, runtime and event sink into one ArtifactServices value, awaits a
 * single service call and writes the resulting record out as JSON text.
 */
#include "commands/experts/expert_handoffs.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/record_codec.h"
#include "services/artifacts/artifacts.h"
#include "services/experts/handoff_prepare.h"
#include "services/experts/handoff_return.h"

namespace corvane::commands {

namespace ex = services::experts;

namespace {

// Shares ownership of the database but only borrows the event sink through a raw pointer, so the
// AppState must outlive any call that uses the bundle.
services::artifacts::ArtifactServices artifact_services(const AppState& state,
                                                        std::shared_ptr<services::Database> db) {
  return services::artifacts::ArtifactServices{std::move(db), state.runtime, state.events.get()};
}

template <class T>
JsonText text_of(const T& record) {
  JsonText out;
  // The record is written straight into the reply text with no nlohmann::json value in between, so
  // its fields keep the order the codec writes them in.
  append_json_record(out.text, record);
  return out;
}

}  // namespace

TextCommandTask expert_handoff_prepare(AppState& state, const CommandContext&, const nlohmann::json& json) {
  using Opt = std::optional<std::string>;
  // Types and names pair up by position: the third Opt-or-string slot belongs to
  // "source_artifact_id", for example. Swapping two names of the same type still compiles but
  // fills the wrong field.
  auto call = read_db_command<std::string, Opt, Opt, std::string, std::string>(
      state, "expert_handoff_prepare", json, "source_session_id", "source_message_id", "source_artifact_id",
      "target_expert_id", "summary");
  if (!call) co_return std::move(call).error();
  auto& [session_id, message_id, artifact_id, expert_id, summary, db] = *call;
  // Filled by position too, so this order must follow the fields of HandoffPrepareRequest.
  ex::HandoffPrepareRequest req{std::move(session_id), std::move(message_id), std::move(artifact_id),
                                std::move(expert_id), std::move(summary)};
  auto draft = co_await ex::prepare_handoff(artifact_services(state, db), std::move(req));
  if (!draft) co_return std::move(draft).error();
  co_return text_of(*draft);
}

TextCommandTask expert_handoff_inspect(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "expert_handoff_inspect", json,
                                                        "expert_session_id", "handoff_id");
  if (!call) co_return std::move(call).error();
  auto& [session_id, handoff_id, db] = *call;
  // The two ids are moved out of call and not read again; db is copied, so call keeps its own
  // share while the service runs.
  auto inspection =
      co_await ex::inspect_handoff(artifact_services(state, db), std::move(session_id), std::move(handoff_id));
  if (!inspection) co_return std::move(inspection).error();
  co_return text_of(*inspection);
}

TextCommandTask expert_handoff_resolve_return(AppState& state, const CommandContext&,
                                              const nlohmann::json& json) {
  using Opt = std::optional<std::string>;
  // Both result ids are optional here; an absent one is handed on as an empty optional, and the
  // service decides what to do with it.
  auto call = read_db_command<std::string, std::string, Opt, Opt>(
      state, "expert_handoff_resolve_return", json, "expert_session_id", "handoff_id", "result_message_id",
      "result_artifact_id");
  if (!call) co_return std::move(call).error();
  auto& [session_id, handoff_id, message_id, artifact_id, db] = *call;
  ex::HandoffReturnRequest req{std::move(session_id), std::move(handoff_id), std::move(message_id),
                               std::move(artifact_id)};
  auto back = co_await ex::resolve_handoff_return(artifact_services(state, db), std::move(req));
  if (!back) co_return std::move(back).error();
  co_return text_of(*back);
}

}  // namespace corvane::commands
