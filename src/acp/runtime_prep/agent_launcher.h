// What an agent launch is given before anything is spawned: the agent program, the process
// environment, the endpoint with its credentials, the model and the `_meta` of a new session.
//
// The agent program comes from one place only: the adapter the build installs under the
// resource folder (`<resources>/bin/claude-agent-acp`: the adapter's package folder, its entry
// script dist/index.js inside), run by the provisioned Node of the sidecar
// service, used only once its package is installed (completion mark, version proven). A
// program in the opened project's node_modules or on PATH is never considered: a cloned
// repository must not choose what Corvane runs. Without that program the launch fails with
// kAgentNotFound; nothing stands in for the agent.
//
// Credentials: the stored key is decoded fail-closed (an unreadable key fails the launch, it is
// never sent as stored), and a non-empty key goes only to an https or loopback endpoint.
//
// Everything here is synchronous. resolve_agent_program and ensure_claude_onboarding_flag
// touch the file system (and the former probes Node): call them from the blocking pool. The
// rest is pure. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/db/registry_records.h"

namespace corvane::sidecar {
class SidecarService;
}
namespace corvane::services {
class CredentialCodec;
}

namespace corvane::acp {

inline constexpr std::string_view kAgentNotFound =
    "ACP_AGENT_NOT_FOUND: 未找到 ACP agent，请检查 Sidecar 安装";
inline constexpr ErrorReason kAgentNotFoundReason{"agent_not_found"};
inline constexpr std::string_view kLaunchModelUnavailable =
    "MODEL_SELECTION_FAILED: 当前会话模型不可用，请手动重新选择模型";
inline constexpr std::string_view kEndpointNotSecure =
    "MODEL_SELECTION_FAILED: 端点地址必须使用 https";
inline constexpr std::string_view kViewOwnerNotCurrent =
    "ACP_PREPARATION_INVALIDATED: runtime view owner is no longer current";

inline constexpr std::string_view kAgentProgramName = "claude-agent-acp";

// How to start the agent program.
struct AgentLauncher {
  enum class Kind { node_script, direct };
  Kind kind = Kind::node_script;
  std::filesystem::path program;  // the script (node_script) or the executable (direct)
  std::optional<std::filesystem::path> node;  // node_script: absent runs "node"
  std::optional<std::filesystem::path> working_dir;  // absent: the project folder
  std::optional<std::filesystem::path> agent_executable;  // the provisioned native agent

  // [node or "node", script] or [program].
  std::vector<std::string> command() const;
  // "<node or node> <script>" or "direct <program>".
  std::string describe() const;
};

// The production rule (see the file comment). kAgentNotFound when the adapter is missing under
// `resource_root` or the sidecar's Node is not installed; the reason is logged as a warning.
// Blocking.
Result<AgentLauncher> resolve_agent_program(const std::filesystem::path& resource_root,
                                            const sidecar::SidecarService* sidecar);

// ---- environment -------------------------------------------------------------------------

// The `isolatedCliHome` setting as a home folder: none when absent or blank (never "HOME=").
std::optional<std::string> isolated_cli_home(const std::optional<std::string>& setting);

enum class OnboardingOutcome { already_set, written, left_unreadable, failed };
// Marks onboarding completed in `home`/.claude.json: a missing file is created; an object gets
// "hasCompletedOnboarding": true written to a temporary file in the same folder and renamed over
// the original (its mode kept), pretty-printed with sorted keys and no final line end; a flag
// already true leaves the file byte for byte; a file that is not a JSON object (or a link, or
// unreadable) is left alone and reported as left_unreadable. Blocking.
OnboardingOutcome ensure_claude_onboarding_flag(const std::filesystem::path& home);

// The `defaultModel` setting as the launch accepts it: none when blank or "__auto__"; the
// stored value otherwise.
std::optional<std::string> accepted_default_model(const std::optional<std::string>& setting);

// The model id the agent is given: the requested model (trimmed) when its normalised id is an
// active model of the endpoint, else the trimmed default; each through agent_model_id.
std::optional<std::string> effective_agent_model(std::string_view requested,
                                                 const std::vector<services::ApiModel>& models,
                                                 const std::optional<std::string>& default_model);
// The endpoint's default sub-agent model when it names an active model, else the effective
// model; each through agent_model_id; none when both are empty.
std::optional<std::string> resolve_subagent_model(const std::vector<services::ApiModel>& models,
                                                  std::string_view default_subagent,
                                                  const std::optional<std::string>& effective);

// ---- endpoint and credentials ------------------------------------------------------------

struct LaunchSelectionInputs {
  // From the session's runtime entry, when preparation built one for the session.
  bool has_runtime_entry = false;
  std::optional<services::ApiEndpoint> entry_endpoint;
  std::optional<std::string> entry_model;
  // Without a runtime entry.
  std::optional<std::string> pool_endpoint_id;
  std::vector<services::ApiEndpoint> endpoints;  // stored order
  std::optional<std::string> default_model_setting;  // as stored
  std::optional<std::string> model_override;
};

struct LaunchSelection {
  services::ApiEndpoint endpoint;
  std::string protocol;
  std::string base_url;
  std::string api_key;  // plain
  std::optional<std::string> requested_model;  // the candidate that was tried
  std::optional<std::string> agent_model;      // ANTHROPIC_MODEL
  std::optional<std::string> subagent_model;   // CLAUDE_CODE_SUBAGENT_MODEL
};

// The endpoint (runtime entry's; else the pool's selection, the first holding the default model,
// the first stored), the decoded key and the models. Errors: kLaunchModelUnavailable (no
// endpoint), the stored-key error of endpoints::plain_key, kEndpointNotSecure (a key for a plain
// http endpoint that is not loopback).
Result<LaunchSelection> resolve_launch_selection(const LaunchSelectionInputs& in,
                                                 const services::CredentialCodec& codec);

// The environment entries in their fixed order (the last of them,
// CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1, keeps the agent from calling its vendor beside the
// user's endpoint), then HOME, CLAUDE_CODE_GIT_BASH_PATH,
// CLAUDE_CODE_EXECUTABLE, ANTHROPIC_MODEL, CLAUDE_CODE_SUBAGENT_MODEL under their conditions,
// and, for an endpoint with a key, ANTHROPIC_BASE_URL, ANTHROPIC_CUSTOM_HEADERS (the key's
// x-api-key header) and ANTHROPIC_AUTH_TOKEN (the stand-in for a login).
std::vector<std::string> agent_environment(const std::optional<std::string>& isolated_home,
                                           const AgentLauncher& launcher,
                                           const LaunchSelection& selection);

// The `_meta` of session/new for a session without a runtime entry: the endpoint's session meta
// (services::endpoints::agent_session_meta) without instructions.
nlohmann::ordered_json new_session_meta(const services::ApiEndpoint& endpoint,
                                        const std::optional<std::string>& agent_model);

}  // namespace corvane::acp
