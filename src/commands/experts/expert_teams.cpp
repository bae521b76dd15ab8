/*
 * Previews, imports and reads expert-team folders through a TeamSnapshotStore opened afresh for
 * each command under the app's Claude directory. Inspecting and importing first pass their folder
 * through resolve_team_source_path; the snapshot commands first parse their snapshot argument.
 * Reads then share run_team_store, which moves the file work to the blocking pool and flattens
 * errors to one text, while import awaits the store's own coroutine.
 */
#include "commands/experts/expert_teams.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/expert_teams/team_snapshot_store.h"
#include "services/extensions/config_roots.h"

namespace corvane::commands {

namespace fs = std::filesystem;
namespace et = services::expert_teams;

namespace {

// Turns ordered JSON into the reply type by way of its text; object keys come out sorted.
nlohmann::json team_reply(const nlohmann::ordered_json& v) { return nlohmann::json::parse(v.dump()); }

Result<et::TeamSnapshotStore> team_store() {
  auto root = services::extensions::app_claude_dir();
  if (!root) return std::move(root).error();
  return et::TeamSnapshotStore(*root);
}

// Compares whole path components, not characters: with root /app/res, the path /app/res/x is
// inside, but /app/res-old/x is not, since "res" and "res-old" differ. The root itself counts as
// inside. Both paths must be canonical, or links and ".." would mislead the comparison.
bool team_path_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return false;
  return true;
}

// Runs one read of the store on the blocking pool; the error as its one text.
template <class F>
Task<Result<nlohmann::json>> run_team_store(AppState& state, F f) {
  auto s = team_store();
  if (!s) co_return std::move(s).error();
  // The closure owns both the store and f, so nothing on the pool thread refers back into this
  // frame. Building the reply happens there as well.
  auto done = co_await state.runtime->blocking([s = std::move(*s), f = std::move(f)]() -> Result<nlohmann::json> {
    auto r = f(s);
    if (!r) return Error::plain(r.error().text());
    return team_reply(*r);
  });
  co_return done;
}

// Reads the snapshot argument as raw JSON first, so that a value of the wrong shape is reported
// through args.invalid under the argument's name.
Result<et::ExpertResourceSnapshot> team_snapshot_arg(const char* command, const nlohmann::json& json) {
  CommandArgs args(command, json);
  auto raw = args.required<nlohmann::json>("snapshot");
  if (!raw) return std::move(raw).error();
  auto id = et::ExpertResourceSnapshot::from_json_value(*raw);
  if (!id) return args.invalid("snapshot", id.error().text());
  return std::move(*id);
}

}  // namespace

// Checks in order: blank text, a folder that cannot be resolved, then one inside the built-in
// folder. The canonical form serves only the comparison; success returns the path as given.
Result<std::string> resolve_team_source_path(const std::optional<fs::path>& builtin, const std::string& source_path) {
  if (is_blank(source_path)) return Error::plain("请选择专家团目录");
  std::error_code ec;
  const fs::path canonical = fs::canonical(source_path, ec);
  if (ec) return Error::plain("专家团目录不存在");
  if (builtin) {
    const fs::path root = fs::canonical(*builtin, ec);
    // ec now speaks for the built-in root, because fs::canonical resets it on success. The
    // containment test runs only if that root resolved.
    if (!ec && team_path_within(root, canonical)) return Error::plain("不能从内置资源目录导入，请选择外置专家团资料包");
  }
  return source_path;
}

CommandTask expert_team_inspect(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("expert_team_inspect", json);
  auto source = args.required<std::string>("source_path");
  if (!source) co_return std::move(source).error();
  // Resolving paths touches the disk, so it runs on the blocking pool with its own copies of the
  // root and the source.
  auto path = co_await state.runtime->blocking([root = state.resource_root, source = *source] {
    return resolve_team_source_path(services::extensions::builtin_resource_root(root), source);
  });
  if (!path) co_return std::move(path).error();
  co_return co_await run_team_store(state, [path = *path](const et::TeamSnapshotStore& s) -> et::TeamResult<nlohmann::ordered_json> {
    auto p = s.inspect_team_directory(path);
    if (!p) return std::move(p).error();
    return et::preview_value(*p);
  });
}

CommandTask expert_team_import(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("expert_team_import", json);
  auto source = args.required<std::string>("source_path");
  if (!source) co_return std::move(source).error();
  auto digest = args.required<std::string>("expected_digest");
  if (!digest) co_return std::move(digest).error();
  auto path = co_await state.runtime->blocking([root = state.resource_root, source = *source] {
    return resolve_team_source_path(services::extensions::builtin_resource_root(root), source);
  });
  if (!path) co_return std::move(path).error();
  auto s = team_store();
  if (!s) co_return std::move(s).error();
  // Does not use run_team_store: the import is itself a coroutine that takes the runtime. The
  // store stays in this frame until it finishes.
  auto imported = co_await s->import_team_snapshot(*state.runtime, *path, *digest);
  if (!imported) co_return Error::plain(imported.error().text());
  co_return team_reply(et::import_result_value(*imported));
}

CommandTask expert_team_snapshot_catalog(AppState& state, const CommandContext&, const nlohmann::json& json) {
  // Parsed before the store is opened, so a malformed snapshot is refused without any file work.
  auto id = team_snapshot_arg("expert_team_snapshot_catalog", json);
  if (!id) co_return std::move(id).error();
  co_return co_await run_team_store(state, [id = *id](const et::TeamSnapshotStore& s) -> et::TeamResult<nlohmann::ordered_json> {
    auto c = s.read_team_snapshot_catalog(id);
    if (!c) return std::move(c).error();
    return et::catalog_value(*c);
  });
}

CommandTask expert_team_snapshot_skills(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto id = team_snapshot_arg("expert_team_snapshot_skills", json);
  if (!id) co_return std::move(id).error();
  co_return co_await run_team_store(state, [id = *id](const et::TeamSnapshotStore& s) -> et::TeamResult<nlohmann::ordered_json> {
    auto skills = s.read_team_snapshot_skills(id);
    if (!skills) return std::move(skills).error();
    // An array from the start, so a snapshot without skills answers [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& a : *skills) out.push_back(et::team_asset_value(a));
    return out;
  });
}

}  // namespace corvane::commands
