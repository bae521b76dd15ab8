// Binding, rebinding or unbinding a session's expert, and the check that a running agent still
// works on the view of its expert as configured now.
//
// The binding change holds the session's work gate for its whole duration, so no input of the
// session is prepared or sent meanwhile; on success the session's agent connection is removed,
// and the next prompt starts an agent with the new configuration. Releasing the gate also
// invalidates an input preparation that began under the old binding.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/experts/session_binding.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}
namespace corvane::acp {
class AcpPool;
class ConnectionLauncher;
struct AcpRuntimeHandle;
}  // namespace corvane::acp

namespace corvane::chat::experts {

inline constexpr std::string_view kExpertViewChanged =
    "专家 Skill 名称或目录已变化，请到扩展中心点击“重载运行时”后再发送";

struct SetExpertServices {
  std::shared_ptr<services::Database> db;
  Runtime* runtime = nullptr;
  std::shared_ptr<acp::AcpPool> pool;
  std::shared_ptr<acp::ConnectionLauncher> launcher;  // may be null (no agent connections)
};

// Admission, the session row, the expert loaded and checked for the session's project with its
// snapshot built, the binding written in one transaction, the connection removed; the gate is
// given back on every road. Answers the binding as stored.
Task<Result<services::experts::SessionExpertBinding>> set_session_expert(SetExpertServices s,
                                                                         std::string session_id,
                                                                         std::optional<std::string> expert_id);

// What a send of an expert session is checked against: its snapshot's fingerprint and the names
// of the expert's own skills.
struct ExpertSendCheck {
  std::string fingerprint;
  std::vector<std::string> skill_names;
};

// The expert's snapshot rebuilt from the frozen copy (a skill or server gone is refused with the
// snapshot's text) and, when the session's agent is live and ready, its view compared
// (kExpertViewChanged). A stand-in runtime has no view: its refusal is the callers'.
Task<Result<ExpertSendCheck>> check_expert_for_send(services::Database& db, Runtime& runtime,
                                                    std::shared_ptr<acp::AcpPool> pool, const std::string& session_id,
                                                    const services::experts::ExpertProfile& copy);

// Nothing when `handle` is a live runtime whose recorded expert view key is `fingerprint`;
// else kExpertViewChanged. Touches no file.
std::optional<std::string> check_expert_skill_view(const acp::AcpRuntimeHandle* handle,
                                                   std::string_view fingerprint);

}  // namespace corvane::chat::experts
