#include "services/project_files/view_records.h"

#include "services/project_files/file_read.h"

namespace corvane::services::project_files {

using ojson = nlohmann::ordered_json;

// An initializer list of pairs keeps its order in an ordered object, and so do keys added one
// by one: each record is written in its field order.
ojson to_json(const GitBranchRef& r) {
  // Only the checked-out local branch is current, never a remote that tracks it.
  return {{"name", r.name}, {"fullName", r.full_name}, {"kind", r.kind},
          {"isCurrent", r.is_current && r.kind == "local"}};
}

ojson to_json(const GitCommit& c) {
  return {{"hash", c.hash}, {"shortHash", c.short_hash}, {"subject", c.subject},
          {"authorName", c.author_name}, {"authoredAt", c.authored_at}};
}

namespace {

// {"path"} and, for a name that is not UTF-8, {"rawPath"} after it: the start of every git
// record that names a file.
ojson path_fields(const std::string& path, const std::optional<std::string>& raw_path) {
  ojson j = {{"path", path}};
  if (raw_path) j["rawPath"] = *raw_path;
  return j;
}

}  // namespace

ojson to_json(const GitStatusEntry& e) {
  ojson j = path_fields(e.path, e.raw_path);
  j["status"] = e.status;
  return j;
}

ojson to_json(const GitChangedFile& f) {
  ojson j = path_fields(f.path, f.raw_path);
  j["status"] = f.status;
  j["additions"] = f.additions;
  j["deletions"] = f.deletions;
  return j;
}

ojson to_json(const GitFileDiff& d) {
  ojson j = path_fields(d.path, d.raw_path);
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
  return {{"additions", s.additions}, {"deletions", s.deletions}};
}

ojson to_json(const GitChangeSet& s) {
  ojson files = ojson::array();
  for (const GitChangedFile& f : s.files) files.push_back(to_json(f));
  return {{"files", std::move(files)}, {"summary", to_json(s.summary)}};
}

nlohmann::json to_json(const TurnReviewFileSnapshot& s) {
  return {{"path", s.path}, {"exists", s.exists}, {"content", s.content}, {"isBinary", s.is_binary}};
}

ojson to_json(const DiagnosticsManifestFile& f) {
  return {{"name", f.name}, {"size", f.size}, {"status", f.status}};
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
