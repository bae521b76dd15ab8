// The records of the host-action exchange (`_corvane/host_action`, agent to client): the
// argument records of the three actions, the answer to the agent (HostActionResult), the
// window's event (HostActionEvent, `corvane://host-action`), its withdrawal
// (HostActionCancelled, `corvane://host-action-cancelled`) and the window's acknowledgement
// (HostActionAck, the argument of `host_action_ack`); and the checks that turn a request into
// a ValidatedHostAction.
//
// Readers refuse unknown keys and also take the positional-array form of each record (values in
// key order; only `view` and open_turn_review's `path` may be left off the end). Writers keep
// the key order below and write every key (absent values as null).
//
// Outcomes are never JSON-RPC errors: every refusal is a HostActionResult with a status and
// an English message.
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/protocol/messages.h"
#include "core/error.h"
#include "core/json_strict.h"
#include "core/record_codec.h"

namespace corvane::chat::host_actions {

inline constexpr std::uint16_t kHostActionProtocolVersion = 1;

using acp::protocol::HostActionName;
using acp::protocol::HostActionRequest;

enum class HostFileView { Source, Preview };
enum class HostActionResultStatus {
  Displayed,
  Empty,
  Registered,
  NotVisible,
  Unavailable,
  Busy,
  Cancelled,
  Error,
  Timeout
};
enum class HostActionCancelReason { Cancelled, Timeout };

}  // namespace corvane::chat::host_actions

namespace corvane {
template <>
struct JsonEnumNames<chat::host_actions::HostFileView> {
  static constexpr std::array<std::string_view, 2> names{"source", "preview"};
};
template <>
struct JsonEnumNames<chat::host_actions::HostActionResultStatus> {
  static constexpr std::array<std::string_view, 9> names{
      "displayed", "empty",     "registered", "not_visible", "unavailable",
      "busy",      "cancelled", "error",      "timeout"};
};
template <>
struct JsonEnumNames<chat::host_actions::HostActionCancelReason> {
  static constexpr std::array<std::string_view, 2> names{"cancelled", "timeout"};
};
}  // namespace corvane

namespace corvane::chat::host_actions {

// ---- argument records ------------------------------------------------------------------------

struct OpenFileArguments {
  std::string path;
  HostFileView view = HostFileView::Source;
  static constexpr auto json_fields() {
    return json_record<OpenFileArguments>(
               "OpenFileArguments", json_field("path", &OpenFileArguments::path),
               json_field("view", &OpenFileArguments::view, json_defaulted))
        .object_or_array()
        .refuse_unknown();
  }
};
struct OpenTurnReviewArguments {
  std::optional<std::string> path;
  static constexpr auto json_fields() {
    return json_record<OpenTurnReviewArguments>(
               "OpenTurnReviewArguments",
               json_field("path", &OpenTurnReviewArguments::path, json_defaulted))
        .object_or_array()
        .refuse_unknown();
  }
};
struct RegisterArtifactArguments {
  std::string path;
  std::string title;
  static constexpr auto json_fields() {
    return json_record<RegisterArtifactArguments>(
               "RegisterArtifactArguments", json_field("path", &RegisterArtifactArguments::path),
               json_field("title", &RegisterArtifactArguments::title))
        .object_or_array()
        .refuse_unknown();
  }
};

// ---- the validated action --------------------------------------------------------------------

struct OpenFileAction {
  std::string path;  // normalised, project-relative, '/' separators
  HostFileView view = HostFileView::Source;
};
struct OpenTurnReviewAction {
  std::optional<std::string> path;
};
struct RegisterArtifactAction {
  std::string path;
  std::string title;  // trimmed
};
struct ValidatedHostAction {
  std::variant<OpenFileAction, OpenTurnReviewAction, RegisterArtifactAction> value;
  HostActionName name() const;
  // The validated arguments as the window's event carries them.
  nlohmann::ordered_json arguments_json() const;
};

// The request's checks in order: version, arguments, path, file type / Markdown, title.
// The failure is the message for a result with status "error".
Result<ValidatedHostAction> parse_host_action(const HostActionRequest& request);

// A project-relative path with '/' separators, or the failure message.
Result<std::string> normalize_host_action_path(std::string_view text);

// ---- results and events ----------------------------------------------------------------------

struct HostActionResult {
  std::optional<std::string> request_id;
  HostActionName action = HostActionName::OpenFile;
  HostActionResultStatus status = HostActionResultStatus::Error;
  std::optional<std::string> message;
  std::optional<nlohmann::ordered_json> details;
  nlohmann::ordered_json to_json() const;  // version, requestId, action, status, message, details
};

HostActionResult host_action_failure(HostActionName action, HostActionResultStatus status,
                                     std::string message);

struct HostActionEvent {
  std::string request_id;
  std::string session_id;
  std::string project_path;
  std::string project_key;
  std::uint64_t instance_id = 0;
  std::int64_t deadline_at = 0;
  HostActionName action = HostActionName::OpenFile;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  nlohmann::ordered_json to_json() const;
};

struct HostActionCancelled {
  std::string request_id;
  std::string session_id;
  std::string project_key;
  std::uint64_t instance_id = 0;
  HostActionCancelReason reason = HostActionCancelReason::Cancelled;
  nlohmann::ordered_json to_json() const;
};

struct HostActionAck {
  std::uint16_t version = 0;
  std::string request_id;
  std::string session_id;
  std::string project_key;
  std::uint64_t instance_id = 0;
  HostActionName action = HostActionName::OpenFile;
  HostActionResultStatus status = HostActionResultStatus::Error;
  std::optional<std::string> message;
  static constexpr auto json_fields() {
    return json_record<HostActionAck>("HostActionAck",
                                      json_field("version", &HostActionAck::version),
                                      json_field("requestId", &HostActionAck::request_id),
                                      json_field("sessionId", &HostActionAck::session_id),
                                      json_field("projectKey", &HostActionAck::project_key),
                                      json_field("instanceId", &HostActionAck::instance_id),
                                      json_field("action", &HostActionAck::action),
                                      json_field("status", &HostActionAck::status),
                                      json_field("message", &HostActionAck::message))
        .object_or_array()
        .refuse_unknown();
  }
};

}  // namespace corvane::chat::host_actions
