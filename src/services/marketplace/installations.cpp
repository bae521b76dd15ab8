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

}  // namespace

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
