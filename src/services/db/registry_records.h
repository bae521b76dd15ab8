// The records that the endpoint, extension, MCP server and expert stores read from and write
// to the shared database: ApiEndpoint with ApiModel, ExtensionResource with its runtime
// information, McpServerConfig, and the parts of an ExpertProfile that session creation reads.
//
// These records belong to the areas that own their tables; they are kept here because the
// database layer maps their rows. JSON writers keep the documented member order; readers take
// members in any order, refuse a member given twice and a value of the wrong type, and accept
// the positional-array form where the record allows it.
//
// Plain values; thread-safe to copy.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"

namespace corvane::services {

// ---- endpoints -------------------------------------------------------------------------------

struct ApiModel {
  std::string id;
  std::string name;
  std::uint64_t context_window = 0;
  bool is_active = false;
  std::string source = "auto";
  bool supports_images = false;
  std::string routing_role = "balanced";
  bool supports_1m = false;

  static constexpr auto json_fields() {
    return json_record<ApiModel>(
               "ApiModel", json_field("id", &ApiModel::id), json_field("name", &ApiModel::name),
               json_field("contextWindow", &ApiModel::context_window),
               json_field("isActive", &ApiModel::is_active),
               json_field("source", &ApiModel::source, json_defaulted),
               json_field("supportsImages", &ApiModel::supports_images, json_defaulted),
               json_field("routingRole", &ApiModel::routing_role, json_defaulted),
               json_field("supports1m", &ApiModel::supports_1m, json_defaulted))
        .object_or_array();
  }
  nlohmann::ordered_json to_ordered_json() const;
  bool operator==(const ApiModel&) const = default;
};

// Read and written by hand: `apiKey` is read (the stored and the submitted forms carry it) but
// never written, so that no answer holds the credential; a declared member is always written.
struct ApiEndpoint {
  std::string id;
  std::string name;
  std::string url;
  std::string api_key;  // in the stored-credential form when read from the table
  std::string protocol = "anthropic";
  std::string status;
  std::optional<std::uint64_t> latency;
  std::vector<ApiModel> models;
  std::string default_model;
  std::string default_subagent_model;

  static Result<ApiEndpoint> read_json(const nlohmann::json& v);
  // The answer form: every member but apiKey.
  nlohmann::ordered_json to_ordered_json() const;
  // True when the endpoint lists `model_id` with isActive set.
  bool offers(std::string_view model_id) const;
  bool operator==(const ApiEndpoint&) const = default;
};

// ---- extension registry ----------------------------------------------------------------------

struct CommandError {
  std::string code;
  std::string message;

  static constexpr auto json_fields() {
    return json_record<CommandError>("CommandError", json_field("code", &CommandError::code),
                                     json_field("message", &CommandError::message))
        .object_or_array();
  }
  nlohmann::ordered_json to_ordered_json() const;
  bool operator==(const CommandError&) const = default;
};

enum class ExtensionKind { skill, mcp_server, plugin };
enum class ExtensionSource { built_in, local, marketplace };
enum class ExtensionStatus {
  enabled,
  disabled,
  invalid,
  update_available,
  blocked,
  failed,
  reload_required
};
enum class ExtensionRuntimeState { unloaded, loading, active, unloading, failed, reload_required };
enum class ExtensionPermissionKind { filesystem, network, command, environment, tool, runtime };

}  // namespace corvane::services

namespace corvane {

// The names the records are written with, in the order of the values.
template <>
struct JsonEnumNames<services::ExtensionKind> {
  static constexpr std::array<std::string_view, 3> names{"skill", "mcpServer", "plugin"};
};

template <>
struct JsonEnumNames<services::ExtensionSource> {
  static constexpr std::array<std::string_view, 3> names{"builtIn", "local", "marketplace"};
};

template <>
struct JsonEnumNames<services::ExtensionStatus> {
  static constexpr std::array<std::string_view, 7> names{
      "enabled", "disabled", "invalid", "updateAvailable", "blocked", "failed", "reloadRequired"};
};

template <>
struct JsonEnumNames<services::ExtensionPermissionKind> {
  static constexpr std::array<std::string_view, 6> names{"filesystem",  "network", "command",
                                                         "environment", "tool",    "runtime"};
};

template <>
struct JsonEnumNames<services::ExtensionRuntimeState> {
  static constexpr std::array<std::string_view, 6> names{"unloaded",  "loading", "active",
                                                         "unloading", "failed",  "reloadRequired"};
};

}  // namespace corvane

namespace corvane::services {

struct ExtensionRuntimeInfo {
  ExtensionRuntimeState state = ExtensionRuntimeState::unloaded;
  bool reload_required = false;
  std::optional<std::string> last_runtime_at;
  std::optional<CommandError> error;

  static constexpr auto json_fields() {
    using T = ExtensionRuntimeInfo;
    return json_record<T>("ExtensionRuntimeInfo", json_field("state", &T::state),
                          json_field("reloadRequired", &T::reload_required),
                          json_field("lastRuntimeAt", &T::last_runtime_at, json_null_when_absent),
                          json_field("error", &T::error, json_null_when_absent));
  }
  nlohmann::ordered_json to_ordered_json() const;
  bool operator==(const ExtensionRuntimeInfo&) const = default;
};

struct ExtensionDependencyStatus {
  std::string kind;  // "appVersion", "skill", "mcpServer" or "plugin"
  std::string id;
  bool required = false;
  bool satisfied = false;
  std::optional<std::string> message;

  static constexpr auto json_fields() {
    using T = ExtensionDependencyStatus;
    return json_record<T>("ExtensionDependencyStatus", json_field("kind", &T::kind),
                          json_field("id", &T::id), json_field("required", &T::required),
                          json_field("satisfied", &T::satisfied),
                          json_field("message", &T::message, json_null_when_absent))
        .object_or_array();
  }
  bool operator==(const ExtensionDependencyStatus&) const = default;
};

struct ExtensionPermissionRequest {
  ExtensionPermissionKind kind = ExtensionPermissionKind::filesystem;
  std::string scope;
  std::string access;
  std::optional<std::string> reason;
  bool granted = false;

  static constexpr auto json_fields() {
    using T = ExtensionPermissionRequest;
    return json_record<T>("ExtensionPermissionRequest", json_field("kind", &T::kind),
                          json_field("scope", &T::scope), json_field("access", &T::access),
                          json_field("reason", &T::reason, json_null_when_absent),
                          json_field("granted", &T::granted))
        .object_or_array();
  }
  bool operator==(const ExtensionPermissionRequest&) const = default;
};

// ---- manifests and requests as the window and the files carry them ------------------------

struct PluginDependencyRef {
  std::string id;
  std::optional<std::string> version;
  bool required = false;

  static constexpr auto json_fields() {
    using T = PluginDependencyRef;
    return json_record<T>("PluginDependencyRef", json_field("id", &T::id),
                          json_field("version", &T::version, json_null_when_absent),
                          json_field("required", &T::required))
        .object_or_array();
  }
  bool operator==(const PluginDependencyRef&) const = default;
};

struct PluginDependencies {
  std::optional<std::string> app_version;
  std::vector<PluginDependencyRef> skills, mcp_servers, plugins;

  static constexpr auto json_fields() {
    using T = PluginDependencies;
    return json_record<T>("PluginDependencies",
                          json_field("appVersion", &T::app_version, json_null_when_absent),
                          json_field("skills", &T::skills, json_defaulted),
                          json_field("mcpServers", &T::mcp_servers, json_defaulted),
                          json_field("plugins", &T::plugins, json_defaulted))
        .object_or_array();
  }
  bool operator==(const PluginDependencies&) const = default;
};

struct PluginLifecycleHooks {
  std::optional<std::string> activate, deactivate;

  static constexpr auto json_fields() {
    using T = PluginLifecycleHooks;
    return json_record<T>("PluginLifecycleHooks",
                          json_field("activate", &T::activate, json_null_when_absent),
                          json_field("deactivate", &T::deactivate, json_null_when_absent))
        .object_or_array();
  }
  bool operator==(const PluginLifecycleHooks&) const = default;
};

struct SkillManifest {
  std::string id, name, version;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> entrypoint;

  static constexpr auto json_fields() {
    using T = SkillManifest;
    return json_record<T>("SkillManifest", json_field("id", &T::id), json_field("name", &T::name),
                          json_field("version", &T::version),
                          json_field("description", &T::description, json_null_when_absent),
                          json_field("tags", &T::tags),
                          json_field("entrypoint", &T::entrypoint, json_null_when_absent))
        .object_or_array();
  }
  bool operator==(const SkillManifest&) const = default;
};

struct PluginManifest {
  std::string id, name, version;
  std::optional<std::string> description;
  std::vector<std::string> capabilities;
  std::optional<std::string> entrypoint;
  std::optional<PluginDependencies> dependencies;
  std::vector<ExtensionPermissionRequest> permissions;
  std::optional<PluginLifecycleHooks> lifecycle;

  static constexpr auto json_fields() {
    using T = PluginManifest;
    return json_record<T>("PluginManifest", json_field("id", &T::id), json_field("name", &T::name),
                          json_field("version", &T::version),
                          json_field("description", &T::description, json_null_when_absent),
                          json_field("capabilities", &T::capabilities),
                          json_field("entrypoint", &T::entrypoint, json_null_when_absent),
                          json_field("dependencies", &T::dependencies, json_null_when_absent,
                                     json_defaulted),
                          json_field("permissions", &T::permissions, json_defaulted),
                          json_field("lifecycle", &T::lifecycle, json_null_when_absent,
                                     json_defaulted))
        .object_or_array();
  }
  bool operator==(const PluginManifest&) const = default;
};

struct SkillSearchRequest {
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> tags;

  static constexpr auto json_fields() {
    using T = SkillSearchRequest;
    return json_record<T>("SkillSearchRequest",
                          json_field("query", &T::query, json_null_when_absent),
                          json_field("tags", &T::tags, json_null_when_absent))
        .object_or_array();
  }
};

// The texts of an inline list of a legacy SKILL.md front-matter value ("[a, 'b', \"c\"]"):
// brackets, blanks and one layer of double then single quotes removed; empty pieces dropped.
std::vector<std::string> parse_front_matter_list(std::string_view value);

// The runtime information of a stored row; never fails.
ExtensionRuntimeInfo parse_extension_runtime_state(const std::optional<std::string>& state,
                                                   const std::optional<std::string>& error,
                                                   bool reload_required,
                                                   const std::optional<std::string>& last_at);

struct ExtensionResource {
  std::string id;
  ExtensionKind kind = ExtensionKind::skill;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  ExtensionSource source = ExtensionSource::built_in;
  ExtensionStatus status = ExtensionStatus::disabled;
  std::optional<std::string> installed_at;
  std::optional<std::string> updated_at;
  std::vector<std::string> validation_errors;
  std::optional<std::string> lifecycle_state;  // plugins only, one of the ten known names
  ExtensionRuntimeInfo runtime;
  std::vector<ExtensionDependencyStatus> dependencies;
  std::vector<ExtensionPermissionRequest> permissions;
  std::optional<std::string> storage_path_summary;

  static constexpr auto json_fields() {
    using T = ExtensionResource;
    return json_record<T>(
        "ExtensionResource", json_field("id", &T::id), json_field("kind", &T::kind),
        json_field("name", &T::name), json_field("version", &T::version, json_null_when_absent),
        json_field("description", &T::description, json_null_when_absent),
        json_field("tags", &T::tags), json_field("source", &T::source),
        json_field("status", &T::status),
        json_field("installedAt", &T::installed_at, json_null_when_absent),
        json_field("updatedAt", &T::updated_at, json_null_when_absent),
        json_field("validationErrors", &T::validation_errors),
        json_field("lifecycleState", &T::lifecycle_state, json_null_when_absent),
        json_field("runtime", &T::runtime), json_field("dependencies", &T::dependencies),
        json_field("permissions", &T::permissions),
        json_field("storagePathSummary", &T::storage_path_summary, json_null_when_absent));
  }
  nlohmann::ordered_json to_ordered_json() const;
};

// All seventeen columns of one `extension_resources` row, as the registry keeps them.
struct ExtensionResourceRecord {
  std::string id, kind, source, name;
  std::optional<std::string> version, description;
  std::string manifest_json;
  std::optional<std::string> storage_path;
  bool enabled = false;
  std::string lifecycle_state, runtime_state;
  std::optional<std::string> runtime_error;
  std::string dependency_status_json, permission_requests_json, permission_grants_json;
  bool reload_required = false;
  std::optional<std::string> last_runtime_at;
};

// A skill or plugin found on disk, as the local scan and installs register it, or one that
// comes with the application (the built-in synchronisation). An absent optional is bound as
// NULL: the stored value of an existing row is kept.
struct LocalResourceRecord {
  std::string id, kind, name;
  std::optional<std::string> version, description;
  std::string manifest_json = "{}";
  std::optional<std::string> storage_path;
  std::optional<std::string> lifecycle_state, runtime_state, runtime_error;
  std::optional<std::string> dependency_status_json, permission_requests_json,
      permission_grants_json;
  std::optional<bool> reload_required;
  std::optional<std::string> last_runtime_at;
};
using BuiltinResourceRecord = LocalResourceRecord;


// Stored servers whose spec_json does not read carry this code in `spec_error`.
inline constexpr std::string_view kMcpSpecDamaged = "MCP_SPEC_DAMAGED";
inline constexpr std::string_view kMcpServerNotFound = "MCP server not found: ";

struct McpServerConfig {
  std::string id;
  std::optional<std::string> display_name;
  bool enabled = false;
  std::string source;
  nlohmann::json spec;
  ExtensionRuntimeInfo runtime;
  // Set when the stored configuration does not read; `spec` is then an empty object. One damaged row is
  // listed with its error instead of hiding the others; it is never bound to a session.
  std::optional<CommandError> spec_error;
  // The plain-http origin ("http://host:port") whose clear-text headers the user confirmed;
  // written only by that confirmation, never by a save.
  std::optional<std::string> plain_http_origin;

  static constexpr auto json_fields() {
    using T = McpServerConfig;
    return json_record<T>("McpServerConfig", json_field("id", &T::id),
                          json_field("displayName", &T::display_name),
                          json_field("enabled", &T::enabled), json_field("source", &T::source),
                          json_field("spec", &T::spec),
                          json_field("runtime", &T::runtime, json_defaulted),
                          json_field("plainHttpOrigin", &T::plain_http_origin, json_defaulted))
        .object_or_array();
  }
  // The form every answer to the window takes: env and header values masked, and a damaged
  // row's configuration error shown as its runtime error.
  nlohmann::ordered_json to_ordered_json() const;
};

// How a local MCP server reached the registry. Servers the user saves are stored enabled;
// those that a rescan or an import brings are stored disabled until the user enables them,
// and never replace a row that exists (the user's edits of it survive every rescan).
enum class McpServerOrigin { user_saved, discovered };

struct LocalMcpServerRecord {
  std::string id;
  std::string spec_json;
  std::optional<std::string> runtime_state, runtime_error;
  std::optional<bool> reload_required;
  std::optional<std::string> last_runtime_at;
  McpServerOrigin origin = McpServerOrigin::discovered;
};

// One registration write of a built-in, TFS or settings-file server.
struct McpServerRegistration {
  std::string id;
  std::string source;
  std::string spec_json;
  std::optional<std::string> runtime_state, runtime_error, last_runtime_at;
  std::optional<bool> reload_required;
  bool operator==(const McpServerRegistration&) const = default;
};

// A copy of an MCP server configuration fit for the window: every value under an "env" or "headers"
// object, at any depth, is masked (mask_secret); an empty text stays empty (nothing to hide,
// and the window shows that the value still has to be filled in).
nlohmann::json mask_mcp_spec_secrets(const nlohmann::json& spec);

// `submitted` with every env or header value that equals the mask of the stored value at the
// same place replaced by the stored value, so that a configuration the window sends back unchanged
// never writes masks over the real values.
nlohmann::json restore_masked_mcp_secrets(const nlohmann::json& submitted,
                                          const nlohmann::json& stored);

// The enabled servers in list order, each reduced to {"id", "spec"} with the configuration as stored
// (unmasked): what the runtime fingerprint hashes.
nlohmann::json enabled_mcp_server_specs(const std::vector<McpServerConfig>& servers);

// ---- experts -----------------------------------------------------------------------------

// What a hand-off shows when its sources are gone.
struct ExpertHandoffFallback {
  std::string source_session_title;
  std::optional<std::string> source_message_excerpt;
  std::optional<std::string> artifact_relative_path;
  std::string target_expert_name;

  static constexpr auto json_fields() {
    using T = ExpertHandoffFallback;
    return json_record<T>("ExpertHandoffFallback",
                          json_field("sourceSessionTitle", &T::source_session_title),
                          json_field("sourceMessageExcerpt", &T::source_message_excerpt,
                                     json_null_when_absent),
                          json_field("artifactRelativePath", &T::artifact_relative_path,
                                     json_null_when_absent),
                          json_field("targetExpertName", &T::target_expert_name))
        .object_or_array();
  }
  bool operator==(const ExpertHandoffFallback&) const = default;
};

// A piece of work handed from a task session to an expert session. The reader checks only the
// shape; what the values must be is the hand-off checks' business (services/experts).
struct ExpertHandoffReference {
  std::uint8_t version = 0;
  std::string handoff_id;
  std::string source_session_id;
  std::optional<std::string> source_message_id;
  std::optional<std::string> source_artifact_id;
  std::string target_expert_id;
  std::string summary;
  ExpertHandoffFallback fallback;
  std::string created_at;

  static constexpr auto json_fields() {
    using T = ExpertHandoffReference;
    return json_record<T>("ExpertHandoffReference", json_field("version", &T::version),
                          json_field("handoffId", &T::handoff_id),
                          json_field("sourceSessionId", &T::source_session_id),
                          json_field("sourceMessageId", &T::source_message_id,
                                     json_null_when_absent),
                          json_field("sourceArtifactId", &T::source_artifact_id,
                                     json_null_when_absent),
                          json_field("targetExpertId", &T::target_expert_id),
                          json_field("summary", &T::summary), json_field("fallback", &T::fallback),
                          json_field("createdAt", &T::created_at))
        .object_or_array();
  }
  bool operator==(const ExpertHandoffReference&) const = default;
};

// The message block that carries a reference; the window writes it, the store only reads it.
struct ExpertHandoffBlock {
  std::string type;
  ExpertHandoffReference reference;

  static constexpr auto json_fields() {
    using T = ExpertHandoffBlock;
    return json_record<T>("ExpertHandoffBlock", json_field("type", &T::type),
                          json_field("reference", &T::reference))
        .object_or_array();
  }
};

// The one hand-off reference among a message's blocks, none, or the error of the blocks.
Result<std::optional<ExpertHandoffReference>> parse_handoff_references(
    const std::optional<nlohmann::json>& blocks);

}  // namespace corvane::services
