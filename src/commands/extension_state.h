// The extension center's view of the registry, and the resource refresh behind it.
//
//   extension_state   -> {resources, mcpServers, loadErrors, runtimeReload}
//   extension_rescan  -> {changed, mcpChanged, skillsChanged, pluginsChanged, fingerprint}
//
// Each look at the view refreshes the registry from disk first; a failed refresh never fails the
// view: it lists what is registered, with a line for each skill folder the scan skipped (which
// folder, why) and the notice kRefreshFailedNotice for any other failure, and the next look
// scans again. A rescan forces a scan and answers what it changed (or the scan's error text).
// A scan whose fingerprint differs from the one the pool last recorded binds the pending rows to
// one new reload generation and then starts the reload worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/task.h"
#include "services/extensions/resource_scan.h"

namespace corvane::commands {

inline constexpr std::string_view kRefreshFailedNotice = "资源刷新失败，当前显示已注册资源；下次读取将重试。";

// The one entry to resource discovery (start-up, the view, the rescan): the scan's result, or
// its error text (the registry keeps what the scan wrote, and a change was still bound).
// `storage_paths`, when the caller has just listed the registry, saves reading them again.
Task<Result<services::extensions::RescanResult>> run_resource_refresh(
    AppState& state, bool force, std::optional<std::vector<std::string>> storage_paths = std::nullopt);

TextCommandTask extension_state(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask extension_rescan(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
