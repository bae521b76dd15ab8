// What the window reads and sets of the built-in capability MCP server: whether the active
// environment's external-client token is configured, the environment's stored project id,
// the server's address; and the reading of a stored token (plain, or in a stored-credential form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"

namespace corvane::services {
class CredentialCodec;
class Database;
}  // namespace corvane::services

namespace corvane::lumidex {

class LumidexConfigStore;

struct LumidexMcpStatus {
  bool token_configured = false;  // tokenConfigured: the trimmed token passes the token check
  std::string project_id;         // projectId: stored for the active environment, "" when none
  std::string endpoint_url;       // endpointUrl: the environment's capabilityUrl
  std::string environment;        // "dev", "test" or "production"

  static constexpr auto json_fields() {
    using R = LumidexMcpStatus;
    return json_record<R>("LumidexMcpStatus", json_field("tokenConfigured", &R::token_configured),
                          json_field("projectId", &R::project_id), json_field("endpointUrl", &R::endpoint_url),
                          json_field("environment", &R::environment));
  }
  bool operator==(const LumidexMcpStatus&) const = default;
};

// None for none or blank text. A stored-credential text that decodes stands for its decoded
// value; any other text is taken unchanged and untrimmed. The result must pass the token check
// (kTokenRefused otherwise).
Result<std::optional<std::string>> read_stored_client_token(const std::optional<std::string>& stored,
                                                            const services::CredentialCodec& codec);

// The status of the active environment of `store`.
Task<Result<LumidexMcpStatus>> read_capability_mcp_status(services::Database& db, const LumidexConfigStore& store);

// Stores the project id of the active environment, trimmed; kProjectIdBlank for a blank one
// (nothing stored then).
Task<Status> save_capability_project_id(services::Database& db, std::string project_id);

}  // namespace corvane::lumidex
