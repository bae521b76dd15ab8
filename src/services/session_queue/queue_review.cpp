#include "services/session_queue/queue_review.h"

#include <set>
#include <utility>

#include "core/runtime.h"
#include "services/git/git_status.h"
#include "services/project_files/file_read.h"

namespace corvane::services::session_queue {

std::optional<nlohmann::json> read_turn_review_start(const git::GitLimits& limits, const TurnReviewRequest& r) {
  auto status = git::git_status_snapshot(limits, r.project_path);
  if (!status) return std::nullopt;
  std::set<std::string> paths;
  for (const auto& f : status->staged.files) paths.insert(f.path);
  for (const auto& f : status->unstaged.files) paths.insert(f.path);

  nlohmann::json files = nlohmann::json::object();
  std::uint64_t budget = kMaxReviewContentBytes;
  for (const std::string& path : paths) {
    nlohmann::json file = {{"path", path}, {"exists", false}, {"content", ""}, {"isBinary", false}};
    auto read = project_files::read_project_file(r.project_path, path);
    if (read && !read->entry.size_bytes) {
      // A folder (a submodule, say) has no content of its own: listed as missing content.
    } else if (read) {
      file["exists"] = true;
      if (!read->content || read->binary || read->too_large || read->content->size() > budget) {
        file["isBinary"] = true;
      } else {
        budget -= read->content->size();
        file["content"] = std::move(*read->content);
      }
    }
    files[path] = std::move(file);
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
  if (!runtime) co_return job();
  co_return co_await runtime->blocking(std::move(job));
}

}  // namespace corvane::services::session_queue
