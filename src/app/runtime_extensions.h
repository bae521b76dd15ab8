// The extension registry as the application's agent connections see it: the runtime views
// (acp::ExtensionViews) and the registered MCP servers, each bound to the entry a new agent
// session receives. Made by set-up before the connection launcher and handed to
// PreparationServices::for_app.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/runtime_prep/extension_views.h"
#include "services/extensions/mcp_binding.h"

namespace corvane::app {

class AppRuntimeExtensions final : public acp::ExtensionViews {
 public:
  // `capability_url`: the capability server's address; the program's Lumidex store when empty.
  AppRuntimeExtensions(std::shared_ptr<services::Database> db, Runtime& runtime,
                       std::shared_ptr<const Timeouts> timeouts, std::filesystem::path claude_dir,
                       std::shared_ptr<services::extensions::ProjectSkillsState> project_skills,
                       std::function<Result<std::string>()> capability_url = {})
      : acp::ExtensionViews(db, runtime, std::move(timeouts), std::move(claude_dir), std::move(project_skills)),
        registry_(std::move(db)),
        capability_url_(std::move(capability_url)) {}

  // Every server by id; a damaged row is listed with its error, never failing the launch.
  Task<Result<std::vector<services::McpServerConfig>>> list_mcp_servers() override;
  std::optional<nlohmann::json> bind_mcp_server(const services::McpServerConfig& server,
                                                const acp::McpBindingInputs& inputs) override;

 private:
  std::shared_ptr<services::Database> registry_;
  std::function<Result<std::string>()> capability_url_;
};

}  // namespace corvane::app
