// The start-of-turn review of a queued turn: the project's branch and what every file git
// reports as changed contained when the turn started, so that the window can later show what
// the turn changed. Only reads: no database work, no event, no state.
//
// Files are read through the project's own text read (regular files only, opened without
// blocking, at most 1 MiB each, binary by its first 8192 bytes). The contents of one review
// together stay below kMaxReviewContentBytes: files past that cap are listed without content,
// as a file too large for the review is.
//
// Runs its work on the blocking pool (git and files block).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/task.h"
#include "services/git/git_runner.h"

namespace corvane {
class Runtime;
}

namespace corvane::services::session_queue {

inline constexpr std::uint64_t kMaxReviewContentBytes = 16ull << 20;

struct TurnReviewRequest {
  std::string project_path;
  std::string run_id;
  std::string session_id;
  std::string user_message_id;
};

// {turnId, sessionId, projectPath, userMessageId, currentBranch, startFilesByPath: {path:
// {path, exists, content, isBinary}}}, or none when the git status cannot be read (no
// repository, say).
std::optional<nlohmann::json> read_turn_review_start(const git::GitLimits& limits, const TurnReviewRequest& request);
Task<std::optional<nlohmann::json>> capture_turn_review_start(Runtime* runtime, git::GitLimits limits,
                                                              TurnReviewRequest request);

}  // namespace corvane::services::session_queue
