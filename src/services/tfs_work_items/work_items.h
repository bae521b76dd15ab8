// Work items read from a server's REST API (api-version 4.1) and the one record every work
// item view of the window shows: single reads, and the details of up to 200 ids read in
// bounded list requests one after another.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/tfs_work_items/query_context.h"

namespace corvane::services::tfs {

struct TfsWorkItemSummary {
  std::int64_t id = 0;
  std::string title;
  std::string work_item_type;
  std::string state;
  std::optional<std::string> assigned_to;
  std::optional<std::string> project;
  std::optional<std::string> collection;
  std::optional<std::string> url;
  std::optional<std::string> description_summary;
  std::optional<std::string> updated_at;

  static constexpr auto json_fields() {
    using R = TfsWorkItemSummary;
    return json_record<R>("TfsWorkItemSummary", json_field("id", &R::id), json_field("title", &R::title),
                          json_field("workItemType", &R::work_item_type), json_field("state", &R::state),
                          json_field("assignedTo", &R::assigned_to, json_null_when_absent),
                          json_field("project", &R::project, json_null_when_absent),
                          json_field("collection", &R::collection, json_null_when_absent),
                          json_field("url", &R::url, json_null_when_absent),
                          json_field("descriptionSummary", &R::description_summary, json_null_when_absent),
                          json_field("updatedAt", &R::updated_at, json_null_when_absent));
  }
};

inline constexpr std::size_t kBatchCap = 200;
inline constexpr std::size_t kChunkIds = 200;
inline constexpr std::size_t kChunkChars = 1800;
inline constexpr std::size_t kSummaryChars = 240;
inline constexpr std::string_view kWorkItemFields =
    "System.Id,System.Title,System.WorkItemType,System.State,System.AssignedTo,System.TeamProject,"
    "System.Description,System.ChangedDate";
inline constexpr std::string_view kPositiveIdText = "Work item ID must be positive";

// A field value as one line of text: numbers as written, strings trimmed, identities by
// displayName (else uniqueName); nothing for blanks, null, booleans and arrays.
std::optional<std::string> json_display_text(const nlohmann::json& value);

// The description's HTML as one plain line of at most 240 characters; nothing when empty.
std::optional<std::string> summarize_description(std::string_view html);

Result<TfsWorkItemSummary> work_item_from_json(const nlohmann::json& item, std::string_view collection);

// The URL of `path` inside the collection and, when given, the project.
Result<std::string> work_item_url(std::string_view server_url, std::string_view collection,
                                  const std::optional<std::string>& project, std::string_view path);

// Sends the request with the token's Authorization header and decodes the JSON answer; every
// failure (no answer, a status outside 2xx, a body that is not JSON) is recorded with phase
// "work_item_send", "work_item_http" or "work_item_decode".
Task<Result<nlohmann::json>> fetch_work_item_json(const TfsHttp& http, HttpRequest request,
                                                  std::string_view pat);

// The ids of a batch: positive, de-duplicated in order, at most 200; and their chunks.
Result<std::vector<std::int64_t>> normalize_batch_ids(const std::vector<std::int64_t>& ids);
std::vector<std::vector<std::int64_t>> chunk_batch_ids(const std::vector<std::int64_t>& ids);

Task<Result<std::vector<TfsWorkItemSummary>>> get_work_items_batch(const TfsHttp& http,
                                                                   const TfsQueryTarget& target,
                                                                   std::vector<std::int64_t> ids);

Task<Result<TfsWorkItemSummary>> get_work_item(Database& db, TfsHttp http, std::int64_t id,
                                               std::optional<TfsQueryContext> context);

}  // namespace corvane::services::tfs
