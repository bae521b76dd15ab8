#include "services/git/git_history.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "services/project_files/view_records.h"

namespace corvane::services::git {

namespace pf = services::project_files;
namespace {

Status refuse_option_like_commit(const std::string& commit) {
  if (commit.starts_with("-")) return Error::plain(fmt::format("提交不能以 - 开头: {}", commit));
  return {};
}

// The tree of no files, in the repository's own hash (SHA-1 or SHA-256).
Result<std::string> empty_tree(const GitLimits& limits, const std::filesystem::path& root) {
  auto output = run_git(limits, root, {"hash-object", "-t", "tree", "/dev/null"});
  if (!output) return std::move(output).error();
  return std::string(trim(output_text(*output)));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GitCommitEntry& e) {
  j = pf::to_json(pf::GitCommit{e.hash, e.short_hash, e.subject, e.author_name, e.authored_at});
}

void to_json(nlohmann::ordered_json& j, const GitCommitDiff& d) {
  using ojson = nlohmann::ordered_json;
  j = ojson{{"commit", d.commit},
            {"parent", d.parent ? ojson(*d.parent) : ojson(nullptr)},
            {"files", d.files},
            {"summary", d.summary},
            {"diff", d.diff}};
}

std::optional<GitCommitEntry> parse_commit_line(std::string_view line) {
  auto pieces = split(line, "\x1f");
  if (pieces.size() < 5) return std::nullopt;
  return GitCommitEntry{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[4]),
                        std::string(pieces[2]), std::string(pieces[3])};
}

std::vector<GitCommitEntry> parse_commit_lines(std::string_view text) {
  std::vector<GitCommitEntry> out;
  for (std::string_view line : output_lines(text))
    if (auto entry = parse_commit_line(line)) out.push_back(std::move(*entry));
  return out;
}

Result<std::optional<std::string>> read_first_parent(const GitLimits& limits,
                                                     const std::filesystem::path& root,
                                                     const std::string& commit) {
  auto output = run_git(limits, root, {"rev-list", "--parents", "-n", "1", commit});
  if (!output) return std::move(output).error();
  const std::string text = output_text(*output);
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (is_ascii_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.size() < 2) return std::optional<std::string>();
  return std::optional<std::string>(words[1]);
}

Result<std::vector<GitCommitEntry>> commit_history(const GitLimits& limits, std::string_view project_root,
                                                   std::optional<std::uint64_t> limit) {
  auto repo = open_repository(limits, project_root);
  if (!repo) return std::move(repo).error();
  std::uint64_t n = limit.value_or(50);
  if (n == 0) n = 1;
  auto output = run_git(repo->limits, repo->root, {"log", fmt::format("-n{}", n), std::string(kCommitFormat)});
  if (!output) return std::move(output).error();
  return parse_commit_lines(output_text(*output));
}

Result<GitCommitDiff> commit_diff(const GitLimits& limits, std::string_view project_root,
                                  const std::string& commit) {
  auto repo = open_repository(limits, project_root);
  if (!repo) return std::move(repo).error();
  return commit_diff(*repo, commit);
}

Result<GitCommitDiff> commit_diff(const GitRepository& repo, const std::string& commit) {
  const GitLimits& limits = repo.limits;
  if (auto refused = refuse_option_like_commit(commit); !refused) return refused.error();

  GitCommitDiff out;
  auto record = run_git(limits, repo.root, {"show", "-s", std::string(kCommitFormat), commit});
  if (!record) return std::move(record).error();
  auto entries = parse_commit_lines(output_text(*record));
  if (entries.empty()) return Error::plain(std::string(kNoCommitInfo));
  out.commit = std::move(entries.front());

  auto parent = read_first_parent(limits, repo.root, commit);
  if (!parent) return std::move(parent).error();
  out.parent = std::move(*parent);

  std::string from;
  if (out.parent) {
    from = *out.parent;
  } else {
    auto tree = empty_tree(limits, repo.root);
    if (!tree) return std::move(tree).error();
    from = std::move(*tree);
  }
  const std::string range = out.parent ? fmt::format("{}..{}", from, commit) : std::string();
  auto files = out.parent ? read_numstat_list(limits, repo.root, {"diff", range, "--numstat", "--"})
                          : read_numstat_list(limits, repo.root, {"diff", from, commit, "--numstat", "--"});
  if (!files) return std::move(files).error();
  out.files = std::move(*files);

  auto patch = run_git(limits, repo.root, {"show", "--format=", commit, "--"});
  if (!patch) return std::move(patch).error();
  out.diff = output_text(*patch);
  out.summary = summarize(out.files);
  return out;
}

}  // namespace corvane::services::git
