// Work item queries: a WIQL text posted to the server (the user's, a saved shortcut's, or the
// built-in "my tasks" and "open bugs"), whose matching ids are then read in detail. The WIQL
// travels only in the JSON body.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/tfs_work_items/work_items.h"

namespace corvane::services::tfs {

struct TfsWiqlRequest {
  std::optional<std::string> collection;
  std::optional<std::string> project;
  std::string wiql;

  static constexpr auto json_fields() {
    return json_record<TfsWiqlRequest>("TfsWiqlRequest", json_field("collection", &TfsWiqlRequest::collection),
                                       json_field("project", &TfsWiqlRequest::project),
                                       json_field("wiql", &TfsWiqlRequest::wiql))
        .object_or_array();
  }
  static Result<TfsWiqlRequest> read_json(const nlohmann::json& v) { return read_json_record<TfsWiqlRequest>(v); }
};

inline constexpr std::size_t kWiqlTop = 200;
inline constexpr std::string_view kProjectRequiredText =
    "TFS project is required for work item queries. Please configure a default project in TFS settings.";

std::string my_tasks_wiql(const std::optional<std::string>& project);
std::string open_bugs_wiql(const std::optional<std::string>& project);

// The integer ids under "workItems", in order; anything else is skipped.
std::vector<std::int64_t> work_item_ids_from_wiql(const nlohmann::json& answer);

Task<Result<std::vector<TfsWorkItemSummary>>> run_wiql_query(const TfsHttp& http,
                                                             const TfsQueryTarget& target,
                                                             std::string wiql);

}  // namespace corvane::services::tfs
