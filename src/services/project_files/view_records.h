// The records other parts of the system put into their replies and files: the git views, the
// file snapshot of a turn's review and one entry of the diagnostics manifest. These are
// writers only; nothing reads them back.
//
// Git records are typed: their keys come out in the order of their fields, every key always
// present (an empty list is [], a missing rename source is null, a zero count is 0), except
// "rawPath": the reversible form of a name that is not UTF-8 (raw_path_field), written right
// after "path" only for such a name, as the file listing does. The review
// snapshot is a free object, so its keys come out sorted (content, exists, isBinary, path).
// The manifest is written indented, two spaces per level, one key per line.
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services::project_files {

struct ProjectFileContent;

struct GitBranchRef {
  std::string name;       // short name; a remote's branch carries the remote's name in front
  std::string full_name;  // "refs/heads/..." or "refs/remotes/..."
  std::string kind;       // "local" or "remote"
  bool is_current = false;
};

struct GitCommit {
  std::string hash, short_hash, subject, author_name, authored_at;
};

struct GitStatusEntry {
  std::string path, status;
  std::optional<std::string> raw_path;
};

struct GitChangedFile {
  std::string path, status;
  std::uint32_t additions = 0, deletions = 0;
  std::optional<std::string> raw_path;
};

struct GitFileDiff {
  std::string path;
  std::optional<std::string> old_path;
  std::string status;
  std::uint32_t additions = 0, deletions = 0;
  std::string base_content, current_content;
  bool is_binary = false;
  std::optional<std::string> raw_path;
};

struct GitDiffSummary {
  std::uint32_t additions = 0, deletions = 0;
};

struct GitChangeSet {
  std::vector<GitChangedFile> files;
  GitDiffSummary summary;
};

struct TurnReviewFileSnapshot {
  std::string path;
  bool exists = false;
  std::string content;
  bool is_binary = false;
};

struct DiagnosticsManifestFile {
  std::string name;
  std::uint64_t size = 0;
  std::string status;  // "ok", "not_found", "truncated", "error", ...
};

nlohmann::ordered_json to_json(const GitBranchRef& r);
nlohmann::ordered_json to_json(const GitCommit& c);
nlohmann::ordered_json to_json(const GitStatusEntry& e);
nlohmann::ordered_json to_json(const GitChangedFile& f);
nlohmann::ordered_json to_json(const GitFileDiff& d);
nlohmann::ordered_json to_json(const GitDiffSummary& s);
nlohmann::ordered_json to_json(const GitChangeSet& s);
nlohmann::json to_json(const TurnReviewFileSnapshot& s);
nlohmann::ordered_json to_json(const DiagnosticsManifestFile& f);

// A branch list as the views send it: a remote's default-branch pointer (a full name ending
// in "/HEAD") and refs without a short name are left out.
nlohmann::ordered_json branch_list_json(const std::vector<GitBranchRef>& refs);

// The snapshot of one file from its read: a file read as text keeps its content; a binary or
// too large file is marked binary with empty content; a failed read is a file that does not
// exist (empty content, not binary).
TurnReviewFileSnapshot turn_review_snapshot(std::string path, const Result<ProjectFileContent>& read);

// manifest.json's text: the indented form of `manifest` (its "files" entries built with
// to_json above).
std::string manifest_text(const nlohmann::ordered_json& manifest);

}  // namespace corvane::services::project_files
