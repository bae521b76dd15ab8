// The records written for the git views, the turn review and the diagnostics manifest: exact
// text, key order and the rules for empty values.
#include <gtest/gtest.h>

#include "services/project_files/file_read.h"
#include "services/project_files/view_records.h"

namespace corvane::services::project_files {
namespace {

TEST(ViewRecords, GitRecordsKeepTheirKeyOrderAndWriteEmptyValues) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  GitFileDiff added{"src/a.ts", std::nullopt, "added", 0, 0, "", "x\n", false};
  GitFileDiff renamed{"b.ts", "a.ts", "renamed", 1, 2, "old", "new", false};
  const Case cases[] = {
      {"branch", to_json(GitBranchRef{"main", "refs/heads/main", "local", true}).dump(),
       R"({"name":"main","fullName":"refs/heads/main","kind":"local","isCurrent":true})"},
      {"a remote is never current",
       to_json(GitBranchRef{"origin/main", "refs/remotes/origin/main", "remote", true}).dump(),
       R"({"name":"origin/main","fullName":"refs/remotes/origin/main","kind":"remote","isCurrent":false})"},
      {"commit", to_json(GitCommit{"abc123", "abc", "Fix", "李雷", "2026-01-02T03:04:05+08:00"}).dump(),
       R"({"hash":"abc123","shortHash":"abc","subject":"Fix","authorName":"李雷","authoredAt":"2026-01-02T03:04:05+08:00"})"},
      {"status entry", to_json(GitStatusEntry{"a.txt", "M"}).dump(), R"({"path":"a.txt","status":"M"})"},
      {"zero counts", to_json(GitChangedFile{"a", "modified", 0, 0}).dump(),
       R"({"path":"a","status":"modified","additions":0,"deletions":0})"},
      {"no rename: oldPath null", to_json(added).dump(),
       R"({"path":"src/a.ts","oldPath":null,"status":"added","additions":0,"deletions":0,"baseContent":"","currentContent":"x\n","isBinary":false})"},
      {"a rename keeps its source", to_json(renamed).dump(),
       R"({"path":"b.ts","oldPath":"a.ts","status":"renamed","additions":1,"deletions":2,"baseContent":"old","currentContent":"new","isBinary":false})"},
      {"an empty change set", to_json(GitChangeSet{}).dump(),
       R"({"files":[],"summary":{"additions":0,"deletions":0}})"},
      {"manifest entry", to_json(DiagnosticsManifestFile{"logs/app.log", 42, "truncated"}).dump(),
       R"({"name":"logs/app.log","size":42,"status":"truncated"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ViewRecords, BranchListsLeaveOutRemoteHeadsAndNamelessRefs) {
  const std::vector<GitBranchRef> refs = {
      {"origin/HEAD", "refs/remotes/origin/HEAD", "remote", false},
      {"", "refs/heads/", "local", false},
      {"origin/main", "refs/remotes/origin/main", "remote", false},
  };
  nlohmann::ordered_json list = branch_list_json(refs);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "origin/main");
  EXPECT_EQ(branch_list_json({}).dump(), "[]");
}

TEST(ViewRecords, TurnReviewSnapshotsFromReads) {
  auto read = [](std::optional<std::string> content, bool binary, bool large) {
    ProjectFileContent c;
    c.content = std::move(content);
    c.binary = binary;
    c.too_large = large;
    return Result<ProjectFileContent>(std::move(c));
  };
  struct Case {
    const char* name;
    Result<ProjectFileContent> got;
    const char* want;
  };
  const Case cases[] = {
      {"text", read("a\n", false, false), R"({"content":"a\n","exists":true,"isBinary":false,"path":"f"})"},
      {"binary", read(std::nullopt, true, false), R"({"content":"","exists":true,"isBinary":true,"path":"f"})"},
      {"too large", read(std::nullopt, false, true), R"({"content":"","exists":true,"isBinary":true,"path":"f"})"},
      {"unreadable", Result<ProjectFileContent>(Error::plain("No such file or directory (os error 2)")),
       R"({"content":"","exists":false,"isBinary":false,"path":"f"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(turn_review_snapshot("f", c.got)).dump(), c.want) << c.name;
}

TEST(ViewRecords, TheManifestIsIndentedTwoSpacesOneKeyPerLine) {
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest["files"] = nlohmann::ordered_json::array({to_json(DiagnosticsManifestFile{"a.log", 0, "ok"})});
  EXPECT_EQ(manifest_text(manifest),
            "{\n  \"files\": [\n    {\n      \"name\": \"a.log\",\n      \"size\": 0,\n      \"status\": \"ok\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace corvane::services::project_files
