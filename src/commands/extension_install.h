// The body every install command of the extension center shares (a skill or plugin from a
// folder or an archive): the `path` argument, then the install between two runtime
// fingerprints. A success records the new resource as switched on; a failure still records a
// change of the enabled set it may have made, so that no running session keeps a stale view.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/dispatcher.h"
#include "commands/runtime_mutation.h"

namespace corvane::commands {

// `install(runtime, db, path)` answers Task<Result<T>>; `id_of(const T&)` names the installed
// resource; `answer(T, recorded)` makes the reply, `recorded` saying whether a change reached
// the running sessions. Pass functions or captureless lambdas: they live in the coroutine frame.
template <class Install, class IdOf, class Answer>
TextCommandTask install_command(AppState& state, std::string_view command, const nlohmann::json& json,
                                Install install, IdOf id_of, Answer answer) {
  CommandArgs args(command, json);
  auto path = args.required<std::string>("path");
  if (!path) co_return std::move(path).error();
  if (!state.db || !state.runtime) co_return Error::plain("database is not ready");
  auto change = co_await RuntimeChange::begin(state);
  std::filesystem::path source(*path);
  auto installed = co_await install(*state.runtime, *state.db, std::move(source));
  const bool recorded = installed
                            ? co_await change.finish(RuntimeMutationKind::resource_enabled, id_of(*installed), true)
                            : co_await change.finish(RuntimeMutationKind::resources_installed, {}, false);
  if (!installed) co_return std::move(installed).error();
  co_return answer(std::move(*installed), recorded);
}

}  // namespace corvane::commands
