#include "services/extensions/resource_listing.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "services/db/database.h"
#include "services/extensions/runtime_identity.h"

namespace corvane::services::extensions {

namespace fs = std::filesystem;

namespace {

bool is_existing_entry(const std::optional<std::string>& path) {
  if (!path || is_blank(*path)) return false;
  std::error_code ec;
  return fs::exists(fs::status(std::string(trim(*path)), ec)) && !ec;
}

bool is_existing_folder(const std::optional<std::string>& path) {
  if (!path || is_blank(*path)) return false;
  std::error_code ec;
  return fs::is_directory(fs::status(std::string(trim(*path)), ec)) && !ec;
}

int source_points(ExtensionSource s) {
  switch (s) {
    case ExtensionSource::built_in: return 30;
    case ExtensionSource::local: return 20;
    case ExtensionSource::marketplace: return 40;
  }
  return 0;
}

int status_points(ExtensionStatus s) {
  switch (s) {
    case ExtensionStatus::enabled: return 10;
    case ExtensionStatus::disabled: return 5;
    case ExtensionStatus::invalid: return 0;
    case ExtensionStatus::update_available: return 4;
    case ExtensionStatus::blocked: return 3;
    case ExtensionStatus::failed: return 2;
    case ExtensionStatus::reload_required: return 9;
  }
  return 0;
}

int preference_score(const ExtensionResource& r) {
  return source_points(r.source) + status_points(r.status) + (is_existing_entry(r.storage_path_summary) ? 100 : 0) +
         (r.updated_at ? 1 : 0);
}

// Ids of one kind that another id of that kind equals but for letter case. Case variants keep
// their number of characters, so only ids of equal length are compared.
std::set<std::pair<ExtensionKind, std::string>> case_variant_ids(const std::vector<ExtensionResource>& list) {
  std::map<std::pair<ExtensionKind, std::size_t>, std::vector<const std::string*>> groups;
  for (const ExtensionResource& r : list) groups[{r.kind, char_count(r.id)}].push_back(&r.id);
  std::set<std::pair<ExtensionKind, std::string>> out;
  for (const auto& [key, ids] : groups)
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t j = i + 1; j < ids.size(); ++j)
        if (*ids[i] != *ids[j] && runtime_ids_equal_ignore_case(*ids[i], *ids[j])) {
          out.emplace(key.first, *ids[i]);
          out.emplace(key.first, *ids[j]);
        }
  return out;
}

std::string name_key(std::string_view name) { return ascii_lowercase(trim(name)); }

int kind_rank(ExtensionKind k) { return k == ExtensionKind::skill ? 0 : k == ExtensionKind::mcp_server ? 1 : 2; }

}  // namespace

std::vector<ExtensionResource> collapse_duplicate_resources(std::vector<ExtensionResource> list) {
  const auto variants = case_variant_ids(list);
  auto is_variant = [&](const ExtensionResource& r) { return variants.count({r.kind, r.id}) != 0; };
  std::vector<ExtensionResource> out;
  // Per entry of out, computed once: its score, whether it may merge, and its name key.
  std::vector<int> scores;
  std::vector<bool> mergeable;
  std::vector<std::string> names;
  for (ExtensionResource& r : list) {
    if (is_variant(r)) {
      out.push_back(std::move(r));
      scores.push_back(0);
      mergeable.push_back(false);
      names.emplace_back();
      continue;
    }
    std::string key = r.kind == ExtensionKind::skill ? name_key(r.name) : std::string();
    std::size_t found = out.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const ExtensionResource& e = out[i];
      if (!mergeable[i] || e.kind != r.kind) continue;
      if (e.id == r.id || (r.kind == ExtensionKind::skill && names[i] == key)) {
        found = i;
        break;
      }
    }
    const int score = preference_score(r);
    if (found == out.size()) {
      out.push_back(std::move(r));
      scores.push_back(score);
      mergeable.push_back(true);
      names.push_back(std::move(key));
    } else if (scores[found] < score) {
      out[found] = std::move(r);
      scores[found] = score;
      names[found] = std::move(key);
    }
  }
  std::vector<std::pair<std::string, ExtensionResource>> keyed;
  keyed.reserve(out.size());
  for (ExtensionResource& r : out) keyed.emplace_back(to_lower(r.name), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const int ka = kind_rank(a.second.kind), kb = kind_rank(b.second.kind);
    if (ka != kb) return ka < kb;
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  std::vector<ExtensionResource> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, r] : keyed) sorted.push_back(std::move(r));
  return sorted;
}

void mark_missing_extension_paths(std::vector<ExtensionResource>& list) {
  for (ExtensionResource& r : list) {
    if (r.kind == ExtensionKind::mcp_server || is_existing_folder(r.storage_path_summary)) continue;
    r.status = ExtensionStatus::invalid;
    if (std::find(r.validation_errors.begin(), r.validation_errors.end(), kInstalledPathUnavailable) ==
        r.validation_errors.end())
      r.validation_errors.emplace_back(kInstalledPathUnavailable);
  }
}

Task<Result<ExtensionResource>> get_skill_resource(Database& db, std::string id) {
  auto listed = co_await db.list_extension_resources();
  if (!listed) co_return std::move(listed).error();
  for (ExtensionResource& r : *listed)
    if (r.kind == ExtensionKind::skill && r.id == id) co_return std::move(r);
  co_return Error::plain(std::string(kSkillNotFound) + id);
}

Task<Status> ensure_not_builtin(Database& db, std::string kind, std::string id) {
  Status identity = co_await db.run([kind, id](db::Connection& conn) -> Status {
    return check_runtime_resource_identity(conn, kind, id, false);
  });
  if (!identity) co_return identity;
  auto row = co_await db.get_extension_resource(id);
  if (!row) co_return std::move(row).error();
  if (*row && (*row)->source == "builtIn")
    co_return Error::plain(fmt::format("Built-in {} {} cannot be overwritten by a local install", (*row)->kind, id));
  co_return Status{};
}

Task<Result<ExtensionState>> collect_extension_state(Database& db) {
  auto listed = co_await db.list_extension_resources();
  if (!listed) co_return std::move(listed).error();
  auto servers = co_await db.list_mcp_servers();
  if (!servers) co_return std::move(servers).error();
  ExtensionState state;
  state.resources = collapse_duplicate_resources(std::move(*listed));
  state.mcp_servers = std::move(*servers);
  co_return state;
}

}  // namespace corvane::services::extensions
