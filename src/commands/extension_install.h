// The body every install command of the extension center shares (a skill or plugin from a
// folder or an archive): the `path` argument (or an archive's bytes), then the install between two runtime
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
#include "core/runtime.h"
#include "services/extensions/uploaded_archive.h"

namespace corvane::commands {

// `install(runtime, db, path)` answers Task<Result<T>>; `id_of(const T&)` names the installed
// resource; `answer(T, recorded)` makes the reply, `recorded` saying whether a change reached
// the running sessions. Pass functions or captureless lambdas: they live in the coroutine frame.
template <class Install, class IdOf, class Answer>
TextCommandTask install_from(AppState& state, std::filesystem::path source, Install install, IdOf id_of,
                             Answer answer) {
  if (!state.db || !state.runtime) co_return Error::plain("database is not ready");
  auto change = co_await RuntimeChange::begin(state);
  auto installed = co_await install(*state.runtime, *state.db, std::move(source));
  const bool recorded = installed
                            ? co_await change.finish(RuntimeMutationKind::resource_enabled, id_of(*installed), true)
                            : co_await change.finish(RuntimeMutationKind::resources_installed, {}, false);
  if (!installed) co_return std::move(installed).error();
  co_return answer(std::move(*installed), recorded);
}

// A folder install: the `path` argument.
template <class Install, class IdOf, class Answer>
TextCommandTask install_command(AppState& state, std::string_view command, const nlohmann::json& json,
                                Install install, IdOf id_of, Answer answer) {
  CommandArgs args(command, json);
  auto path = args.required<std::string>("path");
  if (!path) co_return std::move(path).error();
  co_return co_await install_from(state, std::filesystem::path(*path), install, id_of, answer);
}

// An archive install: the `path` argument, or instead the archive's bytes as `data` (base64)
// with the `file_name` the user's file had, for a page that has no file chooser of ours.
template <class Install, class IdOf, class Answer>
TextCommandTask install_archive_command(AppState& state, std::string_view command, const nlohmann::json& json,
                                        Install install, IdOf id_of, Answer answer) {
  CommandArgs args(command, json);
  auto data = args.optional<std::string>("data");
  if (!data) co_return std::move(data).error();
  if (!*data) co_return co_await install_command(state, command, json, install, id_of, answer);
  auto name = args.required<std::string>("file_name");
  if (!name) co_return std::move(name).error();
  if (!state.runtime) co_return Error::plain("database is not ready");
  auto staged = co_await state.runtime->blocking(
      [name = std::move(*name), bytes = std::move(**data)] { return services::extensions::UploadedArchive::stage(name, bytes); });
  if (!staged) co_return std::move(staged).error();
  // The staged file lives in this frame until the install has answered.
  co_return co_await install_from(state, staged->path(), install, id_of, answer);
}

}  // namespace corvane::commands
