// The extension registry as the launch sees it: the registered MCP servers from the database,
// each bound to the entry a new agent session receives.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/connection/runtime_preparation.h"
#include "services/extensions/mcp_binding.h"

namespace corvane::services {
class Database;
}

namespace corvane::app {

class AppRuntimeExtensions : public acp::RuntimeExtensions {
 public:
  // `capability_url`: the capability server's address; the program's Lumidex store when empty.
  explicit AppRuntimeExtensions(std::shared_ptr<services::Database> db,
                                std::function<Result<std::string>()> capability_url = {})
      : db_(std::move(db)), capability_url_(std::move(capability_url)) {}

  // Every server by id; a damaged row is listed with its error, never failing the launch.
  Task<Result<std::vector<services::McpServerConfig>>> list_mcp_servers() override;
  std::optional<nlohmann::json> bind_mcp_server(const services::McpServerConfig& server,
                                                const acp::McpBindingInputs& inputs) override;

 private:
  std::shared_ptr<services::Database> db_;
  std::function<Result<std::string>()> capability_url_;
};

}  // namespace corvane::app
