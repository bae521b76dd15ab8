#include "services/marketplace/records.h"

#include <algorithm>

#include "core/json_strict.h"
#include "core/text.h"
#include "services/db/database.h"
#include "services/tfs_client/rest.h"

namespace corvane::services::marketplace {
namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Null, or text that is not an array of texts, is an empty list: a damaged record must not
// make the whole marketplace unreadable.
std::vector<std::string> server_id_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto ids = read_json_text<std::vector<std::string>>(*text);
  if (!ids) return {};
  return std::move(*ids);
}

}  // namespace

std::string_view kind_text(MarketplaceKind kind) { return kind == MarketplaceKind::skill ? "skill" : "mcp"; }
std::string_view kind_project(MarketplaceKind kind) { return kind == MarketplaceKind::skill ? "Skill" : "MCP"; }

Result<MarketplaceKind> parse_marketplace_kind(std::string_view text) {
  if (text == "skill") return MarketplaceKind::skill;
  if (text == "mcp") return MarketplaceKind::mcp;
  return Error::plain("Unsupported Pellora marketplace kind: " + std::string(text));
}

std::string marketplace_item_id(MarketplaceKind kind, std::string_view repository_id) {
  std::string id = "pellora:";
  id += kind_text(kind);
  id += ':';
  id += repository_id;
  return id;
}

std::vector<MarketplaceRepository> parse_marketplace_repositories(const nlohmann::json& array) {
  std::vector<MarketplaceRepository> out;
  if (!array.is_array()) return out;
  for (const nlohmann::json& element : array) {
    if (!element.is_object()) continue;
    auto id = text_member(element, "id");
    auto name = text_member(element, "name");
    if (!id || !name) continue;
    out.push_back({std::move(*id), std::move(*name), text_member(element, "defaultBranch"),
                   text_member(element, "remoteUrl"), non_blank_trimmed(text_member(element, "description"))});
  }
  return out;
}

std::vector<std::string> repository_branch_candidates(const MarketplaceRepository& repo) {
  std::vector<std::string> out{tfs::normalize_branch_name(repo.default_branch)};
  for (const char* fallback : {"master", "main"})
    if (std::find(out.begin(), out.end(), fallback) == out.end()) out.emplace_back(fallback);
  return out;
}

std::optional<std::string> first_nonempty_text(const MarketplaceRepository& repo,
                                               const std::optional<std::string>& fallback) {
  if (auto own = non_blank_trimmed(repo.description)) return own;
  return non_blank_trimmed(fallback);
}

Result<InstallationMap> load_installations(db::Connection& conn) {
  InstallationMap out;
  Status read = conn.for_each(
      "SELECT id, kind, tfs_project, repository_id, repository_name, default_branch, local_commit, "
      "manifest_version, mcp_server_ids_json, install_path, last_error, installed_at, updated_at "
      "FROM pellora_marketplace_installations",
      {}, [&](const db::Row& row) -> Status {
        auto ids = row.opt_text(8);
        if (!ids) return std::move(ids).error();
        MarketplaceInstallation rec;
        rec.mcp_server_ids = server_id_list(*ids);
        for (auto [col, field] : {std::pair{0, &rec.id}, {1, &rec.kind}, {2, &rec.tfs_project},
                                  {3, &rec.repository_id}, {4, &rec.repository_name}}) {
          auto text = row.text(col);
          if (!text) return std::move(text).error();
          *field = std::move(*text);
        }
        for (auto [col, field] : {std::pair{5, &rec.default_branch}, {6, &rec.local_commit},
                                  {7, &rec.manifest_version}, {9, &rec.install_path}, {10, &rec.last_error},
                                  {11, &rec.installed_at}, {12, &rec.updated_at}}) {
          auto text = row.opt_text(col);
          if (!text) return std::move(text).error();
          *field = std::move(*text);
        }
        std::string key = rec.id;
        out.insert_or_assign(std::move(key), std::move(rec));
        return {};
      });
  if (!read) return std::move(read).error();
  return out;
}

Result<std::set<std::string, std::less<>>> load_mcp_server_ids(db::Connection& conn) {
  std::set<std::string, std::less<>> out;
  Status read = conn.for_each("SELECT id FROM mcp_servers WHERE source = 'marketplace'", {},
                              [&](const db::Row& row) -> Status {
                                auto id = row.text(0);
                                if (!id) return std::move(id).error();
                                out.insert(std::move(*id));
                                return {};
                              });
  if (!read) return std::move(read).error();
  return out;
}

Status save_installation(db::Connection& conn, const MarketplaceInstallation& r) {
  auto first = conn.query_row<std::string>(
      "SELECT installed_at FROM pellora_marketplace_installations WHERE id = ?1", {r.id},
      [](const db::Row& row) { return row.text(0); });
  if (!first) return std::move(first).error();
  const std::string ids = nlohmann::json(r.mcp_server_ids).dump();
  auto written = conn.execute(
      "INSERT INTO pellora_marketplace_installations (id, kind, provider, tfs_project, repository_id, "
      "repository_name, default_branch, local_commit, manifest_version, mcp_server_ids_json, install_path, "
      "last_error, installed_at, updated_at) VALUES (?1, ?2, 'pellora', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "COALESCE(?12, datetime('now')), datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, provider = excluded.provider, "
      "tfs_project = excluded.tfs_project, repository_id = excluded.repository_id, "
      "repository_name = excluded.repository_name, default_branch = excluded.default_branch, "
      "local_commit = excluded.local_commit, manifest_version = excluded.manifest_version, "
      "mcp_server_ids_json = excluded.mcp_server_ids_json, install_path = excluded.install_path, "
      "last_error = excluded.last_error, updated_at = datetime('now')",
      {r.id, r.kind, r.tfs_project, r.repository_id, r.repository_name, r.default_branch, r.local_commit,
       r.manifest_version, ids, r.install_path, r.last_error, *first});
  if (!written) return std::move(written).error();
  return {};
}

Task<Result<InstallationMap>> load_marketplace_installations(Database& db) {
  co_return co_await db.run([](db::Connection& c) { return load_installations(c); });
}

Task<Result<std::set<std::string, std::less<>>>> load_marketplace_mcp_server_ids(Database& db) {
  co_return co_await db.run([](db::Connection& c) { return load_mcp_server_ids(c); });
}

Task<Status> save_marketplace_installation(Database& db, MarketplaceInstallation record) {
  co_return co_await db.run([r = std::move(record)](db::Connection& c) { return save_installation(c, r); });
}

}  // namespace corvane::services::marketplace
