#include "services/project_files/view_records.h"

#include "services/project_files/file_read.h"

namespace corvane::services::project_files {

using ojson = nlohmann::ordered_json;

ojson to_json(const GitBranchRef& r) {
  ojson j = ojson::object();
  j["name"] = r.name;
  j["fullName"] = r.full_name;
  j["kind"] = r.kind;
  // Only the checked-out local branch is current, never a remote that tracks it.
  j["isCurrent"] = r.is_current && r.kind == "local";
  return j;
}

ojson to_json(const GitCommit& c) {
  ojson j = ojson::object();
  j["hash"] = c.hash;
  j["shortHash"] = c.short_hash;
  j["subject"] = c.subject;
  j["authorName"] = c.author_name;
  j["authoredAt"] = c.authored_at;
  return j;
}

ojson to_json(const GitStatusEntry& e) {
  ojson j = ojson::object();
  j["path"] = e.path;
  j["status"] = e.status;
  return j;
}

ojson to_json(const GitChangedFile& f) {
  ojson j = ojson::object();
  j["path"] = f.path;
  j["status"] = f.status;
  j["additions"] = f.additions;
  j["deletions"] = f.deletions;
  return j;
}

ojson to_json(const GitFileDiff& d) {
  ojson j = ojson::object();
  j["path"] = d.path;
  j["oldPath"] = d.old_path ? ojson(*d.old_path) : ojson(nullptr);
  j["status"] = d.status;
  j["additions"] = d.additions;
  j["deletions"] = d.deletions;
  j["baseContent"] = d.base_content;
  j["currentContent"] = d.current_content;
  j["isBinary"] = d.is_binary;
  return j;
}

ojson to_json(const GitDiffSummary& s) {
  ojson j = ojson::object();
  j["additions"] = s.additions;
  j["deletions"] = s.deletions;
  return j;
}

ojson to_json(const GitChangeSet& s) {
  ojson files = ojson::array();
  for (const GitChangedFile& f : s.files) files.push_back(to_json(f));
  ojson j = ojson::object();
  j["files"] = std::move(files);
  j["summary"] = to_json(s.summary);
  return j;
}

nlohmann::json to_json(const TurnReviewFileSnapshot& s) {
  nlohmann::json j = nlohmann::json::object();
  j["path"] = s.path;
  j["exists"] = s.exists;
  j["content"] = s.content;
  j["isBinary"] = s.is_binary;
  return j;
}

ojson to_json(const DiagnosticsManifestFile& f) {
  ojson j = ojson::object();
  j["name"] = f.name;
  j["size"] = f.size;
  j["status"] = f.status;
  return j;
}

ojson branch_list_json(const std::vector<GitBranchRef>& refs) {
  ojson out = ojson::array();
  for (const GitBranchRef& r : refs) {
    if (r.name.empty() || r.full_name.ends_with("/HEAD")) continue;
    out.push_back(to_json(r));
  }
  return out;
}

TurnReviewFileSnapshot turn_review_snapshot(std::string path, const Result<ProjectFileContent>& read) {
  TurnReviewFileSnapshot s;
  s.path = std::move(path);
  if (!read) return s;
  s.exists = true;
  if (read->content) s.content = *read->content;
  s.is_binary = read->binary || read->too_large;
  return s;
}

std::string manifest_text(const ojson& manifest) { return manifest.dump(2); }

}  // namespace corvane::services::project_files
