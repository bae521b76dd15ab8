/*
 * Records how a project's changed files look when a turn starts, as one JSON object keyed by path.
 * The git status supplies the branch and the paths, each path is read and turned into a snapshot,
 * and a shared budget limits how much text is kept. The task form runs the same work on the
 * blocking pool.
 */
#include "services/session_queue/queue_review.h"

#include <set>
#include <utility>

#include "core/runtime.h"
#include "services/git/git_status.h"
#include "services/project_files/file_read.h"
#include "services/project_files/view_records.h"

namespace corvane::services::session_queue {

std::optional<nlohmann::json> read_turn_review_start(const git::GitLimits& limits, const TurnReviewRequest& r) {
  auto status = git::git_status_snapshot(limits, r.project_path);
  if (!status) return std::nullopt;
  // A file with both staged and unstaged changes appears in both lists; the set keeps it once. Its
  // sorted order also decides which files use up the budget first.
  std::set<std::string> paths;
  for (const auto& f : status->staged.files) paths.insert(f.path);
  for (const auto& f : status->unstaged.files) paths.insert(f.path);

  nlohmann::json files = nlohmann::json::object();
  std::uint64_t budget = kMaxReviewContentBytes;
  for (const std::string& path : paths) {
    auto read = project_files::read_project_file(r.project_path, path);
    // A folder (a submodule, say) has no content of its own: listed as missing content.
    const bool folder = read && !read->entry.size_bytes;
    auto snapshot = folder ? project_files::TurnReviewFileSnapshot{path} : project_files::turn_review_snapshot(path, read);
    // A path that no longer exists keeps its entry and costs no budget.
    if (snapshot.exists) {
      // Past the review's content budget a file is kept as changed without its text.
      if (snapshot.is_binary || !read->content || snapshot.content.size() > budget) {
        snapshot.is_binary = true;
        snapshot.content.clear();
      } else {
        // Only kept text is charged, so a smaller file can still fit after a larger one was
        // refused: with 300 KiB left, a 500 KiB file loses its text and a following 200 KiB file
        // keeps it, leaving 100 KiB.
        budget -= snapshot.content.size();
      }
    }
    files[path] = project_files::to_json(snapshot);
  }
  return nlohmann::json{{"turnId", r.run_id},
                        {"sessionId", r.session_id},
                        {"projectPath", r.project_path},
                        {"userMessageId", r.user_message_id},
                        {"currentBranch", status->current_branch},
                        {"startFilesByPath", std::move(files)}};
}

Task<std::optional<nlohmann::json>> capture_turn_review_start(Runtime* runtime, git::GitLimits limits,
                                                              TurnReviewRequest request) {
  auto job = [limits, request = std::move(request)] { return read_turn_review_start(limits, request); };
  // Without a runtime the work blocks the caller's own task.
  if (!runtime) co_return job();
  co_return co_await runtime->blocking(std::move(job));
}

}  // namespace corvane::services::session_queue
