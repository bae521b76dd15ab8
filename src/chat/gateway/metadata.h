// The paired device's read-only questions: the projects, the sessions, a session's messages
// and one page of its history.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "core/task.h"
#include "services/gateway/frames.h"

namespace corvane::services {
class Database;
}

namespace corvane::chat::gateway {

// {"query", "data"} or {"query", "error"}; {"error": "unknown query: <name>"} for other names.
Task<nlohmann::json> handle_gateway_metadata_query(services::gateway::MetadataQueryPayload payload,
                                                   std::shared_ptr<services::Database> db);

}  // namespace corvane::chat::gateway
