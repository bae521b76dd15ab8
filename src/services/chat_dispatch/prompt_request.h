// The one form of a prompt on its way to a session's agent: what the window's send, the queue's
// start of its head input and the automatic retry of a run all hand to chat dispatch.
//
//   PromptSelection  {endpointId, modelId, auto}   the selection the prompt asks for; an empty
//                                                  endpoint or model asks for none (the
//                                                  session's own is used). `auto` lets the run
//                                                  choose its model within that endpoint, never
//                                                  outside it.
//   PromptRequest    {sessionId, projectPath, content, blocks?, selection, inputId?}
//
// The run a managed prompt belongs to travels beside the form (chat/dispatch), not in it: the
// form sits below the run store so that every store may read it.
//
// Reading follows the record codec (core/record_codec.h): unknown keys ignored, a missing or
// ill-typed key refuses the whole form. Pure values; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record_codec.h"

namespace corvane::services::chat_dispatch {

struct PromptSelection {
  std::string endpoint_id;  // empty: none requested
  std::string model_id;     // empty: none requested
  bool auto_model = false;

  static constexpr auto json_fields() {
    return json_record<PromptSelection>("PromptSelection",
                                        json_field("endpointId", &PromptSelection::endpoint_id),
                                        json_field("modelId", &PromptSelection::model_id),
                                        json_field("auto", &PromptSelection::auto_model));
  }
  // The endpoint an Auto prompt must stay on; none for a fixed selection.
  std::optional<std::string> auto_endpoint() const {
    if (!auto_model) return std::nullopt;
    return endpoint_id;
  }
  bool operator==(const PromptSelection&) const = default;
};

struct PromptRequest {
  std::string session_id;
  std::string project_path;
  std::string content;
  std::optional<nlohmann::json> blocks;  // none: absent or null
  PromptSelection selection;
  // The input's identity: the saved user message of a managed prompt, the window's own id of
  // an unmanaged one, or none.
  std::optional<std::string> input_id;

  static constexpr auto json_fields() {
    return json_record<PromptRequest>("PromptRequest",
                                      json_field("sessionId", &PromptRequest::session_id),
                                      json_field("projectPath", &PromptRequest::project_path),
                                      json_field("content", &PromptRequest::content),
                                      json_field("blocks", &PromptRequest::blocks),
                                      json_field("selection", &PromptRequest::selection),
                                      json_field("inputId", &PromptRequest::input_id));
  }
  static Result<PromptRequest> read_json(const nlohmann::json& v) { return read_json_record<PromptRequest>(v); }
  nlohmann::ordered_json serialize() const { return json_record_value(*this); }
};

}  // namespace corvane::services::chat_dispatch
