// chat_preheat {session_id, project_path} -> null: starts the session's agent connection ahead
// of its first prompt (the history stored with the session is restored). A session that already
// has a pooled connection starts nothing. Failures are one text: the session's expert binding
// (unreadable, or an expert session opened with another project folder: "专家会话项目不匹配"),
// the stored history unreadable (ACP_HISTORY_UNAVAILABLE), the endpoint resolution, the
// admission checks, the launcher's refusal (the agent program missing: ACP_AGENT_NOT_FOUND), or
// an expert session whose pooled connection is a stand-in ("专家模式需要真实 ACP 运行时，请检查
// Sidecar 安装"; the connection stays pooled). The start-up itself goes on in the
// background; the window follows it through `chat://startup`. A session already pooled gets
// its runtime's current start-up snapshot again on `chat://startup` (the window calls this when
// it opens a session; after a page reload that is how it learns the connection is up).
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask chat_preheat(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
