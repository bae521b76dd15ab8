// The ACP records that several messages share: content blocks, tool calls and their
// content, plan entries, session modes and configuration options.
//
// Readers follow the protocol schema (version 1): required members must be present and well
// typed, or the record fails to read with the strict reader's error text ("missing field
// `text`", "invalid type: ..."); an optional member that is absent, null or ill-typed reads as
// absent (the schema's default-on-error rule), and list members skip items that do not read.
// Members the schema does not name are ignored. `_meta` is kept as given when it is an object.
//
// Plain data; readers are pure functions of their input.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json_strict.h"
#include "core/record_codec.h"

namespace corvane::acp::protocol {

// The `_meta` object of a record, when it is one.
using Meta = std::optional<nlohmann::json>;

// The declaration of a record's `_meta` member: kept when it is an object, else absent.
template <class Record>
constexpr auto json_meta(Meta Record::*member) {
  return json_field("_meta", member, json_codec<JsonObjectValue>, json_lenient);
}

// A list member whose items that do not read are skipped, and which reads as empty (a vector)
// or absent (an optional one) when it is not a list. A vector member must be there.
template <class Record, class T>
constexpr auto json_items(std::string_view name, std::vector<T> Record::*member) {
  return json_field(name, member, json_codec<JsonReadableItems<T>>, json_lenient, json_required);
}
template <class Record, class T>
constexpr auto json_items(std::string_view name, std::optional<std::vector<T>> Record::*member) {
  return json_field(name, member, json_codec<JsonReadableItems<T>>, json_lenient);
}

// The roles of an annotation's `audience`: items other than "assistant" and "user" skipped.
struct AudienceRoles {
  static Result<std::vector<std::string>> read(const nlohmann::json& v);
};

// ---- content blocks ----------------------------------------------------------------------

struct Annotations {
  std::vector<std::string> audience;  // "assistant" / "user"; other items skipped
  std::optional<std::string> last_modified;
  std::optional<double> priority;
  Meta meta;
  static Result<Annotations> read_json(const nlohmann::json& v);
  static constexpr auto json_fields() {
    return json_record<Annotations>(
        "Annotations",
        json_field("audience", &Annotations::audience, json_codec<AudienceRoles>, json_lenient, json_defaulted),
        json_field("lastModified", &Annotations::last_modified, json_lenient),
        json_field("priority", &Annotations::priority, json_lenient), json_meta(&Annotations::meta));
  }
};

struct TextContent {
  std::string text;
  std::optional<Annotations> annotations;
  Meta meta;
};
struct ImageContent {
  std::string data;
  std::string mime_type;
  std::optional<std::string> uri;
  std::optional<Annotations> annotations;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<ImageContent>(
        "ImageContent", json_field("data", &ImageContent::data),
        json_field("mimeType", &ImageContent::mime_type), json_field("uri", &ImageContent::uri, json_lenient),
        json_field("annotations", &ImageContent::annotations, json_lenient), json_meta(&ImageContent::meta));
  }
};
struct AudioContent {
  std::string data;
  std::string mime_type;
  std::optional<Annotations> annotations;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<AudioContent>(
        "AudioContent", json_field("data", &AudioContent::data), json_field("mimeType", &AudioContent::mime_type),
        json_field("annotations", &AudioContent::annotations, json_lenient), json_meta(&AudioContent::meta));
  }
};
struct ResourceLink {
  std::string name;
  std::string uri;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<Annotations> annotations;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<ResourceLink>(
        "ResourceLink", json_field("name", &ResourceLink::name), json_field("uri", &ResourceLink::uri),
        json_field("title", &ResourceLink::title, json_lenient),
        json_field("description", &ResourceLink::description, json_lenient),
        json_field("mimeType", &ResourceLink::mime_type, json_lenient),
        json_field("size", &ResourceLink::size, json_lenient),
        json_field("annotations", &ResourceLink::annotations, json_lenient), json_meta(&ResourceLink::meta));
  }
};
// An embedded resource: text (`text` set) or binary (`blob` set, base64).
struct EmbeddedResource {
  std::string uri;
  std::optional<std::string> text;
  std::optional<std::string> blob;
  std::optional<std::string> mime_type;
  Meta resource_meta;
  std::optional<Annotations> annotations;
  Meta meta;
};

// "text", "image", "audio", "resource_link", "resource" (by "type").
struct ContentBlock {
  std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource> value;
  std::string_view type() const;
  // The text of a text block.
  const std::string* text() const;
  static Result<ContentBlock> read_json(const nlohmann::json& v);
};

// Writers of the prompt blocks this side sends.
nlohmann::ordered_json text_block(std::string_view text);
nlohmann::ordered_json image_block(std::string_view data, std::string_view mime_type);

// ---- tool calls --------------------------------------------------------------------------

enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
enum class ToolCallStatus { Pending, InProgress, Completed, Failed };

struct ToolCallLocation {
  std::string path;
  std::optional<std::uint32_t> line;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<ToolCallLocation>("ToolCallLocation", json_field("path", &ToolCallLocation::path),
                                         json_field("line", &ToolCallLocation::line, json_lenient),
                                         json_meta(&ToolCallLocation::meta));
  }
};

// One item of a tool call's `content`: "content" (a block), "diff", "terminal" or "session".
struct ToolCallContentBlock {
  ContentBlock content;
  Meta meta;
};
struct ToolCallDiff {
  std::string path;
  std::optional<std::string> old_text;  // absent for a new file
  std::string new_text;
  Meta meta;
};
struct ToolCallTerminal {
  std::string terminal_id;
  Meta meta;
};
struct ToolCallSession {
  std::string session_id;
  Meta meta;
};
struct ToolCallContent {
  std::variant<ToolCallContentBlock, ToolCallDiff, ToolCallTerminal, ToolCallSession> value;
  std::string_view type() const;
  static Result<ToolCallContent> read_json(const nlohmann::json& v);
};

// A new tool call (`tool_call`): `title` is required.
struct ToolCall {
  std::string tool_call_id;
  std::string title;
  std::optional<std::string> name;
  std::optional<ToolKind> kind;
  std::optional<ToolCallStatus> status;
  std::vector<ToolCallContent> content;
  std::vector<ToolCallLocation> locations;
  std::optional<nlohmann::json> raw_input;
  std::optional<nlohmann::json> raw_output;
  Meta meta;
  static Result<ToolCall> read_json(const nlohmann::json& v);
};

// Changed fields of a tool call (`tool_call_update`, and the tool call of a permission
// request): only `toolCallId` is required; a list that is absent stays absent.
struct ToolCallUpdate {
  std::string tool_call_id;
  std::optional<std::string> title;
  std::optional<std::string> name;
  std::optional<ToolKind> kind;
  std::optional<ToolCallStatus> status;
  std::optional<std::vector<ToolCallContent>> content;
  std::optional<std::vector<ToolCallLocation>> locations;
  std::optional<nlohmann::json> raw_input;
  std::optional<nlohmann::json> raw_output;
  Meta meta;
  static Result<ToolCallUpdate> read_json(const nlohmann::json& v);
};

// ---- plans -------------------------------------------------------------------------------

enum class PlanEntryPriority { High, Medium, Low };
enum class PlanEntryStatus { Pending, InProgress, Completed };

struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  PlanEntryStatus status = PlanEntryStatus::Pending;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<PlanEntry>("PlanEntry", json_field("content", &PlanEntry::content),
                                  json_field("priority", &PlanEntry::priority),
                                  json_field("status", &PlanEntry::status), json_meta(&PlanEntry::meta));
  }
};

// ---- commands, modes, configuration ------------------------------------------------------

// The `hint` of a command's unstructured `input` object (the input's other forms have none).
struct InputHint {
  static Result<std::string> read(const nlohmann::json& v);
};

struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;  // the hint of an unstructured input
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<AvailableCommand>(
        "AvailableCommand", json_field("name", &AvailableCommand::name),
        json_field("description", &AvailableCommand::description),
        json_field("input", &AvailableCommand::input_hint, json_codec<InputHint>, json_lenient),
        json_meta(&AvailableCommand::meta));
  }
};

struct SessionMode {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<SessionMode>("SessionMode", json_field("id", &SessionMode::id),
                                    json_field("name", &SessionMode::name),
                                    json_field("description", &SessionMode::description, json_lenient),
                                    json_meta(&SessionMode::meta));
  }
};

struct SessionModeState {
  std::string current_mode_id;
  std::vector<SessionMode> available_modes;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<SessionModeState>(
        "SessionModeState", json_field("currentModeId", &SessionModeState::current_mode_id),
        json_items("availableModes", &SessionModeState::available_modes),
        json_meta(&SessionModeState::meta));
  }
};

struct ConfigSelectOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<ConfigSelectOption>(
        "SessionConfigSelectOption", json_field("value", &ConfigSelectOption::value),
        json_field("name", &ConfigSelectOption::name),
        json_field("description", &ConfigSelectOption::description, json_lenient),
        json_meta(&ConfigSelectOption::meta));
  }
};

struct ConfigSelectGroup {
  std::string group;
  std::string name;
  std::vector<ConfigSelectOption> options;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<ConfigSelectGroup>(
        "SessionConfigSelectGroup", json_field("group", &ConfigSelectGroup::group),
        json_field("name", &ConfigSelectGroup::name),
        json_items("options", &ConfigSelectGroup::options),
        json_meta(&ConfigSelectGroup::meta));
  }
};

// A session configuration option: a "select" (current value id and its options, flat or in
// groups) or a "boolean".
struct SessionConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;  // "mode", "model", "model_config", "thought_level", other
  std::string type;                     // "select" or "boolean"
  std::optional<std::string> current_value;  // select
  std::vector<ConfigSelectOption> options;   // select, ungrouped
  std::vector<ConfigSelectGroup> groups;     // select, grouped
  std::optional<bool> current_bool;          // boolean
  Meta meta;
  static Result<SessionConfigOption> read_json(const nlohmann::json& v);
};

// ---- the reading helpers the records use (shared with the message readers) ---------------

namespace read {

// `_meta` of an object when it is an object.
Meta meta(const nlohmann::json& object);
// An optional member: absent, null or not readable as T gives nothing.
template <class T>
std::optional<T> lenient(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  auto r = JsonRead<T>::read(*it);
  if (!r) return std::nullopt;
  return std::move(*r);
}
// A list member whose unreadable items are skipped; nothing when absent, null or not a list.
template <class T>
std::optional<std::vector<T>> lenient_list(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    auto r = JsonRead<T>::read(item);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}
// Member `key` of an object when it is a string, else nullptr: the fast path of the readers,
// which read a record again with JsonObjectReader only to name what is wrong with it.
const std::string* text_member(const nlohmann::json& object, std::string_view key);
// Member `key` of an object, else nullptr.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// A required member of any type, not copied; when it is absent `r` records the missing
// field (and nullptr is returned).
const nlohmann::json* required_raw(JsonObjectReader& r, std::string_view key);
// Any value of an optional member (absent stays absent; null is kept as null).
std::optional<nlohmann::json> raw(const nlohmann::json& object, std::string_view key);

}  // namespace read

}  // namespace corvane::acp::protocol

namespace corvane {
template <>
struct JsonEnumNames<acp::protocol::ToolKind> {
  static constexpr std::array<std::string_view, 10> names{
      "read", "edit", "delete", "move", "search", "execute", "think", "fetch", "switch_mode", "other"};
};
template <>
struct JsonEnumNames<acp::protocol::ToolCallStatus> {
  static constexpr std::array<std::string_view, 4> names{"pending", "in_progress", "completed",
                                                         "failed"};
};
template <>
struct JsonEnumNames<acp::protocol::PlanEntryPriority> {
  static constexpr std::array<std::string_view, 3> names{"high", "medium", "low"};
};
template <>
struct JsonEnumNames<acp::protocol::PlanEntryStatus> {
  static constexpr std::array<std::string_view, 3> names{"pending", "in_progress", "completed"};
};
}  // namespace corvane
