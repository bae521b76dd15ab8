#include "services/legacy_import/legacy_mcp_import.h"

#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/legacy_import/legacy_db.h"
#include "services/legacy_import/legacy_mcp_files.h"

namespace corvane::services::legacy_import {
namespace {

using nlohmann::json;

Result<bool> mcp_server_exists(db::Connection& current, std::string_view id) {
  auto n = current.query_i64("SELECT COUNT(*) FROM mcp_servers WHERE id = ?1", {id});
  if (!n) return std::move(n).error();
  return *n > 0;
}

Status register_server(db::Connection& current, std::string id, std::string spec_json) {
  LocalMcpServerRecord r;
  r.id = std::move(id);
  r.spec_json = std::move(spec_json);
  r.origin = McpServerOrigin::discovered;
  return db::save_local_mcp_server(current, r);
}

std::string wrap_spec(const std::string& id, json server) {
  json spec;
  spec["mcpServers"][id] = std::move(server);
  return spec.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void fill_legacy_env_placeholders(json& server, const std::optional<TfsPlaceholderValues>& values) {
  if (!values || !server.is_object()) return;
  auto env = server.find("env");
  if (env == server.end() || !env->is_object()) return;
  static constexpr std::string_view kCollection = "${TFS_DEFAULT_COLLECTION}";
  for (auto& [key, value] : env->items()) {
    if (!value.is_string()) continue;
    std::string text = value.get<std::string>();
    for (auto at = text.find(kCollection); at != std::string::npos;
         at = text.find(kCollection, at + values->collection.size())) {
      text.replace(at, kCollection.size(), values->collection);
    }
    value = std::move(text);
  }
}

Status import_legacy_db_mcp_servers(db::Connection& legacy, db::Connection& current,
                                    LegacySyncReport& report,
                                    const std::optional<TfsPlaceholderValues>& values) {
  auto exists = legacy_table_exists(legacy, "mcp_servers");
  if (!exists) return std::move(exists).error();
  if (!*exists) return {};
  auto stmt = legacy.prepare(
      "SELECT id, name, command, args_json, env_json, cwd FROM mcp_servers ORDER BY name ASC");
  if (!stmt) return std::move(stmt).error();
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    const db::Row row = stmt->row();
    db::RowReader r(row);
    std::string id = r.text(0);
    std::string name = r.text(1);
    std::string command = r.text(2);
    auto args = r.opt_text(3);
    auto env = r.opt_text(4);
    auto cwd = r.opt_text(5);
    if (auto s = r.finish(0); !s) return std::move(s).error();
    json server = json::object();
    if (!legacy_blank(name)) server["name"] = name;
    server["command"] = command;
    for (auto [key, text] : {std::pair{"args", &args}, std::pair{"env", &env}}) {
      if (!*text) continue;
      json parsed = json::parse(**text, nullptr, false);
      if (!parsed.is_discarded()) server[key] = std::move(parsed);
    }
    if (cwd) server["cwd"] = *cwd;
    if (id == kLegacyTfsServerId) {
      ++report.mcp_servers.skipped;
      continue;
    }
    auto taken = mcp_server_exists(current, id);
    if (!taken) return std::move(taken).error();
    if (*taken) {
      ++report.mcp_servers.skipped;
      continue;
    }
    fill_legacy_env_placeholders(server, values);
    if (auto s = register_server(current, id, wrap_spec(id, std::move(server))); !s) return s;
    ++report.mcp_servers.imported;
  }
  return {};
}

Status import_legacy_mcp_file(const std::filesystem::path& file, db::Connection& current,
                              LegacySyncReport& report,
                              const std::optional<TfsPlaceholderValues>& values) {
  auto read = read_legacy_mcp_file(file);
  if (!read) return std::move(read).error();
  report.mcp_servers.skipped += read->skipped;
  for (auto& row : read->rows) {
    bool skip = row.id == kLegacyTfsServerId;
    if (!skip) {
      auto taken = mcp_server_exists(current, row.id);
      if (!taken) return std::move(taken).error();
      skip = *taken;
    }
    if (skip) {
      ++report.mcp_servers.skipped;
      continue;
    }
    if (values) {
      json spec = json::parse(row.spec_json, nullptr, false);
      if (!spec.is_discarded() && spec.is_object()) {
        auto servers = spec.find("mcpServers");
        if (servers != spec.end() && servers->is_object() && !servers->empty() &&
            servers->begin()->is_object()) {
          fill_legacy_env_placeholders(*servers->begin(), values);
          row.spec_json = spec.dump(-1, ' ', false, json::error_handler_t::replace);
        }
      }
    }
    if (auto s = register_server(current, row.id, std::move(row.spec_json)); !s) return s;
    ++report.mcp_servers.imported;
  }
  return {};
}

}  // namespace corvane::services::legacy_import
