#include "services/marketplace/records.h"

#include <algorithm>

#include "core/json_strict.h"
#include "core/text.h"
#include "services/db/database.h"
#include "services/git/git_parsers.h"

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
  std::vector<std::string> out{git::normalize_branch_name(repo.default_branch)};
  for (const char* fallback : {"master", "main"})
    if (std::find(out.begin(), out.end(), fallback) == out.end()) out.emplace_back(fallback);
  return out;
}

std::optional<std::string> first_nonempty_text(const MarketplaceRepository& repo,
                                               const std::optional<std::string>& fallback) {
  if (auto own = non_blank_trimmed(repo.description)) return own;
  return non_blank_trimmed(fallback);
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

Task<Result<std::set<std::string, std::less<>>>> load_marketplace_mcp_server_ids(Database& db) {
  co_return co_await db.run([](db::Connection& c) { return load_mcp_server_ids(c); });
}

}  // namespace corvane::services::marketplace
