// Whether one registered MCP server starts and completes the MCP initialize handshake: its
// record is loaded and validated, a built-in server's Node command is pointed at the Node
// runtime the application provisions, and the server is probed over the transport the session
// would use for it (mcp_spec.h: one rule for both), standard I/O (mcp_stdio_probe.h) or HTTP
// (mcp_http_probe.h).
//
// The probe only reads the registry; it writes nothing and keeps nothing. Two probes of the
// same server may run at once, each with its own process or HTTP client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"

namespace corvane {
class Runtime;
class Timeouts;
}
namespace corvane::services {
class Database;
}

namespace corvane::agent_transport {

// The outcome of a test as the window shows it: success (with reloadRequired when the running
// sessions still have to reload for this server), or the failure text.
struct McpTestResult {
  bool success = false;
  std::optional<bool> reload_required;
  std::optional<std::string> error;

  static constexpr auto json_fields() {
    using T = McpTestResult;
    return json_record<T>("McpTestResult", json_field("success", &T::success),
                          json_field("reloadRequired", &T::reload_required, json_null_when_absent),
                          json_field("error", &T::error, json_null_when_absent));
  }
};

struct McpProbeOptions {
  const Timeouts* timeouts = nullptr;  // null: the production waits
  std::filesystem::path guard_program;  // empty: the agent guard beside our executable
};

// The result, or an error when no result can be built: the server is not registered, the
// registry cannot be read, or a built-in server's Node runtime is not provisioned
// ("Corvane Sidecar Node is not ready for built-in MCP " + id). `node_program` is where the
// provisioned Node executable lives; it need not exist.
Task<Result<McpTestResult>> probe_mcp_server(Runtime& runtime, services::Database& db,
                                             std::string server_id,
                                             std::optional<std::filesystem::path> node_program,
                                             McpProbeOptions options = {});

}  // namespace corvane::agent_transport
