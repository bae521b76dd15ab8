/*
 * Builds a review by opening the repository, choosing a comparison by its mode and collecting the
 * changed files, their texts on both sides and the patch. The mode functions differ in where the
 * file list and the patch come from, then share build_review_files, which reads the two texts of
 * each file from the place the mode calls for. A side that does not exist is an empty text, a side
 * too large to show is none, and a failed read is an Error that ends the whole review. Git runs
 * with the limits stored in the opened repository, since those carry its fixed location and filter
 * settings.
 */
#include "services/git/git_review.h"

#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/os_error.h"
#include "core/text.h"
#include "services/project_files/view_records.h"
#include "services/git/git_branches.h"
#include "services/git/git_history.h"
#include "services/git/git_status.h"

namespace corvane::services::git {

namespace pf = services::project_files;
namespace {

// The paths of `files` that the index records as submodules (mode 160000), found with one
// "ls-files" per batch of paths rather than one per file. A failing run marks none of its paths.
Result<std::set<std::string>> submodule_paths(const GitRepository& repo,
                                              const std::vector<GitFileChange>& files) {
  std::set<std::string> out;
  constexpr std::size_t kBatchBytes = 64 * 1024;  // far below the argument list limit
  std::size_t next = 0;
  while (next < files.size()) {
    // --full-name makes git print paths from the repository top even when `repo.root` is a
    // subfolder, so they compare equal to the paths in `files`.
    std::vector<std::string> args = {"--no-optional-locks", "ls-files", "--stage", "-z", "--full-name", "--"};
    std::size_t bytes = 0;
    // The size is tested before a path is added, so a batch can pass the mark by its last path: at
    // 65,500 bytes one more is still taken, at 65,536 none.
    while (next < files.size() && (bytes < kBatchBytes || args.size() == 6)) {
      args.push_back(literal_pathspec(files[next].path));
      bytes += args.back().size();
      ++next;
    }
    // start_git rather than run_git, because a nonzero exit code must reach the check below
    // instead of becoming an Error.
    auto output = start_git(repo.limits, repo.root, args);
    if (!output) return std::move(output).error();
    // `next` is already past this batch, so going on does not repeat it; its files are then read
    // like ordinary ones.
    if (output->code != 0) continue;
    // Records "<mode> <object> <stage>\t<path>", each ended by NUL.
    std::string_view text = output->out;
    while (!text.empty()) {
      std::size_t end = text.find('\0');
      std::string_view record = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      std::size_t tab = record.find('\t');
      if (tab == std::string_view::npos || !record.starts_with("160000 ")) continue;
      // Stored as decoded text because build_review_files looks up `change.path`, which is decoded
      // the same way. The set also folds several index stages of one path into one.
      out.insert(from_utf8_lossy(record.substr(tab + 1)));
    }
  }
  return out;
}

// A review text: none when it is larger than a review shows (kMaxWorkTreeTextBytes).
using ReviewText = Result<std::optional<std::string>>;

ReviewText read_revision_file(const GitRepository& repo, const std::string& revision,
                              std::string_view path) {
  return read_git_object_within(repo.limits, repo.root, revision + ":" + std::string(path),
                                kMaxWorkTreeTextBytes);
}

// A revision left empty before the colon makes git read the path from the index.
ReviewText read_index_file(const GitRepository& repo, std::string_view path) {
  return read_git_object_within(repo.limits, repo.root, ":" + std::string(path),
                                kMaxWorkTreeTextBytes);
}

// Compares the index with HEAD. The file list and totals come from the status snapshot, the patch
// from a diff of its own.
Result<GitReviewSession> staged_review(const GitRepository& repo) {
  auto snapshot = git_status_snapshot(repo);
  if (!snapshot) return std::move(snapshot).error();
  auto output = run_git(repo.limits, repo.root, {"diff", "--cached", "--find-renames", "--no-ext-diff", "--"});
  if (!output) return std::move(output).error();
  auto files = build_review_files(repo, snapshot->staged.files, "staged", {});
  if (!files) return std::move(files).error();
  return GitReviewSession{snapshot->current_branch, std::nullopt, snapshot->staged.summary,
                          std::move(*files), output_text(*output)};
}

// Compares the work tree with the index. Plain "git diff" leaves untracked files out, so their
// patches are made one at a time and appended behind the tracked ones in snapshot order.
Result<GitReviewSession> unstaged_review(const GitRepository& repo) {
  auto snapshot = git_status_snapshot(repo);
  if (!snapshot) return std::move(snapshot).error();
  auto output = run_git(repo.limits, repo.root, {"diff", "--find-renames", "--no-ext-diff", "--"});
  if (!output) return std::move(output).error();
  std::string patch = output_text(*output);
  std::optional<pf::ProjectRoot> opened;
  for (const GitFileChange& file : snapshot->unstaged.files) {
    if (normalize_status_code(file.status) != "??") continue;
    // Status paths are relative to the repository top, so the patches are taken from there.
    auto top = repo.top();
    if (!top) return std::move(top).error();
    // Opened at the first untracked file and kept for the rest, so a review without untracked
    // files does not open it here.
    if (!opened) {
      auto root = pf::open_project_root(*top);
      if (!root) return std::move(root).error();
      opened = std::move(*root);
    }
    // A file too large to show, or a special file, has no patch: its entry says so.
    if (read_work_tree_file(*opened, exact_path(file)).omitted) continue;
    auto piece = untracked_file_patch(repo.limits, *top, exact_path(file));
    if (!piece) return std::move(piece).error();
    patch += *piece;
  }
  auto files = build_review_files(repo, snapshot->unstaged.files, "unstaged", {});
  if (!files) return std::move(files).error();
  return GitReviewSession{snapshot->current_branch, std::nullopt, snapshot->unstaged.summary,
                          std::move(*files), std::move(patch)};
}

Result<GitReviewSession> branch_review(const GitRepository& repo,
                                       const std::optional<std::string>& target) {
  const GitLimits& limits = repo.limits;
  const std::filesystem::path& root = repo.root;
  auto current = read_current_branch(limits, root);
  if (!current) return std::move(current).error();
  auto base = resolve_base_branch(limits, root, target);
  if (!base) return std::move(base).error();
  // Three dots compare HEAD with the merge base, so commits that only the base branch has gained
  // since then do not appear as changes.
  const std::string range = fmt::format("{}...HEAD", base->reference);
  // Numstat output carries counts and paths but no status, so the `status` of these entries stays
  // empty.
  auto list = read_numstat_list(limits, root, {"diff", range, "--numstat", "--"});
  if (!list) return std::move(list).error();
  auto output = run_git(limits, root, {"diff", range, "--find-renames", "--no-ext-diff", "--"});
  if (!output) return std::move(output).error();
  ReviewRevisions revisions;
  revisions.base_reference = base->reference;
  auto files = build_review_files(repo, *list, "branch", revisions);
  if (!files) return std::move(files).error();
  return GitReviewSession{std::move(*current), base->name, summarize(*list), std::move(*files),
                          output_text(*output)};
}

Result<GitReviewSession> commit_review(const GitRepository& repo,
                                       const std::optional<std::string>& target) {
  // Checked before any further git command, so a blank target is not passed on as a revision.
  if (!target || is_blank(*target)) return Error::plain("缺少提交哈希");
  auto commit = commit_diff(repo, *target);
  if (!commit) return std::move(commit).error();
  auto current = read_current_branch(repo.limits, repo.root);
  if (!current) return std::move(current).error();
  ReviewRevisions revisions;
  revisions.commit = *target;
  // None when the commit has no parent; the base texts then stay empty and each file reads as new.
  revisions.parent = commit->parent;
  auto files = build_review_files(repo, commit->files, "commit", revisions);
  if (!files) return std::move(files).error();
  return GitReviewSession{std::move(*current), commit->parent, commit->summary, std::move(*files),
                          std::move(commit->diff)};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GitReviewFile& f) {
  j = pf::to_json(pf::GitFileDiff{f.path, std::nullopt, f.status, f.additions, f.deletions,
                                  f.base_content, f.current_content, f.is_binary,
                                  f.path_bytes ? pf::raw_path_field(*f.path_bytes) : std::nullopt});
}

void to_json(nlohmann::ordered_json& j, const GitReviewSession& s) {
  using ojson = nlohmann::ordered_json;
  // "baseBranch" is written even without a value, as null: for staged and unstaged reviews and for
  // a commit without a parent. In commit mode it holds the parent.
  j = ojson{{"currentBranch", s.current_branch},
            {"baseBranch", s.base_branch ? ojson(*s.base_branch) : ojson(nullptr)},
            {"summary", s.summary},
            {"files", s.files},
            {"patch", s.patch}};
}

Result<std::optional<std::string>> read_git_object_within(const GitLimits& limits,
                                                          const std::filesystem::path& root,
                                                          const std::string& object,
                                                          std::optional<std::size_t> max_bytes) {
  GitLimits bounded = limits;
  if (max_bytes) {
    // Room for git's message beside the text: the cap counts both streams.
    bounded.max_output = std::min(limits.max_output, *max_bytes + kMessageRoom);
    bounded.cut_at_cap = true;
  }
  auto output = start_git(bounded, root, {"--no-optional-locks", "show", object});
  if (!output) return std::move(output).error();
  // Comes before the exit code, which start_git does not set when it cuts the output. The size
  // test catches what fits the cap but not the bound: with a bound of 1,000,000 the cap may be
  // 1,065,536, so a text of 1,000,001 bytes arrives uncut and is still too large.
  if (output->cut || (max_bytes && output->out.size() > *max_bytes))
    return std::optional<std::string>();
  // The bound applies to git's raw bytes; the decoded text can be longer, as one invalid byte
  // becomes the three bytes of U+FFFD.
  if (output->code == 0) return std::optional<std::string>(output_text(*output));
  // An added file has no object on the base side, so this is a normal case. The test looks for
  // English phrases, which works because start_git runs git with LC_ALL=C and without LANGUAGE.
  if (is_missing_git_object(from_utf8_lossy(output->err))) return std::optional<std::string>("");
  return Error::plain(git_command_error("show", output->err));
}

Result<std::string> read_git_object(const GitLimits& limits, const std::filesystem::path& root,
                                    const std::string& object) {
  auto text = read_git_object_within(limits, root, object, std::nullopt);
  if (!text) return std::move(text).error();
  // The inner value is there only if nothing was cut, so `limits.cut_at_cap` must be off for this
  // function; an overrun is then an Error and has returned above.
  return std::move(**text);
}

Result<std::string> untracked_file_patch(const GitLimits& limits, const std::filesystem::path& top,
                                         std::string_view path) {
  auto output = start_git(limits, top, {"--no-optional-locks", "diff", "--no-index", "--find-renames",
                                         "--no-ext-diff", "--", "/dev/null", std::string(path)});
  if (!output) return std::move(output).error();
  // With --no-index git exits with 1 when the two sides differ, the usual result here. run_git
  // would make an Error of that, hence start_git and this check.
  if (output->code <= 1) return output_text(*output);
  return Error::plain(git_command_error("diff", output->err));
}

// Gives one entry per change, in the order of `files`, or an Error and no entries at all. Any
// `mode` other than the three named below is read as a commit.
Result<std::vector<GitReviewFile>> build_review_files(const GitRepository& repo,
                                                      const std::vector<GitFileChange>& files,
                                                      std::string_view mode,
                                                      const ReviewRevisions& revisions) {
  std::vector<GitReviewFile> out;
  out.reserve(files.size());
  std::optional<pf::ProjectRoot> work_tree;
  auto submodules = submodule_paths(repo, files);
  if (!submodules) return std::move(submodules).error();
  for (const GitFileChange& change : files) {
    GitReviewFile file{change.path, change.status, change.additions, change.deletions, {}, {}, false,
                       change.path_bytes};
    const std::string_view path = exact_path(change);
    // A submodule's path names a commit, not a file, so no text is read for it on either side.
    if (submodules->contains(change.path)) {
      file.is_binary = true;
      out.push_back(std::move(file));
      continue;
    }
    const std::string code = normalize_status_code(change.status);
    const bool untracked = code == "??";
    // `x` is the index column and `y` the work tree column: "D " is a deletion already staged, "
    // D" one that is not.
    const char x = code[0], y = code[1];
    // Both start as a present, empty text, which stands for a side without the file. That differs
    // from none, which means too large, so a side skipped below still gives a normal text entry.
    ReviewText base = std::optional<std::string>(""), current = std::optional<std::string>("");
    if (mode == "staged") {
      base = read_revision_file(repo, "HEAD", path);
      // A staged deletion has no index entry left to read, so the current text stays empty. A
      // failed base read skips this one, and its Error is returned after the mode branches.
      if (base && x != 'D') current = read_index_file(repo, path);
    } else if (mode == "unstaged") {
      // The base is the index, not HEAD, so changes already staged do not show again here. An
      // untracked file has no index entry and keeps an empty base.
      if (!untracked) base = read_index_file(repo, path);
      if (base && (untracked || y != 'D')) {
        // Opened at the first file that needs it and reused, so a list of deletions alone never
        // opens the work tree.
        if (!work_tree) {
          auto top = repo.top();
          if (!top) return std::move(top).error();
          auto opened = pf::open_project_root(*top);
          if (!opened) return std::move(opened).error();
          work_tree = std::move(*opened);
        }
        WorkTreeFile found = read_work_tree_file(*work_tree, path);
        // Too large or no file to show: both texts stay empty and the entry is not text.
        if (found.omitted) {
          file.is_binary = true;
          out.push_back(std::move(file));
          continue;
        }
        current = std::optional<std::string>(from_utf8_lossy(found.bytes));
      }
    } else if (mode == "branch") {
      base = read_revision_file(repo, revisions.base_reference, path);
      if (base) current = read_revision_file(repo, "HEAD", path);
    } else {
      if (revisions.parent) base = read_revision_file(repo, *revisions.parent, path);
      if (base) current = read_revision_file(repo, revisions.commit, path);
    }
    if (!base) return std::move(base).error();
    if (!current) return std::move(current).error();
    // A text too large to show leaves both empty, and the entry is not text.
    if (!*base || !*current) {
      file.is_binary = true;
      out.push_back(std::move(file));
      continue;
    }
    file.base_content = std::move(**base);
    file.current_content = std::move(**current);
    out.push_back(std::move(file));
  }
  return out;
}

Result<GitReviewSession> review_session(const GitLimits& limits, std::string_view project_root,
                                        const std::string& mode,
                                        const std::optional<std::string>& target) {
  // Later steps must use the limits in `repo`, not the `limits` passed in, because open_repository
  // adds the git directory, the work tree and the filter overrides to its own copy. As it runs
  // before the mode is looked at, a folder that is no repository is reported first, even for an
  // unknown mode.
  auto repo = open_repository(limits, project_root);
  if (!repo) return std::move(repo).error();
  // The working copy modes take no `target`; one that is given is ignored.
  if (mode == "staged") return staged_review(*repo);
  if (mode == "unstaged") return unstaged_review(*repo);
  if (mode == "branch") return branch_review(*repo, target);
  if (mode == "commit") return commit_review(*repo, target);
  return Error::plain("不支持的审查模式: " + mode);
}

}  // namespace corvane::services::git
