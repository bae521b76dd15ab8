/*
 * Manages the registered MCP servers for the window: listing, saving, switching, naming, removing
 * and confirming a plain HTTP origin. Handlers that return a configuration pass it through answer,
 * which adds hints the window needs but the record does not hold. Saving, removing and confirming
 * run between RuntimeChange begin and finish, so running sessions learn of the change; switching
 * records its mutation after the write. Between begin and finish errors are kept in a variable
 * instead of being returned, because finish has to run on failure as well.
 */
#include "commands/mcp_servers.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/runtime_mutation.h"
#include "core/logging.h"
#include "core/record_codec.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/mcp_binding.h"
#include "services/extensions/mcp_spec.h"
#include "services/extensions/resource_listing.h"
#include "services/lumidex/capability_mcp.h"
#include "services/lumidex/capability_settings.h"
#include "services/marketplace/installations.h"
#include "services/marketplace_install/install.h"

namespace corvane::commands {
namespace {

constexpr const char* kDatabaseNotReady = "database is not ready";

// Covers 0 to 31, then 127 to 159. A space (32) passes, as does 160.
bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

nlohmann::json answer(const services::McpServerConfig& server) {
  // The record gives an ordered JSON value, while commands answer with the plain type; going
  // through text converts one into the other. The plain type sorts its members, so the record's
  // order is not kept.
  nlohmann::json out = nlohmann::json::parse(server.to_ordered_json().dump());
  if (auto origin = services::extensions::mcp_plain_http_origin_to_confirm(server))
    out["plainHttpToConfirm"] = *origin;
  // Set only when it applies: the window must read an absent member as false.
  if (services::extensions::mcp_tfs_key_left_unfilled(server)) out["tfsKeyUnfilled"] = true;
  return out;
}

}  // namespace

// There are three outcomes: an error for a name that is too long or holds a control character, an
// empty optional for a blank name, and otherwise the trimmed text.
Result<std::optional<std::string>> normalize_mcp_display_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  // Measured on the trimmed text and by char_count, not by size, so surrounding blanks and
  // multi-byte characters do not use up the limit.
  if (char_count(trimmed) > kDisplayNameMaxChars) return Error::plain(std::string(kDisplayNameInvalid));
  for (std::size_t i = 0; i < trimmed.size();) {
    // The check needs whole code points, not bytes. An en dash is stored as E2 80 93, and its last
    // two bytes lie within 127 to 159; decoded, it is 8211 and passes, and the loop moves on by
    // three bytes.
    const Utf8Scalar c = decode_utf8(trimmed, i);
    if (is_control(c.cp)) return Error::plain(std::string(kDisplayNameInvalid));
    i += c.length;
  }
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

CommandTask mcp_server_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  if (!state.db) co_return Error::plain(kDatabaseNotReady);
  auto servers = co_await state.db->list_mcp_servers();
  if (!servers) co_return std::move(servers).error();
  // An installed package whose folder is gone is left out of every session: the list says why.
  if (state.runtime)
    servers = co_await state.runtime->blocking([list = std::move(*servers)]() mutable {
      // An error the server already carries is kept. The new one is set on this list only and not
      // stored, so it is gone from the next listing once the folder is back.
      for (auto& server : list)
        if (!server.runtime.error && !services::extensions::check_package_folder(server))
          server.runtime.error = services::CommandError{"INSTALLED_PATH_UNAVAILABLE",
                                                        std::string(services::extensions::kInstalledPathUnavailable)};
      return list;
    });
  // Created as an array so that an empty registry answers [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& server : *servers) out.push_back(answer(server));
  co_return out;
}

CommandTask mcp_server_save(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("mcp_server_save", json);
  const nlohmann::json* raw = args.find("config");
  // The argument is absent here, so required is called just for its error, worded like that of
  // other commands.
  if (!raw) co_return args.required<nlohmann::json>("config").error();
  auto config = read_json_record<services::McpServerConfig>(*raw);
  if (!config) co_return args.invalid("config", config.error().text());
  if (!state.db) co_return Error::plain(kDatabaseNotReady);
  // A damaged row is listed with its damage as the runtime error; the window sends that back
  // with its repair, and stored it would outlive the repair.
  if (config->runtime.error && config->runtime.error->code == services::kMcpSpecDamaged) config->runtime.error.reset();

  // Opened before validation, so an invalid configuration also has to pass through finish; that is
  // why its error goes into outcome and is not returned at once.
  auto change = co_await RuntimeChange::begin(state);
  // A placeholder that one of the two branches below replaces before it is read.
  Result<services::McpServerConfig> outcome = Error::plain("");
  if (Status valid = services::extensions::McpServerSpec::validate(*config); !valid)
    outcome = std::move(valid).error();
  else
    outcome = co_await state.db->upsert_local_mcp_server(*config);
  // finish is told whether the save succeeded, and its return value says whether the change was
  // recorded for running sessions.
  const bool recorded = co_await change.finish(RuntimeMutationKind::mcp_saved, config->id, outcome.ok());
  if (!outcome) co_return std::move(outcome).error();
  // Marks only the answered copy: the window sees that a reload is due, while the stored row stays
  // as the save left it.
  if (recorded) {
    outcome->runtime.state = services::ExtensionRuntimeState::reload_required;
    outcome->runtime.reload_required = true;
  }
  co_return answer(*outcome);
}

CommandTask mcp_server_set_enabled(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("mcp_server_set_enabled", json).all<std::string, bool>("server_id", "enabled");
  if (!in) co_return std::move(in).error();
  auto& [server_id, enabled] = *in;
  if (!state.db) co_return Error::plain(kDatabaseNotReady);

  // Guards switching on alone; the capability server can be switched off whatever its settings
  // are.
  if (enabled && server_id == lumidex::kCapabilityServerId) {
    auto settings = co_await lumidex::validate_capability_mcp_settings(*state.db);
    if (!settings) co_return std::move(settings).error();
    // A failed check was returned above. This is the other case: the check ran and found the
    // settings incomplete.
    if (!*settings)
      co_return Error::plain(fmt::format("请先配置 {} 外部接入方凭证和 projectId", lumidex::kExternalClientTokenPrefix));
  }

  auto change = co_await state.db->set_mcp_server_enabled(server_id, enabled);
  if (!change) co_return std::move(change).error();
  // Recorded only after the write has succeeded. The changed flag goes along, so a call that
  // altered nothing can be told from a real switch.
  co_await record_runtime_mutation(
      state, {enabled ? RuntimeMutationKind::mcp_enabled : RuntimeMutationKind::mcp_disabled, server_id,
              std::nullopt, std::nullopt, change->changed});
  co_return answer(change->server);
}

CommandTask mcp_server_set_display_name(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("mcp_server_set_display_name", json)
                .all<std::string, std::string>("server_id", "display_name");
  if (!in) co_return std::move(in).error();
  auto& [server_id, display_name] = *in;
  // Checked before the database is touched. A blank name arrives there as an empty optional and
  // not as an empty text.
  auto name = normalize_mcp_display_name(display_name);
  if (!name) co_return std::move(name).error();
  if (!state.db) co_return Error::plain(kDatabaseNotReady);
  // No runtime mutation is recorded for a new display name, unlike for the other edits of a
  // server.
  auto server = co_await state.db->set_mcp_display_name(server_id, std::move(*name));
  if (!server) co_return std::move(server).error();
  co_return answer(*server);
}

CommandTask mcp_server_remove(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto server_id = CommandArgs("mcp_server_remove", json).required<std::string>("server_id");
  if (!server_id) co_return std::move(server_id).error();
  if (!state.db) co_return Error::plain(kDatabaseNotReady);

  auto change = co_await RuntimeChange::begin(state);
  Status removed = Status{};
  // Looked up first, so an id that cannot be found is reported with the lookup's error and nothing
  // is deleted.
  if (auto found = co_await services::get_mcp_server(*state.db, *server_id); !found)
    removed = std::move(found).error();
  else
    removed = co_await state.db->delete_mcp_server(*server_id);
  Result<std::vector<std::string>> unused = std::vector<std::string>{};
  // Runs only once the server row is gone. It returns the package folders that no remaining server
  // uses, which the last step deletes.
  if (removed) unused = co_await services::marketplace::remove_marketplace_mcp_server(*state.db, *server_id);
  // Depends on the server row alone: if only the clean-up of the installation entries failed, the
  // server is still gone and sessions must hear of it.
  co_await change.finish(RuntimeMutationKind::mcp_removed, *server_id, removed.ok());
  if (!removed) co_return std::move(removed).error();
  if (!unused) co_return std::move(unused).error();
  // A package whose last server went goes with it, as its install brought it. The server is
  // removed either way: a folder that stays is logged, not the command's failure.
  auto tfs_dir = services::extensions::tfs_mcp_install_dir();
  // Skipped when no folder became unused, when the install folder cannot be determined or when the
  // state has no package_installs.
  if (!unused->empty() && tfs_dir && state.package_installs) {
    // The closure holds its own values, since it runs on another thread. The loop goes on after a
    // folder that could not be removed, so one failure does not keep the others.
    auto drop = [installs = state.package_installs, root = tfs_dir->parent_path(), folders = std::move(*unused)] {
      for (const std::string& folder : folders)
        if (Status gone = services::marketplace::remove_unused_mcp_package(*installs, root, folder); !gone)
          log_target("extensions")->warn("MCP package folder kept: {}", gone.error().text());
    };
    co_await state.runtime->blocking(std::move(drop));
  }
  co_return nlohmann::json(nullptr);
}

CommandTask mcp_server_confirm_plain_http(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("mcp_server_confirm_plain_http", json).all<std::string, std::string>("server_id", "origin");
  if (!in) co_return std::move(in).error();
  auto& [server_id, origin] = *in;
  if (!state.db) co_return Error::plain(kDatabaseNotReady);

  auto change = co_await RuntimeChange::begin(state);
  Result<services::McpServerConfig> outcome = Error::plain("");
  // Suppose the window showed origin A and the configuration now asks for B: the two differ and
  // the confirmation is refused. A server with nothing to confirm gives an empty optional, which
  // equals no text, and is refused the same way.
  auto server = co_await services::get_mcp_server(*state.db, server_id);
  // Only the origin the window showed: a configuration changed since then is asked about anew.
  if (!server)
    outcome = std::move(server).error();
  else if (services::extensions::mcp_plain_http_origin_to_confirm(*server) != origin)
    outcome = Error::plain(std::string(kPlainHttpNothingToConfirm));
  else
    outcome = co_await state.db->set_mcp_plain_http_origin(server_id, origin);
  // Reported as a save, since the confirmation changes the stored configuration. As in saving,
  // only a recorded change marks the answer as needing a reload.
  const bool recorded = co_await change.finish(RuntimeMutationKind::mcp_saved, server_id, outcome.ok());
  if (!outcome) co_return std::move(outcome).error();
  if (recorded) {
    outcome->runtime.state = services::ExtensionRuntimeState::reload_required;
    outcome->runtime.reload_required = true;
  }
  co_return answer(*outcome);
}

}  // namespace corvane::commands
