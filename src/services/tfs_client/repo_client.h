// The git repositories of a Team Foundation Server collection: the newest commit of one
// repository, and where the packages Corvane installs from them live (the Pellora collection,
// a setting: there is no built-in server address).
//
// The token goes to the Pellora collection only when the collection has the saved TFS server's
// origin (the server the token belongs to); redirects are never followed (tfs_request).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/tfs_client/rest.h"

namespace corvane::services::tfs {

// The settings key of the Pellora collection URL (absolute http or https, no trailing "/").
inline constexpr std::string_view kPelloraCollectionSetting = "tfs.pelloraCollectionUrl";
inline constexpr std::string_view kPelloraNotConfigured = "Pellora collection URL is not configured";
inline constexpr std::string_view kPelloraOtherOrigin = "The Pellora collection must be on the saved TFS server";
inline constexpr std::string_view kTfsPatNotConfigured = "TFS PAT not configured";
inline constexpr std::string_view kTfsAuthFailed = "Authentication failed: PAT lacks Code (read) permission";
inline constexpr std::string_view kNoCommitsFound = "No commits found in repository";

// The TFS MCP package's repository inside the Pellora collection.
inline constexpr std::string_view kTfsMcpProject = "MCP";
inline constexpr std::string_view kTfsMcpRepository = "quenmark-tfs-2018-mcp";

// The collection URL as stored: trimmed, every trailing "/" removed; none when it is not an
// absolute http or https URL with a host and without user, query or fragment.
std::optional<std::string> normalize_pellora_collection_url(std::string_view text);

// "<collection>/<project>/_apis/git/repositories/<repository>/commits?..." with $top=1, for one
// branch (normalized) when given.
std::string tfs_commits_url(std::string_view collection_url, std::string_view project,
                            std::string_view repository, const std::optional<std::string>& branch);

// The newest commit id of a repository (one branch when given). Failures: the client's text,
// kTfsAuthFailed (401), "Repository not found: P/R" (404), "Failed to fetch commits: status
// <status>" + ": " and the body's excerpt (outside_text_excerpt) unless it is blank, a
// decoding text, kNoCommitsFound.
Task<Result<std::string>> fetch_latest_tfs_commit(TfsHttp http, std::string collection_url, std::string project,
                                                  std::string repository, std::string pat,
                                                  std::optional<std::string> branch);

// The same for the TFS MCP package's repository in `collection_url`, without a branch; a
// failed status is reported without its body.
Task<Result<std::string>> fetch_tfs_mcp_latest_commit(TfsHttp http, std::string collection_url, std::string pat);

// What a Pellora request needs: the collection and the saved token.
struct PelloraAccess {
  std::string collection_url;
  std::string pat;
};

// The collection setting and the saved token, in this order of checks: kPelloraNotConfigured,
// kTfsPatNotConfigured, kPelloraOtherOrigin; the database's text when a read fails.
Task<Result<PelloraAccess>> resolve_pellora_access(Database& db);

// The collection setting alone (none when unset or not a valid URL).
Task<Result<std::optional<std::string>>> read_pellora_collection(Database& db);

}  // namespace corvane::services::tfs
