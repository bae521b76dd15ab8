#include "services/marketplace/installations.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_strict.h"
#include "services/db/database.h"

namespace corvane::services::marketplace {
namespace {

struct Listed {
  std::string id;
  std::vector<std::string> servers;
  std::optional<std::string> install_path;
};

// Null, or text that is not an array of texts, is an empty list: a damaged record must not
// make the whole marketplace unreadable.
std::vector<std::string> server_id_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto ids = read_json_text<std::vector<std::string>>(*text);
  if (!ids) return {};
  return std::move(*ids);
}

}  // namespace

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

Task<Status> save_marketplace_installation(Database& db, MarketplaceInstallation record) {
  co_return co_await db.run([r = std::move(record)](db::Connection& c) { return save_installation(c, r); });
}

Result<std::vector<std::string>> remove_mcp_server_from_installations(db::Connection& conn,
                                                                      std::string_view server_id) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  std::vector<Listed> touched;
  Status read = conn.for_each(
      "SELECT id, mcp_server_ids_json, install_path FROM pellora_marketplace_installations WHERE kind = 'mcp'",
      {},
      [&](const db::Row& row) -> Status {
        auto id = row.text(0);
        if (!id) return std::move(id).error();
        auto text = row.opt_text(1);
        if (!text) return std::move(text).error();
        if (!*text) return {};
        // A damaged list reads as empty: it names no server to take out, and the removal of
        // the server itself must not fail on someone else's record.
        auto ids = read_json_text<std::vector<std::string>>(**text);
        if (!ids) return {};
        const auto before = ids->size();
        std::erase(*ids, server_id);
        if (ids->size() == before) return {};
        auto path = row.opt_text(2);
        if (!path) return std::move(path).error();
        touched.push_back({std::move(*id), std::move(*ids), std::move(*path)});
        return {};
      });
  if (!read) return std::move(read).error();
  std::vector<std::string> unused;
  for (const auto& listed : touched) {
    if (listed.servers.empty() && listed.install_path) unused.push_back(*listed.install_path);
    auto written = listed.servers.empty()
                       ? conn.execute("DELETE FROM pellora_marketplace_installations WHERE id = ?1", {listed.id})
                       : conn.execute(
                             "UPDATE pellora_marketplace_installations SET mcp_server_ids_json = ?2, "
                             "updated_at = datetime('now') WHERE id = ?1",
                             {listed.id, nlohmann::json(listed.servers).dump()});
    if (!written) return std::move(written).error();
  }
  if (Status committed = tx->commit(); !committed) return std::move(committed).error();
  return unused;
}

Task<Result<std::vector<std::string>>> remove_marketplace_mcp_server(Database& db, std::string server_id) {
  auto job = [id = std::move(server_id)](db::Connection& c) { return remove_mcp_server_from_installations(c, id); };
  co_return co_await db.run(std::move(job));
}

Status delete_installation_by_path(db::Connection& conn, std::string_view kind,
                                   std::string_view install_path) {
  auto r = conn.execute(
      "DELETE FROM pellora_marketplace_installations WHERE kind = ?1 AND install_path = ?2",
      {kind, install_path});
  if (!r) return std::move(r).error();
  return {};
}

Task<Status> delete_marketplace_installation_by_path(Database& db, std::string kind,
                                                     std::string install_path) {
  auto job = [k = std::move(kind), p = std::move(install_path)](db::Connection& c) {
    return delete_installation_by_path(c, k, p);
  };
  co_return co_await db.run(std::move(job));
}

}  // namespace corvane::services::marketplace
