/*
 * Lists, installs and describes marketplace items from the Pellora collection. The public handlers
 * only read their arguments and choose a flag; list_items and marketplace_action hold the shared
 * work. Both take the database from the state and resolve the access data from it before they
 * contact the server. An installation is also bracketed by a RuntimeChange, which has to be
 * finished whether or not the installation succeeded.
 */
#include "commands/marketplace/marketplace.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/record_codec.h"
#include "core/timeouts.h"
#include "services/db/database.h"
#include "commands/runtime_mutation.h"
#include "commands/tfs/tfs_mcp.h"
#include "services/extensions/config_roots.h"
#include "services/marketplace_install/install.h"
#include "services/marketplace_listing/listing.h"
#include "services/tfs_client/repo_client.h"

namespace corvane::commands {
namespace market = services::marketplace;
namespace tfs = services::tfs;
namespace {

// Shared by the plain list and the update check, which differ only in check_updates and in whether
// a kind must be given.
TextCommandTask list_items(AppState& state, std::optional<std::string> kind_text, bool check_updates) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // Stays empty when no kind was sent, and the listing then gets no kind to narrow by. An unknown
  // kind text fails here, before any request.
  std::optional<market::MarketplaceKind> kind;
  if (kind_text) {
    auto parsed = market::parse_marketplace_kind(*kind_text);
    if (!parsed) co_return std::move(parsed).error();
    kind = *parsed;
  }
  auto access = co_await tfs::resolve_pellora_access(**db);
  if (!access) co_return std::move(access).error();
  // The access data is moved into the listing, so it is not available below this call.
  auto items = co_await market::list_marketplace_items(*state.runtime, **db, tfs::TfsHttp{state.http(), *state.timeouts},
                                                       std::move(*access), kind, check_updates);
  if (!items) co_return std::move(items).error();
  // The items are written straight into the answer's text, without building a JSON tree in
  // between.
  JsonText out;
  append_json_value(out.text, *items);
  co_return out;
}

// The command name is passed in so that argument errors name the command the window called. With
// force set, an item is installed again even at the commit it already has.
TextCommandTask marketplace_action(AppState& state, std::string_view command, const nlohmann::json& args, bool force) {
  auto in = CommandArgs(command, args).all<std::string, std::string>("kind", "repository_id");
  if (!in) co_return std::move(in).error();
  auto& [kind_text, repository_id] = *in;
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // Checked before access is resolved, so a state without the map fails without any request.
  if (!state.marketplace_map) co_return Error::plain("marketplace is not ready");
  auto kind = market::parse_marketplace_kind(kind_text);
  if (!kind) co_return std::move(kind).error();
  auto access = co_await tfs::resolve_pellora_access(**db);
  if (!access) co_return std::move(access).error();
  auto claude = services::extensions::app_claude_dir();
  if (!claude) co_return std::move(claude).error();
  // The TFS MCP package's folder sits beside the marketplace's packages.
  auto tfs_dir = services::extensions::tfs_mcp_install_dir();
  if (!tfs_dir) co_return std::move(tfs_dir).error();
  // Begun only after every precondition has passed: the early returns above leave no change open,
  // and from here on each path must reach finish.
  auto change = co_await RuntimeChange::begin(state);
  // The members are positional, so their order has to follow InstallContext. The package root is
  // the parent of the TFS MCP folder: if that folder were packages/tfs, the root would be
  // packages. Temporary files go to tmp under the app's Claude folder.
  market::InstallContext ctx{*state.runtime,
                             **db,
                             tfs::TfsHttp{state.http(), *state.timeouts},
                             std::move(*access),
                             state.marketplace_map,
                             state.package_installs,
                             package_npm_setup(state),
                             tfs_dir->parent_path(),
                             *claude / "tmp"};
  auto result = co_await market::install_marketplace_item(std::move(ctx), *kind, repository_id, force);
  // Finished before the error is returned, or a failed installation would leave the change open.
  // The flag is true only for a result that reports a change: a failure gives false, and so does
  // an item that was already up to date.
  co_await change.finish(RuntimeMutationKind::resources_installed, "", result && result->changed);
  if (!result) co_return std::move(result).error();
  JsonText out;
  append_json_value(out.text, *result);
  co_return out;
}

}  // namespace

TextCommandTask pellora_marketplace_install(AppState& state, const CommandContext&, const nlohmann::json& args) {
  co_return co_await marketplace_action(state, "pellora_marketplace_install", args, false);
}

// Takes the same path as install, without force; only the command name in argument errors differs.
TextCommandTask pellora_marketplace_update(AppState& state, const CommandContext&, const nlohmann::json& args) {
  co_return co_await marketplace_action(state, "pellora_marketplace_update", args, false);
}

TextCommandTask pellora_marketplace_reinstall(AppState& state, const CommandContext&, const nlohmann::json& args) {
  co_return co_await marketplace_action(state, "pellora_marketplace_reinstall", args, true);
}

TextCommandTask pellora_marketplace_list(AppState& state, const CommandContext&, const nlohmann::json& args) {
  // There are two layers here: the outer result fails on a kind of the wrong type, while an absent
  // kind succeeds with an empty optional that is passed on as it is.
  auto kind = CommandArgs("pellora_marketplace_list", args).optional<std::string>("kind");
  if (!kind) co_return std::move(kind).error();
  co_return co_await list_items(state, std::move(*kind), false);
}

TextCommandTask pellora_marketplace_check_updates(AppState& state, const CommandContext&,
                                                  const nlohmann::json& args) {
  // Unlike the plain list, the update check insists on a kind.
  auto kind = CommandArgs("pellora_marketplace_check_updates", args).required<std::string>("kind");
  if (!kind) co_return std::move(kind).error();
  co_return co_await list_items(state, std::move(*kind), true);
}

CommandTask pellora_marketplace_skill_description(AppState& state, const CommandContext&,
                                                  const nlohmann::json& args) {
  auto in = CommandArgs("pellora_marketplace_skill_description", args)
                .all<std::string, std::optional<std::string>>("repository_id", "default_branch");
  if (!in) co_return std::move(in).error();
  auto& [repository_id, default_branch] = *in;
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // The id goes into a request path: only plain repository ids are sent.
  if (!market::is_valid_repository_id(repository_id)) co_return Error::plain("Invalid Pellora repository id");
  auto access = co_await tfs::resolve_pellora_access(**db);
  if (!access) co_return std::move(access).error();
  auto description = co_await market::fetch_marketplace_skill_description(
      tfs::TfsHttp{state.http(), *state.timeouts}, std::move(*access), repository_id, default_branch);
  // Having no description is an ordinary answer, null, and not an error; failures of the settings
  // above are still reported as errors.
  if (!description) co_return nlohmann::json(nullptr);
  co_return nlohmann::json(*description);
}

}  // namespace corvane::commands
