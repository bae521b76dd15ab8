/*
 * Turns plain record structs into JSON and builds the derived forms from them. An overload lists
 * its pairs in one expression, and records that can carry a raw path send theirs through
 * with_raw_path before returning it. Larger forms reuse the small ones: a change set converts its
 * files and summary with their own overloads, and a branch list filters its refs before converting
 * the rest. Nothing here touches the disk; the snapshot is mapped from a read that has already
 * finished.
 */
#include "services/project_files/view_records.h"

#include "services/project_files/file_read.h"

namespace corvane::services::project_files {

using ojson = nlohmann::ordered_json;

// An initializer list of pairs keeps its order in an ordered object: each record is written
// in its field order by one expression.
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

// `record` with "rawPath" right after "path", for a name that is not UTF-8.
ojson with_raw_path(ojson record, const std::optional<std::string>& raw_path) {
  if (!raw_path) return record;
  // An ordered object appends a new key at its end, so adding rawPath to the finished record would
  // put it last. Moving the members over one by one lets it follow path.
  ojson out = ojson::object();
  for (auto& [key, value] : record.items()) {
    out[key] = std::move(value);
    if (key == "path") out["rawPath"] = *raw_path;
  }
  return out;
}

}  // namespace

ojson to_json(const GitStatusEntry& e) {
  return with_raw_path({{"path", e.path}, {"status", e.status}}, e.raw_path);
}

ojson to_json(const GitChangedFile& f) {
  return with_raw_path({{"path", f.path}, {"status", f.status}, {"additions", f.additions},
                        {"deletions", f.deletions}},
                       f.raw_path);
}

ojson to_json(const GitFileDiff& d) {
  // Wrapping both branches of oldPath in ojson makes the conditional yield a JSON value, so a
  // missing old path becomes null, not a string.
  return with_raw_path({{"path", d.path},
                        {"oldPath", d.old_path ? ojson(*d.old_path) : ojson(nullptr)},
                        {"status", d.status},
                        {"additions", d.additions},
                        {"deletions", d.deletions},
                        {"baseContent", d.base_content},
                        {"currentContent", d.current_content},
                        {"isBinary", d.is_binary}},
                       d.raw_path);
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
    // For example, "refs/remotes/origin/HEAD" is skipped while "refs/remotes/origin/main" is kept.
    if (r.name.empty() || r.full_name.ends_with("/HEAD")) continue;
    out.push_back(to_json(r));
  }
  return out;
}

TurnReviewFileSnapshot turn_review_snapshot(std::string path, const Result<ProjectFileContent>& read) {
  TurnReviewFileSnapshot s;
  s.path = std::move(path);
  // Whatever the error was, the struct's defaults are the answer.
  if (!read) return s;
  s.exists = true;
  if (read->content) s.content = *read->content;
  s.is_binary = read->binary || read->too_large;
  return s;
}

// With its default error handler dump throws on a string that is not valid UTF-8, so names must be
// valid before they enter the manifest.
std::string manifest_text(const ojson& manifest) { return manifest.dump(2); }

}  // namespace corvane::services::project_files
