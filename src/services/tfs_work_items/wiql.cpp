#include "services/tfs_work_items/wiql.h"

#include <fmt/format.h>

#include "core/json_write.h"
#include "core/logging.h"
#include "core/text.h"
#include "services/redaction/redactor.h"

namespace corvane::services::tfs {
namespace {

std::string built_in_wiql(std::string_view first, const std::optional<std::string>& project) {
  std::vector<std::string> conditions;
  if (project && !is_blank(*project))
    conditions.push_back("[System.TeamProject] = '" + replace_all(trim(*project), "'", "''") + "'");
  conditions.emplace_back(first);
  conditions.emplace_back("[System.State] <> 'Closed'");
  conditions.emplace_back("[System.State] <> 'Resolved'");
  return "SELECT [System.Id] FROM WorkItems WHERE " + join(conditions, " AND ") +
         " ORDER BY [System.ChangedDate] DESC";
}

}  // namespace

std::string my_tasks_wiql(const std::optional<std::string>& project) {
  return built_in_wiql("[System.AssignedTo] = @Me", project);
}

std::string open_bugs_wiql(const std::optional<std::string>& project) {
  return built_in_wiql("[System.WorkItemType] = 'Bug'", project);
}

std::vector<std::int64_t> work_item_ids_from_wiql(const nlohmann::json& answer) {
  std::vector<std::int64_t> ids;
  if (!answer.is_object()) return ids;
  auto items = answer.find("workItems");
  if (items == answer.end() || !items->is_array()) return ids;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end()) continue;
    if (id->is_number_integer()) ids.push_back(id->get<std::int64_t>());
    else if (id->is_number_unsigned() && id->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      ids.push_back(static_cast<std::int64_t>(id->get<std::uint64_t>()));
  }
  return ids;
}

Task<Result<std::vector<TfsWorkItemSummary>>> run_wiql_query(const TfsHttp& http,
                                                             const TfsQueryTarget& target,
                                                             std::string wiql) {
  std::string query(trim(wiql));
  if (query.empty()) co_return Error::plain("WIQL query is required");
  auto segment = project_segment(target.project);
  if (!segment) co_return std::move(segment).error();
  const std::string endpoint = fmt::format("_apis/wit/wiql?$top={}&api-version=4.1", kWiqlTop);
  auto url = collection_url(target.base_url, target.collection,
                            *segment ? **segment + "/" + endpoint : endpoint);
  if (!url) co_return std::move(url).error();
  HttpRequest request = tfs_request(http, "POST", *url, {});
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_compact(nlohmann::json{{"query", query}});
  auto answer = co_await fetch_work_item_json(http, std::move(request), target.pat);
  if (!answer) co_return Error::plain(redact_diagnostic_text(answer.error().text()));
  auto log = log_target(kTfsLogTarget);
  if (answer->is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer->items()) keys.push_back(fmt::format("{:?}", k));
    log->info("tfs.run_wiql: response keys: Some([{}])", join(keys, ", "));
  } else {
    log->info("tfs.run_wiql: response keys: None");
  }
  auto ids = work_item_ids_from_wiql(*answer);
  log->info("tfs.run_wiql: extracted {} IDs, url={}", ids.size(), scrub_url(*url));
  if (!target.project && !ids.empty()) co_return Error::plain(std::string(kProjectRequiredText));
  co_return co_await get_work_items_batch(http, target, std::move(ids));
}

}  // namespace corvane::services::tfs
