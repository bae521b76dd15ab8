// The expert a session is bound to: its frozen copy in the session's own row, read with the
// binding's consistency rules, and the binding change of session_set_expert's database step.
//
// A row that breaks the rules (one expert column without the other, a copy that does not read,
// a project folder that moved, a copy of another id) is never repaired: every read fails with a
// text that asks for a new session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"
#include "services/db/sqlite.h"
#include "services/experts/expert_profile.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::experts {

inline constexpr std::string_view kBindingSessionMissing = "会话不存在";
inline constexpr ErrorReason kBindingSessionMissingReason{"binding_session_missing"};
inline constexpr std::string_view kBindingIncomplete = "专家会话配置不完整，请新建会话";
inline constexpr std::string_view kBindingDamaged = "专家会话配置损坏，请新建会话";
inline constexpr std::string_view kBindingMismatch = "专家会话的项目或身份不匹配，请新建会话";
inline constexpr std::string_view kBindNeedsProject = "请先选择项目";
inline constexpr std::string_view kBindSessionNoProject = "会话没有项目";
inline constexpr std::string_view kBindProjectChanged = "专家快照必须绑定当前会话项目";

// {expert, endpointId, modelId}: the frozen copy (none for a plain session) and the row's
// endpoint and model.
struct SessionExpertBinding {
  std::optional<ExpertProfile> expert;
  std::optional<std::string> endpoint_id;
  std::string model_id;

  bool operator==(const SessionExpertBinding&) const = default;
  nlohmann::ordered_json to_value() const;
};

// Blocking, on the caller's locked connection (inside its transaction, if any). An expert
// session's project folder is resolved on every read.
Result<SessionExpertBinding> load_session_binding(db::Connection& conn, std::string_view session_id);

// The same on the database thread.
Task<Result<SessionExpertBinding>> get_session_binding(Database& db, std::string session_id);

// One transaction: the row read again, the copy's project checked against the row's, the two
// expert columns written (NULL without a copy), and the binding read back. Blocking.
Result<SessionExpertBinding> bind_session_expert(db::Connection& conn, std::string_view session_id,
                                                 const std::optional<ExpertProfile>& copy);

}  // namespace corvane::services::experts
