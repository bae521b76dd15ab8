/*
 * Tests one registered MCP server by passing its record through a chain of steps, each of which
 * can end the test: load, validate, check reach, bind the Node command, resolve the configuration,
 * choose a transport and probe. Failing to load or bind returns an error, while the other failures
 * become a result with success false and the failure text.
 */
#include "agent_transport/mcp_server_probe.h"

#include <utility>

#include "agent_transport/mcp_stdio_probe.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/extensions/mcp_binding.h"
#include "services/extensions/mcp_http_probe.h"
#include "services/extensions/mcp_spec.h"

namespace corvane::agent_transport {

namespace ext = services::extensions;

Task<Result<McpTestResult>> probe_mcp_server(Runtime& runtime, services::Database& db,
                                             std::string server_id,
                                             std::optional<std::filesystem::path> node_program,
                                             McpProbeOptions options) {
  auto server = co_await services::get_mcp_server(db, server_id);
  if (!server) co_return std::move(server).error();
  if (auto valid = ext::McpServerSpec::validate(*server); !valid)
    co_return McpTestResult{false, false, valid.error().text()};
  if (auto reach = ext::check_mcp_server_reach(*server); !reach)
    co_return McpTestResult{false, server->runtime.reload_required, reach.error().text()};

  auto bound = ext::bind_builtin_mcp_node_command(server->id, server->source, server->spec,
                                                       node_program);
  if (!bound) co_return std::move(bound).error();
  nlohmann::json resolved = ext::resolve_mcp_servers_map(*bound);

  const bool reload_required = server->runtime.reload_required;
  // The transport the session would use, so a test never passes for a server the agent could
  // not be handed.
  auto transport = ext::mcp_server_transport(resolved);
  // This error stands only when no transport could be chosen; either branch below overwrites it
  // with its probe's own outcome.
  Status probed = Error::plain("MCP server spec must have either 'command' (stdio) or 'url' (http/sse)");
  if (transport == ext::McpTransport::stdio) {
    // The resolved configuration is moved into the probe, so the transport has to be worked out
    // before this point.
    probed = co_await probe_stdio_server(runtime, std::move(resolved),
                                         {options.timeouts, options.guard_program});
  } else if (transport) {
    // Every transport other than stdio is probed over HTTP.
    probed = co_await ext::probe_http_server(std::move(resolved), options.timeouts);
  }
  if (!probed) co_return McpTestResult{false, reload_required, probed.error().text()};
  co_return McpTestResult{true, reload_required, std::nullopt};
}

}  // namespace corvane::agent_transport
