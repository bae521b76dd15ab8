// The window's test of the built-in capability MCP server: the requests of capability_mcp.h
// with the credentials capability_settings.h reads, against the active environment's address.
#pragma once

#include "core/error.h"
#include "core/task.h"

namespace corvane {
class Timeouts;
namespace services {
class Database;
}
}  // namespace corvane

namespace corvane::lumidex {

// The capability server end to end with the active Lumidex environment's credentials and
// address: initialize, tools/list (which must offer "ld.capability.list") and a call of that
// tool, one after another on one client of this check. The error is the text the window shows:
// the settings' error, "当前环境配置文件缺少 ldec_ 凭证或 X-Project-Id" without settings (no
// request is made then), or the first failed step's text. Nothing is retried.
Task<Status> check_capability_server(services::Database& db, const Timeouts* timeouts = nullptr);


}  // namespace corvane::lumidex
