// The MCP initialize handshake with a server reached over HTTP: first the Streamable HTTP
// transport (one POST answered with a JSON body or an event stream), and, when the server
// refuses that POST with 404 or 405 or answers it without a matching response, the older HTTP
// with SSE transport (a GET event stream announces where to post; the answer comes back on the
// POST or on the stream). Only `initialize` is sent: no notification, no session header.
//
// The configured headers (often a credential) go only to the configured server: an endpoint
// that the event stream announces on another scheme, host or port is refused before anything
// is sent there. Event streams are cut into events as their chunks arrive, so the probe stops
// reading at the first matching event; every request is bounded by the probe's time limit.
//
// Runs as one task; it owns its HTTP client and drops every request when it returns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"

namespace corvane {
class Timeouts;
}

namespace corvane::services::extensions {

// The total limit of each request of the probe (Timeouts name and production value).
inline constexpr const char* kProbeHttpName = "extensions.probe_http";
inline constexpr std::chrono::seconds kProbeHttp{10};

inline constexpr const char* kHttpProbeProtocolVersion = "2025-03-26";
inline constexpr std::string_view kSseStreamEnded =
    "SSE 初始化流已结束，但未收到完整匹配的 initialize 响应";
inline constexpr std::string_view kSseEndpointOtherOrigin = "SSE endpoint 不在同一来源，未发送请求";

// True when `candidate` has the scheme, host and port of `base` (a missing port counts as the
// scheme's default). Both must be absolute URLs.
bool same_origin(std::string_view base, std::string_view candidate);

// `server` is the resolved server object: "url" (text) and "headers" (its text entries).
Task<Status> probe_http_server(nlohmann::json server, const Timeouts* timeouts = nullptr);

}  // namespace corvane::services::extensions
