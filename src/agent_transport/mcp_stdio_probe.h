// The MCP initialize handshake with a server that speaks JSON-RPC over its standard input and
// output: start the program, check it is still running after a short grace, write
// `initialize`, wait for the answer with id 1, write `notifications/initialized`, end it.
//
// The server runs as an agent process does (agent_process.h): in a process group of its own
// under the agent guard, so whatever it starts (an `npx` wrapper's node, a shell's children)
// ends with it, and the probe returns only once the whole tree is verified gone. Its standard
// error is kept as a capped, redacted tail, and an output line longer than the cap fails the
// read, so a misbehaving server cannot fill memory. An abandoned probe (its task cancelled)
// drops the process handle, which ends the tree the same way.
//
// Failure texts name what failed; after the server was asked, they end with
// "; process_status=<exit status>; stderr=<redacted standard error>".
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"

namespace corvane {
class Runtime;
class Timeouts;
}

namespace corvane::agent_transport {

// Named waits (Timeouts): the grace after the start before the exit check, and the wait for
// the answer to `initialize` (its text says 10 seconds whatever a test sets).
inline constexpr const char* kProbeExitCheckName = "extensions.probe_exit_check";
inline constexpr std::chrono::milliseconds kProbeExitCheck{200};
inline constexpr const char* kProbeStdioWaitName = "extensions.probe_stdio_wait";
inline constexpr std::chrono::seconds kProbeStdioWait{10};
// How long the server's tree has after SIGTERM before it is killed: a probe has nothing to
// save, so it is shorter than an agent's.
inline constexpr const char* kProbeTerminateGraceName = "extensions.probe_terminate_grace";
inline constexpr std::chrono::seconds kProbeTerminateGrace{1};

// How much of the server's standard error a failure text carries (its last bytes, redacted):
// enough for the error a server prints, and small enough for the window to show whole.
inline constexpr std::size_t kProbeStderrTailBytes = 8 * 1024;
inline constexpr std::string_view kProbeStderrTruncatedMarker = "[stderr truncated to last 8 KiB]";

// What the probe announces about itself.
inline constexpr const char* kStdioProbeProtocolVersion = "2025-06-18";
inline constexpr const char* kStdioProbeClientName = "corvane-mcp-probe";

struct StdioProbeOptions {
  const Timeouts* timeouts = nullptr;  // null: the production waits
  // The agent guard; empty: the one beside our executable.
  std::filesystem::path guard_program;
};

// `server` is the resolved server object: "command" (text), "args" (its text elements),
// "cwd" (used when not blank), "env" (its text entries, on top of our environment).
Task<Status> probe_stdio_server(Runtime& runtime, nlohmann::json server,
                                StdioProbeOptions options = {});

}  // namespace corvane::agent_transport
