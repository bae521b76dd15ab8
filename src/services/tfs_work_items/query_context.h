// Where a work item request goes: the saved server, its token, the collection and the project
// the window chose or the saved configuration gives, and the rule that builds a URL inside a
// collection. Nothing is cached: every request reads the saved row and probes the server again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/tfs_client/rest.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::tfs {

// The window's {collection, project}; either may be missing or null. A [collection, project]
// pair is read too.
struct TfsQueryContext {
  std::optional<std::string> collection;
  std::optional<std::string> project;

  static constexpr auto json_fields() {
    return json_record<TfsQueryContext>("TfsQueryContext",
                                        json_field("collection", &TfsQueryContext::collection),
                                        json_field("project", &TfsQueryContext::project))
        .object_or_array();
  }
  static Result<TfsQueryContext> read_json(const nlohmann::json& v) { return read_json_record<TfsQueryContext>(v); }
};

// The optional context of the single and batch reads: the same two members, under its own name.
struct TfsWorkItemRequest {
  std::optional<std::string> collection;
  std::optional<std::string> project;

  static constexpr auto json_fields() {
    return json_record<TfsWorkItemRequest>("TfsWorkItemRequest",
                                           json_field("collection", &TfsWorkItemRequest::collection),
                                           json_field("project", &TfsWorkItemRequest::project))
        .object_or_array();
  }
  static Result<TfsWorkItemRequest> read_json(const nlohmann::json& v) {
    return read_json_record<TfsWorkItemRequest>(v);
  }
  TfsQueryContext context() const { return {collection, project}; }
};

struct TfsQueryTarget {
  std::string base_url;
  std::string pat;  // as it decodes, never trimmed
  std::string collection;
  std::optional<std::string> project;
};

inline constexpr std::string_view kInvalidSegmentText = "Invalid TFS path segment";

// The text trimmed of white space, or nothing when that leaves nothing.
std::optional<std::string> trim_to_option(const std::optional<std::string>& text);

// The server URL, the collection (unless the URL already ends with it, ASCII case ignored) and
// the path, joined by single "/"; the collection is trimmed of white space and "/" and
// percent-encoded. A collection left empty or holding ".." fails with kInvalidSegmentText.
Result<std::string> collection_url(std::string_view server_url, std::string_view collection,
                                   std::string_view path);

// A project as a path segment: trimmed of white space and "/", then percent-encoded with its
// inner "/" kept; nothing for a blank or absent project; kInvalidSegmentText when nothing is
// left or it holds "..".
Result<std::optional<std::string>> project_segment(const std::optional<std::string>& project);

// Reads the saved row, decodes the token, probes the base URL and picks the collection (the
// window's, else the first readable saved one, else the first saved one) and the project (the
// window's, else the saved default).
Task<Result<TfsQueryTarget>> resolve_query_context(Database& db, TfsHttp http,
                                                   std::optional<std::string> collection,
                                                   std::optional<std::string> project);

}  // namespace corvane::services::tfs
