// The signed-in user's Lumidex projects and a project's recent conversations: the platform's
// REST replies turned, by lenient rules, into the two records the window lists.
//
// A member is taken only when it is a JSON string (unchanged, an empty one included); the
// conversation members are looked up under several names, and an empty string passes on to the
// next name. Building cannot fail: an item of another shape gives a record of empty texts.
//
// The reads run as tasks on the caller's HTTP client, each bounded by "lumidex.request" (15 s)
// and a body cap, with the credential sent as "Authorization: Bearer …" and "X-Auth-Token".
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"

namespace corvane {
class HttpClient;
class Timeouts;
}  // namespace corvane

namespace corvane::lumidex {

inline constexpr const char* kRequestTimeoutName = "lumidex.request";
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr int kConversationPageSize = 50;

struct LumidexProject {
  std::string project_id;    // projectId
  std::string project_name;  // projectName
  std::string project_code;  // projectCode
  std::string status;

  static constexpr auto json_fields() {
    using R = LumidexProject;
    return json_record<R>("LumidexProject", json_field("projectId", &R::project_id),
                          json_field("projectName", &R::project_name),
                          json_field("projectCode", &R::project_code), json_field("status", &R::status));
  }
  bool operator==(const LumidexProject&) const = default;
};

struct LumidexConversation {
  std::string conversation_id;          // conversationId
  std::string initial_message_preview;  // initialMessagePreview

  static constexpr auto json_fields() {
    using R = LumidexConversation;
    return json_record<R>("LumidexConversation", json_field("conversationId", &R::conversation_id),
                          json_field("initialMessagePreview", &R::initial_message_preview));
  }
  bool operator==(const LumidexConversation&) const = default;
};

std::vector<LumidexProject> build_lumidex_projects(const nlohmann::json& items);
std::vector<LumidexConversation> build_lumidex_conversations(const nlohmann::json& items);

// The answers of the two commands: JSON arrays of the records, [] when empty.
nlohmann::ordered_json projects_json(const std::vector<LumidexProject>& projects);
nlohmann::ordered_json conversations_json(const std::vector<LumidexConversation>& conversations);

// "接口返回错误 404 Not Found: " + detail, the detail being the reply's "message" when it is a
// text, else (message absent) its "error" when that is a text, else the whole reply's JSON.
std::string api_error_message(int status, const nlohmann::json& reply);

// The path of a project's conversations: "/agents/projects/" + the id as one percent-encoded
// path segment + "/conversations?limit=50". The id never changes which endpoint is asked.
std::string conversations_path(std::string_view project_id);

// GET apiBaseUrl + "/projects": the "projects" array of a 2xx reply.
Task<Result<std::vector<LumidexProject>>> fetch_lumidex_projects(HttpClient& client, const Timeouts* timeouts,
                                                                 std::string credential);
// GET apiBaseUrl + conversations_path(project_id): the "conversations" array, else "data", else
// the reply itself when it is an array.
Task<Result<std::vector<LumidexConversation>>> fetch_lumidex_conversations(HttpClient& client,
                                                                           const Timeouts* timeouts,
                                                                           std::string credential,
                                                                           std::string project_id);

}  // namespace corvane::lumidex
