// Session creation: the choice of a new session's model and endpoint, and the one write that
// stores the session with its expert and endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/db/registry_records.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"

namespace corvane::services {

struct ModelSelection {
  std::string model;  // empty when nothing could be chosen
  std::optional<std::string> endpoint_id;
  bool operator==(const ModelSelection&) const = default;
};

// Chooses the model and endpoint a session starts with from the stored endpoints, the
// `defaultModel` and `defaultEndpointId` settings and what the caller asked for. Pure.
ModelSelection resolve_initial_model_selection(const std::vector<ApiEndpoint>& endpoints,
                                               const std::optional<std::string>& default_model,
                                               const std::optional<std::string>& requested_endpoint,
                                               const std::optional<std::string>& requested_model,
                                               const std::optional<std::string>& default_endpoint);

// What the write of session creation stores.
struct NewSessionRecord {
  Session session;
  std::optional<ExpertHandoffReference> handoff;
  std::optional<std::string> project_path;  // the argument, unchanged
  // The chosen expert's frozen copy, bound to the normalised project folder: its id and its
  // canonical text, written as they are.
  struct FrozenExpert {
    std::string id;
    std::string json_text;
  };
  std::optional<FrozenExpert> expert;
  std::optional<std::string> endpoint_id;
};

inline constexpr std::string_view kHandoffNeedsProject = "Expert 交接必须选择项目";
inline constexpr std::string_view kHandoffNeedsExpert = "Expert 交接必须选择目标 Expert";

namespace db {

// One transaction: the session row and its expert and endpoint. The hand-off of the record is
// checked by the caller in the same database step (experts::store_new_session).
Status create_session_record(Connection& conn, const NewSessionRecord& record);

}  // namespace db
}  // namespace corvane::services
