// The records of the Lumidex to-do inbox as they arrive from the platform (an inbox page of the
// REST interface and the frames of the push channel) and as they go on to the window, with the
// same keys in the same order. Keys are matched exactly; text is taken as received.
//
// Readers are strict: the first problem (missing, repeated or mistyped key, a payload that
// matches neither form, malformed JSON) is the one error text and no record is made.
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_codec.h"

namespace corvane::lumidex {

// A revision number of an interaction: a JSON integer from 1 to 2^64-1.
struct PositiveRevision {
  static Result<std::uint64_t> read(const nlohmann::json& v);
  static void write(std::string& out, std::uint64_t v) { append_json_value(out, v); }
  static nlohmann::ordered_json value(std::uint64_t v) { return v; }
};

struct LumidexHumanInteraction {
  std::string interaction_id;
  std::optional<std::uint64_t> version;  // null reads as none; none is left out
  std::string project_id;
  std::string work_item_title;
  std::string kind;
  std::string status;
  std::string question;
  std::string reason_code;
  bool can_cancel = false;
  std::string deep_link_path;
  std::string created_at;
  std::string updated_at;

  static constexpr auto json_fields() {
    using T = LumidexHumanInteraction;
    return json_record<T>(
        "LumidexHumanInteraction", json_field("interactionId", &T::interaction_id),
        json_field("version", &T::version, json_codec<PositiveRevision>),
        json_field("projectId", &T::project_id),
        json_field("workItemTitle", &T::work_item_title, json_defaulted), json_field("kind", &T::kind),
        json_field("status", &T::status), json_field("question", &T::question),
        json_field("reasonCode", &T::reason_code, json_defaulted),
        json_field("canCancel", &T::can_cancel, json_defaulted),
        json_field("deepLinkPath", &T::deep_link_path, json_defaulted),
        json_field("createdAt", &T::created_at, json_defaulted),
        json_field("updatedAt", &T::updated_at, json_defaulted));
  }
};

struct InboxPage {
  bool has_more = false;
  static constexpr auto json_fields() {
    return json_record<InboxPage>("InboxPage", json_field("hasMore", &InboxPage::has_more));
  }
};

struct InboxResponse {
  std::vector<LumidexHumanInteraction> data;
  std::optional<InboxPage> page;
  static constexpr auto json_fields() {
    using T = InboxResponse;
    return json_record<T>("InboxResponse", json_field("data", &T::data), json_field("page", &T::page));
  }
};

// A push payload that only says the interaction changed, and its new revision.
struct PushHint {
  std::uint64_t version = 0;
};

// A push payload that carries the interaction's state.
struct PushLegacy {
  std::string project_id;
  std::string kind;
  std::string status;
  std::string title;
  std::optional<std::string> question;  // written as null when none
  std::string deep_link_path;
  static constexpr auto json_fields() {
    using T = PushLegacy;
    return json_record<T>("PushLegacy", json_field("projectId", &T::project_id), json_field("kind", &T::kind),
                          json_field("status", &T::status), json_field("title", &T::title),
                          json_field("question", &T::question, json_null_when_absent),
                          json_field("deepLinkPath", &T::deep_link_path));
  }
};

inline constexpr std::string_view kNoPushVariant =
    "data did not match any variant of untagged enum LumidexPushDetails";

// `interactionId` with either form flattened beside it; a valid `version` makes it a hint.
struct LumidexPushPayload {
  std::string interaction_id;
  std::variant<PushHint, PushLegacy> details;

  static Result<LumidexPushPayload> read_json(const nlohmann::json& v);
  void write(std::string& out) const;
  nlohmann::ordered_json to_value() const;
};

struct LumidexPushEvent {
  std::string type;
  std::string event_id;
  std::string occurred_at;
  LumidexPushPayload payload;
  static constexpr auto json_fields() {
    using T = LumidexPushEvent;
    return json_record<T>("LumidexPushEvent", json_field("type", &T::type), json_field("eventId", &T::event_id),
                          json_field("occurredAt", &T::occurred_at), json_field("payload", &T::payload));
  }
};

// One inbox page from the body's text; only white space may follow the value.
Result<InboxResponse> read_inbox_response(std::string_view text);
// One push event from a frame already parsed.
Result<LumidexPushEvent> read_push_event(const nlohmann::json& value);

// The window's forms: a JSON array of interactions, and one event.
std::string interactions_text(const std::vector<LumidexHumanInteraction>& list);
std::string push_event_text(const LumidexPushEvent& event);

// The push channel's address from the API base address: https -> wss, http -> ws (anything
// else unchanged), every trailing "/" removed, then "/me/push".
std::string lumidex_push_url(std::string_view api_base_url);

}  // namespace corvane::lumidex
