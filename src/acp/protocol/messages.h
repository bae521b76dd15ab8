// The ACP messages this client sends and the answers it reads: method names, request writers
// (member order as the agent protocol shows them) and response readers.
//
// Readers follow content.h's rules: required members strict, optional members lenient, other
// members ignored, `_meta` kept. Each response record declares its members once (json_fields,
// core/record_codec.h) and also keeps the whole answer as `raw`.
//
// Plain data; every function is pure.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol/content.h"
#include "core/error.h"
#include "core/record_codec.h"

namespace corvane::acp::protocol {

namespace method {
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kAuthenticate = "authenticate";
inline constexpr std::string_view kSessionNew = "session/new";
inline constexpr std::string_view kSessionLoad = "session/load";
inline constexpr std::string_view kSessionSetConfigOption = "session/set_config_option";
inline constexpr std::string_view kSessionSetMode = "session/set_mode";
inline constexpr std::string_view kSessionPrompt = "session/prompt";
inline constexpr std::string_view kSessionCancel = "session/cancel";
inline constexpr std::string_view kSessionClose = "session/close";
inline constexpr std::string_view kSessionUpdate = "session/update";
inline constexpr std::string_view kRequestPermission = "session/request_permission";
inline constexpr std::string_view kCheckContextCapacity = "corvane/check_context_capacity";
inline constexpr std::string_view kInspectContext = "corvane/inspect_context";
inline constexpr std::string_view kSessionSteering = "_session/steering";
inline constexpr std::string_view kHostAction = "_corvane/host_action";
}  // namespace method

// The `agentInfo.name` of the agent Corvane installs (resources/acp-adapter).
inline constexpr std::string_view kInstalledAgentName = "@agentclientprotocol/claude-agent-acp";

// The protocol version this client speaks.
inline constexpr std::uint16_t kProtocolVersion = 1;

// ---- initialize ------------------------------------------------------------------------------

// protocolVersion 1; clientCapabilities fs (no reads, no writes), no terminal, auth (no
// terminal; `_meta` {"gateway": true} only when endpoint credentials are to be handed over),
// session {"compaction": {}} (compactions reported as the standard `compaction_update`) and
// the `_meta` capability keys corvaneQuestions, corvaneCompaction, corvaneInputAck,
// corvaneSteering, each the number 1, and `jetbrains.air` {"version": 1, "capabilities":
// ["sessionFailure"]}: the installed agent reports its model API retries and typed failures
// only to a client that announces that (session_failure.h). Announcing it changes some of the
// agent's other reports too (tool_call_memory.h). No clientInfo, no `_meta` of its own.
nlohmann::ordered_json initialize_params(bool gateway_credentials);

// Only the text "terminal" reads; any other value does not.
struct TerminalAuthType {
  static Result<std::string> read(const nlohmann::json& v);
};

struct AuthMethod {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> type;  // "terminal" for a terminal method, else absent
  Meta meta;

  static constexpr auto json_fields() {
    return json_record<AuthMethod>(
        "AuthMethod", json_field("id", &AuthMethod::id), json_field("name", &AuthMethod::name),
        json_field("description", &AuthMethod::description, json_lenient),
        json_field("type", &AuthMethod::type, json_lenient, json_codec<TerminalAuthType>),
        json_field("_meta", &AuthMethod::meta, json_lenient, json_codec<JsonObjectValue>));
  }
};

struct Implementation {
  std::string name;
  std::string version;
  std::optional<std::string> title;

  static constexpr auto json_fields() {
    return json_record<Implementation>("Implementation", json_field("name", &Implementation::name),
                                       json_field("version", &Implementation::version),
                                       json_field("title", &Implementation::title, json_lenient));
  }
};

// The Corvane capabilities an agent announces in the `_meta` of its agentCapabilities. Each
// is true only for exactly the accepted value; a missing `_meta`, a missing key or any other
// value is false.
struct CorvaneCapabilities {
  bool steering = false;    // "corvaneSteering": {v: 1, handoff: true, finalBoundary: "native_idle"}
  bool input_ack = false;   // "corvaneInputAck": {v: 1}
  bool compaction = false;  // "corvaneCompaction": {v: 1, lifecycle: true, manual: true,
                            //   fence: "native_idle", skipWithoutBoundary: "manual_only"}

  static CorvaneCapabilities read(const Meta& agent_capabilities_meta);
  // The keys that are not announced, in the order above ("corvaneSteering", ...).
  std::vector<std::string_view> missing() const;
  // "none of corvaneSteering, corvaneInputAck, corvaneCompaction" / "corvaneSteering" / ...
  // for logs; empty when all three are announced.
  std::string missing_text() const;
};

// Exactly the accepted values of the three keys (shared with the worker's own checks).
bool is_steering_capability(const nlohmann::json* value);
bool is_input_ack_capability(const nlohmann::json* value);
bool is_compaction_capability(const nlohmann::json* value);

struct AgentCapabilities {
  bool load_session = false;
  bool prompt_image = false;
  bool prompt_audio = false;
  bool prompt_embedded_context = false;
  bool mcp_http = false;
  bool mcp_sse = false;
  // sessionCapabilities as sent ({} when absent); a key that is present (an object) means the
  // agent offers that session method ("close", "list", "resume", ...).
  nlohmann::json session_capabilities = nlohmann::json::object();
  Meta meta;
  CorvaneCapabilities corvane;

  bool session_close() const;

  // Each member falls back to the schema's default.
  static constexpr auto json_fields() {
    using T = AgentCapabilities;
    return json_record<T>("AgentCapabilities",
                          json_field("loadSession", &T::load_session, json_lenient),
                          json_field("sessionCapabilities", &T::session_capabilities, json_lenient,
                                     json_codec<JsonObjectValue>),
                          json_field("_meta", &T::meta, json_lenient, json_codec<JsonObjectValue>));
  }
  static Result<AgentCapabilities> read_json(const nlohmann::json& v);
};

struct InitializeResponse {
  std::uint16_t protocol_version = 0;
  AgentCapabilities agent_capabilities;
  std::vector<AuthMethod> auth_methods;
  std::optional<Implementation> agent_info;
  Meta meta;
  nlohmann::json raw;

  bool offers_auth_method(std::string_view id) const;
  // The top-level `_meta.steering.supported` is true: the agent serves `_session/steering`.
  bool offers_session_steering() const;
  // The agent is the one Corvane installs: it announces nothing for it, but answers the client
  // capability `session.compaction` with the standard `compaction_update` and takes "/compact"
  // as a prompt (tests/fixtures/installed-agent/compaction.json).
  bool reports_standard_compaction() const;
  std::vector<std::string> auth_method_ids() const;

  static constexpr auto json_fields() {
    using T = InitializeResponse;
    return json_record<T>("InitializeResponse", json_field("protocolVersion", &T::protocol_version),
                          json_field("agentCapabilities", &T::agent_capabilities, json_lenient),
                          json_field("authMethods", &T::auth_methods, json_lenient,
                                     json_codec<JsonReadableItems<AuthMethod>>),
                          json_field("agentInfo", &T::agent_info, json_lenient),
                          json_field("_meta", &T::meta, json_lenient, json_codec<JsonObjectValue>));
  }
  static Result<InitializeResponse> read_json(const nlohmann::json& v);
};

// Success when the agent answered this client's version; else
// "ACP protocol version N is not supported".
Status check_protocol_version(const InitializeResponse& response);

// ---- authenticate ----------------------------------------------------------------------------

struct GatewayCredentials {
  std::string base_url;
  std::string api_key;
};

inline constexpr std::string_view kGatewayAuthMethod = "gateway";

// {"methodId": id} and, with credentials,
// "_meta": {"gateway": {"baseUrl": B, "headers": {"x-api-key": K}}}.
nlohmann::ordered_json authenticate_params(std::string_view method_id,
                                           const std::optional<GatewayCredentials>& credentials);

// ---- sessions --------------------------------------------------------------------------------

// {"cwd", "mcpServers", "additionalDirectories"?, "_meta"?}; `mcp_servers` is the list as the
// runtime view gives it, `directories` the run's view folders (left out when there are none).
nlohmann::ordered_json new_session_params(std::string_view cwd,
                                          const nlohmann::ordered_json& mcp_servers,
                                          const std::vector<std::string>& directories,
                                          const std::optional<nlohmann::ordered_json>& meta);
// {"sessionId", "cwd", "mcpServers", "additionalDirectories"?, "_meta"?}.
nlohmann::ordered_json load_session_params(std::string_view session_id, std::string_view cwd,
                                           const nlohmann::ordered_json& mcp_servers,
                                           const std::vector<std::string>& directories,
                                           const std::optional<nlohmann::ordered_json>& meta);

// The answer of session/new (`session_id` set) or session/load (`session_id` empty).
struct SessionSetup {
  std::string session_id;
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
  Meta meta;
  nlohmann::json raw;

  // The members both answers share; sessionId is read by read_new alone.
  static constexpr auto json_fields() {
    return json_members<SessionSetup>(
        json_field("modes", &SessionSetup::modes, json_lenient),
        json_field("configOptions", &SessionSetup::config_options, json_lenient,
                   json_codec<JsonReadableItems<SessionConfigOption>>),
        json_field("_meta", &SessionSetup::meta, json_lenient, json_codec<JsonObjectValue>));
  }
  static Result<SessionSetup> read_new(const nlohmann::json& v);
  static Result<SessionSetup> read_load(const nlohmann::json& v);
};

// {"sessionId", "modeId"} (no `_meta`).
nlohmann::ordered_json set_mode_params(std::string_view session_id, std::string_view mode_id);

// {"sessionId", "configId", "value"} (no `_meta`).
nlohmann::ordered_json set_config_option_params(std::string_view session_id,
                                                std::string_view config_id,
                                                std::string_view value);
struct SetConfigOptionResponse {
  std::vector<SessionConfigOption> config_options;
  Meta meta;
  nlohmann::json raw;

  static constexpr auto json_fields() {
    using T = SetConfigOptionResponse;
    return json_record<T>(
        "SetSessionConfigOptionResponse",
        json_field("configOptions", &T::config_options, json_required, json_lenient,
                   json_codec<JsonReadableItems<SessionConfigOption>>),
        json_field("_meta", &T::meta, json_lenient, json_codec<JsonObjectValue>));
  }
  static Result<SetConfigOptionResponse> read_json(const nlohmann::json& v);
};

// ---- prompts ---------------------------------------------------------------------------------

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };

// {"sessionId", "prompt", "_meta"?}; `prompt` is the list of content blocks.
nlohmann::ordered_json prompt_params(std::string_view session_id,
                                     const nlohmann::ordered_json& prompt,
                                     const std::optional<nlohmann::ordered_json>& meta);

// `_session/steering` {"sessionId", "prompt", "_meta": {"steering": {"idleBehavior":
// "promptRequired"}}}: with that idle behaviour an agent whose turn already ended leaves the input
// to the client instead of starting a turn of its own.
nlohmann::ordered_json session_steering_params(std::string_view session_id, const nlohmann::ordered_json& prompt);

// What the agent did with a `_session/steering` input.
enum class SteeringOutcome { injected, prompt_required };
// {"outcome": "injected"} or {"outcome": "promptRequired", ...}; any other answer is refused
// ("unexpected steering outcome ...").
Result<SteeringOutcome> read_steering_outcome(const nlohmann::json& answer);

// Token counts of a turn, when the agent reports them.
struct Usage {
  std::uint64_t total_tokens = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> thought_tokens;
  std::optional<std::uint64_t> cached_read_tokens;
  std::optional<std::uint64_t> cached_write_tokens;

  static constexpr auto json_fields() {
    return json_record<Usage>(
        "Usage", json_field("totalTokens", &Usage::total_tokens),
        json_field("inputTokens", &Usage::input_tokens),
        json_field("outputTokens", &Usage::output_tokens),
        json_field("thoughtTokens", &Usage::thought_tokens, json_lenient),
        json_field("cachedReadTokens", &Usage::cached_read_tokens, json_lenient),
        json_field("cachedWriteTokens", &Usage::cached_write_tokens, json_lenient));
  }
};

struct PromptResponse {
  StopReason stop_reason = StopReason::EndTurn;
  std::optional<Usage> usage;
  Meta meta;
  nlohmann::json raw;

  static constexpr auto json_fields() {
    return json_record<PromptResponse>(
        "PromptResponse", json_field("stopReason", &PromptResponse::stop_reason),
        json_field("usage", &PromptResponse::usage, json_lenient),
        json_field("_meta", &PromptResponse::meta, json_lenient, json_codec<JsonObjectValue>));
  }
  static Result<PromptResponse> read_json(const nlohmann::json& v);
};

// {"sessionId"}: the params of session/cancel, session/close and corvane/inspect_context.
nlohmann::ordered_json session_id_params(std::string_view session_id);
// {"sessionId", "capacity"}.
nlohmann::ordered_json check_context_capacity_params(std::string_view session_id,
                                                     std::uint64_t capacity);

// ---- requests from the agent -----------------------------------------------------------------

enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };

struct PermissionOption {
  std::string option_id;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::RejectOnce;
  Meta meta;

  static constexpr auto json_fields() {
    return json_record<PermissionOption>(
        "PermissionOption", json_field("optionId", &PermissionOption::option_id),
        json_field("name", &PermissionOption::name), json_field("kind", &PermissionOption::kind),
        json_field("_meta", &PermissionOption::meta, json_lenient, json_codec<JsonObjectValue>));
  }
};

// session/request_permission.
struct RequestPermissionRequest {
  std::string session_id;
  ToolCallUpdate tool_call;
  nlohmann::json tool_call_raw;  // the tool call as sent
  std::vector<PermissionOption> options;
  Meta meta;

  static constexpr auto json_fields() {
    using T = RequestPermissionRequest;
    return json_record<T>("RequestPermissionRequest", json_field("sessionId", &T::session_id),
                          json_field("toolCall", &T::tool_call_raw),
                          json_field("options", &T::options),
                          json_field("_meta", &T::meta, json_lenient, json_codec<JsonObjectValue>));
  }
  static Result<RequestPermissionRequest> read_json(const nlohmann::json& v);
};

// The answer: {"outcome": {"outcome": "selected", "optionId": X}} or
// {"outcome": {"outcome": "cancelled"}}, with the response's own `_meta` when given.
nlohmann::ordered_json permission_selected(std::string_view option_id,
                                           const std::optional<nlohmann::ordered_json>& meta);
nlohmann::ordered_json permission_cancelled(const std::optional<nlohmann::ordered_json>& meta);

enum class HostActionName { OpenFile, OpenTurnReview, RegisterArtifact };

// _corvane/host_action: exactly the keys version, action and arguments (any other key, or a
// missing one, is refused with the reader's text; the version's value is checked by the host
// action handler, not here).
struct HostActionRequest {
  std::uint16_t version = 0;
  HostActionName action = HostActionName::OpenFile;
  nlohmann::json arguments;

  static constexpr auto json_fields() {
    return json_record<HostActionRequest>("HostActionRequest",
                                          json_field("version", &HostActionRequest::version),
                                          json_field("action", &HostActionRequest::action),
                                          json_field("arguments", &HostActionRequest::arguments))
        .refuse_unknown();
  }
};

}  // namespace corvane::acp::protocol

namespace corvane {
template <>
struct JsonEnumNames<acp::protocol::StopReason> {
  static constexpr std::array<std::string_view, 5> names{"end_turn", "max_tokens",
                                                         "max_turn_requests", "refusal", "cancelled"};
};
template <>
struct JsonEnumNames<acp::protocol::PermissionOptionKind> {
  static constexpr std::array<std::string_view, 4> names{"allow_once", "allow_always",
                                                         "reject_once", "reject_always"};
};
template <>
struct JsonEnumNames<acp::protocol::HostActionName> {
  static constexpr std::array<std::string_view, 3> names{"open_file", "open_turn_review",
                                                         "register_artifact"};
};
}  // namespace corvane
